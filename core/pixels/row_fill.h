// Rows of an 8-bit picture that received no data, filled from the populated rows around
// them: a row between two takes each byte weighted by its distance to them, a row above
// the first or below the last is a copy of the nearest one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sv {

// How a byte between two populated rows is worked out. The reducer and the rebuilt partial
// picture each keep their own, so that their pictures stay as they were.
enum class RowWeight : uint8_t {
  Integer,  // above + (below - above) * distance / gap, the fraction dropped (towards above)
  Float,    // the same in single precision, rounded half up
};

// populated lists the rows that received data, ascending, each below height; every other
// row of pixels (height rows of rowBytes) is filled from them. With none the picture is
// left as it is.
void fillEmptyRows(uint8_t* pixels, size_t rowBytes, uint32_t height, const uint32_t* populated,
                   size_t count, RowWeight weight);

}  // namespace sv
