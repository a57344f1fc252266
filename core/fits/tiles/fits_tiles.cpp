// Built with -ffp-contract=off: the dither arithmetic must round exactly as the writer's.
#include "core/fits/tiles/fits_tiles.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "core/base/alloc.h"
#include "core/base/byte_order.h"
#include "core/base/worker_pool.h"
#include "core/io/block_decompress.h"

namespace sv {

namespace {

constexpr uint32_t kMaxFields = 999;
constexpr uint64_t kCacheBytes = 64ull << 20;  // decoded bands kept while their rows are read
constexpr uint64_t kAheadMinBytes = 4 << 20;   // smaller images are read before threads would start
constexpr uint64_t kAheadMaxBand = 1 << 20;    // bands decoded ahead are at most this large
constexpr uint64_t kAheadBytes = 16 << 20;     // bands decoded ahead and not yet read
constexpr unsigned kAheadSlotsPerThread = 4;   // at least, for large bands
constexpr unsigned kAheadMaxSlotsPerThread = 32;
constexpr size_t kAheadResync = 64;          // how far ahead in the plan a read is looked for
constexpr int64_t kNullValue = -2147483647;  // the usual ZBLANK of quantized tiles
constexpr int64_t kZeroValue = -2147483646;  // exact zero under SUBTRACTIVE_DITHER_2

// ---- header values ----

const TableCard* findCard(const std::vector<TableCard>& cards, const std::string& name) {
  for (const TableCard& c : cards)
    if (c.name == name) return &c;
  return nullptr;
}

// The text of a string value, upper-cased: names and codes compare in capitals.
std::string stringValue(const TableCard* c) {
  if (!c) return "";
  std::string s = fitsStringValue(Span(c->value.data(), c->value.size()));
  for (char& ch : s)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return s;
}

bool intValue(const TableCard* c, int64_t& out) {
  if (!c) return false;
  Span v(c->value.data(), c->value.size());
  if (parseI64(v, out)) return true;
  // Some writers put integral values as reals.
  double d = 0.0;
  if (!parseDouble(v, d) || !std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e18)
    return false;
  out = static_cast<int64_t>(d);
  return true;
}

bool doubleValue(const TableCard* c, double& out) {
  if (!c) return false;
  double d = 0.0;
  if (!parseDouble(Span(c->value.data(), c->value.size()), d) || !std::isfinite(d)) return false;
  out = d;
  return true;
}

bool logicalTrue(const TableCard* c) {
  if (!c) return false;
  Span v = trim(Span(c->value.data(), c->value.size()));
  return v.size == 1 && (v.data[0] == 'T' || v.data[0] == 't');
}

// A TFORM: repeat, type, and for descriptors the element type.
struct Form {
  uint64_t repeat = 1;
  char type = 0;
  char element = 0;
  uint64_t width = 0;  // bytes in a row
};

bool parseForm(const std::string& text, Form& f) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  uint64_t repeat = 0;
  bool digits = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (repeat > 1000000000ull) return false;
    repeat = repeat * 10 + static_cast<uint64_t>(text[i] - '0');
    digits = true;
    ++i;
  }
  if (i >= text.size()) return false;
  f.repeat = digits ? repeat : 1;
  f.type = text[i++];
  uint64_t size = 0;
  switch (f.type) {
    case 'L':
    case 'B':
    case 'A': size = 1; break;
    case 'I': size = 2; break;
    case 'J':
    case 'E': size = 4; break;
    case 'K':
    case 'D':
    case 'C': size = 8; break;
    case 'M': size = 16; break;
    case 'X': f.width = (f.repeat + 7) / 8; return true;
    case 'P':
    case 'Q':
      if (i >= text.size()) return false;
      f.element = text[i];
      if (f.repeat > 1) return false;
      f.width = f.repeat * (f.type == 'P' ? 8 : 16);
      return true;
    default: return false;
  }
  f.width = f.repeat * size;
  return true;
}

unsigned elementBytes(char type) {
  switch (type) {
    case 'B': return 1;
    case 'I': return 2;
    case 'J':
    case 'E': return 4;
    case 'K':
    case 'D': return 8;
    default: return 0;
  }
}

// A scalar column value as a double (integers exactly up to 2^53).
bool scalarValue(const uint8_t* row, const TileColumn& c, double& out) {
  const uint8_t* p = row + c.offset;
  switch (c.type) {
    case 'B': out = p[0]; return true;
    case 'I': out = static_cast<int16_t>(loadBE(p, 2)); return true;
    case 'J': out = static_cast<int32_t>(loadBE(p, 4)); return true;
    case 'K': out = static_cast<double>(static_cast<int64_t>(loadBE(p, 8))); return true;
    case 'E': {
      uint32_t bits = static_cast<uint32_t>(loadBE(p, 4));
      float f;
      memcpy(&f, &bits, 4);
      out = static_cast<double>(f);
      return true;
    }
    case 'D': {
      uint64_t bits = loadBE(p, 8);
      memcpy(&out, &bits, 8);
      return true;
    }
    default: return false;
  }
}

bool intScalar(const uint8_t* row, const TileColumn& c, int64_t& out) {
  if (c.type == 'K') {
    out = static_cast<int64_t>(loadBE(row + c.offset, 8));
    return true;
  }
  double d = 0.0;
  if (!scalarValue(row, c, d) || !std::isfinite(d) || std::fabs(d) > 9.0e18) return false;
  out = static_cast<int64_t>(d);
  return true;
}

// ---- bit input, most significant bit first ----

// Differences are folded onto the non-negative integers, even up and odd down: without a
// branch, as the sign is a coin toss on real data.
[[gnu::always_inline]] inline uint32_t unfold(uint32_t d) {
  return (d >> 1) ^ (0u - (d & 1));
}

