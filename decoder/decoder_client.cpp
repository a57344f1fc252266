#include "decoder/decoder_client.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decoder/decoder_answer.h"
#include "render/limits.h"

extern char** environ;

namespace sv::hosts {
namespace {

constexpr int kFirstSpareFd = 10;          // above the decoder's three
constexpr size_t kPage = size_t{1} << 20;  // the memory file grows by whole MiB

using Clock = std::chrono::steady_clock;

bool fail(DecoderAnswer& answer, Status status, const std::string& prefix, const std::string& why) {
  answer.status = status;
  answer.reason = prefix + why;
  return false;
}

// Closes a descriptor on every path out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Starts the decoder in a process group of its own (so that anything it started goes with
// it), with default signals and the three descriptors; 0 with errno set on failure.
pid_t spawnDecoder(const DecoderCall& call, int answerFd, int lifeFd) {
  // Copies above 5, so that no dup2 maps a descriptor onto itself (which would leave it
  // closed on exec).
  const Fd in(fcntl(call.fd, F_DUPFD_CLOEXEC, kFirstSpareFd));
  const Fd out(fcntl(answerFd, F_DUPFD_CLOEXEC, kFirstSpareFd));
  const Fd life(fcntl(lifeFd, F_DUPFD_CLOEXEC, kFirstSpareFd));
  if (in.fd < 0 || out.fd < 0 || life.fd < 0) return 0;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(call.decoder.c_str()));
  for (const std::string& a : call.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, in.fd, kInputFd);
  posix_spawn_file_actions_adddup2(&actions, out.fd, kAnswerFd);
  posix_spawn_file_actions_adddup2(&actions, life.fd, kLifeFd);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, call.decoder.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    return 0;
  }
  return pid;
}

enum class Ending { Exited, Signaled, Stopped, Unknown };

