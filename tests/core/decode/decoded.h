// A decode's answer for the decode tests: status, picture and report together, and the
// budget under which every row is read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/decode/decode.h"
#include "core/io/reader.h"

namespace sv::test {

struct Decoded {
  Status status = Status::Malformed;
  Rgb8Image image;
  DecodeInfo info;

  const uint8_t* px(uint32_t x, uint32_t y) const {
    return image.pixels.data() + (size_t{y} * image.width + x) * 3;
  }
  // Median of one channel's bytes (red by default): the level most of the picture sits at.
  int medianLevel(size_t channel = 0) const {
    std::vector<uint8_t> bytes;
    for (size_t i = channel; i < image.pixels.size(); i += 3) bytes.push_back(image.pixels[i]);
    std::nth_element(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 2),
                     bytes.end());
    return bytes[bytes.size() / 2];
  }
  int rowMean(uint32_t y) const {
    long sum = 0;
    for (uint32_t x = 0; x < image.width; ++x) sum += px(x, y)[0];
    return static_cast<int>(sum / image.width);
  }
};

inline Budget generousBudget() {
  Budget b;
  b.timeMs = 600000;
  b.maxBytes = 0;
  return b;
}

inline Decoded decode(Reader& r, const ImageDesc& desc, const DecodeOptions& opts, Budget budget) {
  Decoded d;
  d.status = decodeThumbnail(r, desc, opts, budget, d.image, &d.info);
  return d;
}

}  // namespace sv::test
