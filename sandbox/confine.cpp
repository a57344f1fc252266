#include "sandbox/confine.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace sv::hosts {
namespace {

// Rights of later ABIs than the system's headers may name.
constexpr uint64_t kFsTruncate = 1ULL << 14;                                  // ABI 3
constexpr uint64_t kFsIoctlDev = 1ULL << 15;                                  // ABI 5
constexpr uint64_t kNetBindTcp = 1ULL << 0, kNetConnectTcp = 1ULL << 1;       // ABI 4
constexpr uint64_t kScopeAbstractUnix = 1ULL << 0, kScopeSignal = 1ULL << 1;  // ABI 6

// The ruleset attribute as the newest ABI we use lays it out; older kernels are given
// only the part they know.
struct RulesetAttr {
  uint64_t fs = 0;
  uint64_t net = 0;
  uint64_t scoped = 0;
};

uint64_t handledFs(int abi) {
  uint64_t fs = (1ULL << 13) - 1;  // ABI 1: execute .. make symlink
  if (abi >= 2) fs |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) fs |= kFsTruncate;
  if (abi >= 5) fs |= kFsIoctlDev;
  return fs;
}

int landlockAbi() {
  const long abi =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

// One rule; a path that cannot be opened (or a right the kernel refuses) gets none.
void addRule(int ruleset, const std::string& path, uint64_t allowed, uint64_t handled,
             bool directory) {
  const int fd = open(path.c_str(), O_PATH | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
  if (fd < 0) return;
  landlock_path_beneath_attr rule{};
  rule.allowed_access = allowed & handled;
  rule.parent_fd = fd;
  [[maybe_unused]] const long added =
      syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  close(fd);
}

bool restrictFiles(const ConfineRules& rules, int abi, std::string& why) {
  RulesetAttr attr;
  attr.fs = handledFs(abi);
  size_t size = sizeof attr.fs;
  if (abi >= 4) {
    attr.net = kNetBindTcp | kNetConnectTcp;  // no rule: no TCP at all
    size += sizeof attr.net;
  }
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnix | kScopeSignal;
    size += sizeof attr.scoped;
  }
  const long made = syscall(SYS_landlock_create_ruleset, &attr, size, 0);
  if (made < 0) {
    why += std::string("landlock ruleset: ") + std::strerror(errno) + "; ";
    return false;
  }
  const int ruleset = static_cast<int>(made);
  // Every right is handled and only reading is given: no file is made, removed, renamed or
  // linked anywhere, whatever the process is made to try.
  const uint64_t fs = attr.fs;
  for (const std::string& p : rules.readFiles)
    addRule(ruleset, p, LANDLOCK_ACCESS_FS_READ_FILE, fs, false);
  for (const std::string& p : rules.readDirs)
    addRule(ruleset, p, LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR, fs, true);
#if defined(__SANITIZE_ADDRESS__)
  // The leak check at exit reads the process's own maps and thread list. The rule holds
  // /proc itself: procfs makes a new inode for /proc/PID whenever the kernel has dropped
  // the old one (as it does under memory pressure), and a rule on the old one would then
  // no longer match, failing the check on a loaded machine.
  addRule(ruleset, "/proc", LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR, fs, true);
#endif
  const bool enforced = syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
  if (!enforced) why += std::string("landlock: ") + std::strerror(errno) + "; ";
  close(ruleset);
  return enforced;
}

// ---- The calls allowed ------------------------------------------------------------------

// What an allowed call may be given; anything else is refused as a call off the list.
enum class Only {
  Any,
  ReadOnlyOpen,     // no writing, making or truncating by path (the files' rules aside)
  NoExec,           // no executable memory: nothing but the program's own code runs
  Threads,          // a thread of this process, never a new process or namespace
  Self,             // signals to this process only
  DescriptorFlags,  // reading and setting a descriptor's flags, nothing else
  ConnectionFlags,  // a received descriptor duplicated, a socket made non-blocking
  ThreadName,       // prctl: a thread's name, nothing else
};

struct Allowed {
  const char* name;
  Only only;
  const char* why;
};

// Measured with strace -f over the hostile files, every generated sample and every kind of
// the shared samples, for the thumbnailer, each of the decoder's answers and --fill-cache's
// worker (scripts/confined_calls.sh). Those marked "variant" were not in that log: they are
// what other C libraries (Debian 13 and later) call for the same work.
constexpr Allowed kAllowed[] = {
    {"pread64", Only::Any, "the file, read by offset from several threads"},
    {"read", Only::Any, "variant: stream reads of a descriptor already open"},
    {"lseek", Only::Any, "the file's size, and its offset as progress"},
    {"write", Only::Any, "OUTPUT, the pipe to --fill-cache's parent, a reason on stderr"},
    {"pwrite64", Only::Any, "the decoder's answer"},
    {"ftruncate", Only::Any, "OUTPUT and the answer emptied before they are written"},
    {"openat", Only::ReadOnlyOpen, "the files the rules leave readable, opened by path"},
    {"close", Only::Any, "descriptors done with"},
    {"newfstatat", Only::Any, "fstat: the size and type of an open file"},
    {"fstat", Only::Any, "variant: fstat"},
    {"statx", Only::Any, "variant: fstat"},
    {"fcntl", Only::DescriptorFlags, "fdopen checks the descriptor's mode"},
    {"mmap", Only::NoExec, "allocation, the answer's room, thread stacks"},
    {"munmap", Only::Any, "memory given back"},
    {"mprotect", Only::NoExec, "guard pages of thread stacks, malloc's arenas"},
    {"madvise", Only::Any, "huge pages for the picture, freed thread stacks"},
    {"mremap", Only::Any, "variant: realloc of a large block"},
    {"brk", Only::Any, "malloc's heap"},
    {"futex", Only::Any, "the worker pool's locks and waits"},
    {"clone", Only::Threads, "the worker pool's threads"},
    {"set_robust_list", Only::Any, "a new thread's start"},
    {"rseq", Only::Any, "a new thread's start"},
    {"rt_sigprocmask", Only::Any, "a new thread starts with signals blocked"},
    {"rt_sigaction", Only::Any, "the C library's first thread sets up its own signal"},
    {"sched_getaffinity", Only::Any, "how many cores the pool may use"},
    {"exit", Only::Any, "a thread's end"},
    {"exit_group", Only::Any, "the process's end"},
    {"rt_sigreturn", Only::Any, "the end of a signal handler (SIGTERM, a refused call)"},
    {"getpid", Only::Any, "abort and raise name this process"},
    {"gettid", Only::Any, "abort and raise name this thread"},
    {"tgkill", Only::Self, "abort and raise, to this process only"},
    {"getrandom", Only::Any, "variant: malloc's seed"},
    {"clock_gettime", Only::Any, "variant: the time budget where the vDSO is not used"},
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's runtime: its reports and the leak check at exit, which stops the
    // threads from a helper process that traces them, and which calls the oldest forms
    // (open, getdents) on x86-64. A call refused there would kill the helper, which blocks
    // the signal, and leave the program waiting.
    {"ptrace", Only::Any, "sanitizer: the leak check stops the threads"},
    {"wait4", Only::Any, "sanitizer: the leak check's helper"},
    {"prctl", Only::Any, "sanitizer: the leak check lets its helper trace"},
    {"open", Only::ReadOnlyOpen, "sanitizer: its opens (/proc/self/maps, the thread list)"},
    {"getdents", Only::Any, "sanitizer: the thread list in /proc/self/task"},
    {"getdents64", Only::Any, "sanitizer: the thread list in /proc/self/task"},
    {"readlink", Only::Any, "sanitizer: the program's own path"},
    {"readlinkat", Only::Any, "sanitizer: the program's own path"},
    {"sigaltstack", Only::Any, "sanitizer: its signal stack"},
    {"getppid", Only::Any, "sanitizer: the helper checks its parent"},
    {"prlimit64", Only::Any, "sanitizer: stack limits"},
    {"sched_setaffinity", Only::Any, "sanitizer: the helper's core"},
    {"mincore", Only::Any, "sanitizer: memory that is mapped"},
    {"sched_yield", Only::Any, "sanitizer: waiting for the leak check's helper"},
    {"pipe", Only::Any, "sanitizer: memory checked readable by writing it into a pipe"},
    {"pipe2", Only::Any, "sanitizer: memory checked readable by writing it into a pipe"},
#endif
};

// What a process that answers over a connection it was handed needs besides (the glycin
// loader: GDBus, peer to peer, on the socket glycin passed). Measured as the list above, with
// scripts/confined_calls.sh --glycin in Debian 13 (glycin 1.2) and Debian's next (glycin 2),
// inside glycin's sandbox and without it, and against the tests' peer on Debian 12; those
// marked "variant" were not in those logs. Making, binding, connecting or accepting a socket
// stays refused: only descriptors open before confinement carry traffic.
constexpr Allowed kConnection[] = {
    {"sendmsg", Only::Any, "GDBus: messages to glycin, with the frame's descriptor"},
    {"recvmsg", Only::Any, "GDBus: glycin's calls, with the file's descriptor"},
    {"sendto", Only::Any, "variant: send() on the connection"},
    {"recvfrom", Only::Any, "variant: recv() on the connection"},
    {"poll", Only::Any, "GLib's main loop, and a file stream that is not ready yet"},
    {"ppoll", Only::Any, "variant: poll"},
    {"eventfd2", Only::Any, "GLib: a main context's wake-up, made by GDBus's own thread"},
    {"memfd_create", Only::Any, "the file's bytes and the frame, in memory files"},
    {"getuid", Only::Any, "variant: the user's credentials"},
    {"geteuid", Only::Any, "GDBus's authentication sends the user's credentials"},
    {"getgid", Only::Any, "variant: the user's credentials"},
    {"getegid", Only::Any, "GDBus's authentication sends the user's credentials"},
    {"prctl", Only::ThreadName, "GLib names its threads (PR_SET_NAME)"},
    {"fcntl", Only::ConnectionFlags, "GLib duplicates received descriptors, sets O_NONBLOCK"},
    {"sched_yield", Only::Any, "variant: GLib's locks spinning"},
};

// Calls answered as missing (ENOSYS), neither allowed nor refused: the code that makes them
// has a way without them.
const char* const kMissing[] = {
    // clone3 hides its flags in memory the filter cannot read; the C library falls back to
    // clone.
    "clone3",
    // Debian 12's GLib gives a thread it starts the scheduling of the thread that started it
    // (read here, set there, on any thread id); without it, the default scheduling.
    "sched_getattr",
};

// The number of the last call refused, set by the signal handler; which calls the filter
// allows whatever their arguments (a trapped one of those came from another filter).
std::atomic<int> gRefused{-1};
std::atomic<bool> gOwnFilter{false};
constexpr int kCallTable = 1024;
bool gNeverTrapped[kCallTable];  // allowed outright, or answered as missing

#if defined(__x86_64__) || defined(__aarch64__)
#define SV_TRAP_HANDLED 1
// One handler for every trapped call. Before this process's own filter is in force, and for
// a call that filter allows outright, the trap is another filter's (glycin 1's allow-list,
// which traps what it does not list): the call fails with ENOSYS, as a missing one would,
// and the step it belonged to is left out. Otherwise the call is one this filter refused:
// it fails with EPERM, as a refused open fails with EACCES, so that the code that made it
// fails in its ordinary way, and its number is kept for the reason.
extern "C" void onTrappedCall(int, siginfo_t* info, void* context) {
  const int nr = info->si_syscall;
  const bool other = !gOwnFilter.load(std::memory_order_relaxed) ||
                     (nr >= 0 && nr < kCallTable && gNeverTrapped[nr]);
  if (!other) gRefused.store(nr, std::memory_order_relaxed);
  auto* uc = static_cast<ucontext_t*>(context);
  const long result = other ? -ENOSYS : -EPERM;
#if defined(__x86_64__)
  uc->uc_mcontext.gregs[REG_RAX] = result;
#else
  uc->uc_mcontext.regs[0] = static_cast<unsigned long long>(result);
#endif
}
#endif

// Installs the handler for good; false where it cannot be had.
bool handleTraps() {
#if defined(SV_TRAP_HANDLED)
  struct sigaction trap {};
  trap.sa_sigaction = onTrappedCall;
  trap.sa_flags = SA_SIGINFO;
  sigemptyset(&trap.sa_mask);
  if (sigaction(SIGSYS, &trap, nullptr) != 0) return false;
  // A thread that blocks the signal would be killed by it instead.
  sigset_t sys;
  sigemptyset(&sys);
  sigaddset(&sys, SIGSYS);
  pthread_sigmask(SIG_UNBLOCK, &sys, nullptr);
  return true;
#else
  return false;
#endif
}

bool allow(scmp_filter_ctx ctx, const char* name, std::initializer_list<scmp_arg_cmp> args = {}) {
  const int nr = seccomp_syscall_resolve_name(name);
  if (nr == __NR_SCMP_ERROR) return true;  // not on this architecture
  if (args.size() == 0 && nr >= 0 && nr < kCallTable) gNeverTrapped[nr] = true;
  return seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, nr, static_cast<unsigned>(args.size()),
                                args.begin()) == 0;
}

