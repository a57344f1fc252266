#include "core/image/image_desc.h"
#include "core/open/open_image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fits_writer.h"
#include "tests/support/status_printer.h"

namespace sv {
namespace {

TEST(ImageDescNames, CoverEveryValueAndFallBack) {
  EXPECT_STREQ(containerName(Container::Unknown), "unknown");
  EXPECT_STREQ(containerName(Container::Xisf), "XISF");
  EXPECT_STREQ(containerName(Container::Fits), "FITS");
  EXPECT_STREQ(containerName(Container::LumoraProject), "Lumora project");
  EXPECT_STREQ(containerName(Container::Ser), "SER");
  EXPECT_STREQ(containerName(static_cast<Container>(5)), "unknown");

  EXPECT_STREQ(colorSpaceName(ColorSpace::Gray), "Gray");
  EXPECT_STREQ(colorSpaceName(ColorSpace::RGB), "RGB");
  EXPECT_STREQ(colorSpaceName(ColorSpace::CIELab), "CIELab");
  EXPECT_STREQ(colorSpaceName(static_cast<ColorSpace>(3)), "Gray");

  const std::pair<Codec, const char*> codecs[] = {
      {Codec::None, "none"},   {Codec::Zlib, "zlib"}, {Codec::LZ4, "lz4"},
      {Codec::LZ4HC, "lz4hc"}, {Codec::Zstd, "zstd"}, {static_cast<Codec>(5), "none"},
  };
  for (const auto& [codec, name] : codecs) EXPECT_STREQ(codecName(codec), name);
}

TEST(SampleFormats, NamesSizesAndLookupAgree) {
  struct Case {
    const char* name;
    uint32_t value;
    unsigned bytes;
  };
  const Case cases[] = {
      {"UInt8", 1, 1}, {"UInt16", 2, 2}, {"UInt32", 3, 4}, {"UInt64", 4, 8},  {"Int8", 5, 1},
      {"Int16", 6, 2}, {"Int32", 7, 4},  {"Int64", 8, 8},  {"Float32", 9, 4}, {"Float64", 10, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SampleFormat f = static_cast<SampleFormat>(c.value);
    EXPECT_STREQ(sampleFormatName(f), c.name);
    EXPECT_EQ(bytesPerSample(f), c.bytes);
    EXPECT_TRUE(isSupportedFormat(f));
    EXPECT_EQ(sampleFormatFromName(spanOf(c.name)), f);
  }
  for (uint32_t v : {0u, 11u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(v);
    SampleFormat f = static_cast<SampleFormat>(v);
    EXPECT_STREQ(sampleFormatName(f), "Unknown");
    EXPECT_EQ(bytesPerSample(f), 0u);
    EXPECT_FALSE(isSupportedFormat(f));
  }
  for (const char* name : {"uint16", "Float16", "UInt16 ", "", "UInt"})
    EXPECT_EQ(sampleFormatFromName(spanOf(name)), SampleFormat::None) << name;
}

// Raw minimum and maximum of each integer type land on 0 and 1; for 32 and 64 bits signed,
// zero and the maximum do.
TEST(NaturalScale, MapsIntegerRangesOntoUnitInterval) {
  struct Case {
    SampleFormat format;
    double rawMin, rawMax;
  };
  const Case cases[] = {
      {SampleFormat::UInt8, 0, 255},
      {SampleFormat::UInt16, 0, 65535},
      {SampleFormat::UInt32, 0, 4294967296.0},
      {SampleFormat::UInt64, 0, 18446744073709551616.0},
      {SampleFormat::Int8, -128, 127},
      {SampleFormat::Int16, -32768, 32767},
      {SampleFormat::Int32, 0, 2147483648.0},
      {SampleFormat::Int64, 0, 9223372036854775808.0},
      {SampleFormat::Float32, 0, 1},
      {SampleFormat::Float64, 0, 1},
      {SampleFormat::None, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(sampleFormatName(c.format));
    float scale = -1, offset = -1;
    naturalScale(c.format, scale, offset);
    auto map = [&](double raw) {
      return raw * static_cast<double>(scale) + static_cast<double>(offset);
    };
    EXPECT_NEAR(map(c.rawMin), 0.0, 1e-6);
    EXPECT_NEAR(map(c.rawMax), 1.0, 1e-6);
  }
}

TEST(ImageDesc, DefaultsAndMove) {
  ImageDesc d;
  for (const PixelBlock* b : {&d.image, &d.thumbnail}) {
    EXPECT_EQ(b->width, 0u);
    EXPECT_EQ(b->channels, 0u);
    EXPECT_EQ(b->sampleFormat, SampleFormat::None);
    EXPECT_EQ(b->location, Location::Unset);
    EXPECT_EQ(b->codec, Codec::None);
    EXPECT_EQ(b->itemSize, 1u);
    EXPECT_EQ(b->scale, 1.0f);
    EXPECT_EQ(b->offset, 0.0f);
  }
  EXPECT_EQ(d.container, Container::Unknown);
  EXPECT_FALSE(d.hasThumbnail);
  EXPECT_FALSE(d.bottomUp);
  EXPECT_EQ(d.imageCount, 0);
  EXPECT_EQ(d.headerBytes, 0u);

  d.keywords.push_back({"OBJECT", "'M 31'", ""});
  d.image.data.assign(1000, 7);
  d.cfaPattern = "RGGB";
  ImageDesc moved;
  moved = std::move(d);
  ASSERT_EQ(moved.keywords.size(), 1u);
  EXPECT_EQ(moved.image.data.size(), 1000u);
  EXPECT_EQ(moved.cfaPattern, "RGGB");
}

TEST(PixelBlock, ExpectedBytesChecksEveryProduct) {
  PixelBlock b;
  b.width = 6000;
  b.height = 4000;
  b.channels = 3;
  b.sampleFormat = SampleFormat::UInt16;
  uint64_t out = 1;
  ASSERT_TRUE(b.expectedBytes(out));
  EXPECT_EQ(out, 144000000u);

  b.sampleFormat = SampleFormat::None;
  out = 1;
  EXPECT_FALSE(b.expectedBytes(out));
  EXPECT_EQ(out, 1u);

  struct Case {
    uint64_t w, h;
    uint32_t c;
    SampleFormat f;
  };
  const Case overflows[] = {
      {UINT64_MAX, 2, 1, SampleFormat::UInt8},
      {4294967296u, 4294967296u, 1, SampleFormat::UInt8},
      {4294967296u, 65536, 65536, SampleFormat::UInt8},
      {4294967296u, 4294967295u, 1, SampleFormat::UInt16},
  };
  for (const Case& c : overflows) {
    b.width = c.w;
    b.height = c.h;
    b.channels = c.c;
    b.sampleFormat = c.f;
    EXPECT_FALSE(b.expectedBytes(out)) << c.w << " x " << c.h << " x " << c.c;
  }
}

TEST(PixelBlock, ReadableOnlyWithEveryDimensionAndAFormat) {
  struct Case {
    const char* what;
    uint64_t w, h;
    uint32_t c;
    SampleFormat f;
    bool want;
  };
  const Case cases[] = {
      {"complete", 400, 300, 3, SampleFormat::UInt16, true},
      {"one pixel", 1, 1, 1, SampleFormat::UInt8, true},
      {"no width", 0, 300, 1, SampleFormat::UInt16, false},
      {"no height", 400, 0, 1, SampleFormat::UInt16, false},
      {"no channels", 400, 300, 0, SampleFormat::UInt16, false},
      {"no sample format", 400, 300, 1, SampleFormat::None, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PixelBlock b;
    b.width = c.w;
    b.height = c.h;
    b.channels = c.c;
    b.sampleFormat = c.f;
    EXPECT_EQ(isBlockReadable(b), c.want);
  }
}

ImageDesc withKeywords(std::vector<Keyword> keywords) {
  ImageDesc d;
  d.keywords = std::move(keywords);
  return d;
}

TEST(ImageDesc, FindsKeywordsIgnoringCaseAndPropertiesExactly) {
  ImageDesc d = withKeywords({{"Object", "'first'", ""}, {"OBJECT", "'second'", ""}});
  d.properties = {{"Observation:Object:Name", "String", "M 31"}};
  ASSERT_NE(d.findKeyword("OBJECT"), nullptr);
  EXPECT_EQ(d.findKeyword("object")->value, "'first'");
  EXPECT_EQ(d.findKeyword("OBJEC"), nullptr);
  EXPECT_EQ(d.findKeyword(nullptr), nullptr);
  ASSERT_NE(d.findProperty("Observation:Object:Name"), nullptr);
  EXPECT_EQ(d.findProperty("observation:object:name"), nullptr);
  EXPECT_EQ(d.findProperty(nullptr), nullptr);
}

TEST(ImageDesc, KeywordValueUnquotesFitsStrings) {
  struct Case {
    std::string stored, want;
  };
  const Case cases[] = {
      {"'M 31    '", "M 31"},
      {"  'M 31'  ", "M 31"},
      {"'Thor''s Helmet'", "Thor's Helmet"},
      {"'a''''b'", "a''b"},
      {"''''", "'"},
      {"''", ""},
      {"'", "'"},
      {"'open", "'open"},
      {" 42 ", "42"},
      {"T", "T"},
      {"it''s", "it''s"},  // unquoted text is left as written
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ImageDesc d = withKeywords({{"OBJECT", c.stored, "comment"}});
    EXPECT_EQ(d.keywordValue("object", "fallback"), c.want);
  }
  ImageDesc none;
  EXPECT_EQ(none.keywordValue("OBJECT", "fallback"), "fallback");
  EXPECT_EQ(none.keywordValue("OBJECT", nullptr), "");
}

TEST(ImageDesc, KeywordDoubleParsesRawValue) {
  ImageDesc d = withKeywords({{"EXPTIME", " 10.5", ""}, {"GAIN", "'120'", ""}});
  double v = 0.0;
  ASSERT_TRUE(d.keywordDouble("exptime", v));
  EXPECT_EQ(v, 10.5);
  v = 3.0;
  EXPECT_FALSE(d.keywordDouble("GAIN", v));  // a quoted number is text
  EXPECT_FALSE(d.keywordDouble("CCD-TEMP", v));
  EXPECT_EQ(v, 3.0);
}

TEST(OpenImage, DispatchesFitsAndRejectsUnknownBytes) {
  test::FitsWriter fw;
  fw.primary(16, {4, 2}).end().zeros(16);
  const std::vector<uint8_t>& fits = fw.bytes();

  ImageDesc desc;
  desc.keywords.push_back({"STALE", "1", ""});
  MemoryReader r(fits.data(), fits.size());
  ASSERT_EQ(openImage(r, desc, -1), Status::Ok);
  EXPECT_EQ(desc.container, Container::Fits);
  EXPECT_EQ(desc.image.width, 4u);
  EXPECT_EQ(desc.findKeyword("STALE"), nullptr);

  std::vector<uint8_t> notFits = fits;
  notFits[29] = 'F';  // SIMPLE = F
  std::vector<uint8_t> text(4000, 'x');
  for (const std::vector<uint8_t>* bytes : {&notFits, &text}) {
    ImageDesc d;
    d.container = Container::Fits;
    d.image.width = 99;
    d.keywords.push_back({"STALE", "1", ""});
    MemoryReader m(bytes->data(), bytes->size());
    EXPECT_EQ(openImage(m, d, -1), Status::NotRecognized);
    EXPECT_EQ(d.container, Container::Unknown);  // reset to the default description
    EXPECT_EQ(d.image.width, 0u);
    EXPECT_TRUE(d.keywords.empty());
  }
  MemoryReader empty(nullptr, 0);
  EXPECT_EQ(openImage(empty, desc, -1), Status::NotRecognized);
}

}  // namespace
}  // namespace sv
