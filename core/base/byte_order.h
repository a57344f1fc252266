// Fixed-width integers in a stated byte order, read and written through memcpy so that any
// alignment will do.
#pragma once

#include <cstdint>
#include <cstring>

namespace sv {

// n bytes (1 to 8) as a big-endian unsigned number.
[[gnu::always_inline]] inline uint64_t loadBE(const uint8_t* p, unsigned n) {
  switch (n) {
    case 2: {
      uint16_t v;
      memcpy(&v, p, 2);
      return __builtin_bswap16(v);
    }
    case 4: {
      uint32_t v;
      memcpy(&v, p, 4);
      return __builtin_bswap32(v);
    }
    case 8: {
      uint64_t v;
      memcpy(&v, p, 8);
      return __builtin_bswap64(v);
    }
    default: break;
  }
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// v as n bytes (1 to 8), big-endian.
[[gnu::always_inline]] inline void storeBE(uint8_t* p, uint64_t v, unsigned n) {
  switch (n) {
    case 1: p[0] = static_cast<uint8_t>(v); return;
    case 2: {
      const uint16_t b = __builtin_bswap16(static_cast<uint16_t>(v));
      memcpy(p, &b, 2);
      return;
    }
    case 4: {
      const uint32_t b = __builtin_bswap32(static_cast<uint32_t>(v));
      memcpy(p, &b, 4);
      return;
    }
    case 8: {
      const uint64_t b = __builtin_bswap64(v);
      memcpy(p, &b, 8);
      return;
    }
    default: break;
  }
  for (unsigned i = n; i-- > 0;) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

inline uint32_t loadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace sv
