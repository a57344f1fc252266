// RICE_1: Rice codes in the FITS tiled-image compression convention (Pence et al.; FITS registry).
#include "core/fits/tiles/rice.h"

namespace sv {

namespace {

template <unsigned kBytes>
bool riceDecodeAs(const uint8_t* in, size_t len, unsigned blockSize, int64_t* out, size_t n) {
  return riceDecodeTo<kBytes>(in, len, blockSize, n, [&out](const uint32_t* v, size_t m) {
    for (size_t k = 0; k < m; ++k) out[k] = riceSigned<kBytes>(v[k]);
    out += m;
  });
}

}  // namespace

bool riceDecode(const uint8_t* in, size_t len, unsigned bytesPerValue, unsigned blockSize,
                int64_t* out, size_t n) {
  if (blockSize == 0) return false;
  return forRiceWidth(bytesPerValue, [&](auto bytes) {
    return n == 0 || riceDecodeAs<decltype(bytes)::value>(in, len, blockSize, out, n);
  });
}

}  // namespace sv