// Bits past count_ are zero or the stream's own next bits: a refill ORs the same bits in
// again, so it needs no masking.
class BitReader {
 public:
  BitReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}

  // k <= 32 bits; false past the end.
  [[gnu::always_inline]] bool get(unsigned k, uint32_t& v) {
    if (k == 0) {
      v = 0;
      return true;
    }
    if (count_ < k) refill();
    if (count_ < k) return false;
    v = static_cast<uint32_t>(acc_ >> (64 - k));
    acc_ <<= k;
    count_ -= k;
    return true;
  }
  // The next k <= 32 bits without taking them; false when fewer are left.
  [[gnu::always_inline]] bool peek(unsigned k, uint32_t& v) {
    if (count_ < k) refill();
    if (count_ < k) return false;
    v = static_cast<uint32_t>(acc_ >> (64 - k));
    return true;
  }
  // Takes k bits that peek has shown.
  [[gnu::always_inline]] void skip(unsigned k) {
    acc_ <<= k;
    count_ -= k;
  }
  // Zero bits up to and including the next one bit; runs of any length.
  bool zeros(uint64_t& run) {
    run = 0;
    for (;;) {
      if (count_ == 0) refill();
      if (count_ == 0) return false;
      const unsigned lz = acc_ ? static_cast<unsigned>(__builtin_clzll(acc_)) : 64u;
      if (lz < count_) {
        run += lz;
        acc_ = lz + 1 < 64 ? acc_ << (lz + 1) : 0;
        count_ -= lz + 1;
        return true;
      }
      run += count_;
      acc_ = 0;
      count_ = 0;
    }
  }
  // Value-returning forms: a read past the end gives 0 and sets bad().
  [[gnu::always_inline]] uint32_t take(unsigned k) {
    uint32_t v = 0;
    if (!get(k, v)) bad_ = true;
    return v;
  }
  bool bad() const { return bad_; }

  // One Rice value: a unary count of zeros, a one, then fs low bits. The usual value is
  // one count-leading-zeros and one shift; long runs and the stream's end take the slow way.
  [[gnu::always_inline]] bool riceValue(unsigned fs, uint32_t& diff) {
    if (count_ < 32) refill();
    // acc_ | 1: the fake one bit sits at 64, never inside count_ < 64 bits.
    const unsigned lz = static_cast<unsigned>(__builtin_clzll(acc_ | 1));
    const unsigned total = lz + 1 + fs;
    if (total < count_) [[likely]] {
      const uint32_t top = static_cast<uint32_t>(acc_ >> (64 - total));  // zeros, one, fs bits
      acc_ <<= total;
      count_ -= total;
      diff = (lz << fs) | (top ^ (1u << fs));
      return true;
    }
    uint64_t run = 0;
    uint32_t low = 0;
    if (!zeros(run) || !get(fs, low)) return false;
    diff = (static_cast<uint32_t>(run) << fs) | low;
    return true;
  }
  // The values of a Rice stream after its first (last), in blocks of blockSize, each a split
  // code of kBytes' width and its values, n in all; sink(values, count) gets them, wrapped to
  // the width, at most kChunk at a time. The usual value is decoded from locals, which the
  // compiler keeps in registers, several from each 8-byte refill with no branch on the bits
  // left; long runs, blocks of raw values and the stream's last bytes take the members' way.
  // False past the end.
  template <unsigned kBytes, size_t kChunk, typename Sink>
  bool riceTile(unsigned blockSize, size_t n, uint32_t last, Sink&& sink) {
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
    const uint8_t* const data = p_;
    const size_t fastEnd = n_ >= 8 ? n_ - 7 : 0;  // an 8-byte load at pos fits below it
    uint64_t acc = acc_;
    unsigned count = count_;
    size_t pos = pos_;
    auto refill = [&] {
      uint64_t w;
      memcpy(&w, data + pos, 8);
      acc |= __builtin_bswap64(w) >> count;
      pos += (63 - count) >> 3;
      count |= 56;  // count + 8 * bytes taken, for count < 64
    };
    // The slow ways work on the members.
    auto store = [&] { acc_ = acc, count_ = count, pos_ = pos; };
    auto load = [&] { acc = acc_, count = count_, pos = pos_; };
    uint32_t buf[kChunk];
    for (size_t i = 0; i < n;) {
      size_t left = std::min<size_t>(n - i, blockSize);
      i += left;
      uint32_t code = 0;
      if (pos < fastEnd) {
        refill();
        code = static_cast<uint32_t>(acc >> (64 - kFsBits));
        acc <<= kFsBits;
        count -= kFsBits;
      } else {
        store();
        if (!get(kFsBits, code)) return false;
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
            if (!get(kBits, d)) return bad_ = true, false;
            last = (unfold(d) + last) & kMask;
            *out = last;
          }
          load();
        } else {
          while (out != end) {
            if (pos < fastEnd) [[likely]] {
              refill();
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
            if (!riceValue(fs, diff)) return bad_ = true, false;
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
  // Drops the rest of the current byte.
  void alignToByte() {
    const unsigned drop = count_ % 8;
    acc_ = drop ? acc_ << drop : acc_;
    count_ -= drop;
  }
  // After alignToByte: the bytes not read yet.
  const uint8_t* restBytes() const { return p_ + pos_ - count_ / 8; }
  size_t restSize() const { return n_ - pos_ + count_ / 8; }

 private:
  [[gnu::always_inline]] void refill() {
    if (n_ - pos_ >= 8) {
      // Whole bytes that fit, from one load.
      uint64_t w;
      memcpy(&w, p_ + pos_, 8);
      acc_ |= __builtin_bswap64(w) >> count_;
      pos_ += (63 - count_) >> 3;
      count_ |= 56;  // count_ + 8 * bytes taken, for count_ < 64
      return;
    }
    while (count_ <= 56 && pos_ < n_) {
      acc_ |= uint64_t{p_[pos_++]} << (56 - count_);
      count_ += 8;
    }
  }
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  uint64_t acc_ = 0;
  unsigned count_ = 0;
  bool bad_ = false;
};

// ---- HCOMPRESS ----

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

// ---- the dither sequence ----

std::array<float, 10000> makeDitherTable() {
  std::array<float, 10000> t{};
  const double a = 16807.0, m = 2147483647.0;
  double seed = 1.0;
  for (float& v : t) {
    const double temp = a * seed;
    seed = temp - m * std::trunc(temp / m);
    v = static_cast<float>(seed / m);
  }
  return t;
}

const std::array<float, 10000>& ditherTable() {
  static const std::array<float, 10000> table = makeDitherTable();
  return table;
}

// ---- one tile ----

struct TileGeometry {
  uint64_t w = 1, h = 1, d = 1;  // clipped size
  uint64_t pixels() const { return w * h * d; }
};

}  // namespace

float ditherValue(uint32_t i) {
  return ditherTable()[i % 10000];
}

namespace {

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

// Calls sink(values, count) with the n values in order, at most kRiceChunk at a time, each
// wrapped to kBytes bytes (see riceSigned). Decoding into a small buffer keeps the bit
// reader's state in registers, apart from the stores.
template <unsigned kBytes, typename Sink>
bool riceDecodeTo(const uint8_t* in, size_t len, unsigned blockSize, size_t n, Sink&& sink) {
  BitReader br(in, len);
  uint32_t first = 0;
  if (!br.get(8 * kBytes, first)) return false;
  return br.riceTile<kBytes, kRiceChunk>(blockSize, n, first, sink);
}

template <unsigned kBytes>
bool riceDecodeAs(const uint8_t* in, size_t len, unsigned blockSize, int64_t* out, size_t n) {
  return riceDecodeTo<kBytes>(in, len, blockSize, n, [&out](const uint32_t* v, size_t m) {
    for (size_t k = 0; k < m; ++k) out[k] = riceSigned<kBytes>(v[k]);
    out += m;
  });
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

}  // namespace

bool riceDecode(const uint8_t* in, size_t len, unsigned bytesPerValue, unsigned blockSize,
                int64_t* out, size_t n) {
  if (blockSize == 0) return false;
  return forRiceWidth(bytesPerValue, [&](auto bytes) {
    return n == 0 || riceDecodeAs<decltype(bytes)::value>(in, len, blockSize, out, n);
  });
}

bool hcompressDecode(const uint8_t* in, size_t len, bool smooth, uint64_t width, uint64_t height,
                     int64_t* out) {
  if (len < 23 || in[0] != 0xDD || in[1] != 0x99) return false;
  const int32_t nx = static_cast<int32_t>(loadBE(in + 2, 4));
  const int32_t ny = static_cast<int32_t>(loadBE(in + 6, 4));
  const int32_t scale = static_cast<int32_t>(loadBE(in + 10, 4));
  const int64_t sum = static_cast<int64_t>(loadBE(in + 14, 8));
  const unsigned planes[3] = {in[22], len > 23 ? in[23] : 0u, len > 24 ? in[24] : 0u};
  if (len < 25) return false;
  // The stream's rows run along the tile's rows.
  if (nx <= 0 || ny <= 0 || static_cast<uint64_t>(ny) != width ||
      static_cast<uint64_t>(nx) != height)
    return false;
  for (unsigned p : planes)
    if (p > 62) return false;
  const uint64_t X = static_cast<uint64_t>(nx), Y = static_cast<uint64_t>(ny);
  const uint64_t n = X * Y;
  std::fill(out, out + n, 0);
  BitReader br(in + 25, len - 25);
  std::vector<uint8_t> s, t;
  const uint64_t x2 = (X + 1) / 2, y2 = (Y + 1) / 2;
  if (!decodeQuadrant(br, out, Y, x2, y2, planes[0], s, t) ||
      !decodeQuadrant(br, out + y2, Y, x2, Y / 2, planes[1], s, t) ||
      !decodeQuadrant(br, out + Y * x2, Y, X / 2, y2, planes[1], s, t) ||
      !decodeQuadrant(br, out + Y * x2 + y2, Y, X / 2, Y / 2, planes[2], s, t))
    return false;
  uint32_t end = 0;
  if (!br.get(4, end) || end != 0) return false;
  br.alignToByte();  // the sign bits start on a byte of their own
  // One sign bit for each coefficient not zero, in order. Zeros are common and come in no
  // pattern, so the bits are taken without a branch on them: the index of the next sign
  // moves on only past a coefficient not zero, held at the last bit there is; whether
  // there were enough is asked once, at the end.
  const uint8_t* const signs = br.restBytes();
  const uint64_t signBits = uint64_t{br.restSize()} * 8;
  // Real coefficients stay far below this; a hostile stream must not overflow the sums.
  const int64_t limit = kMaxCoefficient / std::max<int64_t>(scale, 1);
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
  if (k > signBits) return false;
  out[0] = sum;
  if (sum > limit || sum < -limit) return false;
  if (scale > 1)
    for (uint64_t i = 0; i < n; ++i) out[i] *= scale;
  return inverseTransform(out, X, Y, smooth, scale);
}

bool plioDecode(const uint8_t* words, size_t count, int64_t* out, size_t n) {
  auto word = [words](size_t i) { return static_cast<int16_t>(loadBE(words + 2 * i, 2)); };
  if (count < 7) return false;
  size_t length = 0, first = 0;
  if (word(2) > 0) {
    length = static_cast<size_t>(word(2));
    first = 3;
  } else {
    length = (static_cast<size_t>(static_cast<uint16_t>(word(4))) << 15) +
             static_cast<size_t>(static_cast<uint16_t>(word(3)));
    if (word(1) < 0) return false;
    first = static_cast<size_t>(word(1));  // the header's length
  }
  if (length > count) return false;
  size_t op = 0;  // next output pixel
  int64_t pv = 1;
  for (size_t ip = first; ip < length && op < n; ++ip) {
    const int16_t w = word(ip);
    if (w < 0) continue;
    const int opcode = w / 4096;
    const int64_t data = w & 4095;
    switch (opcode) {
      case 0:
      case 4:
      case 5: {  // runs of zeros or of the high value
        const size_t run = std::min<size_t>(static_cast<size_t>(data), n - op);
        const int64_t v = opcode == 4 ? pv : 0;
        for (size_t k = 0; k < run; ++k) out[op + k] = v;
        if (opcode == 5 && run == static_cast<size_t>(data) && run > 0) out[op + run - 1] = pv;
        op += run;
        break;
      }
      case 1:
        if (ip + 1 >= length) return false;
        pv = (int64_t{word(ip + 1)} << 12) + data;
        ++ip;
        break;
      case 2: pv += data; break;
      case 3: pv -= data; break;
      case 6:
        pv += data;
        out[op++] = pv;
        break;
      case 7:
        pv -= data;
        out[op++] = pv;
        break;
      default: break;
    }
  }
  for (; op < n; ++op) out[op] = 0;
  return true;
}

bool inflateExact(const uint8_t* in, size_t len, uint8_t* out, size_t outLen) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 32) != Z_OK) return false;
  zs.next_in = const_cast<Bytef*>(in);
  zs.next_out = out;
  size_t inLeft = len, outLeft = outLen;
  int rc = Z_OK;
  // One byte of room past the end would tell a longer stream; the chunks keep uInt happy.
  uint8_t spare = 0;
  bool spareUsed = false;
  while (rc == Z_OK) {
    if (zs.avail_in == 0 && inLeft) {
      zs.avail_in = static_cast<uInt>(std::min<size_t>(inLeft, 1u << 30));
      inLeft -= zs.avail_in;
    }
    if (zs.avail_out == 0) {
      if (outLeft) {
        zs.avail_out = static_cast<uInt>(std::min<size_t>(outLeft, 1u << 30));
        outLeft -= zs.avail_out;
      } else if (!spareUsed) {
        zs.next_out = &spare;
        zs.avail_out = 1;
        spareUsed = true;
      } else {
        break;
      }
    }
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && inLeft == 0) break;
  }
  const bool whole = rc == Z_STREAM_END && zs.total_out == outLen;
  inflateEnd(&zs);
  return whole;
}

