// The preview's star overlay: the stars a frame's measures list, as rings drawn into the
// picture that shows the frame. The measures give positions in the frame's own pixels,
// upright as the picture shows them (a bottom-up FITS frame is turned over for both) and in
// sensor pixels even for a mosaic measured on its 2 x 2 cells; the picture is the whole frame
// scaled down, so one scale per side maps one onto the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/measure/measure.h"

namespace sv::mac {

// A ring's centre and radius in picture pixels (pixel (i, j) covers [i, i + 1) x [j, j + 1)).
struct StarCircle {
  float x = 0.0f, y = 0.0f;
  float radius = 0.0f;
};

struct RingStyle {
  float width = 1.0f;      // of the ring, picture pixels
  float minRadius = 3.0f;  // a ring no smaller, so that it stays clear of a small star's core
  uint8_t red = 80, green = 255, blue = 112;
};

// The circles of m's star list in a picture of pictureWidth x pictureHeight showing the
// whole frame: centred on the centroids, radius twice the HFR, both scaled to the picture.
// A mosaic's picture is made of its whole 2 x 2 cells, so an odd last column or row of the
// sensor is not in it. Empty for a frame or picture without size.
std::vector<StarCircle> starCircles(const FrameMeasures& m, uint32_t pictureWidth,
                                    uint32_t pictureHeight);

// Draws each circle as an antialiased ring (at least style.minRadius) into rows: width x
// height pixels of R, G, B bytes, stride bytes a row. Rings are clipped to the picture.
void drawStarCircles(uint8_t* rows, uint32_t width, uint32_t height, size_t stride,
                     const std::vector<StarCircle>& circles, const RingStyle& style);

}  // namespace sv::mac
