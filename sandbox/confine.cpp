#include "sandbox/confine.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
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

#include <cerrno>
#include <cstdint>
#include <cstring>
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
  const uint64_t fs = attr.fs;  // rights of later ABIs drop out of each rule below
  for (const std::string& p : rules.readFiles)
    addRule(ruleset, p, LANDLOCK_ACCESS_FS_READ_FILE, fs, false);
  for (const std::string& p : rules.writeFiles)
    addRule(ruleset, p, LANDLOCK_ACCESS_FS_WRITE_FILE | kFsTruncate, fs, false);
  for (const std::string& p : rules.readDirs)
    addRule(ruleset, p, LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR, fs, true);
  for (const std::string& p : rules.writeDirs)
    addRule(ruleset, p,
            LANDLOCK_ACCESS_FS_WRITE_FILE | kFsTruncate | LANDLOCK_ACCESS_FS_MAKE_REG |
                LANDLOCK_ACCESS_FS_REMOVE_FILE,
            fs, true);
  for (const std::string& p : rules.removeIn)
    addRule(ruleset, p, LANDLOCK_ACCESS_FS_REMOVE_FILE, fs, true);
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

// Calls a process that only reads one file and writes another never needs. A sanitizer
// build keeps ptrace: its leak check stops the threads with it at exit.
const char* const kRefused[] = {
    // networking
    "socket", "socketpair", "connect", "bind", "listen", "accept", "accept4",
    // other programs, other processes
    "execve", "execveat", "process_vm_readv", "process_vm_writev", "kcmp", "pidfd_open",
    "pidfd_getfd", "pidfd_send_signal", "tkill",
#if !defined(__SANITIZE_ADDRESS__)
    "ptrace",
#endif
    // namespaces and mounts
    "unshare", "setns", "mount", "umount2", "pivot_root", "chroot", "move_mount", "open_tree",
    "fsopen", "fsconfig", "fsmount", "fspick", "mount_setattr",
    // the kernel's own interfaces
    "bpf", "perf_event_open", "userfaultfd", "keyctl", "add_key", "request_key", "kexec_load",
    "kexec_file_load", "init_module", "finit_module", "delete_module", "reboot", "swapon",
    "swapoff", "acct", "quotactl", "iopl", "ioperm", "syslog", "personality", "io_uring_setup",
    "io_uring_enter", "io_uring_register", "name_to_handle_at", "open_by_handle_at",
    // file metadata, which the file rules do not cover
    "chmod", "fchmod", "fchmodat", "chown", "fchown", "lchown", "fchownat", "setxattr", "lsetxattr",
    "fsetxattr", "removexattr", "lremovexattr", "fremovexattr", "utime", "utimes", "utimensat",
    "futimesat", "link", "linkat", "symlink", "symlinkat", "mknod", "mknodat"};
// Traffic on sockets, refused unless the rules keep the open ones.
const char* const kSocketTraffic[] = {"sendto",   "sendmsg", "sendmmsg",
                                      "recvfrom", "recvmsg", "recvmmsg"};

bool addRule(scmp_filter_ctx ctx, uint32_t action, const char* name, unsigned count = 0,
             const scmp_arg_cmp* args = nullptr) {
  const int nr = seccomp_syscall_resolve_name(name);
  if (nr == __NR_SCMP_ERROR) return true;  // not on this architecture
  return seccomp_rule_add_array(ctx, action, nr, count, args) == 0;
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

bool filterCalls(bool openSockets, bool filtered, std::string& why) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) {
    why += "seccomp: cannot make a filter; ";
    return false;
  }
  // Other threads, if any, get the filter too; calls of another architecture end the process.
  [[maybe_unused]] const int synced = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1);
  const uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
  bool ok = true;
  for (const char* name : kRefused) ok = addRule(ctx, refuse, name) && ok;
  if (!openSockets)
    for (const char* name : kSocketTraffic) ok = addRule(ctx, refuse, name) && ok;
  // Signals only to this process; new threads but no new namespaces.
  const auto self = static_cast<scmp_datum_t>(getpid());
  const scmp_arg_cmp otherPid{0, SCMP_CMP_NE, self, 0};
  for (const char* name : {"kill", "tgkill", "rt_sigqueueinfo", "rt_tgsigqueueinfo"})
    ok = addRule(ctx, refuse, name, 1, &otherPid) && ok;
  for (const scmp_datum_t flag : {CLONE_NEWUSER, CLONE_NEWNS, CLONE_NEWNET, CLONE_NEWPID,
                                  CLONE_NEWIPC, CLONE_NEWUTS, CLONE_NEWCGROUP}) {
    const scmp_arg_cmp withFlag{0, SCMP_CMP_MASKED_EQ, flag, flag};
    ok = addRule(ctx, refuse, "clone", 1, &withFlag) && ok;
  }
  // clone3 hides its flags in memory the filter cannot read; the C library falls back to clone.
  ok = addRule(ctx, SCMP_ACT_ERRNO(ENOSYS), "clone3") && ok;
  // Typing into the terminal the process was started from.
  for (const scmp_datum_t request : {scmp_datum_t{TIOCSTI}, scmp_datum_t{TIOCLINUX}}) {
    const scmp_arg_cmp isRequest{1, SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, request};
    ok = addRule(ctx, refuse, "ioctl", 1, &isRequest) && ok;
  }
  int loaded = ok ? seccomp_load(ctx) : -1;
  if (ok && loaded != 0 && filtered) loaded = loadThroughPrctl(ctx);
  seccomp_release(ctx);
  if (loaded != 0)
    why += ok ? std::string("seccomp: ") + std::strerror(-loaded) + "; "
              : "seccomp: a rule was refused; ";
  return loaded == 0;
}

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A call trapped by a filter the process inherited returns ENOSYS instead: libseccomp
// then loads through prctl, and Landlock reads as absent.
extern "C" void failTrappedCall(int, siginfo_t*, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  uc->uc_mcontext.gregs[REG_RAX] = -ENOSYS;
#elif defined(__aarch64__)
  uc->uc_mcontext.regs[0] = static_cast<unsigned long long>(-ENOSYS);
#else
  (void)uc;
#endif
}

