// Bounds on what a hostile or broken file can make the readers and the decoder do: each
// value once, with its reason. Handed to each reader, never a global, so that tests and
// fuzz targets can pass smaller ones; the defaults are what the programs use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sv {

// The widest and tallest image any limit may allow: the reducer's column arithmetic
// (column * width) relies on it to stay far inside 64 bits.
constexpr uint64_t kMaxImageSide = 100000;

struct Limits {
  // Width and height of a usable image: beyond any sensor or stitched mosaic.
  uint64_t maxImageSide = kMaxImageSide;
  // Planes of a usable image (FITS NAXIS3, XISF channels): colour needs 3, cubes a few more.
  uint32_t maxChannels = 16;
  // An embedded thumbnail is small by intent; a larger one is not taken as a thumbnail.
  uint64_t maxThumbnailSide = 1024;
  // FITS header blocks of one header: 18432 cards, far beyond real headers.
  uint32_t maxHeaderBlocks = 512;
  // FITS headers walked in one file: bounds the walk through a hostile file.
  uint32_t maxHdus = 64;
  // XISF header length: it is read whole; real headers are a few KiB to a few MiB.
  uint32_t maxXisfHeaderBytes = 16777216;
  // Keywords kept of one header (and XISF properties): more than the details could ever use.
  size_t maxKeywords = 512;
  size_t maxProperties = 512;
  // All kept keyword and property text of one file.
  size_t maxTextBytes = 262144;
  // Sub-blocks of one compressed XISF block: bounds the table parsed before decompressing.
  size_t maxSubblocks = 65536;
  // Byte-shuffle item size: no sample is wider; a larger one is a damaged header.
  uint32_t maxItemSize = 64;
  // Largest compressed or decompressed block held in memory.
  uint64_t maxBlockBytes = 402653184;  // 384 MiB
  // Accumulator memory the output picture must fit in.
  uint64_t reducerMemoryBytes = 50331648;  // 48 MiB
  // A SER frame up to this is kept once its samples are judged, so that the decode does not
  // read it again; no more than the decode's read windows hold of a frame that size. A
  // larger frame is judged in bounded chunks and read again by the decode.
  uint64_t maxHeldFrameBytes = 16777216;  // 16 MiB
  // A SER picture shows the sharpest of this many frames spread over the capture (1: the
  // middle frame; at most 64), scored from at most serRankBytes of their rows in all, and
  // from those scored within serRankTimeMs (at least one). Well inside the thumbnail's and
  // the details' budgets, which count from after the header or include it.
  uint32_t serRankFrames = 16;
  uint64_t serRankBytes = 8388608;  // 8 MiB
  uint32_t serRankTimeMs = 1000;

  // A usable image's sides: each from 1 to maxImageSide.
  bool sidesFit(uint64_t width, uint64_t height) const {
    return width >= 1 && width <= maxImageSide && height >= 1 && height <= maxImageSide;
  }
};

}  // namespace sv