// ---- description ----

Status describeTiledImage(const std::vector<TableCard>& cards, uint64_t naxis1, uint64_t naxis2,
                          uint64_t pcount, uint64_t dataOffset, uint64_t fileSize,
                          TiledImage& out) {
  out = TiledImage();
  if (!logicalTrue(findCard(cards, "ZIMAGE"))) return Status::NotRecognized;
  int64_t v = 0;
  if (!intValue(findCard(cards, "ZBITPIX"), v)) return Status::Malformed;
  switch (v) {
    case 8:
    case 16:
    case 32:
    case 64:
    case -32:
    case -64: break;
    default: return Status::Malformed;
  }
  out.zbitpix = static_cast<int32_t>(v);
  if (!intValue(findCard(cards, "ZNAXIS"), v) || v < 1) return Status::Malformed;
  if (v > 3) return Status::Unsupported;
  out.naxis = static_cast<uint32_t>(v);
  for (uint32_t i = 0; i < out.naxis; ++i) {
    const std::string n = std::to_string(i + 1);
    if (!intValue(findCard(cards, "ZNAXIS" + n), v) || v < 1 || v > 1000000000)
      return Status::Malformed;
    out.naxes[i] = static_cast<uint64_t>(v);
    int64_t t = i == 0 ? v : 1;  // default: whole rows
    if (const TableCard* c = findCard(cards, "ZTILE" + n)) {
      if (!intValue(c, t) || t < 1) return Status::Malformed;
    }
    out.tile[i] = std::min<uint64_t>(static_cast<uint64_t>(t), out.naxes[i]);
    out.tiles[i] = (out.naxes[i] + out.tile[i] - 1) / out.tile[i];
  }

  const std::string type = stringValue(findCard(cards, "ZCMPTYPE"));
  if (type == "RICE_1" || type == "RICE_ONE")
    out.codec = TileCodec::Rice;
  else if (type == "GZIP_1")
    out.codec = TileCodec::Gzip1;
  else if (type == "GZIP_2")
    out.codec = TileCodec::Gzip2;
  else if (type == "HCOMPRESS_1")
    out.codec = TileCodec::Hcompress;
  else if (type == "PLIO_1")
    out.codec = TileCodec::Plio;
  else if (type == "NOCOMPRESS")
    out.codec = TileCodec::None;
  else
    return Status::Unsupported;

  // Codec parameters by name.
  for (uint32_t i = 1; i <= kMaxFields; ++i) {
    const TableCard* name = findCard(cards, "ZNAME" + std::to_string(i));
    if (!name) break;
    const TableCard* value = findCard(cards, "ZVAL" + std::to_string(i));
    const std::string key = stringValue(name);
    int64_t iv = 0;
    if (key == "BLOCKSIZE" && intValue(value, iv)) {
      if (iv < 1 || iv > 1000000) return Status::Malformed;
      out.riceBlock = static_cast<uint32_t>(iv);
    } else if (key == "BYTEPIX" && intValue(value, iv)) {
      if (iv != 1 && iv != 2 && iv != 4) return Status::Unsupported;
      out.riceBytes = static_cast<uint32_t>(iv);
    } else if (key == "SMOOTH" && intValue(value, iv)) {
      out.smooth = iv != 0;
    }
  }

  // Columns.
  int64_t fields = 0;
  if (!intValue(findCard(cards, "TFIELDS"), fields) || fields < 1 || fields > kMaxFields)
    return Status::Malformed;
  uint64_t offset = 0;
  for (int64_t i = 1; i <= fields; ++i) {
    const std::string n = std::to_string(i);
    const TableCard* form = findCard(cards, "TFORM" + n);
    Form f;
    if (!form || !parseForm(stringValue(form), f)) return Status::Malformed;
    const std::string name = stringValue(findCard(cards, "TTYPE" + n));
    TileColumn col;
    col.present = true;
    col.offset = offset;
    if (f.type == 'P' || f.type == 'Q') {
      col.heap = true;
      col.wide = f.type == 'Q';
      col.type = f.element;
      if (f.repeat != 1 || elementBytes(f.element) == 0) col.present = false;
    } else {
      col.type = f.type;
      if (f.repeat != 1 || elementBytes(f.type) == 0) col.present = false;
    }
    if (name == "COMPRESSED_DATA")
      out.compressed = col;
    else if (name == "GZIP_COMPRESSED_DATA")
      out.gzipped = col;
    else if (name == "UNCOMPRESSED_DATA")
      out.uncompressed = col;
    else if (name == "ZSCALE")
      out.zscale = col;
    else if (name == "ZZERO")
      out.zzero = col;
    else if (name == "ZBLANK")
      out.zblank = col;
    if (__builtin_add_overflow(offset, f.width, &offset)) return Status::Malformed;
  }
  if (offset != naxis1) return Status::Malformed;
  if (!out.compressed.present || !out.compressed.heap) return Status::Malformed;
  for (const TileColumn* c : {&out.gzipped, &out.uncompressed})
    if (c->present && !c->heap) return Status::Malformed;
  for (const TileColumn* c : {&out.zscale, &out.zzero, &out.zblank})
    if (c->present && c->heap) return Status::Malformed;

  // Quantisation of floating-point images.
  if (const TableCard* c = findCard(cards, "ZBLANK")) {
    if (!intValue(c, out.blank)) return Status::Malformed;
    out.hasBlank = true;
  }
  double sc = 0.0, ze = 0.0;
  if (doubleValue(findCard(cards, "ZSCALE"), sc) && doubleValue(findCard(cards, "ZZERO"), ze)) {
    out.hasScale = true;
    out.scale = sc;
    out.zero = ze;
  }
  if (out.zbitpix < 0) {
    const std::string q = stringValue(findCard(cards, "ZQUANTIZ"));
    const bool scaled = (out.zscale.present && out.zzero.present) || out.hasScale;
    if (q == "NONE" || !scaled)
      out.quantize = Quantize::None;
    else if (q == "SUBTRACTIVE_DITHER_1")
      out.quantize = Quantize::Dither1;
    else if (q == "SUBTRACTIVE_DITHER_2")
      out.quantize = Quantize::Dither2;
    else if (q.empty() || q == "NO_DITHER")
      out.quantize = Quantize::NoDither;
    else
      return Status::Unsupported;
    if (out.quantize == Quantize::Dither1 || out.quantize == Quantize::Dither2) {
      int64_t d = 1;
      if (findCard(cards, "ZDITHER0") && (!intValue(findCard(cards, "ZDITHER0"), d) || d < 0))
        return Status::Malformed;
      out.dither0 = d;
    }
    if (out.quantize == Quantize::None &&
        (out.codec == TileCodec::Rice || out.codec == TileCodec::Hcompress ||
         out.codec == TileCodec::Plio))
      return Status::Malformed;  // these hold integers only
  }
  if (out.riceBytes == 0)
    out.riceBytes = out.quantize != Quantize::None ? 4u : std::min(out.sampleBytes(), 4u);
  if (out.codec == TileCodec::Rice && out.zbitpix == 64) return Status::Unsupported;

  // The table, its rows (one per tile) and the heap.
  uint64_t tileCount = 0;
  if (mulOverflows(out.tiles[0], out.tiles[1], tileCount) ||
      mulOverflows(tileCount, out.tiles[2], tileCount) || naxis2 != tileCount)
    return Status::Malformed;
  out.rowBytes = naxis1;
  out.rows = naxis2;
  out.tableOffset = dataOffset;
  uint64_t tableBytes = 0, area = 0;
  if (mulOverflows(naxis1, naxis2, tableBytes) || __builtin_add_overflow(tableBytes, pcount, &area))
    return Status::Malformed;
  int64_t theap = static_cast<int64_t>(tableBytes);
  if (const TableCard* c = findCard(cards, "THEAP")) {
    if (!intValue(c, theap) || theap < 0) return Status::Malformed;
  }
  const uint64_t heapStart = static_cast<uint64_t>(theap);
  if (heapStart < tableBytes || heapStart > area) return Status::Malformed;
  if (dataOffset > fileSize || area > fileSize - dataOffset) return Status::Truncated;
  out.heapOffset = dataOffset + heapStart;
  out.heapBytes = area - heapStart;
  return Status::Ok;
}

