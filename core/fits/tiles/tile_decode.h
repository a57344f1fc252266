// One tile of a tiled image: its stored bytes decoded by the image's codec (or read as raw
// elements) and placed as the image's big-endian samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/alloc.h"
#include "core/base/status.h"
#include "core/fits/tiles/fits_tiles.h"

namespace sv {

struct TileGeometry {
  uint64_t w = 1, h = 1, d = 1;  // clipped size
  uint64_t pixels() const { return w * h * d; }
};

// Everything one tile's decoding needs besides its bytes.
struct TileJob {
  const TiledImage* image;
  const uint8_t* row;  // its table row
  uint64_t number;     // 0-based tile number
  TileGeometry g;
};

// Where the tile's samples go: laid out as the image's rows, rowStride bytes apart and
// planeStride between planes.
struct TileOutput {
  uint8_t* dst;
  uint64_t rowStride;
  uint64_t planeStride;
};

// Decodes the tile's len stored bytes at in, from column col of its row, into o. ints and
// raw are scratch, grown as needed and kept for the next tile. Malformed when the bytes do
// not decode to exactly the tile's pixels, ResourceLimit when scratch cannot be had,
// Unsupported for HCOMPRESS tiles of more than one plane; o is then partly written.
Status decodeTile(const TileJob& job, const TileColumn& col, const uint8_t* in, size_t len,
                  std::vector<int64_t>& ints, std::vector<uint8_t>& raw, const TileOutput& o);

// Grows v to at least n elements; never shrinks, so that reuse costs nothing.
template <typename V>
bool atLeast(V& v, uint64_t n) {
  return v.size() >= n || tryResize(v, n);
}

}  // namespace sv
