// Built with -ffp-contract=off: the sequence must be the writers' to the last bit.
#include "core/fits/tiles/quantize.h"

#include <cmath>

namespace sv {

namespace {

std::array<float, kDitherValues> makeDitherTable() {
  std::array<float, kDitherValues> t{};
  const double a = 16807.0, m = 2147483647.0;
  double seed = 1.0;
  for (float& v : t) {
    const double temp = a * seed;
    seed = temp - m * std::trunc(temp / m);
    v = static_cast<float>(seed / m);
  }
  return t;
}

}  // namespace

const std::array<float, kDitherValues>& ditherTable() {
  static const std::array<float, kDitherValues> table = makeDitherTable();
  return table;
}

float ditherValue(uint32_t i) {
  return ditherTable()[i % kDitherValues];
}

}  // namespace sv