// ---- the reader ----

// Buffers of one decoding thread, reused from tile to tile.
struct TiledImageReader::Scratch {
  std::vector<int64_t> ints;
  std::vector<uint8_t> raw, stored;
  uint64_t bytesRead = 0;  // stored bytes read from the file, for the budget
};

struct TiledImageReader::Band {
  uint64_t index = 0;
  uint64_t lastUse = 0;
  std::vector<uint8_t> bytes;
};

namespace {

// Everything one tile's decoding needs besides its bytes.
struct TileJob {
  const TiledImage* image;
  const uint8_t* row;  // its table row
  uint64_t number;     // 0-based tile number
  TileGeometry g;
};

// Converts the tile's integers or raw elements into output samples at dst, laid out as the
// image's rows (rowStride bytes apart, planeStride between planes).
struct TileOutput {
  uint8_t* dst;
  uint64_t rowStride;
  uint64_t planeStride;
};

template <typename Fn>
void forEachPixel(const TileGeometry& g, const TileOutput& o, unsigned bps, Fn&& fn) {
  uint64_t k = 0;
  for (uint64_t z = 0; z < g.d; ++z)
    for (uint64_t y = 0; y < g.h; ++y) {
      uint8_t* p = o.dst + z * o.planeStride + y * o.rowStride;
      for (uint64_t x = 0; x < g.w; ++x, ++k, p += bps) fn(k, p);
    }
}

[[gnu::always_inline]] inline void storeInteger(uint8_t* p, int64_t v, unsigned bps) {
  switch (bps) {
    case 1: p[0] = static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255)); break;
    case 2: storeBE(p, static_cast<uint16_t>(std::clamp<int64_t>(v, -32768, 32767)), 2); break;
    case 4:
      storeBE(p, static_cast<uint32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)), 4);
      break;
    default: storeBE(p, static_cast<uint64_t>(v), 8); break;
  }
}

[[gnu::always_inline]] inline void storeReal(uint8_t* p, double v, unsigned bps) {
  if (bps == 4) {
    const float f = static_cast<float>(v);
    uint32_t bits;
    memcpy(&bits, &f, 4);
    storeBE(p, bits, 4);
  } else {
    uint64_t bits;
    memcpy(&bits, &v, 8);
    storeBE(p, bits, 8);
  }
}

