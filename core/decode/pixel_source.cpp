// Where the rows of a pixel block are read: the file, its tiles, or the block decoded into
// memory once.
#include <vector>

#include "core/base/alloc.h"
#include "core/decode/stages.h"
#include "core/fits/tiles/fits_tiles.h"
#include "core/io/block_decompress.h"

namespace sv {

namespace {

// Tiles are decompressed as their rows are read; their stored bytes count in the budget.
Status openTiles(Reader& reader, const PixelBlock& block, uint64_t blockByteLimit,
                 uint64_t* budgetBytes, PixelSource& source) {
  source.tiled.emplace(reader, *block.tiles, budgetBytes, blockByteLimit);
  if (Status s = source.tiled->init(); s != Status::Ok) return s;
  source.src = &*source.tiled;
  source.position = 0;
  source.size = source.tiled->size();
  return Status::Ok;
}

// The stored bytes of a block held whole: an attachment read into `attachment`, or the
// header's inline or embedded data.
Status packedBytes(Reader& reader, const PixelBlock& block, uint64_t blockByteLimit,
                   std::vector<uint8_t>& attachment, const uint8_t*& packed, size_t& packedLen) {
  if (block.location == Location::Attachment) {
    if (block.size > blockByteLimit) return Status::ResourceLimit;
    if (block.position > reader.size() || block.size > reader.size() - block.position)
      return Status::Truncated;
    if (!tryResize(attachment, block.size)) return Status::ResourceLimit;
    if (Status s = reader.readChecked(block.position, attachment.data(), attachment.size());
        s != Status::Ok)
      return s;
    packed = attachment.data();
    packedLen = attachment.size();
    return Status::Ok;
  }
  if (block.location == Location::Inline || block.location == Location::Embedded) {
    if (block.data.empty()) return Status::Unsupported;
    packed = block.data.data();
    packedLen = block.data.size();
    return Status::Ok;
  }
  return Status::Malformed;  // no place for the pixels was given
}

// The rows from the stored bytes, decompressed into source.decoded when the block is
// compressed. A shuffled block stays shuffled in memory; its rows are gathered as they
// are read.
Status holdRows(const PixelBlock& block, const uint8_t* packed, size_t packedLen,
                uint64_t blockByteLimit, PixelSource& source) {
  const uint8_t* rowsBase = packed;
  size_t rowsLen = packedLen;
  const bool gather = block.codec != Codec::None && block.byteShuffle && block.itemSize > 1;
  if (block.codec != Codec::None) {
    BlockRef packedRef;
    packedRef.codec = block.codec;
    packedRef.uncompressedSize = block.uncompressedSize;
    packedRef.itemSize = block.itemSize;
    packedRef.byteShuffle = block.byteShuffle && !gather;
    packedRef.subblocks = block.subblocks;
    if (Status s = decompressBlock(packed, packedLen, packedRef, source.decoded, blockByteLimit);
        s != Status::Ok)
      return s;
    rowsBase = source.decoded.data();
    rowsLen = source.decoded.size();
  }
  if (gather) {
    source.shuffled.emplace(rowsBase, rowsLen, static_cast<size_t>(block.itemSize));
    source.src = &*source.shuffled;
  } else {
    source.inMemory.emplace(rowsBase, rowsLen);
    source.src = &*source.inMemory;
    source.memory = rowsBase;
  }
  source.position = 0;
  source.size = rowsLen;
  return Status::Ok;
}

}  // namespace

bool ShuffledReader::read(uint64_t offset, void* dst, size_t len) {
  if (offset > size_ || len > size_ - offset) return false;
  uint8_t* out = static_cast<uint8_t*>(dst);
  uint64_t item = offset / item_, byte = offset % item_;
  for (size_t k = 0; k < len; ++k) {
    // Byte `byte` of item `item` is at byte * items + item; a partial last item stays put.
    out[k] = item < items_ ? data_[byte * items_ + item] : data_[offset + k];
    if (++byte == item_) byte = 0, ++item;
  }
  return true;
}

Status openPixelSource(Reader& reader, const PixelBlock& block, uint64_t blockByteLimit,
                       uint64_t* budgetBytes, PixelSource& source) {
  if (block.tiles) return openTiles(reader, block, blockByteLimit, budgetBytes, source);
  if (block.location == Location::Attachment && block.codec == Codec::None) {
    if (block.held && block.held->size() == block.size) {
      source.inMemory.emplace(block.held->data(), block.held->size());
      source.src = &*source.inMemory;
      source.memory = block.held->data();
      source.position = 0;
      source.size = block.held->size();
      return Status::Ok;
    }
    source.src = &reader;
    source.position = block.position;
    source.size = reader.size();
    return Status::Ok;
  }
  const uint8_t* packed = nullptr;
  size_t packedLen = 0;
  std::vector<uint8_t> attachment;  // freed once the rows are decompressed
  if (Status s = packedBytes(reader, block, blockByteLimit, attachment, packed, packedLen);
      s != Status::Ok)
    return s;
  return holdRows(block, packed, packedLen, blockByteLimit, source);
}

}  // namespace sv
