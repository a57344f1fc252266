// Frames whose pixels are partly no data (NaN, BLANK, the zeros that registration and
// mosaicking leave) and frames of sparse data (count maps, masks): the stretch is the one
// their data call for, the empty part is black, and sources show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/decode/decode.h"
#include "core/open/open_image.h"
#include "tests/core/decode/decoded.h"
#include "tests/support/fits_writer.h"
#include "tests/support/synthetic_sky.h"

namespace sv {
namespace {

using test::Decoded;
using test::FitsWriter;
using test::Frame;

Decoded decodeFits(const std::vector<uint8_t>& file, const DecodeOptions& opts = DecodeOptions()) {
  MemoryReader r(file.data(), file.size());
  ImageDesc desc;
  Decoded d;
  d.status = openImage(r, desc, -1);
  if (d.status != Status::Ok) return d;
  return test::decode(r, desc, opts, test::generousBudget());
}

// How the empty part is stored.
enum class Empty { NanFloat, ZeroFloat, BlankInt16, ZeroUint16 };

// A dark sky with a few stars, its columns before `cut` empty as `kind` stores them.
std::vector<uint8_t> frameWithEmptyLeft(const Frame& sky, uint32_t cut, Empty kind) {
  FitsWriter w;
  const bool floats = kind == Empty::NanFloat || kind == Empty::ZeroFloat;
  w.primary(floats ? -32 : 16, {sky.width, sky.height});
  if (!floats) w.card("BZERO", 32768).card("BSCALE", 1);
  if (kind == Empty::BlankInt16) w.card("BLANK", -32768);
  w.end();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> f;
  std::vector<int16_t> i;
  for (uint32_t y = 0; y < sky.height; ++y)
    for (uint32_t x = 0; x < sky.width; ++x) {
      const bool empty = x < cut;
      const float v = sky.at(0, x, y);
      switch (kind) {
        case Empty::NanFloat: f.push_back(empty ? nan : v); break;
        case Empty::ZeroFloat: f.push_back(empty ? 0.0f : v); break;
        case Empty::BlankInt16:
        case Empty::ZeroUint16:
          i.push_back(empty ? int16_t{-32768} : static_cast<int16_t>(test::toU16(v) ^ 0x8000u));
          break;
      }
    }
  return floats ? w.samples(f).bytes() : w.samples(i).bytes();
}

// The median of the red bytes of output columns [x0, x1).
int medianOfColumns(const Decoded& d, uint32_t x0, uint32_t x1) {
  std::vector<uint8_t> v;
  for (uint32_t y = 0; y < d.image.height; ++y)
    for (uint32_t x = x0; x < x1; ++x) v.push_back(d.px(x, y)[0]);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

int brightestOfColumns(const Decoded& d, uint32_t x0, uint32_t x1) {
  int most = 0;
  for (uint32_t y = 0; y < d.image.height; ++y)
    for (uint32_t x = x0; x < x1; ++x) most = std::max<int>(most, d.px(x, y)[0]);
  return most;
}

// A frame 20 to 80 % empty on its left: its data part lands at the target grey (a quarter,
// byte 64) as the data alone would, and the empty part is black.
TEST(DecodeEmptyBorders, TheDataPartIsStretchedAsIfAlone) {
  test::SkyModel model;
  model.background = 0.01f;
  model.noise = 0.001f;
  model.blobPeak = 0.002f;
  model.stars = {{250, 40, 0.6f, 1.5f}, {280, 90, 0.5f, 1.5f}, {220, 70, 0.7f, 1.5f}};
  const uint32_t w = 320, h = 120;
  const Frame sky = test::linearSky(w, h, model);
  struct Kind {
    const char* name;
    Empty kind;
  } kinds[] = {{"NaN, floats", Empty::NanFloat},
               {"zeros, floats", Empty::ZeroFloat},
               {"BLANK, 16-bit", Empty::BlankInt16},
               {"zeros, 16-bit unsigned", Empty::ZeroUint16}};
  for (const Kind& k : kinds) {
    for (const int percent : {20, 40, 50, 60, 80}) {
      SCOPED_TRACE(std::string(k.name) + ", " + std::to_string(percent) + " % empty");
      const uint32_t cut = w * static_cast<uint32_t>(percent) / 100;
      const Decoded d = decodeFits(frameWithEmptyLeft(sky, cut, k.kind));
      ASSERT_EQ(d.status, Status::Ok);
      ASSERT_EQ(d.image.width, 256u);
      // Output columns clear of the edge between the parts.
      const uint32_t edge = cut * d.image.width / w;
      const int data = medianOfColumns(d, edge + 2, d.image.width);
      EXPECT_NEAR(data, 64, 10);
      EXPECT_LE(brightestOfColumns(d, 0, edge - 1), 1);

      // The data part alone, as its own frame.
      Frame alone(w - cut, h);
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = cut; x < w; ++x) alone.at(0, x - cut, y) = sky.at(0, x, y);
      // At the same scale, so that as many pixels go into an output pixel; the statistics
      // sample fewer of the data where the empty part shares the reservoir.
      DecodeOptions same;
      same.maxSize = (w - cut) * d.image.width / w;
      const Decoded a = decodeFits(frameWithEmptyLeft(alone, 0, k.kind), same);
      ASSERT_EQ(a.status, Status::Ok);
      EXPECT_NEAR(data, a.medianLevel(), 5);
    }
  }
}

// Count maps and sparse frames have no spread in their background (median and MAD 0): the
// empty sky is black and the sources show, bright above a field that is not black.
TEST(DecodeSparse, CountMapsShowTheirSources) {
  const uint32_t w = 200, h = 160;
  struct Case {
    const char* name;
    int bitpix;
    unsigned zerosIn10;  // of the background, the rest single counts
    int peak;            // of the sources
  } cases[] = {
      {"16-bit counts, 70 % zeros", 16, 7, 60},
      {"16-bit counts, 90 % zeros", 16, 9, 60},
      {"float counts, 80 % zeros", -32, 8, 40},
      {"8-bit frame, 93 % zeros", 8, 10, 200},
  };
  const uint32_t sx[3] = {50, 120, 160}, sy[3] = {40, 100, 60};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> counts(size_t{w} * h, 0);
    uint32_t seed = 5;
    for (size_t i = 0; i < counts.size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      // The 8-bit frame: 7 % of faint pixels, everything else zero.
      if (c.zerosIn10 == 10)
        counts[i] = (seed >> 24) % 100 < 7 ? 3 + static_cast<int>((seed >> 8) % 20) : 0;
      else
        counts[i] = (seed >> 24) % 10 < c.zerosIn10 ? 0 : 1;
    }
    for (int s = 0; s < 3; ++s)
      for (int dy = -4; dy <= 4; ++dy)
        for (int dx = -4; dx <= 4; ++dx) {
          const double r2 = dx * dx + dy * dy;
          counts[(sy[s] + static_cast<uint32_t>(dy)) * w + sx[s] + static_cast<uint32_t>(dx)] +=
              static_cast<int>(c.peak * std::exp(-r2 / 4.0));
        }
    FitsWriter f;
    f.primary(c.bitpix, {w, h}).end();
    std::vector<uint8_t> file;
    if (c.bitpix == 16) {
      std::vector<int16_t> v(counts.begin(), counts.end());
      file = f.samples(v).bytes();
    } else if (c.bitpix == 8) {
      std::vector<uint8_t> v(counts.begin(), counts.end());
      file = f.samples(v).bytes();
    } else {
      std::vector<float> v(counts.begin(), counts.end());
      file = f.samples(v).bytes();
    }
    const Decoded d = decodeFits(file);
    ASSERT_EQ(d.status, Status::Ok);
    ASSERT_EQ(d.image.width, w);
    for (int s = 0; s < 3; ++s) EXPECT_GT(d.px(sx[s], sy[s])[0], 200) << "source " << s;
    // Away from the sources: zeros black, the faint field lit, its median at the target grey.
    int zero = 0;
    std::vector<int> lit;
    for (uint32_t y = 120; y < h; ++y)
      for (uint32_t x = 0; x < 40; ++x) {
        const int v = d.px(x, y)[0];
        if (counts[y * w + x] == 0)
          zero = std::max(zero, v);
        else
          lit.push_back(v);
      }
    EXPECT_LE(zero, 1);
    ASSERT_FALSE(lit.empty());
    std::sort(lit.begin(), lit.end());
    EXPECT_GE(lit.front(), 10);
    EXPECT_NEAR(lit[lit.size() / 2], 64, 12);
  }
}

}  // namespace
}  // namespace sv
