// Builds tile-compressed FITS files in memory (an empty primary and one compressed-image
// table) for seeds and hostile-input tests: a plain Rice encoder, GZIP_1/2, NOCOMPRESS and
// PLIO run lists, and quantized floats with ZSCALE/ZZERO columns.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/fits_writer.h"

namespace sv::test {

using TileBytes = std::vector<uint8_t>;

class BitWriter {
 public:
  void put(uint32_t v, unsigned bits) {
    for (unsigned i = bits; i-- > 0;) bit((v >> i) & 1);
  }
  void bit(unsigned b) {
    cur_ = static_cast<uint8_t>((unsigned{cur_} << 1) | (b & 1u));
    if (++n_ == 8) flush();
  }
  TileBytes finish() {
    while (n_) bit(0);
    return out_;
  }

 private:
  void flush() {
    out_.push_back(cur_);
    cur_ = 0;
    n_ = 0;
  }
  TileBytes out_;
  uint8_t cur_ = 0;
  unsigned n_ = 0;
};

// Rice with a split chosen from each block's mean; bytesPerValue 1, 2 or 4.
inline TileBytes riceEncode(const std::vector<int64_t>& v, unsigned bytesPerValue,
                            unsigned block = 32) {
  const unsigned fsBits = bytesPerValue == 1 ? 3 : bytesPerValue == 2 ? 4 : 5;
  const unsigned bits = 8 * bytesPerValue;
  const uint64_t mask = bits == 32 ? 0xffffffffull : (1ull << bits) - 1;
  BitWriter w;
  if (v.empty()) return w.finish();
  uint64_t last = static_cast<uint64_t>(v[0]) & mask;
  w.put(static_cast<uint32_t>(last), bits);
  for (size_t i = 0; i < v.size(); i += block) {
    const size_t end = std::min(v.size(), i + block);
    std::vector<uint32_t> mapped;
    uint64_t sum = 0;
    uint64_t prev = last;
    for (size_t k = i; k < end; ++k) {
      const uint64_t cur = static_cast<uint64_t>(v[k]) & mask;
      int64_t d = static_cast<int64_t>((cur - prev) & mask);
      if (d & static_cast<int64_t>(1ull << (bits - 1))) d -= static_cast<int64_t>(mask + 1);
      const uint64_t m = d >= 0 ? 2 * static_cast<uint64_t>(d) : 2 * static_cast<uint64_t>(-d) - 1;
      mapped.push_back(static_cast<uint32_t>(m));
      sum += m;
      prev = cur;
    }
    last = prev;
    if (sum == 0) {
      w.put(0, fsBits);
      continue;
    }
    unsigned fs = 0;
    while (fs + 1 < (bytesPerValue == 1   ? 6u
                     : bytesPerValue == 2 ? 14u
                                          : 25u) &&
           (uint64_t{1} << (fs + 1)) <= sum / mapped.size())
      ++fs;
    w.put(fs + 1, fsBits);
    for (uint32_t m : mapped) {
      for (uint32_t z = m >> fs; z > 0; --z) w.bit(0);
      w.bit(1);
      w.put(m & ((1u << fs) - 1), fs);
    }
  }
  return w.finish();
}

inline TileBytes bigEndian(const std::vector<int64_t>& v, unsigned bytes) {
  TileBytes out;
  for (int64_t x : v)
    for (unsigned b = bytes; b-- > 0;)
      out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(x) >> (8 * b)));
  return out;
}

inline TileBytes shuffled(const TileBytes& be, unsigned bytes) {
  TileBytes out(be.size());
  const size_t n = be.size() / bytes;
  for (size_t i = 0; i < n; ++i)
    for (unsigned b = 0; b < bytes; ++b) out[b * n + i] = be[i * bytes + b];
  return out;
}

