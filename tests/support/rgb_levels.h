// Levels of a drawn picture, for tests that check how bright a stretch came out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sv::test {

// Median of one channel (red by default) of interleaved RGB bytes: the sky level, since
// stars cover few pixels. -1 for a picture without pixels.
inline int medianLevel(const std::vector<uint8_t>& rgb, size_t channel = 0) {
  std::vector<uint8_t> levels;
  for (size_t i = channel; i < rgb.size(); i += 3) levels.push_back(rgb[i]);
  if (levels.empty()) return -1;
  std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2),
                   levels.end());
  return levels[levels.size() / 2];
}

}  // namespace sv::test
