// Quantized floats of tiled images: the tile's integers, scaled, less a dither value from a
// fixed random sequence where the writer added one. The arithmetic is in double and must
// round as the writer's did: every source that includes this header is built with
// -ffp-contract=off (core/CMakeLists.txt; tests/fp_contract.cmake checks it).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/fits/tiles/fits_tiles.h"

namespace sv {

constexpr int64_t kNullValue = -2147483647;  // the usual ZBLANK of quantized tiles
constexpr int64_t kZeroValue = -2147483646;  // exact zero under SUBTRACTIVE_DITHER_2
constexpr uint32_t kDitherValues = 10000;    // the sequence's length

// The dither sequence: Park and Miller's minimal standard generator, as floats in (0, 1).
const std::array<float, kDitherValues>& ditherTable();
// The dither sequence's value i % kDitherValues.
float ditherValue(uint32_t i);

// How one tile's integers stand for reals.
struct TileScaling {
  double scale = 1.0, zero = 0.0;
  bool checkBlank = false;  // blank integers become NaN
  int64_t blank = 0;
};

// The reals of one quantized tile, in tile order: (q - r + 0.5) * scale + zero with dither
// r, q * scale + zero without, in double.
class Dequantizer {
 public:
  // tileNumber: the tile's 0-based place in the table; dither0: the image's first seed.
  Dequantizer(Quantize method, const TileScaling& s, uint64_t tileNumber, int64_t dither0)
      : scale_(s.scale), zero_(s.zero), checkBlank_(s.checkBlank),
        dither_(method == Quantize::Dither1 || method == Quantize::Dither2),
        exactZero_(method == Quantize::Dither2), blank_(s.blank), table_(ditherTable().data()) {
    seed_ = static_cast<uint64_t>(
        (static_cast<int64_t>(tileNumber % kDitherValues) + dither0 % kDitherValues + 9999) %
        kDitherValues);
    next_ = static_cast<uint64_t>(static_cast<double>(table_[seed_]) * 500.0);
  }

  // The reals of the next m integers, q(k) the k-th. Blank and exact zero are rare: they
  // are selected, not branched on, and the dither index runs to the sequence's end in
  // one loop, so each value costs a few operations in double.
  template <typename Fn>
  [[gnu::always_inline]] void values(size_t m, Fn&& q, double* out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto pick = [this, nan](int64_t v, double x) {
      x = (exactZero_ & (v == kZeroValue)) ? 0.0 : x;
      return (checkBlank_ & (v == blank_)) ? nan : x;
    };
    if (!dither_) {
      for (size_t k = 0; k < m; ++k) {
        const int64_t v = q(k);
        out[k] = pick(v, static_cast<double>(v) * scale_ + zero_);
      }
      return;
    }
    for (size_t k = 0; k < m;) {
      const size_t run = std::min<size_t>(m - k, kDitherValues - next_);
      const float* const r = table_ + next_;
      for (size_t j = 0; j < run; ++j) {
        const int64_t v = q(k + j);
        out[k + j] =
            pick(v, (static_cast<double>(v) - static_cast<double>(r[j]) + 0.5) * scale_ + zero_);
      }
      k += run;
      next_ += run;
      if (next_ == kDitherValues) {
        seed_ = (seed_ + 1) % kDitherValues;
        next_ = static_cast<uint64_t>(static_cast<double>(table_[seed_]) * 500.0);
      }
    }
  }

 private:
  double scale_, zero_;
  bool checkBlank_, dither_, exactZero_;
  int64_t blank_;
  const float* table_;
  uint64_t seed_ = 0, next_ = 0;
};

}  // namespace sv
