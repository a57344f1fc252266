#include "core/pixels/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace sv {
namespace {

// Little-endian bytes of each value, or big-endian when asked.
template <typename T>
std::vector<uint8_t> bytesOf(const std::vector<T>& values, bool bigEndian) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  for (size_t i = 0; i < values.size(); ++i) {
    uint8_t b[sizeof(T)];
    std::memcpy(b, &values[i], sizeof(T));
    for (size_t k = 0; k < sizeof(T); ++k)
      out[i * sizeof(T) + k] = bigEndian ? b[sizeof(T) - 1 - k] : b[k];
  }
  return out;
}

struct Case {
  const char* what;
  SampleFormat format;
  std::vector<uint8_t> little;  // one little-endian sample per entry of want
  size_t bytes;
  float scale, offset;
  std::vector<float> want;
};

// Repeats the samples into a 37-sample row (blocks of 16 and a tail), in either order.
void expectRow(const Case& c, bool bigEndian) {
  const size_t n = c.want.size();
  const size_t count = 37;
  std::vector<uint8_t> src(count * c.bytes + 1);
  for (size_t i = 0; i < count; ++i)
    for (size_t k = 0; k < c.bytes; ++k) {
      const size_t from = (i % n) * c.bytes + (bigEndian ? c.bytes - 1 - k : k);
      src[1 + i * c.bytes + k] = c.little[from];
    }
  std::vector<float> out(count, -7.0f);
  // Start one byte in: rows read into a buffer need not be aligned.
  ASSERT_TRUE(
      convertRow(src.data() + 1, count, c.format, bigEndian, c.scale, c.offset, out.data()));
  for (size_t i = 0; i < count; ++i) EXPECT_FLOAT_EQ(out[i], c.want[i % n]) << "sample " << i;
}

TEST(ConvertRow, EveryFormatInBothByteOrders) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const double dnan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"UInt8 full range",
       SampleFormat::UInt8,
       bytesOf<uint8_t>({0, 51, 255}, false),
       1,
       1.0f / 255,
       0.0f,
       {0.0f, 0.2f, 1.0f}},
      {"Int8 natural",
       SampleFormat::Int8,
       bytesOf<int8_t>({-128, 0, 127}, false),
       1,
       1.0f / 255,
       128.0f / 255,
       {0.0f, 128.0f / 255, 1.0f}},
      {"UInt16 natural",
       SampleFormat::UInt16,
       bytesOf<uint16_t>({0, 13107, 65535}, false),
       2,
       1.0f / 65535,
       0.0f,
       {0.0f, 0.2f, 1.0f}},
      {"Int16 natural",
       SampleFormat::Int16,
       bytesOf<int16_t>({-32768, -1, 32767}, false),
       2,
       1.0f / 65535,
       32768.0f / 65535,
       {0.0f, 32767.0f / 65535, 1.0f}},
      {"UInt32",
       SampleFormat::UInt32,
       bytesOf<uint32_t>({0, 1000000, 4294967295u}, false),
       4,
       0.5f,
       1.0f,
       {1.0f, 500001.0f, 2147483648.0f}},
      {"Int32",
       SampleFormat::Int32,
       bytesOf<int32_t>({-2147483647 - 1, -3, 2147483647}, false),
       4,
       2.0f,
       0.0f,
       {-4294967296.0f, -6.0f, 4294967294.0f}},
      {"UInt64",
       SampleFormat::UInt64,
       bytesOf<uint64_t>({0, 3, 1ull << 40}, false),
       8,
       0.25f,
       0.0f,
       {0.0f, 0.75f, 274877906944.0f}},
      {"Int64",
       SampleFormat::Int64,
       bytesOf<int64_t>({-5, 0, 1ll << 40}, false),
       8,
       2.0f,
       1.0f,
       {-9.0f, 1.0f, 2199023255553.0f}},
      {"Float32 passed through, non-finite made 0",
       SampleFormat::Float32,
       bytesOf<float>({2.0f, -0.5f, nan, inf, -inf}, false),
       4,
       1.0f,
       0.0f,
       {2.0f, -0.5f, 0.0f, 0.0f, 0.0f}},
      {"Float32 scaled: non-finite input counts as 0, an overflowing result is 0",
       SampleFormat::Float32,
       bytesOf<float>({2.0f, nan, 3.0e38f, -inf}, false),
       4,
       2.0f,
       1.0f,
       {5.0f, 1.0f, 0.0f, 1.0f}},
      {"Float64 rounded, out of single range made 0",
       SampleFormat::Float64,
       bytesOf<double>({0.25, 1e300, -1e300, dnan, 3.4e38}, false),
       8,
       1.0f,
       0.0f,
       {0.25f, 0.0f, 0.0f, 0.0f, 3.4e38f}},
      {"Float64 scaled",
       SampleFormat::Float64,
       bytesOf<double>({100.0, -2.0}, false),
       8,
       0.01f,
       0.5f,
       {1.5f, 0.48f}},
      {"Float64 scaled: non-finite input counts as 0",
       SampleFormat::Float64,
       bytesOf<double>({std::numeric_limits<double>::infinity(), dnan, 2.0}, false),
       8,
       0.5f,
       0.25f,
       {0.25f, 0.25f, 1.25f}},
  };
  for (const Case& c : cases) {
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (big ? ", big-endian" : ", little-endian"));
      expectRow(c, big);
    }
  }
}

