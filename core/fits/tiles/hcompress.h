// HCOMPRESS_1: White's H-transform (R. L. White, 1992) with its bit planes quadtree-coded.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sv {

// A tile of width values per row and height rows, into out (width * height values, before
// any clamping); smooth: the decoder's smoothing, as the table asks. False on any stream
// that does not decode to exactly that tile; out is then partly written.
bool hcompressDecode(const uint8_t* in, size_t len, bool smooth, uint64_t width, uint64_t height,
                     int64_t* out);

}  // namespace sv
