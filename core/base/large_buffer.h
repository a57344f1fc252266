// Memory for a whole decoded frame, mapped straight from the system and in huge pages where
// it offers them: tens of megabytes are then faulted in a few dozen steps rather than
// thousands, and given back as quickly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sv {

class LargeBuffer {
 public:
  LargeBuffer() = default;
  ~LargeBuffer();
  LargeBuffer(LargeBuffer&& other) noexcept;
  LargeBuffer& operator=(LargeBuffer&& other) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  // n bytes (at least one), not cleared; false when they cannot be had. Drops any earlier.
  bool allocate(size_t n);
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  void release();
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace sv