// Walks a tile's pixels in order over the output rows.
struct TileCursor {
  TileCursor(const TileGeometry& g, const TileOutput& o, unsigned bps)
      : g_(g), o_(o), p_(o.dst), end_(o.dst + g.w * bps) {}
  [[gnu::always_inline]] void put(int64_t v, unsigned bps) {
    if (p_ == end_) next(bps);
    storeInteger(p_, v, bps);
    p_ += bps;
  }
  // Values of kBytes bytes, wrapped as a Rice stream of that width keeps them: their low
  // bytes are the stored sample when the image has the same width.
  template <unsigned kBytes>
  [[gnu::always_inline]] void putWrapped(const uint32_t* v, size_t m) {
    while (m) {
      if (p_ == end_) next(kBytes);
      if (!p_) return;
      // A local pointer: stores of bytes could change p_ as far as the compiler knows.
      uint8_t* const p = p_;
      const size_t k = std::min<size_t>(m, static_cast<size_t>(end_ - p) / kBytes);
      for (size_t j = 0; j < k; ++j) storeBE(p + j * kBytes, v[j], kBytes);
      p_ = p + k * kBytes;
      v += k;
      m -= k;
    }
  }
  // Reals, stored at the image's width (4 or 8 bytes) a row's run at a time.
  [[gnu::always_inline]] void putReals(const double* v, size_t m, unsigned bps) {
    while (m) {
      if (p_ == end_) next(bps);
      if (!p_) return;
      uint8_t* const p = p_;  // as in putWrapped
      const size_t k = std::min<size_t>(m, static_cast<size_t>(end_ - p) / bps);
      if (bps == 4)
        for (size_t j = 0; j < k; ++j) storeReal(p + j * 4, v[j], 4);
      else
        for (size_t j = 0; j < k; ++j) storeReal(p + j * 8, v[j], 8);
      p_ = p + k * bps;
      v += k;
      m -= k;
    }
  }
  void next(unsigned bps) {
    if (++y_ == g_.h) {
      y_ = 0;
      ++z_;
    }
    p_ = o_.dst + z_ * o_.planeStride + y_ * o_.rowStride;
    end_ = p_ + g_.w * bps;
    if (z_ >= g_.d) p_ = end_ = nullptr;  // more values than pixels: the decoder stops first
  }
  const TileGeometry& g_;
  const TileOutput& o_;
  uint8_t* p_;
  uint8_t* end_;
  uint64_t y_ = 0, z_ = 0;
};

// Element e of a big-endian array of the given type, as a double.
double elementValue(const uint8_t* p, char type) {
  switch (type) {
    case 'B': return p[0];
    case 'I': return static_cast<int16_t>(loadBE(p, 2));
    case 'J': return static_cast<int32_t>(loadBE(p, 4));
    case 'K': return static_cast<double>(static_cast<int64_t>(loadBE(p, 8)));
    case 'E': {
      uint32_t b = static_cast<uint32_t>(loadBE(p, 4));
      float f;
      memcpy(&f, &b, 4);
      return static_cast<double>(f);
    }
    default: {
      uint64_t b = loadBE(p, 8);
      double d;
      memcpy(&d, &b, 8);
      return d;
    }
  }
}

char imageElement(int32_t zbitpix) {
  switch (zbitpix) {
    case 8: return 'B';
    case 16: return 'I';
    case 32: return 'J';
    case 64: return 'K';
    case -32: return 'E';
    default: return 'D';
  }
}

// Reads a descriptor of the row: element count and heap offset.
bool descriptor(const uint8_t* row, const TileColumn& c, uint64_t& count, uint64_t& offset) {
  const uint8_t* p = row + c.offset;
  if (c.wide) {
    count = loadBE(p, 8);
    offset = loadBE(p + 8, 8);
  } else {
    count = loadBE(p, 4);
    offset = loadBE(p + 4, 4);
    if ((count >> 31) || (offset >> 31)) return false;  // negative 32-bit values
  }
  return true;
}

// Decodes one tile from its stored bytes; the values fit the output as they are.
template <unsigned kBytes>
bool riceToOutput(const uint8_t* in, size_t len, unsigned block, size_t n, TileCursor& cur) {
  return riceDecodeTo<kBytes>(
      in, len, block, n, [&cur](const uint32_t* v, size_t m) { cur.putWrapped<kBytes>(v, m); });
}

// Grows v to at least n elements; never shrinks, so that reuse costs nothing.
template <typename V>
bool atLeast(V& v, uint64_t n) {
  return v.size() >= n || tryResize(v, n);
}

// Quantized floats of one tile, in tile order: (q - r + 0.5) * scale + zero
// with dither r, q * scale + zero without, in double.
struct Dequantizer {
  bool init(const TileJob& job) {
    const TiledImage& im = *job.image;
    scale = im.scale;
    zero = im.zero;
    if (im.zscale.present && !scalarValue(job.row, im.zscale, scale)) return false;
    if (im.zzero.present && !scalarValue(job.row, im.zzero, zero)) return false;
    checkBlank = im.hasBlank;
    blank = im.hasBlank ? im.blank : kNullValue;
    if (im.zblank.present) {
      if (!intScalar(job.row, im.zblank, blank)) return false;
      checkBlank = true;
    }
    dither = im.quantize == Quantize::Dither1 || im.quantize == Quantize::Dither2;
    exactZero = im.quantize == Quantize::Dither2;
    table = ditherTable().data();
    seed = static_cast<uint64_t>(
        (static_cast<int64_t>(job.number % 10000) + im.dither0 % 10000 + 9999) % 10000);
    next = static_cast<uint64_t>(static_cast<double>(table[seed]) * 500.0);
    return true;
  }
  // The reals of the next m integers, q(k) the k-th. Blank and exact zero are rare: they
  // are selected, not branched on, and the dither index runs to the sequence's end in
  // one loop, so each value costs a few operations in double.
  template <typename Fn>
  [[gnu::always_inline]] void values(size_t m, Fn&& q, double* out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto pick = [this, nan](int64_t v, double x) {
      x = exactZero & (v == kZeroValue) ? 0.0 : x;
      return checkBlank & (v == blank) ? nan : x;
    };
    if (!dither) {
      for (size_t k = 0; k < m; ++k) {
        const int64_t v = q(k);
        out[k] = pick(v, static_cast<double>(v) * scale + zero);
      }
      return;
    }
    for (size_t k = 0; k < m;) {
      const size_t run = std::min<size_t>(m - k, 10000 - next);
      const float* const r = table + next;
      for (size_t j = 0; j < run; ++j) {
        const int64_t v = q(k + j);
        out[k + j] =
            pick(v, (static_cast<double>(v) - static_cast<double>(r[j]) + 0.5) * scale + zero);
      }
      k += run;
      next += run;
      if (next == 10000) {
        seed = (seed + 1) % 10000;
        next = static_cast<uint64_t>(static_cast<double>(table[seed]) * 500.0);
      }
    }
  }
  double scale = 1.0, zero = 0.0;
  bool checkBlank = false, dither = false, exactZero = false;
  int64_t blank = 0;
  const float* table = nullptr;
  uint64_t seed = 0, next = 0;
};

