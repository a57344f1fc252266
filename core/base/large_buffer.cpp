#include "core/base/large_buffer.h"

#include <sys/mman.h>

#include <new>
#include <utility>

// Under AddressSanitizer the buffer comes from the heap, where its bounds are checked.
#if defined(__SANITIZE_ADDRESS__)
#define SV_HEAP_BUFFER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SV_HEAP_BUFFER 1
#endif
#endif

namespace sv {

LargeBuffer::~LargeBuffer() {
  release();
}

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

bool LargeBuffer::allocate(size_t n) {
  release();
  if (n == 0) n = 1;
#ifdef SV_HEAP_BUFFER
  data_ = new (std::nothrow) uint8_t[n];
  size_ = data_ ? n : 0;
  return data_ != nullptr;
#else
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
#ifdef MADV_HUGEPAGE
  madvise(p, n, MADV_HUGEPAGE);  // a hint: without huge pages the mapping works the same
#endif
  data_ = static_cast<uint8_t*>(p);
  size_ = n;
  return true;
#endif
}

void LargeBuffer::release() {
#ifdef SV_HEAP_BUFFER
  delete[] data_;
#else
  if (data_) munmap(data_, size_);
#endif
  data_ = nullptr;
  size_ = 0;
}

}  // namespace sv
