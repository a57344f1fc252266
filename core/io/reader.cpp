#include "core/io/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/alloc.h"
#include "core/base/failure.h"

namespace sv {

Status Reader::readChecked(uint64_t offset, void* dst, size_t len) {
  if (len == 0) return Status::Ok;
  uint64_t end = 0;
  if (__builtin_add_overflow(offset, static_cast<uint64_t>(len), &end))
    return failWith(Status::Malformed, "a position past the largest file size");
  if (size() < end)
    return failWith(Status::Truncated, "the file ends at byte %llu, before byte %llu",
                    static_cast<unsigned long long>(size()), static_cast<unsigned long long>(end));
  const uint32_t before = failureSerial();
  if (!read(offset, dst, len)) {
    // A reader over decoded data (tiles, a gzip stream) may have said what went wrong.
    if (failureSerial() != before) return failWith(Status::ReadError, "%s", currentFailure().text);
    return failWith(Status::ReadError, "the file could not be read at byte %llu",
                    static_cast<unsigned long long>(offset));
  }
  return Status::Ok;
}

FileReader::~FileReader() {
  close();
}

bool FileReader::open(const char* path) {
  close();
  openError_ = 0;
  notAFile_ = 0;
  if (!path) {
    openError_ = EINVAL;
    return false;
  }
  // Opened without blocking and checked before any read: a FIFO or device at the path
  // would stall the caller or never end, and only regular files hold images or settings.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (fd < 0) {
    openError_ = errno;  // before anything else can change it
    // A socket cannot be opened at all, and a confined process may not open a folder:
    // what the path is says more than the error.
    if (::stat(path, &st) == 0 && specialFileKind(st.st_mode)) notAFile_ = st.st_mode & S_IFMT;
    return false;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    openError_ = errno;
    notAFile_ = st.st_mode & S_IFMT;
    if (!notAFile_ && !openError_) openError_ = EIO;
    ::close(fd);
    return false;
  }
  file_ = fdopen(fd, "rb");
  if (!file_) {
    ::close(fd);
    return false;
  }
  // Reads land at scattered offsets (rows of a pass, header blocks): a stdio buffer would
  // split each into two system calls and fetch bytes nobody asked for.
  setvbuf(file_, nullptr, _IONBF, 0);
  if (fseeko(file_, 0, SEEK_END) != 0) {
    close();
    return false;
  }
  off_t end = ftello(file_);
  if (end < 0) {
    close();
    return false;
  }
  size_ = static_cast<uint64_t>(end);
  return true;
}

std::string FileReader::failure() const {
  if (file_) return "";
  return openFailure(openError_, notAFile_);
}

const char* specialFileKind(unsigned mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return nullptr;
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFCHR:
    case S_IFBLK: return "a device";
    case S_IFDIR: return "a folder";
    default: return (mode & S_IFMT) ? "a special file" : nullptr;
  }
}

std::string openFailure(int error, unsigned mode) {
  if (const char* kind = specialFileKind(mode)) return std::string("is ") + kind + ", not a file";
  return std::string("could not be opened: ") + std::strerror(error ? error : EIO);
}

void FileReader::close() {
  if (file_) fclose(file_);
  file_ = nullptr;
  size_ = 0;
}

bool FileReader::read(uint64_t offset, void* dst, size_t len) {
  if (!file_ || !dst) return false;
  if (len == 0) return true;
  uint64_t end = 0;
  if (__builtin_add_overflow(offset, static_cast<uint64_t>(len), &end) || end > size_) return false;
  return preadFully(fileno(file_), offset, dst, len);
}

bool preadFully(int fd, uint64_t offset, void* dst, size_t len) {
  uint64_t end = 0;
  if (__builtin_add_overflow(offset, static_cast<uint64_t>(len), &end)) return false;
  if (end > static_cast<uint64_t>(INT64_MAX)) return false;
  auto* out = static_cast<unsigned char*>(dst);
  size_t done = 0;
  while (done < len) {
    const ssize_t n = pread(fd, out + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // 0: the file ended (or shrank) before len bytes
    done += static_cast<size_t>(n);
  }
  return true;
}

bool MemoryReader::read(uint64_t offset, void* dst, size_t len) {
  if (!dst) return false;
  if (len == 0) return true;
  uint64_t end = 0;
  if (__builtin_add_overflow(offset, static_cast<uint64_t>(len), &end) || end > size_) return false;
  memcpy(dst, data_ + offset, len);
  return true;
}

bool SliceReader::read(uint64_t offset, void* dst, size_t len) {
  if (offset > length_ || len > length_ - offset) return false;
  uint64_t at = 0;
  if (!inner_ || __builtin_add_overflow(base_, offset, &at)) return false;
  // Bounds beyond the window are the inner reader's to check.
  return inner_->read(at, dst, len);
}

Status readWhole(Reader& r, uint64_t maxBytes, std::vector<char>& bytes) {
  bytes.clear();
  const uint64_t size = r.size();
  if (size == 0) return Status::NotRecognized;
  if (size > maxBytes) return Status::ResourceLimit;
  if (!tryAssign(bytes, size, '\0')) return Status::ResourceLimit;
  if (!r.read(0, bytes.data(), bytes.size())) {
    bytes.clear();
    return Status::ReadError;
  }
  return Status::Ok;
}

}  // namespace sv
