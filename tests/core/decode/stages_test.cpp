#include "core/decode/stages.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "core/image/image_desc.h"
#include "tests/support/counting_reader.h"
#include "tests/support/synthetic_sky.h"

namespace sv {
namespace {

using test::Frame;

// The output size the decoder plans must be one the reducer can hold: the fit and the
// allocation use one formula, which these cases hold against what init really allocates.
TEST(DecodeSizeReducer, ShrunkOutputFitsWhatTheReducerAllocates) {
  struct Case {
    const char* what;
    uint32_t outW, outH, channels;
    uint64_t srcWidth, limit;
    bool shrinks;
  };
  const Case cases[] = {
      {"fits as asked", 256, 171, 3, 6000, 48u << 20, false},
      {"exactly the bytes it needs", 256, 256, 3, 6000, 1837056, false},
      {"one byte short", 256, 256, 3, 6000, 1837055, true},
      {"large colour picture, small limit", 4096, 3072, 3, 8192, 1u << 20, true},
      {"tall mono picture", 300, 9000, 1, 600, 200000, true},
      {"one column", 1, 5000, 1, 1, 4096, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DecodeOptions opts;
    opts.reducerMemoryLimit = c.limit;
    DecodePlan plan;
    plan.outW = c.outW;
    plan.outH = c.outH;
    plan.outCh = c.channels;
    plan.W = c.srcWidth;
    Reducer reducer;
    ASSERT_EQ(sizeReducer(opts, plan, reducer), Status::Ok);
    EXPECT_EQ(plan.outW < c.outW || plan.outH < c.outH, c.shrinks);
    EXPECT_EQ(reducer.outWidth(), plan.outW);
    EXPECT_EQ(reducer.outHeight(), plan.outH);
    EXPECT_LE(reducer.footprintBytes(), c.limit);
    uint64_t predicted = 0;
    ASSERT_TRUE(Reducer::footprintFor(plan.outW, plan.outH, c.channels, predicted));
    EXPECT_EQ(predicted, reducer.footprintBytes());
  }

  // Not even the column map fits: nothing to shrink to, and the reducer says so.
  DecodeOptions opts;
  opts.reducerMemoryLimit = 8 * 256;
  DecodePlan plan;
  plan.outW = plan.outH = 256;
  plan.W = 1024;
  Reducer reducer;
  EXPECT_EQ(sizeReducer(opts, plan, reducer), Status::ResourceLimit);
  EXPECT_EQ(reducer.footprintBytes(), 0u);
}

// A shuffled compressed block is held once, shuffled, and its rows are gathered on reading:
// unshuffling it would hold a second copy as large as the block limit.
TEST(DecodeOpenSource, ShuffledBlockIsHeldOnceAndReadBackUnshuffled) {
  const Frame sky = test::linearSky(40, 24, test::SkyModel());
  const auto raw = test::encodeFrame(sky, SampleFormat::UInt16, false);
  const size_t items = raw.size() / 2;
  std::vector<uint8_t> shuffled(raw.size());
  for (size_t i = 0; i < items; ++i)
    for (size_t b = 0; b < 2; ++b) shuffled[b * items + i] = raw[i * 2 + b];
  std::vector<uint8_t> packed(compressBound(static_cast<uLong>(shuffled.size())));
  uLongf packedLen = static_cast<uLongf>(packed.size());
  ASSERT_EQ(
      compress2(packed.data(), &packedLen, shuffled.data(), static_cast<uLong>(shuffled.size()), 6),
      Z_OK);
  packed.resize(packedLen);

  ImageDesc desc = test::describeFrame(sky, SampleFormat::UInt16, false);
  desc.image.codec = Codec::Zlib;
  desc.image.size = packed.size();
  desc.image.uncompressedSize = raw.size();
  desc.image.byteShuffle = true;
  desc.image.itemSize = 2;
  MemoryReader file(packed.data(), packed.size());
  PixelSource source;
  ASSERT_EQ(openPixelSource(file, desc.image, DecodeOptions().blockByteLimit, nullptr, source),
            Status::Ok);
  EXPECT_TRUE(source.shuffled.has_value());
  EXPECT_EQ(source.memory, nullptr);  // rows are not taken straight from the buffer
  EXPECT_TRUE(
      std::equal(source.decoded.begin(), source.decoded.end(), shuffled.begin(), shuffled.end()));
  ASSERT_EQ(source.size, raw.size());
  std::vector<uint8_t> row(80);
  for (uint64_t y : {0u, 7u, 23u}) {
    SCOPED_TRACE(y);
    ASSERT_TRUE(source.src->read(y * 80, row.data(), row.size()));
    EXPECT_TRUE(std::equal(row.begin(), row.end(), raw.begin() + static_cast<ptrdiff_t>(y * 80)));
  }
  EXPECT_FALSE(source.src->read(raw.size() - 1, row.data(), 2));
}

// Planning decides the layout from the description alone: it reads no pixel row, and a
// source one byte short of the rows is refused before any pass starts.
TEST(DecodePlanGeometry, LayoutFromTheDescriptionWithoutReadingRows) {
  struct Case {
    const char* what;
    uint32_t channels;
    bool interleaved;
    uint64_t rowBytes, stepBytes, unitBytes;
    uint32_t outCh, planeLoops;
  };
  const Case cases[] = {
      {"mono", 1, false, 120, 120, 120, 1, 1},
      {"planar colour", 3, false, 120, 360, 120, 3, 3},
      {"interleaved colour", 3, true, 360, 360, 360, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Frame f(60, 30, c.channels, 0.25f);
    auto bytes = test::encodeFrame(f, SampleFormat::UInt16, false, c.interleaved);
    ImageDesc desc = test::describeFrame(f, SampleFormat::UInt16, false);
    desc.image.interleaved = c.interleaved;
    MemoryReader inner(bytes.data(), bytes.size());
    test::CountingReader counting(inner);
    PixelSource source;
    ASSERT_EQ(
        openPixelSource(counting, desc.image, DecodeOptions().blockByteLimit, nullptr, source),
        Status::Ok);
    DecodePlan plan;
    ASSERT_EQ(planGeometry(desc, false, DecodeOptions(), source, plan), Status::Ok);
    EXPECT_EQ(plan.rowBytes, c.rowBytes);
    EXPECT_EQ(plan.stepBytes, c.stepBytes);
    EXPECT_EQ(plan.unitBytes, c.unitBytes);
    EXPECT_EQ(plan.outCh, c.outCh);
    EXPECT_EQ(plan.planeLoops, c.planeLoops);
    EXPECT_EQ(plan.total, bytes.size());
    EXPECT_EQ(counting.bytesRead, 0u);

    MemoryReader shorter(bytes.data(), bytes.size() - 1);
    PixelSource cut;
    ASSERT_EQ(openPixelSource(shorter, desc.image, DecodeOptions().blockByteLimit, nullptr, cut),
              Status::Ok);
    EXPECT_EQ(planGeometry(desc, false, DecodeOptions(), cut, plan), Status::Malformed);
  }
}

}  // namespace
}  // namespace sv
