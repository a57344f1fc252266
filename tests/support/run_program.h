// Runs a program with its own arguments and environment and collects what it wrote
// to each stream, for tests of the command-line programs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace sv::test {

struct ProgramRun {
  bool exited = false;  // false: killed by a signal or never started
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Sets NAME to value in the program's copy of the test's environment, or removes it.
struct EnvChange {
  std::string name;
  std::string value;
  bool unset = false;
};

inline ProgramRun runProgram(const std::string& path, const std::vector<std::string>& args,
                             const std::vector<EnvChange>& env = {}) {
  std::vector<std::string> argStore{path};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const EnvChange& c : env)
      if (entry.compare(0, c.name.size() + 1, c.name + "=") == 0) replaced = true;
    if (!replaced) envStore.push_back(entry);
  }
  for (const EnvChange& c : env)
    if (!c.unset) envStore.push_back(c.name + "=" + c.value);
  std::vector<char*> argv, envp;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  ProgramRun run;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return run;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return run;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (pid < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return run;
  }
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    run.exited = true;
    run.exitCode = WEXITSTATUS(status);
  }
  return run;
}

// A copy of a built program in a folder of its own, for programs that look for the
// thumbnail cleaner beside themselves.
struct ProgramCopy {
  TempDir dir;
  std::string folder;   // holds the copy: dir/<subfolder>
  std::string program;  // the copy, under the built program's own name

  ProgramCopy(const std::string& built, const std::string& subfolder) {
    folder = dir / subfolder;
    std::filesystem::create_directories(folder);
    program = folder + "/" + std::filesystem::path(built).filename().string();
    std::filesystem::copy_file(built, program);
  }
  // A stand-in cleaner beside the copy: it records its arguments, writes a line to each
  // stream and exits with exitCode.
  void addCleaner(int exitCode) const {
    const std::string script = folder + "/skyvane-qlmanage";
    writeFile(script,
              "#!/bin/sh\n"
              "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/cleaner-args\"\n"
              "echo cleaner output; echo cleaner error >&2\n"
              "exit " +
                  std::to_string(exitCode) + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  // The arguments the cleaner was given, one a line; empty when it never ran.
  std::string cleanerArgs() const {
    std::ifstream in(folder + "/cleaner-args", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

}  // namespace sv::test
