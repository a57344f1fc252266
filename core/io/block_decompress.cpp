#include "core/io/block_decompress.h"

#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <climits>
#include <cstring>

#include "core/base/alloc.h"
#include "core/base/failure.h"

namespace sv {

const char* codecName(Codec c) {
  switch (c) {
    case Codec::Zlib: return "zlib";
    case Codec::LZ4: return "lz4";
    case Codec::LZ4HC: return "lz4hc";
    case Codec::Zstd: return "zstd";
    default: return "none";
  }
}

namespace {

bool inflateZlib(const uint8_t* src, size_t srcLen, uint8_t* dst, size_t dstLen) {
  // zlib counts in uLong; on every platform we build for that is 64 bits.
  static_assert(sizeof(uLong) >= sizeof(size_t));
  uLongf produced = dstLen;
  uLong consumed = srcLen;
  int rc = uncompress2(dst, &produced, src, &consumed);
  return rc == Z_OK && produced == dstLen && consumed == srcLen;
}

bool decodeLz4(const uint8_t* src, size_t srcLen, uint8_t* dst, size_t dstLen) {
  if (srcLen > static_cast<size_t>(INT_MAX) || dstLen > static_cast<size_t>(INT_MAX)) return false;
  int produced =
      LZ4_decompress_safe(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(dst),
                          static_cast<int>(srcLen), static_cast<int>(dstLen));
  return produced >= 0 && static_cast<size_t>(produced) == dstLen;
}

// Several frames may follow one another; each must decode into what is left.
bool decodeZstd(const uint8_t* src, size_t srcLen, uint8_t* dst, size_t dstLen) {
  size_t in = 0, produced = 0;
  while (in < srcLen) {
    size_t frame = ZSTD_findFrameCompressedSize(src + in, srcLen - in);
    if (ZSTD_isError(frame) || frame == 0 || frame > srcLen - in) return false;
    if (produced >= dstLen) return false;
    size_t got = ZSTD_decompress(dst + produced, dstLen - produced, src + in, frame);
    if (ZSTD_isError(got)) return false;
    in += frame;
    produced += got;
  }
  return produced == dstLen;
}

// Deflate codes a 258-byte match in two bits at best; an LZ4 sequence adds 255 bytes of
// match per length byte. The slack covers the smallest streams' framing.
constexpr uint64_t kZlibRatio = 1032, kLz4Ratio = 255, kSlack = 64;
constexpr uint64_t kZstdBlockMax = 131072;  // no zstd block decodes to more

// The most `compressed` bytes can expand to at `ratio`; UINT64_MAX where that does not fit.
uint64_t mostBytes(uint64_t compressed, uint64_t ratio) {
  if (compressed > (UINT64_MAX - kSlack) / ratio) return UINT64_MAX;
  return compressed * ratio + kSlack;
}

// Frames that state their content size must state exactly dstLen between them; a frame
// that states none is bounded by its blocks (3 header bytes and one more at least each).
bool zstdCanProduce(const uint8_t* src, size_t srcLen, uint64_t dstLen) {
  uint64_t stated = 0, bound = 0;
  bool open = false;
  for (size_t in = 0; in < srcLen;) {
    const size_t frame = ZSTD_findFrameCompressedSize(src + in, srcLen - in);
    if (ZSTD_isError(frame) || frame == 0 || frame > srcLen - in) return false;
    const unsigned long long content = ZSTD_getFrameContentSize(src + in, frame);
    if (content == ZSTD_CONTENTSIZE_ERROR) return false;
    if (content == ZSTD_CONTENTSIZE_UNKNOWN) {
      open = true;
      const uint64_t blocks = frame / 4 + 1;
      bound = blocks > (UINT64_MAX - bound) / kZstdBlockMax ? UINT64_MAX
                                                            : bound + blocks * kZstdBlockMax;
    } else {
      if (content > dstLen - stated) return false;
      stated += content;
    }
    in += frame;
  }
  return open ? dstLen - stated <= bound : stated == dstLen;
}

}  // namespace

uint64_t deflateMostBytes(uint64_t compressed) {
  return mostBytes(compressed, kZlibRatio);
}

bool codecCanProduce(Codec codec, const uint8_t* src, size_t srcLen, uint64_t dstLen) {
  if (src == nullptr || srcLen == 0) return false;
  switch (codec) {
    case Codec::Zlib: return dstLen <= mostBytes(srcLen, kZlibRatio);
    case Codec::LZ4:
    case Codec::LZ4HC: return dstLen <= mostBytes(srcLen, kLz4Ratio);
    case Codec::Zstd: return zstdCanProduce(src, srcLen, dstLen);
    case Codec::None: break;
  }
  return false;
}

bool decompressOne(Codec codec, const uint8_t* src, size_t srcLen, uint8_t* dst, size_t dstLen) {
  if (src == nullptr || dst == nullptr) return false;
  switch (codec) {
    case Codec::Zlib: return inflateZlib(src, srcLen, dst, dstLen);
    case Codec::LZ4:
    case Codec::LZ4HC: return decodeLz4(src, srcLen, dst, dstLen);
    case Codec::Zstd: return decodeZstd(src, srcLen, dst, dstLen);
    case Codec::None: break;
  }
  return false;
}

namespace {

// Sizes are checked as a whole before anything is allocated or decoded, and a size no codec
// can reach from the bytes given is refused before it costs anything. A sub-block whose
// sizes are equal may be stored as it is.
Status checkSubblocks(const uint8_t* data, size_t len, const BlockCoding& block,
                      const Subblock* parts, size_t partCount) {
  const char* codec = codecName(block.codec);
  uint64_t compressedSum = 0, uncompressedSum = 0;
  for (size_t i = 0; i < partCount; ++i) {
    const Subblock& sb = parts[i];
    if (sb.compressedSize == 0 || sb.uncompressedSize == 0) return Status::Malformed;
    if (sb.compressedSize > UINT64_MAX - compressedSum) return Status::Malformed;
    if (sb.uncompressedSize > UINT64_MAX - uncompressedSum) return Status::Malformed;
    compressedSum += sb.compressedSize;
    uncompressedSum += sb.uncompressedSize;
  }
  if (compressedSum != len || uncompressedSum != block.uncompressedSize)
    return failWith(Status::Malformed, "the %s sub-block sizes do not add up to the block's",
                    codec);
  for (size_t in = 0, i = 0; i < partCount;
       in += static_cast<size_t>(parts[i].compressedSize), ++i) {
    const Subblock& sb = parts[i];
    if (sb.compressedSize != sb.uncompressedSize &&
        !codecCanProduce(block.codec, data + in, static_cast<size_t>(sb.compressedSize),
                         sb.uncompressedSize))
      return failWith(Status::Malformed,
                      "%s sub-block %zu cannot hold the %llu bytes it claims (%llu compressed)",
                      codec, i + 1, static_cast<unsigned long long>(sb.uncompressedSize),
                      static_cast<unsigned long long>(sb.compressedSize));
  }
  return Status::Ok;
}

}  // namespace

template <class Alloc>
Status decompressBlock(const uint8_t* data, size_t len, const BlockCoding& block,
                       std::vector<uint8_t, Alloc>& out, uint64_t limit) {
  const char* codec = codecName(block.codec);
  if (data == nullptr || len == 0)
    return failWith(Status::Malformed, "the %s-compressed block is empty", codec);
  if (block.codec == Codec::None) return Status::Unsupported;
  if (block.uncompressedSize == 0)
    return failWith(Status::Malformed, "the %s-compressed block claims a size of 0", codec);
  if (block.uncompressedSize > limit || block.uncompressedSize > SIZE_MAX)
    return failWith(Status::ResourceLimit,
                    "the %s-compressed block would be %llu bytes, more than Skyvane holds (%llu)",
                    codec, static_cast<unsigned long long>(block.uncompressedSize),
                    static_cast<unsigned long long>(limit));

  const Subblock whole{len, block.uncompressedSize};
  const Subblock* parts = block.subblocks.empty() ? &whole : block.subblocks.data();
  const size_t partCount = block.subblocks.empty() ? 1 : block.subblocks.size();

  if (Status s = checkSubblocks(data, len, block, parts, partCount); s != Status::Ok) return s;

  // Every byte is written below before the block is used; a ByteBuffer leaves the pages
  // untouched until then.
  if (!tryResize(out, block.uncompressedSize))
    return failWith(Status::ResourceLimit, "no memory for the %llu-byte block",
                    static_cast<unsigned long long>(block.uncompressedSize));

  // The sums above bound every offset below by len and by out.size().
  size_t in = 0, at = 0;
  for (size_t i = 0; i < partCount; ++i) {
    const size_t srcLen = static_cast<size_t>(parts[i].compressedSize);
    const size_t dstLen = static_cast<size_t>(parts[i].uncompressedSize);
    if (!decompressOne(block.codec, data + in, srcLen, out.data() + at, dstLen)) {
      // Writers store a sub-block that would not shrink as it is.
      if (srcLen != dstLen)
        return failWith(Status::Malformed,
                        "%s sub-block %zu does not decompress: the data are damaged", codec, i + 1);
      std::memcpy(out.data() + at, data + in, dstLen);
    }
    in += srcLen;
    at += dstLen;
  }

  if (block.byteShuffle) unshuffle(out, static_cast<size_t>(block.itemSize));
  return Status::Ok;
}

template <class Alloc>
void unshuffle(std::vector<uint8_t, Alloc>& bytes, size_t itemSize) {
  if (itemSize <= 1 || bytes.size() < itemSize) return;
  const size_t items = bytes.size() / itemSize;
  const size_t shuffled = items * itemSize;
  std::vector<uint8_t> copy;
  if (!tryAssignRange(copy, bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(shuffled)))
    return;
  for (size_t i = 0; i < itemSize; ++i) {
    const uint8_t* plane = copy.data() + i * items;
    uint8_t* dst = bytes.data() + i;
    for (size_t j = 0; j < items; ++j) dst[j * itemSize] = plane[j];
  }
}

template Status decompressBlock(const uint8_t*, size_t, const BlockCoding&, std::vector<uint8_t>&,
                                uint64_t);
template Status decompressBlock(const uint8_t*, size_t, const BlockCoding&, ByteBuffer&, uint64_t);
template void unshuffle(std::vector<uint8_t>&, size_t);
template void unshuffle(ByteBuffer&, size_t);

}  // namespace sv
