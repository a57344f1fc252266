/*
 * Sends thumbnail requests for small files made on the spot and checks what the provider answers.
 * ask() makes one request and records the reply, draw() turns that reply into plain RGB bytes, and
 * the tests compare sizes, brightness levels or whole pictures. Files and preferences live in the
 * fixture's temporary directory, so a test changes a setting by saving it there before the request
 * that should see it.
 */
#include "thumbnail/skyvane_thumbnail_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "render/preferences.h"
#include "render/thumbnail_render.h"
#include "tests/support/rgb_levels.h"
#include "tests/support/synthetic_sky.h"
#include "tests/support/temp_dir.h"

namespace {

using sv::test::Frame;
using sv::test::TempDir;

constexpr size_t kStars = 2;

Frame skyFrame(uint32_t w, uint32_t h) {
  return sv::test::starrySky(w, h, kStars);
}

// A one-channel RGGB mosaic of a grey sky with a small red nebula in the middle (small,
// so that it leaves the red background level alone).
std::vector<uint8_t> bayerFits(uint32_t w, uint32_t h) {
  // The pattern is given twice and both must agree: mosaicOf() lays out the samples by it, and the
  // BAYERPAT keyword tells the reader how to undo that.
  return sv::test::fitsU16(sv::test::mosaicOf(sv::test::redNebula(w, h, kStars), "RGGB"),
                           [](sv::test::FitsWriter& fw) { fw.str("BAYERPAT", "RGGB"); });
}

// What came back from one request. calls counts the runs of the completion handler, so a test can
// tell a handler that was never called from one that was called with nil.
struct Answer {
  int calls = 0;
  std::shared_ptr<QLThumbnailReply> reply;
  std::optional<NSError> error;
};

// The handler writes into a local variable by reference, so the provider has to answer before
// provideThumbnailForFileRequest returns. An answer arriving later would not be counted and would
// write to a variable that is gone.
Answer ask(SkyvaneThumbnailProvider& provider, std::optional<NSURL> url, CGSize size,
           CGFloat scale) {
  Answer a;
  provider.provideThumbnailForFileRequest(
      QLFileThumbnailRequest(std::move(url), size, scale),
      [&a](std::shared_ptr<QLThumbnailReply> reply, std::optional<NSError> error) {
        ++a.calls;
        a.reply = std::move(reply);
        a.error = std::move(error);
      });
  return a;
}

struct Drawn {
  size_t width = 0, height = 0;
  std::vector<uint8_t> rgb;  // top row first, no padding
  // Points at the three bytes of one pixel; x and y are not checked against the size.
  const uint8_t* at(size_t x, size_t y) const { return &rgb[(y * width + x) * 3]; }
};

// What the system would show: the reply drawn into a context at the request's scale.
Drawn draw(QLThumbnailReply& reply, CGFloat scale) {
  Drawn d;
  CGContextRef ctx = reply.createDrawnContext(scale);
  // Without a context the result stays at size 0 x 0, which the size checks in the tests then
  // report.
  if (!ctx) return d;
  d.width = CGBitmapContextGetWidth(ctx);
  d.height = CGBitmapContextGetHeight(ctx);
  const auto* data = static_cast<const uint8_t*>(CGBitmapContextGetData(ctx));
  for (size_t y = 0; y < d.height; ++y) {
    // Rows in the context may be longer than width * 3 bytes, so each is found by the context's
    // own stride and only its pixels are copied.
    const uint8_t* row = data + y * CGBitmapContextGetBytesPerRow(ctx);
    d.rgb.insert(d.rgb.end(), row, row + d.width * 3);
  }
  CGContextRelease(ctx);
  return d;
}

class ThumbnailProvider : public ::testing::Test {
 protected:
  // Every test reads its own preferences file; the user's is never touched.
  std::string prefsPath() const { return dir_ / "preferences.plist"; }
  // ASSERT_TRUE leaves only this helper, not the test that called it. A failed save is still
  // reported, but the test runs on.
  void setPrefs(const sv::mac::Preferences& p) {
    ASSERT_TRUE(sv::mac::savePreferencesTo(prefsPath(), p));
  }
  std::optional<NSURL> fileURL(const std::string& name, const std::vector<uint8_t>& bytes) {
    return NSURL::fileURLWithPath(dir_.write(name, bytes));
  }
  // The picture for a 256-point request at scale 1 with the current preferences.
  Drawn thumbnail(const std::optional<NSURL>& url) {
    // Makes a new provider for each picture, so nothing carries over between calls. Tests about
    // what one provider remembers create their own and use ask().
    SkyvaneThumbnailProvider provider(prefsPath());
    Answer a = ask(provider, url, CGSizeMake(256, 256), 1.0);
    // An ASSERT macro cannot be used in a function that returns a value, hence EXPECT here and an
    // empty Drawn for a missing reply. Callers assert the width before they look at pixels.
    EXPECT_EQ(a.calls, 1);
    if (!a.reply) return Drawn();
    return draw(*a.reply, 1.0);
  }

