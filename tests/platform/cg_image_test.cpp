/*
 * Checks a CoreGraphics-style drawing layer and its PNG writer byte by byte. Helpers build images
 * from given bytes and contexts to draw in; the drawing tests then read the context's memory,
 * where row 0 is the top although user space has its origin at the bottom left. The PNG tests fill
 * a context by hand, write it to a temporary folder and decode the file again, partly with libpng
 * directly. Images and contexts must be released by the test that made them.
 */
#include "platform/cg_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/png_reader.h"
#include "tests/support/temp_dir.h"

namespace {

// An image over a copy of the given bytes in the given layout.
CGImageRef makeImage(size_t w, size_t h, const std::vector<uint8_t>& bytes, size_t bpp = 3,
                     CGBitmapInfo info = kCGImageAlphaNone, bool interpolate = true) {
  // The references made on the way are released here once the image has been asked for, also when
  // CGImageCreate refuses and returns null. The image itself is the caller's to release.
  CFDataRef data = CFDataCreate(nullptr, bytes.data(), bytes.size());
  CGDataProviderRef provider = CGDataProviderCreateWithCFData(data);
  CFDataRelease(data);
  CGColorSpaceRef space = CGColorSpaceCreateWithName(kCGColorSpaceSRGB);
  CGImageRef image = CGImageCreate(w, h, 8, bpp * 8, w * bpp, space, info, provider, nullptr,
                                   interpolate, kCGRenderingIntentDefault);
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
  // The sound image shows first that the helper works: 4 x 4 pixels of 3 bytes need 48 bytes. The
  // two alpha cases get 64, enough for 4 bytes per pixel, so they are refused for their layout and
  // not for their length.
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
  // The target centres fall at (x + 0.5) / 2 - 0.5 in the source: -0.25, 0.25, 0.75 and 1.25. The
  // outer two are held at the edge pixels; the inner two give 255 x 0.25 = 63.75 and 255 x 0.75 =
  // 191.25, rounded to 64 and 191.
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
  // The rectangle becomes 4 x 4 device pixels at the bottom left, which are memory rows 4 to 7.
  // Each image row fills two of them: 0 and 255 in rows 4 and 5, 100 and 200 in rows 6 and 7.
  CGContextDrawImage(scaled, CGRectMake(0, 0, 2, 2), image);
  EXPECT_EQ(redRow(scaled, 0), (std::vector<int>{0, 0, 0, 0}));  // top half untouched
  EXPECT_EQ(redRow(scaled, 4), (std::vector<int>{0, 0, 255, 255}));
  EXPECT_EQ(redRow(scaled, 7), (std::vector<int>{100, 100, 200, 200}));
  CGContextRelease(scaled);
  CGImageRelease(image);
}

// Opaque images drawn at their own size on whole pixels are copied: every byte lands where
// the resampler puts it (top row at the top), also when the image hangs over the edges,
// and a context with alpha comes out opaque.
TEST(CGContextDrawImage, CopiesAnOpaqueImageAtItsOwnSizeExactly) {
  struct Case {
    const char* name;
    size_t bpp;
    CGBitmapInfo imageInfo, contextInfo;
    double x, y;
  };
  const Case cases[] = {
      {"rgb inside", 3, kCGImageAlphaNone, kCGImageAlphaNone, 1, 2},
      {"rgb over the edges", 3, kCGImageAlphaNone, kCGImageAlphaNone, -2, 3},
      {"skip-last onto rgba", 4, kCGImageAlphaNoneSkipLast,
       kCGImageAlphaPremultipliedLast | kCGBitmapByteOrder32Big, 2, -1},
  };
  constexpr size_t kW = 5, kH = 4, kCtxW = 6, kCtxH = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes(kW * kH * c.bpp);
    // The step 29 is odd, so 256 bytes in a row would all differ. The images have 60 or 80 bytes,
    // so no two are equal and a pixel copied from the wrong place shows.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(7 + i * 29);
    CGImageRef image = makeImage(kW, kH, bytes, c.bpp, c.imageInfo);
    CGContextRef ctx = makeContext(kCtxW, kCtxH, c.contextInfo);
    CGContextSetInterpolationQuality(ctx, kCGInterpolationHigh);
    CGContextDrawImage(ctx, CGRectMake(c.x, c.y, kW, kH), image);
    const auto* data = static_cast<const uint8_t*>(CGBitmapContextGetData(ctx));
    const size_t stride = CGBitmapContextGetBytesPerRow(ctx);
    const size_t cbpp = CGBitmapContextGetBitsPerPixel(ctx) / 8;
    for (size_t row = 0; row < kCtxH; ++row) {
      for (size_t col = 0; col < kCtxW; ++col) {
        // Memory row 0 is the top; the rectangle's origin is its bottom-left corner.
        const auto sx = static_cast<int64_t>(col) - static_cast<int64_t>(c.x);
        // The image's top edge lies kCtxH - y - kH rows below the top of memory. With y = 3 that
        // is 6 - 3 - 4 = -1, so memory row 0 shows image row 1 and the image's top row is cut off;
        // with y = -1 it is 3, and the image's last row falls below the context.
        const auto sy =
            static_cast<int64_t>(row) -
            (static_cast<int64_t>(kCtxH) - static_cast<int64_t>(c.y) - static_cast<int64_t>(kH));
        const uint8_t* got = data + row * stride + col * cbpp;
        const bool inside =
            sx >= 0 && sx < static_cast<int64_t>(kW) && sy >= 0 && sy < static_cast<int64_t>(kH);
        for (size_t k = 0; k < 3; ++k) {
          const int want =
              inside ? bytes[(static_cast<size_t>(sy) * kW + static_cast<size_t>(sx)) * c.bpp + k]
                     : 0;
          EXPECT_EQ(got[k], want) << "row " << row << " col " << col;
        }
        // The skip-last source carries pattern values in its fourth byte. They are filler, so
        // covered pixels must get 255; pixels the image did not reach keep the 0 of a fresh
        // context.
        if (cbpp == 4) {
          EXPECT_EQ(got[3], inside ? 255 : 0) << "row " << row << " col " << col;
        }
      }
    }
    CGContextRelease(ctx);
    CGImageRelease(image);
  }
}

