/*
 * Checks how text becomes a file URL, and a thumbnail reply that holds a drawing block until a
 * context is asked for. The URL table covers decoding, other hosts and broken escapes. The reply
 * test shows that the context takes the reply's size times the scale, and that a spent or failing
 * block or an oversized request yields null.
 */
#include "platform/quicklook.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

TEST(NSURL, DecodesFileURLsAndTakesPlainTextAsPaths) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    const char* text;
    bool valid, file;
    std::string path;
  };
  // A broken escape makes the whole text invalid: one that is cut off, one whose letters are not
  // hex digits, and %00, which would end a C path early. An https address or another host is valid
  // but has no path.
  const Case cases[] = {
      {"file:///data/M%2031%20%C3%A9.fits", true, true, "/data/M 31 \xC3\xA9.fits"},
      {"file://localhost/data/a.xisf", true, true, "/data/a.xisf"},
      {"FILE:///data/a.fits?x#y", true, true, "/data/a.fits"},
      {"/data/100%25 raw.fits", true, true, "/data/100%25 raw.fits"},  // a path is not decoded
      {"sky.fits", true, true, std::string(cwd) + "/sky.fits"},
      {"https://example.org/a.fits", true, false, ""},
      {"file://server/share/a.fits", true, false, ""},  // another machine's file
      {"file:///data/a%2", false, false, ""},
      {"file:///data/a%zz.fits", false, false, ""},
      {"file:///data/a%00.fits", false, false, ""},
      {"", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<NSURL> url = NSURL::URLWithString(c.text);
    ASSERT_EQ(url.has_value(), c.valid);
    if (!url) continue;
    EXPECT_EQ(url->isFileURL(), c.file);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->fileSystemRepresentation() != nullptr, c.file);
  }
  std::optional<NSURL> spaced = NSURL::URLWithString("file:///data/M%2031.fits");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->lastPathComponent(), "M 31.fits");
  EXPECT_EQ(spaced->absoluteString(), "file:///data/M%2031.fits");
}

TEST(QLThumbnailReply, RunsItsDrawingBlockOnceInAContextOfItsSizeTimesScale) {
  int runs = 0;
  CGAffineTransform seen;
  auto reply = QLThumbnailReply::replyWithContextSize(CGSizeMake(50, 25.5), [&](CGContextRef ctx) {
    ++runs;
    seen = CGContextGetCTM(ctx);
    return true;
  });
  CGContextRef ctx = reply->createDrawnContext(2.0);
  ASSERT_NE(ctx, nullptr);
  // 50 x 2 and 25.5 x 2: the scale is applied before the size becomes whole pixels, otherwise the
  // height would be 50 or 52.
  EXPECT_EQ(CGBitmapContextGetWidth(ctx), 100u);
  EXPECT_EQ(CGBitmapContextGetHeight(ctx), 51u);
  EXPECT_DOUBLE_EQ(seen.a, 2.0);  // the block draws in points
  EXPECT_DOUBLE_EQ(seen.d, 2.0);
  CGContextRelease(ctx);
  EXPECT_EQ(reply->createDrawnContext(2.0), nullptr);  // the block has been spent
  EXPECT_EQ(runs, 1);

  auto failing =
      QLThumbnailReply::replyWithContextSize(CGSizeMake(8, 8), [](CGContextRef) { return false; });
  EXPECT_EQ(failing->createDrawnContext(1.0), nullptr);
  auto huge =
      QLThumbnailReply::replyWithContextSize(CGSizeMake(1e9, 8), [](CGContextRef) { return true; });
  // A width of 1e9 points is refused although the block itself would succeed.
  EXPECT_EQ(huge->createDrawnContext(1.0), nullptr);
}

}  // namespace
