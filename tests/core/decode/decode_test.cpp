#include "core/decode/decode.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "core/image/image_desc.h"
#include "core/open/open_image.h"
#include "tests/core/decode/decoded.h"
#include "tests/support/broken_reader.h"
#include "tests/support/counting_reader.h"
#include "tests/support/synthetic_sky.h"

namespace sv {
namespace {

using test::decode;
using test::Decoded;
using test::Frame;
using test::generousBudget;

DecodeOptions linearView() {
  DecodeOptions o;
  o.stretch.enabled = false;
  return o;
}

Decoded decode(const std::vector<uint8_t>& bytes, const ImageDesc& desc,
               const DecodeOptions& opts = DecodeOptions(), Budget budget = generousBudget()) {
  MemoryReader r(bytes.data(), bytes.size());
  return decode(r, desc, opts, budget);
}

// Opens a FITS file from memory through the real header reader, then decodes it.
Decoded decodeFits(const std::vector<uint8_t>& file, const DecodeOptions& opts = DecodeOptions(),
                   Budget budget = generousBudget()) {
  MemoryReader r(file.data(), file.size());
  ImageDesc desc;
  Decoded d;
  d.status = openImage(r, desc, -1);
  if (d.status != Status::Ok) return d;
  d.status = decodeThumbnail(r, desc, opts, budget, d.image, &d.info);
  return d;
}

// A dark sky (0.01 with noise 0.001) that needs a strong stretch, with three stars.
test::SkyModel starField() {
  test::SkyModel model;
  model.background = 0.01f;
  model.noise = 0.001f;
  model.blobPeak = 0.004f;
  model.stars = {{100, 80, 0.7f, 1.6f}, {420, 300, 0.8f, 1.6f}, {300, 120, 0.5f, 1.4f}};
  return model;
}

// Output pixel that covers source pixel (x, y) of a 600 x 400 frame shown at 256 x 171.
std::pair<uint32_t, uint32_t> cellOf(float x, float y) {
  return {static_cast<uint32_t>(x * 256 / 600), static_cast<uint32_t>(y * 171 / 400)};
}

TEST(DecodeStretch, SkyBackgroundLandsNearTargetGreyAndStarsStayBright) {
  const test::SkyModel model = starField();
  const Frame sky = test::linearSky(600, 400, model);
  const std::vector<uint8_t> file = test::fitsU16(sky);

  const Decoded d = decodeFits(file);
  ASSERT_EQ(d.status, Status::Ok);
  ASSERT_EQ(d.image.width, 256u);
  ASSERT_EQ(d.image.height, 171u);
  EXPECT_NEAR(d.medianLevel(), 64, 6);  // target background 0.25
  EXPECT_FALSE(d.info.stretch.identity);
  for (const test::Star& s : model.stars) {
    auto [x, y] = cellOf(s.x, s.y);
    SCOPED_TRACE(testing::Message() << "star at " << s.x << "," << s.y);
    EXPECT_GT(d.px(x, y)[0], 200);
  }

  // The same frame with the stretch off is the linear view: background 0.01 is byte 3.
  const Decoded linear = decodeFits(file, linearView());
  ASSERT_EQ(linear.status, Status::Ok);
  EXPECT_TRUE(linear.info.stretch.identity);
  EXPECT_NEAR(linear.medianLevel(), 3, 1);
  auto [x, y] = cellOf(model.stars[0].x, model.stars[0].y);
  EXPECT_LT(linear.px(x, y)[0], d.px(x, y)[0]);
  EXPECT_GT(linear.px(x, y)[0], 40);  // still brighter than the sky
}

TEST(DecodeStretch, FlatsAndDarksKeepTheFullStretch) {
  // A bright, noisy background needs only a gentle stretch, which a light frame pulls back
  // towards the linear view (0.1 is byte 26); a flat is stretched to the target grey.
  test::SkyModel model;
  model.background = 0.1f;
  model.noise = 0.01f;
  model.blobPeak = 0;
  const Frame frame = test::linearSky(200, 100, model);
  struct Case {
    const char* imagetyp;
    int want;
  };
  for (const Case c : {Case{"Light", 26}, Case{"Flat Field", 64}, Case{"Dark", 64}}) {
    SCOPED_TRACE(c.imagetyp);
    const std::string type = c.imagetyp;
    const Decoded d =
        decodeFits(test::fitsU16(frame, [&](test::FitsWriter& w) { w.str("IMAGETYP", type); }));
    ASSERT_EQ(d.status, Status::Ok);
    EXPECT_NEAR(d.medianLevel(), c.want, 6);
  }
}

// Mean level of each channel of a picture.
std::array<double, 3> meanColour(const Rgb8Image& image) {
  std::array<double, 3> sum{};
  for (size_t i = 0; i + 2 < image.pixels.size(); i += 3)
    for (size_t c = 0; c < 3; ++c) sum[c] += image.pixels[i + c];
  const double pixels = static_cast<double>(image.pixels.size() / 3);
  for (double& s : sum) s /= pixels;
  return sum;
}

TEST(DecodeStretch, AMosaicAndItsRgbCubeShowOneNeutralSky) {
  // A sky glow that is green-heavy, as under most skies: red 0.02, green 0.04, blue 0.015.
  // Every colour is stretched on its own, so the background comes out grey at the target
  // level, whether the frame is the camera's mosaic or the same frame debayered into three
  // planes (each 2x2 cell's red, mean green and blue).
  const float glow[3] = {0.02f, 0.04f, 0.015f};
  Frame raw(200, 100, 3);
  for (uint32_t c = 0; c < 3; ++c) {
    test::SkyModel model;
    model.background = glow[c];
    model.noise = 0.002f;
    model.blobPeak = 0;
    model.seed = 11 + c;
    const Frame plane = test::linearSky(200, 100, model);
    for (uint32_t y = 0; y < 100; ++y)
      for (uint32_t x = 0; x < 200; ++x) raw.at(c, x, y) = plane.at(0, x, y);
  }
  const Frame mosaicFrame = test::mosaicOf(raw, "RGGB");
  Frame cube(100, 50, 3);
  for (uint32_t y = 0; y < 50; ++y)
    for (uint32_t x = 0; x < 100; ++x) {
      const auto m = [&](uint32_t dx, uint32_t dy) {
        return mosaicFrame.at(0, 2 * x + dx, 2 * y + dy);
      };
      cube.at(0, x, y) = m(0, 0);
      cube.at(1, x, y) = (m(1, 0) + m(0, 1)) / 2;
      cube.at(2, x, y) = m(1, 1);
    }

  const Decoded mosaic = decodeFits(
      test::fitsU16(mosaicFrame, [](test::FitsWriter& w) { w.str("BAYERPAT", "RGGB"); }));
  ASSERT_EQ(mosaic.status, Status::Ok);
  ASSERT_TRUE(mosaic.info.cfa);
  const auto bytes = test::encodeFrame(cube, SampleFormat::UInt16, false);
  const Decoded colour = decode(bytes, test::describeFrame(cube, SampleFormat::UInt16, false));
  ASSERT_EQ(colour.status, Status::Ok);
  ASSERT_EQ(colour.image.width, mosaic.image.width);
  ASSERT_EQ(colour.image.height, mosaic.image.height);

  const std::array<double, 3> a = meanColour(mosaic.image), b = meanColour(colour.image);
  for (size_t c = 0; c < 3; ++c) {
    SCOPED_TRACE(testing::Message() << "channel " << c);
    EXPECT_NEAR(mosaic.medianLevel(c), 64, 8);
    EXPECT_NEAR(a[c], b[c], 3.0);
  }

  // Always mono keeps the cube grey.
  DecodeOptions mono;
  mono.forceMono = true;
  const Decoded grey = decode(bytes, test::describeFrame(cube, SampleFormat::UInt16, false), mono);
  ASSERT_EQ(grey.status, Status::Ok);
  for (size_t i = 0; i + 2 < grey.image.pixels.size(); i += 3)
    ASSERT_TRUE(grey.image.pixels[i] == grey.image.pixels[i + 1] &&
                grey.image.pixels[i] == grey.image.pixels[i + 2])
        << "pixel " << i / 3;
}

// Three vertical stripes, red, green and blue, each 32 pixels wide.
Frame stripes(uint32_t width = 96, uint32_t height = 48) {
  Frame f(width, height, 3, 0.1f);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) f.at(x * 3 / width, x, y) = 0.6f;
  return f;
}

void expectStripes(const Decoded& d, const char* what) {
  SCOPED_TRACE(what);
  const uint32_t w = d.image.width;
  const uint32_t y = d.image.height / 2;
  const uint32_t centres[3] = {w / 6, w / 2, w * 5 / 6};
  for (uint32_t stripe = 0; stripe < 3; ++stripe) {
    const uint8_t* p = d.px(centres[stripe], y);
    for (uint32_t c = 0; c < 3; ++c) {
      SCOPED_TRACE(testing::Message() << "stripe " << stripe << " channel " << c);
      EXPECT_NEAR(p[c], c == stripe ? 153 : 26, 2);
    }
  }
}

TEST(DecodeMosaic, DeclaredPatternsGiveTheSceneColoursAtHalfSize) {
  const Frame scene = stripes();
  for (const char* pattern : {"RGGB", "BGGR", "GRBG", "GBRG"}) {
    SCOPED_TRACE(pattern);
    const std::string value = pattern;
    const auto file = test::fitsU16(test::mosaicOf(scene, pattern),
                                    [&](test::FitsWriter& w) { w.str("BAYERPAT", value); });
    const Decoded d = decodeFits(file, linearView());
    ASSERT_EQ(d.status, Status::Ok);
    EXPECT_TRUE(d.info.cfa);
    EXPECT_EQ(d.image.width, 48u);
    EXPECT_EQ(d.image.height, 24u);
    expectStripes(d, pattern);
  }
}

TEST(DecodeMosaic, BayerOffsetsAndRowOrderShiftThePattern) {
  // BAYERPAT names the pattern at the picture's top-left pixel; odd offsets shift it, and
  // a bottom-up file stores the picture's last row first.
  struct Case {
    const char* what;
    const char* picture;  // the pattern the picture, top row first, really follows
    long xOff, yOff;
    bool bottomUp;
    uint32_t height;
  };
  const Case cases[] = {
      {"odd XBAYROFF", "GRBG", 1, 0, false, 48},
      {"odd YBAYROFF", "GBRG", 0, 1, false, 48},
      {"both odd", "BGGR", 1, 1, false, 48},
      {"even offsets", "RGGB", 2, 4, false, 48},
      {"bottom-up, even height", "RGGB", 0, 0, true, 48},
      {"bottom-up, odd height", "RGGB", 0, 0, true, 47},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Frame stored = test::mosaicOf(stripes(96, c.height), c.picture);
    if (c.bottomUp) stored = test::flippedRows(stored);
    const auto file = test::fitsU16(stored, [&](test::FitsWriter& w) {
      w.str("BAYERPAT", "RGGB");
      w.card("XBAYROFF", c.xOff);
      w.card("YBAYROFF", c.yOff);
      if (c.bottomUp) w.str("ROWORDER", "BOTTOM-UP");
    });
    const Decoded d = decodeFits(file, linearView());
    ASSERT_EQ(d.status, Status::Ok);
    ASSERT_TRUE(d.info.cfa);
    expectStripes(d, c.what);
  }
}

TEST(DecodeMosaic, BottomUpMosaicIsShownTopRowFirstInItsColours) {
  // Top half red, bottom half blue, as the picture is seen.
  Frame scene(64, 48, 3, 0.1f);
  for (uint32_t y = 0; y < 48; ++y)
    for (uint32_t x = 0; x < 64; ++x) scene.at(y < 24 ? 0 : 2, x, y) = 0.6f;
  const Frame stored = test::flippedRows(test::mosaicOf(scene, "RGGB"));
  const auto file = test::fitsU16(stored, [](test::FitsWriter& w) {
    w.str("BAYERPAT", "RGGB");
    w.str("ROWORDER", "BOTTOM-UP");
  });
  const Decoded d = decodeFits(file, linearView());
  ASSERT_EQ(d.status, Status::Ok);
  ASSERT_TRUE(d.info.cfa);
  const uint8_t* top = d.px(16, 2);
  const uint8_t* bottom = d.px(16, 21);
  EXPECT_NEAR(top[0], 153, 2);
  EXPECT_NEAR(top[2], 26, 2);
  EXPECT_NEAR(bottom[0], 26, 2);
  EXPECT_NEAR(bottom[2], 153, 2);
}

TEST(DecodeMosaic, DarkFrameStaysMonoUnlessColourIsForced) {
  const auto file = test::fitsU16(test::mosaicOf(stripes(), "RGGB"), [](test::FitsWriter& w) {
    w.str("BAYERPAT", "RGGB");
    w.str("IMAGETYP", "Dark Frame");
  });

  const Decoded automatic = decodeFits(file, linearView());
  ASSERT_EQ(automatic.status, Status::Ok);
  EXPECT_FALSE(automatic.info.cfa);
  EXPECT_EQ(automatic.image.width, 96u);
  for (size_t i = 0; i < automatic.image.pixels.size(); i += 3) {
    ASSERT_EQ(automatic.image.pixels[i], automatic.image.pixels[i + 1]);
    ASSERT_EQ(automatic.image.pixels[i], automatic.image.pixels[i + 2]);
  }

  DecodeOptions colour = linearView();
  colour.cfaMode = CfaMode::DeclaredOrDetected;
  const Decoded forced = decodeFits(file, colour);
  ASSERT_EQ(forced.status, Status::Ok);
  EXPECT_TRUE(forced.info.cfa);
  expectStripes(forced, "always colour");

  DecodeOptions mono = linearView();
  mono.cfaMode = CfaMode::Never;
  const auto light = test::fitsU16(test::mosaicOf(stripes(), "RGGB"),
                                   [](test::FitsWriter& w) { w.str("BAYERPAT", "RGGB"); });
  const Decoded never = decodeFits(light, mono);
  ASSERT_EQ(never.status, Status::Ok);
  EXPECT_FALSE(never.info.cfa);
}

TEST(DecodeMosaic, AlwaysColourProbesUndeclaredMosaics) {
  DecodeOptions colour = linearView();
  colour.cfaMode = CfaMode::DeclaredOrDetected;
  // Balanced stripes average out to grey under every filter; a red cast makes the
  // filters differ as a real sky does.
  Frame scene = stripes();
  for (uint32_t y = 0; y < scene.height; ++y)
    for (uint32_t x = 0; x < scene.width; ++x) scene.at(0, x, y) += 0.1f;
  const Decoded mosaic = decodeFits(test::fitsU16(test::mosaicOf(scene, "RGGB")), colour);
  ASSERT_EQ(mosaic.status, Status::Ok);
  EXPECT_TRUE(mosaic.info.cfa);
  const uint8_t* red = mosaic.px(8, 12);
  const uint8_t* blue = mosaic.px(40, 12);
  EXPECT_NEAR(red[0], 179, 2);
  EXPECT_NEAR(red[1], 26, 2);
  EXPECT_NEAR(blue[0], 51, 2);
  EXPECT_NEAR(blue[2], 153, 2);

  test::SkyModel flat;
  flat.background = 0.3f;
  flat.blobPeak = 0;
  const Decoded grey = decodeFits(test::fitsU16(test::linearSky(96, 48, flat)), colour);
  ASSERT_EQ(grey.status, Status::Ok);
  EXPECT_FALSE(grey.info.cfa);
}

TEST(DecodeSize, FollowsTheSizeRules) {
  struct Case {
    const char* what;
    uint32_t width, height;
    uint32_t maxSize;
    bool mosaic;
    uint64_t memoryLimit;
    uint32_t wantW, wantH;
  };
  const uint64_t kDefault = DecodeOptions().reducerMemoryLimit;
  const Case cases[] = {
      {"smaller than the limit keeps its size", 100, 50, 256, false, kDefault, 100, 50},
      {"landscape", 600, 400, 256, false, kDefault, 256, 171},
      {"portrait", 400, 600, 256, false, kDefault, 171, 256},
      {"maxSize 0 is 1", 600, 400, 0, false, kDefault, 1, 1},
      // More than 16 : 1: at least 16 pixels across, so that a spectrum shows.
      {"very flat is drawn 16 rows high", 2000, 3, 256, false, kDefault, 256, 16},
      {"a spectrum of one row", 4000, 1, 256, false, kDefault, 256, 16},
      {"a column", 1, 3000, 256, false, kDefault, 16, 256},
      {"small and long", 100, 2, 256, false, kDefault, 100, 16},
      {"17 : 1", 340, 20, 256, false, kDefault, 256, 16},
      {"16 : 1 keeps its aspect", 512, 32, 256, false, kDefault, 256, 16},
      {"no more than maxSize across", 4000, 1, 8, false, kDefault, 8, 8},
      {"a long mosaic", 4000, 2, 256, true, kDefault, 256, 16},
      {"mosaic cells are half the pixels", 200, 100, 256, true, kDefault, 100, 50},
      // Accumulator of 256 x 171 needs 525312 bytes; a quarter of it halves both sides.
      {"shrunk to fit the accumulator", 600, 400, 256, false, 8 * 256 + 525312 / 4, 128, 85},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Frame f(c.width, c.height, 1, 0.2f);
    const std::vector<uint8_t> bytes = test::encodeFrame(f, SampleFormat::UInt8, false);
    ImageDesc desc = test::describeFrame(f, SampleFormat::UInt8, false);
    if (c.mosaic) {
      desc.cfaPattern = "RGGB";
      desc.cfaWidth = desc.cfaHeight = 2;
    }
    DecodeOptions opts;
    opts.maxSize = c.maxSize;
    opts.reducerMemoryLimit = c.memoryLimit;
    const Decoded d = decode(bytes, desc, opts);
    ASSERT_EQ(d.status, Status::Ok);
    EXPECT_EQ(d.image.width, c.wantW);
    EXPECT_EQ(d.image.height, c.wantH);
    EXPECT_EQ(d.image.pixels.size(), size_t{c.wantW} * c.wantH * 3);
  }
}

// A caller that scales the picture itself keeps the frame's shape.
TEST(DecodeSize, NoShortSideWantedKeepsTheAspect) {
  const Frame f(4000, 1, 1, 0.2f);
  const std::vector<uint8_t> bytes = test::encodeFrame(f, SampleFormat::UInt8, false);
  DecodeOptions opts;
  opts.minShortSide = 0;
  const Decoded d = decode(bytes, test::describeFrame(f, SampleFormat::UInt8, false), opts);
  ASSERT_EQ(d.status, Status::Ok);
  EXPECT_EQ(d.image.width, 256u);
  EXPECT_EQ(d.image.height, 1u);
}

// The rows (or columns) of a very long image are repeated, never invented: every row of a
// spectrum's picture is the one row it has.
TEST(DecodeSize, ALongImageRepeatsItsRowsOrColumns) {
  for (const bool tall : {false, true}) {
    SCOPED_TRACE(tall ? "a column" : "a row");
    const uint32_t n = 3000;
    Frame f(tall ? 1 : n, tall ? n : 1);
    for (uint32_t i = 0; i < n; ++i) f.values[i] = 0.1f + 0.8f * static_cast<float>(i) / n;
    const std::vector<uint8_t> bytes = test::encodeFrame(f, SampleFormat::UInt16, false);
    const ImageDesc desc = test::describeFrame(f, SampleFormat::UInt16, false);
    const Decoded d = decode(bytes, desc, linearView());
    ASSERT_EQ(d.status, Status::Ok);
    ASSERT_EQ(tall ? d.image.width : d.image.height, 16u);
    for (uint32_t y = 0; y < d.image.height; ++y)
      for (uint32_t x = 0; x < d.image.width; ++x)
        ASSERT_EQ(d.px(x, y)[0], tall ? d.px(0, y)[0] : d.px(x, 0)[0]) << x << "," << y;
    // The gradient runs along the long side.
    const int first = d.px(0, 0)[0];
    const int last = tall ? d.px(0, d.image.height - 1)[0] : d.px(d.image.width - 1, 0)[0];
    EXPECT_NEAR(first, 26, 2);
    EXPECT_NEAR(last, 230, 2);
  }
}

TEST(DecodeBudget, ZeroTimeStillGivesAFilledPicture) {
  const Frame sky = test::linearSky(600, 400, starField());
  Budget budget;
  budget.timeMs = 0;
  const Decoded d = decodeFits(test::fitsU16(sky), DecodeOptions(), budget);
  ASSERT_EQ(d.status, Status::TimeBudget);
  EXPECT_TRUE(d.info.exhausted);
  ASSERT_EQ(d.image.width, 256u);
  ASSERT_EQ(d.image.height, 171u);
  EXPECT_LT(d.info.rowsRead, 400u);
  // Rows never read are filled from the rows that were: no black band anywhere.
  for (uint32_t y = 0; y < d.image.height; ++y) {
    SCOPED_TRACE(y);
    EXPECT_GT(d.rowMean(y), 20);
  }
}

TEST(DecodeBudget, FirstPassReadsNineRowsBeforeSkipping) {
  // 40 x 400 at 10 x 100 with the time spent from the start: bands of four rows, the
  // first pass reads row 2 of each of the first nine bands, then skips ahead.
  const Frame sky = test::linearSky(40, 400, test::SkyModel());
  const auto bytes = test::encodeFrame(sky, SampleFormat::UInt8, false);
  MemoryReader inner(bytes.data(), bytes.size());
  test::CountingReader counting(inner);
  DecodeOptions opts;
  opts.maxSize = 100;
  Budget budget;
  budget.timeMs = 0;
  const Decoded d =
      decode(counting, test::describeFrame(sky, SampleFormat::UInt8, false), opts, budget);
  ASSERT_EQ(d.status, Status::TimeBudget);
  ASSERT_GE(counting.reads.size(), 10u);
  for (uint64_t band = 0; band < 9; ++band)
    EXPECT_EQ(counting.reads[band].first / 40, 4 * band + 2);
  EXPECT_GT(counting.reads[9].first / 40, 4u * 10 + 2);
}

TEST(DecodeBudget, ZeroTimeFirstPassStillReachesTheLastRow) {
  // A vertical ramp from 0.1 to 0.9 shown 48 rows high: the last output row must show the
  // bottom of the frame (byte 230), not a copy of a row higher up. The first pass is cut
  // only after the first millisecond, so a decode that took longer cannot show it.
  struct Case {
    const char* what;
    uint32_t width, height;
    bool mosaic;
  };
  for (const Case& c : {Case{"mono", 16, 96, false}, Case{"mosaic", 32, 192, true}}) {
    SCOPED_TRACE(c.what);
    Frame ramp(c.width, c.height);
    for (uint32_t y = 0; y < c.height; ++y)
      for (uint32_t x = 0; x < c.width; ++x)
        ramp.at(0, x, y) = 0.1f + 0.8f * static_cast<float>(y) / static_cast<float>(c.height - 1);
    const auto bytes = test::encodeFrame(ramp, SampleFormat::UInt16, false);
    ImageDesc desc = test::describeFrame(ramp, SampleFormat::UInt16, false);
    if (c.mosaic) {
      desc.cfaPattern = "RGGB";
      desc.cfaWidth = desc.cfaHeight = 2;
    }
    DecodeOptions opts = linearView();
    opts.maxSize = 48;
    Budget budget;
    budget.timeMs = 0;
    const Decoded d = decode(bytes, desc, opts, budget);
    ASSERT_EQ(d.status, Status::TimeBudget);
    ASSERT_EQ(d.image.height, 48u);
    EXPECT_EQ(d.info.cfa, c.mosaic);
    EXPECT_LT(d.info.outputRowsDone, 48u);  // rows were skipped
    if (d.info.elapsedMs > 0) GTEST_SKIP() << "the decode took over a millisecond here";
    for (uint32_t ch = 0; ch < 3; ++ch) EXPECT_NEAR(d.px(4, 47)[ch], 230, 2) << "channel " << ch;
  }
}

TEST(DecodeBudget, CancelledBeforeAnyRowIsRead) {
  const Frame sky = test::linearSky(64, 48, starField());
  const auto bytes = test::encodeFrame(sky, SampleFormat::UInt16, false);
  MemoryReader inner(bytes.data(), bytes.size());
  test::CountingReader counting(inner);
  std::atomic<bool> cancel{true};
  Budget budget = generousBudget();
  budget.cancel = &cancel;
  DecodeOptions opts;
  opts.cfaMode = CfaMode::DeclaredOrDetected;  // the mosaic probe would read rows too
  const Decoded d =
      decode(counting, test::describeFrame(sky, SampleFormat::UInt16, false), opts, budget);
  EXPECT_EQ(d.status, Status::Canceled);
  EXPECT_TRUE(counting.reads.empty());
}

// Sets the flag during its third read, as a preview that disappears while it decodes.
class CancellingReader final : public Reader {
 public:
  CancellingReader(Reader& inner, std::atomic<bool>& flag) : inner_(inner), flag_(flag) {}
  uint64_t size() const override { return inner_.size(); }
  bool read(uint64_t offset, void* dst, size_t len) override {
    if (++reads == 3) flag_.store(true, std::memory_order_release);
    return inner_.read(offset, dst, len);
  }
  size_t reads = 0;

