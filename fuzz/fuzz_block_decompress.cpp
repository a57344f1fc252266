// The first bytes describe the block: codec (bits 0-2) and shuffle (bit 3), item size - 1,
// 3-byte size, sub-block count and 3 + 3 bytes per sub-block. The rest is the compressed data.
#include <vector>

#include "core/io/block_decompress.h"

namespace {
constexpr uint64_t kLimit = 1 << 20;  // small, so that the limit paths are reached

uint64_t take(const uint8_t*& p, size_t& n, unsigned bytes) {
  uint64_t v = 0;
  for (unsigned i = 0; i < bytes && n > 0; ++i, ++p, --n) v |= uint64_t{*p} << (8 * i);
  return v;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* p = data;
  size_t n = size;
  sv::BlockCoding ref;
  uint64_t head = take(p, n, 1);
  ref.codec = static_cast<sv::Codec>((head & 7) % 5);
  ref.byteShuffle = (head & 8) != 0;
  ref.itemSize = 1 + take(p, n, 1) % 16;
  ref.uncompressedSize = take(p, n, 3) % (kLimit + 4096);
  unsigned subblocks = static_cast<unsigned>(take(p, n, 1) % 5);
  for (unsigned i = 0; i < subblocks; ++i) {
    sv::Subblock s;
    s.compressedSize = take(p, n, 3);
    s.uncompressedSize = take(p, n, 3);
    ref.subblocks.push_back(s);
  }
  sv::ByteBuffer out;  // as the decoder holds it
  sv::Limits limits;
  limits.maxBlockBytes = kLimit;
  if (sv::decompressBlock(p, n, ref, out, limits) == sv::Status::Ok &&
      out.size() != ref.uncompressedSize)
    __builtin_trap();  // success means exactly the declared size
  return 0;
}
