// Real files written by capture and processing programs, decoded with the thumbnail
// defaults.
#include <gtest/gtest.h>

#include "tests/support/sample_files.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/decode/decode.h"
#include "core/open/open_image.h"

namespace sv {
namespace {

namespace fs = std::filesystem;

fs::path samplesDir() {
  return fs::path(SV_SHARED_SAMPLES);
}

struct Picture {
  Status status = Status::Malformed;
  Rgb8Image image;
  DecodeInfo info;
};

Picture thumbnailOf(const fs::path& path) {
  Picture p;
  FileReader reader;
  if (!reader.open(path.c_str())) return p;
  ImageDesc desc;
  p.status = openImage(reader, desc, -1);
  if (p.status != Status::Ok) return p;
  DecodeOptions opts;
  Budget budget;
  budget.timeMs = 60000;
  budget.maxBytes = 134217728;
  p.status = decodeThumbnail(reader, desc, opts, budget, p.image, &p.info);
  return p;
}

// Mean and spread of the green bytes.
void levels(const Rgb8Image& image, double& mean, double& spread) {
  const size_t n = image.pixels.size() / 3;
  double sum = 0, sq = 0;
  for (size_t i = 0; i < n; ++i) sum += image.pixels[3 * i + 1];
  mean = sum / static_cast<double>(n);
  for (size_t i = 0; i < n; ++i) {
    const double d = image.pixels[3 * i + 1] - mean;
    sq += d * d;
  }
  spread = std::sqrt(sq / static_cast<double>(n));
}

TEST(DecodeSamples, SkyFramesComeOutStretched) {
  SV_SKIP_WITHOUT_SAMPLES(!fs::is_directory(samplesDir()), "no samples folder at " << samplesDir());
  struct Case {
    const char* file;
    uint32_t width, height;
    bool cfa;
  };
  const Case cases[] = {
      {"fits/seestar-s50_ngc7023_10s_bayer-grbg_u16.fit", 144, 256, true},
      {"fits/siril106_seestar_bayer-grbg_f32.fit", 144, 256, true},
      {"fits/siril106_seestar_debayered_rgb-cube_u16.fit", 144, 256, false},
      {"fits/siril106_seestar_rgb-cube_f32_crop.fit", 256, 228, false},
      {"fits/siril132_qhy268m_mono_u16_funpacked.fit", 256, 156, false},
      {"fits/maximdl410_apogee_mono_u16_sip-wcs.fits", 100, 50, false},
      {"fits/eso-midas_i16_bscale-bzero.fits", 256, 256, false},
      {"fits/iraf_hst-wfpc2_mef_4xIMAGE_i16.fits", 40, 40, false},
      {"xisf/libxisf0213_seestar_cfa-grbg_u16_uncompressed.xisf", 144, 256, true},
      {"xisf/libxisf0213_seestar_cfa-grbg_u16_zstd-sh.xisf", 144, 256, true},
      {"xisf/pi186_xisf-image-gray-256x256-16bits-zlib.xisf", 256, 256, false},
      {"xisf/pi186_xisf-image-gray-256x256-16bits-zlib_sh.xisf", 256, 256, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Picture p = thumbnailOf(samplesDir() / c.file);
    ASSERT_EQ(p.status, Status::Ok);
    EXPECT_EQ(p.image.width, c.width);
    EXPECT_EQ(p.image.height, c.height);
    EXPECT_EQ(p.info.cfa, c.cfa);
    double mean = 0, spread = 0;
    levels(p.image, mean, spread);
    EXPECT_GT(mean, 30);   // neither black ...
    EXPECT_LT(mean, 140);  // ... nor washed out
    EXPECT_GT(spread, 3);  // and not flat: stars and noise show
  }
}

TEST(DecodeSamples, OneMosaicFrameGivesOnePictureInEveryContainer) {
  SV_SKIP_WITHOUT_SAMPLES(!fs::is_directory(samplesDir()), "no samples folder at " << samplesDir());
  const Picture fits =
      thumbnailOf(samplesDir() / "fits/seestar-s50_ngc7023_10s_bayer-grbg_u16.fit");
  ASSERT_EQ(fits.status, Status::Ok);
  // Each container maps the stored integers to 0..1 its own way (BZERO folded in, or the
  // natural range), so values may differ in their last bits; where the stretch is steep
  // that moves a cell by one step of the lookup table (a few grey levels).
  for (const char* file : {"xisf/libxisf0213_seestar_cfa-grbg_u16_uncompressed.xisf",
                           "xisf/libxisf0213_seestar_cfa-grbg_u16_zstd-sh.xisf",
                           "fits/siril106_seestar_bayer-grbg_f32.fit"}) {
    SCOPED_TRACE(file);
    const Picture other = thumbnailOf(samplesDir() / file);
    ASSERT_EQ(other.status, Status::Ok);
    ASSERT_EQ(other.image.pixels.size(), fits.image.pixels.size());
    int worst = 0;
    size_t moved = 0;
    for (size_t i = 0; i < fits.image.pixels.size(); ++i) {
      const int d = std::abs(int{other.image.pixels[i]} - int{fits.image.pixels[i]});
      worst = std::max(worst, d);
      if (d > 1) ++moved;
    }
    EXPECT_LE(worst, 8);
    EXPECT_LT(moved, fits.image.pixels.size() / 1000);
  }
}

}  // namespace
}  // namespace sv
