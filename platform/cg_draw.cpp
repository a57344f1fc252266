#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "platform/cg_image.h"
#include "platform/cg_private.h"

// Filling and image drawing: the resampler that maps source pixels onto a context.

namespace {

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
  if (!std::isfinite(x0) || !std::isfinite(x1) || !std::isfinite(y0) || !std::isfinite(y1))
    return false;
  // A negative scale mirrors the rectangle; the image is still drawn upright.
  out = CGRectMake(std::min(x0, x1), std::min(y0, y1), std::fabs(x1 - x0), std::fabs(y1 - y0));
  return out.size.width > 0 && out.size.height > 0;
}

}  // namespace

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

void CGContextDrawImage(CGContextRef ctx, CGRect userRect, CGImageRef image) {
  CGRect rect;
  if (!ctx || !image || !deviceRect(*ctx, userRect, rect)) return;
  const uint8_t* src = CFDataGetBytePtr(image->provider->data);
  size_t srcBpp = image->bitsPerPixel / 8;
  bool srcAlpha = image->alpha == kCGImageAlphaPremultipliedLast;
  bool filter = ctx->interpolation == kCGInterpolationDefault
                    ? image->shouldInterpolate
                    : ctx->interpolation != kCGInterpolationNone;
  size_t x0, x1, y0, y1;
  coveredRange(rect.origin.x, rect.size.width, ctx->width, x0, x1);
  coveredRange(rect.origin.y, rect.size.height, ctx->height, y0, y1);
  if (x0 == x1 || y0 == y1) return;
  double sx = static_cast<double>(image->width) / rect.size.width;
  double sy = static_cast<double>(image->height) / rect.size.height;
  // An opaque image on whole pixels at its own size: every pixel's only tap has weight 1
  // and nothing shows through, so the resampler would copy it; copy it at once.
  if (!srcAlpha && sx == 1.0 && sy == 1.0 && rect.origin.x == std::floor(rect.origin.x) &&
      rect.origin.y == std::floor(rect.origin.y)) {
    const auto ox = static_cast<int64_t>(rect.origin.x), oy = static_cast<int64_t>(rect.origin.y);
    const auto h = static_cast<int64_t>(image->height);
    for (size_t y = y0; y < y1; ++y) {
      const uint8_t* line =
          src + static_cast<size_t>(oy + h - 1 - static_cast<int64_t>(y)) * image->bytesPerRow;
      uint8_t* out = ctx->data + (ctx->height - 1 - y) * ctx->bytesPerRow;
      for (size_t x = x0; x < x1; ++x) {
        const uint8_t* p = line + static_cast<size_t>(static_cast<int64_t>(x) - ox) * srcBpp;
        uint8_t* d = out + x * ctx->bytesPerPixel;
        d[0] = p[0];
        d[1] = p[1];
        d[2] = p[2];
        if (ctx->alpha == kCGImageAlphaPremultipliedLast) d[3] = 255;
      }
    }
    return;
  }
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
