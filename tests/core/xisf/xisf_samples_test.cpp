// Cross-check against real XISF files written by PixInsight and libXISF.
#include <gtest/gtest.h>

#include "tests/support/sample_files.h"

#include <filesystem>
#include <string>

#include "core/image/image_desc.h"
#include "core/io/reader.h"
#include "core/open/open_image.h"

namespace sv {
namespace {

// Both tests skip when this folder is absent, so a checkout without the shared samples still
// passes.
const std::filesystem::path kSamples = std::filesystem::path(SV_SHARED_SAMPLES) / "xisf";

// The values that opening one sample must yield. `shuffle` is what the reader reports for byte
// shuffling, and an empty `cfa` means that no filter pattern is expected.
struct Sample {
  const char* file;
  uint64_t width, height;
  uint32_t channels;
  SampleFormat format;
  ColorSpace colorSpace;
  Location location;
  Codec codec;
  bool shuffle;
  bool thumbnail;
  const char* cfa;
};

constexpr Location kAtt = Location::Attachment;
constexpr Location kEmb = Location::Embedded;
constexpr SampleFormat kU8 = SampleFormat::UInt8;
constexpr SampleFormat kU16 = SampleFormat::UInt16;
constexpr SampleFormat kF32 = SampleFormat::Float32;
constexpr ColorSpace kGray = ColorSpace::Gray;

// The values are those stored in the headers, not those suggested by the file names. The sample
// named gray-256x256-float-32bits is 255 x 255, and the one named rgb-256x256-8bits-compressed
// holds a single gray channel.
const Sample kXisfSamples[] = {
    {"libxisf0213_seestar_cfa-grbg_u16_uncompressed.xisf", 1080, 1920, 1, kU16, kGray, kAtt,
     Codec::None, false, false, "GRBG"},
    {"libxisf0213_seestar_cfa-grbg_u16_zstd-sh.xisf", 1080, 1920, 1, kU16, kGray, kAtt, Codec::Zstd,
     true, false, "GRBG"},
    {"pi186_xisf-image-gray-256x256-16bits-zlib.xisf", 256, 256, 1, kU16, kGray, kAtt, Codec::Zlib,
     false, false, ""},
    {"pi186_xisf-image-gray-256x256-16bits-zlib_sh.xisf", 256, 256, 1, kU16, kGray, kAtt,
     Codec::Zlib, true, false, ""},
    {"pi186_xisf-image-gray-256x256-float-32bits.xisf", 255, 255, 1, kF32, kGray, kAtt, Codec::None,
     false, false, ""},
    {"pi186_xisf-image-rgb-256x256-16bits.xisf", 256, 256, 3, kU16, ColorSpace::RGB, kAtt,
     Codec::None, false, false, ""},
    {"pi186_xisf-image-rgb-256x256-8bits-compressed.xisf", 256, 256, 1, kU8, kGray, kEmb,
     Codec::Zlib, false, false, ""},
    {"pi193_400x300-u16.xisf", 400, 300, 1, kU16, kGray, kAtt, Codec::None, false, true, ""},
    {"pi193_400x300-u16-zstd-shuffle.xisf", 400, 300, 1, kU16, kGray, kEmb, Codec::Zstd, true, true,
     ""},
    {"pi193_400x300-u16-lz4-shuffle.xisf", 400, 300, 1, kU16, kGray, kEmb, Codec::LZ4, true, true,
     ""},
    {"pi193_400x300-u16-lz4hc.xisf", 400, 300, 1, kU16, kGray, kEmb, Codec::LZ4HC, false, true, ""},
    {"pi193_400x300-u16-zlib-shuffle.xisf", 400, 300, 1, kU16, kGray, kEmb, Codec::Zlib, true, true,
     ""},
    {"pi193_400x300-u16-sha256.xisf", 400, 300, 1, kU16, kGray, kAtt, Codec::None, false, true, ""},
    {"pi193_400x300-f32.xisf", 400, 300, 1, kF32, kGray, kAtt, Codec::None, false, true, ""},
    {"pi193_200x150-u16-zstd-shuffle-process-history-display-function-icc-sha1.xisf", 200, 150, 1,
     kU16, kGray, kEmb, Codec::Zstd, true, true, ""},
    {"pi193_40x30-u16-embedded.xisf", 40, 30, 1, kU16, kGray, kEmb, Codec::None, false, true, ""},
    {"pi_libxisf-test_8x10_lz4-sh-embedded.xisf", 8, 10, 1, kU16, kGray, kEmb, Codec::LZ4, true,
     true, ""},
};

// Opens each listed file through the general `openImage` entry point, so format detection is
// checked along with the XISF header reader.
TEST(XisfSamples, OpenWithListedGeometryFormatAndCompression) {
  SV_SKIP_WITHOUT_SAMPLES(!std::filesystem::is_directory(kSamples),
                          "no sample folder at " << kSamples);
  for (const Sample& s : kXisfSamples) {
    SCOPED_TRACE(s.file);
    const std::filesystem::path path = kSamples / s.file;
    // A listed file that is absent fails the test but lets the loop go on to the other samples.
    // The ASSERT lines below end the whole test instead, because nothing after them makes sense
    // without an open file.
    if (!std::filesystem::exists(path)) {
      ADD_FAILURE() << "listed sample missing";
      continue;
    }
    FileReader r;
    ASSERT_TRUE(r.open(path.c_str()));
    ImageDesc d;
    // Index -1 leaves the choice of image to the reader.
    ASSERT_EQ(openImage(r, d, -1), Status::Ok);
    EXPECT_EQ(d.container, Container::Xisf);
    const PixelBlock& b = d.image;
    EXPECT_EQ(b.width, s.width);
    EXPECT_EQ(b.height, s.height);
    EXPECT_EQ(b.channels, s.channels);
    EXPECT_EQ(b.sampleFormat, s.format);
    EXPECT_EQ(b.colorSpace, s.colorSpace);
    EXPECT_EQ(b.location, s.location);
    EXPECT_EQ(b.codec, s.codec);
    EXPECT_EQ(b.byteShuffle, s.shuffle);
    EXPECT_EQ(d.cfaPattern, s.cfa);
    uint64_t expected = 0;
    // The comparisons below need this byte count, so a failure to compute it ends the test. For a
    // 400 x 300 UInt16 gray image it is 400 * 300 * 1 * 2 = 240000.
    ASSERT_TRUE(b.expectedBytes(expected));
    if (s.codec != Codec::None) {
      EXPECT_EQ(b.uncompressedSize, expected);
      // The item size is checked only for shuffled blocks, where it must match the sample width: 2
      // for UInt16.
      if (s.shuffle) {
        EXPECT_EQ(b.itemSize, bytesPerSample(s.format));
      }
    }
    if (s.location == kEmb) {
      // The Data element's content is decoded in full.
      EXPECT_FALSE(b.data.empty());
      if (s.codec == Codec::None) {
        EXPECT_EQ(b.data.size(), expected);
      }
    } else {
      // An attachment is checked by its range alone, which may end exactly at the end of the file
      // but not beyond it.
      EXPECT_LE(b.position + b.size, r.size());
    }
    EXPECT_EQ(d.hasThumbnail, s.thumbnail);
    if (d.hasThumbnail) {
      EXPECT_EQ(d.thumbnail.sampleFormat, kU8);
      if (d.thumbnail.location == kEmb) {
        EXPECT_FALSE(d.thumbnail.data.empty());
      }
    }
  }
}

// The reverse of the test above: a sample added to the folder without a row in `kXisfSamples`
// fails here, so new files can't go unchecked.
TEST(XisfSamples, ListCoversFolder) {
  SV_SKIP_WITHOUT_SAMPLES(!std::filesystem::is_directory(kSamples),
                          "no sample folder at " << kSamples);
  for (const auto& entry : std::filesystem::directory_iterator(kSamples)) {
    if (entry.path().extension() != ".xisf") continue;
    const std::string name = entry.path().filename().string();
    bool listed = false;
    // `name` is a std::string, so this compares the text and not the pointers.
    for (const Sample& s : kXisfSamples) listed = listed || name == s.file;
    EXPECT_TRUE(listed) << name << " has no expected description here";
  }
}

}  // namespace
}  // namespace sv
