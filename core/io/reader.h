// Random-access byte sources addressed by absolute 64-bit offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/base/status.h"

namespace sv {

class Reader {
 public:
  virtual ~Reader() = default;
  virtual uint64_t size() const = 0;
  // Reads exactly len bytes at offset; false on any failure.
  virtual bool read(uint64_t offset, void* dst, size_t len) = 0;
  // True when read may be called from several threads at once.
  virtual bool concurrentReads() const { return false; }
  // For a source that works for each read (decompression): planReads gives the reads that
  // follow, in order, at offsets, len bytes each, so that it may start on them early. A
  // hint: the reads may still differ.
  virtual bool takesReadPlan() const { return false; }
  virtual void planReads(const std::vector<uint64_t>& /*offsets*/, size_t /*len*/) {}

  // Ok for len 0; Malformed when offset + len overflows; Truncated past size(); ReadError
  // when read fails.
  Status readChecked(uint64_t offset, void* dst, size_t len);
};

class FileReader final : public Reader {
 public:
  FileReader() = default;
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Closes any open file first; on failure (also for anything but a regular file) the
  // reader is closed with size 0, and failure() says why.
  bool open(const char* path);
  // Why the last open failed, in words for the user: "is a FIFO, not a file" (a socket, a
  // device, a folder) for a path that is no regular file, else "could not be opened: " and
  // the open's own error. Empty after an open that succeeded.
  std::string failure() const;
  void close();
  bool isOpen() const { return file_ != nullptr; }
  uint64_t size() const override { return size_; }
  // Positioned reads (pread): safe from several threads at once.
  bool read(uint64_t offset, void* dst, size_t len) override;
  bool concurrentReads() const override { return true; }

 private:
  FILE* file_ = nullptr;
  uint64_t size_ = 0;
  int openError_ = 0;      // the errno of a failed open
  unsigned notAFile_ = 0;  // the file type bits (S_IFMT) of a path that is no regular file
};

// What a file of this type (S_IFMT bits of st_mode) is when it is no regular file, for a
// reason: "a FIFO", "a socket", "a device", "a folder"; null for a regular file.
const char* specialFileKind(unsigned mode);
// "is a FIFO, not a file" for such a file, else "could not be opened: " and error's text.
std::string openFailure(int error, unsigned mode);

// The caller keeps the bytes alive.
class MemoryReader final : public Reader {
 public:
  MemoryReader(const void* data, size_t size)
      : data_(static_cast<const uint8_t*>(data)), size_(size) {}
  uint64_t size() const override { return size_; }
  bool read(uint64_t offset, void* dst, size_t len) override;
  bool concurrentReads() const override { return true; }

 private:
  const uint8_t* data_;
  size_t size_;
};

// A window [base, base + length) onto another reader, which the caller keeps alive.
class SliceReader final : public Reader {
 public:
  SliceReader(Reader* inner, uint64_t base, uint64_t length)
      : inner_(inner), base_(base), length_(length) {}
  uint64_t size() const override { return length_; }
  bool read(uint64_t offset, void* dst, size_t len) override;
  bool concurrentReads() const override { return inner_ && inner_->concurrentReads(); }

 private:
  Reader* inner_;
  uint64_t base_;
  uint64_t length_;
};

// Reads exactly len bytes of the open file fd at offset with pread, through short reads and
// interrupted calls, and leaves the descriptor's offset alone. False at the end of the file,
// on an error, or when offset + len is past what off_t holds; dst may then be part-written.
bool preadFully(int fd, uint64_t offset, void* dst, size_t len);

// The whole of a file that is parsed in memory. NotRecognized when it is empty,
// ResourceLimit when it is larger than maxBytes (checked before allocating) or the memory
// cannot be had, ReadError when the read fails; bytes is empty after any failure.
Status readWhole(Reader& r, uint64_t maxBytes, std::vector<char>& bytes);

}  // namespace sv
