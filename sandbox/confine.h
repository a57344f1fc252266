// Confinement of a process that is about to parse a file it did not write: Landlock
// (Linux 5.13 and later, the best ABI the kernel offers) so that it can open nothing but
// the files named, for reading, and neither make, remove nor rename any file anywhere; and
// a seccomp filter that allows only the calls reading, decoding, allocating, threads and
// writing to descriptors already open need. Where the kernel lacks either, that part is
// left out and the process runs as it would have; nothing here ever fails the caller.
#pragma once

#include <string>
#include <vector>

namespace sv::hosts {

// What stays open to the confined process, for reading only. Files and folders must exist
// when the rules are made; a folder rule covers everything beneath it. Whatever the process
// writes goes through descriptors it opened before.
struct ConfineRules {
  std::vector<std::string> readFiles;
  std::vector<std::string> readDirs;  // files beneath read, folders listed
  // Sending and receiving on sockets already open stays allowed (a process that answers
  // over a connection it was handed: the calls GDBus needs are added to the list); making,
  // binding, connecting or accepting sockets does not.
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
// A call off the list fails with EPERM, and its name is kept (refusedCall). Under a filter
// the process was started with whose refusal is a signal (SIGSYS) rather than an error,
// calls that filter traps fail instead (ENOSYS), here and for the rest of the process, and
// the step they belong to is left out: another program's sandbox never ends this one.
ConfineReport confineProcess(const ConfineRules& rules);

// The programs' confinements, each as the program sets it up. The thumbnailer reads INPUT
// and writes OUTPUT through a descriptor opened before (see OutputFile); the decoder reads
// and writes only the descriptors it was started with; a --fill-cache worker reads the
// files it was given and the cache entries of the size folders, and hands the pictures to
// its unconfined parent, which writes them.
ConfineReport confineThumbnailer(const std::string& input);
ConfineReport confineDecoder();
// The glycin loader: nothing to open, traffic only on the descriptors it holds (glycin's
// connection, and the streams and memory files passed over it).
ConfineReport confineGlycinLoader();
ConfineReport confineCacheWorker(const std::vector<std::string>& files,
                                 const std::vector<std::string>& sizeFolders);

// From now on, a call that a filter the process was started with traps fails with ENOSYS
// instead of ending the process (glycin 1's allow-list traps calls that GLib makes in
// passing). Does nothing, false, when the process runs under no filter.
bool failTrappedCalls();

// Ends the process at once with code. Where a filter it was started with traps exit_group
// (glycin 1's allow-list has only exit), by SIGKILL rather than by a SIGSYS and its core.
[[noreturn]] void exitProcess(int code);

// The name of the last call the filter refused in this process, "" when it refused none:
// said in a reason when a decode failed, as that may be why.
std::string refusedCall();
// reason, followed by the refused call when there was one.
std::string withRefusedCall(std::string reason);

// The calls the filter allows (some only with certain arguments), by name; with
// connection, those a process that keeps its open sockets' traffic is allowed besides.
std::vector<std::string> allowedCalls(bool connection = false);

// OUTPUT of the thumbnailer, opened (or made, 0600) before confinement so that the
// confined process needs no right to make a file; written in place through that
// descriptor, as readers that hold it open (tumbler) expect.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // False (errno set) when OUTPUT cannot be opened for writing or is no regular file
  // (a FIFO there must not hang the run).
  bool open(const std::string& path);
  bool created() const { return created_; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Replaces the content with bytes; on failure the file is left empty.
  bool write(const std::string& bytes);
  // For the unconfined side once the run failed: removes OUTPUT when this run made it and
  // it is still the same file.
  void removeIfMade();

 private:
  std::string path_;
  int fd_ = -1;
  bool created_ = false;
  unsigned long long device_ = 0, inode_ = 0;
};

}  // namespace sv::hosts