  TempDir dir_;
};

TEST_F(ThumbnailProvider, RendersMaximumSizeTimesScaleAndRepliesInPoints) {
  const auto url = fileURL("sky.fits", sv::test::fitsU16(skyFrame(600, 400)));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    CGSize size;
    CGFloat scale;
    size_t pixelsW, pixelsH;
    double pointsW;
  };
  // The sky is 600 x 400, so the height is two thirds of the width, rounded: 128 gives 85, 256
  // gives 171, 100 gives 67 and 64 gives 43. The longer side of the request bounds the picture,
  // which is why 100 x 50 yields 100 x 67. The reply's size is in points, so 128 pixels at scale 2
  // are 64 points.
  const Case cases[] = {
      {"64 x 64 at scale 2", {64, 64}, 2.0, 128, 85, 64.0},
      {"0 x 0 means 256", {0, 0}, 1.0, 256, 171, 256.0},
      {"scale 0 is taken as 1", {100, 50}, 0.0, 100, 67, 100.0},
      {"a negative scale is taken as 1", {64, 64}, -3.0, 64, 43, 64.0},
      {"a size that is not a number means 256", {nan, nan}, 1.0, 256, 171, 256.0},
      {"a negative size means 256, not a wrapped-around huge one",
       {-64, -64},
       1.0,
       256,
       171,
       256.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SkyvaneThumbnailProvider provider(prefsPath());
    Answer a = ask(provider, url, c.size, c.scale);
    ASSERT_EQ(a.calls, 1);
    EXPECT_FALSE(a.error.has_value());
    ASSERT_NE(a.reply, nullptr);
    EXPECT_DOUBLE_EQ(a.reply->contextSize().width, c.pointsW);
    // Draws at the scale the provider is expected to have fallen back to, since 0 and -3 are no
    // use for making a context.
    const CGFloat scale = c.scale > 0 ? c.scale : 1.0;
    const Drawn d = draw(*a.reply, scale);
    EXPECT_EQ(d.width, c.pixelsW);
    EXPECT_EQ(d.height, c.pixelsH);
  }
}

TEST_F(ThumbnailProvider, DrawsThePictureUnchangedAtTheRequestScale) {
  const std::vector<uint8_t> file = sv::test::fitsU16(skyFrame(600, 400));
  const auto url = fileURL("sky.fits", file);
  sv::MemoryReader reader(file.data(), file.size());
  // 128 pixels are the 64 points requested below times the scale of 2, so both paths render at the
  // same size. This test saves no preferences, so the provider has to arrive at the same picture
  // as these plain options.
  const sv::mac::RenderOptions o = sv::mac::thumbnailOptions(128);
  sv::mac::RenderResult direct;
  ASSERT_TRUE(sv::mac::renderThumbnail(reader, o, direct));
  // A Copy function hands over ownership, so data is released below, after its bytes have been
  // copied into expected. The image is released as well; direct.width and direct.height are plain
  // numbers and can still be read afterwards.
  CFDataRef data = CGDataProviderCopyData(CGImageGetDataProvider(direct.image));
  const std::vector<uint8_t> expected(CFDataGetBytePtr(data),
                                      CFDataGetBytePtr(data) + CFDataGetLength(data));
  CFDataRelease(data);
  CGImageRelease(direct.image);

  SkyvaneThumbnailProvider provider(prefsPath());
  Answer a = ask(provider, url, CGSizeMake(64, 64), 2.0);
  ASSERT_NE(a.reply, nullptr);
  const Drawn d = draw(*a.reply, 2.0);
  ASSERT_EQ(d.width, direct.width);
  ASSERT_EQ(d.height, direct.height);
  EXPECT_EQ(d.rgb, expected);  // no shift, flip or blur on the way to the screen
}

TEST_F(ThumbnailProvider, AnswersNilWithoutErrorForWhatItCannotShow) {
  struct Case {
    const char* what;
    std::optional<NSURL> url;
    std::string why;
  };
  // Each entry fails at a different stage: no address, not a local one, a file that cannot be
  // opened, and contents that are not recognised. The reasons are compared word for word, so
  // rewording a message in the provider means changing it here too.
  const Case cases[] = {
      {"no URL", std::nullopt, "not a local file"},
      {"not a file URL", NSURL::URLWithString("https://example.org/sky.fits"), "not a local file"},
      {"missing file", NSURL::fileURLWithPath(dir_ / "absent.fits"),
       "the file could not be opened: No such file or directory"},
      {"not an image", fileURL("notes.txt", {'n', 'o', 't', 'e', 's', '\n'}),
       "not a FITS, XISF, SER or project file"},
      {"empty file", fileURL("empty.fits", {}), "not a FITS, XISF, SER or project file"},
  };
  SkyvaneThumbnailProvider provider(prefsPath());  // one provider, so a reason must not linger
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = ask(provider, c.url, CGSizeMake(256, 256), 1.0);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.reply, nullptr);
    EXPECT_FALSE(a.error.has_value());
    // The system gets nil; the host that asked can still say why.
    EXPECT_EQ(provider.lastRefusal(), c.why);
    // A good request after each refusal shows that the provider recovers and that the old reason
    // is cleared.
    const Answer good = ask(provider, fileURL("sky.fits", sv::test::fitsU16(skyFrame(60, 40))),
                            CGSizeMake(64, 64), 1.0);
    EXPECT_NE(good.reply, nullptr);
    EXPECT_EQ(provider.lastRefusal(), "");
  }
}

