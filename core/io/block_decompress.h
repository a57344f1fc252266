// Turning a compressed XISF pixel block (zlib, LZ4, LZ4HC or zstd; optionally split
// into sub-blocks and byte-shuffled) into its raw bytes in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/alloc.h"
#include "core/base/limits.h"
#include "core/base/status.h"

namespace sv {

enum class Codec : uint32_t { None = 0, Zlib = 1, LZ4 = 2, LZ4HC = 3, Zstd = 4 };

struct Subblock {
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
};

// How a block's bytes are compressed: all that block decompression needs of it.
struct BlockCoding {
  Codec codec = Codec::None;
  bool byteShuffle = false;
  uint64_t uncompressedSize = 0;
  uint64_t itemSize = 1;
  std::vector<Subblock> subblocks;  // empty: one block
};

const char* codecName(Codec c);

// data/len are the compressed bytes (the whole attachment, or the decoded inline or
// embedded data); limit is the largest decompressed size the caller will hold.
// Ok: out holds exactly block.uncompressedSize bytes. Malformed for a null or empty
// input, a zero size, sub-block sizes that do not add up, or a sub-block that does not
// decompress to its size, or one whose size its codec cannot reach from its bytes (see
// codecCanProduce; refused before out grows); Unsupported for codec None; ResourceLimit
// above limit or when the output cannot be allocated. After an error out is not
// meaningful. With a ByteBuffer the pages of out are touched only as data arrive.
template <class Alloc>
Status decompressBlock(const uint8_t* data, size_t len, const BlockCoding& block,
                       std::vector<uint8_t, Alloc>& out, uint64_t limit);
extern template Status decompressBlock(const uint8_t*, size_t, const BlockCoding&,
                                       std::vector<uint8_t>&, uint64_t);
extern template Status decompressBlock(const uint8_t*, size_t, const BlockCoding&, ByteBuffer&,
                                       uint64_t);

// The same within limits: blocks up to limits.maxBlockBytes, and ResourceLimit for a
// sub-block table longer than limits.maxSubblocks (out untouched).
template <class Alloc>
Status decompressBlock(const uint8_t* data, size_t len, const BlockCoding& block,
                       std::vector<uint8_t, Alloc>& out, const Limits& limits) {
  if (block.subblocks.size() > limits.maxSubblocks) return Status::ResourceLimit;
  return decompressBlock(data, len, block, out, limits.maxBlockBytes);
}

// Whether codec could turn these srcLen bytes into dstLen at all: zlib at most 1032:1 and
// LZ4 at most 255:1 (each plus a few bytes of framing); zstd frames that state their
// content size must state exactly dstLen together, and a frame that states none is
// bounded by its block count. False for a null or empty input and for codec None.
bool codecCanProduce(Codec codec, const uint8_t* src, size_t srcLen, uint64_t dstLen);

// The most a deflate stream (zlib or gzip framing) of this many bytes can inflate to:
// 1032 bytes a byte plus a few (UINT64_MAX where that does not fit).
uint64_t deflateMostBytes(uint64_t compressed);

// One sub-block: true only when exactly dstLen bytes were produced from exactly the
// srcLen bytes given. Never writes outside dst[0, dstLen).
bool decompressOne(Codec codec, const uint8_t* src, size_t srcLen, uint8_t* dst, size_t dstLen);

// Undoes the byte shuffle in place: byte i of item j comes from position i * n + j of
// the shuffled bytes (n items); trailing bytes of a partial item stay where they are.
// Leaves the bytes as they are when the scratch copy cannot be allocated.
template <class Alloc>
void unshuffle(std::vector<uint8_t, Alloc>& bytes, size_t itemSize);
extern template void unshuffle(std::vector<uint8_t>&, size_t);
extern template void unshuffle(ByteBuffer&, size_t);

}  // namespace sv
