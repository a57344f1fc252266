// The children of the test process, as the kernel lists them for each of its threads: for
// showing that a plugin left no decoder running, and for finding the one it started.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <fstream>
#include <string>
#include <vector>

namespace sv::test {

inline std::vector<pid_t> childProcesses() {
  std::vector<pid_t> found;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return found;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream list(std::string("/proc/self/task/") + e->d_name + "/children");
    for (pid_t pid = 0; list >> pid;) found.push_back(pid);
  }
  closedir(tasks);
  return found;
}

// Bytes a process has read through read and pread so far, as the kernel counts them
// (/proc/PID/io's rchar); -1 when it cannot be told. Mappings are not reads, so a program
// that has just started has read little but the files it was given.
inline long long bytesRead(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  for (long long value = 0; io >> key >> value;)
    if (key == "rchar:") return value;
  return -1;
}

// The program name a process runs under ("" once it is gone).
inline std::string processName(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Bytes of the file a process holds open as descriptor fd; -1 when it cannot be told.
inline long long openFileSize(pid_t pid, int fd) {
  struct stat st {};
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace sv::test
