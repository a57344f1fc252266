// Allocation whose size comes from a file: a failure is an answer, not the end of the
// process. This is the one place in core that catches anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace sv {

// Runs one allocating step; false when the memory cannot be had or the size is beyond
// what the container can hold. The container is then as the standard library leaves it
// after a failed call (unchanged for resize, reserve and assign of vectors and strings).
template <class Fn>
bool tryAllocate(Fn&& step) {
  try {
    std::forward<Fn>(step)();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

// v.resize(n), new elements value-initialised (zero for numbers).
template <class V>
bool tryResize(V& v, uint64_t n) {
  if (n > v.max_size()) return false;
  return tryAllocate([&] { v.resize(static_cast<typename V::size_type>(n)); });
}

// v.assign(n, value): exactly n copies of value.
template <class V, class T>
bool tryAssign(V& v, uint64_t n, const T& value) {
  if (n > v.max_size()) return false;
  return tryAllocate([&] { v.assign(static_cast<typename V::size_type>(n), value); });
}

// v.assign(first, last).
template <class V, class It>
bool tryAssignRange(V& v, It first, It last) {
  return tryAllocate([&] { v.assign(first, last); });
}

// v.reserve(n): later growth up to n elements allocates nothing.
template <class V>
bool tryReserve(V& v, uint64_t n) {
  if (n > v.max_size()) return false;
  return tryAllocate([&] { v.reserve(static_cast<typename V::size_type>(n)); });
}

// Leaves new elements of resize() uninitialised, so growing a buffer touches no page:
// the pages of a large block are only faulted in as data are written into them, and a
// stream that ends early costs what it produced, not what it claimed.
template <class T>
struct UninitAllocator {
  using value_type = T;
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const UninitAllocator<U>&) const noexcept {
    return true;
  }
};

// Bytes whose every element is written before it is read (decompression output).
using ByteBuffer = std::vector<uint8_t, UninitAllocator<uint8_t>>;

}  // namespace sv
