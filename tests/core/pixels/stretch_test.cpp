#include "core/pixels/stretch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sv {
namespace {

ImageStats oneChannel(float median, float sigma) {
  ImageStats st;
  st.channels = 1;
  st.ok = true;
  st.channel[0] = {true, median, sigma / 1.4826f, sigma};
  return st;
}

TEST(Mtf, MapsTheBalanceToMiddleGrey) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float m, x, want;
  };
  const Case cases[] = {
      {0.25f, 0.25f, 0.5f}, {0.5f, 0.3f, 0.3f}, {0.2f, 0.0f, 0.0f}, {0.2f, 1.0f, 1.0f},
      {0.0f, 0.5f, 1.0f},   {1.0f, 0.5f, 0.0f}, {0.2f, nan, 0.0f},  {0.2f, -1.0f, 0.0f},
      {0.2f, 2.0f, 1.0f},   {0.1f, 0.5f, 0.9f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "m " << c.m << " x " << c.x);
    EXPECT_NEAR(mtf(c.m, c.x), c.want, 1e-6f);
  }
}

TEST(AttenuationWeight, FallsFromStrongToGentleStretches) {
  struct Case {
    float m, strength, want;
  };
  const Case cases[] = {
      {0.01f, 1.0f, 1.0f}, {0.5f, 1.0f, 0.0f},  {0.5f, 0.3f, 0.7f},
      {0.5f, 0.0f, 1.0f},  {0.05f, 0.0f, 1.0f}, {0.5f, 2.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "m " << c.m << " strength " << c.strength);
    EXPECT_NEAR(attenuationWeight(c.m, c.strength), c.want, 1e-6f);
  }
  // Inside the ramp the weight falls steadily: halfway on the log scale is 0.5.
  EXPECT_NEAR(attenuationWeight(std::sqrt(0.02f * 0.1f), 1.0f), 0.5f, 1e-4f);
  EXPECT_GT(attenuationWeight(0.03f, 1.0f), attenuationWeight(0.06f, 1.0f));
}

TEST(ComputeAutoStretch, FaintSkyGetsAStrongStretch) {
  const StretchParams p = computeAutoStretch(oneChannel(0.01f, 0.001f), StretchOptions{});
  ASSERT_FALSE(p.identity);
  EXPECT_NEAR(p.shadows[0], 0.0072f, 1e-6f);
  EXPECT_NEAR(p.midtones[0], 0.00835f, 1e-5f);
  EXPECT_EQ(p.highlights[0], 1.0f);
  // Linked: every entry carries the same transfer.
  EXPECT_EQ(p.midtones[3], p.midtones[0]);
  // The median comes out at the target background.
  StretchLut lut;
  lut.build(p, 0);
  EXPECT_NEAR(lut.lookup(0.01f), 0.25f, 0.01f);
}

TEST(ComputeAutoStretch, GentleStretchFallsBackToLinear) {
  // Median 0.5, sigma 0.125 / 2.8: shadows 0.375, d 0.125 and m = mtf(0.25, 0.125) = 0.3.
  const ImageStats st = oneChannel(0.5f, 0.125f / 2.8f);
  StretchOptions o;
  o.attenuation = 0.0f;
  StretchParams p = computeAutoStretch(st, o);
  EXPECT_NEAR(p.shadows[0], 0.375f, 1e-5f);
  EXPECT_NEAR(p.midtones[0], 0.3f, 1e-5f);
  EXPECT_EQ(p.highlights[0], 1.0f);

  o.attenuation = 1.0f;
  p = computeAutoStretch(st, o);
  EXPECT_NEAR(p.shadows[0], 0.0f, 1e-6f);
  EXPECT_NEAR(p.midtones[0], 0.5f, 1e-6f);
  EXPECT_NEAR(p.highlights[0], 1.0f, 1e-6f);

  // Half way back (p = 0.5): midtones 0.3^0.5 / 2^0.5 = sqrt(0.15), shadows halved.
  o.attenuation = 0.5f;
  p = computeAutoStretch(st, o);
  EXPECT_NEAR(p.shadows[0], 0.1875f, 1e-5f);
  EXPECT_NEAR(p.midtones[0], 0.387298f, 1e-5f);
  EXPECT_EQ(p.highlights[0], 1.0f);
}

TEST(ComputeAutoStretch, BrightBackgroundTakesTheInvertedBranch) {
  // At exactly 0.5 the normal case applies: shadows move, highlights stay at 1.
  StretchOptions o;
  o.attenuation = 0.0f;
  StretchParams p = computeAutoStretch(oneChannel(0.5f, 0.01f), o);
  EXPECT_NEAR(p.shadows[0], 0.472f, 1e-5f);
  EXPECT_EQ(p.highlights[0], 1.0f);
  // Just above it the highlights move instead: c1 = 0.5001 + 0.028, d = 0.028.
  p = computeAutoStretch(oneChannel(0.5001f, 0.01f), o);
  EXPECT_EQ(p.shadows[0], 0.0f);
  EXPECT_NEAR(p.highlights[0], 0.5281f, 1e-5f);
  EXPECT_NEAR(p.midtones[0], 1.0f - mtf(0.25f, 0.028f), 1e-5f);
}