TEST(CGContextDrawImage, BlendsAnImageWithAlphaEvenAtItsOwnSize) {
  CGImageRef image = makeImage(1, 1, {0, 0, 128, 128}, 4, kCGImageAlphaPremultipliedLast);
  CGContextRef ctx = makeContext(1, 1);
  CGContextSetRGBFillColor(ctx, 1.0, 0.0, 0.0, 1.0);
  CGContextFillRect(ctx, CGRectMake(0, 0, 1, 1));
  CGContextDrawImage(ctx, CGRectMake(0, 0, 1, 1), image);
  const auto* p = static_cast<const uint8_t*>(CGBitmapContextGetData(ctx));
  // Premultiplied source over target: source + target x (255 - 128) / 255. Red is 0 + 255 x 127 /
  // 255 = 127, blue is 128 + 0 = 128. A plain copy, as for opaque images, would give 0, 0, 128.
  EXPECT_EQ((std::vector<int>(p, p + 3)), (std::vector<int>{127, 0, 128}));
  CGContextRelease(ctx);
  CGImageRelease(image);
}

TEST(CGContextFillRect, BlendsTheFillColourOverPixelCentresInside) {
  CGContextRef ctx = makeContext(4, 4, kCGImageAlphaPremultipliedLast | kCGBitmapByteOrder32Big);
  CGContextSetRGBFillColor(ctx, 1.0, 0.0, 0.0, 1.0);
  CGContextFillRect(ctx, CGRectMake(0, 0, 4, 4));
  CGContextSetRGBFillColor(ctx, 0.0, 0.0, 1.0, 0.5);
  // A pixel is filled when its centre lies inside. The rectangle ends at a height of 1.4, so
  // centres at 0.5 are in and those at 1.5 are out.
  CGContextFillRect(ctx, CGRectMake(1, 0, 2, 1.4));  // bottom row, columns 1 and 2
  const auto* p = static_cast<const uint8_t*>(CGBitmapContextGetData(ctx));
  const size_t stride = CGBitmapContextGetBytesPerRow(ctx);
  const uint8_t* bottomLeft = p + 3 * stride;
  const uint8_t* bottomMid = p + 3 * stride + 4;
  const uint8_t* above = p + 2 * stride + 4;
  EXPECT_EQ((std::vector<int>(bottomLeft, bottomLeft + 4)), (std::vector<int>{255, 0, 0, 255}));
  // Half blue over red: 255 x 0.5 = 127.5 for each, rounded to 128, and the alpha stays 255.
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
  // p points into the context's memory, so the context is released after the comparison.
  CGContextRelease(ctx);

  EXPECT_FALSE(sv::platform::writePng(static_cast<CGContextRef>(nullptr), path.c_str()));
  CGContextRef small = makeContext(1, 1);
  EXPECT_FALSE(sv::platform::writePng(small, (dir / "missing/out.png").c_str()));
  CGContextRelease(small);
}

