#include "platform/cg_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/png_reader.h"
#include "tests/support/temp_dir.h"

namespace {

// An image over a copy of the given bytes in the given layout.
CGImageRef makeImage(size_t w, size_t h, const std::vector<uint8_t>& bytes, size_t bpp = 3,
                     CGBitmapInfo info = kCGImageAlphaNone, bool interpolate = true) {
  CFDataRef data = CFDataCreate(nullptr, bytes.data(), bytes.size());
  CGDataProviderRef provider = CGDataProviderCreateWithCFData(data);
  CFDataRelease(data);
  CGColorSpaceRef space = CGColorSpaceCreateWithName(kCGColorSpaceSRGB);
  CGImageRef image = CGImageCreate(w, h, 8, bpp * 8, w * bpp, space, info, provider, nullptr, interpolate,
                                   kCGRenderingIntentDefault);
  CGColorSpaceRelease(space);
  CGDataProviderRelease(provider);
  return image;
}

CGContextRef makeContext(size_t w, size_t h, CGBitmapInfo info = kCGImageAlphaNone) {
  CGColorSpaceRef space = CGColorSpaceCreateWithName(kCGColorSpaceSRGB);
  CGContextRef ctx = CGBitmapContextCreate(nullptr, w, h, 8, 0, space, info);
  CGColorSpaceRelease(space);
  return ctx;
}

// Red channel of memory row `row`.
std::vector<int> redRow(CGContextRef ctx, size_t row) {
  const auto* data = static_cast<const uint8_t*>(CGBitmapContextGetData(ctx));
  const size_t bpp = CGBitmapContextGetBitsPerPixel(ctx) / 8;
  std::vector<int> out;
  for (size_t x = 0; x < CGBitmapContextGetWidth(ctx); ++x)
    out.push_back(data[row * CGBitmapContextGetBytesPerRow(ctx) + x * bpp]);
  return out;
}

TEST(CGImage, RejectsLayoutsItCannotHold) {
  CGImageRef valid = makeImage(4, 4, std::vector<uint8_t>(48, 0));
  EXPECT_NE(valid, nullptr);
  CGImageRelease(valid);
  struct Case {
    const char* what;
    size_t w, h, bpp;
    CGBitmapInfo info;
    size_t length;
  };
  const Case cases[] = {
      {"zero width", 0, 4, 3, kCGImageAlphaNone, 48},
      {"data one byte short", 4, 4, 3, kCGImageAlphaNone, 47},
      {"alpha first is not supported", 4, 4, 4, 2, 64},
      {"24 bits with an alpha", 4, 4, 3, kCGImageAlphaPremultipliedLast, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> data(c.length, 0);
    EXPECT_EQ(makeImage(c.w, c.h, data, c.bpp, c.info), nullptr);
  }
}

TEST(CGContextDrawImage, PutsTheTopRowAtTheTopAndScalesAsAsked) {
  // A 2 x 2 image: top row 0 and 255, bottom row 100 and 200 (red channel).
  const std::vector<uint8_t> bytes = {0, 0, 0, 255, 0, 0, 100, 0, 0, 200, 0, 0};
  CGImageRef image = makeImage(2, 2, bytes);
  ASSERT_NE(image, nullptr);

  CGContextRef same = makeContext(2, 2);
  CGContextDrawImage(same, CGRectMake(0, 0, 2, 2), image);
  EXPECT_EQ(redRow(same, 0), (std::vector<int>{0, 255}));
  EXPECT_EQ(redRow(same, 1), (std::vector<int>{100, 200}));
  CGContextRelease(same);

  // Enlarged 2x across: nearest repeats pixels, bilinear blends between their centres.
  CGContextRef nearest = makeContext(4, 2);
  CGContextSetInterpolationQuality(nearest, kCGInterpolationNone);
  CGContextDrawImage(nearest, CGRectMake(0, 0, 4, 2), image);
  EXPECT_EQ(redRow(nearest, 0), (std::vector<int>{0, 0, 255, 255}));
  CGContextRelease(nearest);
  CGContextRef smooth = makeContext(4, 2);
  CGContextSetInterpolationQuality(smooth, kCGInterpolationHigh);
  CGContextDrawImage(smooth, CGRectMake(0, 0, 4, 2), image);
  EXPECT_EQ(redRow(smooth, 0), (std::vector<int>{0, 64, 191, 255}));
  CGContextRelease(smooth);

  // Shrunk to one pixel: the area average of all four.
  CGContextRef one = makeContext(1, 1);
  CGContextSetInterpolationQuality(one, kCGInterpolationHigh);
  CGContextDrawImage(one, CGRectMake(0, 0, 1, 1), image);
  EXPECT_EQ(redRow(one, 0), (std::vector<int>{139}));  // (0 + 255 + 100 + 200) / 4 = 138.75
  CGContextRelease(one);

  // Drawn into the bottom half of a taller context, under a 2x user-space scale.
  CGContextRef scaled = makeContext(4, 8);
  CGContextSetInterpolationQuality(scaled, kCGInterpolationNone);
  CGContextScaleCTM(scaled, 2, 2);
  CGContextDrawImage(scaled, CGRectMake(0, 0, 2, 2), image);
  EXPECT_EQ(redRow(scaled, 0), (std::vector<int>{0, 0, 0, 0}));  // top half untouched
  EXPECT_EQ(redRow(scaled, 4), (std::vector<int>{0, 0, 255, 255}));
  EXPECT_EQ(redRow(scaled, 7), (std::vector<int>{100, 100, 200, 200}));
  CGContextRelease(scaled);
  CGImageRelease(image);
}

TEST(CGContextFillRect, BlendsTheFillColourOverPixelCentresInside) {
  CGContextRef ctx = makeContext(4, 4, kCGImageAlphaPremultipliedLast | kCGBitmapByteOrder32Big);
  CGContextSetRGBFillColor(ctx, 1.0, 0.0, 0.0, 1.0);
  CGContextFillRect(ctx, CGRectMake(0, 0, 4, 4));
  CGContextSetRGBFillColor(ctx, 0.0, 0.0, 1.0, 0.5);
  CGContextFillRect(ctx, CGRectMake(1, 0, 2, 1.4));  // bottom row, columns 1 and 2
  const auto* p = static_cast<const uint8_t*>(CGBitmapContextGetData(ctx));
  const size_t stride = CGBitmapContextGetBytesPerRow(ctx);
  const uint8_t* bottomLeft = p + 3 * stride;
  const uint8_t* bottomMid = p + 3 * stride + 4;
  const uint8_t* above = p + 2 * stride + 4;
  EXPECT_EQ((std::vector<int>(bottomLeft, bottomLeft + 4)), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ((std::vector<int>(bottomMid, bottomMid + 4)), (std::vector<int>{128, 0, 128, 255}));
  EXPECT_EQ((std::vector<int>(above, above + 4)), (std::vector<int>{255, 0, 0, 255}));
  CGContextRelease(ctx);
}

TEST(WritePng, WritesRgbThatReadsBackTheSame) {
  sv::test::TempDir dir;
  CGContextRef ctx = makeContext(3, 2);
  auto* p = static_cast<uint8_t*>(CGBitmapContextGetData(ctx));
  for (size_t i = 0; i < 3 * 2 * 3; ++i) p[i] = static_cast<uint8_t>(i * 13);
  const std::string path = dir / "out.png";
  ASSERT_TRUE(sv::platform::writePng(ctx, path.c_str()));

  sv::test::Png back;
  ASSERT_TRUE(sv::test::readPng(path, back));
  EXPECT_EQ(back.width, 3u);
  EXPECT_EQ(back.height, 2u);
  EXPECT_FALSE(back.alpha);  // opaque contexts give RGB files
  EXPECT_EQ(back.rgb, std::vector<uint8_t>(p, p + 18));
  CGContextRelease(ctx);

  EXPECT_FALSE(sv::platform::writePng(static_cast<CGContextRef>(nullptr), path.c_str()));
  CGContextRef small = makeContext(1, 1);
  EXPECT_FALSE(sv::platform::writePng(small, (dir / "missing/out.png").c_str()));
  CGContextRelease(small);
}

}  // namespace
