// Reads the order of events in a log of `strace -f`: when a program confined itself and when
// it first read one of the files it was given.
#pragma once

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sv::test {

// The strace call that logs those events to "$1"; the program and its arguments follow.
inline constexpr const char* kStraceConfinement =
    "strace -f -o \"$1\" -e trace=landlock_restrict_self,seccomp,openat,read,pread64 ";

// The log's lines, a call that another thread interrupted ("<unfinished ...>", then
// "<... NAME resumed>") joined into one line where it ended, as if it had not been.
inline std::vector<std::string> straceLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::map<std::string, std::string> unfinished;  // by pid
  const std::string cut = " <unfinished ...>";
  for (std::string line; std::getline(in, line);) {
    const std::string pid = line.substr(0, line.find_first_not_of("0123456789"));
    if (line.size() > cut.size() && line.compare(line.size() - cut.size(), cut.size(), cut) == 0) {
      unfinished[pid] = line.substr(0, line.size() - cut.size());
      continue;
    }
    const size_t resumed = line.find(" resumed>");
    const auto start = unfinished.find(pid);
    if (resumed != std::string::npos && line.find("<... ") < resumed && start != unfinished.end()) {
      line = start->second + line.substr(resumed + 9);
      unfinished.erase(start);
    }
    lines.push_back(line);
  }
  return lines;
}

// Line numbers in the log, -1 where the event is not there.
struct StraceEvents {
  long restricted = -1;  // the first landlock_restrict_self that succeeded
  long filtered = -1;    // the first seccomp filter that was loaded
  long attempted = -1;   // the first read-only openat of one of the files
  long opened = -1;      // the first such openat that succeeded
  long firstRead = -1;   // the first read of that descriptor, by the thread that opened it
};

inline StraceEvents straceEvents(const std::vector<std::string>& lines,
                                 const std::vector<std::string>& files) {
  StraceEvents e;
  std::string pid, fd;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    const auto at = static_cast<long>(i);
    const bool succeeded = l.size() > 4 && l.compare(l.size() - 4, 4, " = 0") == 0;
    if (e.restricted < 0 && succeeded && l.find("landlock_restrict_self(") != std::string::npos)
      e.restricted = at;
    if (e.filtered < 0 && succeeded &&
        l.find("seccomp(SECCOMP_SET_MODE_FILTER") != std::string::npos &&
        l.find("len=") != std::string::npos)
      e.filtered = at;
    if (l.find("openat(") != std::string::npos && l.find("O_PATH") == std::string::npos) {
      for (const std::string& file : files) {
        if (e.opened >= 0 || l.find("\"" + file + "\", O_RDONLY") == std::string::npos) continue;
        if (e.attempted < 0) e.attempted = at;
        const size_t eq = l.rfind("= ");
        if (eq == std::string::npos || l[eq + 2] == '-') continue;
        e.opened = at;
        pid = l.substr(0, l.find(' '));  // threads share descriptors; the pid names the thread
        fd = l.substr(eq + 2);
      }
      continue;
    }
    if (e.opened >= 0 && e.firstRead < 0 &&
        (l.find(" read(" + fd + ",") != std::string::npos ||
         l.find(" pread64(" + fd + ",") != std::string::npos) &&
        l.compare(0, pid.size() + 1, pid + " ") == 0)
      e.firstRead = at;
  }
  return e;
}

// The calls in a log of `strace -f` (every call traced) that confined processes made: a
// process from the seccomp filter it loaded on, and the threads and processes it started
// after. With how often each was made, and each the filter refused (a SIGSYS it sent).
struct ConfinedCalls {
  std::map<std::string, long> made;
  std::map<std::string, long> refused;
};

inline ConfinedCalls confinedCalls(const std::vector<std::string>& lines) {
  ConfinedCalls c;
  std::set<std::string> confined;  // pids
  for (const std::string& l : lines) {
    const size_t space = l.find(' ');
    if (space == std::string::npos) continue;
    const std::string pid = l.substr(0, space);
    const size_t start = l.find_first_not_of(' ', space);
    if (start == std::string::npos) continue;
    const std::string rest = l.substr(start);
    if (rest.rfind("--- SIGSYS", 0) == 0) {
      const size_t nr = rest.find("si_syscall=__NR_");
      if (nr != std::string::npos && confined.count(pid)) {
        const size_t from = nr + 16;
        ++c.refused[rest.substr(from, rest.find_first_of(",}", from) - from)];
      }
      continue;
    }
    if (rest.rfind("---", 0) == 0 || rest.rfind("+++", 0) == 0 || rest.rfind("<...", 0) == 0)
      continue;
    const size_t paren = rest.find('(');
    if (paren == std::string::npos) continue;
    const std::string name = rest.substr(0, paren);
    const size_t eq = rest.rfind(") = ");
    const std::string result = eq == std::string::npos ? "" : rest.substr(eq + 4);
    if (confined.count(pid)) {
      ++c.made[name];
      const bool started = name == "clone" || name == "clone3" || name == "fork" || name == "vfork";
      if (started && !result.empty() && result[0] != '-' && result[0] != '?')
        confined.insert(result.substr(0, result.find(' ')));
    } else if (name == "seccomp" && rest.find("SECCOMP_SET_MODE_FILTER") != std::string::npos &&
               result.rfind("0", 0) == 0 && result.size() == 1) {
      confined.insert(pid);
    }
  }
  return c;
}

}  // namespace sv::test
