#include "platform/cg_image.h"

#include <png.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "platform/cg_private.h"

struct CFData {
  std::atomic<long> refs{1};
  std::vector<uint8_t> bytes;
};

struct CGDataProvider {
  std::atomic<long> refs{1};
  CFDataRef data = nullptr;
};

struct CGColorSpace {
  bool srgb = true;
};

struct CGImage {
  std::atomic<long> refs{1};
  size_t width = 0;
  size_t height = 0;
  size_t bitsPerPixel = 24;
  size_t bytesPerRow = 0;
  CGImageAlphaInfo alpha = kCGImageAlphaNone;
  bool shouldInterpolate = true;
  CGDataProviderRef provider = nullptr;
};

const char* const kCGColorSpaceSRGB = "kCGColorSpaceSRGB";

namespace {

CGColorSpace gSrgb;

// Drops a reference; true when it was the last.
template <typename T>
bool dropRef(T* object) {
  return object->refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

bool supportedLayout(CGBitmapInfo info, size_t& bytesPerPixel, CGImageAlphaInfo& alpha) {
  CGBitmapInfo order = info & kCGBitmapByteOrderMask;
  if (order != kCGBitmapByteOrderDefault && order != kCGBitmapByteOrder32Big) return false;
  if ((info & ~(kCGBitmapAlphaInfoMask | kCGBitmapByteOrderMask)) != 0) return false;
  switch (info & kCGBitmapAlphaInfoMask) {
    case kCGImageAlphaNone:
      if (order != kCGBitmapByteOrderDefault) return false;  // 32-bit orders need 4 bytes
      alpha = kCGImageAlphaNone;
      bytesPerPixel = 3;
      return true;
    case kCGImageAlphaPremultipliedLast:
      alpha = kCGImageAlphaPremultipliedLast;
      bytesPerPixel = 4;
      return true;
    case kCGImageAlphaNoneSkipLast:
      alpha = kCGImageAlphaNoneSkipLast;
      bytesPerPixel = 4;
      return true;
    default:
      return false;
  }
}

// Bytes an image of this geometry needs: the last row need not be padded.
bool neededBytes(size_t width, size_t height, size_t bytesPerPixel, size_t bytesPerRow, size_t& out) {
  if (width == 0 || height == 0) return false;
  if (width > SIZE_MAX / bytesPerPixel || bytesPerRow < width * bytesPerPixel) return false;
  if (height - 1 > SIZE_MAX / bytesPerRow) return false;
  size_t body = (height - 1) * bytesPerRow;
  if (body > SIZE_MAX - width * bytesPerPixel) return false;
  out = body + width * bytesPerPixel;
  return true;
}

float clamp01(CGFloat v) {
  if (!(v > 0.0)) return 0.0f;
  return v >= 1.0 ? 1.0f : static_cast<float>(v);
}

// Contributions of source pixels to one destination pixel along one axis.
struct Taps {
  size_t first = 0;
  std::vector<float> weights;
};

// u: source coordinate of the destination pixel's centre (0..srcN); scale: source pixels
// per destination pixel.
Taps tapsFor(double u, double scale, size_t srcN, bool filter) {
  Taps t;
  auto clampIndex = [srcN](double i) {
    if (i < 0.0) return size_t{0};
    if (i >= static_cast<double>(srcN)) return srcN - 1;
    return static_cast<size_t>(i);
  };
  if (!filter) {
    t.first = clampIndex(std::floor(u));
    t.weights.push_back(1.0f);
    return t;
  }
  if (scale <= 1.0) {
    double s = u - 0.5;
    double base = std::floor(s);
    float f = static_cast<float>(s - base);
    size_t i0 = clampIndex(base);
    size_t i1 = clampIndex(base + 1.0);
    t.first = i0;
    if (i1 == i0 || f == 0.0f) {
      t.weights.push_back(1.0f);
    } else {
      t.weights.push_back(1.0f - f);
      t.weights.push_back(f);
    }
    return t;
  }
  double lo = std::max(0.0, u - scale * 0.5);
  double hi = std::min(static_cast<double>(srcN), u + scale * 0.5);
  if (hi <= lo) {
    t.first = clampIndex(std::floor(u));
    t.weights.push_back(1.0f);
    return t;
  }
  size_t i0 = clampIndex(std::floor(lo));
  size_t i1 = clampIndex(std::ceil(hi) - 1.0);
  t.first = i0;
  double total = hi - lo;
  for (size_t i = i0; i <= i1; ++i) {
    double a = std::max(lo, static_cast<double>(i));
    double b = std::min(hi, static_cast<double>(i + 1));
    t.weights.push_back(static_cast<float>(std::max(0.0, b - a) / total));
  }
  return t;
}

// The destination pixels [begin, end) whose centres lie in [origin, origin + extent).
void coveredRange(double origin, double extent, size_t limit, size_t& begin, size_t& end) {
  double b = std::ceil(origin - 0.5);
  double e = std::ceil(origin + extent - 0.5);
  b = std::clamp(b, 0.0, static_cast<double>(limit));
  e = std::clamp(e, 0.0, static_cast<double>(limit));
  begin = static_cast<size_t>(b);
  end = static_cast<size_t>(e);
  if (end < begin) end = begin;
}

// A user-space rectangle in pixels; false when it is empty or not finite.
bool deviceRect(const CGContext& ctx, CGRect rect, CGRect& out) {
  const CGAffineTransform& m = ctx.ctm;
  double x0 = m.a * rect.origin.x + m.tx, x1 = m.a * (rect.origin.x + rect.size.width) + m.tx;
  double y0 = m.d * rect.origin.y + m.ty, y1 = m.d * (rect.origin.y + rect.size.height) + m.ty;
  if (!(rect.size.width > 0) || !(rect.size.height > 0)) return false;
  if (!std::isfinite(x0) || !std::isfinite(x1) || !std::isfinite(y0) || !std::isfinite(y1)) return false;
  // A negative scale mirrors the rectangle; the image is still drawn upright.
  out = CGRectMake(std::min(x0, x1), std::min(y0, y1), std::fabs(x1 - x0), std::fabs(y1 - y0));
  return out.size.width > 0 && out.size.height > 0;
}

// Straight-alpha rows of an image or context, ready for libpng's simplified writer.
bool writePixels(const uint8_t* data, size_t width, size_t height, size_t bytesPerRow,
                 CGImageAlphaInfo alpha, FILE* stream) {
  if (!data || !stream || width == 0 || height == 0) return false;
  if (width > 0x7FFFFFFF / 4 || height > 0x7FFFFFFF) return false;
  bool opaque = alpha != kCGImageAlphaPremultipliedLast;
  size_t channels = opaque ? 3 : 4;
  std::vector<uint8_t> rows;
  const uint8_t* pixels = data;
  size_t stride = bytesPerRow;
  if (alpha != kCGImageAlphaNone) {
    try {
      rows.resize(width * height * channels);
    } catch (const std::bad_alloc&) {
      return false;
    }
    for (size_t y = 0; y < height; ++y) {
      const uint8_t* src = data + y * bytesPerRow;
      uint8_t* dst = rows.data() + y * width * channels;
      for (size_t x = 0; x < width; ++x, src += 4, dst += channels) {
        if (opaque) {
          memcpy(dst, src, 3);
          continue;
        }
        unsigned a = src[3];
        for (int c = 0; c < 3; ++c)
          dst[c] = a == 0 ? 0 : static_cast<uint8_t>(std::min(255u, (src[c] * 255u + a / 2) / a));
        dst[3] = src[3];
      }
    }
    pixels = rows.data();
    stride = width * channels;
  }
  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = opaque ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
#ifdef PNG_IMAGE_FLAG_FAST
  image.flags = PNG_IMAGE_FLAG_FAST;  // thumbnails are small; speed matters more than bytes
#endif
  int ok = png_image_write_to_stdio(&image, stream, 0, pixels, static_cast<png_int_32>(stride), nullptr);
  png_image_free(&image);
  return ok != 0;
}

}  // namespace

CFDataRef CFDataCreate(const void*, const uint8_t* bytes, size_t length) {
  if (!bytes && length) return nullptr;
  CFData* d = new (std::nothrow) CFData;
  if (!d) return nullptr;
  try {
    d->bytes.assign(bytes, bytes + length);
  } catch (const std::bad_alloc&) {
    delete d;
    return nullptr;
  }
  return d;
}

const uint8_t* CFDataGetBytePtr(CFDataRef data) { return data ? data->bytes.data() : nullptr; }
size_t CFDataGetLength(CFDataRef data) { return data ? data->bytes.size() : 0; }

CFDataRef CFDataRetain(CFDataRef data) {
  if (data) data->refs.fetch_add(1, std::memory_order_relaxed);
  return data;
}

void CFDataRelease(CFDataRef data) {
  if (data && dropRef(data)) delete data;
}

CGDataProviderRef CGDataProviderCreateWithCFData(CFDataRef data) {
  if (!data) return nullptr;
  CGDataProvider* p = new (std::nothrow) CGDataProvider;
  if (!p) return nullptr;
  p->data = CFDataRetain(data);
  return p;
}

CFDataRef CGDataProviderCopyData(CGDataProviderRef provider) {
  return provider ? CFDataRetain(provider->data) : nullptr;
}

void CGDataProviderRelease(CGDataProviderRef provider) {
  if (provider && dropRef(provider)) {
    CFDataRelease(provider->data);
    delete provider;
  }
}

CGColorSpaceRef CGColorSpaceCreateWithName(const char* name) {
  if (!name || strcmp(name, kCGColorSpaceSRGB) != 0) return nullptr;
  return &gSrgb;
}

void CGColorSpaceRelease(CGColorSpaceRef) {}  // the one colour space is never freed

CGImageRef CGImageCreate(size_t width, size_t height, size_t bitsPerComponent, size_t bitsPerPixel,
                         size_t bytesPerRow, CGColorSpaceRef space, CGBitmapInfo bitmapInfo,
                         CGDataProviderRef provider, const CGFloat* decode, bool shouldInterpolate,
                         CGColorRenderingIntent) {
  size_t bytesPerPixel = 0;
  CGImageAlphaInfo alpha = kCGImageAlphaNone;
  if (bitsPerComponent != 8 || !space || !provider || decode) return nullptr;
  if (!supportedLayout(bitmapInfo, bytesPerPixel, alpha) || bitsPerPixel != 8 * bytesPerPixel)
    return nullptr;
  size_t need = 0;
  if (!neededBytes(width, height, bytesPerPixel, bytesPerRow, need)) return nullptr;
  if (CFDataGetLength(provider->data) < need) return nullptr;
  CGImage* img = new (std::nothrow) CGImage;
  if (!img) return nullptr;
  img->width = width;
  img->height = height;
  img->bitsPerPixel = bitsPerPixel;
  img->bytesPerRow = bytesPerRow;
  img->alpha = alpha;
  img->shouldInterpolate = shouldInterpolate;
  provider->refs.fetch_add(1, std::memory_order_relaxed);
  img->provider = provider;
  return img;
}

CGImageRef CGImageRetain(CGImageRef image) {
  if (image) image->refs.fetch_add(1, std::memory_order_relaxed);
  return image;
}

void CGImageRelease(CGImageRef image) {
  if (image && dropRef(image)) {
    CGDataProviderRelease(image->provider);
    delete image;
  }
}

size_t CGImageGetWidth(CGImageRef image) { return image ? image->width : 0; }
size_t CGImageGetHeight(CGImageRef image) { return image ? image->height : 0; }
size_t CGImageGetBitsPerPixel(CGImageRef image) { return image ? image->bitsPerPixel : 0; }
size_t CGImageGetBytesPerRow(CGImageRef image) { return image ? image->bytesPerRow : 0; }
CGImageAlphaInfo CGImageGetAlphaInfo(CGImageRef image) { return image ? image->alpha : kCGImageAlphaNone; }
CGDataProviderRef CGImageGetDataProvider(CGImageRef image) { return image ? image->provider : nullptr; }

CGContextRef CGBitmapContextCreate(void* data, size_t width, size_t height, size_t bitsPerComponent,
                                   size_t bytesPerRow, CGColorSpaceRef space, CGBitmapInfo bitmapInfo) {
  size_t bytesPerPixel = 0;
  CGImageAlphaInfo alpha = kCGImageAlphaNone;
  if (bitsPerComponent != 8 || !space || !supportedLayout(bitmapInfo, bytesPerPixel, alpha))
    return nullptr;
  if (width == 0 || height == 0 || width > SIZE_MAX / bytesPerPixel) return nullptr;
  if (!data && bytesPerRow == 0) bytesPerRow = width * bytesPerPixel;
  size_t need = 0;
  if (!neededBytes(width, height, bytesPerPixel, bytesPerRow, need)) return nullptr;
  CGContext* ctx = new (std::nothrow) CGContext;
  if (!ctx) return nullptr;
  ctx->width = width;
  ctx->height = height;
  ctx->bytesPerRow = bytesPerRow;
  ctx->bytesPerPixel = bytesPerPixel;
  ctx->alpha = alpha;
  if (data) {
    ctx->data = static_cast<uint8_t*>(data);
  } else {
    if (height > SIZE_MAX / bytesPerRow) {
      delete ctx;
      return nullptr;
    }
    try {
      ctx->owned.assign(bytesPerRow * height, 0);
    } catch (const std::bad_alloc&) {
      delete ctx;
      return nullptr;
    }
    ctx->data = ctx->owned.data();
  }
  return ctx;
}

void CGContextRelease(CGContextRef ctx) {
  if (ctx && dropRef(ctx)) delete ctx;
}

void* CGBitmapContextGetData(CGContextRef ctx) { return ctx ? ctx->data : nullptr; }
size_t CGBitmapContextGetWidth(CGContextRef ctx) { return ctx ? ctx->width : 0; }
size_t CGBitmapContextGetHeight(CGContextRef ctx) { return ctx ? ctx->height : 0; }
size_t CGBitmapContextGetBytesPerRow(CGContextRef ctx) { return ctx ? ctx->bytesPerRow : 0; }
size_t CGBitmapContextGetBitsPerPixel(CGContextRef ctx) { return ctx ? ctx->bytesPerPixel * 8 : 0; }

void CGContextSetRGBFillColor(CGContextRef ctx, CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha) {
  if (!ctx) return;
  ctx->fill[0] = clamp01(red);
  ctx->fill[1] = clamp01(green);
  ctx->fill[2] = clamp01(blue);
  ctx->fill[3] = clamp01(alpha);
}

void CGContextFillRect(CGContextRef ctx, CGRect userRect) {
  CGRect rect;
  if (!ctx || !deviceRect(*ctx, userRect, rect)) return;
  size_t x0, x1, y0, y1;
  coveredRange(rect.origin.x, rect.size.width, ctx->width, x0, x1);
  coveredRange(rect.origin.y, rect.size.height, ctx->height, y0, y1);
  for (size_t y = y0; y < y1; ++y) {
    size_t row = ctx->height - 1 - y;
    for (size_t x = x0; x < x1; ++x) sv::platform::blendPixel(*ctx, x, row, ctx->fill, 1.0f);
  }
}

void CGContextSetInterpolationQuality(CGContextRef ctx, CGInterpolationQuality quality) {
  if (ctx) ctx->interpolation = quality;
}

void CGContextDrawImage(CGContextRef ctx, CGRect userRect, CGImageRef image) {
  CGRect rect;
  if (!ctx || !image || !deviceRect(*ctx, userRect, rect)) return;
  const uint8_t* src = CFDataGetBytePtr(image->provider->data);
  size_t srcBpp = image->bitsPerPixel / 8;
  bool srcAlpha = image->alpha == kCGImageAlphaPremultipliedLast;
  bool filter = ctx->interpolation == kCGInterpolationDefault ? image->shouldInterpolate
                                                              : ctx->interpolation != kCGInterpolationNone;
  size_t x0, x1, y0, y1;
  coveredRange(rect.origin.x, rect.size.width, ctx->width, x0, x1);
  coveredRange(rect.origin.y, rect.size.height, ctx->height, y0, y1);
  if (x0 == x1 || y0 == y1) return;
  double sx = static_cast<double>(image->width) / rect.size.width;
  double sy = static_cast<double>(image->height) / rect.size.height;
  std::vector<Taps> columns;
  try {
    columns.reserve(x1 - x0);
    for (size_t x = x0; x < x1; ++x) {
      double u = (static_cast<double>(x) + 0.5 - rect.origin.x) * sx;
      columns.push_back(tapsFor(u, sx, image->width, filter));
    }
    for (size_t y = y0; y < y1; ++y) {
      // Pixel y counts up from the bottom; the image's first row is at the top of rect.
      double v = (rect.origin.y + rect.size.height - (static_cast<double>(y) + 0.5)) * sy;
      Taps rows = tapsFor(v, sy, image->height, filter);
      uint8_t* out = ctx->data + (ctx->height - 1 - y) * ctx->bytesPerRow;
      for (size_t x = x0; x < x1; ++x) {
        const Taps& cols = columns[x - x0];
        float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (size_t j = 0; j < rows.weights.size(); ++j) {
          const uint8_t* line = src + (rows.first + j) * image->bytesPerRow;
          for (size_t i = 0; i < cols.weights.size(); ++i) {
            float w = rows.weights[j] * cols.weights[i];
            const uint8_t* p = line + (cols.first + i) * srcBpp;
            acc[0] += w * static_cast<float>(p[0]);
            acc[1] += w * static_cast<float>(p[1]);
            acc[2] += w * static_cast<float>(p[2]);
            acc[3] += w * (srcAlpha ? static_cast<float>(p[3]) : 255.0f);
          }
        }
        uint8_t* d = out + x * ctx->bytesPerPixel;
        float keep = 1.0f - acc[3] / 255.0f;
        for (int c = 0; c < 3; ++c) {
          float value = acc[c] + static_cast<float>(d[c]) * keep + 0.5f;
          d[c] = static_cast<uint8_t>(std::clamp(value, 0.0f, 255.0f));
        }
        if (ctx->alpha == kCGImageAlphaPremultipliedLast) {
          float value = acc[3] + static_cast<float>(d[3]) * keep + 0.5f;
          d[3] = static_cast<uint8_t>(std::clamp(value, 0.0f, 255.0f));
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return;  // nothing sensible to draw with; the context keeps what it had
  }
}

void CGContextScaleCTM(CGContextRef ctx, CGFloat sx, CGFloat sy) {
  if (!ctx) return;
  ctx->ctm.a *= sx;
  ctx->ctm.d *= sy;
}

CGAffineTransform CGContextGetCTM(CGContextRef ctx) { return ctx ? ctx->ctm : CGAffineTransformIdentity; }

void CGContextSetShouldAntialias(CGContextRef ctx, bool shouldAntialias) {
  if (ctx) ctx->antialias = shouldAntialias;
}

void CGContextSetShouldSmoothFonts(CGContextRef ctx, bool shouldSmoothFonts) {
  if (ctx) ctx->smoothFonts = shouldSmoothFonts;
}

void CGContextSetTextMatrix(CGContextRef ctx, CGAffineTransform t) {
  if (ctx) ctx->textMatrix = t;
}

void CGContextSetTextPosition(CGContextRef ctx, CGFloat x, CGFloat y) {
  if (!ctx) return;
  ctx->textMatrix.tx = x;
  ctx->textMatrix.ty = y;
}

CGPoint CGContextGetTextPosition(CGContextRef ctx) {
  return ctx ? CGPoint{ctx->textMatrix.tx, ctx->textMatrix.ty} : CGPoint{};
}

namespace sv::platform {

bool writePng(CGImageRef image, FILE* stream) {
  if (!image) return false;
  return writePixels(CFDataGetBytePtr(image->provider->data), image->width, image->height,
                     image->bytesPerRow, image->alpha, stream);
}

bool writePng(CGContextRef ctx, FILE* stream) {
  if (!ctx) return false;
  return writePixels(ctx->data, ctx->width, ctx->height, ctx->bytesPerRow, ctx->alpha, stream);
}

namespace {

template <typename T>
bool writePngFile(T source, const char* path) {
  if (!source || !path) return false;
  FILE* f = fopen(path, "wb");
  if (!f) return false;
  bool ok = writePng(source, f);
  if (fflush(f) != 0) ok = false;
  if (fclose(f) != 0) ok = false;
  return ok;
}

}  // namespace

bool writePng(CGImageRef image, const char* path) { return writePngFile(image, path); }
bool writePng(CGContextRef ctx, const char* path) { return writePngFile(ctx, path); }

}  // namespace sv::platform
