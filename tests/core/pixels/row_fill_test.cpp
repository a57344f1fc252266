#include "core/pixels/row_fill.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace sv {
namespace {

// Pictures of two bytes a row, so that a byte mixed up with its neighbour shows; rows that
// received nothing hold 7 before the fill. Each case gives the picture both weights make.
TEST(RowFill, EmptyRowsTakeThePopulatedRowsAroundThem) {
  struct Case {
    const char* what;
    std::vector<uint32_t> populated;
    std::vector<uint8_t> picture;
    std::vector<uint8_t> integer;  // RowWeight::Integer
    std::vector<uint8_t> rounded;  // RowWeight::Float
  };
  const Case cases[] = {
      {"halfway, rising and falling",
       {0, 2},
       {0, 255, 7, 7, 255, 0},
       {0, 255, 127, 128, 255, 0},
       {0, 255, 128, 128, 255, 0}},
      {"thirds of a gap",
       {0, 3},
       {200, 10, 7, 7, 7, 7, 100, 70},
       {200, 10, 167, 30, 134, 50, 100, 70},
       {200, 10, 167, 30, 133, 50, 100, 70}},
      {"above the first and below the last: copies",
       {1, 3},
       {7, 7, 10, 20, 7, 7, 30, 40, 7, 7},
       {10, 20, 10, 20, 20, 30, 30, 40, 30, 40},
       {10, 20, 10, 20, 20, 30, 30, 40, 30, 40}},
      {"one populated row fills every row",
       {1},
       {7, 7, 9, 99, 7, 7},
       {9, 99, 9, 99, 9, 99},
       {9, 99, 9, 99, 9, 99}},
      {"every row populated: unchanged", {0, 1}, {1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {"none populated: unchanged", {}, {7, 7, 7, 7}, {7, 7, 7, 7}, {7, 7, 7, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto height = static_cast<uint32_t>(c.picture.size() / 2);
    std::vector<uint8_t> integer = c.picture, rounded = c.picture;
    fillEmptyRows(integer.data(), 2, height, c.populated.data(), c.populated.size(),
                  RowWeight::Integer);
    fillEmptyRows(rounded.data(), 2, height, c.populated.data(), c.populated.size(),
                  RowWeight::Float);
    EXPECT_EQ(integer, c.integer);
    EXPECT_EQ(rounded, c.rounded);
  }
}

}  // namespace
}  // namespace sv
