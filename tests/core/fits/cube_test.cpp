// Cubes of more planes than colour or a few channels (spectral planes, time series): the
// first plane is shown in grey, and the details say which of how many.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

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
std::vector<uint8_t> cube(uint64_t planes) {
  std::vector<uint16_t> v;
  for (uint64_t p = 0; p < planes; ++p)
    for (uint32_t y = 0; y < kSide; ++y)
      for (uint32_t x = 0; x < kSide; ++x) {
        const bool bright = (x < kSide / 2) == (p == 0);
        v.push_back(static_cast<uint16_t>((bright ? 20000 : 3000) + (x * 7 + y * 13) % 97));
      }
  test::FitsWriter w;
  w.primary(16, {kSide, kSide, planes}).card("BZERO", 32768);
  return w.end().unsigned16(v).bytes();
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

TEST(FitsCube, ACubeCutShortIsRefused) {
  // Only the first plane is drawn, but a file that lost planes is damaged all the same.
  std::vector<uint8_t> file = cube(30);
  file.resize(file.size() - 2880 * 4);
  MemoryReader r(file.data(), file.size());
  ImageDesc desc;
  EXPECT_NE(openImage(r, desc, -1), Status::Ok);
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
