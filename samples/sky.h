// A synthetic linear sky: background with a gradient, a faint coloured nebula and stars of
// many brightnesses, with sensor noise. Values are linear, 0..1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sv::samples {

struct Star {
  float x, y, flux, sigma;
  float colour[3];
};

struct Blob {
  float x, y, sx, sy, angle, amp;
  float colour[3];
};

struct Scene {
  uint32_t width = 0, height = 0;
  float background = 0.022f;  // sky level, as a cooled camera's offset and sky give it
  float noise = 0.0016f;      // read + sky noise, one sigma
  bool withStars = true;
  std::vector<Star> stars;
  std::vector<Blob> blobs;
  uint64_t seed = 1;
};

// A scene of the given size; the same seed gives the same sky at any size.
Scene makeScene(uint32_t width, uint32_t height, uint64_t seed);

// Renders one channel (0 R, 1 G, 2 B, -1 luminance) or, with a 4-letter pattern such as
// "RGGB", a colour-filter mosaic whose pixels each take the channel of their filter.
std::vector<float> renderScene(const Scene& scene, int channel, const std::string& cfaPattern);

}  // namespace sv::samples
