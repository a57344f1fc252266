#include "core/measure/measure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/base/failure.h"
#include "core/io/reader.h"
#include "core/open/open_image.h"
#include "tests/support/star_field.h"

namespace sv {
namespace {

using test::FieldSpec;
using test::Profile;
using test::Psf;
using test::StarField;

Status measureBytes(const std::vector<uint8_t>& bytes, FrameMeasures& out, bool keepStars = true) {
  MemoryReader reader(bytes.data(), bytes.size());
  ImageDesc desc;
  if (Status s = openImage(reader, desc, -1); s != Status::Ok) return s;
  MeasureOptions opts;
  opts.keepStars = keepStars;
  return measureImage(reader, desc, opts, out);
}

// From a measured star to a point, in pixels.
double distance(const Star& s, double x, double y) {
  return std::hypot(static_cast<double>(s.x) - x, static_cast<double>(s.y) - y);
}

double median(std::vector<double> v) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// How the detections of a frame match its true stars.
struct Match {
  size_t bright = 0, brightFound = 0;  // isolated true stars of SNR >= 10
  size_t detected = 0, spurious = 0;   // detections, and those near no true star
  std::vector<double> eccBright;       // kept stars of peak SNR >= 50 matched to a true one
};

Match matchStars(const StarField& field, const Psf& psf, const FrameMeasures& m) {
  Match out;
  const double near = std::max(2.0, psf.major());
  const double alone = 4.0 * psf.major() + 8.0;
  for (size_t i = 0; i < field.stars.size(); ++i) {
    const test::TrueStar& t = field.stars[i];
    if (t.snr < 10.0) continue;
    bool isolated =
        t.x > alone && t.y > alone && t.x < field.width - alone && t.y < field.height - alone;
    for (size_t j = 0; j < field.stars.size() && isolated; ++j)
      if (j != i && std::hypot(field.stars[j].x - t.x, field.stars[j].y - t.y) < alone)
        isolated = false;
    if (!isolated) continue;
    ++out.bright;
    for (const Star& s : m.starList)
      if (distance(s, t.x, t.y) < near) {
        ++out.brightFound;
        break;
      }
  }
  for (const Star& s : m.starList) {
    ++out.detected;
    const test::TrueStar* best = nullptr;
    double bestD = 1e30;
    for (const test::TrueStar& t : field.stars) {
      const double d = distance(s, t.x, t.y);
      if (d < bestD) {
        bestD = d;
        best = &t;
      }
    }
    // A detection anywhere on a true star's profile is that star.
    if (!best || bestD > psf.reach()) {
      ++out.spurious;
      continue;
    }
    if (s.fate == StarFate::Kept && best->snr >= 50.0 && bestD < near)
      out.eccBright.push_back(static_cast<double>(s.eccentricity));
  }
  return out;
}

// A mosaic of white stars, or of stars whose colour the filters weigh unevenly: the
// luminance of a cell then leans a little towards its red corner, which makes round stars
// read e ~ 0.1 (b/a 0.99), so round coloured stars are left out of the table.
enum class Mosaic { None, White, Coloured };

struct AccuracyCase {
  const char* name;
  Profile profile;
  double fwhm, beta, eccentricity, angle;
  uint32_t stars, size;
  Mosaic mosaic;
};

class MeasureAccuracy : public ::testing::TestWithParam<AccuracyCase> {};

// Sizes within 5 % of the profile's own, shapes within 0.05, bright stars found, few false.
TEST_P(MeasureAccuracy, MatchesTheStarsDrawn) {
  const AccuracyCase& c = GetParam();
  FieldSpec spec;
  spec.width = spec.height = c.size;
  spec.psf.profile = c.profile;
  spec.psf.fwhm = c.fwhm;
  spec.psf.beta = c.beta;
  spec.psf.eccentricity = c.eccentricity;
  spec.psf.angle = c.angle;
  spec.stars = c.stars;
  spec.seed = static_cast<uint32_t>(c.fwhm * 100 + c.stars);
  StarField field = test::makeStarField(spec);
  const bool mosaic = c.mosaic != Mosaic::None;
  if (c.mosaic == Mosaic::Coloured) field = test::mosaicked(field, 0.8, 1.0, 0.6);
  const std::vector<uint8_t> file = test::starFieldFits(field, [&](test::FitsWriter& w) {
    if (mosaic) w.str("BAYERPAT", "RGGB");
  });
  FrameMeasures m;
  ASSERT_EQ(measureBytes(file, m), Status::Ok);
  EXPECT_EQ(m.cfa, mosaic);
  EXPECT_EQ(m.cell, mosaic ? 2u : 1u);
  ASSERT_GT(m.stars, 10u);

  const double trueHfr = spec.psf.halfFluxRadius();
  const double fwhm = m.fwhm, hfr = m.hfr;
  EXPECT_NEAR(fwhm / c.fwhm, 1.0, 0.05) << "fwhm " << fwhm << " of " << c.fwhm;
  EXPECT_NEAR(hfr / trueHfr, 1.0, 0.05) << "hfr " << hfr << " of " << trueHfr;

  const Match match = matchStars(field, spec.psf, m);
  ASSERT_GT(match.bright, 5u);
  EXPECT_GE(static_cast<double>(match.brightFound), 0.95 * static_cast<double>(match.bright))
      << match.brightFound << " of " << match.bright;
  EXPECT_LE(static_cast<double>(match.spurious), 0.03 * static_cast<double>(match.detected))
      << match.spurious << " of " << match.detected;
  ASSERT_GT(match.eccBright.size(), 3u);
  EXPECT_NEAR(median(match.eccBright), c.eccentricity, 0.05);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, MeasureAccuracy,
    ::testing::Values(
        AccuracyCase{"GaussianSmall", Profile::Gaussian, 2.0, 0, 0.0, 0, 2000, 1400, Mosaic::None},
        AccuracyCase{"GaussianTrailed", Profile::Gaussian, 4.0, 0, 0.7, 0.6, 500, 1024,
                     Mosaic::None},
        AccuracyCase{"GaussianWide", Profile::Gaussian, 8.0, 0, 0.0, 0, 50, 1024, Mosaic::None},
        AccuracyCase{"MoffatRound", Profile::Moffat, 3.0, 3.0, 0.0, 0, 1000, 1200, Mosaic::None},
        AccuracyCase{"MoffatElongated", Profile::Moffat, 6.0, 2.5, 0.5, 2.0, 200, 1024,
                     Mosaic::None},
        AccuracyCase{"MoffatMosaic", Profile::Moffat, 5.0, 4.0, 0.0, 0, 400, 1200, Mosaic::White},
        AccuracyCase{"GaussianMosaic", Profile::Gaussian, 7.0, 0, 0.6, 1.0, 200, 1400,
                     Mosaic::Coloured}),
    [](const ::testing::TestParamInfo<AccuracyCase>& p) { return p.param.name; });

// The fate of the detection nearest each star placed, on a quiet 16-bit sky.
struct ExclusionCase {
  const char* name;
  std::vector<test::TrueStar> stars;  // x, y, peak (ADU above the sky)
  StarFate fate;                      // of the first star
};

class MeasureExclusions : public ::testing::TestWithParam<ExclusionCase> {};

TEST_P(MeasureExclusions, LeavesOutWhatCannotBeMeasured) {
  const ExclusionCase& c = GetParam();
  FieldSpec spec;
  spec.width = spec.height = 256;
  spec.stars = 0;
  spec.psf.fwhm = 3.0;
  StarField field = test::makeStarField(spec);
  for (const test::TrueStar& t : c.stars) test::addStar(field.adu, 256, 256, spec.psf, t);
  FrameMeasures m;
  ASSERT_EQ(measureBytes(test::starFieldFits(field), m), Status::Ok);
  const Star* nearest = nullptr;
  for (const Star& s : m.starList)
    if (!nearest ||
        distance(s, c.stars[0].x, c.stars[0].y) < distance(*nearest, c.stars[0].x, c.stars[0].y))
      nearest = &s;
  ASSERT_NE(nearest, nullptr);
  EXPECT_LT(distance(*nearest, c.stars[0].x, c.stars[0].y), 3.0);
  EXPECT_EQ(nearest->fate, c.fate);
  EXPECT_EQ(m.stars, static_cast<uint32_t>(
                         std::count_if(m.starList.begin(), m.starList.end(),
                                       [](const Star& s) { return s.fate == StarFate::Kept; })));
}

INSTANTIATE_TEST_SUITE_P(
    Stars, MeasureExclusions,
    ::testing::Values(ExclusionCase{"Isolated", {{128.3, 120.6, 3000, 0}}, StarFate::Kept},
                      // Clipped at the format's ceiling.
                      ExclusionCase{"Saturated", {{128.3, 120.6, 200000, 0}}, StarFate::Saturated},
                      ExclusionCase{"AtTheEdge", {{3.2, 120.6, 3000, 0}}, StarFate::Edge},
                      ExclusionCase{"AtTheBottom", {{128.3, 253.5, 3000, 0}}, StarFate::Edge},
                      // Two stars whose profiles touch: one component with two peaks.
                      ExclusionCase{"Pair",
                                    {{128.3, 120.6, 3000, 0}, {134.8, 121.1, 2500, 0}},
                                    StarFate::Blended},
                      // A fainter neighbour inside the aperture.
                      ExclusionCase{"Neighbour",
                                    {{128.3, 120.6, 3000, 0}, {128.1, 129.6, 1500, 0}},
                                    StarFate::Blended}),
    [](const ::testing::TestParamInfo<ExclusionCase>& p) { return p.param.name; });

// Frames without stars measure their sky and report no star, whatever their samples.
TEST(MeasureFrames, FlatAndEmptyFramesHaveNoStars) {
  const struct {
    const char* name;
    float adu;
  } cases[] = {{"black", 0.0f}, {"grey", 1000.0f}, {"white", 65535.0f}};
  for (const auto& c : cases) {
    StarField field;
    field.width = field.height = 64;
    field.adu.assign(64 * 64, c.adu);
    FrameMeasures m;
    ASSERT_EQ(measureBytes(test::starFieldFits(field), m), Status::Ok) << c.name;
    EXPECT_EQ(m.stars, 0u) << c.name;
    EXPECT_EQ(m.detections, 0u) << c.name;
    EXPECT_NEAR(m.background, c.adu / 65535.0f, 1e-4f) << c.name;
    EXPECT_EQ(m.noise, 0.0f) << c.name;
  }
}

// The sky's level and noise come back on the display scale, with stars present.
TEST(MeasureFrames, SkyLevelAndNoise) {
  FieldSpec spec;
  spec.width = spec.height = 512;
  spec.stars = 200;
  const StarField field = test::makeStarField(spec);
  FrameMeasures m;
  ASSERT_EQ(measureBytes(test::starFieldFits(field), m), Status::Ok);
  EXPECT_NEAR(static_cast<double>(m.background) * 65535.0, spec.sky, 0.05 * field.skySigma);
  EXPECT_NEAR(static_cast<double>(m.noise) * 65535.0 / field.skySigma, 1.0, 0.05);
}

TEST(MeasureFrames, TooSmallIsMalformed) {
  StarField field;
  field.width = field.height = 4;
  field.adu.assign(16, 100.0f);
  FrameMeasures m;
  EXPECT_EQ(measureBytes(test::starFieldFits(field), m), Status::Malformed);
}

// A file of the size its header claims, zeros past the header, as a sparse file is.
class SparseReader final : public Reader {
 public:
  SparseReader(std::vector<uint8_t> header, uint64_t size)
      : header_(std::move(header)), size_(size) {}
  uint64_t size() const override { return size_; }
  bool read(uint64_t offset, void* dst, size_t len) override {
    if (offset > size_ || len > size_ - offset) return false;
    bytesRead += len;
    std::memset(dst, 0, len);
    if (offset < header_.size())
      std::memcpy(dst, header_.data() + offset, std::min<uint64_t>(len, header_.size() - offset));
    return true;
  }
  uint64_t bytesRead = 0;

