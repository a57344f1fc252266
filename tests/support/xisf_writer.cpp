/*
 * Compresses one block of bytes with the codec named by a string, by calling zlib, LZ4 or
 * Zstandard directly; XisfWriter runs it on each piece of a pixel block.
 */
#include "tests/support/xisf_writer.h"

#include <lz4.h>
#include <lz4hc.h>
#include <zlib.h>
#include <zstd.h>

namespace sv::test {

std::vector<uint8_t> compressChunk(const std::string& codec, const uint8_t* src, size_t len) {
  std::vector<uint8_t> out;
  if (codec == "zlib") {
    uLongf cap = compressBound(static_cast<uLong>(len));
    out.resize(cap);
    // compress2 reads the buffer size from cap and writes the compressed length back into it, so
    // the second resize trims the buffer to the real size.
    if (compress2(out.data(), &cap, src, static_cast<uLong>(len), 6) != Z_OK) return {};
    out.resize(cap);
  } else if (codec == "lz4" || codec == "lz4hc") {
    const int cap = LZ4_compressBound(static_cast<int>(len));
    out.resize(static_cast<size_t>(cap));
    const char* s = reinterpret_cast<const char*>(src);
    char* d = reinterpret_cast<char*>(out.data());
    const int n = codec == "lz4"
                      ? LZ4_compress_default(s, d, static_cast<int>(len), cap)
                      : LZ4_compress_HC(s, d, static_cast<int>(len), cap, LZ4HC_CLEVEL_DEFAULT);
    if (n <= 0) return {};
    out.resize(static_cast<size_t>(n));
  } else if (codec == "zstd") {
    out.resize(ZSTD_compressBound(len));
    const size_t n = ZSTD_compress(out.data(), out.size(), src, len, 3);
    // zstd reports errors through the returned size, so the value must pass this test before it is
    // used as a length.
    if (ZSTD_isError(n)) return {};
    out.resize(n);
  }
  return out;
}

}  // namespace sv::test
