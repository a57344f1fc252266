// GZIP_1 and GZIP_2: DEFLATE in a zlib or gzip wrapper (IETF; P. Deutsch, J.-L. Gailly).
#include "core/fits/tiles/gzip_tiles.h"

#include <zlib.h>

#include <algorithm>

namespace sv {

namespace {

// Inflates into outLen bytes at out, with one spare byte past them that tells a longer
// stream; total is what the stream gave (outLen + 1 for a longer one).
bool inflateInto(const uint8_t* in, size_t len, uint8_t* out, size_t outLen, size_t& total) {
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
  const bool ended = rc == Z_STREAM_END;
  total = static_cast<size_t>(zs.total_out);
  inflateEnd(&zs);
  return ended;
}

}  // namespace

bool inflateExact(const uint8_t* in, size_t len, uint8_t* out, size_t outLen) {
  size_t total = 0;
  return inflateInto(in, len, out, outLen, total) && total == outLen;
}

bool inflateWithin(const uint8_t* in, size_t len, uint8_t* out, size_t cap, size_t& outLen) {
  size_t total = 0;
  if (!inflateInto(in, len, out, cap, total) || total > cap) return false;
  outLen = total;
  return true;
}

}  // namespace sv