Status decodeTile(const TileJob& job, const TileColumn& col, const uint8_t* in, size_t len,
                  std::vector<int64_t>& ints, std::vector<uint8_t>& raw, const TileOutput& o) {
  const TiledImage& im = *job.image;
  const unsigned bps = im.sampleBytes();
  const uint64_t n = job.g.pixels();
  const bool compressedColumn = &col == &im.compressed;
  const bool quantized = compressedColumn && im.quantize != Quantize::None;

  // Bytes of raw elements (gzip, nocompress, uncompressed columns).
  bool written = false;  // raw elements of the image's type go straight to the output
  auto rawElements = [&](char type, bool inflate, bool planes) -> Status {
    const unsigned es = elementBytes(type);
    uint64_t bytes = 0;
    if (es == 0 || mulOverflows(n, es, bytes)) return Status::Malformed;
    const uint8_t* src = in;
    if (inflate) {
      if (bytes > deflateMostBytes(len)) return Status::Malformed;  // before it costs anything
      if (!atLeast(raw, bytes)) return Status::ResourceLimit;
      if (!inflateExact(in, len, raw.data(), bytes)) return Status::Malformed;
      src = raw.data();
    } else if (len != bytes) {
      return Status::Malformed;
    }
    auto element = [&](uint64_t k, uint8_t* tmp) -> const uint8_t* {
      if (!planes) return src + k * es;
      for (unsigned b = 0; b < es; ++b) tmp[b] = src[b * n + k];  // most significant plane first
      return tmp;
    };
    uint8_t tmp[8];
    if (quantized) {
      if (!atLeast(ints, n)) return Status::ResourceLimit;
      for (uint64_t k = 0; k < n; ++k)
        ints[k] = static_cast<int64_t>(elementValue(element(k, tmp), type));
      return Status::Ok;
    }
    const char want = imageElement(im.zbitpix);
    forEachPixel(job.g, o, bps, [&](uint64_t k, uint8_t* p) {
      const uint8_t* e = element(k, tmp);
      if (type == want)
        memcpy(p, e, bps);
      else if (im.zbitpix < 0)
        storeReal(p, elementValue(e, type), bps);
      else
        storeInteger(p, static_cast<int64_t>(elementValue(e, type)), bps);
    });
    written = true;
    return Status::Ok;
  };

  Status st = Status::Ok;
  if (!compressedColumn) {
    // Raw tiles: gzip of the image's own type, or plain elements of the column's type.
    const bool gz = &col == &im.gzipped;
    st = rawElements(gz ? imageElement(im.zbitpix) : col.type, gz, false);
  } else {
    const char intType = quantized ? 'J' : imageElement(im.zbitpix);
    switch (im.codec) {
      case TileCodec::Gzip1: st = rawElements(intType, true, false); break;
      case TileCodec::Gzip2: st = rawElements(intType, true, true); break;
      case TileCodec::None: st = rawElements(intType, false, false); break;
      case TileCodec::Rice:
        if (!quantized && im.riceBlock > 0) {
          // Integers go straight to the output, row after row of the tile.
          TileCursor cur(job.g, o, bps);
          bool ok = false;
          switch (im.riceBytes * 16 + bps) {
            case 1 * 16 + 1: ok = riceToOutput<1>(in, len, im.riceBlock, n, cur); break;
            case 2 * 16 + 2: ok = riceToOutput<2>(in, len, im.riceBlock, n, cur); break;
            case 4 * 16 + 4: ok = riceToOutput<4>(in, len, im.riceBlock, n, cur); break;
            default:  // a stream narrower or wider than the image's samples
              ok = forRiceWidth(im.riceBytes, [&](auto bytes) {
                constexpr unsigned kB = decltype(bytes)::value;
                return riceDecodeTo<kB>(in, len, im.riceBlock, n, [&](const uint32_t* v, size_t m) {
                  for (size_t k = 0; k < m; ++k) cur.put(riceSigned<kB>(v[k]), bps);
                });
              });
          }
          return ok ? Status::Ok : Status::Malformed;
        }
        if (quantized && im.riceBlock > 0 && (bps == 4 || bps == 8)) {
          // Floats straight from the stream's values, as they are decoded.
          Dequantizer dq;
          if (!dq.init(job)) return Status::Malformed;
          TileCursor cur(job.g, o, bps);
          const bool ok = forRiceWidth(im.riceBytes, [&](auto bytes) {
            constexpr unsigned kB = decltype(bytes)::value;
            return riceDecodeTo<kB>(in, len, im.riceBlock, n, [&](const uint32_t* v, size_t m) {
              double reals[kRiceChunk];
              dq.values(
                  m, [v](size_t k) { return riceSigned<kB>(v[k]); }, reals);
              cur.putReals(reals, m, bps);
            });
          });
          return ok ? Status::Ok : Status::Malformed;
        }
        if (!atLeast(ints, n)) return Status::ResourceLimit;
        if (!riceDecode(in, len, im.riceBytes, im.riceBlock, ints.data(), n))
          return Status::Malformed;
        break;
      case TileCodec::Plio:
        if (!atLeast(ints, n)) return Status::ResourceLimit;
        if (!plioDecode(in, len / 2, ints.data(), n)) return Status::Malformed;
        if (im.plioOffset)
          for (uint64_t k = 0; k < n; ++k) ints[k] -= im.plioOffset;
        break;
      case TileCodec::Hcompress:
        if (job.g.d != 1) return Status::Unsupported;
        if (!atLeast(ints, n)) return Status::ResourceLimit;
        if (!hcompressDecode(in, len, im.smooth, job.g.w, job.g.h, ints.data()))
          return Status::Malformed;
        break;
    }
  }
  if (st != Status::Ok || written) return st;

  if (!quantized) {
    forEachPixel(job.g, o, bps, [&](uint64_t k, uint8_t* p) { storeInteger(p, ints[k], bps); });
    return Status::Ok;
  }

  Dequantizer dq;
  if (!dq.init(job)) return Status::Malformed;
  TileCursor cur(job.g, o, bps);
  for (uint64_t k = 0; k < n; k += kRiceChunk) {
    const size_t m = static_cast<size_t>(std::min<uint64_t>(kRiceChunk, n - k));
    double reals[kRiceChunk];
    dq.values(
        m, [&ints, k](size_t j) { return ints[k + j]; }, reals);
    cur.putReals(reals, m, bps);
  }
  return Status::Ok;
}

}  // namespace

TiledImageReader::TiledImageReader(Reader& file, const TiledImage& image, uint64_t* budgetBytes,
                                   uint64_t memoryLimit)
    : file_(file), image_(image), budget_(budgetBytes), memoryLimit_(memoryLimit) {}

// Bands decoded on other threads ahead of the reader, in the order of the reads it
// announced. Each is counted in the budget only when it is used, so the reading (and the
// picture) is the one a single thread gives.
struct TiledImageReader::Ahead {
  enum class State { Free, Queued, Busy, Ready };
  struct Slot {
    uint64_t band = 0;
    size_t at = 0;  // its place in the plan
    State state = State::Free;
    Status status = Status::Ok;
    uint64_t bytesRead = 0;
    std::vector<uint8_t> bytes;
  };
  std::mutex m;
  std::condition_variable work, ready;
  std::vector<Slot> slots;
  std::vector<std::thread> threads;
  std::vector<uint64_t> plan;  // bands in the order they will be read
  size_t cursor = 0;           // the plan's next band, after the last one read from it
  size_t queued = 0;           // the plan's bands before this were handed out or passed
  bool stop = false;

  Slot* find(uint64_t band) {
    for (Slot& s : slots)
      if (s.state != State::Free && s.band == band) return &s;
    return nullptr;
  }
};

TiledImageReader::~TiledImageReader() {
  if (ahead_) {
    {
      std::lock_guard<std::mutex> g(ahead_->m);
      ahead_->stop = true;
    }
    ahead_->work.notify_all();
    for (std::thread& t : ahead_->threads) t.join();
  }
}

void TiledImageReader::aheadWorker() {
  Ahead& a = *ahead_;
  Scratch scratch;
  std::unique_lock<std::mutex> lock(a.m);
  for (;;) {
    Ahead::Slot* slot = nullptr;
    a.work.wait(lock, [&] {
      if (a.stop) return true;
      // The earliest in the plan first: the reader waits for it soonest.
      for (Ahead::Slot& s : a.slots)
        if (s.state == Ahead::State::Queued && (!slot || s.at < slot->at)) slot = &s;
      return slot != nullptr;
    });
    if (a.stop) return;
    slot->state = Ahead::State::Busy;
    const uint64_t band = slot->band;
    lock.unlock();
    scratch.bytesRead = 0;
    const Status s = decodeBand(band, nullptr, slot->bytes.data(), scratch);
    lock.lock();
    slot->status = s;
    slot->bytesRead = scratch.bytesRead;
    slot->state = Ahead::State::Ready;
    a.ready.notify_all();
  }
}