// Every layout a context or image has, over enough rows and columns that each row's filter
// works on real neighbours: the file holds the straight (not premultiplied) colours.
TEST(WritePng, WritesEveryLayoutThatReadsBackTheSame) {
  struct Case {
    const char* name;
    CGBitmapInfo info;
    size_t bpp;
    bool alpha;
  };
  const Case cases[] = {
      {"rgb", kCGImageAlphaNone, 3, false},
      {"skip-last", kCGImageAlphaNoneSkipLast, 4, false},
      {"premultiplied", kCGImageAlphaPremultipliedLast | kCGBitmapByteOrder32Big, 4, true},
  };
  constexpr size_t kW = 37, kH = 23;
  sv::test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CGContextRef ctx = makeContext(kW, kH, c.info);
    auto* p = static_cast<uint8_t*>(CGBitmapContextGetData(ctx));
    const size_t stride = CGBitmapContextGetBytesPerRow(ctx);
    std::vector<uint8_t> want;  // straight RGBA
    // A fixed seed gives the same pixels on each run. The top byte is taken below because the low
    // bits of such a generator repeat after short periods.
    uint32_t seed = 12345;
    for (size_t y = 0; y < kH; ++y) {
      for (size_t x = 0; x < kW; ++x) {
        uint8_t* px = p + y * stride + x * c.bpp;
        seed = seed * 1103515245u + 12345u;
        const uint8_t a = c.alpha ? static_cast<uint8_t>(seed >> 24) : 255;
        for (size_t k = 0; k < 3; ++k) {
          seed = seed * 1103515245u + 12345u;
          const auto straight = static_cast<uint8_t>(seed >> 24);
          // Premultiplied values whose straight value is exact, so the check is exact.
          px[k] = static_cast<uint8_t>(straight * a / 255);
          // The expected colour is worked back from the stored byte, not from the random one,
          // because the division above drops a fraction. With straight 200 and alpha 128 the byte
          // is 200 x 128 / 255 = 100, and (100 x 255 + 64) / 128 gives 199. Adding a / 2 rounds to
          // the nearest value; alpha 0 has no colour left and is expected as 0.
          want.push_back(
              a == 0 ? 0 : static_cast<uint8_t>(std::min(255u, (px[k] * 255u + a / 2u) / a)));
        }
        // The filler byte of the skip-last layout is 0 while the expected alpha is 255, so a
        // writer that took it for alpha would fail.
        if (c.bpp == 4) px[3] = c.alpha ? a : 0;
        want.push_back(a);
      }
    }
    const std::string path = dir / (std::string(c.name) + ".png");
    ASSERT_TRUE(sv::platform::writePng(ctx, path.c_str()));
    CGContextRelease(ctx);

    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
    EXPECT_EQ(image.width, kW);
    EXPECT_EQ(image.height, kH);
    // Until here format describes the file itself. It has to be checked before the next line
    // overwrites it with the layout wanted for the output, on which PNG_IMAGE_SIZE depends: 37 x
    // 23 x 4 = 3404 bytes.
    EXPECT_EQ((image.format & PNG_FORMAT_FLAG_ALPHA) != 0, c.alpha);
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> got(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, got.data(), 0, nullptr));
    EXPECT_EQ(got, want);
  }
}

// The text chunks a cache entry carries come after the header and read back as written.
TEST(WritePng, WritesTextChunksThatReadBack) {
  sv::test::TempDir dir;
  CGContextRef ctx = makeContext(9, 5);
  auto* p = static_cast<uint8_t*>(CGBitmapContextGetData(ctx));
  for (size_t i = 0; i < CGBitmapContextGetBytesPerRow(ctx) * 5; ++i)
    p[i] = static_cast<uint8_t>(i * 7);
  const sv::platform::PngText text = {{"Thumb::URI", "file:///tmp/a%20b.fits"},
                                      {"Thumb::MTime", "1700000000"}};
  const std::string path = dir / "text.png";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // The result is kept until after fclose, so the file is flushed and closed whether or not
  // writing succeeded, and is complete before it is read.
  const bool written = sv::platform::writePng(ctx, f, text);
  ASSERT_EQ(std::fclose(f), 0);
  ASSERT_TRUE(written);
  EXPECT_FALSE(sv::platform::writePng(ctx, stdout, {{"", "no key"}}));
  CGContextRelease(ctx);

  sv::test::Png back;
  ASSERT_TRUE(sv::test::readPng(path, back));
  EXPECT_EQ(back.width, 9u);
  FILE* in = std::fopen(path.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<std::pair<std::string, std::string>> got;
  // libpng reports an error by jumping back to this point with a non-zero value. Reading is then
  // skipped, the clean-up still runs, and the comparison fails on the empty list.
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, in);
    png_read_info(png, info);  // stops at the first IDAT: the text came before it
    png_textp chunks = nullptr;
    const int count = png_get_text(png, info, &chunks, nullptr);
    for (int i = 0; i < count; ++i) got.emplace_back(chunks[i].key, chunks[i].text);
  }
  // The chunks point into memory that belongs to info, so their text was copied into strings
  // before this call frees it.
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(in);
  EXPECT_EQ(got, text);
}

}  // namespace