TEST(ConvertRow, BigEndianInt16MapsOntoZeroToOne) {
  const uint8_t src[4] = {0x80, 0x00, 0x7F, 0xFF};
  float out[2];
  ASSERT_TRUE(convertRow(src, 2, SampleFormat::Int16, true, 1.0f / 65535, 32768.0f / 65535, out));
  EXPECT_FLOAT_EQ(out[0], 0.0f);
  EXPECT_FLOAT_EQ(out[1], 1.0f);
}

TEST(ConvertRow, UnsignedConventionsKeepUnitSteps) {
  // Unsigned 32-bit FITS: stored = value - 2^31, offset 2^31. Near -2^31 floats are 128
  // apart, so a single-precision product would merge a sky of 1000 +- a few.
  const std::vector<int32_t> stored32 = {1000 - 2147483647 - 1, 1001 - 2147483647 - 1,
                                         1003 - 2147483647 - 1};
  // Unsigned 64-bit: stored = value - 2^63, offset 2^63.
  const int64_t min64 = std::numeric_limits<int64_t>::min();
  const std::vector<int64_t> stored64 = {min64 + 1000, min64 + 1001, min64 + 1003};
  // Signed 64-bit data near 0 with no offset must keep its steps too.
  const std::vector<int64_t> signed64 = {-1, 0, 7};
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    float out[3];
    std::vector<uint8_t> b = bytesOf(stored32, big);
    ASSERT_TRUE(convertRow(b.data(), 3, SampleFormat::Int32, big, 1.0f, 2147483648.0f, out));
    EXPECT_EQ(out[0], 1000.0f);
    EXPECT_EQ(out[1], 1001.0f);
    EXPECT_EQ(out[2], 1003.0f);
    ASSERT_TRUE(convertRow(b.data(), 3, SampleFormat::Int32, big, 1.0f / 65535,
                           2147483648.0f / 65535, out));
    EXPECT_NEAR(out[1] - out[0], 1.0 / 65535, 1e-8);
    EXPECT_NEAR(out[2] - out[1], 2.0 / 65535, 1e-8);

    b = bytesOf(stored64, big);
    ASSERT_TRUE(
        convertRow(b.data(), 3, SampleFormat::Int64, big, 1.0f, 9223372036854775808.0f, out));
    EXPECT_EQ(out[0], 1000.0f);
    EXPECT_EQ(out[1], 1001.0f);
    EXPECT_EQ(out[2], 1003.0f);

    b = bytesOf(signed64, big);
    ASSERT_TRUE(convertRow(b.data(), 3, SampleFormat::Int64, big, 1.0f, 0.0f, out));
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_EQ(out[2], 7.0f);
  }
}

TEST(ConvertRow, RejectsWhatItCannotConvert) {
  const uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  float out[2] = {-7.0f, -7.0f};
  EXPECT_FALSE(convertRow(src, 2, SampleFormat::None, false, 1.0f, 0.0f, out));
  EXPECT_FALSE(convertRow(src, 2, static_cast<SampleFormat>(11), false, 1.0f, 0.0f, out));
  EXPECT_EQ(out[0], -7.0f);
  EXPECT_EQ(out[1], -7.0f);
  EXPECT_FALSE(convertRow(src, 0, SampleFormat::UInt8, false, 1.0f, 0.0f, nullptr));
  EXPECT_FALSE(convertRow(nullptr, 2, SampleFormat::UInt8, false, 1.0f, 0.0f, out));
  EXPECT_TRUE(convertRow(src, 0, SampleFormat::UInt8, false, 1.0f, 0.0f, out));
  EXPECT_EQ(out[0], -7.0f);
}

}  // namespace
}  // namespace sv
