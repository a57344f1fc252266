// HCOMPRESS_1: White's H-transform (R. L. White, 1992) with its bit planes quadtree-coded.
#include "core/fits/tiles/hcompress.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "core/base/alloc.h"
#include "core/base/byte_order.h"
#include "core/fits/tiles/bit_reader.h"

namespace sv {

namespace {

// Bound on coefficients at every level: the transform's sums of four, and the smoothing's
// multiples of 64, stay within 64 bits.
constexpr int64_t kMaxCoefficient = int64_t{1} << 52;

unsigned ceilLog2(uint64_t n) {
  unsigned k = 0;
  while ((uint64_t{1} << k) < n) ++k;
  return k;
}

int huffmanCodeSlow(BitReader& in, bool& ok) {
  uint32_t c = 0, b = 0;
  if (!in.get(3, c)) return ok = false, 0;
  if (c < 4) return 1 << c;
  if (!in.get(1, b)) return ok = false, 0;
  c = (c << 1) | b;
  switch (c) {
    case 8: return 3;
    case 9: return 5;
    case 10: return 10;
    case 11: return 12;
    case 12: return 15;
    default: break;
  }
  if (!in.get(1, b)) return ok = false, 0;
  c = (c << 1) | b;
  switch (c) {
    case 26: return 6;
    case 27: return 7;
    case 28: return 9;
    case 29: return 11;
    case 30: return 13;
    default: break;
  }
  if (!in.get(1, b)) return ok = false, 0;
  c = (c << 1) | b;
  return c == 62 ? 0 : 14;
}

// The code's value and length by its first six bits.
struct HuffmanEntry {
  uint8_t value, length;
};

std::array<HuffmanEntry, 64> makeHuffmanTable() {
  std::array<HuffmanEntry, 64> t{};
  for (uint32_t p = 0; p < 64; ++p) {
    const uint8_t bytes[8] = {static_cast<uint8_t>(p << 2), 0, 0, 0, 0, 0, 0, 0};
    BitReader r(bytes, sizeof bytes);
    bool ok = true;
    const int v = huffmanCodeSlow(r, ok);
    // Bits used: what the slow reader took from the first six.
    unsigned used = 3;
    if (p >> 3 >= 4) used = 4;
    if (p >> 2 >= 13) used = 5;
    if (p >> 1 >= 31) used = 6;
    t[p] = {static_cast<uint8_t>(v), static_cast<uint8_t>(used)};
  }
  return t;
}

[[gnu::always_inline]] inline int huffmanCode(BitReader& in, bool& ok) {
  static const std::array<HuffmanEntry, 64> table = makeHuffmanTable();
  uint32_t p = 0;
  if (!in.peek(6, p)) return huffmanCodeSlow(in, ok);
  const HuffmanEntry e = table[p];
  in.skip(e.length);
  return e.value;
}

// Sets bit `bit` of the nx x ny quadrant at a (row length n) from the 4-bit codes of its
// 2x2 cells in q ((nx+1)/2 x (ny+1)/2, row-major).
// Cells hold the bits of [2i,2j] (8), [2i,2j+1] (4), [2i+1,2j] (2) and [2i+1,2j+1] (1);
// edge cells of an odd side have only the bits that fall inside. fn(row, column, bit) gets
// every element with its bit, branch-free inside.
template <bool kSkipZero, typename Fn>
void forEachCellBit(const uint8_t* q, uint64_t nx, uint64_t ny, Fn&& fn) {
  const uint64_t nx2 = (nx + 1) / 2, ny2 = (ny + 1) / 2, fullY = ny / 2;
  for (uint64_t ci = 0; ci < nx2; ++ci) {
    const uint8_t* codes = q + ci * ny2;
    const uint64_t i = 2 * ci;
    const bool second = i + 1 < nx;
    if (second) {
      for (uint64_t cj = 0; cj < fullY; ++cj) {
        const unsigned c = codes[cj];
        if (kSkipZero && c == 0) continue;  // high bit planes are mostly empty
        fn(i, 2 * cj, (c >> 3) & 1);
        fn(i, 2 * cj + 1, (c >> 2) & 1);
        fn(i + 1, 2 * cj, (c >> 1) & 1);
        fn(i + 1, 2 * cj + 1, c & 1);
      }
      if (fullY < ny2) {
        fn(i, 2 * fullY, (codes[fullY] >> 3) & 1);
        fn(i + 1, 2 * fullY, (codes[fullY] >> 1) & 1);
      }
    } else {
      for (uint64_t cj = 0; cj < fullY; ++cj) {
        fn(i, 2 * cj, (codes[cj] >> 3) & 1);
        fn(i, 2 * cj + 1, (codes[cj] >> 2) & 1);
      }
      if (fullY < ny2) fn(i, 2 * fullY, (codes[fullY] >> 3) & 1);
    }
  }
}

// Sets bit `bit` of the nx x ny quadrant at a (row length n) from the 4-bit codes of its
// 2x2 cells in q ((nx+1)/2 x (ny+1)/2, row-major).
void insertPlane(const uint8_t* q, uint64_t nx, uint64_t ny, int64_t* a, uint64_t n, unsigned bit) {
  forEachCellBit<true>(q, nx, ny, [a, n, bit](uint64_t i, uint64_t j, unsigned b) {
    a[i * n + j] |= static_cast<int64_t>(b) << bit;
  });
}

bool decodeQuadrant(BitReader& in, int64_t* a, uint64_t n, uint64_t nqx, uint64_t nqy,
                    unsigned planes, std::vector<uint8_t>& s, std::vector<uint8_t>& t) {
  if (planes == 0) return true;
  if (nqx == 0 || nqy == 0) return false;
  const unsigned log2n = ceilLog2(std::max(nqx, nqy));
  const uint64_t cells = ((nqx + 1) / 2) * ((nqy + 1) / 2);
  if (!tryResize(s, cells) || !tryResize(t, cells)) return false;
  for (unsigned bit = planes; bit-- > 0;) {
    uint32_t kind = 0;
    if (!in.get(4, kind)) return false;
    if (kind == 0) {
      // A local copy keeps the reader's state in registers through the loop.
      BitReader local = in;
      uint8_t* codes = s.data();
      for (uint64_t k = 0; k < cells; ++k) codes[k] = static_cast<uint8_t>(local.take(4));
      if (local.bad()) return false;
      in = local;
    } else if (kind == 0xf) {
      bool ok = true;
      s[0] = static_cast<uint8_t>(huffmanCode(in, ok));
      uint64_t nx = 1, ny = 1, fx = nqx, fy = nqy, c = uint64_t{1} << log2n;
      for (unsigned k = 1; k < log2n; ++k) {
        // Each level doubles the quadtree, less one where the rest fits in half.
        c >>= 1;
        nx = 2 * nx - (fx <= c ? 1 : 0);
        ny = 2 * ny - (fy <= c ? 1 : 0);
        if (fx > c) fx -= c;
        if (fy > c) fy -= c;
        // Each set bit of a code is a cell of the next level, read from the stream in
        // reverse order; a row of empty codes is two rows of empty cells.
        const uint64_t ny2 = (ny + 1) / 2;
        for (uint64_t ci = (nx + 1) / 2; ci-- > 0 && ok;) {
          const uint8_t* codes = s.data() + ci * ny2;
          bool any = false;
          for (uint64_t cj = 0; cj < ny2; ++cj) any |= codes[cj] != 0;
          for (uint64_t i = std::min(nx, 2 * ci + 2); i-- > 2 * ci;) {
            uint8_t* row = t.data() + i * ny;
            if (!any) {
              memset(row, 0, ny);
              continue;
            }
            const unsigned even = (i & 1) ? 1 : 3, odd = (i & 1) ? 0 : 2;  // bits of [i, j]
            for (uint64_t j = ny; j-- > 0;) {
              const unsigned code = codes[j / 2];
              row[j] = ((code >> ((j & 1) ? odd : even)) & 1)
                           ? static_cast<uint8_t>(huffmanCode(in, ok))
                           : 0;
            }
          }
        }
        if (!ok) return false;
        std::swap(s, t);
      }
      if (!ok) return false;
    } else {
      return false;
    }
    insertPlane(s.data(), nqx, nqy, a, n, bit);
  }
  return true;
}

// Spreads a[0], a[step], ... : the first (n+1)/2 become the even places, the rest the odd.
void unshuffle(int64_t* a, uint64_t n, uint64_t step, std::vector<int64_t>& tmp) {
  const uint64_t half = (n + 1) / 2;
  for (uint64_t i = 0; i < n; ++i) tmp[i] = a[i * step];
  for (uint64_t i = 0; i < half; ++i) a[2 * i * step] = tmp[i];
  for (uint64_t i = half; i < n; ++i) a[(2 * (i - half) + 1) * step] = tmp[i];
}

// The same for the first nytop columns of nx rows (row length ny) at once: unshuffling
// each column moves whole row segments, the first half's row i to 2i, the rest's to the
// odd rows.
constexpr uint64_t kRowShuffleMax = uint64_t{1} << 20;  // elements of tmp at most for it

void unshuffleRows(int64_t* a, uint64_t nx, uint64_t ny, uint64_t nytop,
                   std::vector<int64_t>& tmp) {
  const uint64_t half = (nx + 1) / 2;
  const size_t bytes = nytop * sizeof(int64_t);
  for (uint64_t i = 0; i < nx; ++i) memcpy(tmp.data() + i * nytop, a + i * ny, bytes);
  for (uint64_t i = 0; i < nx; ++i) {
    const uint64_t to = i < half ? 2 * i : 2 * (i - half) + 1;
    memcpy(a + to * ny, tmp.data() + i * nytop, bytes);
  }
}

int64_t roundTo(int64_t v, int64_t pos, int64_t neg, int64_t mask) {
  return (v + (v >= 0 ? pos : neg)) & mask;
}

int64_t clampSlope(int64_t s, int64_t smax) {
  return std::max(std::min(s, smax), -smax);
}

// Interpolates the differences of one level from the neighbouring means, within what the
// quantisation allowed (scale / 2).
void smoothLevel(int64_t* a, uint64_t nxtop, uint64_t nytop, uint64_t ny, int64_t scale) {
  const int64_t smax = scale >> 1;
  if (smax <= 0) return;
  const int64_t X = static_cast<int64_t>(nxtop), Y = static_cast<int64_t>(nytop);
  const int64_t n = static_cast<int64_t>(ny);
  auto at = [&](int64_t i, int64_t j) -> int64_t& { return a[i * n + j]; };
  for (int64_t i = 2; i < X - 2; i += 2)
    for (int64_t j = 0; j < Y; j += 2) {
      const int64_t hm = at(i - 2, j), h0 = at(i, j), hp = at(i + 2, j);
      const int64_t dmax = std::max<int64_t>(std::min(hp - h0, h0 - hm), 0) * 4;
      const int64_t dmin = std::min<int64_t>(std::max(hp - h0, h0 - hm), 0) * 4;
      if (dmin < dmax) {
        const int64_t diff = std::max(std::min(hp - hm, dmax), dmin);
        int64_t s = diff - at(i + 1, j) * 8;
        s = s >= 0 ? s >> 3 : (s + 7) >> 3;
        at(i + 1, j) += clampSlope(s, smax);
      }
    }
  for (int64_t i = 0; i < X; i += 2)
    for (int64_t j = 2; j < Y - 2; j += 2) {
      const int64_t hm = at(i, j - 2), h0 = at(i, j), hp = at(i, j + 2);
      const int64_t dmax = std::max<int64_t>(std::min(hp - h0, h0 - hm), 0) * 4;
      const int64_t dmin = std::min<int64_t>(std::max(hp - h0, h0 - hm), 0) * 4;
      if (dmin < dmax) {
        const int64_t diff = std::max(std::min(hp - hm, dmax), dmin);
        int64_t s = diff - at(i, j + 1) * 8;
        s = s >= 0 ? s >> 3 : (s + 7) >> 3;
        at(i, j + 1) += clampSlope(s, smax);
      }
    }
  for (int64_t i = 2; i < X - 2; i += 2)
    for (int64_t j = 2; j < Y - 2; j += 2) {
      const int64_t hmm = at(i - 2, j - 2), hpm = at(i + 2, j - 2);
      const int64_t hmp = at(i - 2, j + 2), hpp = at(i + 2, j + 2), h0 = at(i, j);
      const int64_t diff = hpp + hmm - hmp - hpm;
      const int64_t hx2 = at(i + 1, j) * 2, hy2 = at(i, j + 1) * 2;
      int64_t m1 = std::min(std::max<int64_t>(hpp - h0, 0) - hx2 - hy2,
                            std::max<int64_t>(h0 - hpm, 0) + hx2 - hy2);
      int64_t m2 = std::min(std::max<int64_t>(h0 - hmp, 0) - hx2 + hy2,
                            std::max<int64_t>(hmm - h0, 0) + hx2 + hy2);
      const int64_t dmax = std::min(m1, m2) * 16;
      m1 = std::max(std::min<int64_t>(hpp - h0, 0) - hx2 - hy2,
                    std::min<int64_t>(h0 - hpm, 0) + hx2 - hy2);
      m2 = std::max(std::min<int64_t>(h0 - hmp, 0) - hx2 + hy2,
                    std::min<int64_t>(hmm - h0, 0) + hx2 + hy2);
      const int64_t dmin = std::max(m1, m2) * 16;
      if (dmin < dmax) {
        const int64_t d = std::max(std::min(diff, dmax), dmin);
        int64_t s = d - at(i + 1, j + 1) * 64;
        s = s >= 0 ? s >> 6 : (s + 63) >> 6;
        at(i + 1, j + 1) += clampSlope(s, smax);
      }
    }
}

// The inverse H-transform of the nx x ny coefficients (row length ny).
bool inverseTransform(int64_t* a, uint64_t nx, uint64_t ny, bool smooth, int64_t scale) {
  const uint64_t nmax = std::max(nx, ny);
  const unsigned log2n = ceilLog2(nmax);
  if (log2n == 0) return true;  // one pixel: the sum is the value
  // Room to move whole row segments when the tile is of a usual size.
  const bool byRows = nx * ny <= kRowShuffleMax;
  std::vector<int64_t> tmp;
  if (!tryResize(tmp, byRows ? std::max(nmax, nx * ny) : nmax)) return false;
  int64_t bit0 = int64_t{1} << (log2n - 1), bit1 = bit0 << 1, bit2 = bit0 << 2;
  int64_t mask0 = -bit0, mask1 = mask0 * 2;
  const int64_t mask2 = mask0 * 4;
  int64_t prnd0 = bit0 >> 1, prnd1 = bit1 >> 1, prnd2 = bit2 >> 1;
  int64_t nrnd0 = prnd0 - 1, nrnd1 = prnd1 - 1, nrnd2 = prnd2 - 1;
  a[0] = roundTo(a[0], prnd2, nrnd2, mask2);
  uint64_t nxtop = 1, nytop = 1, fx = nx, fy = ny, c = uint64_t{1} << log2n;
  int shift = 1;
  for (int k = static_cast<int>(log2n) - 1; k >= 0; --k) {
    c >>= 1;
    nxtop = 2 * nxtop - (fx <= c ? 1 : 0);
    nytop = 2 * nytop - (fy <= c ? 1 : 0);
    if (fx > c) fx -= c;
    if (fy > c) fy -= c;
    if (k == 0) {  // the last level divides by 4 and rounds no further
      nrnd0 = 0;
      shift = 2;
    }
    for (uint64_t i = 0; i < nxtop; ++i) unshuffle(a + ny * i, nytop, 1, tmp);
    if (byRows)
      unshuffleRows(a, nxtop, ny, nytop, tmp);
    else
      for (uint64_t j = 0; j < nytop; ++j) unshuffle(a + j, nxtop, ny, tmp);
    if (smooth) smoothLevel(a, nxtop, nytop, ny, scale);
    const uint64_t oddx = nxtop % 2, oddy = nytop % 2;
    uint64_t i = 0;
    for (; i < nxtop - oddx; i += 2) {
      int64_t* r0 = a + ny * i;
      int64_t* r1 = r0 + ny;
      uint64_t j = 0;
      for (; j < nytop - oddy; j += 2) {
        int64_t h0 = r0[j];
        int64_t hx = roundTo(r1[j], prnd1, nrnd1, mask1);
        int64_t hy = roundTo(r0[j + 1], prnd1, nrnd1, mask1);
        int64_t hc = roundTo(r1[j + 1], prnd0, nrnd0, mask0);
        const int64_t low0 = hc & bit0;
        hx = hx >= 0 ? hx - low0 : hx + low0;
        hy = hy >= 0 ? hy - low0 : hy + low0;
        const int64_t low1 = (hc ^ hx ^ hy) & bit1;
        h0 = h0 >= 0 ? h0 + low0 - low1 : h0 + (low0 == 0 ? low1 : low0 - low1);
        r1[j + 1] = (h0 + hx + hy + hc) >> shift;
        r1[j] = (h0 + hx - hy - hc) >> shift;
        r0[j + 1] = (h0 - hx + hy - hc) >> shift;
        r0[j] = (h0 - hx - hy + hc) >> shift;
      }
      if (oddy) {
        int64_t h0 = r0[j];
        const int64_t hx = roundTo(r1[j], prnd1, nrnd1, mask1);
        const int64_t low1 = hx & bit1;
        h0 = h0 >= 0 ? h0 - low1 : h0 + low1;
        r1[j] = (h0 + hx) >> shift;
        r0[j] = (h0 - hx) >> shift;
      }
    }
    if (oddx) {
      int64_t* r0 = a + ny * i;
      uint64_t j = 0;
      for (; j < nytop - oddy; j += 2) {
        int64_t h0 = r0[j];
        const int64_t hy = roundTo(r0[j + 1], prnd1, nrnd1, mask1);
        const int64_t low1 = hy & bit1;
        h0 = h0 >= 0 ? h0 - low1 : h0 + low1;
        r0[j + 1] = (h0 + hy) >> shift;
        r0[j] = (h0 - hy) >> shift;
      }
      if (oddy) r0[j] = r0[j] >> shift;
    }
    // Within +-kMaxCoefficient, one compare each and no branch: the unsigned sum wraps.
    bool outside = false;
    for (uint64_t r = 0; r < nxtop; ++r) {
      const int64_t* row = a + r * ny;
      for (uint64_t q = 0; q < nytop; ++q)
        outside |= static_cast<uint64_t>(row[q]) + kMaxCoefficient > 2 * kMaxCoefficient;
    }
    if (outside) return false;
    bit2 = bit1;
    bit1 = bit0;
    bit0 >>= 1;
    mask1 = mask0;
    mask0 >>= 1;
    prnd1 = prnd0;
    prnd0 >>= 1;
    nrnd1 = nrnd0;
    nrnd0 = prnd0 - 1;
  }
  return true;
}

constexpr size_t kHeaderBytes = 25;

// The stream's header: a magic 0xDD99, then big-endian fields.
struct Header {
  uint64_t nx = 0, ny = 0;  // rows, values in a row
  int64_t scale = 0;        // of the coefficients, as quantised
  int64_t sum = 0;          // of the pixels: the transform's first coefficient
  unsigned planes[3] = {};  // bit planes of the first quadrant, the two side ones, the last
};

// False unless the header is whole and its size is the tile's.
bool readHeader(const uint8_t* in, size_t len, uint64_t width, uint64_t height, Header& h) {
  if (len < kHeaderBytes || in[0] != 0xDD || in[1] != 0x99) return false;
  const int32_t nx = static_cast<int32_t>(loadBE(in + 2, 4));
  const int32_t ny = static_cast<int32_t>(loadBE(in + 6, 4));
  // The stream's rows run along the tile's rows.
  if (nx <= 0 || ny <= 0 || static_cast<uint64_t>(ny) != width ||
      static_cast<uint64_t>(nx) != height)
    return false;
  h.nx = static_cast<uint64_t>(nx);
  h.ny = static_cast<uint64_t>(ny);
  h.scale = static_cast<int32_t>(loadBE(in + 10, 4));
  h.sum = static_cast<int64_t>(loadBE(in + 14, 8));
  for (unsigned q = 0; q < 3; ++q) {
    h.planes[q] = in[22 + q];
    if (h.planes[q] > 62) return false;
  }
  return true;
}

// The bit planes of the four quadrants into out (zero before), then the end code.
bool decodeQuadrants(BitReader& br, const Header& h, int64_t* out) {
  const uint64_t X = h.nx, Y = h.ny;
  std::vector<uint8_t> s, t;
  const uint64_t x2 = (X + 1) / 2, y2 = (Y + 1) / 2;
  if (!decodeQuadrant(br, out, Y, x2, y2, h.planes[0], s, t) ||
      !decodeQuadrant(br, out + y2, Y, x2, Y / 2, h.planes[1], s, t) ||
      !decodeQuadrant(br, out + Y * x2, Y, X / 2, y2, h.planes[1], s, t) ||
      !decodeQuadrant(br, out + Y * x2 + y2, Y, X / 2, Y / 2, h.planes[2], s, t))
    return false;
  uint32_t end = 0;
  return br.get(4, end) && end == 0;
}

// The signs of the n coefficients, from the bytes after the bit planes. False when there are
// too few, or when a coefficient past the first is above limit.
bool applySigns(BitReader& br, int64_t* out, uint64_t n, int64_t limit) {
  br.alignToByte();  // the sign bits start on a byte of their own
  // One sign bit for each coefficient not zero, in order. Zeros are common and come in no
  // pattern, so the bits are taken without a branch on them: the index of the next sign
  // moves on only past a coefficient not zero, held at the last bit there is; whether
  // there were enough is asked once, at the end.
  const uint8_t* const signs = br.restBytes();
  const uint64_t signBits = uint64_t{br.restSize()} * 8;
  uint64_t k = 0;
  if (signBits) {
    bool over = false;
    for (uint64_t i = 0; i < n; ++i) {
      const int64_t v = out[i];  // not negative: bit planes only
      const uint64_t at = std::min(k, signBits - 1);
      const int64_t negative = (signs[at >> 3] >> (7 - (at & 7))) & (v != 0);
      k += v != 0;
      out[i] = (v ^ -negative) + negative;
      over |= (i != 0) & (v > limit);
    }
    if (over) return false;
  } else {
    for (uint64_t i = 0; i < n; ++i) k += out[i] != 0;
  }
  return k <= signBits;
}

}  // namespace

bool hcompressDecode(const uint8_t* in, size_t len, bool smooth, uint64_t width, uint64_t height,
                     int64_t* out) {
  Header h;
  if (!readHeader(in, len, width, height, h)) return false;
  const uint64_t n = h.nx * h.ny;
  std::fill(out, out + n, 0);
  BitReader br(in + kHeaderBytes, len - kHeaderBytes);
  if (!decodeQuadrants(br, h, out)) return false;
  // Real coefficients stay far below this; a hostile stream must not overflow the sums.
  const int64_t limit = kMaxCoefficient / std::max<int64_t>(h.scale, 1);
  if (!applySigns(br, out, n, limit)) return false;
  out[0] = h.sum;
  if (h.sum > limit || h.sum < -limit) return false;
  if (h.scale > 1)
    for (uint64_t i = 0; i < n; ++i) out[i] *= h.scale;
  return inverseTransform(out, h.nx, h.ny, smooth, h.scale);
}

}  // namespace sv