 private:
  Reader& inner_;
  std::atomic<bool>& flag_;
};

TEST(DecodeBudget, CancelledWhileReadingStopsAtTheNextCheck) {
  // The flag is read before every batch of 16 rows, and before every row pair of a mosaic.
  struct Case {
    const char* what;
    bool mosaic;
    size_t maxReads;
  };
  for (const Case& c : {Case{"mono", false, 16}, Case{"mosaic", true, 4}}) {
    SCOPED_TRACE(c.what);
    const Frame sky = test::linearSky(64, 400, test::SkyModel());
    const auto bytes = test::encodeFrame(sky, SampleFormat::UInt8, false);
    ImageDesc desc = test::describeFrame(sky, SampleFormat::UInt8, false);
    if (c.mosaic) {
      desc.cfaPattern = "RGGB";
      desc.cfaWidth = desc.cfaHeight = 2;
    }
    MemoryReader inner(bytes.data(), bytes.size());
    std::atomic<bool> cancel{false};
    CancellingReader reader(inner, cancel);
    Budget budget = generousBudget();
    budget.cancel = &cancel;
    DecodeOptions opts;
    opts.maxSize = 100;
    const Decoded d = decode(reader, desc, opts, budget);
    EXPECT_EQ(d.status, Status::Canceled);
    EXPECT_GE(reader.reads, 3u);
    EXPECT_LE(reader.reads, c.maxReads);
  }
}

// A 100 x 2000 vertical ramp shown at 10 x 200: each output row covers ten source rows.
struct Ramp {
  Frame frame{100, 2000};
  Ramp() {
    for (uint32_t y = 0; y < frame.height; ++y)
      for (uint32_t x = 0; x < frame.width; ++x) frame.at(0, x, y) = level(y);
  }
  static float level(uint32_t y) { return 0.1f + 0.8f * static_cast<float>(y) / 1999.0f; }
};

TEST(DecodeBudget, ByteBudgetSkipsRowsAndFillsThem) {
  const Frame flat(100, 2000, 1, 0.5f);
  const auto bytes = test::encodeFrame(flat, SampleFormat::UInt8, false);
  DecodeOptions opts = linearView();
  opts.maxSize = 200;
  Budget budget = generousBudget();
  budget.maxBytes = 6000;  // 60 of the 200 output rows
  const Decoded d =
      decode(bytes, test::describeFrame(flat, SampleFormat::UInt8, false), opts, budget);
  ASSERT_EQ(d.status, Status::TimeBudget);
  EXPECT_TRUE(d.info.exhausted);
  EXPECT_TRUE(d.info.subsampled);
  EXPECT_LT(d.info.outputRowsDone, 200u);
  EXPECT_GE(d.info.outputRowsDone, 24u);
  EXPECT_LT(d.info.bytesRead, 200000u / 2);
  for (size_t i = 0; i < d.image.pixels.size(); ++i) ASSERT_NEAR(d.image.pixels[i], 128, 1) << i;
}

TEST(DecodeBudget, PartialPictureIsRebuiltAtTheRowsTruePositions) {
  const Ramp ramp;
  const auto bytes = test::encodeFrame(ramp.frame, SampleFormat::UInt8, false);
  DecodeOptions opts = linearView();
  opts.maxSize = 200;
  opts.completePartial = true;
  Budget budget = generousBudget();
  budget.maxBytes = 6000;
  const Decoded d =
      decode(bytes, test::describeFrame(ramp.frame, SampleFormat::UInt8, false), opts, budget);
  ASSERT_EQ(d.status, Status::TimeBudget);
  ASSERT_EQ(d.image.height, 200u);
  EXPECT_TRUE(d.info.completed);
  // With one sample per band the first row of each band is read: output row y shows source
  // row 10 y, and rebuilt rows lie on the same straight ramp.
  for (uint32_t y = 0; y < 200; ++y) {
    SCOPED_TRACE(y);
    EXPECT_NEAR(d.px(5, y)[0], Ramp::level(10 * y) * 255.0f, 2.0f);
  }
}

TEST(DecodeBudget, UnlimitedBudgetReadsEveryRowOnce) {
  const Frame sky = test::linearSky(40, 40, test::SkyModel());
  const auto bytes = test::encodeFrame(sky, SampleFormat::UInt8, false);
  const ImageDesc desc = test::describeFrame(sky, SampleFormat::UInt8, false);
  for (uint32_t group : {0u, 3u}) {
    SCOPED_TRACE(testing::Message() << "rowGroup " << group);
    MemoryReader inner(bytes.data(), bytes.size());
    test::CountingReader counting(inner);
    DecodeOptions opts;
    opts.maxSize = 4;
    opts.rowGroup = group;
    const Decoded d = decode(counting, desc, opts, generousBudget());
    ASSERT_EQ(d.status, Status::Ok);
    EXPECT_FALSE(d.info.exhausted);
    EXPECT_FALSE(d.info.subsampled);
    EXPECT_EQ(d.info.passes, 10u);
    EXPECT_EQ(d.info.rowsRead, 40u);
    EXPECT_EQ(d.info.bytesRead, 1600u);
    std::multiset<uint64_t> rows;
    for (auto [offset, len] : counting.reads) {
      EXPECT_EQ(len, 40u);
      rows.insert(offset / 40);
    }
    ASSERT_EQ(rows.size(), 40u);
    for (uint64_t y = 0; y < 40; ++y) EXPECT_EQ(rows.count(y), 1u) << "row " << y;
  }
}

TEST(DecodeBudget, PassesReadTheMiddleOfEachBandFirst) {
  // 40 rows in 4 bands of 10: the first pass reads row 5 of each band, the next row 6.
  const Frame sky = test::linearSky(40, 40, test::SkyModel());
  const auto bytes = test::encodeFrame(sky, SampleFormat::UInt8, false);
  const ImageDesc desc = test::describeFrame(sky, SampleFormat::UInt8, false);
  struct Case {
    uint32_t passLimit;
    std::vector<uint64_t> rows;
  };
  const Case cases[] = {{1, {5, 15, 25, 35}}, {2, {5, 15, 25, 35, 6, 16, 26, 36}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.passLimit);
    MemoryReader inner(bytes.data(), bytes.size());
    test::CountingReader counting(inner);
    DecodeOptions opts;
    opts.maxSize = 4;
    opts.passLimit = c.passLimit;
    const Decoded d = decode(counting, desc, opts, generousBudget());
    ASSERT_EQ(d.status, Status::Ok);
    EXPECT_EQ(d.info.passes, c.passLimit);
    EXPECT_EQ(d.info.outputRowsDone, 4u);
    std::vector<uint64_t> rows;
    for (auto [offset, len] : counting.reads) rows.push_back(offset / 40);
    EXPECT_EQ(rows, c.rows);
  }
}

// A source where every read takes at least `ms` (3 by default), as over a slow network
// share; with `slowReads`, only that many first reads do. Rows are 40 bytes in the frames
// it serves.
class SlowReader final : public Reader {
 public:
  explicit SlowReader(Reader& inner, int ms = 3, size_t slowReads = SIZE_MAX)
      : inner_(inner), ms_(ms), slowReads_(slowReads) {}
  uint64_t size() const override { return inner_.size(); }
  bool read(uint64_t offset, void* dst, size_t len) override {
    if (rows.size() < slowReads_) std::this_thread::sleep_for(std::chrono::milliseconds(ms_));
    rows.push_back(offset / 40);
    return inner_.read(offset, dst, len);
  }
  std::vector<uint64_t> rows;