 private:
  std::vector<uint8_t> header_;
  uint64_t size_;
};

// A header that claims 20 GB of pixels is refused before a row is read (reading it would take
// minutes), and the reason says so; a frame within the bound is measured.
TEST(MeasureFrames, ClaimedPixelsBeyondTheBoundAreNotRead) {
  const struct {
    uint64_t side;
    Status status;
  } cases[] = {{100000, Status::ResourceLimit}, {256, Status::Ok}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side);
    test::FitsWriter w;
    w.primary(16, {c.side, c.side}).end();
    const std::vector<uint8_t> header = w.bytes();
    SparseReader reader(header, header.size() + c.side * c.side * 2);
    ImageDesc desc;
    ASSERT_EQ(openImage(reader, desc, -1), Status::Ok);
    const uint64_t headerReads = reader.bytesRead;
    clearFailure();
    FrameMeasures m;
    EXPECT_EQ(measureImage(reader, desc, MeasureOptions(), m), c.status);
    if (c.status == Status::ResourceLimit) {
      EXPECT_EQ(reader.bytesRead, headerReads);
      EXPECT_NE(std::string(failureReason(c.status)).find("MiB measured"), std::string::npos)
          << failureReason(c.status);
    }
  }
}

// Arcseconds per pixel from each way a header gives the scale.
TEST(MeasureFrames, PixelScaleFromTheHeader) {
  const struct {
    const char* name;
    std::vector<std::pair<const char*, double>> cards;
    const char* axis;  // CTYPE1, or null
    double scale;
  } cases[] = {
      {"pixel size and focal length",
       {{"XPIXSZ", 3.76}, {"FOCALLEN", 500.0}},
       nullptr,
       3.76 * 206.265 / 500},
      {"CDELT", {{"CDELT1", -2.5 / 3600}, {"CDELT2", 2.5 / 3600}}, "RA---TAN", 2.5},
      {"CDELT of an axis that is not the sky", {{"CDELT1", 1.0}, {"CDELT2", 1.0}}, "", 0.0},
      {"CD matrix",
       {{"CD1_1", 0.0}, {"CD1_2", 1.2 / 3600}, {"CD2_1", -1.2 / 3600}, {"CD2_2", 0.0}},
       "RA---TAN-SIP",
       1.2},
      {"CD with only a diagonal", {{"CD1_1", 0.8 / 3600}, {"CD2_2", 0.8 / 3600}}, "GLON-CAR", 0.8},
      {"scale kept in PC, CDELT 1",
       {{"CDELT1", 1.0},
        {"CDELT2", 1.0},
        {"PC1_1", -1.5e-4},
        {"PC1_2", 2.0e-6},
        {"PC2_1", 2.0e-6},
        {"PC2_2", 1.5e-4}},
       "RA---TAN",
       std::sqrt(1.5e-4 * 1.5e-4 + 4.0e-12) * 3600},
      {"CDELT with a rotating PC",
       {{"CDELT1", -2.0 / 3600},
        {"CDELT2", 2.0 / 3600},
        {"PC1_1", 0.6},
        {"PC1_2", -0.8},
        {"PC2_1", 0.8},
        {"PC2_2", 0.6}},
       "RA---TAN",
       2.0},
      {"CD wins over CDELT",
       {{"CDELT1", 1.0}, {"CDELT2", 1.0}, {"CD1_1", 1.1 / 3600}, {"CD2_2", 1.1 / 3600}},
       "RA---TAN",
       1.1},
      {"none", {}, nullptr, 0.0},
  };
  for (const auto& c : cases) {
    StarField field;
    field.width = field.height = 16;
    field.adu.assign(256, 500.0f);
    const std::vector<uint8_t> file = test::starFieldFits(field, [&](test::FitsWriter& w) {
      for (const auto& card : c.cards) w.cardDouble(card.first, card.second);
      if (c.axis) w.str("CTYPE1", c.axis);
    });
    MemoryReader reader(file.data(), file.size());
    ImageDesc desc;
    ASSERT_EQ(openImage(reader, desc, -1), Status::Ok);
    EXPECT_NEAR(pixelScaleOf(desc), c.scale, 1e-6) << c.name;
  }
}

}  // namespace
}  // namespace sv
