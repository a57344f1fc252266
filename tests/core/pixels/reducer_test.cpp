#include "core/pixels/reducer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/base/worker_pool.h"

namespace sv {
namespace {

StretchParams linear() {
  StretchParams p;
  p.identity = true;
  return p;
}

uint8_t at(const Rgb8Image& img, unsigned x, unsigned y, unsigned c) {
  return img.pixels[(size_t{y} * img.width + x) * 3 + c];
}

TEST(ReducerInit, RejectsBadSizesAndTooLittleMemory) {
  struct Case {
    const char* what;
    unsigned w, h, channels;
    uint64_t srcWidth, limit;
    Status want;
  };
  const Case cases[] = {
      {"source row too long", 16, 16, 4, 100001, 1u << 30, Status::ResourceLimit},
      {"no source columns", 16, 16, 1, 0, 1u << 30, Status::Malformed},
      {"no channels", 16, 16, 0, 100, 1u << 30, Status::Malformed},
      {"five channels", 16, 16, 5, 100, 1u << 30, Status::Malformed},
      {"zero width", 0, 16, 1, 100, 1u << 30, Status::Malformed},
      {"zero height", 16, 0, 1, 100, 1u << 30, Status::Malformed},
      {"needs 1837056 bytes", 256, 256, 3, 6000, 1000000, Status::ResourceLimit},
      {"one byte short", 256, 256, 3, 6000, 1837055, Status::ResourceLimit},
      {"exactly enough", 256, 256, 3, 6000, 1837056, Status::Ok},
      {"longest source row", 16, 16, 4, 100000, 1u << 30, Status::Ok},
      {"cell count beyond any memory", 4000000000u, 4000000000u, 4, 100, UINT64_MAX,
       Status::ResourceLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reducer r;
    EXPECT_EQ(r.init(c.w, c.h, c.channels, c.srcWidth, c.limit), c.want);
  }
  Reducer r;
  ASSERT_EQ(r.init(256, 256, 3, 6000, 1837056), Status::Ok);
  EXPECT_EQ(r.footprintBytes(), 1837056u);
  // A failed init leaves nothing of the earlier one behind.
  const std::vector<float> row(6000, 1.0f);
  r.addRow(0, 0, row.data());
  ASSERT_EQ(r.init(256, 256, 3, 6000, 1837055), Status::ResourceLimit);
  EXPECT_EQ(r.footprintBytes(), 0u);
  std::vector<uint32_t> rows;
  EXPECT_EQ(r.populatedRows(rows), 0u);
  EXPECT_TRUE(rows.empty());
  Rgb8Image img;
  r.resolve(linear(), 0.0f, 0.0f, 1.0f, 2.0f, img);
  EXPECT_TRUE(img.pixels.empty());
}

TEST(ReducerInit, ColumnMapCoversEverySourceColumn) {
  struct Case {
    uint64_t srcWidth;
    unsigned outWidth;
    std::vector<std::pair<uint32_t, uint32_t>> want;
  };
  const Case cases[] = {
      {10, 4, {{0, 2}, {2, 5}, {5, 7}, {7, 10}}},
      {3, 4, {{0, 1}, {0, 1}, {1, 2}, {2, 3}}},
      {1, 3, {{0, 1}, {0, 1}, {0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.srcWidth << " to " << c.outWidth);
    Reducer r;
    ASSERT_EQ(r.init(c.outWidth, 1, 1, c.srcWidth, 1 << 20), Status::Ok);
    for (unsigned i = 0; i < c.outWidth; ++i) {
      EXPECT_EQ(r.colStart(i), c.want[i].first) << "column " << i;
      EXPECT_EQ(r.colEnd(i), c.want[i].second) << "column " << i;
    }
  }
}

TEST(ReducerResolve, AveragesCellsThroughTheStretch) {
  // 4 x 2 source to 2 x 1: cells of 2 x 2 samples.
  Reducer r;
  ASSERT_EQ(r.init(2, 1, 1, 4, 1 << 20), Status::Ok);
  const float row0[4] = {0.0f, 0.0f, 0.25f, 0.75f};
  const float row1[4] = {0.0f, 0.0f, 0.75f, 0.25f};
  r.addRow(0, 0, row0);
  r.addRow(0, 0, row1);
  Rgb8Image img;
  r.resolve(linear(), 0.0f, 0.0f, 1.0f, 2.0f, img);
  ASSERT_EQ(img.width, 2u);
  ASSERT_EQ(img.height, 1u);
  for (unsigned c = 0; c < 3; ++c) {  // mono shows grey
    EXPECT_EQ(at(img, 0, 0, c), 0);
    EXPECT_EQ(at(img, 1, 0, c), 128);  // mean 0.5: entry 2048 of 4095
  }
  // resolve only reads: a second call gives the same picture.
  Rgb8Image again;
  r.resolve(linear(), 0.0f, 0.0f, 1.0f, 2.0f, again);
  EXPECT_EQ(again.pixels, img.pixels);
}

TEST(ReducerAddRow, FoldsEveryColumnOfUnevenCells) {
  // 10 columns into cells of 2, 3, 2 and 3: the third column of a wide cell counts too.
  Reducer r;
  ASSERT_EQ(r.init(4, 1, 1, 10, 1 << 20), Status::Ok);
  const float row[10] = {0.0f, 0.2f, 1.0f, 1.0f, 0.4f, 0.5f, 0.5f, 0.0f, 0.0f, 0.6f};
  r.addRow(0, 0, row);
  Rgb8Image img;
  r.resolve(linear(), 0.0f, 0.0f, 1.0f, 2.0f, img);
  // Means 0.1, 0.8, 0.5 and 0.2 through the 4096-entry ramp.
  EXPECT_EQ(at(img, 0, 0, 0), 26);
  EXPECT_EQ(at(img, 1, 0, 0), 204);
  EXPECT_EQ(at(img, 2, 0, 0), 128);
  EXPECT_EQ(at(img, 3, 0, 0), 51);

  // An output wider than the source repeats columns: 3 into 4.
  Reducer wide;
  ASSERT_EQ(wide.init(4, 1, 1, 3, 1 << 20), Status::Ok);
  const float three[3] = {0.0f, 1.0f, 0.5f};
  wide.addRow(0, 0, three);
  wide.resolve(linear(), 0.0f, 0.0f, 1.0f, 2.0f, img);
  EXPECT_EQ(img.pixels, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 255, 255, 255, 128, 128, 128}));
}

TEST(ReducerResolve, ShowsChannelsAsTheyCome) {
  const float zero[2] = {0.0f, 0.0f}, half[2] = {0.5f, 0.5f}, full[2] = {1.0f, 1.0f};
  // Two channels: the second is not shown.
  Reducer two;
  ASSERT_EQ(two.init(1, 1, 2, 2, 1 << 20), Status::Ok);
  two.addRow(0, 0, half);
  two.addRow(1, 0, full);
  Rgb8Image img;
  two.resolve(linear(), 0.0f, 0.0f, 1.0f, 2.0f, img);
  EXPECT_EQ(img.pixels, (std::vector<uint8_t>{128, 128, 128}));

  Reducer rgb;
  ASSERT_EQ(rgb.init(1, 1, 3, 2, 1 << 20), Status::Ok);
  rgb.addRow(0, 0, full);
  rgb.addRow(1, 0, zero);
  rgb.addRow(2, 0, half);
  rgb.resolve(linear(), 0.0f, 0.0f, 1.0f, 2.0f, img);
  EXPECT_EQ(img.pixels, (std::vector<uint8_t>{255, 0, 128}));
}

TEST(ReducerResolve, ValuesOutsideTheRangeClampToTheTableEnds) {
  StretchParams p = linear();
  p.lo = 100.0f;
  p.hi = 200.0f;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float row[3] = {50.0f, 1e30f, nan};
  Reducer r;
  ASSERT_EQ(r.init(3, 1, 1, 3, 1 << 20), Status::Ok);
  r.addRow(0, 0, row);
  Rgb8Image img;
  r.resolve(p, 0.0f, 0.0f, 1.0f, 2.0f, img);
  EXPECT_EQ(at(img, 0, 0, 0), 0);
  EXPECT_EQ(at(img, 1, 0, 0), 255);
  EXPECT_EQ(at(img, 2, 0, 0), 0);  // a NaN cell looks up the first entry
}

TEST(ReducerResolve, BlendsInPeaksThatStandOutOfTheNoise) {
  // One cell of 8 samples: a star of 0.9 among a sky of 0.1, and a plain sky cell of
  // the same mean for comparison.
  StretchParams p;
  for (unsigned c = 0; c < 4; ++c) p.midtones[c] = 0.1f;  // strong stretch: blend 0.512
  const float star[8] = {0.1f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f};
  const float flat[8] = {0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f};
  auto render = [&](const float* row, float blend, float sigma) {
    Reducer r;
    EXPECT_EQ(r.init(1, 1, 1, 8, 1 << 20), Status::Ok);
    r.addRow(0, 0, row);
    Rgb8Image img;
    r.resolve(p, blend, sigma, 1.0f, 2.0f, img);
    return at(img, 0, 0, 0);
  };
  const uint8_t sky = render(flat, 0.0f, 0.01f);
  EXPECT_EQ(render(star, 0.0f, 0.01f), sky);  // no blend: the stretched mean
  EXPECT_GT(render(star, 1.0f, 0.01f), sky + 5);
  EXPECT_EQ(render(star, std::numeric_limits<float>::quiet_NaN(), 0.01f), sky);  // blends nothing
  // A peak within the expected noise maximum is not blended in.
  EXPECT_EQ(render(star, 1.0f, 0.5f), sky);
  // Identity never blends.
  p.identity = true;
  EXPECT_EQ(render(star, 1.0f, 0.01f), render(flat, 1.0f, 0.01f));
}

TEST(ReducerResolve, FillsRowsThatReceivedNothing) {
  const float black[2] = {0.0f, 0.0f}, white[2] = {1.0f, 1.0f};
  Reducer r;
  ASSERT_EQ(r.init(2, 11, 1, 2, 1 << 20), Status::Ok);
  r.addRow(0, 0, black);
  r.addRow(0, 10, white);
  std::vector<uint32_t> rows;
  EXPECT_EQ(r.populatedRows(rows), 11u);
  EXPECT_EQ(rows, (std::vector<uint32_t>{0, 10}));
  Rgb8Image img;
  r.resolve(linear(), 0.0f, 0.0f, 1.0f, 2.0f, img);
  EXPECT_EQ(at(img, 1, 5, 2), 127);  // 255 * 5 / 10, truncated
  EXPECT_EQ(at(img, 0, 3, 0), 76);   // 765 / 10
  EXPECT_EQ(at(img, 0, 9, 1), 229);

  // Only the last row populated: every row above is a copy of it.
  Reducer last;
  ASSERT_EQ(last.init(2, 11, 1, 2, 1 << 20), Status::Ok);
  last.addRow(0, 10, white);
  last.resolve(linear(), 0.0f, 0.0f, 1.0f, 2.0f, img);
  EXPECT_EQ(img.pixels, std::vector<uint8_t>(2 * 11 * 3, 255));

  // Nothing populated: black.
  Reducer none;
  ASSERT_EQ(none.init(2, 3, 1, 2, 1 << 20), Status::Ok);
  none.resolve(linear(), 0.0f, 0.0f, 1.0f, 2.0f, img);
  EXPECT_EQ(img.pixels, std::vector<uint8_t>(2 * 3 * 3, 0));
}

TEST(ReducerResolve, APoolOfThreadsGivesTheSamePicture) {
  // 3 channels, 200 rows (parts of 32 rows and a short last one), gaps to fill, peaks to
  // blend: every pixel as one thread makes it.
  Reducer r;
  ASSERT_EQ(r.init(50, 200, 3, 100, 1 << 24), Status::Ok);
  std::vector<float> row(100);
  for (unsigned y = 0; y < 200; ++y) {
    if (y % 7 == 3) continue;  // left for the fill
    for (unsigned c = 0; c < 3; ++c) {
      for (unsigned x = 0; x < 100; ++x)
        row[x] = 0.1f + 0.001f * static_cast<float>((x * 37 + y * 11 + c * 5) % 97) +
                 (x % 23 == 0 ? 0.5f : 0.0f);
      r.addRow(c, y, row.data());
    }
  }
  StretchParams p;
  for (unsigned c = 0; c < 4; ++c) p.midtones[c] = 0.1f;
  Rgb8Image one, many;
  r.resolve(p, 1.0f, 0.01f, 1.0f, 2.0f, one);
  WorkerPool pool(4);
  r.resolve(p, 1.0f, 0.01f, 1.0f, 2.0f, many, &pool);
  ASSERT_EQ(many.width, 50u);
  ASSERT_EQ(many.height, 200u);
  EXPECT_TRUE(one.pixels == many.pixels);
}

TEST(ReducerAddRow, IgnoresRowsOutOfRangeAndOnlyChannelZeroCounts) {
  const float white[2] = {1.0f, 1.0f};
  Reducer r;
  ASSERT_EQ(r.init(1, 2, 3, 2, 1 << 20), Status::Ok);
  r.addRow(3, 0, white);
  r.addRow(0, 2, white);
  r.addRow(0, 0, nullptr);
  r.addRow(1, 1, white);  // a colour channel alone does not populate a row
  std::vector<uint32_t> rows = {99};
  r.populatedRows(rows);
  EXPECT_TRUE(rows.empty());

  // init again starts from empty cells.
  r.addRow(0, 0, white);
  ASSERT_EQ(r.init(1, 2, 3, 2, 1 << 20), Status::Ok);
  r.populatedRows(rows);
  EXPECT_TRUE(rows.empty());
}

TEST(ReducerAddRow, CellsHoldTheSumAndMaximumOfTheirColumns) {
  // Cell widths of every remainder modulo 4, wide and narrow cells mixed, outputs wider
  // than the source, widths that are no multiple of 4 and cells near the row end.
  struct Case {
    uint64_t srcWidth;
    unsigned outWidth;
  };
  const Case cases[] = {{6000, 256}, {9576, 256}, {3000, 256}, {1026, 256}, {1535, 256},
                        {1790, 256}, {600, 200},  {513, 256},  {300, 256},  {100, 256},
                        {4000, 7},   {40, 9},     {6001, 255}, {17, 4},     {5, 5}};
  uint32_t h = 99;
  auto next = [&h] {
    h = h * 1664525u + 1013904223u;
    return -1.0f + 3.0f * static_cast<float>(h >> 8) / 16777216.0f;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.srcWidth << " to " << c.outWidth);
    Reducer r;
    ASSERT_EQ(r.init(c.outWidth, 2, 2, c.srcWidth, 1 << 24), Status::Ok);
    // Exactly one row long, so that a read past its end shows under the address sanitizer.
    std::vector<std::vector<float>> rows(6, std::vector<float>(c.srcWidth));
    for (auto& row : rows)
      for (float& v : row) v = next();
    for (unsigned i = 0; i < 3; ++i) {
      r.addRow(0, 1, rows[i].data());
      r.addRow(1, 1, rows[3 + i].data());
    }
    for (unsigned x = 0; x < c.outWidth; ++x) {
      SCOPED_TRACE(testing::Message() << "cell " << x);
      for (unsigned ch = 0; ch < 2; ++ch) {
        double sum = 0.0, magnitude = 0.0;
        float peak = -3.0e38f;
        for (unsigned i = 0; i < 3; ++i)
          for (uint32_t col = r.colStart(x); col < r.colEnd(x); ++col) {
            const float v = rows[3 * ch + i][col];
            sum += static_cast<double>(v);
            magnitude += std::fabs(static_cast<double>(v));
            peak = std::max(peak, v);
          }
        EXPECT_NEAR(r.cellSum(ch, 1, x), sum, 1e-6 * magnitude) << "channel " << ch;
        EXPECT_EQ(r.cellPeak(ch, 1, x), peak) << "channel " << ch;
        EXPECT_EQ(r.cellSum(ch, 0, x), 0.0f);  // the other output row is untouched
      }
      EXPECT_EQ(r.cellCount(1, x), 3 * (r.colEnd(x) - r.colStart(x)));
      EXPECT_EQ(r.cellCount(0, x), 0u);
    }
  }

  // A NaN sample spoils the cell's sum but never becomes its maximum.
  Reducer r;
  ASSERT_EQ(r.init(8, 1, 1, 200, 1 << 20), Status::Ok);
  std::vector<float> row(200, 0.25f);
  row[30] = std::numeric_limits<float>::quiet_NaN();
  row[27] = 0.75f;
  r.addRow(0, 0, row.data());
  EXPECT_TRUE(std::isnan(r.cellSum(0, 0, 1)));
  EXPECT_EQ(r.cellPeak(0, 0, 1), 0.75f);
  EXPECT_EQ(r.cellSum(0, 0, 0), 25 * 0.25f);
}

TEST(ReducerResolve, EachCellBlendsWithTheNoiseAllowanceOfItsOwnCount) {
  // Cells of 8, 2 and 8 samples, each a sky of 0.1 with one brighter sample. Every cell
  // must come out as it does alone: its allowance depends on its own count.
  StretchParams p;
  for (unsigned c = 0; c < 4; ++c) p.midtones[c] = 0.1f;
  const std::vector<float> eight = {0.1f, 0.1f, 0.1f, 0.3f, 0.1f, 0.1f, 0.1f, 0.1f};
  const std::vector<float> two = {0.1f, 0.3f};
  auto fold = [](Reducer& r, unsigned outRow, const std::vector<float>& samples) {
    for (const float& v : samples) r.addRow(0, outRow, &v);
  };
  auto alone = [&](const std::vector<float>& samples) {
    Reducer r;
    EXPECT_EQ(r.init(1, 1, 1, 1, 1 << 20), Status::Ok);
    fold(r, 0, samples);
    Rgb8Image img;
    r.resolve(p, 1.0f, 0.05f, 1.0f, 2.0f, img);
    return at(img, 0, 0, 0);
  };
  Reducer r;
  ASSERT_EQ(r.init(1, 3, 1, 1, 1 << 20), Status::Ok);
  fold(r, 0, eight);
  fold(r, 1, two);
  fold(r, 2, eight);
  Rgb8Image img;
  r.resolve(p, 1.0f, 0.05f, 1.0f, 2.0f, img);
  EXPECT_EQ(at(img, 0, 0, 0), alone(eight));
  EXPECT_EQ(at(img, 0, 1, 0), alone(two));
  EXPECT_EQ(at(img, 0, 2, 0), alone(eight));
  EXPECT_NE(alone(eight), alone(two));  // the counts do make a difference here
}

}  // namespace
}  // namespace sv
