// A planet as the seeing blurs it, for SER captures whose frames differ in sharpness: the
// limb is a step blurred by a Gaussian of sigma blur pixels, and the belts (a cosine across
// the disk) lose the contrast such a blur takes from them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace sv::test {

struct PlanetLook {
  double blur = 0.0;   // pixels; 0 is as sharp as the pixels allow
  double level = 1.0;  // scales the whole frame: a thin cloud, a brighter gain
};

// The sample at (x, y) of a width x height frame whose full scale is white. The disk fills
// 70 % of the shorter side and peaks near half of white at level 1; a little fixed noise
// (the same in every frame) keeps the sky from being flat.
inline uint32_t planetSample(const PlanetLook& look, uint32_t x, uint32_t y, uint32_t width,
                             uint32_t height, uint32_t white) {
  const double cx = width / 2.0, cy = height / 2.0;
  const double radius = 0.35 * std::min(width, height);
  const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
  const double r = std::sqrt(dx * dx + dy * dy);
  const double sigma = std::max(look.blur, 0.35);
  const double disk = 0.5 * std::erfc((r - radius) / (sigma * std::sqrt(2.0)));
  const double period = std::max(radius / 2.0, 4.0);
  const double pi = 3.14159265358979323846;
  const double fade = std::exp(-2.0 * (pi * look.blur / period) * (pi * look.blur / period));
  const double belts = 1.0 + 0.3 * std::cos(2.0 * pi * dy / period) * fade;
  const uint32_t hash = (x * 73856093u) ^ (y * 19349663u);
  const double noise = (static_cast<double>(hash % 1001) / 1000.0 - 0.5) * 0.01;
  const double v = (0.03 + 0.5 * disk * belts / 1.3) * look.level + noise;
  return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 1.0) * white));
}

}  // namespace sv::test
