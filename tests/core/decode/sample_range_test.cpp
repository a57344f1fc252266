// Frames whose values fill only a sliver of their type's range (32- and 64-bit integers,
// low-noise 16-bit frames, faint floats) must show what the same values show stored as
// 16-bit: the galaxy, its noise, and nothing flat or black.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "core/decode/decode.h"
#include "core/image/image_desc.h"
#include "core/open/open_image.h"
#include "tests/core/decode/decoded.h"
#include "tests/support/fits_writer.h"
#include "tests/support/xisf_writer.h"

namespace sv {
namespace {

using test::Decoded;
using test::FitsWriter;

constexpr uint32_t kSide = 96;

// A galaxy on a noisy sky with a few stars: whole numbers from about 40 to 250, so that
// every sample format holds them exactly.
std::vector<double> galaxyValues() {
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 4.0);
  std::vector<double> v(size_t{kSide} * kSide);
  const double c = kSide / 2.0;
  for (uint32_t y = 0; y < kSide; ++y) {
    for (uint32_t x = 0; x < kSide; ++x) {
      const double dx = (x - c) / 14.0, dy = (y - c) / 8.0;
      double value = 60.0 + 150.0 * std::exp(-(dx * dx + dy * dy) / 2.0) + noise(rng);
      if ((x * 7 + y * 13) % 251 == 0) value += 40.0;  // stars
      v[size_t{y} * kSide + x] = std::round(std::clamp(value, 40.0, 250.0));
    }
  }
  return v;
}

Decoded decodeFile(const std::vector<uint8_t>& file) {
  MemoryReader r(file.data(), file.size());
  ImageDesc desc;
  Decoded d;
  d.status = openImage(r, desc, -1);
  if (d.status != Status::Ok) return d;
  DecodeOptions opts;
  opts.maxSize = kSide;
  Budget budget = test::generousBudget();
  d.status = decodeThumbnail(r, desc, opts, budget, d.image, &d.info);
  return d;
}

// Stored = (physical - bzero) / bscale, in the type of BITPIX.
template <typename T>
std::vector<uint8_t> fitsOf(int bitpix, const std::vector<double>& physical, double bzero,
                            double bscale, const std::string& bzeroText = "") {
  std::vector<T> stored(physical.size());
  for (size_t i = 0; i < physical.size(); ++i) {
    if constexpr (std::is_integral_v<T>) {
      using U = std::make_unsigned_t<T>;
      // The unsigned convention flips the top bit: exact where a double of 2^63 is not.
      const U top = static_cast<U>(U{1} << (8 * sizeof(T) - 1));
      stored[i] = bzeroText.empty()
                      ? static_cast<T>(std::llround((physical[i] - bzero) / bscale))
                      : static_cast<T>(static_cast<U>(std::llround(physical[i])) ^ top);
    } else {
      stored[i] = static_cast<T>((physical[i] - bzero) / bscale);
    }
  }
  FitsWriter w;
  w.primary(bitpix, {kSide, kSide});
  if (!bzeroText.empty())
    w.card("BZERO", bzeroText);
  else if (bzero != 0.0)
    w.cardDouble("BZERO", bzero);
  if (bscale != 1.0) w.cardDouble("BSCALE", bscale);
  return w.end().samples(stored).bytes();
}

template <typename T>
std::vector<uint8_t> xisfOf(const std::string& format, const std::vector<double>& physical,
                            double scale) {
  std::vector<uint8_t> bytes(physical.size() * sizeof(T));
  for (size_t i = 0; i < physical.size(); ++i) {
    const T v = static_cast<T>(physical[i] * scale);
    std::memcpy(bytes.data() + i * sizeof(T), &v, sizeof(T));
  }
  test::XisfWriter w;
  w.image(kSide, kSide, 1, format).pixels(bytes);
  return w.bytes();
}

std::vector<double> grey(const Decoded& d) {
  std::vector<double> g;
  for (size_t i = 0; i < d.image.pixels.size(); i += 3) g.push_back(d.image.pixels[i]);
  return g;
}

double spread(const std::vector<double>& a) {
  double mean = 0.0, sq = 0.0;
  for (double v : a) mean += v;
  mean /= static_cast<double>(a.size());
  for (double v : a) sq += (v - mean) * (v - mean);
  return std::sqrt(sq / static_cast<double>(a.size()));
}

double correlation(const std::vector<double>& a, const std::vector<double>& b) {
  double ma = 0.0, mb = 0.0;
  for (size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
  ma /= static_cast<double>(a.size());
  mb /= static_cast<double>(b.size());
  double ab = 0.0, aa = 0.0, bb = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    ab += (a[i] - ma) * (b[i] - mb);
    aa += (a[i] - ma) * (a[i] - ma);
    bb += (b[i] - mb) * (b[i] - mb);
  }
  return aa > 0.0 && bb > 0.0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// The level of the galaxy's core over that of the corners' sky.
double contrast(const Decoded& d) {
  auto level = [&](uint32_t x0, uint32_t y0) {
    double sum = 0.0;
    for (uint32_t y = y0; y < y0 + 8; ++y)
      for (uint32_t x = x0; x < x0 + 8; ++x) sum += d.px(x, y)[0];
    return sum / 64.0;
  };
  const uint32_t c = kSide / 2 - 4, e = kSide - 8;
  const double sky = (level(0, 0) + level(e, 0) + level(0, e) + level(e, e)) / 4.0;
  return level(c, c) - sky;
}

struct Stored {
  const char* name;
  std::vector<uint8_t> (*make)(const std::vector<double>&);
};

// The same values as 16-bit with the unsigned convention: the picture all others must match.
std::vector<uint8_t> reference(const std::vector<double>& v) {
  return fitsOf<int16_t>(16, v, 32768.0, 1.0);
}

const Stored kStored[] = {
    {"BITPIX 8", [](const auto& v) { return fitsOf<uint8_t>(8, v, 0.0, 1.0); }},
    {"BITPIX 16", [](const auto& v) { return fitsOf<int16_t>(16, v, 0.0, 1.0); }},
    {"BITPIX 16, BSCALE 0.001",
     [](const auto& v) {
       std::vector<double> p(v);
       for (double& x : p) x *= 0.001;
       return fitsOf<int16_t>(16, p, 0.0, 0.001);
     }},
    {"BITPIX 32", [](const auto& v) { return fitsOf<int32_t>(32, v, 0.0, 1.0); }},
    {"BITPIX 32, BZERO 2^31",
     [](const auto& v) { return fitsOf<int32_t>(32, v, 2147483648.0, 1.0, "2147483648"); }},
    {"BITPIX 32, full range",
     [](const auto& v) {
       std::vector<double> p(v);
       for (double& x : p) x = x * 8388608.0 - 1073741824.0;
       return fitsOf<int32_t>(32, p, 0.0, 1.0);
     }},
    {"BITPIX 32, BZERO 1000 BSCALE 2",
     [](const auto& v) {
       std::vector<double> p(v);
       for (double& x : p) x = 1000.0 + 2.0 * x;
       return fitsOf<int32_t>(32, p, 1000.0, 2.0);
     }},
    {"BITPIX 64", [](const auto& v) { return fitsOf<int64_t>(64, v, 0.0, 1.0); }},
    {"BITPIX 64, BZERO 2^63",
     [](const auto& v) {
       return fitsOf<int64_t>(64, v, 9223372036854775808.0, 1.0, "9223372036854775808");
     }},
    {"BITPIX -32", [](const auto& v) { return fitsOf<float>(-32, v, 0.0, 1.0); }},
    {"BITPIX -32, faint (1e-9)",
     [](const auto& v) {
       std::vector<double> p(v);
       for (double& x : p) x *= 1e-9;
       return fitsOf<float>(-32, p, 0.0, 1.0);
     }},
    {"BITPIX -64, below 1 (1e-4)",
     [](const auto& v) {
       std::vector<double> p(v);
       for (double& x : p) x *= 1e-4;
       return fitsOf<double>(-64, p, 0.0, 1.0);
     }},
    {"XISF UInt32", [](const auto& v) { return xisfOf<uint32_t>("UInt32", v, 1.0); }},
    {"XISF Int32", [](const auto& v) { return xisfOf<int32_t>("Int32", v, 1.0); }},
    {"XISF UInt64", [](const auto& v) { return xisfOf<uint64_t>("UInt64", v, 1.0); }},
    {"XISF Float64, faint (1e-8)",
     [](const auto& v) { return xisfOf<double>("Float64", v, 1e-8); }},
};

TEST(SampleRange, EveryStorageShowsTheStructureThe16BitFrameShows) {
  const std::vector<double> values = galaxyValues();
  const Decoded ref = decodeFile(reference(values));
  ASSERT_EQ(ref.status, Status::Ok);
  const std::vector<double> want = grey(ref);
  ASSERT_GT(spread(want), 20.0) << "the reference itself is flat";
  ASSERT_GT(contrast(ref), 60.0);
  for (const Stored& s : kStored) {
    SCOPED_TRACE(s.name);
    const Decoded d = decodeFile(s.make(values));
    ASSERT_EQ(d.status, Status::Ok);
    ASSERT_EQ(d.image.width, kSide);
    const std::vector<double> got = grey(d);
    // Same structure: the two pictures rise and fall together, pixel for pixel, and the
    // galaxy stands out of the sky by as much.
    EXPECT_GT(correlation(got, want), 0.9);
    EXPECT_GT(spread(got), 20.0);
    EXPECT_GT(contrast(d), 0.6 * contrast(ref));
  }
}

TEST(SampleRange, ALowNoiseBiasFrameShowsItsNoise) {
  // A 16-bit bias: 1487 to 1515 with BZERO 32768, noise of a few counts.
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(1501.0, 4.0);
  std::vector<double> v(size_t{kSide} * kSide);
  for (double& x : v) x = std::round(std::clamp(noise(rng), 1487.0, 1515.0));
  const Decoded d = decodeFile(fitsOf<int16_t>(16, v, 32768.0, 1.0));
  ASSERT_EQ(d.status, Status::Ok);
  std::vector<double> g = grey(d);
  std::sort(g.begin(), g.end());
  const double median = g[g.size() / 2], p99 = g[g.size() * 99 / 100], p1 = g[g.size() / 100];
  // The background sits at the stretch's target grey (a quarter) and its noise shows
  // around it, where the whole frame used to sit on one or two levels near black.
  EXPECT_NEAR(median, 0.25 * 255, 20.0);
  EXPECT_GT(p99 - p1, 40.0);
}

TEST(SampleRange, FramesTheTableAlreadyResolvesKeepTheTypesScale) {
  // A sky whose noise spans several steps of the stretch table stays on the 0..1 scale
  // of its type: its stretch parameters come out as before, median near its raw level.
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(3000.0, 60.0);
  std::vector<double> v(size_t{kSide} * kSide);
  for (double& x : v) x = std::round(noise(rng));
  const Decoded d = decodeFile(fitsOf<int16_t>(16, v, 32768.0, 1.0));
  ASSERT_EQ(d.status, Status::Ok);
  EXPECT_FLOAT_EQ(d.info.stretch.lo, 0.0f);
  EXPECT_FLOAT_EQ(d.info.stretch.hi, 1.0f);
}

}  // namespace
}  // namespace sv
