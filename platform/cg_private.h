// The layouts of the graphics objects, shared by the graphics and text stand-ins only.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/cg_image.h"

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

struct CGContext {
  std::atomic<long> refs{1};
  size_t width = 0;
  size_t height = 0;
  size_t bytesPerRow = 0;
  size_t bytesPerPixel = 3;
  CGImageAlphaInfo alpha = kCGImageAlphaNone;
  std::vector<uint8_t> owned;  // when the context allocated its memory
  uint8_t* data = nullptr;
  float fill[4] = {0.0f, 0.0f, 0.0f, 1.0f};  // straight (not premultiplied) RGBA, 0..1
  CGInterpolationQuality interpolation = kCGInterpolationDefault;
  bool antialias = true;
  bool smoothFonts = true;
  CGAffineTransform textMatrix = CGAffineTransformIdentity;  // tx, ty: the text position
  CGAffineTransform ctm = CGAffineTransformIdentity;  // user space to pixels: a, d, tx, ty only
};

namespace sv::platform {

// Source-over of a straight colour with coverage alpha (0..1) onto the pixel at column x
// of memory row row; both inside the context.
inline void blendPixel(CGContext& ctx, size_t x, size_t row, const float rgba[4], float coverage) {
  float a = rgba[3] * coverage;
  if (a <= 0.0f) return;
  uint8_t* p = ctx.data + row * ctx.bytesPerRow + x * ctx.bytesPerPixel;
  float keep = 1.0f - a;
  for (int c = 0; c < 3; ++c) {
    float v = rgba[c] * a * 255.0f + static_cast<float>(p[c]) * keep;
    p[c] = static_cast<uint8_t>(v > 255.0f ? 255.0f : v + 0.5f);
  }
  if (ctx.alpha == kCGImageAlphaPremultipliedLast) {
    float v = a * 255.0f + static_cast<float>(p[3]) * keep;
    p[3] = static_cast<uint8_t>(v > 255.0f ? 255.0f : v + 0.5f);
  }
}

}  // namespace sv::platform
