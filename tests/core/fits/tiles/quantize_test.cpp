// The dither sequence; the dequantized floats are checked against the formula, through the
// reader, in fits_tiles_test.cpp.
#include "core/fits/tiles/quantize.h"

#include <gtest/gtest.h>

namespace sv {
namespace {

TEST(DitherSequence, IsTheStandardOne) {
  // The generator's 10000th seed is 1043618065; the first value is 16807 / (2^31 - 1).
  EXPECT_EQ(ditherValue(0), static_cast<float>(16807.0 / 2147483647.0));
  EXPECT_EQ(ditherValue(9999), static_cast<float>(1043618065.0 / 2147483647.0));
}

}  // namespace
}  // namespace sv
