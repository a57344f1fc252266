#include "core/block_decompress.h"

namespace sv {

Status decompressBlock(const uint8_t*, size_t, const BlockRef&, std::vector<uint8_t>&, uint64_t) {
  return Status::Unsupported;
}
bool decompressOne(Codec, const uint8_t*, size_t, uint8_t*, size_t) { return false; }
void unshuffle(std::vector<uint8_t>&, size_t) {}

}  // namespace sv
