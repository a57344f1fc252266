// RICE_1: Rice codes in the FITS tiled-image compression convention (Pence et al.; FITS registry).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/fits/tiles/bit_reader.h"

namespace sv {

// Differences are folded onto the non-negative integers, even up and odd down: without a
// branch, as the sign is a coin toss on real data.
[[gnu::always_inline]] inline uint32_t unfold(uint32_t d) {
  return (d >> 1) ^ (0u - (d & 1));
}

// A decoded Rice value, kept wrapped to kBytes bytes, as the signed (or, for one byte,
// unsigned) value it stands for.
template <unsigned kBytes>
[[gnu::always_inline]] inline int64_t riceSigned(uint32_t u) {
  if constexpr (kBytes == 1)
    return u;
  else if constexpr (kBytes == 2)
    return static_cast<int16_t>(static_cast<uint16_t>(u));
  else
    return static_cast<int32_t>(u);
}

constexpr size_t kRiceChunk = 64;  // values handed to the sink at a time

// The values of a Rice stream after its first (last), in blocks of blockSize, each a split
// code of kBytes' width and its values, n in all; sink(values, count) gets them, wrapped to
// the width, at most kChunk at a time. The usual value is decoded from locals, which the
// compiler keeps in registers, several from each 8-byte refill with no branch on the bits
// left; long runs, blocks of raw values and the stream's last bytes take the reader's own
// way. False past the end. Never inlined: in a large caller (the tile decoder's dispatch)
// the loop's state no longer stays in registers.
template <unsigned kBytes, size_t kChunk, typename Sink>
[[gnu::noinline]] bool riceBlocks(BitReader& br, unsigned blockSize, size_t n, uint32_t last,
                                  Sink&& sink) {
  constexpr unsigned kFsBits = kBytes == 1 ? 3 : kBytes == 2 ? 4 : 5;
  constexpr unsigned kFsMax = kBytes == 1 ? 6 : kBytes == 2 ? 14 : 25;  // raw values
  constexpr unsigned kBits = 8 * kBytes;
  constexpr uint32_t kMask = kBits == 32 ? 0xffffffffu : (1u << (kBits % 32)) - 1;
  // Values that the 56 bits of a refill usually hold: few leading zeros on real data.
  static constexpr std::array<uint8_t, 32> kPerRefill = [] {
    std::array<uint8_t, 32> t{};
    for (unsigned k = 0; k < 32; ++k) t[k] = static_cast<uint8_t>(std::max(56 / (k + 4), 1u));
    return t;
  }();
  const uint8_t* const data = br.data();
  const size_t fastEnd = br.size() >= 8 ? br.size() - 7 : 0;  // an 8-byte load at pos fits below it
  uint64_t acc = 0;
  unsigned count = 0;
  size_t pos = 0;
  // The slow ways work on the reader.
  auto store = [&] { br.setState({acc, count, pos}); };
  auto load = [&] {
    const BitReader::State s = br.state();
    acc = s.acc, count = s.count, pos = s.pos;
  };
  load();
  uint32_t buf[kChunk];
  for (size_t i = 0; i < n;) {
    size_t left = std::min<size_t>(n - i, blockSize);
    i += left;
    uint32_t code = 0;
    if (pos < fastEnd) {
      BitReader::refillWord(data, acc, count, pos);
      code = static_cast<uint32_t>(acc >> (64 - kFsBits));
      acc <<= kFsBits;
      count -= kFsBits;
    } else {
      store();
      if (!br.get(kFsBits, code)) return false;
      load();
    }
    const unsigned fs = code - 1;
    const size_t perRefill = kPerRefill[fs & 31];
    while (left) {
      const size_t m = std::min(left, kChunk);
      uint32_t* out = buf;
      uint32_t* const end = buf + m;
      if (code == 0) {  // every difference zero
        std::fill(out, end, last);
      } else if (fs == kFsMax) {
        store();
        for (; out != end; ++out) {
          uint32_t d = 0;
          if (!br.get(kBits, d)) return false;
          last = (unfold(d) + last) & kMask;
          *out = last;
        }
        load();
      } else {
        while (out != end) {
          if (pos < fastEnd) [[likely]] {
            BitReader::refillWord(data, acc, count, pos);
            uint32_t* const first = out;
            uint32_t* const stop = out + std::min(perRefill, static_cast<size_t>(end - out));
            do {
              // The leading one's place: 63 - clz is one bsr on x86-64.
              const unsigned one = 63 ^ static_cast<unsigned>(__builtin_clzll(acc | 1));
              const unsigned total = 64 + fs - one;  // zeros, the one and fs bits
              if (total > count) break;
              // The one and the fs bits, less the one, plus 2^fs per zero.
              const uint32_t top = static_cast<uint32_t>(acc >> (one - fs));
              acc <<= total;
              count -= total;
              last = (unfold(((62 - one) << fs) + top) + last) & kMask;
              *out++ = last;
            } while (out != stop);
            if (out != first) continue;  // the next refill
          }
          // A run longer than the bits held, or the stream's last bytes.
          store();
          uint32_t diff = 0;
          if (!br.unaryThenBits(fs, diff)) return false;
          load();
          last = (unfold(diff) + last) & kMask;
          *out++ = last;
        }
      }
      sink(buf, m);
      left -= m;
    }
  }
  store();
  return true;
}

// Calls sink(values, count) with the n values in order, at most kRiceChunk at a time, each
// wrapped to kBytes bytes (see riceSigned). Decoding into a small buffer keeps the bit
// reader's state in registers, apart from the stores.
template <unsigned kBytes, typename Sink>
bool riceDecodeTo(const uint8_t* in, size_t len, unsigned blockSize, size_t n, Sink&& sink) {
  BitReader br(in, len);
  uint32_t first = 0;
  if (!br.get(8 * kBytes, first)) return false;
  return riceBlocks<kBytes, kRiceChunk>(br, blockSize, n, first, sink);
}

// Calls fn(std::integral_constant<unsigned, B>()) for a stream of B = bytes bytes a value
// (1, 2 or 4), so that each width has a decoder of its own; false for any other width.
template <typename Fn>
bool forRiceWidth(unsigned bytes, Fn&& fn) {
  switch (bytes) {
    case 1: return fn(std::integral_constant<unsigned, 1>());
    case 2: return fn(std::integral_constant<unsigned, 2>());
    case 4: return fn(std::integral_constant<unsigned, 4>());
    default: return false;
  }
}

// The n values of a Rice stream of bytesPerValue 1 (unsigned), 2 or 4 (signed) bytes a
// value, in blocks of blockSize. False on any stream that does not decode to n values; out
// is then partly written.
bool riceDecode(const uint8_t* in, size_t len, unsigned bytesPerValue, unsigned blockSize,
                int64_t* out, size_t n);

}  // namespace sv
