// The 8-bit output picture: R, G, B per pixel, rows top to bottom, no padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/alloc.h"

namespace sv {

struct Rgb8Image {
  static constexpr uint64_t kMaxBytes = 268435456;  // 256 MiB: far beyond any picture we make

  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;

  // Exactly w * h * 3 zero bytes; false (and left empty) for a zero side, an oversized
  // picture or an allocation failure.
  bool resize(uint32_t w, uint32_t h) {
    uint64_t bytes = uint64_t{w} * h * 3;
    if (w == 0 || h == 0 || bytes > kMaxBytes) return false;
    if (!tryAssign(pixels, bytes, uint8_t{0})) {
      pixels.clear();
      width = height = 0;
      return false;
    }
    width = w;
    height = h;
    return true;
  }
};

}  // namespace sv
