/*
 * Renders synthetic skies into thumbnails and checks the picture along with what the result says
 * about it. Frames are encoded in memory as FITS, XISF or a project file, read back through a
 * MemoryReader or a real file, and the resulting CGImage is judged by its size and by the median
 * of its bytes. The caller owns each image it gets and releases it. The later tests need no sky:
 * they copy a small picture into a CGImage, or stamp a format label on a flat colour and find it
 * again by looking for changed pixels.
 */
#include "render/thumbnail_render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "tests/support/fits_writer.h"
#include "tests/support/lmproj_writer.h"
#include "tests/support/rgb_levels.h"
#include "tests/support/synthetic_sky.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xisf_writer.h"

namespace sv::mac {
namespace {

using test::Frame;

// A linear sky: dark background at 0.02 with noise, a few stars and a faint blob.
Frame skyFrame(uint32_t w, uint32_t h) {
  // Star positions are fractions of the sides, so the scene keeps its layout at every size: the
  // first star sits near (180, 160) in a 600 x 400 frame and near (36, 32) in a 120 x 80 one.
  const auto fw = static_cast<float>(w), fh = static_cast<float>(h);
  test::SkyModel scene;
  scene.stars = {{fw * 0.3f, fh * 0.4f, 0.8f, 1.5f},
                 {fw * 0.7f, fh * 0.2f, 0.5f, 1.2f},
                 {fw * 0.55f, fh * 0.8f, 0.9f, 2.0f}};
  return test::linearSky(w, h, scene);
}

// Returns the provider's bytes as they lie in memory, including any row padding. The result is
// pure RGB only because these images have rows of exactly three bytes a pixel.
std::vector<uint8_t> imagePixels(CGImageRef image) {
  // The provider comes from a Get call and still belongs to the image. The data comes from a Copy
  // call, so it is released here, once its bytes are in the vector.
  CFDataRef data = CGDataProviderCopyData(CGImageGetDataProvider(image));
  std::vector<uint8_t> out(CFDataGetBytePtr(data), CFDataGetBytePtr(data) + CFDataGetLength(data));
  CFDataRelease(data);
  return out;
}

std::vector<uint8_t> xisfOf(const Frame& f) {
  test::XisfWriter w;
  w.image(f.width, f.height, 1, "UInt16")
      .pixels(test::encodeFrame(f, SampleFormat::UInt16, false))
      .codec("zstd", true);
  return w.bytes();
}

TEST(RenderThumbnail, StretchesEachContainerIntoTheRequestedSize) {
  const Frame sky = skyFrame(600, 400);
  const std::vector<uint8_t> xisf = xisfOf(sky);
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    Container container;
  };
  // The project wraps the very XISF bytes of the case before it, so its expected container shows
  // that the outer file is reported and not the image inside.
  const Case cases[] = {
      {"16-bit FITS", test::fitsU16(sky), Container::Fits},
      {"zstd XISF", xisf, Container::Xisf},
      {"project",
       test::LmProjWriter().manifest("image.0.id=a\nrole.source=a\n").image(xisf).bytes(),
       Container::LumoraProject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryReader r(c.file.data(), c.file.size());
    RenderResult result;
    ASSERT_TRUE(renderThumbnail(r, thumbnailOptions(256), result)) << statusText(result.status);
    EXPECT_EQ(result.status, Status::Ok);
    EXPECT_EQ(result.container, c.container);
    EXPECT_EQ(result.srcWidth, 600u);
    EXPECT_EQ(result.srcHeight, 400u);
    EXPECT_EQ(result.width, 256u);
    // The longer side becomes 256 and the other follows: 400 * 256 / 600 = 170.67, rounded to 171.
    EXPECT_EQ(result.height, 171u);
    EXPECT_FALSE(result.labelDrawn);
    ASSERT_NE(result.image, nullptr);
    EXPECT_EQ(CGImageGetWidth(result.image), 256u);
    EXPECT_EQ(CGImageGetHeight(result.image), 171u);
    // 256 * 3 = 768 bytes a row, without padding. imagePixels depends on this, or padding bytes
    // would enter the median.
    EXPECT_EQ(CGImageGetBytesPerRow(result.image), 256u * 3);
    // A linear sky at 2 % shows near the target grey of a quarter, not black or white.
    const int level = test::medianLevel(imagePixels(result.image));
    // A quarter of 255 is about 64, and the bounds leave room on both sides for noise and
    // rounding. The median is used because a few bright stars hardly move it.
    EXPECT_GT(level, 35);
    EXPECT_LT(level, 100);
    CGImageRelease(result.image);
  }
}

TEST(RenderThumbnail, PreferencesChooseStretchAndLabel) {
  const std::vector<uint8_t> file = test::fitsU16(skyFrame(300, 200));
  // Renders the same file with the given preferences and returns the median level, or -1 without
  // an image. The image is released before returning, so result.image must not be used afterwards;
  // the other fields stay valid.
  auto levelWith = [&](const Preferences* prefs, RenderResult& result) {
    MemoryReader r(file.data(), file.size());
    RenderOptions o = thumbnailOptions(256);
    o.prefs = prefs;
    EXPECT_TRUE(renderThumbnail(r, o, result));
    const int level = result.image ? test::medianLevel(imagePixels(result.image)) : -1;
    CGImageRelease(result.image);
    return level;
  };
  Preferences linear;
  linear.autoStretch = false;
  Preferences labelled;
  labelled.labelFormat = true;
  RenderResult none, off, label;
  // Null preferences must act as stretch on and label off, which the two checks on this run
  // confirm.
  const int stretched = levelWith(nullptr, none);
  // Unstretched, 2 % of 255 is about 5, well under the limit of 20.
  EXPECT_LT(levelWith(&linear, off), 20);  // the raw 2 % sky stays dark
  EXPECT_GT(stretched, 35);
  EXPECT_FALSE(none.labelDrawn);
  levelWith(&labelled, label);
  EXPECT_TRUE(label.labelDrawn);
}

// A budget of no time still gives a picture, and the result says the clock shaped it; time
// to spare never does.
TEST(RenderThumbnail, ZeroTimeBudgetStillGivesAPictureAndSaysSo) {
  const std::vector<uint8_t> file = test::fitsU16(skyFrame(400, 400));
  struct Case {
    uint32_t timeMs;
    Status status;
    bool hurried;
  };
  for (const Case& c : {Case{0, Status::TimeBudget, true}, Case{600000, Status::Ok, false}}) {
    SCOPED_TRACE(c.timeMs);
    MemoryReader r(file.data(), file.size());
    RenderOptions o = thumbnailOptions(256);
    o.timeMs = c.timeMs;
    RenderResult result;
    // True means that a picture was made, not that the status is Ok: the zero budget returns true
    // together with TimeBudget.
    ASSERT_TRUE(renderThumbnail(r, o, result));
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.exhausted, c.status == Status::TimeBudget);
    EXPECT_EQ(result.hurried, c.hurried);
    EXPECT_NE(result.image, nullptr);
    CGImageRelease(result.image);
  }
}

TEST(RenderThumbnail, FailuresLeaveNoImage) {
  const std::vector<uint8_t> good = test::fitsU16(skyFrame(200, 100));
  // The pixels alone take 200 * 100 * 2 = 40000 bytes, so a cut at half the file falls among them
  // and leaves the header whole.
  const std::vector<uint8_t> truncated(good.begin(),
                                       good.begin() + static_cast<long>(good.size() / 2));
  const std::vector<uint8_t> text = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'};
  // Set before the render starts and paired with the good file, so cancellation is the only
  // possible cause of that failure.
  std::atomic<bool> canceled{true};
  struct Case {
    const char* what;
    const std::vector<uint8_t>* file;
    const std::atomic<bool>* cancel;
    Status want;
  };
  const Case cases[] = {
      {"not an image", &text, nullptr, Status::NotRecognized},
      {"pixels cut off: no usable image left", &truncated, nullptr, Status::Unsupported},
      {"canceled", &good, &canceled, Status::Canceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryReader r(c.file->data(), c.file->size());
    RenderOptions o = thumbnailOptions(256);
    o.cancel = c.cancel;
    RenderResult result;
    result.labelDrawn = true;  // must be zeroed
    EXPECT_FALSE(renderThumbnail(r, o, result));
    EXPECT_EQ(result.status, c.want);
    EXPECT_EQ(result.image, nullptr);
    EXPECT_FALSE(result.labelDrawn);
  }
}

TEST(RenderThumbnailFromFile, ReadsFilesAndReportsUnopenableOnes) {
  test::TempDir dir;
  const std::vector<uint8_t> file = test::fitsU16(skyFrame(120, 80));
  const std::string path = dir / "sky.fits";
  ASSERT_TRUE(test::writeFile(path, file));

  RenderResult result;
  ASSERT_TRUE(renderThumbnailFromFile(path.c_str(), thumbnailOptions(256), result));
  EXPECT_EQ(result.width, 120u);  // smaller than the size asked for: kept as it is
  EXPECT_EQ(result.height, 80u);
  CGImageRelease(result.image);

  // The cast gives both list entries the type const char*; a bare nullptr beside a string literal
  // would leave the loop's list type undeducible.
  for (const char* bad : {static_cast<const char*>(nullptr), "/nonexistent/skyvane/sky.fits"}) {
    SCOPED_TRACE(bad ? bad : "null path");
    RenderResult failed;
    EXPECT_FALSE(renderThumbnailFromFile(bad, thumbnailOptions(256), failed));
    EXPECT_EQ(failed.status, Status::ReadError);
    EXPECT_EQ(failed.image, nullptr);
  }
}

TEST(CreateCGImage, CopiesPixelsAndRejectsShortPictures) {
  Rgb8Image picture;
  ASSERT_TRUE(picture.resize(3, 2));
  // 3 * 2 * 3 = 18 bytes with values 0 to 170: none wraps and no two are equal, so a swapped
  // channel or row would show.
  for (size_t i = 0; i < picture.pixels.size(); ++i)
    picture.pixels[i] = static_cast<uint8_t>(i * 10);
  const std::vector<uint8_t> before = picture.pixels;
  CGImageRef image = createCGImage(picture);
  ASSERT_NE(image, nullptr);
  std::fill(picture.pixels.begin(), picture.pixels.end(), 0);  // the image owns its copy
  EXPECT_EQ(imagePixels(image), before);
  EXPECT_EQ(CGImageGetBitsPerPixel(image), 24u);
  EXPECT_EQ(CGImageGetAlphaInfo(image), kCGImageAlphaNone);
  CGImageRelease(image);

  Rgb8Image shortPicture;
  // The sides are set by hand so that they disagree with the buffer, which holds 47 bytes where 4
  // x 4 pixels need 48.
  shortPicture.width = 4;
  shortPicture.height = 4;
  shortPicture.pixels.assign(4 * 4 * 3 - 1, 0);
  EXPECT_EQ(createCGImage(shortPicture), nullptr);
  EXPECT_EQ(createCGImage(Rgb8Image()), nullptr);
}

// Where a stamped label ended up: the box of pixels that differ from the fill colour.
struct Box {
  // -1 means that no changed pixel was found. An empty box still has a width and height of 1, so
  // check left before trusting either.
  int left = -1, top = -1, right = -1, bottom = -1;  // inclusive
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
};

constexpr uint8_t kFill[3] = {0, 255, 0};  // no label colour and not white

Rgb8Image filledPicture(uint32_t w, uint32_t h) {
  Rgb8Image p;
  p.resize(w, h);
  for (size_t i = 0; i < p.pixels.size(); i += 3)
    std::copy(kFill, kFill + 3, p.pixels.begin() + static_cast<long>(i));
  return p;
}

// Rows are scanned from the top, so the first changed row fixes top and each later one moves
// bottom down. Columns start again on every row, which is why left and right need comparisons.
Box changedBox(const Rgb8Image& p) {
  Box b;
  for (uint32_t y = 0; y < p.height; ++y)
    for (uint32_t x = 0; x < p.width; ++x) {
      const uint8_t* px = &p.pixels[(size_t{y} * p.width + x) * 3];
      if (std::equal(px, px + 3, kFill)) continue;
      const int xi = static_cast<int>(x), yi = static_cast<int>(y);
      if (b.left < 0 || xi < b.left) b.left = xi;
      if (b.right < xi) b.right = xi;
      if (b.top < 0) b.top = yi;
      b.bottom = yi;
    }
  return b;
}

TEST(DrawFormatLabel, StampsAFortyPixelLabelElevenPixelsFromTheChosenCorner) {
  struct Case {
    Container container;
    LabelCorner corner;
    uint8_t colour[3];
    bool right, bottom;
  };
  const Case cases[] = {
      {Container::Fits, LabelCorner::TopLeft, {133, 84, 49}, false, false},
      {Container::Xisf, LabelCorner::TopRight, {56, 67, 225}, true, false},
      {Container::LumoraProject, LabelCorner::BottomLeft, {83, 74, 183}, false, true},
      {Container::Fits, LabelCorner::BottomRight, {133, 84, 49}, true, true},
  };
  for (const Case& c : cases) {
    // FITS appears twice in the table, so the corner is traced as well to tell the two cases
    // apart.
    SCOPED_TRACE(formatLabelText(c.container));
    SCOPED_TRACE(static_cast<int>(c.corner));
    Rgb8Image p = filledPicture(256, 256);
    ASSERT_TRUE(drawFormatLabel(p, c.container, c.corner));
    const Box b = changedBox(p);
    ASSERT_GE(b.left, 0);
    EXPECT_EQ(b.height(), 40);
    // Edges are inclusive and the last row is 255. A label at the top covers rows 11 to 50, one at
    // the bottom rows 205 to 244.
    EXPECT_EQ(c.bottom ? 255 - b.bottom : b.top, 11);
    EXPECT_EQ(c.right ? 255 - b.right : b.left, 11);
    // Padding of a third of the height on both sides of the text, at most 55 % wide.
    EXPECT_GT(b.width(), 2 * 13);
    EXPECT_LE(b.width(), 140);
    // An opaque rectangle of the container's colour, with white text inside.
    int background = 0, white = 0;
    for (int y = b.top; y <= b.bottom; ++y)
      for (int x = b.left; x <= b.right; ++x) {
        const uint8_t* px = &p.pixels[(static_cast<size_t>(y) * 256 + static_cast<size_t>(x)) * 3];
        if (std::equal(px, px + 3, c.colour)) ++background;
        if (px[0] > 230 && px[1] > 230 && px[2] > 230) ++white;
      }
    const int area = b.width() * b.height();
    // Smoothed glyph edges count as neither colour, hence shares and not exact counts: a label 100
    // wide has an area of 4000 and needs over 2000 background and over 200 white pixels.
    EXPECT_GT(background, area / 2);
    EXPECT_GT(white, area / 20);
    // All four corner pixels must have the exact label colour, which rules out rounded or blended
    // corners.
    for (int y : {b.top, b.bottom})
      for (int x : {b.left, b.right}) {
        const uint8_t* px = &p.pixels[(static_cast<size_t>(y) * 256 + static_cast<size_t>(x)) * 3];
        EXPECT_TRUE(std::equal(px, px + 3, c.colour)) << "corner " << x << "," << y;
      }
  }
}

TEST(DrawFormatLabel, LeavesPicturesWithoutRoomUntouched) {
  struct Case {
    const char* what;
    uint32_t w, h;
    Container container;
  };
  // Each case breaks one condition. For 60 rows, 0.4 of the height is 24, less than the 40 needed;
  // for a width of 100, the limit is 55 pixels. The unknown container gets a picture with ample
  // room, so only the container can be the reason.
  const Case cases[] = {
      {"64 x 64: the label would be 10 pixels", 64, 64, Container::Fits},
      {"256 x 60: 40 pixels exceed 0.4 of the height", 256, 60, Container::Fits},
      {"100 x 250: the label is wider than 55 %", 100, 250, Container::Xisf},
      {"unknown container", 256, 256, Container::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rgb8Image p = filledPicture(c.w, c.h);
    const std::vector<uint8_t> before = p.pixels;
    EXPECT_FALSE(drawFormatLabel(p, c.container, LabelCorner::BottomRight));
    EXPECT_EQ(p.pixels, before);
  }
  Rgb8Image empty;
  EXPECT_FALSE(drawFormatLabel(empty, Container::Fits, LabelCorner::TopLeft));
}

}  // namespace
}  // namespace sv::mac