TEST(ComputeAutoStretch, IdentityWhenThereIsNothingToStretch) {
  ImageStats noNoise = oneChannel(0.2f, 0.0f);
  ImageStats notOk = oneChannel(0.01f, 0.001f);
  notOk.ok = false;
  ImageStats none = oneChannel(0.01f, 0.001f);
  none.channels = 0;
  StretchOptions off;
  off.enabled = false;
  struct Case {
    const char* what;
    ImageStats stats;
    StretchOptions options;
  };
  const Case cases[] = {{"no statistics", notOk, {}},
                        {"no channels", none, {}},
                        {"stretch off", oneChannel(0.01f, 0.001f), off},
                        {"no noise", noNoise, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StretchParams p = computeAutoStretch(c.stats, c.options);
    EXPECT_TRUE(p.identity);
    StretchLut lut;
    lut.build(p, 0);
    EXPECT_EQ(lut.table[0], 0.0f);
    EXPECT_FLOAT_EQ(lut.table[1000], 1000.0f / 4095.0f);
    EXPECT_EQ(lut.table[4095], 1.0f);
    EXPECT_EQ(effectivePeakBlend(p, 1, 1.0f), 0.0f);
  }
}

// Without spread, a frame that names a black level and sources is stretched on them: the
// black level at black, the sources' median at the target grey, never darker than linear;
// one channel with noise keeps the normal stretch for all.
TEST(ComputeAutoStretch, SparseFramesShowTheirSources) {
  auto sparse = [](float floor, float sources) {
    ImageStats st = oneChannel(floor, 0.0f);
    st.channel[0].sparse = true;
    st.channel[0].floor = floor;
    st.channel[0].sources = sources;
    return st;
  };
  ImageStats noisy = sparse(0.0f, 0.01f);
  noisy.channels = 2;
  noisy.channel[1] = oneChannel(0.01f, 0.001f).channel[0];
  struct Case {
    const char* what;
    ImageStats stats;
    float shadows, midtones;
  } cases[] = {
      {"a count map", sparse(0.0f, 1.0f / 65535.0f), 0.0f, mtf(0.25f, 1.0f / 65535.0f)},
      {"sources above an empty border", sparse(0.1f, 0.12f), 0.1f, mtf(0.25f, 0.02f)},
      {"bright sources stay linear", sparse(0.0f, 0.6f), 0.0f, 0.5f},
      {"a mask at full scale", sparse(0.0f, 1.0f), 0.0f, 0.5f},
      {"a channel with noise: the averages as today", noisy, 0.0036f, mtf(0.25f, 0.0014f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StretchParams p = computeAutoStretch(c.stats, StretchOptions());
    EXPECT_FALSE(p.identity);
    EXPECT_NEAR(p.shadows[0], c.shadows, 1e-5f);
    EXPECT_NEAR(p.midtones[0], c.midtones, 1e-5f);
    EXPECT_EQ(p.highlights[0], 1.0f);
  }
}

TEST(ComputeAutoStretch, UnlinkedChannelsStretchOnTheirOwn) {
  ImageStats st;
  st.channels = 3;
  st.ok = true;
  st.channel[0] = {true, 0.01f, 0.0f, 0.001f};
  st.channel[1] = {false, 0.3f, 0.0f, 0.05f};  // invalid: default transfer
  st.channel[2] = {true, 0.02f, 0.0f, 0.0f};   // valid without noise: shadows at the median
  StretchOptions o;
  o.linked = false;
  StretchParams p = computeAutoStretch(st, o);
  ASSERT_FALSE(p.identity);
  EXPECT_FALSE(p.linked);
  EXPECT_NEAR(p.midtones[0], 0.00835f, 1e-5f);
  EXPECT_EQ(p.shadows[1], 0.0f);
  EXPECT_EQ(p.midtones[1], 0.5f);
  EXPECT_EQ(p.highlights[1], 1.0f);
  EXPECT_FLOAT_EQ(p.shadows[2], 0.02f);
  EXPECT_EQ(p.midtones[2], 0.0f);

  // Linked, the transfer comes from the averages of the valid channels (median 0.015,
  // sigma 0.0005), not from channel 0 alone.
  o.linked = true;
  p = computeAutoStretch(st, o);
  EXPECT_NEAR(p.shadows[0], 0.015f - 2.8f * 0.0005f, 1e-6f);
  EXPECT_EQ(p.shadows[2], p.shadows[0]);
}

TEST(StretchLut, LooksUpOnTheNormalisedScale) {
  StretchParams p;
  p.linked = false;
  p.lo = 100.0f;
  p.hi = 500.0f;
  p.shadows[0] = 0.25f;
  p.midtones[0] = 0.5f;
  p.highlights[0] = 0.75f;
  p.midtones[1] = 0.2f;
  StretchLut lut;
  lut.build(p, 7);  // no such channel: entry 0
  EXPECT_EQ(lut.lo, 100.0f);
  EXPECT_FLOAT_EQ(lut.invRange, 1.0f / 400.0f);
  EXPECT_EQ(lut.table[1000], 0.0f);  // below the shadows
  EXPECT_NEAR(lut.table[2048], 0.5f, 1e-3f);
  EXPECT_EQ(lut.table[3500], 1.0f);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    float v;
    float want;
  };
  const Case cases[] = {
      {"below lo", 50.0f, lut.table[0]},   {"NaN", nan, lut.table[0]},
      {"at hi", 500.0f, lut.table[4095]},  {"far above", 1e30f, lut.table[4095]},
      {"middle", 300.0f, lut.table[2048]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lut.lookup(c.v), c.want);
  }

  // A zero range makes every value the first entry.
  p.hi = p.lo;
  lut.build(p, 1);
  EXPECT_EQ(lut.invRange, 0.0f);
  EXPECT_EQ(lut.lookup(1e6f), lut.table[0]);
}

// Noise finer than a table step: the transfer is evaluated between the entries, so two
// values within one step differ; otherwise both take the nearest entry, as always.
TEST(StretchLut, ExactTransferResolvesValuesBetweenEntries) {
  ImageStats stats;
  stats.channels = 1;
  stats.ok = true;
  stats.channel[0] = {true, 2.0e-5f, 1.0e-6f, 1.5e-6f};  // a 32-bit frame's faint sky
  stats.fineNoise = true;
  StretchParams p = computeAutoStretch(stats, StretchOptions());
  ASSERT_TRUE(p.exact);
  StretchLut lut;
  lut.build(p, 0);
  const float a = 2.0e-5f, b = 2.3e-5f;      // both round to entry 0 of the table
  EXPECT_NEAR(lut.lookup(a), 0.25f, 0.01f);  // the median at the target grey
  EXPECT_GT(lut.lookup(b), lut.lookup(a) + 0.02f);
  EXPECT_EQ(lut.lookup(1.0f), lut.table[StretchLut::kEntries - 1]);
  EXPECT_EQ(lut.lookup(-1.0f), lut.table[0]);

  p.exact = false;
  lut.build(p, 0);
  EXPECT_EQ(lut.lookup(a), lut.lookup(b));
}

TEST(StatCollectorFinish, FlagsNoiseFinerThanATableStep) {
  struct Case {
    const char* what;
    float level, noise;
    bool fine;
  };
  const Case cases[] = {
      {"16-bit sky, noise of 60 counts", 0.05f, 60.0f / 65535.0f, false},
      {"16-bit bias, noise of 4 counts", 0.023f, 4.0f / 65535.0f, true},
      {"32-bit frame of a few hundred counts", 1.0e-7f, 1.0e-8f, true},
      {"constant frame", 0.3f, 0.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StatCollector col;
    col.init(1);
    std::vector<float> row(4096);
    for (size_t i = 0; i < row.size(); ++i)
      row[i] = c.level + c.noise * static_cast<float>(static_cast<int>(i % 7) - 3);
    col.addRow(0, row.data(), row.size());
    EXPECT_EQ(col.finish().fineNoise, c.fine);
  }
}

TEST(EffectivePeakBlend, GrowsWithTheStretch) {
  StretchParams p;
  for (float& m : p.midtones) m = 0.1f;
  EXPECT_NEAR(effectivePeakBlend(p, 3, 1.0f), 0.512f, 1e-6f);
  EXPECT_EQ(effectivePeakBlend(p, 3, 0.0f), 0.0f);
  EXPECT_NEAR(effectivePeakBlend(p, 3, 5.0f), 1.0f, 1e-6f);
  p.midtones[0] = 0.5f;
  EXPECT_EQ(effectivePeakBlend(p, 3, 1.0f), 0.0f);  // linked: entry 0 alone
  p.linked = false;
  // Unlinked: mean of the first three, (0.5 + 0.1 + 0.1) / 3, gives (8 / 15)^3.
  EXPECT_NEAR(effectivePeakBlend(p, 3, 1.0f), 0.151704f, 1e-5f);
}

}  // namespace
}  // namespace sv
