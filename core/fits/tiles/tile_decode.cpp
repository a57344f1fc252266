// Built with -ffp-contract=off, as it includes quantize.h: the dequantized floats must
// round as the writer's did.
#include "core/fits/tiles/tile_decode.h"

#include <algorithm>
#include <cstring>

#include "core/base/byte_order.h"
#include "core/fits/tiles/gzip_tiles.h"
#include "core/fits/tiles/hcompress.h"
#include "core/fits/tiles/plio.h"
#include "core/fits/tiles/quantize.h"
#include "core/fits/tiles/rice.h"
#include "core/fits/tiles/table.h"
#include "core/io/block_decompress.h"

namespace sv {

namespace {

// What the steps of one tile's decoding share.
struct Tile {
  const TileJob& job;
  const TiledImage& im;
  const uint8_t* in;  // the stored bytes
  size_t len;
  std::vector<int64_t>& ints;  // scratch: the codec's integers
  std::vector<uint8_t>& raw;   // scratch: inflated bytes
  const TileOutput& o;
  unsigned bps;    // bytes of an output sample
  uint64_t n;      // pixels
  bool quantized;  // integers that stand for floats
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

// A Rice stream of kBytes a value into an image of the same width: the values are its samples.
template <unsigned kBytes>
bool riceToOutput(const uint8_t* in, size_t len, unsigned block, size_t n, TileCursor& cur) {
  return riceDecodeTo<kBytes>(
      in, len, block, n, [&cur](const uint32_t* v, size_t m) { cur.putWrapped<kBytes>(v, m); });
}

// ---- raw elements: GZIP_1, GZIP_2, NOCOMPRESS and the tables' other columns ----

// Element k of the n elements of es bytes at src: in place, or gathered from GZIP_2's byte
// planes (most significant first) into tmp.
[[gnu::always_inline]] inline const uint8_t* storedElement(const uint8_t* src, uint64_t k,
                                                           unsigned es, uint64_t n, bool planes,
                                                           uint8_t* tmp) {
  if (!planes) return src + k * es;
  for (unsigned b = 0; b < es; ++b) tmp[b] = src[b * n + k];
  return tmp;
}

// The element type of integers of es bytes, for a tile whose inflated size gives another
// width than the image's (cfitsio's rule): 0 for a width integers do not come in here.
char integerOfWidth(size_t es, char imageType) {
  switch (es) {
    case 1: return 'B';
    case 2: return 'I';
    case 4: return 'J';
    case 8: return imageType == 'K' ? 'K' : 0;
    default: return 0;
  }
}

// The tile's elements of type at src: its bytes as stored, or inflated into raw. Exactly
// one element a pixel, or Malformed. An inflated tile of integers may hold them at another
// width, which its size tells: type then says which.
Status storedElements(Tile& t, char& type, bool inflate, bool integers, const uint8_t*& src) {
  const unsigned es = elementBytes(type);
  uint64_t bytes = 0;
  if (es == 0 || mulOverflows(t.n, es, bytes)) return Status::Malformed;
  src = t.in;
  if (inflate) {
    const uint64_t most = deflateMostBytes(t.len);
    if (bytes <= most) {
      if (!atLeast(t.raw, bytes)) return Status::ResourceLimit;
      if (inflateExact(t.in, t.len, t.raw.data(), bytes)) {
        src = t.raw.data();
        return Status::Ok;
      }
    }
    if (!integers || t.n == 0) return Status::Malformed;
    // Up to 8 bytes a pixel, never more than the stream can give.
    uint64_t cap = 0;
    if (mulOverflows(t.n, uint64_t{8}, cap)) return Status::Malformed;
    cap = std::min(cap, most);
    if (cap > SIZE_MAX || !atLeast(t.raw, cap)) return Status::ResourceLimit;
    size_t got = 0;
    if (!inflateWithin(t.in, t.len, t.raw.data(), static_cast<size_t>(cap), got) || got % t.n)
      return Status::Malformed;
    const char wider = integerOfWidth(got / t.n, type);
    if (!wider) return Status::Malformed;
    type = wider;
    src = t.raw.data();
  } else if (t.len != bytes) {
    return Status::Malformed;
  }
  return Status::Ok;
}

// The integers of a quantized tile's elements, into ints.
Status elementIntegers(Tile& t, const uint8_t* src, char type, bool planes) {
  if (!atLeast(t.ints, t.n)) return Status::ResourceLimit;
  const unsigned es = elementBytes(type);
  const uint64_t n = t.n;
  int64_t* const ints = t.ints.data();
  uint8_t tmp[8];
  for (uint64_t k = 0; k < n; ++k)
    ints[k] = static_cast<int64_t>(elementValue(storedElement(src, k, es, n, planes, tmp), type));
  return Status::Ok;
}

// The elements as the image's samples, straight to the output: copied when they are of the
// image's type, converted when not.
void placeElements(const Tile& t, const uint8_t* src, char type, bool planes) {
  const unsigned es = elementBytes(type), bps = t.bps;
  const uint64_t n = t.n;
  const char want = imageElement(t.im.zbitpix);
  const bool real = t.im.zbitpix < 0;
  uint8_t tmp[8];
  forEachPixel(t.job.g, t.o, bps, [&](uint64_t k, uint8_t* p) {
    const uint8_t* e = storedElement(src, k, es, n, planes, tmp);
    if (type == want)
      memcpy(p, e, bps);
    else if (real)
      storeReal(p, elementValue(e, type), bps);
    else
      storeInteger(p, static_cast<int64_t>(elementValue(e, type)), bps);
  });
}

// Elements of type, inflated first for gzip, their bytes in planes for GZIP_2: quantized
// integers into ints, other values placed.
Status rawTile(Tile& t, char type, bool inflate, bool planes, bool& placed) {
  const uint8_t* src = nullptr;
  const bool integers = t.quantized || t.im.zbitpix > 0;
  if (Status s = storedElements(t, type, inflate, integers, src); s != Status::Ok) return s;
  if (t.quantized) return elementIntegers(t, src, type, planes);
  placeElements(t, src, type, planes);
  placed = true;
  return Status::Ok;
}

// ---- quantized tiles ----

// The scaling of a quantized tile: its row's ZSCALE, ZZERO and ZBLANK where the table has
// those columns, else the image's keywords. False for a column value that is no number.
bool tileScaling(const TileJob& job, TileScaling& s) {
  const TiledImage& im = *job.image;
  s.scale = im.scale;
  s.zero = im.zero;
  if (im.zscale.present && !scalarValue(job.row, im.zscale, s.scale)) return false;
  if (im.zzero.present && !scalarValue(job.row, im.zzero, s.zero)) return false;
  s.checkBlank = im.hasBlank;
  s.blank = im.hasBlank ? im.blank : kNullValue;
  if (im.zblank.present) {
    if (!intScalar(job.row, im.zblank, s.blank)) return false;
    s.checkBlank = true;
  }
  return true;
}

// ---- RICE_1 ----

// Integers straight to the output, row after row of the tile.
Status riceIntegers(const Tile& t) {
  const unsigned bps = t.bps, block = t.im.riceBlock;
  const uint8_t* const in = t.in;
  const size_t len = t.len, n = t.n;
  TileCursor cur(t.job.g, t.o, bps);
  bool ok = false;
  switch (t.im.riceBytes * 16 + bps) {
    case 1 * 16 + 1: ok = riceToOutput<1>(in, len, block, n, cur); break;
    case 2 * 16 + 2: ok = riceToOutput<2>(in, len, block, n, cur); break;
    case 4 * 16 + 4: ok = riceToOutput<4>(in, len, block, n, cur); break;
    default:  // a stream narrower or wider than the image's samples
      ok = forRiceWidth(t.im.riceBytes, [&](auto bytes) {
        constexpr unsigned kB = decltype(bytes)::value;
        return riceDecodeTo<kB>(in, len, block, n, [&](const uint32_t* v, size_t m) {
          for (size_t k = 0; k < m; ++k) cur.put(riceSigned<kB>(v[k]), bps);
        });
      });
  }
  return ok ? Status::Ok : Status::Malformed;
}

// The floats of a quantized tile straight from the stream's values, as they are decoded.
Status riceReals(const Tile& t) {
  TileScaling scaling;
  if (!tileScaling(t.job, scaling)) return Status::Malformed;
  Dequantizer dq(t.im.quantize, scaling, t.job.number, t.im.dither0);
  const unsigned bps = t.bps, block = t.im.riceBlock;
  TileCursor cur(t.job.g, t.o, bps);
  const bool ok = forRiceWidth(t.im.riceBytes, [&](auto bytes) {
    constexpr unsigned kB = decltype(bytes)::value;
    return riceDecodeTo<kB>(t.in, t.len, block, t.n, [&](const uint32_t* v, size_t m) {
      double reals[kRiceChunk];
      dq.values(
          m, [v](size_t k) { return riceSigned<kB>(v[k]); }, reals);
      cur.putReals(reals, m, bps);
    });
  });
  return ok ? Status::Ok : Status::Malformed;
}

Status riceTile(Tile& t, bool& placed) {
  const TiledImage& im = t.im;
  if (!t.quantized && im.riceBlock > 0) {
    placed = true;
    return riceIntegers(t);
  }
  if (t.quantized && im.riceBlock > 0 && (t.bps == 4 || t.bps == 8)) {
    placed = true;
    return riceReals(t);
  }
  if (!atLeast(t.ints, t.n)) return Status::ResourceLimit;
  if (!riceDecode(t.in, t.len, im.riceBytes, im.riceBlock, t.ints.data(), t.n))
    return Status::Malformed;
  return Status::Ok;
}

// ---- PLIO_1 and HCOMPRESS_1: integers into ints ----

Status plioTile(Tile& t) {
  if (!atLeast(t.ints, t.n)) return Status::ResourceLimit;
  if (!plioDecode(t.in, t.len / 2, t.ints.data(), t.n)) return Status::Malformed;
  if (const int64_t offset = t.im.plioOffset)
    for (uint64_t k = 0; k < t.n; ++k) t.ints[k] -= offset;
  return Status::Ok;
}

Status hcompressTile(Tile& t) {
  if (t.job.g.d != 1) return Status::Unsupported;
  if (!atLeast(t.ints, t.n)) return Status::ResourceLimit;
  if (!hcompressDecode(t.in, t.len, t.im.smooth, t.job.g.w, t.job.g.h, t.ints.data()))
    return Status::Malformed;
  return Status::Ok;
}

// ---- the tile's steps ----

// The column's bytes decoded: integers into ints, or samples placed (placed set).
Status decodeStored(Tile& t, const TileColumn& col, bool& placed) {
  const TiledImage& im = t.im;
  if (&col != &im.compressed) {
    // Raw tiles: gzip of the image's own type, or plain elements of the column's type.
    const bool gz = &col == &im.gzipped;
    return rawTile(t, gz ? imageElement(im.zbitpix) : col.type, gz, false, placed);
  }
  const char intType = t.quantized ? 'J' : imageElement(im.zbitpix);
  switch (im.codec) {
    case TileCodec::Gzip1: return rawTile(t, intType, true, false, placed);
    case TileCodec::Gzip2: return rawTile(t, intType, true, true, placed);
    case TileCodec::None: return rawTile(t, intType, false, false, placed);
    case TileCodec::Rice: return riceTile(t, placed);
    case TileCodec::Plio: return plioTile(t);
    case TileCodec::Hcompress: return hcompressTile(t);
  }
  return Status::Unsupported;  // no codec describeTiledImage gives
}

// The integers in ints as the image's samples, clamped to their range.
void placeIntegers(const Tile& t) {
  const unsigned bps = t.bps;
  const int64_t* const ints = t.ints.data();
  forEachPixel(t.job.g, t.o, bps, [&](uint64_t k, uint8_t* p) { storeInteger(p, ints[k], bps); });
}

// The floats that the integers in ints stand for, as the image's samples.
Status placeReals(const Tile& t) {
  TileScaling scaling;
  if (!tileScaling(t.job, scaling)) return Status::Malformed;
  Dequantizer dq(t.im.quantize, scaling, t.job.number, t.im.dither0);
  const unsigned bps = t.bps;
  const uint64_t n = t.n;
  const int64_t* const ints = t.ints.data();
  TileCursor cur(t.job.g, t.o, bps);
  for (uint64_t k = 0; k < n; k += kRiceChunk) {
    const size_t m = static_cast<size_t>(std::min<uint64_t>(kRiceChunk, n - k));
    double reals[kRiceChunk];
    dq.values(
        m, [ints, k](size_t j) { return ints[k + j]; }, reals);
    cur.putReals(reals, m, bps);
  }
  return Status::Ok;
}

}  // namespace

Status decodeTile(const TileJob& job, const TileColumn& col, const uint8_t* in, size_t len,
                  std::vector<int64_t>& ints, std::vector<uint8_t>& raw, const TileOutput& o) {
  const TiledImage& im = *job.image;
  const bool quantized = &col == &im.compressed && im.quantize != Quantize::None;
  Tile t{job, im, in, len, ints, raw, o, im.sampleBytes(), job.g.pixels(), quantized};
  bool placed = false;
  if (Status s = decodeStored(t, col, placed); s != Status::Ok || placed) return s;
  if (!t.quantized) {
    placeIntegers(t);
    return Status::Ok;
  }
  return placeReals(t);
}

}  // namespace sv