unsigned TiledImageReader::threads() const {
  return std::max(threads_ ? threads_ : computeWorkerThreads(), 1u);
}

uint64_t TiledImageReader::bandOfOffset(uint64_t offset) const {
  const TiledImage& im = image_;
  const uint64_t row = offset / (im.naxes[0] * im.sampleBytes());
  const uint64_t y = row % im.naxes[1], z = row / im.naxes[1];
  return (z / im.tile[2]) * im.tiles[1] + y / im.tile[1];
}

TiledImageReader::BandShape TiledImageReader::bandShape(uint64_t band) const {
  const TiledImage& im = image_;
  const uint64_t ty = band % im.tiles[1], tz = band / im.tiles[1];
  return {ty * im.tile[1], tz * im.tile[2], std::min(im.tile[1], im.naxes[1] - ty * im.tile[1]),
          std::min(im.tile[2], im.naxes[2] - tz * im.tile[2])};
}

uint64_t TiledImageReader::bandBytes(uint64_t band) const {
  const BandShape b = bandShape(band);
  return b.rows * b.planes * image_.naxes[0] * image_.sampleBytes();
}

bool TiledImageReader::bandInto(uint64_t band, uint8_t* dst) {
  if (fromAhead(band, dst)) return true;
  if (!scratch_) scratch_ = std::make_unique<Scratch>();
  scratch_->bytesRead = 0;
  const Status s = decodeBand(band, nullptr, dst, *scratch_);
  if (budget_) *budget_ += scratch_->bytesRead;
  error_ = s;
  return s == Status::Ok;
}

void TiledImageReader::planReads(const std::vector<uint64_t>& offsets, size_t len) {
  if (whole_ || ahead_ || offsets.empty() || len == 0) return;
  const TiledImage& im = image_;
  // Worth threads only for a large image, from a file that takes reads from several.
  const unsigned helpers = threads() - 1;
  const uint64_t slotBytes = im.tile[1] * im.tile[2] * im.naxes[0] * im.sampleBytes();
  if (helpers == 0 || size() < kAheadMinBytes || !file_.concurrentReads() || slotBytes == 0 ||
      slotBytes > kAheadMaxBand)
    return;
  // kAheadBytes between them, but a few bands for each thread whatever their size.
  const uint64_t slotCount = std::clamp<uint64_t>(
      std::min(kAheadBytes, memoryLimit_ / 2) / slotBytes, uint64_t{kAheadSlotsPerThread} * helpers,
      uint64_t{kAheadMaxSlotsPerThread} * helpers);
  if (slotCount * slotBytes > memoryLimit_ / 2) return;
  auto a = std::make_unique<Ahead>();
  for (uint64_t offset : offsets) {
    if (offset >= size()) continue;
    // Every band a read touches, once for a run of reads in the same band.
    const uint64_t last = bandOfOffset(std::min(offset + len, size()) - 1);
    for (uint64_t band = bandOfOffset(offset); band <= last; ++band)
      if (a->plan.empty() || a->plan.back() != band) a->plan.push_back(band);
  }
  a->slots.resize(slotCount);
  for (Ahead::Slot& s : a->slots)
    if (!tryResize(s.bytes, slotBytes)) return;
  ahead_ = std::move(a);
  {
    std::lock_guard<std::mutex> g(ahead_->m);
    queueAhead();
  }
  for (unsigned i = 0; i < helpers; ++i) {
    try {
      ahead_->threads.emplace_back([this] { aheadWorker(); });
    } catch (const std::system_error&) {
      break;  // fewer helpers: this thread decodes what they do not
    }
  }
  ahead_->work.notify_all();
}

void TiledImageReader::queueAhead() {
  Ahead& a = *ahead_;
  a.queued = std::max(a.queued, a.cursor);
  for (Ahead::Slot& s : a.slots) {
    if (s.state != Ahead::State::Free) continue;
    while (a.queued < a.plan.size() && (a.find(a.plan[a.queued]) || cached(a.plan[a.queued])))
      ++a.queued;
    if (a.queued == a.plan.size()) return;
    s.band = a.plan[a.queued];
    s.at = a.queued++;
    s.state = Ahead::State::Queued;
  }
}

bool TiledImageReader::fromAhead(uint64_t band, uint8_t* out) {
  if (!ahead_) return false;
  Ahead& a = *ahead_;
  bool used = false;
  std::unique_lock<std::mutex> lock(a.m);
  if (Ahead::Slot* s = a.find(band)) {
    if (s->state == Ahead::State::Queued) {
      s->state = Ahead::State::Free;  // not begun: this thread decodes it now
    } else {
      a.ready.wait(lock, [s] { return s->state == Ahead::State::Ready; });
      if (s->status == Status::Ok) {
        memcpy(out, s->bytes.data(), bandBytes(band));
        if (budget_) *budget_ += s->bytesRead;
        used = true;
      }
      s->state = Ahead::State::Free;  // a failed band is decoded again here, for its status
    }
  }
  // Where the reads are in the plan: a band not found a little ahead is a read it did not
  // foresee, and the plan stays where it was.
  const size_t end = std::min(a.plan.size(), a.cursor + kAheadResync);
  for (size_t i = a.cursor; i < end; ++i)
    if (a.plan[i] == band) {
      a.cursor = i + 1;
      break;
    }
  // Bands the reads went past will not be asked for.
  for (Ahead::Slot& s : a.slots)
    if ((s.state == Ahead::State::Queued || s.state == Ahead::State::Ready) && s.at < a.cursor)
      s.state = Ahead::State::Free;
  queueAhead();
  lock.unlock();
  a.work.notify_all();
  return used;
}

Status TiledImageReader::init() {
  uint64_t bytes = 0;
  if (mulOverflows(image_.rowBytes, image_.rows, bytes)) return error_ = Status::Malformed;
  if (bytes > memoryLimit_) return error_ = Status::ResourceLimit;
  uint64_t planeRow = 0;
  if (mulOverflows(image_.naxes[0], image_.sampleBytes(), planeRow) ||
      mulOverflows(planeRow, image_.tile[1] * image_.tile[2], planeRow) || planeRow > memoryLimit_)
    return error_ = Status::ResourceLimit;
  if (!tryResize(table_, bytes)) return error_ = Status::ResourceLimit;
  if (Status s = file_.readChecked(image_.tableOffset, table_.data(), table_.size());
      s != Status::Ok)
    return error_ = s;
  if (budget_) *budget_ += bytes;
  return error_ = Status::Ok;
}

