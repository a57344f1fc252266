#include "core/base/alloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace sv {
namespace {

// An allocator that refuses anything above a fixed number of elements, as the heap would
// refuse a size read from a hostile file.
template <class T>
struct LimitedAllocator {
  using value_type = T;
  static constexpr size_t kLimit = 1000;
  LimitedAllocator() = default;
  template <class U>
  LimitedAllocator(const LimitedAllocator<U>&) {}
  T* allocate(size_t n) {
    if (n > kLimit) throw std::bad_alloc();
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const LimitedAllocator<U>&) const {
    return true;
  }
};

using Limited = std::vector<uint16_t, LimitedAllocator<uint16_t>>;

TEST(TryAllocate, RefusedAllocationsAreAnswersAndLeaveTheVectorAlone) {
  Limited v = {7, 8, 9};
  const Limited before = v;
  EXPECT_FALSE(tryResize(v, 1001));
  EXPECT_FALSE(tryAssign(v, 5000, uint16_t{1}));
  EXPECT_FALSE(tryReserve(v, 1001));
  const std::vector<uint16_t> big(1001, 3);
  EXPECT_FALSE(tryAssignRange(v, big.begin(), big.end()));
  EXPECT_EQ(v, before);

  // Sizes beyond what any vector can index fail before asking the heap.
  std::vector<uint8_t> plain = {1};
  EXPECT_FALSE(tryResize(plain, UINT64_MAX));
  EXPECT_FALSE(tryAssign(plain, UINT64_MAX, uint8_t{0}));
  EXPECT_FALSE(tryReserve(plain, UINT64_MAX));
  EXPECT_EQ(plain, std::vector<uint8_t>{1});

  // Within the limit each does what its name says.
  ASSERT_TRUE(tryResize(v, 5));
  EXPECT_EQ(v, (Limited{7, 8, 9, 0, 0}));
  ASSERT_TRUE(tryAssign(v, 2, uint16_t{4}));
  EXPECT_EQ(v, (Limited{4, 4}));
  ASSERT_TRUE(tryReserve(v, 1000));
  EXPECT_GE(v.capacity(), 1000u);
  ASSERT_TRUE(tryAssignRange(v, big.begin(), big.begin() + 3));
  EXPECT_EQ(v, (Limited{3, 3, 3}));
}

}  // namespace
}  // namespace sv
