#include "core/pixels/row_fill.h"

#include <algorithm>
#include <cstring>

namespace sv {
namespace {

// Row `distance` of `gap` rows from above towards below.
void blendRow(const uint8_t* above, const uint8_t* below, uint32_t distance, uint32_t gap,
              RowWeight weight, size_t rowBytes, uint8_t* row) {
  if (weight == RowWeight::Integer) {
    const long num = distance, den = gap;
    for (size_t i = 0; i < rowBytes; ++i)
      row[i] = static_cast<uint8_t>(above[i] + (long{below[i]} - above[i]) * num / den);
    return;
  }
  const float t = static_cast<float>(distance) / static_cast<float>(gap);
  for (size_t i = 0; i < rowBytes; ++i) {
    const float v = static_cast<float>(above[i]) +
                    (static_cast<float>(below[i]) - static_cast<float>(above[i])) * t;
    row[i] = static_cast<uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f));
  }
}

}  // namespace

void fillEmptyRows(uint8_t* pixels, size_t rowBytes, uint32_t height, const uint32_t* populated,
                   size_t count, RowWeight weight) {
  if (count == 0) return;  // nothing to fill from
  size_t next = 0;         // first populated row at or below y
  for (uint32_t y = 0; y < height; ++y) {
    while (next < count && populated[next] < y) ++next;
    if (next < count && populated[next] == y) continue;
    uint8_t* row = pixels + size_t{y} * rowBytes;
    if (next == 0 || next == count) {
      const uint32_t from = next == 0 ? populated[0] : populated[count - 1];
      std::memcpy(row, pixels + size_t{from} * rowBytes, rowBytes);
      continue;
    }
    const uint32_t above = populated[next - 1], below = populated[next];
    blendRow(pixels + size_t{above} * rowBytes, pixels + size_t{below} * rowBytes, y - above,
             below - above, weight, rowBytes, row);
  }
}

}  // namespace sv
