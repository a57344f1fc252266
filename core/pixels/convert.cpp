#include "core/pixels/convert.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "core/base/simd.h"

namespace sv {
namespace {

// Loads are memcpy so that unaligned rows are fine.
template <typename U>
inline U load(const uint8_t* p) {
  U v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Samples go in fixed blocks: a loop of known trip count over non-aliasing pointers is
// what g++ vectorises at -O2 (its cheap cost model takes no run-time checks).
constexpr size_t kBlock = 16;

// Byte reversal of one block in 16-byte pieces, with the compiler's generic vectors.
// Written on scalars, g++ recognises the pattern and emits a scalar bswap, which plain
// SSE2 cannot vectorise; shifts and masks on vectors it can.

template <size_t Bytes>
inline void swapBlock(const uint8_t* __restrict src, uint8_t* __restrict dst) {
  for (size_t k = 0; k < kBlock * Bytes; k += 16) {
    if constexpr (Bytes == 2) {
      U16x8 v;
      std::memcpy(&v, src + k, 16);
      v = (v << 8) | (v >> 8);
      std::memcpy(dst + k, &v, 16);
    } else if constexpr (Bytes == 4) {
      U32x4 v;
      std::memcpy(&v, src + k, 16);
      v = ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu);
      v = (v << 16) | (v >> 16);
      std::memcpy(dst + k, &v, 16);
    } else {
      U64x2 v;
      std::memcpy(&v, src + k, 16);
      v = ((v & 0x00FF00FF00FF00FFull) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFull);
      v = ((v & 0x0000FFFF0000FFFFull) << 16) | ((v >> 16) & 0x0000FFFF0000FFFFull);
      v = (v << 32) | (v >> 32);
      std::memcpy(dst + k, &v, 16);
    }
  }
}

// One function per format and order, kept out of line: inlined into the switch the
// loops lost their vectors.
template <bool Swap, typename Op>
[[gnu::noinline]] void convertBlocks(const uint8_t* __restrict src, size_t count, const Op op,
                                     float* __restrict out) {
  constexpr size_t kBytes = Op::kBytes;
  constexpr bool kSwap = Swap && kBytes > 1;
  size_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    const uint8_t* __restrict s = src + i * kBytes;
    float* __restrict o = out + i;
    if constexpr (kSwap) {
      alignas(16) uint8_t native[kBlock * kBytes];
      swapBlock<kBytes>(s, native);
      for (size_t j = 0; j < kBlock; ++j) o[j] = op(native + j * kBytes);
    } else {
      for (size_t j = 0; j < kBlock; ++j) o[j] = op(s + j * kBytes);
    }
  }
  for (; i < count; ++i) {
    const uint8_t* s = src + i * kBytes;
    if constexpr (kSwap) {
      uint8_t native[kBytes];
      for (size_t k = 0; k < kBytes; ++k) native[k] = s[kBytes - 1 - k];
      out[i] = op(native);
    } else {
      out[i] = op(s);
    }
  }
}

// 8-, 16- and unsigned 32-bit samples: single precision throughout.
template <typename Raw, typename U>
struct SingleOp {
  static constexpr size_t kBytes = sizeof(U);
  float scale, offset;
  float operator()(const uint8_t* p) const {
    return static_cast<float>(static_cast<Raw>(load<U>(p))) * scale + offset;
  }
};

// Signed 32-bit in double precision: the unsigned convention (offset 2^31) stores small
// values near -2^31, where floats are 128 apart.
struct Int32Op {
  static constexpr size_t kBytes = 4;
  double scale, offset;
  float operator()(const uint8_t* p) const {
    int32_t raw = static_cast<int32_t>(load<uint32_t>(p));
    return static_cast<float>(static_cast<double>(raw) * scale + offset);
  }
};

struct UInt64Op {
  static constexpr size_t kBytes = 8;
  double scale, offset;
  float operator()(const uint8_t* p) const {
    return static_cast<float>(static_cast<double>(load<uint64_t>(p)) * scale + offset);
  }
};

// Signed 64-bit in double precision, in two halves that a double holds exactly: the
// high half (a multiple of 2^32) meets the offset first, so the unsigned convention
// (stored near -2^63, offset 2^63) cancels exactly and keeps unit steps, and so does
// signed data near 0, where raw + 2^63 would need all 64 bits.
struct Int64Op {
  static constexpr size_t kBytes = 8;
  double scale, offset, highUnit;
  Int64Op(float s, float o)
      : scale(static_cast<double>(s)), offset(static_cast<double>(o)),
        highUnit(4294967296.0 * scale) {}
  float operator()(const uint8_t* p) const {
    const int64_t raw = static_cast<int64_t>(load<uint64_t>(p));
    const double high = static_cast<double>(static_cast<int32_t>(raw >> 32)) * highUnit;
    const double low = static_cast<double>(static_cast<uint32_t>(raw)) * scale;
    return static_cast<float>((high + offset) + low);
  }
};

constexpr uint32_t kFloatExponent = 0x7F800000u;

inline bool finiteBits(uint32_t bits) {
  return (bits & kFloatExponent) != kFloatExponent;
}

inline float fromBits(uint32_t bits) {
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

inline uint32_t toBits(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return bits;
}

// Scale 1 and offset 0, the usual XISF case: a copy with infinities and NaN made 0.
struct Float32CopyOp {
  static constexpr size_t kBytes = 4;
  float operator()(const uint8_t* p) const {
    uint32_t bits = load<uint32_t>(p);
    return fromBits(finiteBits(bits) ? bits : 0u);
  }
};

struct Float32Op {
  static constexpr size_t kBytes = 4;
  float scale, offset;
  float operator()(const uint8_t* p) const {
    uint32_t bits = load<uint32_t>(p);
    float r = fromBits(finiteBits(bits) ? bits : 0u) * scale + offset;
    return finiteBits(toBits(r)) ? r : 0.0f;
  }
};

// A non-finite sample counts as 0 before scaling (so it lands on the offset, as in
// single precision). Doubles beyond the single range round to infinity (IEEE
// conversion), which the bit test then turns into 0 with NaN.
struct Float64Op {
  static constexpr size_t kBytes = 8;
  double scale, offset;
  float operator()(const uint8_t* p) const {
    double v;
    uint64_t bits = load<uint64_t>(p);
    std::memcpy(&v, &bits, 8);
    // A double compare keeps the loop vectorised, where a test of the 64-bit exponent
    // bits would not be on plain SSE2. NaN fails it too.
    v = std::fabs(v) <= std::numeric_limits<double>::max() ? v : 0.0;
    float r = static_cast<float>(v * scale + offset);
    return finiteBits(toBits(r)) ? r : 0.0f;
  }
};

// The common formats get whole-vector loops: 16-bit integers (cameras) and Float32 (FITS
// BITPIX -32, XISF). They give the same values as the ops above, which do their tails.
template <typename V>
inline V loadVector(const uint8_t* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename V>
inline void storeVector(float* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

// Reverses the bytes of every 32-bit lane: bytes within 16-bit halves, then the halves.
inline U32x4 swap32(U32x4 v) {
  U16x8 h = std::bit_cast<U16x8>(v);
  h = (h << 8) | (h >> 8);
  return std::bit_cast<U32x4>(__builtin_shufflevector(h, h, 1, 0, 3, 2, 5, 4, 7, 6));
}

// Eight 16-bit samples a step: the byte order is fixed in the 16-bit lanes, then each
// half is widened to 32 bits: a signed sample is doubled into both halves of its lane and
// shifted down with its sign, an unsigned one paired with zero.
template <bool Swap, bool Signed>
[[gnu::noinline]] void convert16(const uint8_t* __restrict src, size_t count, float scale,
                                 float offset, float* __restrict out) {
  const F32x4 vs = {scale, scale, scale, scale};
  const F32x4 vo = {offset, offset, offset, offset};
  const U16x8 zero = {};
  size_t i = 0;
#pragma GCC unroll 2
  for (; i + 8 <= count; i += 8) {
    U16x8 w = loadVector<U16x8>(src + 2 * i);
    if constexpr (Swap) w = (w << 8) | (w >> 8);
    I32x4 lo, hi;
    if constexpr (Signed) {
      lo = std::bit_cast<I32x4>(__builtin_shufflevector(w, w, 0, 0, 1, 1, 2, 2, 3, 3)) >> 16;
      hi = std::bit_cast<I32x4>(__builtin_shufflevector(w, w, 4, 4, 5, 5, 6, 6, 7, 7)) >> 16;
    } else {
      lo = std::bit_cast<I32x4>(__builtin_shufflevector(w, zero, 0, 8, 1, 9, 2, 10, 3, 11));
      hi = std::bit_cast<I32x4>(__builtin_shufflevector(w, zero, 4, 12, 5, 13, 6, 14, 7, 15));
    }
    storeVector(out + i, __builtin_convertvector(lo, F32x4) * vs + vo);
    storeVector(out + i + 4, __builtin_convertvector(hi, F32x4) * vs + vo);
  }
  using Op = std::conditional_t<Signed, SingleOp<int16_t, uint16_t>, SingleOp<uint16_t, uint16_t>>;
  convertBlocks<Swap>(src + 2 * i, count - i, Op{scale, offset}, out + i);
}

// Four Float32 samples a step. Lanes whose exponent bits are all ones (infinity, NaN)
// are cleared to 0 before scaling and, when scaled, after it.
template <bool Swap, bool Scaled>
[[gnu::noinline]] void convertFloat32(const uint8_t* __restrict src, size_t count, float scale,
                                      float offset, float* __restrict out) {
  const U32x4 exponent = {kFloatExponent, kFloatExponent, kFloatExponent, kFloatExponent};
  const F32x4 vs = {scale, scale, scale, scale};
  const F32x4 vo = {offset, offset, offset, offset};
  size_t i = 0;
#pragma GCC unroll 2
  for (; i + 4 <= count; i += 4) {
    U32x4 bits = loadVector<U32x4>(src + 4 * i);
    if constexpr (Swap) bits = swap32(bits);
    bits &= ~std::bit_cast<U32x4>((bits & exponent) == exponent);
    if constexpr (Scaled) {
      const F32x4 r = std::bit_cast<F32x4>(bits) * vs + vo;
      bits = std::bit_cast<U32x4>(r);
      bits &= ~std::bit_cast<U32x4>((bits & exponent) == exponent);
    }
    storeVector(out + i, bits);
  }
  if constexpr (Scaled)
    convertBlocks<Swap>(src + 4 * i, count - i, Float32Op{scale, offset}, out + i);
  else
    convertBlocks<Swap>(src + 4 * i, count - i, Float32CopyOp{}, out + i);
}

template <bool Swap>
bool convertOrder(const uint8_t* src, size_t count, SampleFormat format, float scale, float offset,
                  float* out) {
  const double s = static_cast<double>(scale), o = static_cast<double>(offset);
  switch (format) {
    case SampleFormat::UInt8:
      convertBlocks<false>(src, count, SingleOp<uint8_t, uint8_t>{scale, offset}, out);
      return true;
    case SampleFormat::Int8:
      convertBlocks<false>(src, count, SingleOp<int8_t, uint8_t>{scale, offset}, out);
      return true;
    case SampleFormat::UInt16: convert16<Swap, false>(src, count, scale, offset, out); return true;
    case SampleFormat::Int16: convert16<Swap, true>(src, count, scale, offset, out); return true;
    case SampleFormat::UInt32:
      convertBlocks<Swap>(src, count, SingleOp<uint32_t, uint32_t>{scale, offset}, out);
      return true;
    case SampleFormat::Int32: convertBlocks<Swap>(src, count, Int32Op{s, o}, out); return true;
    case SampleFormat::UInt64: convertBlocks<Swap>(src, count, UInt64Op{s, o}, out); return true;
    case SampleFormat::Int64:
      convertBlocks<Swap>(src, count, Int64Op(scale, offset), out);
      return true;
    case SampleFormat::Float32:
      if (scale == 1.0f && offset == 0.0f)
        convertFloat32<Swap, false>(src, count, scale, offset, out);
      else
        convertFloat32<Swap, true>(src, count, scale, offset, out);
      return true;
    case SampleFormat::Float64: convertBlocks<Swap>(src, count, Float64Op{s, o}, out); return true;
    case SampleFormat::None: break;
  }
  return false;
}

}  // namespace

bool convertRow(const uint8_t* src, size_t count, SampleFormat format, bool bigEndian, float scale,
                float offset, float* out) {
  if (src == nullptr || out == nullptr) return false;
  if (bigEndian) return convertOrder<true>(src, count, format, scale, offset, out);
  return convertOrder<false>(src, count, format, scale, offset, out);
}

}  // namespace sv