constexpr scmp_datum_t kNewNamespaces = CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID |
                                        CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWCGROUP;

bool allowCommands(scmp_filter_ctx ctx, const char* name, unsigned arg,
                   std::initializer_list<scmp_datum_t> commands) {
  bool ok = true;
  for (const scmp_datum_t cmd : commands)
    ok = allow(ctx, name, {SCMP_CMP(arg, SCMP_CMP_EQ, cmd)}) && ok;
  return ok;
}

bool allowCall(scmp_filter_ctx ctx, const Allowed& call) {
  switch (call.only) {
    case Only::Any: return allow(ctx, call.name);
    case Only::ReadOnlyOpen: {
      const unsigned flagsArg = std::strcmp(call.name, "openat") == 0 ? 2 : 1;
      return allow(ctx, call.name,
                   {SCMP_CMP(flagsArg, SCMP_CMP_MASKED_EQ, O_ACCMODE | O_CREAT | O_TRUNC, 0)});
    }
    case Only::NoExec: {
      const unsigned protArg = 2;  // mmap and mprotect alike
      return allow(ctx, call.name, {SCMP_CMP(protArg, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
    }
    case Only::Threads:
#if defined(__SANITIZE_ADDRESS__)
      // The leak check's helper is a process sharing this one's memory.
      return allow(ctx, call.name, {SCMP_A0(SCMP_CMP_MASKED_EQ, kNewNamespaces, 0)});
#else
      return allow(ctx, call.name,
                   {SCMP_A0(SCMP_CMP_MASKED_EQ, kNewNamespaces | CLONE_THREAD, CLONE_THREAD)});
#endif
    case Only::Self:
      return allow(ctx, call.name, {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(getpid()))});
    case Only::DescriptorFlags:
      return allowCommands(ctx, call.name, 1, {F_GETFD, F_SETFD, F_GETFL});
    case Only::ConnectionFlags: return allowCommands(ctx, call.name, 1, {F_SETFL, F_DUPFD_CLOEXEC});
    case Only::ThreadName: return allowCommands(ctx, call.name, 0, {PR_SET_NAME, PR_GET_NAME});
  }
  return false;
}

// The filter loaded through prctl, for a process whose seccomp() call an inherited filter
// refuses (libseccomp may have found that call working before that filter came).
int loadThroughPrctl(scmp_filter_ctx ctx) {
  const int fd = static_cast<int>(syscall(SYS_memfd_create, "seccomp-filter", MFD_CLOEXEC));
  if (fd < 0) return -errno;
  int rc = seccomp_export_bpf(ctx, fd);
  struct stat st {};
  if (rc == 0 && (fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_size % sizeof(sock_filter)))
    rc = -EINVAL;
  std::vector<sock_filter> program(rc == 0 ? static_cast<size_t>(st.st_size) / sizeof(sock_filter)
                                           : 0);
  if (rc == 0 && pread(fd, program.data(), static_cast<size_t>(st.st_size), 0) != st.st_size)
    rc = -EIO;
  close(fd);
  if (rc != 0) return rc;
  sock_fprog fprog{};
  fprog.len = static_cast<unsigned short>(program.size());
  fprog.filter = program.data();
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0) == 0 ? 0 : -errno;
}

// trapped: calls off the list are trapped (and fail with EPERM through the handler) rather
// than refused with EPERM outright, which leaves no name for the reason.
bool filterCalls(bool filtered, bool connection, bool trapped, std::string& why) {
  scmp_filter_ctx ctx = seccomp_init(trapped ? SCMP_ACT_TRAP : SCMP_ACT_ERRNO(EPERM));
  if (!ctx) {
    why += "seccomp: cannot make a filter; ";
    return false;
  }
  // Other threads, if any, get the filter too; calls of another architecture are refused.
  [[maybe_unused]] const int synced = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1);
  bool ok = true;
  for (const Allowed& call : kAllowed) ok = allowCall(ctx, call) && ok;
  if (connection)
    for (const Allowed& call : kConnection) ok = allowCall(ctx, call) && ok;
  for (const char* name : kMissing) {
    const int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) continue;
    if (nr >= 0 && nr < kCallTable) gNeverTrapped[nr] = true;
    ok = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), nr, 0) == 0 && ok;
  }
  int loaded = ok ? seccomp_load(ctx) : -1;
  if (ok && loaded != 0 && filtered) loaded = loadThroughPrctl(ctx);
  seccomp_release(ctx);
  if (loaded == 0) gOwnFilter.store(true, std::memory_order_relaxed);
  if (loaded != 0)
    why += ok ? std::string("seccomp: ") + std::strerror(-loaded) + "; "
              : "seccomp: a rule was refused; ";
  return loaded == 0;
}

}  // namespace

