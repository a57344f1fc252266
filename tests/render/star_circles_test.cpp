// The preview's star rings: where the measures' stars fall in the picture, and rings that
// land on the stars of frames whose stars are known, whatever the frame's row order, size
// or filter mosaic.
#include "render/star_circles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "render/preferences.h"
#include "render/preview_render.h"
#include "tests/support/star_field.h"
#include "tests/support/temp_dir.h"

namespace sv::mac {
namespace {

// Builds a star in frame pixels. The fate defaults to Kept because only such stars get a circle.
Star star(float x, float y, float hfr, StarFate fate = StarFate::Kept) {
  Star s;
  s.x = x;
  s.y = y;
  s.hfr = hfr;
  s.fate = fate;
  return s;
}

// Positions scale by picture size over frame size, and the radius is twice the star's hfr on the
// same scale: halved, an hfr of 3 gives 3 x 2 x 0.5 = 3. For a mosaic, the odd last column and row
// are dropped before dividing. A width of 1001 counts as 1000, so x = 1000 lands on 500, where
// dividing by 1001 would give about 499.5.
TEST(StarCircles, ScaleTheFrameOntoThePicture) {
  struct Case {
    const char* what;
    uint32_t width, height;
    bool cfa;
    uint32_t pictureWidth, pictureHeight;
    Star star;
    StarCircle want;
  };
  const Case cases[] = {
      {"same size", 400, 300, false, 400, 300, star(10.5f, 20.25f, 2.0f), {10.5f, 20.25f, 4.0f}},
      {"halved", 1000, 500, false, 500, 250, star(100.5f, 50.25f, 3.0f), {50.25f, 25.125f, 3.0f}},
      {"a mosaic's odd last column and row are not pictured",
       1001,
       601,
       true,
       500,
       300,
       star(1000.0f, 600.0f, 2.5f),
       {500.0f, 300.0f, 2.5f}},
      {"a grey frame of odd size keeps its last column",
       1001,
       601,
       false,
       1001,
       601,
       star(1000.5f, 600.5f, 1.0f),
       {1000.5f, 600.5f, 2.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameMeasures m;
    m.width = c.width;
    m.height = c.height;
    m.cfa = c.cfa;
    m.cell = c.cfa ? 2 : 1;
    // The saturated and the blended star must both be left out, so one circle remains.
    m.starList = {c.star, star(5, 5, 2, StarFate::Saturated), star(6, 6, 2, StarFate::Blended)};
    const std::vector<StarCircle> circles = starCircles(m, c.pictureWidth, c.pictureHeight);
    ASSERT_EQ(circles.size(), 1u) << "only kept stars are circled";
    EXPECT_FLOAT_EQ(circles[0].x, c.want.x);
    EXPECT_FLOAT_EQ(circles[0].y, c.want.y);
    EXPECT_FLOAT_EQ(circles[0].radius, c.want.radius);
  }
  // Width and height are still zero here, so there is no scale to compute and the list must come
  // back empty.
  FrameMeasures none;
  none.starList = {star(1, 1, 1)};
  EXPECT_TRUE(starCircles(none, 100, 100).empty()) << "a frame without size";
}

// A grey picture with a padded stride; the padding must stay as it was.
struct Picture {
  uint32_t width, height;
  size_t stride;
  std::vector<uint8_t> bytes;
  // Members are initialised in the order they are declared, so stride has to stay above bytes,
  // whose size depends on it. A width of 60 gives rows of 185 bytes, the last 5 being padding.
  Picture(uint32_t w, uint32_t h) : width(w), height(h), stride(w * 3 + 5), bytes(stride * h, 40) {}
  const uint8_t* at(uint32_t x, uint32_t y) const { return bytes.data() + y * stride + x * 3; }
  // Looks for a strong second channel that stands well above the other two. A grey or white pixel
  // fails however bright it is, since its differences are 0, so a star's own light isn't taken for
  // a ring.
  bool ringAt(uint32_t x, uint32_t y) const {
    const uint8_t* p = at(x, y);
    return p[1] >= 200 && p[1] - p[0] >= 80 && p[1] - p[2] >= 60;
  }
};

TEST(StarCircles, DrawRingsNotDisksClippedToThePicture) {
  Picture pic(60, 40);
  const std::vector<uint8_t> before = pic.bytes;
  RingStyle style;
  style.width = 2.0f;
  style.minRadius = 3.0f;
  // The first ring has its centre at 20.5 and a radius of 8, so it crosses pixels 28 and 12 on
  // each axis. With a width of 2 it covers distances of about 7 to 9, which leaves the pixels 4
  // and 11 away at their grey of 40. The tiny star's radius rises from 0.5 to 3, putting its ring
  // on pixel 43.
  drawStarCircles(pic.bytes.data(), pic.width, pic.height, pic.stride,
                  {{20.5f, 20.5f, 8.0f},
                   {58.5f, 1.5f, 5.0f},    // partly outside: clipped
                   {-40.0f, 10.0f, 5.0f},  // wholly outside
                   {40.5f, 30.5f, 0.5f},   // a tiny star's ring is made larger
                   {NAN, 10.0f, 5.0f}},    // a broken centre draws nothing
                  style);
  // On the ring, in all four directions; inside it and beyond it, untouched.
  for (auto [x, y] : {std::pair{28u, 20u}, {12u, 20u}, {20u, 12u}, {20u, 28u}})
    EXPECT_TRUE(pic.ringAt(x, y)) << x << "," << y;
  for (auto [x, y] : {std::pair{20u, 20u}, {24u, 20u}, {20u, 16u}, {31u, 20u}, {20u, 31u}})
    EXPECT_EQ(pic.at(x, y)[1], 40) << x << "," << y;
  EXPECT_TRUE(pic.ringAt(58, 6)) << "the clipped ring is drawn where it is inside";
  EXPECT_TRUE(pic.ringAt(43, 30)) << "at least the minimum radius";
  EXPECT_EQ(pic.at(40, 30)[1], 40);
  for (uint32_t y = 0; y < pic.height; ++y)
    for (size_t i = pic.width * 3; i < pic.stride; ++i)
      ASSERT_EQ(pic.bytes[y * pic.stride + i], before[y * pic.stride + i]) << "padding, row " << y;
}

// The frame's rows as stored in a file written bottom row first.
test::StarField bottomRowFirst(test::StarField f) {
  // Row y moves to height - 1 - y, so with three rows the first and last change places. Only the
  // samples move: the star list keeps its top-first coordinates, which the preview is later
  // compared with.
  std::vector<float> rows(f.adu.size());
  for (uint32_t y = 0; y < f.height; ++y)
    std::copy_n(f.adu.begin() + std::ptrdiff_t(size_t{y} * f.width), f.width,
                rows.begin() + std::ptrdiff_t(size_t{f.height - 1 - y} * f.width));
  f.adu = std::move(rows);
  return f;
}

TEST(StarCircles, RingsLandOnTheKnownStarsOfThePreview) {
  enum class Kind { TopDown, BottomUp, Mosaic };
  struct Case {
    const char* what;
    uint32_t width, height;
    double fwhm;
    Kind kind;
  };
  const Case cases[] = {
      {"top row first", 900, 640, 3.5, Kind::TopDown},
      {"bottom row first (ROWORDER)", 900, 640, 3.5, Kind::BottomUp},
      {"large, scaled down", 3600, 2400, 4.0, Kind::TopDown},
      {"RGGB mosaic of odd size, measured on its cells", 1201, 901, 6.0, Kind::Mosaic},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::FieldSpec spec;
    spec.width = c.width;
    spec.height = c.height;
    spec.stars = 60;
    spec.psf.fwhm = c.fwhm;
    spec.minSnr = 30;
    spec.maxSnr = 400;
    spec.margin = 40;
    // A fixed seed gives the same stars on each run, so the counts below don't vary.
    spec.seed = 5;
    const test::StarField field = test::makeStarField(spec);
    std::vector<uint8_t> file;
    if (c.kind == Kind::BottomUp)
      file = test::starFieldFits(bottomRowFirst(field),
                                 [](test::FitsWriter& w) { w.str("ROWORDER", "BOTTOM-UP"); });
    else if (c.kind == Kind::Mosaic)
      file = test::starFieldFits(test::mosaicked(field, 1.0, 1.0, 1.0),
                                 [](test::FitsWriter& w) { w.str("BAYERPAT", "RGGB"); });
    else
      file = test::starFieldFits(field);
    const std::string path = dir.path() + "/frame.fits";
    ASSERT_TRUE(test::writeFile(path, file));

    MeasureOptions opts;
    opts.keepStars = true;
    FrameMeasures m;
    ASSERT_EQ(measureFile(path.c_str(), opts, m), Status::Ok);
    ASSERT_EQ(m.cfa, c.kind == Kind::Mosaic);
    PreviewResult preview;
    const Preferences prefs;
    ASSERT_TRUE(renderPreviewFromFile(path.c_str(), nullptr, preview, &prefs)) << preview.reason;
    const uint32_t w = preview.width, h = preview.height;
    ASSERT_LE(std::max(w, h), kPreviewMaxSize);
    // Makes sure the large frame really was reduced, since at full size it wouldn't test the
    // scaling.
    if (c.width > kPreviewMaxSize) {
      ASSERT_LT(w, c.width);
    }
    CFDataRef data = CGDataProviderCopyData(CGImageGetDataProvider(preview.image));
    ASSERT_NE(data, nullptr);
    Picture pic(w, h);
    // The image may pad its rows differently from Picture, so its own stride replaces the default.
    // This has to come before the copy, which uses it for the length.
    pic.stride = CGImageGetBytesPerRow(preview.image);
    pic.bytes.assign(CFDataGetBytePtr(data), CFDataGetBytePtr(data) + pic.stride * h);
    CFDataRelease(data);

    RingStyle style;
    style.width = 2.0f;
    style.minRadius = 4.0f;
    drawStarCircles(pic.bytes.data(), w, h, pic.stride, starCircles(m, w, h), style);

    // Where the picture shows each known star, found independently of the measures: the
    // field's own coordinates (top row first), scaled by the picture's sides.
    const double sx = double(w) / (c.kind == Kind::Mosaic ? c.width & ~1u : c.width);
    // For a mosaic the mask drops the odd last row, as starCircles does: 901 becomes 900.
    const double sy = double(h) / (c.kind == Kind::Mosaic ? c.height & ~1u : c.height);
    // Has to match what was drawn: twice the half-flux radius in picture pixels, and no less than
    // the style's minRadius of 4.
    const double radius = std::max(2.0 * spec.psf.halfFluxRadius() * sx, 4.0);
    uint32_t isolated = 0, ringed = 0;
    // Only stars with no neighbour within 12 times the FWHM are judged, 42 pixels at 3.5, because
    // another star's ring could cover the sampled points or the centre.
    for (const test::TrueStar& s : field.stars) {
      bool alone = true;
      for (const test::TrueStar& o : field.stars)
        if (&o != &s && std::hypot(o.x - s.x, o.y - s.y) < 12.0 * c.fwhm) alone = false;
      if (!alone) continue;
      ++isolated;
      const double cx = s.x * sx, cy = s.y * sy;
      int onRing = 0;
      // Sixteen steps of 22.5 degrees go once round the expected ring.
      for (int k = 0; k < 16; ++k) {
        const double t = k * M_PI / 8;
        onRing +=
            pic.ringAt(uint32_t(cx + radius * std::cos(t)), uint32_t(cy + radius * std::sin(t)));
      }
      const bool centreClear = !pic.ringAt(uint32_t(cx), uint32_t(cy));
      // Three of the 16 points may miss, which allows for small errors in the measured position
      // and for rounding to pixels. The clear centre rules out a filled disk.
      if (onRing >= 13 && centreClear) ++ringed;
    }
    ASSERT_GE(isolated, 20u);
    // Nine in ten, kept in whole numbers: with 20 isolated stars, at least 18 must be ringed. The
    // check before it keeps the share from resting on a handful of stars.
    EXPECT_GE(ringed * 10, isolated * 9) << ringed << " of " << isolated << " stars ringed";
  }
}

}  // namespace
}  // namespace sv::mac
