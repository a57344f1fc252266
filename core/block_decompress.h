// Turning a compressed XISF pixel block (zlib, LZ4, LZ4HC or zstd; optionally split
// into sub-blocks and byte-shuffled) into its raw bytes in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/image_desc.h"
#include "core/status.h"

namespace sv {

// data/len are the compressed bytes (the whole attachment, or the decoded inline or
// embedded data); limit is the largest decompressed size the caller will hold.
// Ok: out holds exactly block.uncompressedSize bytes. Malformed for a null or empty
// input, a zero size, sub-block sizes that do not add up, or a sub-block that does not
// decompress to its size; Unsupported for codec None; ResourceLimit above limit or when
// the output cannot be allocated. After an error out is not meaningful.
Status decompressBlock(const uint8_t* data, size_t len, const BlockRef& block,
                       std::vector<uint8_t>& out, uint64_t limit);

// One sub-block: true only when exactly dstLen bytes were produced from exactly the
// srcLen bytes given. Never writes outside dst[0, dstLen).
bool decompressOne(Codec codec, const uint8_t* src, size_t srcLen, uint8_t* dst, size_t dstLen);

// Undoes the byte shuffle in place: byte i of item j comes from position i * n + j of
// the shuffled bytes (n items); trailing bytes of a partial item stay where they are.
// Leaves the bytes as they are when the scratch copy cannot be allocated.
void unshuffle(std::vector<uint8_t>& bytes, size_t itemSize);

}  // namespace sv