// While alive, a trapped call fails rather than ends the process (where the architecture's
// return register is known; elsewhere such a process is left unconfined by its caller).
class TrappedCallsFail {
 public:
  explicit TrappedCallsFail(bool needed) {
#if defined(__x86_64__) || defined(__aarch64__)
    if (!needed) return;
    struct sigaction action {};
    action.sa_sigaction = failTrappedCall;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    installed_ = sigaction(SIGSYS, &action, &previous_) == 0;
#endif
  }
  ~TrappedCallsFail() {
    if (installed_) sigaction(SIGSYS, &previous_, nullptr);
  }
  TrappedCallsFail(const TrappedCallsFail&) = delete;
  TrappedCallsFail& operator=(const TrappedCallsFail&) = delete;
  bool installed() const {
    return installed_;
  }

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
};

}  // namespace

ConfineReport confineProcess(const ConfineRules& rules) {
  ConfineReport report;
  // Both need it; without it neither can be had.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    report.why = std::string("no_new_privs: ") + std::strerror(errno);
    return report;
  }
  // 2: the process already runs under a filter, which may trap what follows.
  const bool filtered = prctl(PR_GET_SECCOMP, 0, 0, 0, 0) == 2;
  TrappedCallsFail trapped(filtered);
  if (filtered && !trapped.installed()) {
    report.why = "already filtered, and a trapped call could not be made to fail here";
    return report;
  }
  report.landlockAbi = landlockAbi();
  if (report.landlockAbi > 0) {
    report.landlock = restrictFiles(rules, report.landlockAbi, report.why);
  } else {
    report.why += "the kernel offers no Landlock; ";
  }
  report.seccomp = filterCalls(rules.openSockets, filtered, report.why);
  if (report.why.size() >= 2) report.why.resize(report.why.size() - 2);  // the last "; "
  return report;
}

bool failTrappedCalls() {
  if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) != 2) return false;
  static const TrappedCallsFail* forGood = new TrappedCallsFail(true);  // never restored
  return forGood->installed();
}

void exitProcess(int code) {
  TrappedCallsFail trapped(prctl(PR_GET_SECCOMP, 0, 0, 0, 0) == 2);
  syscall(SYS_exit_group, code);
  // Still here: exit_group was refused. tgkill to this process passes both filters.
  syscall(SYS_tgkill, getpid(), getpid(), SIGKILL);
  for (;;) syscall(SYS_exit, code);
}

ThumbnailerConfinement::ThumbnailerConfinement(const std::string& input, const std::string& output)
    : output_(output) {
  ConfineRules rules;
  rules.readFiles.push_back(input);
  rules.writeFiles.push_back(output);
  struct stat st {};
  if (lstat(output.c_str(), &st) != 0 && errno == ENOENT) {
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (fstat(fd, &st) == 0) {
        created_ = true;
        device_ = st.st_dev;
        inode_ = st.st_ino;
        rules.removeIn.push_back(directoryOf(output));
      }
      close(fd);
    }
  }
  report_ = confineProcess(rules);
}

ThumbnailerConfinement::~ThumbnailerConfinement() {
  if (!created_) return;
  struct stat st {};
  if (stat(output_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_ &&
      st.st_size == 0)
    unlink(output_.c_str());
}

}  // namespace sv::hosts
