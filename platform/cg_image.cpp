#include "platform/cg_image.h"

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "platform/cg_private.h"

// The graphics objects and their reference counts; drawing is in cg_draw.cpp and PNG
// output in cg_png.cpp.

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
    default: return false;
  }
}

// Bytes an image of this geometry needs: the last row need not be padded.
bool neededBytes(size_t width, size_t height, size_t bytesPerPixel, size_t bytesPerRow,
                 size_t& out) {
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

const uint8_t* CFDataGetBytePtr(CFDataRef data) {
  return data ? data->bytes.data() : nullptr;
}
size_t CFDataGetLength(CFDataRef data) {
  return data ? data->bytes.size() : 0;
}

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

size_t CGImageGetWidth(CGImageRef image) {
  return image ? image->width : 0;
}
size_t CGImageGetHeight(CGImageRef image) {
  return image ? image->height : 0;
}
size_t CGImageGetBitsPerPixel(CGImageRef image) {
  return image ? image->bitsPerPixel : 0;
}
size_t CGImageGetBytesPerRow(CGImageRef image) {
  return image ? image->bytesPerRow : 0;
}
CGImageAlphaInfo CGImageGetAlphaInfo(CGImageRef image) {
  return image ? image->alpha : kCGImageAlphaNone;
}
CGDataProviderRef CGImageGetDataProvider(CGImageRef image) {
  return image ? image->provider : nullptr;
}

CGContextRef CGBitmapContextCreate(void* data, size_t width, size_t height, size_t bitsPerComponent,
                                   size_t bytesPerRow, CGColorSpaceRef space,
                                   CGBitmapInfo bitmapInfo) {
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

void* CGBitmapContextGetData(CGContextRef ctx) {
  return ctx ? ctx->data : nullptr;
}
size_t CGBitmapContextGetWidth(CGContextRef ctx) {
  return ctx ? ctx->width : 0;
}
size_t CGBitmapContextGetHeight(CGContextRef ctx) {
  return ctx ? ctx->height : 0;
}
size_t CGBitmapContextGetBytesPerRow(CGContextRef ctx) {
  return ctx ? ctx->bytesPerRow : 0;
}
size_t CGBitmapContextGetBitsPerPixel(CGContextRef ctx) {
  return ctx ? ctx->bytesPerPixel * 8 : 0;
}
CGImageAlphaInfo CGBitmapContextGetAlphaInfo(CGContextRef ctx) {
  return ctx ? ctx->alpha : kCGImageAlphaNone;
}

void CGContextSetRGBFillColor(CGContextRef ctx, CGFloat red, CGFloat green, CGFloat blue,
                              CGFloat alpha) {
  if (!ctx) return;
  ctx->fill[0] = clamp01(red);
  ctx->fill[1] = clamp01(green);
  ctx->fill[2] = clamp01(blue);
  ctx->fill[3] = clamp01(alpha);
}

void CGContextSetInterpolationQuality(CGContextRef ctx, CGInterpolationQuality quality) {
  if (ctx) ctx->interpolation = quality;
}

void CGContextScaleCTM(CGContextRef ctx, CGFloat sx, CGFloat sy) {
  if (!ctx) return;
  ctx->ctm.a *= sx;
  ctx->ctm.d *= sy;
}

CGAffineTransform CGContextGetCTM(CGContextRef ctx) {
  return ctx ? ctx->ctm : CGAffineTransformIdentity;
}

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
