// The HCOMPRESS decoder on the smallest streams: the sum alone, and sign bits at the end.
#include "core/fits/tiles/hcompress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace sv {
namespace {

// A 2 x 2 HCOMPRESS tile with no bit planes: the sum alone, spread over the four pixels.
TEST(HcompressDecode, SumAndScaleLimits) {
  auto stream = [](uint32_t scale, uint64_t sum) {
    std::vector<uint8_t> b = {0xDD, 0x99, 0, 0, 0, 2, 0, 0, 0, 2};
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(scale >> (8 * i)));
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(sum >> (8 * i)));
    b.insert(b.end(), {0, 0, 0, 0});  // three plane counts, the end code
    return b;
  };
  int64_t out[4];
  const std::vector<uint8_t> flat = stream(1, 40);
  ASSERT_TRUE(hcompressDecode(flat.data(), flat.size(), false, 2, 2, out));
  for (int64_t v : out) EXPECT_EQ(v, 10);
  EXPECT_FALSE(hcompressDecode(flat.data(), flat.size(), false, 4, 1, out));  // not this tile
  // Found by fuzzing: a scale of 2^31 - 1 times a sum of 2^40 overflowed 64 bits.
  const std::vector<uint8_t> huge = stream(0x7fffffffu, uint64_t{1} << 40);
  EXPECT_FALSE(hcompressDecode(huge.data(), huge.size(), false, 2, 2, out));
}

// A 2 x 2 tile whose two side coefficients are one bit plane each: their sign bits are
// the stream's last byte. Each sign pattern decodes, and differently; without the byte the
// stream fails.
TEST(HcompressDecode, SignBitsAtTheStreamEnd) {
  auto stream = [](std::vector<uint8_t> tail) {
    std::vector<uint8_t> b = {0xDD, 0x99, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1};  // 2 x 2, scale 1
    b.insert(b.end(), {0, 0, 0, 0, 0, 0, 0, 40});                               // the sum
    b.insert(b.end(), {0, 1, 0});  // bit planes: the side quadrants have one
    // Each side quadrant: a plane stored whole (code 0) holding its one cell's bit (8),
    // then the end code.
    b.insert(b.end(), {0x08, 0x08, 0x00});
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  std::vector<std::vector<int64_t>> seen;
  for (unsigned signs : {0x00u, 0x40u, 0x80u, 0xC0u}) {
    SCOPED_TRACE(signs);
    const std::vector<uint8_t> b = stream({static_cast<uint8_t>(signs)});
    std::vector<int64_t> out(4);
    ASSERT_TRUE(hcompressDecode(b.data(), b.size(), false, 2, 2, out.data()));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), out), 0);
    seen.push_back(out);
    int64_t sum = 0;
    for (int64_t v : out) sum += v;
    EXPECT_NEAR(static_cast<double>(sum), 40.0, 4.0);  // the pixels keep the sum
  }
  const std::vector<uint8_t> cut = stream({});
  int64_t out[4];
  EXPECT_FALSE(hcompressDecode(cut.data(), cut.size(), false, 2, 2, out));
}

}  // namespace
}  // namespace sv
