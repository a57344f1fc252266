#include "core/pixels/stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

namespace sv {
namespace {

TEST(StatCollector, ThinsEvenlyOnceTheReservoirIsFull) {
  // Values i / 40000: after the 32768th the reservoir keeps the even indices and takes
  // every second value from index 32769 on.
  std::vector<float> row(40000);
  for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<float>(i) / 40000.0f;
  StatCollector sc;
  sc.init(1);
  sc.addRow(0, row.data(), row.size());
  EXPECT_EQ(sc.sampleCount(0), 20000u);
  EXPECT_EQ(sc.stride(0), 2u);
  EXPECT_EQ(sc.seen(0), 40000u);
  // Kept: 0, 2, ..., 32766, 32769, 32771, ..., 39999; the one at sorted index 10000 is 20000.
  ImageStats st = sc.finish();
  ASSERT_TRUE(st.ok);
  EXPECT_FLOAT_EQ(st.channel[0].median, 20000.0f / 40000.0f);

  // The next row walks from index 0 again with the doubled stride.
  sc.addRow(0, row.data(), 10);
  EXPECT_EQ(sc.sampleCount(0), 20005u);
  EXPECT_EQ(sc.seen(0), 40010u);
}

TEST(StatCollector, IgnoresChannelsItDoesNotCollect) {
  StatCollector sc;
  sc.init(7);
  EXPECT_EQ(sc.channels(), 4u);
  const float v[3] = {0.1f, 0.2f, 0.3f};
  sc.addRow(4, v, 3);
  sc.addRow(0, nullptr, 3);
  sc.addRow(0, v, 0);
  EXPECT_FALSE(sc.anySamples());
  ImageStats st = sc.finish();
  EXPECT_FALSE(st.ok);
  EXPECT_EQ(st.channels, 4u);
  EXPECT_EQ(st.hi, 1.0f);

  sc.addRow(3, v, 3);
  EXPECT_TRUE(sc.anySamples());
  st = sc.finish();
  EXPECT_TRUE(st.ok);
  EXPECT_FALSE(st.channel[0].valid);
  EXPECT_TRUE(st.channel[3].valid);

  // init empties everything for reuse.
  sc.init(2);
  EXPECT_FALSE(sc.anySamples());
  EXPECT_EQ(sc.seen(3), 0u);
}

TEST(StatCollectorFinish, DisplayRangeDataKeepsItsScale) {
  StatCollector sc;
  sc.init(2);
  const float a[4] = {0.4f, 0.1f, 0.3f, 0.2f};
  // A NaN never moves the extremes, so the range stays 0..1.
  const float b[5] = {0.5f, 0.5f, 0.7f, 0.9f, std::numeric_limits<float>::quiet_NaN()};
  sc.addRow(0, a, 4);
  sc.addRow(1, b, 5);
  ImageStats st = sc.finish();
  ASSERT_TRUE(st.ok);
  EXPECT_EQ(st.lo, 0.0f);
  EXPECT_EQ(st.hi, 1.0f);
  // Four samples: the upper middle one.
  EXPECT_FLOAT_EQ(st.channel[0].median, 0.3f);
  EXPECT_FLOAT_EQ(st.channel[0].mad, 0.1f);
  EXPECT_FLOAT_EQ(st.channel[0].sigma, 0.1f * 1.4826f);
  EXPECT_FLOAT_EQ(st.channel[1].median, 0.7f);
  // finish leaves the collector as it was.
  EXPECT_EQ(sc.sampleCount(0), 4u);
}

TEST(StatCollectorFinish, UnscaledDataIsNormalisedByItsPercentiles) {
  // 0..999, as an unscaled 16-bit image would give: lo is the 0.1 % point (index 0),
  // hi the 99.9 % point (index floor(999 * 0.999) = 998).
  std::vector<float> row(1000);
  for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<float>(i);
  StatCollector sc;
  sc.init(1);
  sc.addRow(0, row.data(), row.size());
  ImageStats st = sc.finish();
  ASSERT_TRUE(st.ok);
  EXPECT_EQ(st.lo, 0.0f);
  EXPECT_EQ(st.hi, 998.0f);
  EXPECT_FLOAT_EQ(st.channel[0].median, 500.0f / 998.0f);
  // Deviations from 500: 0 once, then 1..499 twice each: index 500 holds 250.
  EXPECT_FLOAT_EQ(st.channel[0].mad, 250.0f / 998.0f);
}

TEST(StatCollectorFinish, ConstantImageHasNoSpread) {
  std::vector<float> row(500, 4000.0f);
  StatCollector sc;
  sc.init(1);
  sc.addRow(0, row.data(), row.size());
  ImageStats st = sc.finish();
  ASSERT_TRUE(st.ok);
  EXPECT_EQ(st.lo, 4000.0f);
  EXPECT_EQ(st.hi, 4000.0f);
  EXPECT_TRUE(st.channel[0].valid);
  EXPECT_EQ(st.channel[0].median, 0.0f);
  EXPECT_EQ(st.channel[0].mad, 0.0f);
  EXPECT_EQ(st.channel[0].sigma, 0.0f);
}

TEST(StatCollectorFinish, RanksDoNotDependOnTheOrderOfTheSamples) {
  // Channel 0 holds 0..999 and channel 1 holds 1000..1999, both scrambled. Together: lo is
  // rank floor(1999 * 0.001) = 1, hi rank floor(1999 * 0.999) = 1997.
  std::vector<float> a(1000), b(1000);
  for (size_t i = 0; i < 1000; ++i) {
    a[i] = static_cast<float>(i * 737 % 1000);
    b[i] = 1000.0f + static_cast<float>(i * 389 % 1000);
  }
  StatCollector sc;
  sc.init(2);
  sc.addRow(0, a.data(), a.size());
  sc.addRow(1, b.data(), b.size());
  ImageStats st = sc.finish();
  ASSERT_TRUE(st.ok);
  EXPECT_EQ(st.lo, 1.0f);
  EXPECT_EQ(st.hi, 1997.0f);
  // Medians 500 and 1500 (upper middle); deviations 0, then 1..499 twice and 500 once.
  EXPECT_FLOAT_EQ(st.channel[0].median, 499.0f / 1996.0f);
  EXPECT_FLOAT_EQ(st.channel[1].median, 1499.0f / 1996.0f);
  EXPECT_FLOAT_EQ(st.channel[0].mad, 250.0f / 1996.0f);
  EXPECT_FLOAT_EQ(st.channel[1].mad, 250.0f / 1996.0f);
}

// Values of a sky with noise, a quarter grey apart from 0 (as a 16-bit frame maps them).
std::vector<float> noisySky(size_t n, float level, float noise, unsigned seed) {
  std::vector<float> v(n);
  unsigned x = seed;
  for (float& f : v) {
    x = x * 1103515245u + 12345u;
    const float u = static_cast<float>((x >> 8) & 0xFFFF) / 65535.0f - 0.5f;
    f = std::round((level + noise * u) * 65535.0f) / 65535.0f;  // 16-bit levels
  }
  return v;
}

// The lowest value counts as an empty border only when it holds a large share of the
// samples and stands clear of the next value up; a channel with such a border gets the
// statistics its data alone give, to the bit.
TEST(StatCollectorFinish, AnEmptyBorderIsLeftOut) {
  const std::vector<float> sky = noisySky(4000, 0.1f, 0.01f, 3);
  std::vector<float> clipped;  // a sky clipped at 0: every level near it is full
  for (size_t i = 0; i < 4000; ++i)
    clipped.push_back(static_cast<float>(i % 10 < 3 ? 0 : i % 4) / 255.0f);
  struct Case {
    const char* name;
    float border;  // the border's value
    size_t share;  // border samples in 100 of the row
    std::vector<float> data;
    bool empty;
  } cases[] = {
      {"zero border, 30 %", 0.0f, 30, sky, true},
      {"zero border, 80 %", 0.0f, 80, sky, true},
      {"BLANK below the data, 50 %", -0.5f, 50, sky, true},
      {"2 % of zeros: too few", 0.0f, 2, sky, false},
      {"saturated 20 %: not the lowest", 1.0f, 20, sky, false},
      {"a sky clipped at zero", 0.0f, 0, clipped, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatCollector with, alone;
    with.init(1);
    alone.init(1);
    // Rows of 100: the border's share at the start of each, the data after it.
    size_t used = 0;
    while (used + 100 - c.share <= c.data.size()) {
      std::vector<float> row(c.share, c.border);
      row.insert(row.end(), c.data.begin() + static_cast<long>(used),
                 c.data.begin() + static_cast<long>(used + 100 - c.share));
      with.addRow(0, row.data(), row.size());
      alone.addRow(0, c.data.data() + used, 100 - c.share);
      used += 100 - c.share;
    }
    const ImageStats a = with.finish(), b = alone.finish();
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.channel[0].empty, c.empty);
    if (!c.empty) continue;
    EXPECT_NEAR(a.channel[0].emptyShare, static_cast<float>(c.share) / 100.0f, 1e-6f);
    EXPECT_EQ(a.lo, b.lo);
    EXPECT_EQ(a.hi, b.hi);
    EXPECT_EQ(a.channel[0].median, b.channel[0].median);
    EXPECT_EQ(a.channel[0].mad, b.channel[0].mad);
    EXPECT_LE(a.channel[0].emptyLevel, a.channel[0].median);
  }
}

// No spread at all (count maps, masks): the black level and the median of what lies above
// it, for the stretch to show; a frame with spread has none.
TEST(StatCollectorFinish, SparseFramesNameTheirBlackAndTheirSources) {
  struct Case {
    const char* name;
    std::vector<float> row;
    bool sparse;
    bool empty;  // the black level is an empty border
    float floor, sources;
  };
  std::vector<float> counts(1000, 0.0f);  // 70 % zeros, ones beside them: not a border
  for (size_t i = 0; i < counts.size(); ++i)
    counts[i] = i % 10 < 7 ? 0.0f : i % 10 < 9 ? 1.0f : 5.0f;
  std::vector<float> mostlyOnes(1000, 1.0f);  // an empty border of 0, data mostly 1
  for (size_t i = 0; i < mostlyOnes.size(); ++i)
    mostlyOnes[i] = i % 20 < 16 ? 0.0f : i % 20 < 19 ? 1.0f : 3.0f;
  const Case cases[] = {
      {"a count map", counts, true, false, 0.0f, 1.0f},
      {"an empty border, then ones", mostlyOnes, true, true, 0.0f, 1.0f},
      {"a constant frame", std::vector<float>(1000, 7.0f), false, false, 0.0f, 0.0f},
      {"a noisy sky", noisySky(1000, 0.2f, 0.02f, 9), false, false, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatCollector sc;
    sc.init(1);
    sc.addRow(0, c.row.data(), c.row.size());
    const ImageStats st = sc.finish();
    ASSERT_TRUE(st.ok);
    const ChannelStats& cs = st.channel[0];
    EXPECT_EQ(cs.sparse, c.sparse);
    EXPECT_EQ(cs.empty, c.empty);
    if (!c.sparse) continue;
    EXPECT_EQ(cs.sigma, 0.0f);
    // Back on the samples' own scale.
    EXPECT_FLOAT_EQ(st.lo + cs.floor * (st.hi - st.lo), c.floor);
    EXPECT_FLOAT_EQ(st.lo + cs.sources * (st.hi - st.lo), c.sources);
  }
}

}  // namespace
}  // namespace sv

// The value at every rank is the one nth_element puts there, for data with many equal
// values, both signs, infinities and subnormals; NaN and negative zero are left to it.
TEST(RankedValue, AgreesWithNthElementAtEveryRank) {
  const float inf = std::numeric_limits<float>::infinity();
  const float tiny = std::numeric_limits<float>::denorm_min();
  std::vector<std::vector<float>> cases = {
      {42.0f},
      {3.0f, 1.0f, 2.0f, 1.0f, 3.0f, 3.0f, 0.0f},
      {-1.5f, 2.25f, -inf, inf, 0.0f, tiny, -tiny, 1e30f, -1e30f, 2.25f},
  };
  std::vector<float> ties;
  for (uint32_t i = 0; i < 5000; ++i) ties.push_back(static_cast<float>((i * 7919u) % 61u) - 20.0f);
  cases.push_back(ties);
  std::vector<float> spread;
  uint32_t seed = 99;
  for (int i = 0; i < 3000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    spread.push_back(
        std::ldexp(static_cast<float>(seed >> 8) - 8388608.0f, static_cast<int>(seed % 40) - 20));
  }
  cases.push_back(spread);
  std::vector<uint32_t> scratch;
  for (size_t c = 0; c < cases.size(); ++c) {
    const std::vector<float>& values = cases[c];
    for (size_t rank = 0; rank < values.size(); rank += 1 + values.size() / 97) {
      std::vector<float> sorted = values;
      std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(rank),
                       sorted.end());
      float got = -7.0f;
      ASSERT_TRUE(sv::rankedValue(values, rank, scratch, got)) << "case " << c << " rank " << rank;
      EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(sorted[rank]))
          << "case " << c << " rank " << rank;
    }
  }
  float untouched = -7.0f;
  EXPECT_FALSE(sv::rankedValue({1.0f, std::nanf(""), 2.0f}, 0, scratch, untouched));
  EXPECT_FALSE(sv::rankedValue({1.0f, -0.0f, 2.0f}, 0, scratch, untouched));
  EXPECT_FALSE(sv::rankedValue({1.0f, 2.0f}, 2, scratch, untouched));
  EXPECT_FALSE(sv::rankedValue({}, 0, scratch, untouched));
  EXPECT_EQ(untouched, -7.0f);
}