 private:
  Reader& inner_;
  int ms_;
  size_t slowReads_;
};

// A source that takes a plan of reads (as a decompressing one does) and records both.
class PlanRecordingReader final : public Reader {
 public:
  explicit PlanRecordingReader(Reader& inner) : inner_(inner) {}
  uint64_t size() const override { return inner_.size(); }
  bool read(uint64_t offset, void* dst, size_t len) override {
    reads.push_back(offset);
    lengths.insert(len);
    return inner_.read(offset, dst, len);
  }
  bool takesReadPlan() const override { return true; }
  void planReads(const std::vector<uint64_t>& offsets, size_t len) override {
    plan = offsets;
    planLength = len;
    ++plans;
  }
  std::vector<uint64_t> reads, plan;
  std::set<size_t> lengths;
  size_t planLength = 0;
  int plans = 0;

 private:
  Reader& inner_;
};

// The plan announced before the passes is the reads that follow, in order, for planes,
// mosaics and row groups; a byte budget that ends a pass early reads a prefix of it.
TEST(DecodeBudget, PlannedReadsAreTheReadsInTheirOrder) {
  struct Case {
    const char* what;
    uint32_t channels;
    bool mosaic;
    uint32_t rowGroup, passLimit;
    uint64_t maxBytes, spent;  // of 40-byte rows; spent by an earlier decode
    bool whole;                // every planned read is made
  } cases[] = {
      {"one plane, every pass", 1, false, 0, 0, 40 * 240, 0, true},
      {"three planes", 3, false, 0, 0, 40 * 3 * 150, 0, true},
      {"mosaic rows in pairs", 1, true, 0, 0, 40 * 240, 0, true},
      // Rows of three use up the budget before the planned passes end.
      {"groups of three in the first pass", 1, false, 3, 0, 40 * 240, 0, false},
      {"a pass limit", 1, false, 0, 2, 40 * 240, 0, true},
      {"the budget ends a later pass", 1, false, 0, 0, 40 * 240, 40 * 50, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 40 x 600 at 1 x 20: bands of 30 rows, several samples each.
    const Frame sky = test::linearSky(40, 600, test::SkyModel());
    Frame f(40, 600, c.channels);
    for (uint32_t ch = 0; ch < c.channels; ++ch)
      for (uint32_t y = 0; y < 600; ++y)
        for (uint32_t x = 0; x < 40; ++x) f.at(ch, x, y) = sky.at(0, x, y);
    const std::vector<uint8_t> bytes = test::encodeFrame(f, SampleFormat::UInt8, false);
    ImageDesc desc = test::describeFrame(f, SampleFormat::UInt8, false);
    if (c.mosaic) {
      desc.cfaPattern = "RGGB";
      desc.cfaWidth = desc.cfaHeight = 2;
    }
    MemoryReader inner(bytes.data(), bytes.size());
    PlanRecordingReader source(inner);
    DecodeOptions opts;
    opts.maxSize = c.mosaic ? 10 : 20;
    opts.rowGroup = c.rowGroup;
    opts.passLimit = c.passLimit;
    opts.fileOrder = false;
    Budget budget = generousBudget();
    budget.maxBytes = c.maxBytes;
    budget.bytesRead = c.spent;
    const Decoded d = decode(source, desc, opts, budget);
    ASSERT_TRUE(d.status == Status::Ok || d.status == Status::TimeBudget) << statusText(d.status);
    ASSERT_EQ(source.plans, 1);
    EXPECT_EQ(source.planLength, 40u);
    EXPECT_EQ(source.lengths, std::set<size_t>{40});
    ASSERT_GT(d.info.passes, 1u);
    ASSERT_LE(source.reads.size(), source.plan.size());
    EXPECT_TRUE(std::equal(source.reads.begin(), source.reads.end(), source.plan.begin()));
    if (c.whole)
      EXPECT_EQ(source.reads.size(), source.plan.size());
    else
      EXPECT_LT(source.reads.size(), source.plan.size());
  }
}

TEST(DecodeBudget, NoAutomaticPassStartsThatTheTimeLeftCannotHold) {
  // 40 x 40 at 4 x 4: a pass is 4 reads of at least 10 ms, so the first pass uses more
  // than half of the 68 ms reading allowance and a second pass would not fit in the rest.
  const Frame sky = test::linearSky(40, 40, test::SkyModel());
  const auto bytes = test::encodeFrame(sky, SampleFormat::UInt8, false);
  MemoryReader inner(bytes.data(), bytes.size());
  SlowReader slow(inner, 10);
  DecodeOptions opts;
  opts.maxSize = 4;
  Budget budget;
  budget.timeMs = 80;
  const Decoded d =
      decode(slow, test::describeFrame(sky, SampleFormat::UInt8, false), opts, budget);
  ASSERT_TRUE(d.status == Status::Ok || d.status == Status::TimeBudget) << statusText(d.status);
  EXPECT_EQ(d.info.passes, 1u);
  EXPECT_EQ(slow.rows, (std::vector<uint64_t>{5, 15, 25, 35}));
  EXPECT_TRUE(d.info.hurried);  // with time to spare, the later passes read every row
}

TEST(DecodeBudget, SlowRowsAreReadInGroupsOfThreeInTheFirstPassOnly) {
  // 40 x 600 at 1 x 20: bands of 30 rows, and a byte budget of 60 rows gives three samples
  // per band, ten rows apart. The first pass reads row 10 of each band.
  const Frame sky = test::linearSky(40, 600, test::SkyModel());
  const auto bytes = test::encodeFrame(sky, SampleFormat::UInt8, false);
  MemoryReader inner(bytes.data(), bytes.size());
  SlowReader slow(inner);
  DecodeOptions opts;
  opts.maxSize = 20;
  opts.passLimit = 2;
  Budget budget = generousBudget();
  budget.maxBytes = 2400;
  const Decoded d =
      decode(slow, test::describeFrame(sky, SampleFormat::UInt8, false), opts, budget);
  ASSERT_EQ(d.status, Status::Ok);
  std::vector<uint64_t> want;
  for (uint64_t band = 0; band < 16; ++band) want.push_back(30 * band + 10);  // first batch
  for (uint64_t band = 16; band < 20; ++band)  // measured slow: groups of three
    for (uint64_t i = 0; i < 3; ++i) want.push_back(30 * band + 10 + i);
  for (uint64_t band = 0; band < 20; ++band) want.push_back(30 * band + 20);  // second pass
  EXPECT_EQ(slow.rows, want);
}

// The report says the clock shaped the picture exactly when a decision on the time budget
// or on the source's measured pace read other rows than time to spare would have. Sleeps
// only ever lengthen a read, so each case holds on a machine of any speed or load.
TEST(DecodeBudget, HurriedOnlyWhenTheClockChoseTheRows) {
  // 40 x 600 at 2 x 20: bands of 30 rows.
  const Frame sky = test::linearSky(40, 600, test::SkyModel());
  const auto bytes = test::encodeFrame(sky, SampleFormat::UInt8, false);
  const ImageDesc desc = test::describeFrame(sky, SampleFormat::UInt8, false);
  struct Case {
    const char* what;
    uint32_t timeMs;
    uint64_t maxBytes;  // 0: none
    int readMs;         // each of the first slowReads reads waits this long
    size_t slowReads;
    uint32_t rowGroup, passLimit;
    bool exhausted, hurried;
  };
  const Case cases[] = {
      {"time to spare", 600000, 0, 0, 0, 0, 0, false, false},
      // Three samples a band; rows grouped by a measured pace would read others.
      {"a byte budget cuts the passes short", 600000, 2400, 0, 0, 1, 0, true, false},
      {"slow at first: rows grouped, yet every row read", 600000, 0, 3, 16, 0, 0, false, false},
      // Fifteen samples a band, two rows apart: a group of rows reads one that single rows skip.
      {"slow rows grouped where the byte budget samples", 600000, 12000, 3, SIZE_MAX, 0, 2, false,
       true},
      {"no time: the first pass skips rows", 0, 0, 0, 0, 0, 0, true, true},
      {"a slow source outruns a short budget", 80, 0, 10, SIZE_MAX, 1, 0, true, true},
  };
  Decoded spare;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryReader inner(bytes.data(), bytes.size());
    SlowReader source(inner, c.readMs, c.slowReads);
    DecodeOptions opts = linearView();
    opts.maxSize = 20;
    opts.rowGroup = c.rowGroup;
    opts.passLimit = c.passLimit;
    Budget budget;
    budget.timeMs = c.timeMs;
    budget.maxBytes = c.maxBytes;
    const Decoded d = decode(source, desc, opts, budget);
    ASSERT_EQ(d.status, c.exhausted ? Status::TimeBudget : Status::Ok) << statusText(d.status);
    EXPECT_EQ(d.info.exhausted, c.exhausted);
    EXPECT_EQ(d.info.hurried, c.hurried);
    if (spare.image.pixels.empty()) spare = d;
    // Every row read without hurry: the picture of time to spare, whatever the pace.
    if (!c.exhausted && !c.hurried) {
      EXPECT_TRUE(d.image.pixels == spare.image.pixels);
    }
  }
}

TEST(DecodeBudget, LaterPassesStopWhenTheSharedByteBudgetRunsOut) {
  // 100 x 400 at 25 x 100: the byte budget affords two samples per band, but an earlier
  // decode on the same budget already used 10000 of its 25000 bytes.
  const Frame sky = test::linearSky(100, 400, test::SkyModel());
  const auto bytes = test::encodeFrame(sky, SampleFormat::UInt8, false);
  const ImageDesc desc = test::describeFrame(sky, SampleFormat::UInt8, false);
  Budget budget = generousBudget();
  budget.maxBytes = 25000;
  budget.bytesRead = 10000;
  DecodeOptions opts;
  opts.maxSize = 100;

  opts.passLimit = 2;
  const Decoded fixed = decode(bytes, desc, opts, budget);
  ASSERT_EQ(fixed.status, Status::TimeBudget);
  EXPECT_EQ(fixed.info.passes, 2u);
  EXPECT_GT(fixed.info.rowsRead, 100u);
  EXPECT_LT(fixed.info.rowsRead, 200u);

  // Without a fixed pass count the second pass is not started: it would not fit.
  opts.passLimit = 0;
  const Decoded automatic = decode(bytes, desc, opts, budget);
  ASSERT_EQ(automatic.status, Status::Ok);
  EXPECT_EQ(automatic.info.passes, 1u);
  EXPECT_EQ(automatic.info.rowsRead, 100u);
}

TEST(DecodeBudget, LargePicturesGetFourTimesTheByteBudgetInEveryCheck) {
  const Frame f(1200, 1000, 1, 0.4f);
  const auto bytes = test::encodeFrame(f, SampleFormat::UInt8, false);
  DecodeOptions opts;
  opts.maxSize = 600;
  Budget budget = generousBudget();
  budget.maxBytes = 400000;  // a third of the image; four times that covers it
  const Decoded d = decode(bytes, test::describeFrame(f, SampleFormat::UInt8, false), opts, budget);
  ASSERT_EQ(d.status, Status::Ok);
  EXPECT_FALSE(d.info.exhausted);
  EXPECT_FALSE(d.info.subsampled);
  EXPECT_EQ(d.info.rowsRead, 1000u);
}

TEST(DecodeBudget, NarrowRowsFromMemoryDecodeCompletely) {
  // Rows so short that the time per row measures below a microsecond.
  const Frame sky = test::linearSky(64, 4000, test::SkyModel());
  const auto bytes = test::encodeFrame(sky, SampleFormat::UInt8, false);
  Budget budget;
  budget.timeMs = 60000;
  const Decoded d =
      decode(bytes, test::describeFrame(sky, SampleFormat::UInt8, false), DecodeOptions(), budget);
  ASSERT_EQ(d.status, Status::Ok);
  EXPECT_EQ(d.info.rowsRead, 4000u);
}

// The time left for reading rows is never negative, never more than the budget, never under
// a quarter of it, and never grows with a longer setup: whatever the two inputs.
TEST(DecodePacing, ReadingAllowanceNeverWrapsAround) {
  const uint32_t times[] = {0, 1, 7, 1500, 4000, 60000, UINT32_MAX / 2, UINT32_MAX};
  const uint32_t setups[] = {0, 1, 100, 3500, 2000000, UINT32_MAX};
  for (const uint32_t timeMs : times) {
    int64_t previous = INT64_MAX;
    for (const uint32_t setupMs : setups) {
      SCOPED_TRACE(testing::Message() << timeMs << " ms, setup " << setupMs);
      const int64_t allowance = readingAllowanceMs(timeMs, setupMs);
      EXPECT_GE(allowance, int64_t{timeMs} / 4);
      EXPECT_LE(allowance, int64_t{timeMs});
      EXPECT_LE(allowance, previous);
      previous = allowance;
    }
  }
  // A setup that took no time leaves most of the budget: some of it is kept for the end.
  EXPECT_GT(readingAllowanceMs(4000, 0), 3000);
  EXPECT_LT(readingAllowanceMs(4000, 0), 4000);
}

TEST(DecodePacing, FirstPassAdvanceSpreadsWhatIsAffordable) {
  struct Case {
    const char* what;
    PassPace pace;
    uint32_t remaining;
    uint32_t want;
  };
  const Case cases[] = {
      {"no time measured yet: every row affordable", {1000000, 0, 16, 0, 0, 0}, 200, 1},
      {"rows faster than a microsecond", {1000000, 5, 100, 0, 0, 0}, 200, 1},
      {"50 of 200 rows affordable in time", {1000, 500, 50, 0, 0, 0}, 200, 4},
      {"allowance spent", {1000, 1000, 50, 0, 0, 0}, 100, 12},
      {"10 of 100 rows affordable in bytes", {1000000, 0, 16, 10000, 9000, 100}, 100, 10},
      {"byte budget overdrawn by an earlier decode", {1000000, 0, 16, 1000, 1500, 10}, 100, 12},
      {"never past the last row", {1000, 1000, 50, 0, 0, 0}, 2, 1},
      {"enough bytes for the rest", {1000000, 0, 16, 10000, 0, 100}, 50, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(firstPassAdvance(c.pace, c.remaining), c.want);
  }
}

// A main image of 400 x 300 at level 0.3 and an embedded thumbnail at level 0.7, so the
// picture tells which block was decoded.
struct WithThumbnail {
  std::vector<uint8_t> file;
  ImageDesc desc;

  WithThumbnail(uint32_t tw, uint32_t th) {
    const Frame main(400, 300, 1, 0.3f);
    file = test::encodeFrame(main, SampleFormat::UInt8, false);
    desc = test::describeFrame(main, SampleFormat::UInt8, false);
    const Frame thumb(tw, th, 1, 0.7f);
    desc.hasThumbnail = true;
    desc.thumbnail = test::describeFrame(thumb, SampleFormat::UInt8, false).image;
    desc.thumbnail.location = Location::Embedded;
    desc.thumbnail.data = test::encodeFrame(thumb, SampleFormat::UInt8, false);
  }
};

TEST(DecodeThumbnail, UsedWhenLargeEnoughOrForced) {
  struct Case {
    const char* what;
    uint32_t tw, th;
    bool allow, force;
    bool wantThumbnail;
    uint32_t wantW, wantH;
  };
  const Case cases[] = {
      {"smaller on both sides: main image", 200, 150, true, false, false, 256, 192},
      {"forced", 200, 150, true, true, true, 200, 150},
      {"as wide as the output", 300, 150, true, false, true, 256, 128},
      {"not allowed", 300, 150, false, false, false, 256, 192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WithThumbnail t(c.tw, c.th);
    DecodeOptions opts = linearView();
    opts.allowThumbnail = c.allow;
    opts.forceThumbnail = c.force;
    const Decoded d = decode(t.file, t.desc, opts);
    ASSERT_EQ(d.status, Status::Ok);
    EXPECT_EQ(d.info.usedThumbnail, c.wantThumbnail);
    EXPECT_EQ(d.image.width, c.wantW);
    EXPECT_EQ(d.image.height, c.wantH);
    EXPECT_NEAR(d.medianLevel(), c.wantThumbnail ? 179 : 77, 1);
  }
}

TEST(DecodeThumbnail, UnreadableThumbnailGivesWayToTheMainImage) {
  struct Case {
    const char* what;
    void (*spoil)(PixelBlock&);
  };
  const Case cases[] = {
      {"no embedded bytes", [](PixelBlock& t) { t.data.clear(); }},
      {"fewer bytes than its rows", [](PixelBlock& t) { t.data.resize(t.data.size() / 2); }},
      {"attachment past the end of the file",
       [](PixelBlock& t) {
         t.location = Location::Attachment;
         t.position = 1u << 30;
       }},
      {"compressed bytes that do not decompress",
       [](PixelBlock& t) {
         t.codec = Codec::Zlib;
         t.uncompressedSize = 2 * t.data.size();
       }},
      {"unknown sample format",
       [](PixelBlock& t) { t.sampleFormat = static_cast<SampleFormat>(11); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WithThumbnail t(300, 150);
    c.spoil(t.desc.thumbnail);
    const Decoded d = decode(t.file, t.desc, linearView());
    ASSERT_EQ(d.status, Status::Ok);
    EXPECT_FALSE(d.info.usedThumbnail);
    EXPECT_EQ(d.image.width, 256u);
    EXPECT_EQ(d.image.height, 192u);
    EXPECT_NEAR(d.medianLevel(), 77, 1);
  }
}

TEST(DecodeLayout, InterleavedChannelsMatchPlanarOnes) {
  const Frame scene = stripes(60, 40);
  const auto planar = test::encodeFrame(scene, SampleFormat::UInt16, true);
  const auto interleaved = test::encodeFrame(scene, SampleFormat::UInt16, true, true);
  ImageDesc desc = test::describeFrame(scene, SampleFormat::UInt16, true);
  const Decoded a = decode(planar, desc, linearView());
  desc.image.interleaved = true;
  const Decoded b = decode(interleaved, desc, linearView());
  ASSERT_EQ(a.status, Status::Ok);
  ASSERT_EQ(b.status, Status::Ok);
  expectStripes(b, "interleaved");
  EXPECT_EQ(a.image.pixels, b.image.pixels);
  EXPECT_EQ(b.info.rowsRead, 40u);  // one read per row holds all three channels
}

TEST(DecodeLayout, CompressedBlockDecodesLikeTheRawOne) {
  const Frame sky = test::linearSky(64, 48, starField());
  const auto raw = test::encodeFrame(sky, SampleFormat::UInt16, false);
  ImageDesc desc = test::describeFrame(sky, SampleFormat::UInt16, false);
  const Decoded plain = decode(raw, desc);

  std::vector<uint8_t> packed(compressBound(static_cast<uLong>(raw.size())));
  uLongf packedLen = static_cast<uLongf>(packed.size());
  ASSERT_EQ(compress2(packed.data(), &packedLen, raw.data(), static_cast<uLong>(raw.size()), 6),
            Z_OK);
  packed.resize(packedLen);
  std::vector<uint8_t> file(100, 0);  // the block lies after some header bytes
  file.insert(file.end(), packed.begin(), packed.end());
  desc.image.codec = Codec::Zlib;
  desc.image.position = 100;
  desc.image.size = packed.size();
  desc.image.uncompressedSize = raw.size();
  const Decoded unpacked = decode(file, desc);

  ASSERT_EQ(plain.status, Status::Ok);
  ASSERT_EQ(unpacked.status, Status::Ok);
  EXPECT_TRUE(unpacked.info.fromMemory);
  EXPECT_FALSE(plain.info.fromMemory);
  EXPECT_EQ(plain.image.pixels, unpacked.image.pixels);

  DecodeOptions tight;
  tight.blockByteLimit = packed.size() - 1;
  EXPECT_EQ(decode(file, desc, tight).status, Status::ResourceLimit);
}

TEST(DecodeLayout, BottomUpRowsAreShownFlipped) {
  const Ramp ramp;
  const auto bytes = test::encodeFrame(ramp.frame, SampleFormat::UInt8, false);
  ImageDesc desc = test::describeFrame(ramp.frame, SampleFormat::UInt8, false);
  const Decoded upright = decode(bytes, desc, linearView());
  desc.bottomUp = true;
  const Decoded flipped = decode(bytes, desc, linearView());
  ASSERT_EQ(upright.status, Status::Ok);
  ASSERT_EQ(flipped.status, Status::Ok);
  const uint32_t h = upright.image.height;
  EXPECT_LT(upright.px(0, 0)[0], upright.px(0, h - 1)[0]);
  for (uint32_t y = 0; y < h; ++y) ASSERT_EQ(upright.rowMean(y), flipped.rowMean(h - 1 - y)) << y;
}

TEST(DecodeErrors, ReportsBadBlocksAndFailedReads) {
  const Frame f(32, 16, 1, 0.5f);
  const auto bytes = test::encodeFrame(f, SampleFormat::UInt16, false);
  struct Case {
    const char* what;
    void (*spoil)(ImageDesc&);
    Status want;
  };
  const Case cases[] = {
      {"zero width", [](ImageDesc& d) { d.image.width = 0; }, Status::Malformed},
      {"zero channels", [](ImageDesc& d) { d.image.channels = 0; }, Status::Malformed},
      {"no sample format", [](ImageDesc& d) { d.image.sampleFormat = SampleFormat::None; },
       Status::Malformed},
      {"unknown sample format",
       [](ImageDesc& d) { d.image.sampleFormat = static_cast<SampleFormat>(11); },
       Status::Unsupported},
      {"rows beyond the end of the data", [](ImageDesc& d) { d.image.height = 17; },
       Status::Malformed},
      {"rows start too late", [](ImageDesc& d) { d.image.position = 2; }, Status::Malformed},
      {"row size overflows", [](ImageDesc& d) { d.image.width = uint64_t{1} << 62; },
       Status::ResourceLimit},
      {"embedded block without bytes", [](ImageDesc& d) { d.image.location = Location::Embedded; },
       Status::Unsupported},
      {"row longer than the accumulator takes",
       [](ImageDesc& d) {
         d.image.width = 100001;
         d.image.height = 1;
       },
       Status::ResourceLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageDesc desc = test::describeFrame(f, SampleFormat::UInt16, false);
    c.spoil(desc);
    std::vector<uint8_t> data = bytes;
    if (desc.image.width == 100001) data.resize(200002);
    EXPECT_EQ(decode(data, desc).status, c.want);
  }

  test::BrokenReader failing(bytes.size());
  EXPECT_EQ(decode(failing, test::describeFrame(f, SampleFormat::UInt16, false), DecodeOptions(),
                   generousBudget())
                .status,
            Status::ReadError);
}

}  // namespace
}  // namespace sv
