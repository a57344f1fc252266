#include "core/convert.h"

#include <cstring>

namespace sv {
namespace {

// Loads are memcpy so that unaligned rows are fine; the swaps are plain shifts so
// that g++ vectorises them without a byte-shuffle instruction.
inline uint16_t swapBytes(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
inline uint32_t swapBytes(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}
inline uint64_t swapBytes(uint64_t v) { return __builtin_bswap64(v); }

template <typename U, bool Swap>
inline U load(const uint8_t* p) {
  U v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (Swap) v = swapBytes(v);
  return v;
}

// Samples go in fixed blocks: a loop of known trip count over non-aliasing pointers is
// what g++ vectorises at -O2 (its cheap cost model takes no run-time checks).
constexpr size_t kBlock = 16;

template <typename Op>
void convertBlocks(const uint8_t* __restrict src, size_t count, const Op op,
                   float* __restrict out) {
  size_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    const uint8_t* __restrict s = src + i * Op::kBytes;
    float* __restrict o = out + i;
    for (size_t j = 0; j < kBlock; ++j) o[j] = op(s + j * Op::kBytes);
  }
  for (; i < count; ++i) out[i] = op(src + i * Op::kBytes);
}

// 8-, 16- and unsigned 32-bit samples: single precision throughout.
template <typename Raw, typename U, bool Swap>
struct SingleOp {
  static constexpr size_t kBytes = sizeof(U);
  float scale, offset;
  float operator()(const uint8_t* p) const {
    return static_cast<float>(static_cast<Raw>(load<U, Swap>(p))) * scale + offset;
  }
};

// Signed 32-bit in double precision: the unsigned convention (offset 2^31) stores small
// values near -2^31, where floats are 128 apart.
template <bool Swap>
struct Int32Op {
  static constexpr size_t kBytes = 4;
  double scale, offset;
  float operator()(const uint8_t* p) const {
    int32_t raw = static_cast<int32_t>(load<uint32_t, Swap>(p));
    return static_cast<float>(static_cast<double>(raw) * scale + offset);
  }
};

template <bool Swap>
struct UInt64Op {
  static constexpr size_t kBytes = 8;
  double scale, offset;
  float operator()(const uint8_t* p) const {
    return static_cast<float>(static_cast<double>(load<uint64_t, Swap>(p)) * scale + offset);
  }
};

// Signed 64-bit in double precision, in two halves that a double holds exactly: the
// high half (a multiple of 2^32) meets the offset first, so the unsigned convention
// (stored near -2^63, offset 2^63) cancels exactly and keeps unit steps, and so does
// signed data near 0, where raw + 2^63 would need all 64 bits.
template <bool Swap>
struct Int64Op {
  static constexpr size_t kBytes = 8;
  double scale, offset, highUnit;
  Int64Op(float s, float o) : scale(s), offset(o), highUnit(4294967296.0 * scale) {}
  float operator()(const uint8_t* p) const {
    const int64_t raw = static_cast<int64_t>(load<uint64_t, Swap>(p));
    const double high = static_cast<double>(static_cast<int32_t>(raw >> 32)) * highUnit;
    const double low = static_cast<double>(static_cast<uint32_t>(raw)) * scale;
    return static_cast<float>((high + offset) + low);
  }
};

constexpr uint32_t kFloatExponent = 0x7F800000u;

inline bool finiteBits(uint32_t bits) { return (bits & kFloatExponent) != kFloatExponent; }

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
template <bool Swap>
struct Float32CopyOp {
  static constexpr size_t kBytes = 4;
  float operator()(const uint8_t* p) const {
    uint32_t bits = load<uint32_t, Swap>(p);
    return fromBits(finiteBits(bits) ? bits : 0u);
  }
};

template <bool Swap>
struct Float32Op {
  static constexpr size_t kBytes = 4;
  float scale, offset;
  float operator()(const uint8_t* p) const {
    uint32_t bits = load<uint32_t, Swap>(p);
    float r = fromBits(finiteBits(bits) ? bits : 0u) * scale + offset;
    return finiteBits(toBits(r)) ? r : 0.0f;
  }
};

// Doubles beyond the single range round to infinity (IEEE conversion), which the bit
// test then turns into 0 with NaN.
template <bool Swap>
struct Float64Op {
  static constexpr size_t kBytes = 8;
  double scale, offset;
  float operator()(const uint8_t* p) const {
    double v;
    uint64_t bits = load<uint64_t, Swap>(p);
    std::memcpy(&v, &bits, 8);
    float r = static_cast<float>(v * scale + offset);
    return finiteBits(toBits(r)) ? r : 0.0f;
  }
};

template <bool Swap>
bool convertOrder(const uint8_t* src, size_t count, SampleFormat format, float scale,
                  float offset, float* out) {
  const double s = scale, o = offset;
  switch (format) {
    case SampleFormat::UInt8:
      convertBlocks(src, count, SingleOp<uint8_t, uint8_t, false>{scale, offset}, out);
      return true;
    case SampleFormat::Int8:
      convertBlocks(src, count, SingleOp<int8_t, uint8_t, false>{scale, offset}, out);
      return true;
    case SampleFormat::UInt16:
      convertBlocks(src, count, SingleOp<uint16_t, uint16_t, Swap>{scale, offset}, out);
      return true;
    case SampleFormat::Int16:
      convertBlocks(src, count, SingleOp<int16_t, uint16_t, Swap>{scale, offset}, out);
      return true;
    case SampleFormat::UInt32:
      convertBlocks(src, count, SingleOp<uint32_t, uint32_t, Swap>{scale, offset}, out);
      return true;
    case SampleFormat::Int32:
      convertBlocks(src, count, Int32Op<Swap>{s, o}, out);
      return true;
    case SampleFormat::UInt64:
      convertBlocks(src, count, UInt64Op<Swap>{s, o}, out);
      return true;
    case SampleFormat::Int64:
      convertBlocks(src, count, Int64Op<Swap>(scale, offset), out);
      return true;
    case SampleFormat::Float32:
      if (scale == 1.0f && offset == 0.0f)
        convertBlocks(src, count, Float32CopyOp<Swap>{}, out);
      else
        convertBlocks(src, count, Float32Op<Swap>{scale, offset}, out);
      return true;
    case SampleFormat::Float64:
      convertBlocks(src, count, Float64Op<Swap>{s, o}, out);
      return true;
    case SampleFormat::None:
      break;
  }
  return false;
}

}  // namespace

bool convertRow(const uint8_t* src, size_t count, SampleFormat format, bool bigEndian,
                float scale, float offset, float* out) {
  if (src == nullptr || out == nullptr) return false;
  if (bigEndian) return convertOrder<true>(src, count, format, scale, offset, out);
  return convertOrder<false>(src, count, format, scale, offset, out);
}

}  // namespace sv
