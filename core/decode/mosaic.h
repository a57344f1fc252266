// The 2x2 cells of a colour-filter mosaic: where each colour sits in a cell, and a row pair
// split into red, green and blue cell rows (the thumbnail decode works in cells, the full
// frame takes its statistics from them). Internal to core/decode, like stages.h.
#pragma once

#include <cstdint>

namespace sv {

// Where red, the two greens and blue sit (0..3, row-major) in the 2x2 cell of a mosaic map.
void cellLayout(const int map[4], int at[4]);
// One row pair of a mosaic (rows[0] the even row) as cells: red, mean green and blue.
void splitCells(const int at[4], const float* const rows[2], uint64_t cells, float* red,
                float* green, float* blue);

}  // namespace sv
