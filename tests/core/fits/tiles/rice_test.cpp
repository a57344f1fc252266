// The Rice decoder on streams built here: runs and blocks of every length, raw blocks, and
// every truncation of a stream.
#include "core/fits/tiles/rice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/tiled_fits_writer.h"

namespace sv {
namespace {

// A run of zero bits far longer than any bit buffer, in one value's unary part.
TEST(RiceDecode, RunsLongerThanABuffer) {
  for (unsigned run : {63u, 64u, 65u, 200u, 1000u}) {
    test::BitWriter w;
    w.put(7, 16);  // first value
    w.put(1, 4);   // split 0
    for (unsigned i = 0; i < run; ++i) w.bit(0);
    w.bit(1);                               // mapped difference `run`
    for (int i = 1; i < 32; ++i) w.bit(1);  // the rest unchanged
    const test::TileBytes stream = w.finish();
    std::vector<int64_t> out(32);
    ASSERT_TRUE(riceDecode(stream.data(), stream.size(), 2, 32, out.data(), out.size()));
    const int64_t step =
        (run & 1) ? -static_cast<int64_t>(run / 2) - 1 : static_cast<int64_t>(run / 2);
    EXPECT_EQ(out[0], 7 + step) << run;
    EXPECT_EQ(out[31], 7 + step) << run;
    EXPECT_FALSE(riceDecode(stream.data(), stream.size() - 3, 2, 32, out.data(), out.size()));
  }
}

// Blocks longer than the decoder's buffer of values, zero blocks among them, every width
// and split, through the tile decoder against the values encoded.
TEST(RiceDecode, BlocksOfEveryLength) {
  std::mt19937 rng(7);
  for (unsigned bytes : {1u, 2u, 4u}) {
    for (unsigned block : {1u, 16u, 32u, 63u, 64u, 65u, 200u}) {
      SCOPED_TRACE(std::to_string(bytes) + " bytes, block " + std::to_string(block));
      const int64_t top = bytes == 1 ? 255 : bytes == 2 ? 32767 : 2147483647;
      const int64_t low = bytes == 1 ? 0 : -top - 1;
      std::vector<int64_t> v;
      int64_t cur = bytes == 1 ? 100 : 1000;
      for (size_t i = 0; i < 3000; ++i) {
        // Quiet stretches (zero blocks), small steps, and now and then a jump across the range.
        const size_t part = (i / 400) % 3;
        if (part == 1) cur += static_cast<int64_t>(rng() % 9) - 4;
        if (part == 2 && rng() % 50 == 0)
          cur = low + static_cast<int64_t>(
                          rng() % static_cast<uint32_t>(std::min<int64_t>(top - low, 0xffffffff)));
        cur = std::clamp(cur, low, top);
        v.push_back(cur);
      }
      const test::TileBytes stream = test::riceEncode(v, bytes, block);
      std::vector<int64_t> out(v.size());
      ASSERT_TRUE(riceDecode(stream.data(), stream.size(), bytes, block, out.data(), out.size()));
      EXPECT_TRUE(out == v);
      EXPECT_FALSE(
          riceDecode(stream.data(), stream.size() / 2, bytes, block, out.data(), out.size()));
    }
  }
}

// Streams of every length up to a few refills, so that they end at every bit of a byte,
// with long runs and zero blocks among the values: the whole stream decodes to the values,
// and every shorter prefix fails. Each prefix is copied into an allocation of its own size,
// so that a read past it trips AddressSanitizer; the last bytes take the slow tail path.
TEST(RiceDecode, StreamEndsAndTruncations) {
  std::mt19937 rng(11);
  for (unsigned bytes : {1u, 2u, 4u}) {
    for (unsigned block : {1u, 7u, 32u}) {
      const int64_t top = bytes == 1 ? 255 : bytes == 2 ? 32767 : 2147483647;
      const int64_t low = bytes == 1 ? 0 : -top - 1;
      for (size_t n = 1; n <= 48; ++n) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes, block " + std::to_string(block) + ", " +
                     std::to_string(n) + " values");
        std::vector<int64_t> v;
        int64_t cur = bytes == 1 ? 100 : 1000;
        for (size_t i = 0; i < n; ++i) {
          const uint32_t r = rng() % 16;
          if (r == 0) cur += 300;                                   // a long run at a small split
          if (r > 8) cur += static_cast<int64_t>(rng() % 21) - 10;  // else unchanged
          cur = std::clamp(cur, low, top);
          v.push_back(cur);
        }
        const test::TileBytes stream = test::riceEncode(v, bytes, block);
        for (size_t len = 0; len <= stream.size(); ++len) {
          const std::unique_ptr<uint8_t[]> copy(new uint8_t[len ? len : 1]);
          std::copy(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(len), copy.get());
          std::vector<int64_t> out(n, -1);
          const bool ok = riceDecode(copy.get(), len, bytes, block, out.data(), n);
          if (len < stream.size()) {
            EXPECT_FALSE(ok) << len << " of " << stream.size() << " bytes";
          } else {
            EXPECT_TRUE(ok);
            EXPECT_TRUE(out == v);
          }
        }
      }
    }
  }
}

// Blocks of raw values (the largest split code), which the encoder above never writes, at
// either end of a stream: here each difference is +1.
TEST(RiceDecode, RawBlocks) {
  struct Case {
    unsigned bytes, fsBits, rawCode;
  };
  for (const Case c : {Case{1, 3, 7}, Case{2, 4, 15}, Case{4, 5, 26}}) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes");
    const unsigned bits = 8 * c.bytes;
    for (size_t blocks : {1u, 2u, 5u}) {
      test::BitWriter w;
      w.put(40, bits);  // first value
      for (size_t b = 0; b < blocks; ++b) {
        w.put(c.rawCode, c.fsBits);
        for (int k = 0; k < 16; ++k) w.put(2, bits);  // folded +1
      }
      const test::TileBytes stream = w.finish();
      std::vector<int64_t> out(16 * blocks);
      ASSERT_TRUE(riceDecode(stream.data(), stream.size(), c.bytes, 16, out.data(), out.size()));
      for (size_t k = 0; k < out.size(); ++k) EXPECT_EQ(out[k], 41 + static_cast<int64_t>(k)) << k;
      EXPECT_FALSE(
          riceDecode(stream.data(), stream.size() - 1, c.bytes, 16, out.data(), out.size()));
    }
  }
}

}  // namespace
}  // namespace sv
