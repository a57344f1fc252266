// Allocation whose size comes from a file: a failure is an answer, not the end of the
// process. This is the one place in core that catches anything.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <utility>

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

}  // namespace sv
