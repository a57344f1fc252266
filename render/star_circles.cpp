/*
 * Turns the kept stars of a frame's measures into circles in picture coordinates, and paints such
 * circles into an RGB buffer. The two steps share no state. starCircles only scales and does not
 * clip, so drawStarCircles has to cope with circles partly or wholly outside the picture, with
 * values that are not finite and with radii below the style's minimum.
 */
#include "render/star_circles.h"

#include <algorithm>
#include <cmath>

namespace sv::mac {

namespace {

// The radius the overlay gives a star: its light lies well inside twice its HFR.
constexpr float kRadiusPerHfr = 2.0f;

uint8_t blend(uint8_t under, uint8_t over, float alpha) {
  const float v =
      static_cast<float>(under) + (static_cast<float>(over) - static_cast<float>(under)) * alpha;
  return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

std::vector<StarCircle> starCircles(const FrameMeasures& m, uint32_t pictureWidth,
                                    uint32_t pictureHeight) {
  std::vector<StarCircle> circles;
  // Clearing the lowest bit drops an odd last column: a mosaic 4001 wide counts as 4000, and one 1
  // wide counts as 0 and gives no circles.
  const uint32_t coveredWidth = m.cfa ? m.width & ~1u : m.width;
  const uint32_t coveredHeight = m.cfa ? m.height & ~1u : m.height;
  if (coveredWidth == 0 || coveredHeight == 0 || pictureWidth == 0 || pictureHeight == 0)
    return circles;
  const float sx = static_cast<float>(pictureWidth) / static_cast<float>(coveredWidth);
  const float sy = static_cast<float>(pictureHeight) / static_cast<float>(coveredHeight);
  // The sides keep the frame's aspect to a pixel; the radius takes their mean.
  const float scale = 0.5f * (sx + sy);
  circles.reserve(m.starList.size());
  for (const Star& s : m.starList) {
    if (s.fate != StarFate::Kept) continue;
    // A 6000 x 4000 frame in a 1500 x 1000 picture has scale 0.25, so an HFR of 4 gives radius 2;
    // the minimum radius is applied only when drawing.
    circles.push_back(StarCircle{s.x * sx, s.y * sy, kRadiusPerHfr * s.hfr * scale});
  }
  return circles;
}

void drawStarCircles(uint8_t* rows, uint32_t width, uint32_t height, size_t stride,
                     const std::vector<StarCircle>& circles, const RingStyle& style) {
  if (!rows || width == 0 || height == 0) return;
  const float half = std::max(style.width, 0.5f) * 0.5f;
  for (const StarCircle& c : circles) {
    if (!std::isfinite(c.x) || !std::isfinite(c.y) || !std::isfinite(c.radius)) continue;
    const float r = std::max(c.radius, style.minRadius);
    const float reach = r + half + 1.0f;
    const float left = std::floor(c.x - reach), right = std::ceil(c.x + reach);
    const float top = std::floor(c.y - reach), bottom = std::ceil(c.y + reach);
    // Rings wholly outside must go before the casts below: converting a negative float to uint32_t
    // is undefined. What remains has x0 <= x1 and y0 <= y1.
    if (right < 0 || bottom < 0 || left >= static_cast<float>(width) ||
        top >= static_cast<float>(height))
      continue;
    const auto x0 = static_cast<uint32_t>(std::max(left, 0.0f));
    const auto y0 = static_cast<uint32_t>(std::max(top, 0.0f));
    const auto x1 = static_cast<uint32_t>(std::min(right, static_cast<float>(width - 1)));
    const auto y1 = static_cast<uint32_t>(std::min(bottom, static_cast<float>(height - 1)));
    for (uint32_t y = y0; y <= y1; ++y) {
      uint8_t* row = rows + size_t{y} * stride;
      const float dy = static_cast<float>(y) + 0.5f - c.y;
      for (uint32_t x = x0; x <= x1; ++x) {
        const float dx = static_cast<float>(x) + 0.5f - c.x;
        // Coverage of a pixel by the ring, from its centre's distance to the ring's middle.
        const float alpha =
            std::clamp(half + 0.5f - std::fabs(std::sqrt(dx * dx + dy * dy) - r), 0.0f, 1.0f);
        // At width 1, half is 0.5: a pixel centre on the ring's middle gets alpha 1, one half a
        // pixel off gets 0.5, one a whole pixel off gets 0.
        if (alpha <= 0.0f) continue;
        uint8_t* p = row + size_t{x} * 3;
        p[0] = blend(p[0], style.red, alpha);
        p[1] = blend(p[1], style.green, alpha);
        p[2] = blend(p[2], style.blue, alpha);
      }
    }
  }
}

}  // namespace sv::mac
