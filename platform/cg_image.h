// The 2-D graphics the platform code calls: reference-counted immutable images in
// sRGB, bitmap contexts with fill, image drawing and a text position, and PNG output.
// Coordinates are those of the original framework: origin at the bottom left, one
// unit one pixel; bitmap memory holds the top row first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

using CGFloat = double;

struct CGPoint {
  CGFloat x = 0;
  CGFloat y = 0;
};
struct CGSize {
  CGFloat width = 0;
  CGFloat height = 0;
};
struct CGRect {
  CGPoint origin;
  CGSize size;
};
inline CGSize CGSizeMake(CGFloat w, CGFloat h) {
  return CGSize{w, h};
}
inline CGRect CGRectMake(CGFloat x, CGFloat y, CGFloat w, CGFloat h) {
  return CGRect{CGPoint{x, y}, CGSize{w, h}};
}

// x' = a x + c y + tx, y' = b x + d y + ty
struct CGAffineTransform {
  CGFloat a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
};
inline constexpr CGAffineTransform CGAffineTransformIdentity{};

// Opaque objects; each Create/Copy gives one reference that its owner releases.
struct CFData;
struct CGDataProvider;
struct CGColorSpace;
struct CGImage;
struct CGContext;
using CFDataRef = CFData*;
using CGDataProviderRef = CGDataProvider*;
using CGColorSpaceRef = CGColorSpace*;
using CGImageRef = CGImage*;
using CGContextRef = CGContext*;

using CGBitmapInfo = uint32_t;
enum CGImageAlphaInfo : uint32_t {
  kCGImageAlphaNone = 0,               // RGB, 3 bytes a pixel
  kCGImageAlphaPremultipliedLast = 1,  // RGBA, colour already multiplied by alpha
  kCGImageAlphaNoneSkipLast = 5,       // RGBX, the fourth byte ignored
};
inline constexpr CGBitmapInfo kCGBitmapAlphaInfoMask = 0x1F;
inline constexpr CGBitmapInfo kCGBitmapByteOrderDefault = 0;
inline constexpr CGBitmapInfo kCGBitmapByteOrderMask = 0x7000;
inline constexpr CGBitmapInfo kCGBitmapByteOrder32Big = 4u << 12;  // R, G, B, A in memory

enum CGColorRenderingIntent : int32_t { kCGRenderingIntentDefault = 0 };

enum CGInterpolationQuality : int32_t {
  kCGInterpolationDefault = 0,
  kCGInterpolationNone = 1,  // nearest sample
  kCGInterpolationLow = 2,   // the others: bilinear when enlarging, area average when shrinking
  kCGInterpolationMedium = 4,
  kCGInterpolationHigh = 3,
};

// Data objects: an immutable copy of bytes.
CFDataRef CFDataCreate(const void* allocator, const uint8_t* bytes, size_t length);
const uint8_t* CFDataGetBytePtr(CFDataRef data);
size_t CFDataGetLength(CFDataRef data);
CFDataRef CFDataRetain(CFDataRef data);  // null-safe
void CFDataRelease(CFDataRef data);      // null-safe

// A provider holds its own reference to the data.
CGDataProviderRef CGDataProviderCreateWithCFData(CFDataRef data);
// +1 reference to the provider's data (shared, since it never changes).
CFDataRef CGDataProviderCopyData(CGDataProviderRef provider);
void CGDataProviderRelease(CGDataProviderRef provider);

// Only sRGB exists here; any other name gives null.
extern const char* const kCGColorSpaceSRGB;
CGColorSpaceRef CGColorSpaceCreateWithName(const char* name);
void CGColorSpaceRelease(CGColorSpaceRef space);

// 8 bits per component, 24 (kCGImageAlphaNone) or 32 bits per pixel, sRGB. Null for any
// other layout, a null provider, or data shorter than bytesPerRow * (height - 1) plus
// one row of pixels. decode must be null. The image keeps its own provider reference.
CGImageRef CGImageCreate(size_t width, size_t height, size_t bitsPerComponent, size_t bitsPerPixel,
                         size_t bytesPerRow, CGColorSpaceRef space, CGBitmapInfo bitmapInfo,
                         CGDataProviderRef provider, const CGFloat* decode, bool shouldInterpolate,
                         CGColorRenderingIntent intent);
