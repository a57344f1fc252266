#include "core/decode/mosaic.h"

namespace sv {
namespace {

// Splits one row pair of a 2x2 mosaic into red, averaged green and blue cell rows. Each
// position (0..3, row-major in the cell) is a template argument, so that the loads are
// fixed strides; fixed blocks of cells let g++ vectorise the loop at -O2.
template <int R, int G1, int G2, int B>
void splitCellsAs(const float* const rows[2], uint64_t cells, float* __restrict red,
                  float* __restrict green, float* __restrict blue) {
  const float* __restrict r = rows[R >> 1] + (R & 1);
  const float* __restrict g1 = rows[G1 >> 1] + (G1 & 1);
  const float* __restrict g2 = rows[G2 >> 1] + (G2 & 1);
  const float* __restrict b = rows[B >> 1] + (B & 1);
  constexpr uint64_t kBlock = 8;
  uint64_t x = 0;
  for (; x + kBlock <= cells; x += kBlock)
    for (uint64_t k = x; k < x + kBlock; ++k) {
      red[k] = r[2 * k];
      green[k] = (g1[2 * k] + g2[2 * k]) * 0.5f;
      blue[k] = b[2 * k];
    }
  for (; x < cells; ++x) {
    red[x] = r[2 * x];
    green[x] = (g1[2 * x] + g2[2 * x]) * 0.5f;
    blue[x] = b[2 * x];
  }
}

}  // namespace

void cellLayout(const int map[4], int at[4]) {
  for (int i = 0; i < 4; ++i) at[i] = -1;
  for (int i = 0; i < 4; ++i) {
    int c = map[i];
    if (c == 0)
      at[0] = i;
    else if (c == 2)
      at[3] = i;
    else if (at[1] < 0)
      at[1] = i;
    else
      at[2] = i;
  }
}

// at[] holds the positions of red, the two greens and blue; the four Bayer layouts are
// the only ones a valid pattern can have.
void splitCells(const int at[4], const float* const rows[2], uint64_t cells, float* red,
                float* green, float* blue) {
  switch (at[0] * 64 + at[1] * 16 + at[2] * 4 + at[3]) {
    case 0 * 64 + 1 * 16 + 2 * 4 + 3:
      return splitCellsAs<0, 1, 2, 3>(rows, cells, red, green, blue);  // RGGB
    case 3 * 64 + 1 * 16 + 2 * 4 + 0:
      return splitCellsAs<3, 1, 2, 0>(rows, cells, red, green, blue);  // BGGR
    case 1 * 64 + 0 * 16 + 3 * 4 + 2:
      return splitCellsAs<1, 0, 3, 2>(rows, cells, red, green, blue);  // GRBG
    case 2 * 64 + 0 * 16 + 3 * 4 + 1:
      return splitCellsAs<2, 0, 3, 1>(rows, cells, red, green, blue);  // GBRG
    default: break;
  }
  const float* rp = rows[at[0] >> 1] + (at[0] & 1);
  const float* g1 = rows[at[1] >> 1] + (at[1] & 1);
  const float* g2 = rows[at[2] >> 1] + (at[2] & 1);
  const float* bp = rows[at[3] >> 1] + (at[3] & 1);
  for (uint64_t x = 0; x < cells; ++x) {
    red[x] = rp[2 * x];
    green[x] = (g1[2 * x] + g2[2 * x]) * 0.5f;
    blue[x] = bp[2 * x];
  }
}

}  // namespace sv