TEST_F(ThumbnailProvider, ReadsThePreferencesAnewForEveryRequest) {
  const auto url = fileURL("sky.fits", sv::test::fitsU16(skyFrame(300, 200)));
  sv::mac::Preferences p;
  SkyvaneThumbnailProvider provider(prefsPath());  // one provider serves all requests
  // Gives -1 when there is no reply, a value no median of 8-bit samples can have.
  auto levelNow = [&] {
    Answer a = ask(provider, url, CGSizeMake(256, 256), 1.0);
    return a.reply ? sv::test::medianLevel(draw(*a.reply, 1.0).rgb) : -1;
  };
  setPrefs(p);
  const int standard = levelNow();
  p.brightness = sv::mac::Brightness::Darker;
  setPrefs(p);
  const int darker = levelNow();
  p.brightness = sv::mac::Brightness::Brighter;
  setPrefs(p);
  const int brighter = levelNow();
  // p keeps the Brighter setting from the step before, so this also shows that brightness does not
  // lift the picture once stretching is off.
  p.autoStretch = false;
  setPrefs(p);
  const int linear = levelNow();

  EXPECT_GT(standard, 35);
  EXPECT_LT(standard, 100);
  // The gap of 10 levels makes sure that a setting visibly changes the picture, rather than
  // differing by rounding.
  EXPECT_LT(darker + 10, standard);
  EXPECT_GT(brighter, standard + 10);
  // Two per cent of 255 is about 5, so the limit leaves some room while staying well below the
  // stretched levels.
  EXPECT_LT(linear, 20);  // the linear view of a 2 % sky
}

TEST_F(ThumbnailProvider, PreparedPreferencesServeTheNextRequestAlone) {
  // A host that confines itself reads the preferences before the request's file is opened;
  // a change saved in between shows only from the request after.
  const auto url = fileURL("sky.fits", sv::test::fitsU16(skyFrame(300, 200)));
  sv::mac::Preferences p;
  SkyvaneThumbnailProvider provider(prefsPath());
  auto levelNow = [&] {
    Answer a = ask(provider, url, CGSizeMake(256, 256), 1.0);
    return a.reply ? sv::test::medianLevel(draw(*a.reply, 1.0).rgb) : -1;
  };
  setPrefs(p);
  const int standard = levelNow();
  // Must come before the new preferences are saved: it is this call that reads the old ones.
  provider.prepareNextRequest();
  p.brightness = sv::mac::Brightness::Brighter;
  setPrefs(p);
  EXPECT_EQ(levelNow(), standard) << "the prepared preferences were not used";
  // The order of these two requests is the test: the first uses up the prepared preferences, and
  // the second has to read the file again and find Brighter.
  EXPECT_GT(levelNow(), standard + 10) << "the prepared preferences outlived their request";
}