// Waits for the decoder until deadline, stops it (and its group) when it is still there,
// and reaps it. Unknown when the host reaped it first (its own SIGCHLD handling). A cancel
// sends SIGTERM once and brings the deadline to within kCancelGraceMs. The thread sleeps
// in poll until the process ends, the cancel comes or the deadline passes: a pidfd tells
// of the end itself, so a decoder that closes its pipe and goes on wakes nothing.
Ending awaitDecoder(pid_t pid, int lifeFd, Clock::time_point deadline, const CancelSignal* cancel,
                    bool& canceled, int& code) {
  bool ended = false;
  canceled = false;
  // Kernels before 5.3 have no pidfd: the life pipe, which closes as the process exits.
  const Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  pollfd p[2] = {{pidfd.fd >= 0 ? pidfd.fd : lifeFd, POLLIN, 0},
                 {cancel ? cancel->fd() : -1, POLLIN, 0}};
  while (!ended) {
    if (cancel && !canceled && cancel->isSet()) {
      canceled = true;
      kill(pid, SIGTERM);
      deadline = std::min(deadline, Clock::now() + std::chrono::milliseconds(kCancelGraceMs));
      p[1].fd = -1;  // poll leaves a negative descriptor alone
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    const int r = poll(p, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;  // the cancel
    if (pidfd.fd >= 0) {
      ended = true;
      break;
    }
    char junk[64];
    const ssize_t n = read(lifeFd, junk, sizeof junk);
    ended = n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
  }
  int st = 0;
  pid_t got = 0;
  if (ended) got = waitpid(pid, &st, WNOHANG);
  // Without a pidfd the pipe closes a moment before the process can be reaped, or the
  // process closed it itself and went on: a few growing naps until the deadline.
  for (useconds_t nap = 100; ended && got == 0 && pidfd.fd < 0 && Clock::now() < deadline;
       nap = std::min<useconds_t>(2 * nap, 10000)) {
    usleep(nap);
    got = waitpid(pid, &st, WNOHANG);
  }
  bool stopped = false;
  if (got == 0) {
    // Still running past the limit (or it closed the pipe itself and went on).
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    stopped = true;
    while ((got = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
  } else if (got > 0) {
    kill(-pid, SIGKILL);  // whatever it left behind in its group
  }
  if (stopped) return Ending::Stopped;
  if (got < 0) return Ending::Unknown;
  if (WIFSIGNALED(st)) {
    code = WTERMSIG(st);
    return Ending::Signaled;
  }
  code = WEXITSTATUS(st);
  return Ending::Exited;
}

std::string printable(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return text;
}

bool knownFailure(int32_t s) {
  return s > static_cast<int32_t>(Status::Ok) && s < static_cast<int32_t>(Status::TimeBudget);
}

// The largest block at index i of an answer of kind.
uint32_t blockBound(AnswerKind kind, uint32_t i) {
  if (kind == AnswerKind::Picture || kind == AnswerKind::Measures) return kMaxDetailBytes;
  return i + 1 == kListingBlocks ? kMaxListingTextBytes : kMaxListingLineBytes;
}

// Whether the header's kind, counts and flags are ones the call can have.
bool shapeAddsUp(const DecoderCall& call, const AnswerHeader& h) {
  if (h.reserved[0] != 0 || h.reserved[1] != 0) return false;
  if (call.measureAnswer)
    return h.kind == static_cast<uint32_t>(AnswerKind::Measures) && h.flags == 0 && h.width == 0 &&
           h.height == 0 && h.stride == 0 && h.blockCount % 2 == 0 &&
           h.blockCount <= 2 * kMaxDetailRows && h.blockBytes <= kMaxBlockBytes;
  if (!call.previewAnswer)
    return h.kind == static_cast<uint32_t>(AnswerKind::Picture) && h.blockCount == 0 &&
           h.blockBytes == 0 && (h.flags & ~kPictureHurried) == 0;
  if (h.blockBytes > kMaxBlockBytes) return false;
  switch (static_cast<AnswerKind>(h.kind)) {
    case AnswerKind::Picture:
      return h.blockCount % 2 == 0 && h.blockCount <= 2 * kMaxDetailRows &&
             (h.flags & ~kPictureHurried) == 0;
    case AnswerKind::Listing:
      return h.blockCount == kListingBlocks && (h.flags & ~kListingWraps) == 0 && h.width == 0 &&
             h.height == 0 && h.stride == 0;
    case AnswerKind::Unreadable:
      return h.blockCount == 0 && h.blockBytes == 0 && h.flags == 0 && h.width == 0 &&
             h.height == 0 && h.stride == 0;
    case AnswerKind::Measures: return false;
  }
  return false;
}

// Reads and splits the blocks at offset; false when a length runs past its bound or the
// lengths do not fill blockBytes exactly.
bool readBlocks(int fd, uint64_t offset, const AnswerHeader& h, std::vector<std::string>& blocks) {
  blocks.clear();
  if (h.blockBytes == 0) return h.blockCount == 0;
  std::string bytes(static_cast<size_t>(h.blockBytes), '\0');
  if (!preadFully(fd, offset, bytes.data(), bytes.size())) return false;
  const auto kind = static_cast<AnswerKind>(h.kind);
  size_t at = 0;
  for (uint32_t i = 0; i < h.blockCount; ++i) {
    uint32_t length = 0;
    if (bytes.size() - at < sizeof length) return false;
    std::memcpy(&length, bytes.data() + at, sizeof length);
    at += sizeof length;
    if (length > blockBound(kind, i) || length > bytes.size() - at) return false;
    blocks.emplace_back(bytes, at, length);
    at += length;
  }
  return at == bytes.size();
}

// Checks the answer file of a decoder that ended with code and copies (or maps) its picture.
bool readAnswer(const DecoderCall& call, int fd, bool knownCode, int code,
                const mac::ViewerAllocate* allocate, MappedPicture* mapped, DecoderAnswer& answer,
                const std::string& prefix) {
  // Sealed before it is looked at: nothing can change it while it is read.
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return fail(answer, Status::ReadError, prefix, "the decoder's answer is still open to change");
  struct stat st {};
  if (fstat(fd, &st) != 0) return fail(answer, Status::ReadError, prefix, std::strerror(errno));
  const auto size = static_cast<uint64_t>(st.st_size);
  AnswerHeader h{};
  if (size < sizeof h || !preadFully(fd, 0, &h, sizeof h) ||
      std::memcmp(h.magic, kAnswerMagic, sizeof h.magic) != 0)
    return fail(answer, Status::ReadError, prefix,
                "the decoder ended without an answer (" + std::to_string(size) + " bytes)");
  if (h.version != kAnswerVersion)
    return fail(answer, Status::ReadError, prefix,
                "the decoder answers in version " + std::to_string(h.version) + ", not " +
                    std::to_string(kAnswerVersion));
  if (h.status != static_cast<int32_t>(Status::Ok)) {
    if (!knownFailure(h.status) || (knownCode && code != 1) || h.reasonBytes > kMaxReasonBytes ||
        h.kind != 0 || h.blockCount != 0 || h.blockBytes != 0 || size != sizeof h + h.reasonBytes)
      return fail(answer, Status::ReadError, prefix, "the decoder's refusal does not add up");
    std::string reason(h.reasonBytes, '\0');
    if (!preadFully(fd, sizeof h, reason.data(), reason.size()))
      return fail(answer, Status::ReadError, prefix, "the decoder's reason cannot be read");
    answer.status = static_cast<Status>(h.status);
    answer.reason = printable(std::move(reason));
    return false;
  }
  if (!shapeAddsUp(call, h))
    return fail(answer, Status::ReadError, prefix, "the decoder's answer does not add up");
  answer.flags = h.flags;
  const bool exitedWell = !knownCode || code == 0;
  const auto kind = static_cast<AnswerKind>(h.kind);
  if (kind != AnswerKind::Picture) {
    if (!exitedWell || size != sizeof h + h.blockBytes ||
        !readBlocks(fd, sizeof h, h, answer.blocks))
      return fail(answer, Status::ReadError, prefix,
                  "the decoder's listing does not add up (" + std::to_string(size) + " bytes)");
    answer.status = Status::Ok;
    answer.kind = kind;
    return true;
  }
  const uint64_t rowBytes = uint64_t{h.width} * 3;
  if (!exitedWell || h.width == 0 || h.height == 0 || h.width > call.maxWidth ||
      h.height > call.maxHeight || uint64_t{h.width} * h.height > call.maxPixels ||
      h.stride != rowBytes || size != sizeof h + rowBytes * h.height + h.blockBytes)
    return fail(answer, Status::ReadError, prefix,
                "the decoder's picture does not add up (" + std::to_string(h.width) + " x " +
                    std::to_string(h.height) + ", " + std::to_string(size) + " bytes, at most " +
                    std::to_string(call.maxWidth) + " x " + std::to_string(call.maxHeight) +
                    " asked)");
  // The details before the picture: a bad block costs no picture's memory.
  if (!readBlocks(fd, sizeof h + rowBytes * h.height, h, answer.blocks))
    return fail(answer, Status::ReadError, prefix, "the decoder's details do not add up");
  const auto shown = [&] {
    answer.status = Status::Ok;
    answer.kind = kind;
    answer.width = h.width;
    answer.height = h.height;
    return true;
  };
  if (mapped) {
    // Sealed above against writes and shrinking: the mapping can neither change under
    // the caller nor lose pages. Private, so the caller's own writes stay its own.
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED)
      return fail(answer, Status::ResourceLimit, prefix, "the decoder's picture cannot be mapped");
    *mapped = MappedPicture{map, size, static_cast<uint8_t*>(map) + sizeof h, rowBytes};
    return shown();
  }
  size_t stride = 0;
  uint8_t* dst = (*allocate)(h.width, h.height, stride);
  if (!dst || stride < rowBytes)
    return fail(answer, Status::ResourceLimit, prefix, "not enough memory for the picture");
  // Read, not mapped: one copy by the kernel into the caller's rows, no page faults on a
  // mapping of the answer.
  bool copied = true;
  if (stride == rowBytes) {
    copied = preadFully(fd, sizeof h, dst, rowBytes * h.height);
  } else {
    for (uint32_t y = 0; y < h.height && copied; ++y)
      copied = preadFully(fd, sizeof h + y * rowBytes, dst + y * stride, rowBytes);
  }
  if (!copied)
    return fail(answer, Status::ReadError, prefix, "the decoder's picture cannot be read");
  return shown();
}

}  // namespace

CancelSignal::CancelSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelSignal::~CancelSignal() {
  if (fd_ >= 0) close(fd_);
}

void CancelSignal::set() {
  if (fd_ >= 0) (void)eventfd_write(fd_, 1);
}

bool CancelSignal::isSet() const {
  pollfd p{fd_, POLLIN, 0};
  return fd_ >= 0 && poll(&p, 1, 0) == 1;
}

std::string decoderBeside(const void* symbol, const char* relative) {
  Dl_info info{};
  if (!symbol || !relative || dladdr(symbol, &info) == 0 || !info.dli_fname) return {};
  char* self = realpath(info.dli_fname, nullptr);
  if (!self) return {};
  std::string path(self);
  std::free(self);
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  path.resize(slash + 1);
  path += relative;
  return path;
}

std::string decoderBesideProgram(const char* relative) {
  char* self = realpath("/proc/self/exe", nullptr);
  if (!self || !relative) {
    std::free(self);
    return {};
  }
  std::string path(self);
  std::free(self);
  path.resize(path.rfind('/') + 1);
  return path + relative;
}

namespace {

bool run(const DecoderCall& call, const mac::ViewerAllocate* allocate, MappedPicture* mapped,
         DecoderAnswer& answer) {
  answer = DecoderAnswer();
  const std::string prefix = call.prefix;
  if (call.decoder.empty() || access(call.decoder.c_str(), X_OK) != 0)
    return fail(answer, Status::ReadError, prefix,
                "Skyvane's decoder is not installed (" +
                    (call.decoder.empty() ? std::string("no path") : call.decoder) + ")");
  const Fd answerFd(memfd_create("skyvane-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  int life[2] = {-1, -1};
  if (answerFd.fd < 0 || pipe2(life, O_CLOEXEC) != 0)
    return fail(answer, Status::ResourceLimit, prefix, std::strerror(errno));
  const Fd lifeRead(life[0]);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(call.timeLimitMs);
  const pid_t pid = spawnDecoder(call, answerFd.fd, life[1]);
  const int spawnErrno = errno;
  close(life[1]);
  if (pid == 0)
    return fail(
        answer, Status::ReadError, prefix,
        "Skyvane's decoder cannot be started (" + call.decoder + "): " + std::strerror(spawnErrno));
  int code = 0;
  bool canceled = false;
  const Ending ending = awaitDecoder(pid, lifeRead.fd, deadline, call.cancel, canceled, code);
  // A decoder asked to stop that answered still counts; one that did not is no fault of its.
  if (canceled && (ending == Ending::Stopped || ending == Ending::Signaled)) {
    answer.status = Status::Canceled;
    return false;
  }
  switch (ending) {
    case Ending::Stopped:
      return fail(answer, Status::ReadError, prefix,
                  "the decoder was stopped after " + std::to_string(call.timeLimitMs) + " ms");
    case Ending::Signaled:
      return fail(
          answer, Status::ReadError, prefix,
          "the decoder crashed (signal " + std::to_string(code) + ", " + strsignal(code) + ")");
    case Ending::Exited:
      if (code != 0 && code != 1)
        return fail(answer, Status::ReadError, prefix,
                    "the decoder failed (exit status " + std::to_string(code) + ")");
      return readAnswer(call, answerFd.fd, true, code, allocate, mapped, answer, prefix);
    case Ending::Unknown: break;
  }
  return readAnswer(call, answerFd.fd, false, 0, allocate, mapped, answer, prefix);
}

}  // namespace

bool runDecoder(const DecoderCall& call, const mac::ViewerAllocate& allocate,
                DecoderAnswer& answer) {
  return run(call, &allocate, nullptr, answer);
}

bool runDecoderMapped(const DecoderCall& call, MappedPicture& picture, DecoderAnswer& answer) {
  picture = MappedPicture();
  return run(call, nullptr, &picture, answer);
}

void unmapPicture(MappedPicture& picture) {
  if (picture.map) munmap(picture.map, picture.bytes);
  picture = MappedPicture();
}

std::vector<std::string> viewerArgs(uint32_t boxWidth, uint32_t boxHeight) {
  return {"viewer", std::to_string(boxWidth), std::to_string(boxHeight)};
}

void limitViewerCall(const mac::ViewerHeader& header, uint32_t boxWidth, uint32_t boxHeight,
                     DecoderCall& call) {
  const auto clampSide = [](uint64_t v) {
    return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
  };
  // Never larger than the frame, nor than the full frame's pixel bound.
  call.maxWidth = clampSide(header.srcWidth);
  call.maxHeight = clampSide(header.srcHeight);
  call.maxPixels = mac::kViewerMaxPixels;
  call.timeLimitMs = kFullFrameLimitMs * kDecoderSlowdown;
  call.args = viewerArgs(boxWidth, boxHeight);
  // The frame itself: the decoder makes the same choice from the same function.
  if (mac::viewerShowsWholeFrame(header.srcWidth, header.srcHeight, boxWidth, boxHeight)) return;
  // The thumbnail decode, within the box (a side may round up by one) and its budget.
  if (boxWidth) call.maxWidth = std::min(call.maxWidth, boxWidth + 1);
  if (boxHeight) call.maxHeight = std::min(call.maxHeight, boxHeight + 1);
  call.timeLimitMs = decoderTimeLimit(mac::kThumbnailTimeMs);
}

int sealedCopy(const void* bytes, size_t size) {
  const int fd = memfd_create("skyvane-file", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  const auto* p = static_cast<const char*>(bytes);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

GrowingMemoryFile::~GrowingMemoryFile() {
  if (data_) munmap(data_, capacity_);
  if (fd_ >= 0) close(fd_);
}

bool GrowingMemoryFile::reserve(size_t bytes) {
  if (bytes <= capacity_) return true;
  if (fd_ < 0) {
    fd_ = memfd_create("skyvane-file", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd_ < 0) return false;
  }
  const size_t want = (bytes + kPage - 1) / kPage * kPage;
  if (ftruncate(fd_, static_cast<off_t>(want)) != 0) return false;
  // Mapped for reading the header in place; the bytes go in by write, which fills the
  // file's pages without a page fault for each.
  void* p = data_ ? mremap(data_, capacity_, want, MREMAP_MAYMOVE)
                  : mmap(nullptr, want, PROT_READ, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) return false;
  data_ = static_cast<uint8_t*>(p);
  capacity_ = want;
  return true;
}

bool GrowingMemoryFile::append(const uint8_t* bytes, size_t n) {
  if (n > SIZE_MAX - size_) return false;
  if (size_ + n > capacity_ && !reserve(std::max(size_ + n, capacity_ * 2))) return false;
  size_t done = 0;
  while (done < n) {
    const ssize_t w = pwrite(fd_, bytes + done, n - done, static_cast<off_t>(size_ + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  size_ += n;
  return true;
}

int GrowingMemoryFile::seal() {
  if (data_) munmap(data_, capacity_);
  data_ = nullptr;
  capacity_ = 0;
  if (fd_ < 0) fd_ = memfd_create("skyvane-file", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(size_)) != 0 ||
      fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return -1;
  return fd_;
}

}  // namespace sv::hosts
