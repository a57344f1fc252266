#include "core/pixels/classify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/broken_reader.h"
#include "tests/support/synthetic_sky.h"

namespace sv {
namespace {

using test::Frame;

ImageDesc withKeywords(std::vector<Keyword> keywords) {
  ImageDesc desc;
  desc.keywords = std::move(keywords);
  return desc;
}

TEST(FrameType, ReadsImagetypThenFrame) {
  struct Case {
    const char* what;
    std::vector<Keyword> keywords;
    bool calibration, nonPictorial;
  };
  const Case cases[] = {
      {"dark frame", {{"IMAGETYP", "'Dark Frame'", ""}}, true, true},
      {"light, but FRAME says bias",
       {{"IMAGETYP", "'Light'", ""}, {"FRAME", "'Bias'", ""}},
       true,
       true},
      {"flat field", {{"IMAGETYP", "'Flat Field'", ""}}, false, true},
      {"dark flat with an underscore", {{"IMAGETYP", "'DARK_FLAT'", ""}}, true, true},
      {"zero in FRAME only", {{"frame", "'ZERO'", ""}}, true, true},
      {"light frame", {{"IMAGETYP", "'Light Frame'", ""}}, false, false},
      {"empty value", {{"IMAGETYP", "''", ""}}, false, false},
      {"no frame keywords", {{"OBJECT", "'Dark Nebula'", ""}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ImageDesc desc = withKeywords(c.keywords);
    EXPECT_EQ(isCalibrationFrame(desc), c.calibration);
    EXPECT_EQ(declaredNonPictorialFrame(desc), c.nonPictorial);
  }
}

TEST(FrameType, SeparatorsBetweenWordsAreIgnored) {
  const char* const words[] = {"darkflat"};
  for (const char* value : {"'DarkFlat'", "'Dark Flat'", "'DARK_FLAT'", "'dark-flat'"}) {
    SCOPED_TRACE(value);
    EXPECT_TRUE(frameTypeContainsAny(withKeywords({{"IMAGETYP", value, ""}}), words, 1));
  }
  EXPECT_FALSE(frameTypeContainsAny(withKeywords({{"IMAGETYP", "'Flat Dark'", ""}}), words, 1));
}

TEST(CfaChannels, AcceptsOneRedTwoGreensOneBlue) {
  struct Case {
    const char* pattern;
    bool ok;
    int map[4];
  };
  const Case cases[] = {
      {"RGGB", true, {0, 1, 1, 2}},
      {"BGGR", true, {2, 1, 1, 0}},
      {"GRBG", true, {1, 0, 2, 1}},
      {"GBRG", true, {1, 2, 0, 1}},
      {"RGBG", true, {0, 1, 2, 1}},
      {"rggb", false, {}},
      {"RRGB", false, {}},
      {"RGG", false, {}},
      {"RGGBR", false, {}},
      {"RGGX", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    int map[4] = {9, 9, 9, 9};
    ASSERT_EQ(cfaChannels(c.pattern, map), c.ok);
    if (!c.ok) continue;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(map[i], c.map[i]) << i;
  }
}

struct Raw {
  std::vector<uint8_t> bytes;
  PixelBlock block;
};

Raw rawOf(const Frame& f) {
  Raw r;
  r.bytes = test::encodeFrame(f, SampleFormat::UInt16, true);
  r.block = test::describeFrame(f, SampleFormat::UInt16, true).image;
  return r;
}

// A sky of level 0.2 seen through an RGGB mosaic, with a colour cast: red 0.2 + cast,
// blue 0.2 - cast (0.3 and 0.1 by default).
Frame castMosaic(uint32_t w, uint32_t h, float cast = 0.1f) {
  Frame rgb(w, h, 3, 0.2f);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      rgb.at(0, x, y) = 0.2f + cast;
      rgb.at(2, x, y) = 0.2f - cast;
    }
  return test::mosaicOf(rgb, "RGGB");
}

TEST(MosaicProbe, TellsMosaicsFromGreyFrames) {
  test::SkyModel grey;
  grey.background = 0.3f;
  grey.noise = 0.01f;
  struct Case {
    const char* what;
    Frame frame;
    bool want;
  };
  const Case cases[] = {
      {"mosaic with a colour cast", castMosaic(64, 48), true},
      {"noisy flat grey", test::linearSky(64, 48, grey), false},
      {"black frame", Frame(64, 48, 1, 0.0f), false},
      {"one column pair, eight rows", castMosaic(2, 8), true},
      {"one row pair is enough", castMosaic(64, 2), true},
      {"a single row has no pairs", castMosaic(64, 1), false},
      // Red and blue 3 % apart around the mean pass the probe's 2 % threshold; 1 % does not.
      {"a faint cast", castMosaic(64, 48, 0.003f), true},
      {"a cast below the threshold", castMosaic(64, 48, 0.001f), false},
      {"odd height: no pair runs past the last row", castMosaic(64, 9), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Raw r = rawOf(c.frame);
    MemoryReader reader(r.bytes.data(), r.bytes.size());
    bool mosaic = !c.want;
    ASSERT_EQ(looksLikeMosaic(reader, 0, r.block, mosaic), Status::Ok);
    EXPECT_EQ(mosaic, c.want);
  }
}

TEST(MosaicProbe, FailedReadsAreReportedNotTakenForGrey) {
  Raw cut = rawOf(castMosaic(64, 48));
  cut.bytes.resize(cut.bytes.size() / 4);  // rows below the first quarter are missing
  const Raw whole = rawOf(castMosaic(64, 48));
  Raw unknown = rawOf(castMosaic(64, 48));
  unknown.block.sampleFormat = static_cast<SampleFormat>(11);
  MemoryReader cutReader(cut.bytes.data(), cut.bytes.size());
  test::BrokenReader broken(whole.bytes.size());
  MemoryReader unknownReader(unknown.bytes.data(), unknown.bytes.size());
  struct Case {
    const char* what;
    Reader* reader;
    const PixelBlock* block;
    Status want;
  };
  const Case cases[] = {
      {"rows past the end of the file", &cutReader, &cut.block, Status::Truncated},
      {"a failing disk", &broken, &whole.block, Status::ReadError},
      {"unknown sample format: nothing to probe", &unknownReader, &unknown.block, Status::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool mosaic = true;
    EXPECT_EQ(looksLikeMosaic(*c.reader, 0, *c.block, mosaic), c.want);
    EXPECT_FALSE(mosaic);
  }

  // The decision passes the probe's failure on instead of choosing grey.
  ImageDesc desc;
  desc.image = whole.block;
  bool cfa = true;
  int map[4];
  EXPECT_EQ(chooseCfa(desc, CfaMode::DeclaredOrDetected, broken, 0, cfa, map), Status::ReadError);
  EXPECT_FALSE(cfa);
}

TEST(ColourFilterDecision, FollowsModeFrameTypeAndPattern) {
  struct Case {
    const char* what;
    CfaMode mode;
    const char* pattern;  // declared 2x2 pattern, or null
    const char* imagetyp;
    bool mosaicData;
    bool want;
    int map[4];
    uint32_t width = 64, height = 48;
  };
  // The settings' names for the modes.
  constexpr CfaMode kAutomatic = CfaMode::Declared;
  constexpr CfaMode kColour = CfaMode::DeclaredOrDetected;
  constexpr CfaMode kMono = CfaMode::Never;
  const Case cases[] = {
      {"automatic, declared", kAutomatic, "BGGR", "Light", true, true, {2, 1, 1, 0}},
      {"automatic, dark frame", kAutomatic, "RGGB", "Dark", true, false, {}},
      {"automatic, no pattern", kAutomatic, nullptr, "Light", true, false, {}},
      {"always colour, dark frame", kColour, "GRBG", "Dark", true, true, {1, 0, 2, 1}},
      {"always colour, probed mosaic", kColour, nullptr, "Light", true, true, {0, 1, 1, 2}},
      {"always colour, probed grey", kColour, nullptr, "Light", false, false, {}},
      {"always colour, pattern fails", kColour, "RRGB", "Light", true, false, {}},
      {"always mono", kMono, "RGGB", "Light", true, false, {}},
      {"always colour, too small to probe", kColour, nullptr, "Light", true, false, {}, 64, 7},
      {"declared, one pixel wide", kAutomatic, "RGGB", "Light", true, false, {}, 1, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Raw r =
        rawOf(c.mosaicData ? castMosaic(c.width, c.height) : Frame(c.width, c.height, 1, 0.3f));
    ImageDesc desc;
    desc.image = r.block;
    desc.keywords = {{"IMAGETYP", std::string("'") + c.imagetyp + "'", ""}};
    if (c.pattern) {
      desc.cfaPattern = c.pattern;
      desc.cfaWidth = desc.cfaHeight = 2;
    }
    MemoryReader reader(r.bytes.data(), r.bytes.size());
    int map[4] = {9, 9, 9, 9};
    bool cfa = !c.want;
    ASSERT_EQ(chooseCfa(desc, c.mode, reader, 0, cfa, map), Status::Ok);
    ASSERT_EQ(cfa, c.want);
    if (!c.want) continue;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(map[i], c.map[i]) << i;
  }

  // A pattern is declared only as a 2 x 2 cell.
  const Raw r = rawOf(castMosaic(64, 48));
  ImageDesc desc;
  desc.image = r.block;
  desc.cfaPattern = "RGGB";
  desc.cfaWidth = 4;
  desc.cfaHeight = 2;
  MemoryReader reader(r.bytes.data(), r.bytes.size());
  int map[4];
  bool cfa = true;
  EXPECT_EQ(chooseCfa(desc, CfaMode::Declared, reader, 0, cfa, map), Status::Ok);
  EXPECT_FALSE(cfa);
}

}  // namespace
}  // namespace sv