Status TiledImageReader::decodeBand(uint64_t band, const uint8_t* heap, uint8_t* dst,
                                    Scratch& scratch) {
  const TiledImage& im = image_;
  const unsigned bps = im.sampleBytes();
  const BandShape shape = bandShape(band);
  TileGeometry g;
  g.h = shape.rows;
  g.d = shape.planes;
  const uint64_t rowStride = im.naxes[0] * bps;
  TileOutput o{dst, rowStride, rowStride * g.h};
  std::vector<int64_t>& ints = scratch.ints;
  std::vector<uint8_t>& raw = scratch.raw;
  std::vector<uint8_t>& stored = scratch.stored;
  for (uint64_t tx = 0; tx < im.tiles[0]; ++tx) {
    const uint64_t number = tx + im.tiles[0] * band;
    if (number >= im.rows) return Status::Malformed;
    const uint8_t* row = table_.data() + number * im.rowBytes;
    g.w = std::min(im.tile[0], im.naxes[0] - tx * im.tile[0]);
    TileJob job{&im, row, number, g};
    // The first column with bytes holds the tile.
    const TileColumn* col = nullptr;
    uint64_t count = 0, at = 0;
    for (const TileColumn* c : {&im.compressed, &im.gzipped, &im.uncompressed}) {
      if (!c->present) continue;
      if (!descriptor(row, *c, count, at)) return Status::Malformed;
      if (count) {
        col = c;
        break;
      }
    }
    if (!col) return Status::Malformed;
    uint64_t len = 0;
    if (mulOverflows(count, elementBytes(col->type), len) || at > im.heapBytes ||
        len > im.heapBytes - at || len > memoryLimit_)
      return Status::Malformed;
    const uint8_t* in = nullptr;
    if (heap) {
      in = heap + at;
    } else {
      if (!atLeast(stored, len)) return Status::ResourceLimit;
      if (Status s = file_.readChecked(im.heapOffset + at, stored.data(), len); s != Status::Ok)
        return s;
      scratch.bytesRead += len;
      in = stored.data();
    }
    o.dst = dst + tx * im.tile[0] * bps;
    if (Status s = decodeTile(job, *col, in, len, ints, raw, o); s != Status::Ok) return s;
  }
  return Status::Ok;
}

bool TiledImageReader::cached(uint64_t band) const {
  for (const auto& b : cache_)
    if (b->index == band) return true;
  return false;
}

const uint8_t* TiledImageReader::bandRows(uint64_t band) {
  for (auto& b : cache_)
    if (b->index == band) {
      b->lastUse = ++useClock_;
      return b->bytes.data();
    }
  const TiledImage& im = image_;
  const uint64_t bytes = im.naxes[0] * im.sampleBytes() * im.tile[1] * im.tile[2];
  // Drop the least recently used bands while the new one would not fit.
  while (!cache_.empty() && cacheBytes_ + bytes > std::min(kCacheBytes, memoryLimit_)) {
    auto oldest = std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
      return a->lastUse < b->lastUse;
    });
    cacheBytes_ -= (*oldest)->bytes.size();
    cache_.erase(oldest);
  }
  auto b = std::make_unique<Band>();
  b->index = band;
  b->lastUse = ++useClock_;
  if (!tryResize(b->bytes, bytes)) {
    error_ = Status::ResourceLimit;
    return nullptr;
  }
  if (!bandInto(band, b->bytes.data())) return nullptr;
  cacheBytes_ += bytes;
  cache_.push_back(std::move(b));
  return cache_.back()->bytes.data();
}

bool TiledImageReader::read(uint64_t offset, void* dst, size_t len) {
  if (table_.empty() && image_.rows) return false;
  const uint64_t total = size();
  if (offset > total || len > total - offset) return false;
  uint8_t* out = static_cast<uint8_t*>(dst);
  if (whole_) {
    memcpy(out, whole_.data() + offset, len);
    return true;
  }
  const TiledImage& im = image_;
  const uint64_t rowBytes = im.naxes[0] * im.sampleBytes();
  while (len) {
    const uint64_t row = offset / rowBytes, within = offset % rowBytes;
    const uint64_t y = row % im.naxes[1], z = row / im.naxes[1];
    const uint64_t band = (z / im.tile[2]) * im.tiles[1] + y / im.tile[1];
    const BandShape shape = bandShape(band);
    if (im.tile[2] == 1 && within == 0 && y == shape.firstRow) {
      // A read of a whole band not kept: decoded where it goes, no copy kept.
      const uint64_t whole = shape.rows * rowBytes;
      if (len >= whole && !cached(band)) {
        if (!bandInto(band, out)) return false;
        out += whole;
        offset += whole;
        len -= whole;
        continue;
      }
    }
    const uint8_t* rows = bandRows(band);
    if (!rows) return false;
    const uint64_t at =
        ((z - shape.firstPlane) * shape.rows + y - shape.firstRow) * rowBytes + within;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len, rowBytes - within));
    memcpy(out, rows + at, n);
    out += n;
    offset += n;
    len -= n;
  }
  return true;
}

Status TiledImageReader::decodeAll(WorkerPool& pool, const std::atomic<bool>* cancel) {
  const TiledImage& im = image_;
  const uint64_t total = size();
  if (table_.empty() && im.rows) return Status::Malformed;
  if (total > memoryLimit_) return Status::ResourceLimit;
  // Every byte of the image is written by its tile: no need to clear it first.
  LargeBuffer whole;
  if (!whole.allocate(total)) return Status::ResourceLimit;
  // A file that takes reads from several threads gives each tile its bytes where it is
  // decoded; otherwise the heap is read whole first.
  std::vector<uint8_t> heap;
  if (!file_.concurrentReads()) {
    if (im.heapBytes > memoryLimit_ || !tryResize(heap, im.heapBytes)) return Status::ResourceLimit;
    if (Status s = file_.readChecked(im.heapOffset, heap.data(), heap.size()); s != Status::Ok)
      return s;
    if (budget_) *budget_ += heap.size();
  }
  const uint64_t bands = im.tiles[1] * im.tiles[2];
  std::vector<Status> results(bands, Status::Ok);
  // One set of buffers per thread at work, taken and given back under a lock.
  std::mutex lock;
  std::vector<std::unique_ptr<Scratch>> free;
  uint64_t bytesRead = 0;
  auto take = [&]() {
    std::lock_guard<std::mutex> g(lock);
    if (free.empty()) return std::make_unique<Scratch>();
    auto s = std::move(free.back());
    free.pop_back();
    return s;
  };
  auto give = [&](std::unique_ptr<Scratch> s) {
    std::lock_guard<std::mutex> g(lock);
    bytesRead += s->bytesRead;
    s->bytesRead = 0;
    free.push_back(std::move(s));
  };
  std::atomic<bool> failed{false};
  pool.parallelFor(bands, [&](uint64_t band) {
    // Cancelled or failed: the other tiles are not worth decoding.
    if (failed.load(std::memory_order_relaxed)) return;
    if (cancel && cancel->load(std::memory_order_acquire)) {
      results[band] = Status::Canceled;
      failed.store(true, std::memory_order_relaxed);
      return;
    }
    std::unique_ptr<Scratch> scratch = take();
    results[band] =
        decodeWholeBand(band, heap.empty() ? nullptr : heap.data(), whole.data(), *scratch);
    if (results[band] != Status::Ok) failed.store(true, std::memory_order_relaxed);
    give(std::move(scratch));
  });
  if (budget_) *budget_ += bytesRead;
  for (Status s : results)
    if (s != Status::Ok) return error_ = s;
  whole_ = std::move(whole);
  cache_.clear();
  cacheBytes_ = 0;
  return Status::Ok;
}

Status TiledImageReader::decodeWholeBand(uint64_t band, const uint8_t* heap, uint8_t* whole,
                                         Scratch& scratch) {
  const TiledImage& im = image_;
  const uint64_t rowBytes = im.naxes[0] * im.sampleBytes();
  const BandShape b = bandShape(band);
  const uint64_t first = b.firstPlane * im.naxes[1] + b.firstRow;  // of the image's rows
  if (b.planes == 1) return decodeBand(band, heap, whole + first * rowBytes, scratch);
  // A band's planes keep the image's plane stride in the frame, so its buffer is not
  // contiguous there: decode it aside, then place it plane by plane.
  std::vector<uint8_t> tmp;
  if (!tryResize(tmp, b.rows * b.planes * rowBytes)) return Status::ResourceLimit;
  const Status result = decodeBand(band, heap, tmp.data(), scratch);
  for (uint64_t k = 0; k < b.planes && result == Status::Ok; ++k)
    memcpy(whole + (first + k * im.naxes[1]) * rowBytes, tmp.data() + k * b.rows * rowBytes,
           b.rows * rowBytes);
  return result;
}

}  // namespace sv