ConfineReport confineProcess(const ConfineRules& rules) {
  ConfineReport report;
  // Both need it; without it neither can be had.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    report.why = std::string("no_new_privs: ") + std::strerror(errno);
    return report;
  }
  // 2: the process already runs under a filter, which may trap what follows; from here on
  // such a trap fails the call instead of ending the process.
  const bool filtered = prctl(PR_GET_SECCOMP, 0, 0, 0, 0) == 2;
  const bool handled = handleTraps();
  if (filtered && !handled) {
    report.why = "already filtered, and a trapped call could not be made to fail here";
    return report;
  }
  report.landlockAbi = landlockAbi();
  if (report.landlockAbi > 0) {
    report.landlock = restrictFiles(rules, report.landlockAbi, report.why);
  } else {
    report.why += "the kernel offers no Landlock; ";
  }
  report.seccomp = filterCalls(filtered, rules.openSockets, handled, report.why);
  if (report.why.size() >= 2) report.why.resize(report.why.size() - 2);  // the last "; "
  return report;
}

bool failTrappedCalls() {
  return prctl(PR_GET_SECCOMP, 0, 0, 0, 0) == 2 && handleTraps();
}

void exitProcess(int code) {
  handleTraps();  // prctl may be refused by now; a handler is harmless where nothing traps
  syscall(SYS_exit_group, code);
  // Still here: exit_group was refused. tgkill to this process passes both filters.
  syscall(SYS_tgkill, getpid(), getpid(), SIGKILL);
  for (;;) syscall(SYS_exit, code);
}