CGImageRef CGImageRetain(CGImageRef image);  // null-safe
void CGImageRelease(CGImageRef image);       // null-safe
size_t CGImageGetWidth(CGImageRef image);
size_t CGImageGetHeight(CGImageRef image);
size_t CGImageGetBitsPerPixel(CGImageRef image);
size_t CGImageGetBytesPerRow(CGImageRef image);
CGImageAlphaInfo CGImageGetAlphaInfo(CGImageRef image);
CGDataProviderRef CGImageGetDataProvider(CGImageRef image);  // not retained

// A bitmap context of 8 bits per component: kCGImageAlphaNone (RGB, 3 bytes a pixel),
// kCGImageAlphaPremultipliedLast or kCGImageAlphaNoneSkipLast (4 bytes), byte order
// default or 32Big. data null: the context owns zeroed memory (bytesPerRow 0 picks the
// tightest); otherwise the caller's memory, kept alive by the caller. Null for any
// other layout or a zero side.
CGContextRef CGBitmapContextCreate(void* data, size_t width, size_t height, size_t bitsPerComponent,
                                   size_t bytesPerRow, CGColorSpaceRef space,
                                   CGBitmapInfo bitmapInfo);
void CGContextRelease(CGContextRef ctx);  // null-safe
void* CGBitmapContextGetData(CGContextRef ctx);
size_t CGBitmapContextGetWidth(CGContextRef ctx);
size_t CGBitmapContextGetHeight(CGContextRef ctx);
size_t CGBitmapContextGetBytesPerRow(CGContextRef ctx);
size_t CGBitmapContextGetBitsPerPixel(CGContextRef ctx);
CGImageAlphaInfo CGBitmapContextGetAlphaInfo(CGContextRef ctx);

// Components 0..1 (clamped); the colour fills use and text is drawn in.
void CGContextSetRGBFillColor(CGContextRef ctx, CGFloat red, CGFloat green, CGFloat blue,
                              CGFloat alpha);
// Source-over fill of the pixels whose centres lie in rect (through the transform).
void CGContextFillRect(CGContextRef ctx, CGRect rect);
void CGContextSetInterpolationQuality(CGContextRef ctx, CGInterpolationQuality quality);
// Scales the image into rect (its top row at the top of rect) and composites it
// source-over on the pixels whose centres lie in rect. kCGInterpolationNone samples the
// nearest pixel; any other quality filters (bilinear up, area average down), unless the
// image was made with shouldInterpolate false and the quality is the default.
void CGContextDrawImage(CGContextRef ctx, CGRect rect, CGImageRef image);
// The user-space transform: only axis-aligned scaling and translation exist here.
void CGContextScaleCTM(CGContextRef ctx, CGFloat sx, CGFloat sy);
CGAffineTransform CGContextGetCTM(CGContextRef ctx);
void CGContextSetShouldAntialias(CGContextRef ctx, bool shouldAntialias);
void CGContextSetShouldSmoothFonts(CGContextRef ctx, bool shouldSmoothFonts);
// The text position is the translation of the text matrix, as in the original framework.
void CGContextSetTextMatrix(CGContextRef ctx, CGAffineTransform t);
void CGContextSetTextPosition(CGContextRef ctx, CGFloat x, CGFloat y);
CGPoint CGContextGetTextPosition(CGContextRef ctx);

namespace sv::platform {

// Writes an 8-bit PNG: RGB for an opaque image or context, RGBA (un-premultiplied)
// otherwise. False on any failure; a partly written file may remain at path.
bool writePng(CGImageRef image, const char* path);
bool writePng(CGContextRef ctx, const char* path);
// The same into an open stream, which the caller flushes and closes.
bool writePng(CGImageRef image, FILE* stream);
bool writePng(CGContextRef ctx, FILE* stream);
// The same with tEXt chunks (keyword, text: Latin-1, keyword 1..79 bytes) before the
// pixels, as the freedesktop thumbnail cache keeps its Thumb:: keys.
using PngText = std::vector<std::pair<std::string, std::string>>;
bool writePng(CGContextRef ctx, FILE* stream, const PngText& text);

}  // namespace sv::platform
