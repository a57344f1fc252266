#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

CTFontRef systemFont(CGFloat size, CGFloat weight) {
  CTFontRef plain = CTFontCreateUIFontForLanguage(kCTFontUIFontSystem, size, nullptr);
  if (!plain || weight == 0) return plain;
  CTFontRef weighted = CTFontCreateCopyWithWeight(plain, weight);
  CTFontRelease(plain);
  return weighted;
}

TEST(CTLine, MeasuresWithTheFontsMetrics) {
  CTFontRef font = systemFont(20, 0.3);
  ASSERT_NE(font, nullptr) << "no system font: fontconfig finds no scalable sans-serif face";
  CTLineAttributes attrs;
  attrs.font = font;
  CTLineRef shortLine = CTLineCreateWithAttributedText("LM", attrs);
  CTLineRef longLine = CTLineCreateWithAttributedText("LMLM", attrs);
  CTFontRelease(font);  // the lines keep their own reference
  CGFloat ascent = 0, descent = 0, leading = -1;
  const double w = CTLineGetTypographicBounds(shortLine, &ascent, &descent, &leading);
  EXPECT_GT(w, 10.0);
  EXPECT_NEAR(CTLineGetTypographicBounds(longLine, nullptr, nullptr, nullptr), 2 * w, 1e-6);
  // Ascent and descent of a 20-pixel face: together about its size, both positive.
  EXPECT_GT(ascent, 12.0);
  EXPECT_GT(descent, 2.0);
  EXPECT_LT(ascent + descent, 30.0);
  EXPECT_GE(leading, 0.0);
  CTLineRelease(shortLine);
  CTLineRelease(longLine);
}

TEST(CTLine, DrawsInTheFillColourAboveTheBaselineAtThePosition) {
  CTFontRef font = systemFont(24, 0.3);
  ASSERT_NE(font, nullptr);
  CTLineAttributes attrs;
  attrs.font = font;
  attrs.foregroundColorFromContext = true;
  CTLineRef line =
      CTLineCreateWithAttributedText("FIT", attrs);  // flat bottoms, exactly on the baseline
  CTFontRelease(font);
  CGFloat ascent = 0, descent = 0;
  const double width = CTLineGetTypographicBounds(line, &ascent, &descent, nullptr);

  CGColorSpaceRef space = CGColorSpaceCreateWithName(kCGColorSpaceSRGB);
  CGContextRef ctx = CGBitmapContextCreate(
      nullptr, 120, 50, 8, 0, space, kCGImageAlphaPremultipliedLast | kCGBitmapByteOrder32Big);
  CGColorSpaceRelease(space);
  CGContextSetRGBFillColor(ctx, 0, 0, 1, 1);
  CGContextFillRect(ctx, CGRectMake(0, 0, 120, 50));
  CGContextSetRGBFillColor(ctx, 1, 1, 1, 1);
  CGContextSetTextPosition(ctx, 20, 10);  // baseline 10 pixels above the bottom
  CTLineDraw(line, ctx);
  EXPECT_NEAR(CGContextGetTextPosition(ctx).x, 20 + width, 1e-6);

  // Capitals sit on the baseline: white ink between the baseline and the ascent,
  // starting near x 20 and ending within the line's width.
  const auto* p = static_cast<const uint8_t*>(CGBitmapContextGetData(ctx));
  const size_t stride = CGBitmapContextGetBytesPerRow(ctx);
  int inkLeft = 1000, inkRight = -1, inkTop = 1000, inkBottom = -1, partial = 0;
  for (int row = 0; row < 50; ++row)
    for (int x = 0; x < 120; ++x) {
      const uint8_t* px = p + static_cast<size_t>(row) * stride + static_cast<size_t>(x) * 4;
      if (px[0] > 0) {
        inkLeft = std::min(inkLeft, x);
        inkRight = std::max(inkRight, x);
        inkTop = std::min(inkTop, row);
        inkBottom = std::max(inkBottom, row);
        if (px[0] < 250) ++partial;
      }
      EXPECT_EQ(px[0], px[1]);  // white over blue: red and green rise together
    }
  ASSERT_GE(inkRight, 0) << "nothing drawn";
  EXPECT_EQ(inkBottom, 50 - 1 - 10);  // the last inked row is the one just above the baseline
  EXPECT_GE(inkTop, static_cast<int>(50 - 10 - ascent) - 1);
  EXPECT_GE(inkLeft, 19);
  EXPECT_LE(inkLeft, 24);
  EXPECT_LE(inkRight, 20 + static_cast<int>(width));
  EXPECT_GT(partial, 0);  // anti-aliased edges
  CTLineRelease(line);
  CGContextRelease(ctx);
}

}  // namespace