ConfineReport confineThumbnailer(const std::string& input) {
  ConfineRules rules;
  rules.readFiles.push_back(input);
  return confineProcess(rules);
}

ConfineReport confineDecoder() {
  return confineProcess({});
}

ConfineReport confineGlycinLoader() {
  ConfineRules rules;
  rules.openSockets = true;  // the connection glycin handed over
  return confineProcess(rules);
}

ConfineReport confineCacheWorker(const std::vector<std::string>& files,
                                 const std::vector<std::string>& sizeFolders) {
  ConfineRules rules;
  rules.readFiles = files;       // a symlink's target, wherever it is
  rules.readDirs = sizeFolders;  // the entries that may still be current
  return confineProcess(rules);
}

std::string refusedCall() {
  const int nr = gRefused.load(std::memory_order_relaxed);
  if (nr < 0) return "";
  char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, nr);
  std::string out = name ? name : "call " + std::to_string(nr);
  std::free(name);
  return out;
}

std::string withRefusedCall(std::string reason) {
  const std::string call = refusedCall();
  if (!call.empty()) reason += " (the confinement refused " + call + ")";
  return reason;
}

std::vector<std::string> allowedCalls(bool connection) {
  std::vector<std::string> names;
  for (const Allowed& call : kAllowed) names.emplace_back(call.name);
  if (connection)
    for (const Allowed& call : kConnection) names.emplace_back(call.name);
  for (const char* name : kMissing) names.emplace_back(name);  // answered as missing
  return names;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) close(fd_);
}

bool OutputFile::open(const std::string& path) {
  path_ = path;
  // O_NONBLOCK: a FIFO at OUTPUT must not hang the run; it is refused below.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK, 0600);
  created_ = fd_ >= 0;
  if (fd_ < 0 && errno == EEXIST) fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) return false;
  struct stat st {};
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd_);
    fd_ = -1;
    created_ = false;
    errno = error;
    return false;
  }
  device_ = st.st_dev;
  inode_ = st.st_ino;
  return true;
}

bool OutputFile::write(const std::string& bytes) {
  if (fd_ < 0) return false;
  bool written = ftruncate(fd_, 0) == 0;
  for (size_t done = 0; written && done < bytes.size();) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  if (!written) {
    // Nothing that looks like a picture is left.
    [[maybe_unused]] const int emptied = ftruncate(fd_, 0);
  }
  const bool closed = close(fd_) == 0;
  fd_ = -1;
  return written && closed;
}

void OutputFile::removeIfMade() {
  if (!created_) return;
  struct stat st {};
  if (stat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_)
    unlink(path_.c_str());
  created_ = false;
}

}  // namespace sv::hosts