TEST_F(ThumbnailProvider, CfaModeChoosesColourOrGreyForAMosaic) {
  const auto url = fileURL("bayer.fits", bayerFits(512, 512));
  sv::mac::Preferences p;
  setPrefs(p);
  const Drawn colour = thumbnail(url);
  p.cfa = 2;
  setPrefs(p);
  const Drawn grey = thumbnail(url);
  ASSERT_EQ(colour.width, 256u);
  ASSERT_EQ(grey.width, 256u);

  // The red nebula in the middle shows red in colour mode.
  double red = 0, green = 0;
  // Sums a square of 20 x 20 pixels around the centre of the 256-pixel picture. The limit of 20.0
  // * 400 therefore asks for red to exceed green by more than 20 levels on average over its 400
  // pixels.
  for (size_t y = 118; y < 138; ++y)
    for (size_t x = 118; x < 138; ++x) {
      red += colour.at(x, y)[0];
      green += colour.at(x, y)[1];
    }
  EXPECT_GT(red, green + 20.0 * 400);
  size_t tinted = 0;
  // A pixel is grey when its three bytes are equal, and not a single one may differ.
  for (size_t i = 0; i < grey.rgb.size(); i += 3)
    if (grey.rgb[i] != grey.rgb[i + 1] || grey.rgb[i + 1] != grey.rgb[i + 2]) ++tinted;
  EXPECT_EQ(tinted, 0u);
}

TEST_F(ThumbnailProvider, LabelFormatStampsTheLabelInTheChosenCorner) {
  // A square sky fills the whole 256 x 256 picture, so distances from the picture's edges can be
  // checked exactly.
  const auto url = fileURL("sky.fits", sv::test::fitsU16(skyFrame(512, 512)));
  const uint8_t fitsColour[3] = {133, 84, 49};
  struct Case {
    sv::mac::LabelCorner corner;
    bool right, bottom;
  };
  const Case cases[] = {{sv::mac::LabelCorner::TopLeft, false, false},
                        {sv::mac::LabelCorner::BottomRight, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.corner));
    sv::mac::Preferences p;
    p.labelFormat = true;
    p.labelCorner = c.corner;
    setPrefs(p);
    const Drawn d = thumbnail(url);
    ASSERT_EQ(d.width, 256u);
    ASSERT_EQ(d.height, 256u);
    // The sky is grey, so the label's colour marks exactly the label's pixels.
    long left = -1, right = -1, top = -1, bottom = -1;
    for (size_t y = 0; y < d.height; ++y)
      for (size_t x = 0; x < d.width; ++x)
        if (std::equal(fitsColour, fitsColour + 3, d.at(x, y))) {
          const long xi = static_cast<long>(x), yi = static_cast<long>(y);
          // Rows are visited from the top down, so the first match gives top and the latest gives
          // bottom, but left and right need comparing because any row may reach further out.
          if (left < 0 || xi < left) left = xi;
          right = std::max(right, xi);
          if (top < 0) top = yi;
          bottom = yi;
        }
    ASSERT_GE(left, 0) << "no label";
    EXPECT_EQ(bottom - top + 1, 40);
    // The label is 40 rows high and 11 pixels in from both edges of its corner. At the top left it
    // covers rows 11 to 50; at the bottom right its last row is 244, because 255 - 244 = 11.
    EXPECT_EQ(c.bottom ? 255 - bottom : top, 11);
    EXPECT_EQ(c.right ? 255 - right : left, 11);
  }
}

TEST_F(ThumbnailProvider, ServesRequestsOnSeveralThreadsAtOnce) {
  const auto url = fileURL("sky.fits", sv::test::fitsU16(skyFrame(512, 512)));
  sv::mac::Preferences p;
  p.labelFormat = true;  // fonts are loaded on every thread as well
  setPrefs(p);
  // Rendered before any thread starts, as the reference for the pictures drawn in parallel.
  const Drawn alone = thumbnail(url);
  ASSERT_EQ(alone.width, 256u);
  // One provider, as the system keeps one and sends it requests on several threads; a
  // refusal among them must not leak into the pictures.
  const auto broken = fileURL("broken.fits", {'S', 'I', 'M', 'P', 'L', 'E'});
  SkyvaneThumbnailProvider provider(prefsPath());
  constexpr int kThreads = 4;
  std::vector<Drawn> drawn(kThreads);
  // Starts at -1 so that a thread which stored nothing is told apart from one that got a reply (0)
  // or a refusal (1). Each thread writes only its own element of these two vectors, which keep
  // their size, so no lock is needed. A vector<bool> would not do, as its elements share bytes.
  std::vector<int> refused(kThreads, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        Answer bad = ask(provider, broken, CGSizeMake(256, 256), 1.0);
        refused[static_cast<size_t>(i)] = bad.reply ? 0 : 1;
        Answer a = ask(provider, url, CGSizeMake(256, 256), 1.0);
        if (a.reply) drawn[static_cast<size_t>(i)] = draw(*a.reply, 1.0);
      }
    });
  // Joining first makes the results complete and visible to this thread, which then does all the
  // checking.
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(drawn[static_cast<size_t>(i)].rgb, alone.rgb);
    EXPECT_EQ(refused[static_cast<size_t>(i)], 1);
  }
}

}  // namespace