inline TileBytes gzipBytes(const TileBytes& raw) {
  uLongf cap = compressBound(static_cast<uLong>(raw.size()));
  TileBytes out(cap);
  if (compress2(out.data(), &cap, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK) return {};
  out.resize(cap);
  return out;
}

// A whole file in one gzip stream, as .fits.gz is shipped; empty when zlib refused.
inline TileBytes gzipFile(const TileBytes& raw, int level = 6) {
  z_stream z{};
  TileBytes out;
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return out;
  out.resize(deflateBound(&z, static_cast<uLong>(raw.size())) + 64);
  z.next_in = const_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const bool ok = deflate(&z, Z_FINISH) == Z_STREAM_END;
  out.resize(ok ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}

// PLIO: a header of 7 words, then "N pixels of value v" runs (one run per value).
inline TileBytes plioEncode(const std::vector<int64_t>& v) {
  std::vector<int64_t> w = {0, 7, -100, 0, 0, 0, 0};
  int64_t pv = 0;
  for (size_t i = 0; i < v.size();) {
    size_t run = 1;
    while (i + run < v.size() && v[i + run] == v[i] && run < 4095) ++run;
    if (v[i] == 0) {
      w.push_back(static_cast<int64_t>(run));  // zeros
    } else {
      if (v[i] != pv) {
        w.push_back(0x1000 | (v[i] & 4095));  // set the high value
        w.push_back(v[i] >> 12);
        pv = v[i];
      }
      w.push_back(0x4000 | static_cast<int64_t>(run));
    }
    i += run;
  }
  w[3] = static_cast<int64_t>(w.size() & 0x7fff);
  w[4] = static_cast<int64_t>(w.size() >> 15);
  return bigEndian(w, 2);
}

struct TiledFits {
  int zbitpix = 16;
  uint64_t width = 0, height = 0;
  uint64_t tileWidth = 0, tileHeight = 1;  // 0: whole rows
  std::string type = "RICE_1";
  std::string quantize;  // floats: ZQUANTIZ, empty for none
  int dither0 = 1;
  bool bzero = false;
  std::vector<TileBytes> tiles;                   // the stored bytes of each tile
  std::vector<std::pair<double, double>> scales;  // ZSCALE/ZZERO per tile (floats)
  char descriptor = 'P';                          // 'Q': 64-bit descriptors
  std::vector<std::string> extraCards;            // raw cards added to the table header
  // RICE_1's BYTEPIX: -1 writes the image's width (at most 4), as fpack does; 0 writes only
  // BLOCKSIZE, so that a reader takes the convention's default of 4 bytes.
  int bytepix = -1;

  std::vector<uint8_t> bytes() const {
    const bool plio = type == "PLIO_1";
    const bool scaled = !scales.empty();
    const uint64_t descBytes = descriptor == 'Q' ? 16 : 8;
    const uint64_t rowBytes = descBytes + (scaled ? 16 : 0);
    TileBytes heap, table;
    for (size_t t = 0; t < tiles.size(); ++t) {
      const uint64_t count = plio ? tiles[t].size() / 2 : tiles[t].size();
      TileBytes d =
          descriptor == 'Q'
              ? bigEndian({static_cast<int64_t>(count), static_cast<int64_t>(heap.size())}, 8)
              : bigEndian({static_cast<int64_t>(count), static_cast<int64_t>(heap.size())}, 4);
      table.insert(table.end(), d.begin(), d.end());
      if (scaled) {
        for (double x : {scales[t].first, scales[t].second}) {
          uint64_t b;
          memcpy(&b, &x, 8);
          TileBytes e = bigEndian({static_cast<int64_t>(b)}, 8);
          table.insert(table.end(), e.begin(), e.end());
        }
      }
      heap.insert(heap.end(), tiles[t].begin(), tiles[t].end());
    }
    FitsWriter f;
    f.primary(8, {}).logical("EXTEND", true).end();
    f.extension("BINTABLE", 8, {rowBytes, tiles.size()}, static_cast<long long>(heap.size()));
    f.card("TFIELDS", scaled ? 3 : 1).str("TTYPE1", "COMPRESSED_DATA");
    f.str("TFORM1", std::string("1") + descriptor + (plio ? "I" : "B"));
    if (scaled)
      f.str("TTYPE2", "ZSCALE").str("TFORM2", "1D").str("TTYPE3", "ZZERO").str("TFORM3", "1D");
    f.logical("ZIMAGE", true).card("ZBITPIX", zbitpix).card("ZNAXIS", 2);
    f.card("ZNAXIS1", static_cast<long long>(width))
        .card("ZNAXIS2", static_cast<long long>(height));
    f.card("ZTILE1", static_cast<long long>(tileWidth ? tileWidth : width));
    f.card("ZTILE2", static_cast<long long>(tileHeight));
    f.str("ZCMPTYPE", type);
    if (type == "RICE_1") {
      f.str("ZNAME1", "BLOCKSIZE").card("ZVAL1", 32);
      const int stored = bytepix > 0 ? bytepix : std::min(4, std::abs(zbitpix) / 8);
      if (bytepix != 0) f.str("ZNAME2", "BYTEPIX").card("ZVAL2", stored);
    }
    if (!quantize.empty()) f.str("ZQUANTIZ", quantize).card("ZDITHER0", dither0);
    if (bzero) f.card("BZERO", 32768).card("BSCALE", 1);
    f.str("OBJECT", "M 42");
    for (const std::string& c : extraCards) f.raw(c);
    f.end();
    table.insert(table.end(), heap.begin(), heap.end());
    return f.data(table).bytes();
  }
};

// A small frame cut into tiles of whole rows (or tileHeight rows), encoded by `type`.
inline TiledFits tiledFrame(const std::string& type, int zbitpix, uint64_t w, uint64_t h,
                            uint64_t tileHeight = 1) {
  TiledFits t;
  t.type = type;
  t.zbitpix = zbitpix;
  t.width = w;
  t.height = h;
  t.tileHeight = tileHeight;
  const unsigned bytes = static_cast<unsigned>(zbitpix / 8);
  for (uint64_t y0 = 0; y0 < h; y0 += tileHeight) {
    std::vector<int64_t> v;
    for (uint64_t y = y0; y < std::min(h, y0 + tileHeight); ++y)
      for (uint64_t x = 0; x < w; ++x) {
        int64_t s = static_cast<int64_t>((x * 37 + y * 101) % 200) + (y == 2 ? 0 : 100);
        if ((x + y) % 11 == 0) s += 30000 / (zbitpix == 8 ? 200 : 1);
        if (zbitpix == 8) s = std::min<int64_t>(s, 255);
        v.push_back(s);
      }
    TileBytes stored;
    if (type == "RICE_1")
      stored = riceEncode(v, bytes == 8 ? 4 : bytes);
    else if (type == "GZIP_1")
      stored = gzipBytes(bigEndian(v, bytes));
    else if (type == "GZIP_2")
      stored = gzipBytes(shuffled(bigEndian(v, bytes), bytes));
    else if (type == "PLIO_1")
      stored = plioEncode(v);
    else
      stored = bigEndian(v, bytes);
    t.tiles.push_back(stored);
  }
  return t;
}

}  // namespace sv::test
