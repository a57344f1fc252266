// Cubes of more planes than colour or a few channels (spectral planes, time series): the
// first plane is shown in grey, and the details say which of how many.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/failure.h"
#include "core/decode/decode.h"
#include "core/details/metadata.h"
#include "core/image/image_desc.h"
#include "core/io/reader.h"
#include "core/open/open_image.h"
#include "tests/support/fits_writer.h"
#include "tests/support/temp_dir.h"

namespace sv {
namespace {

constexpr uint32_t kSide = 64;

// Plane 0 is bright on its left half, every other plane on its right half, so the picture
// tells which plane it shows.
// Axes after the first two as given (their product is the plane count); CTYPE3 when not
// empty.
std::vector<uint8_t> cubeOf(const std::vector<uint64_t>& axes, const std::string& ctype3 = "") {
  uint64_t planes = 1;
  for (size_t i = 2; i < axes.size(); ++i) planes *= axes[i];
  std::vector<uint16_t> v;
  for (uint64_t p = 0; p < planes; ++p)
    for (uint32_t y = 0; y < kSide; ++y)
      for (uint32_t x = 0; x < kSide; ++x) {
        const bool bright = (x < kSide / 2) == (p == 0);
        v.push_back(static_cast<uint16_t>((bright ? 20000 : 3000) + (x * 7 + y * 13) % 97));
      }
  test::FitsWriter w;
  w.primary(16, axes).card("BZERO", 32768);
  if (!ctype3.empty()) w.str("CTYPE3", ctype3);
  return w.end().unsigned16(v).bytes();
}

std::vector<uint8_t> cube(uint64_t planes) {
  return cubeOf({kSide, kSide, planes});
}

struct Shown {
  Status open = Status::Malformed, decode = Status::Malformed;
  ImageDesc desc;
  Rgb8Image image;
};

Shown show(Reader& r) {
  Shown s;
  s.open = openImage(r, s.desc, -1);
  if (s.open != Status::Ok) return s;
  DecodeOptions opts;
  opts.maxSize = kSide;
  Budget budget;
  budget.timeMs = 600000;
  s.decode = decodeThumbnail(r, s.desc, opts, budget, s.image, nullptr);
  return s;
}

int level(const Rgb8Image& im, uint32_t x, uint32_t y) {
  return im.pixels[(size_t{y} * im.width + x) * 3];
}

TEST(FitsCube, MorePlanesThanChannelsShowsTheFirstInGrey) {
  for (uint64_t planes : {17u, 30u, 200u}) {
    SCOPED_TRACE(planes);
    const std::vector<uint8_t> file = cube(planes);
    MemoryReader r(file.data(), file.size());
    const Shown s = show(r);
    ASSERT_EQ(s.open, Status::Ok);
    EXPECT_EQ(s.desc.image.channels, 1u);
    EXPECT_EQ(s.desc.planes, planes);
    ASSERT_EQ(s.decode, Status::Ok);
    ASSERT_EQ(s.image.width, kSide);
    EXPECT_GT(level(s.image, 8, 32), level(s.image, kSide - 8, 32) + 60);
    for (size_t i = 0; i < s.image.pixels.size(); i += 3) {
      ASSERT_EQ(s.image.pixels[i], s.image.pixels[i + 1]);
      ASSERT_EQ(s.image.pixels[i], s.image.pixels[i + 2]);
    }
    EXPECT_EQ(extractMetadata(s.desc).dimensions(),
              "64 x 64, plane 1 of " + std::to_string(planes));
  }
}

TEST(FitsCube, ColourAndFewChannelsStayAsTheyWere) {
  for (uint64_t planes : {3u, 16u}) {
    SCOPED_TRACE(planes);
    const std::vector<uint8_t> file = cube(planes);
    MemoryReader r(file.data(), file.size());
    const Shown s = show(r);
    ASSERT_EQ(s.open, Status::Ok);
    EXPECT_EQ(s.desc.image.channels, planes);
    EXPECT_EQ(s.desc.planes, 0u);
    EXPECT_EQ(extractMetadata(s.desc).dimensions(), "64 x 64");
  }
}

// Three planes are colour only when nothing names the axis as something else; a named
// axis of frequency, velocity, wavelength, Stokes parameters or detector chips gives its
// first plane in grey, as a long cube does. Four planes unnamed stay as they were (the
// first three in colour): nothing says what they are.
TEST(FitsCube, OnlyAColourAxisGivesColour) {
  struct Case {
    uint64_t planes;
    const char* ctype3;
    bool colour;
  } cases[] = {
      {3, "", true},      {3, "RGB", true},     {3, "COLOR", true},
      {3, "FREQ", false}, {3, "VRAD", false},   {3, "VELO-LSR", false},
      {3, "WAVE", false}, {4, "STOKES", false}, {4, "GROUP_NUMBER", false},
      {2, "FREQ", false}, {4, "", true},        {16, "FREQ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.planes) + " planes, CTYPE3 '" + c.ctype3 + "'");
    const std::vector<uint8_t> file = cubeOf({kSide, kSide, c.planes}, c.ctype3);
    MemoryReader r(file.data(), file.size());
    const Shown s = show(r);
    ASSERT_EQ(s.open, Status::Ok);
    ASSERT_EQ(s.decode, Status::Ok);
    bool grey = true;
    for (size_t i = 0; i < s.image.pixels.size(); i += 3)
      grey = grey && s.image.pixels[i] == s.image.pixels[i + 1] &&
             s.image.pixels[i] == s.image.pixels[i + 2];
    if (c.colour) {
      EXPECT_EQ(s.desc.image.channels, c.planes);
      EXPECT_EQ(s.desc.planes, 0u);
      EXPECT_FALSE(grey);
      EXPECT_EQ(extractMetadata(s.desc).dimensions(), "64 x 64");
    } else {
      EXPECT_EQ(s.desc.image.channels, 1u);
      EXPECT_EQ(s.desc.planes, c.planes);
      EXPECT_TRUE(grey);
      EXPECT_GT(level(s.image, 8, 32), level(s.image, kSide - 8, 32) + 60);  // the first plane
      EXPECT_EQ(extractMetadata(s.desc).dimensions(),
                "64 x 64, plane 1 of " + std::to_string(c.planes));
    }
  }
}

// Trailing axes of length 1 (a Stokes axis of one plane from CASA) leave the image as it is;
// a fourth axis that is longer is still refused with its reason.
TEST(FitsCube, TrailingAxesOfLengthOneAreTheImage) {
  struct Case {
    std::vector<uint64_t> axes;
    const char* ctype3;
    uint32_t channels;
    uint64_t planes;
  } cases[] = {
      {{kSide, kSide, 1}, "", 1, 0},        {{kSide, kSide, 1, 1}, "", 1, 0},
      {{kSide, kSide, 1, 1, 1}, "", 1, 0},  {{kSide, kSide, 3, 1}, "", 3, 0},
      {{kSide, kSide, 7, 1}, "FREQ", 1, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.axes.size()) + " axes, " + std::to_string(c.axes[2]) + " planes");
    const std::vector<uint8_t> file = cubeOf(c.axes, c.ctype3);
    MemoryReader r(file.data(), file.size());
    const Shown s = show(r);
    ASSERT_EQ(s.open, Status::Ok) << failureReason(s.open);
    ASSERT_EQ(s.decode, Status::Ok);
    EXPECT_EQ(s.desc.image.width, kSide);
    EXPECT_EQ(s.desc.image.height, kSide);
    EXPECT_EQ(s.desc.image.channels, c.channels);
    EXPECT_EQ(s.desc.planes, c.planes);
    EXPECT_GT(level(s.image, 8, 32), level(s.image, kSide - 8, 32) + 60);
  }
  const std::vector<uint8_t> file = cubeOf({kSide, kSide, 1, 2});
  MemoryReader r(file.data(), file.size());
  ImageDesc desc;
  EXPECT_EQ(openImage(r, desc, -1), Status::Unsupported);
  EXPECT_STREQ(failureReason(Status::Unsupported),
               "header 1 has 4 axes; Skyvane reads images of two or three");
}

TEST(FitsCube, ACubeCutShortIsRefused) {
  // Only the first plane is drawn, but a file that lost planes is damaged all the same.
  std::vector<uint8_t> file = cube(30);
  file.resize(file.size() - 2880 * 4);
  MemoryReader r(file.data(), file.size());
  ImageDesc desc;
  EXPECT_NE(openImage(r, desc, -1), Status::Ok);
}

// fpack keeps the axes: a compressed image of four axes whose last has length 1 is read as
// its plain twin is.
TEST(FitsCube, ATileCompressedImageWithATrailingAxisOfOne) {
  if (std::system("command -v fpack >/dev/null 2>&1") != 0) GTEST_SKIP() << "fpack not installed";
  test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string plain = dir / "stokes.fits", packed = dir / "stokes.fits.fz";
  ASSERT_TRUE(test::writeFile(plain, cubeOf({kSide, kSide, 5, 1}, "FREQ")));
  const std::string pack = "fpack -O '" + packed + "' '" + plain + "' 2>/dev/null";
  ASSERT_EQ(std::system(pack.c_str()), 0);
  FileReader a, b;
  ASSERT_TRUE(a.open(plain.c_str()));
  ASSERT_TRUE(b.open(packed.c_str()));
  const Shown want = show(a), got = show(b);
  ASSERT_EQ(want.decode, Status::Ok);
  ASSERT_EQ(got.open, Status::Ok) << failureReason(got.open);
  ASSERT_EQ(got.decode, Status::Ok);
  EXPECT_EQ(got.desc.planes, 5u);
  EXPECT_EQ(got.image.pixels, want.image.pixels);
}

TEST(FitsCube, ATileCompressedCubeShowsTheSameFirstPlane) {
  if (std::system("command -v fpack >/dev/null 2>&1") != 0) GTEST_SKIP() << "fpack not installed";
  test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string plain = dir / "cube.fits", packed = dir / "cube.fits.fz";
  ASSERT_TRUE(test::writeFile(plain, cube(30)));
  const std::string pack = "fpack -O '" + packed + "' '" + plain + "' 2>/dev/null";
  ASSERT_EQ(std::system(pack.c_str()), 0);
  FileReader a, b;
  ASSERT_TRUE(a.open(plain.c_str()));
  ASSERT_TRUE(b.open(packed.c_str()));
  const Shown want = show(a), got = show(b);
  ASSERT_EQ(want.decode, Status::Ok);
  ASSERT_EQ(got.decode, Status::Ok);
  EXPECT_EQ(got.desc.planes, 30u);
  EXPECT_EQ(got.image.pixels, want.image.pixels);
}

}  // namespace
}  // namespace sv
