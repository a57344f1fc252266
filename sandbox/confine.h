// Confinement of a process that is about to parse a file it did not write: Landlock
// (Linux 5.13 and later, the best ABI the kernel offers) so that it can open nothing but
// the files named, and a seccomp filter that refuses networking, exec, ptrace and the
// like. Where the kernel lacks either, that part is left out and the process runs as it
// would have; nothing here ever fails the caller.
#pragma once

#include <string>
#include <vector>

namespace sv::hosts {

// What stays open to the confined process. Files and folders must exist when the rules
// are made; a folder rule covers everything beneath it.
struct ConfineRules {
  std::vector<std::string> readFiles;   // opened for reading only
  std::vector<std::string> writeFiles;  // opened for writing (and truncated) only
  std::vector<std::string> readDirs;    // files beneath read, folders listed
  std::vector<std::string> writeDirs;   // files beneath created, written and removed
  std::vector<std::string> removeIn;    // files beneath removed, nothing else
  // Sending and receiving on sockets already open stays allowed (a process that answers
  // over a connection it was handed); making, connecting or accepting sockets does not.
  bool openSockets = false;
};

struct ConfineReport {
  int landlockAbi = 0;    // 0: the kernel offers no Landlock
  bool landlock = false;  // the ruleset is enforced
  bool seccomp = false;   // the filter is loaded
  std::string why;        // what was left out, for a caller that reports it
};

// Confines the calling process for the rest of its life (and its children). Call it while
// the process has one thread: Landlock binds the calling thread and those it starts later.
// Sets PR_SET_NO_NEW_PRIVS. A path that cannot be opened gets no rule (so it stays shut).
// Under a filter the process was started with whose refusal is a signal (SIGSYS) rather
// than an error, calls that filter traps while this runs fail instead (ENOSYS) and the
// step they belong to is left out: another program's sandbox never ends this one.
ConfineReport confineProcess(const ConfineRules& rules);

// From now on, a call that a filter the process was started with traps fails with ENOSYS
// instead of ending the process (glycin 1's allow-list traps calls that GLib makes in
// passing). Does nothing, false, when the process runs under no filter.
bool failTrappedCalls();

// Ends the process at once with code. Where a filter it was started with traps exit_group
// (glycin 1's allow-list has only exit), by SIGKILL rather than by a SIGSYS and its core.
[[noreturn]] void exitProcess(int code);

// The thumbnailer's confinement: INPUT for reading, OUTPUT for writing. A missing OUTPUT
// is created empty (0600) first, since a rule can only name a file that exists; this run
// may then remove it again, and does so on destruction when nothing was written into it.
class ThumbnailerConfinement {
 public:
  ThumbnailerConfinement(const std::string& input, const std::string& output);
  ~ThumbnailerConfinement();
  ThumbnailerConfinement(const ThumbnailerConfinement&) = delete;
  ThumbnailerConfinement& operator=(const ThumbnailerConfinement&) = delete;

  const ConfineReport& report() const { return report_; }

 private:
  std::string output_;
  bool created_ = false;
  unsigned long long device_ = 0, inode_ = 0;  // of the OUTPUT this run created
  ConfineReport report_;
};

}  // namespace sv::hosts
