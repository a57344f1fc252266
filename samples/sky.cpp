/*
 * Invents star fields and renders them as floats from 0 to 1. makeScene turns a size and a seed
 * into lists of clouds and stars; renderScene paints one channel of them, a grey picture, or a
 * mosaic whose pattern picks the channel per pixel. It lays down background, nebula and noise
 * first, adds the stars on top and clamps last. Nothing is kept between calls: both seed their own
 * generator from the scene's seed, so adding or moving a random draw changes the pictures that
 * follow from a seed.
 */
#include "samples/sky.h"

#include <algorithm>
#include <cmath>

namespace sv::samples {

namespace {

// xorshift64*: fast, deterministic, good enough for pictures.
struct Rng {
  uint64_t s;
  // The generator would stay at zero for ever once its state is zero; the 1 added keeps seed 0
  // away from that.
  explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1Dull;
  }
  // The top 24 bits over 2^24, which a float holds exactly, so the result can be 0 but never 1.
  float uniform() { return static_cast<float>(next() >> 40) * (1.0f / 16777216.0f); }
  // Irwin-Hall with four terms: close enough to Gaussian for sensor noise.
  float gauss() {
    // Four uniforms sum to mean 2 and variance 1/3; subtracting 2 and multiplying by the square
    // root of 3 gives mean 0 and variance 1.
    float sum = uniform() + uniform() + uniform() + uniform();
    return (sum - 2.0f) * 1.7320508f;
  }
};

int channelOf(char c) {
  switch (c) {
    case 'R': return 0;
    case 'G': return 1;
    default: return 2;
  }
}

float weight(const float colour[3], int channel) {
  if (channel < 0) return 0.2126f * colour[0] + 0.7152f * colour[1] + 0.0722f * colour[2];
  return colour[channel];
}

}  // namespace

Scene makeScene(uint32_t width, uint32_t height, uint64_t seed) {
  Scene s;
  s.width = width;
  s.height = height;
  s.seed = seed;
  Rng rng(seed);
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  const float scale = std::max(w, h) / 1200.0f;

  // A nebula of a few overlapping clouds: red emission at the core, a bluish rim.
  const float cx = w * (0.42f + 0.16f * rng.uniform()), cy = h * (0.4f + 0.2f * rng.uniform());
  for (int i = 0; i < 9; ++i) {
    Blob b;
    b.x = cx + (rng.uniform() - 0.5f) * w * 0.35f;
    b.y = cy + (rng.uniform() - 0.5f) * h * 0.35f;
    b.sx = (0.04f + 0.10f * rng.uniform()) * w;
    b.sy = (0.03f + 0.08f * rng.uniform()) * h;
    b.angle = rng.uniform() * 3.14159f;
    b.amp = 0.003f + 0.008f * rng.uniform();
    bool red = i % 3 != 2;
    b.colour[0] = red ? 1.0f : 0.35f;
    b.colour[1] = red ? 0.35f : 0.75f;
    b.colour[2] = red ? 0.3f : 1.0f;
    s.blobs.push_back(b);
  }

  // Stars: many faint, few bright (a power law in flux).
  const size_t count = static_cast<size_t>(w * h / 1500.0f) + 60;
  for (size_t i = 0; i < count; ++i) {
    Star st;
    st.x = rng.uniform() * w;
    st.y = rng.uniform() * h;
    // The floor keeps pow finite when the draw is 0. A draw of 0.5 gives a flux of about 0.03;
    // below about 0.0013 the cap of 400 applies.
    float u = std::max(rng.uniform(), 1e-4f);
    st.flux = std::min(0.01f * std::pow(u, -1.6f), 400.0f);
    st.sigma = (1.1f + 0.4f * rng.uniform()) * std::max(1.0f, scale * 0.8f);
    float t = rng.uniform();  // colour temperature: red to blue
    st.colour[0] = 0.8f + 0.4f * (1.0f - t);
    st.colour[1] = 0.95f;
    st.colour[2] = 0.7f + 0.5f * t;
    s.stars.push_back(st);
  }
  return s;
}

std::vector<float> renderScene(const Scene& scene, int channel, const std::string& cfaPattern) {
  const uint32_t W = scene.width, H = scene.height;
  std::vector<float> img(static_cast<size_t>(W) * H);
  const bool cfa = cfaPattern.size() == 4;
  int map[4] = {channel, channel, channel, channel};
  if (cfa)
    for (int i = 0; i < 4; ++i) map[i] = channelOf(cfaPattern[static_cast<size_t>(i)]);

  // The nebula varies slowly: evaluate it on a coarse grid and interpolate.
  constexpr uint32_t kCell = 16;
  // One node past the last cell, because interpolation also reads the right and lower neighbours.
  // At W = 1200 there are 77 nodes, and x = 1199 reads nodes 74 and 75.
  const uint32_t gw = W / kCell + 2, gh = H / kCell + 2;
  std::vector<float> grid[3];
  for (int c = 0; c < 3; ++c) {
    if (!cfa && channel >= 0 && c != channel) continue;
    grid[c].assign(static_cast<size_t>(gw) * gh, 0.0f);
    for (uint32_t gy = 0; gy < gh; ++gy)
      for (uint32_t gx = 0; gx < gw; ++gx) {
        float x = static_cast<float>(gx * kCell), y = static_cast<float>(gy * kCell);
        float v = 0.0f;
        for (const Blob& b : scene.blobs) {
          float dx = x - b.x, dy = y - b.y;
          float ca = std::cos(b.angle), sa = std::sin(b.angle);
          float u = (dx * ca + dy * sa) / b.sx, t = (-dx * sa + dy * ca) / b.sy;
          v += b.amp * b.colour[c] * std::exp(-0.5f * (u * u + t * t));
        }
        grid[c][static_cast<size_t>(gy) * gw + gx] = v;
      }
  }
  auto nebula = [&](int c, uint32_t x, uint32_t y) {
    // A grey picture takes the nebula from the green plane, while its stars use the weighted sum
    // in weight().
    const std::vector<float>& g = grid[c < 0 ? 1 : c];
    if (g.empty()) return 0.0f;
    uint32_t gx = x / kCell, gy = y / kCell;
    float fx = static_cast<float>(x % kCell) / kCell, fy = static_cast<float>(y % kCell) / kCell;
    const float* r0 = &g[static_cast<size_t>(gy) * gw + gx];
    const float* r1 = r0 + gw;
    return (r0[0] * (1 - fx) + r0[1] * fx) * (1 - fy) + (r1[0] * (1 - fx) + r1[1] * fx) * fy;
  };

  // Seeded alike on each call, so different channels of one scene carry the same noise.
  Rng rng(scene.seed ^ 0xABCDEFull);
  for (uint32_t y = 0; y < H; ++y) {
    float* row = &img[static_cast<size_t>(y) * W];
    for (uint32_t x = 0; x < W; ++x) {
      int c = cfa ? map[(y & 1) * 2 + (x & 1)] : channel;
      float grad = 0.004f * static_cast<float>(x) / static_cast<float>(W);
      float sky = scene.background + grad;
      if (c == 2) sky *= 0.85f;
      row[x] = sky + nebula(c, x, y) + scene.noise * rng.gauss();
    }
  }

  if (scene.withStars)
    for (const Star& st : scene.stars) {
      // Bright stars need the wider box: at flux 400 and sigma 1.1 the light at 4 sigma is still
      // about 0.018, and cutting there would show a square edge.
      float reach = st.sigma * (st.flux > 5.0f ? 7.0f : 4.0f);
      int x0 = std::max(0, static_cast<int>(st.x - reach)),
          x1 = std::min<int>(static_cast<int>(W) - 1, static_cast<int>(st.x + reach));
      int y0 = std::max(0, static_cast<int>(st.y - reach)),
          y1 = std::min<int>(static_cast<int>(H) - 1, static_cast<int>(st.y + reach));
      // Divides by the area under the Gaussian, so a star's pixels add up to about its flux
      // whatever its sigma.
      float norm = st.flux / (6.2831853f * st.sigma * st.sigma);
      float inv = -0.5f / (st.sigma * st.sigma);
      for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
          int c = cfa ? map[(y & 1) * 2 + (x & 1)] : channel;
          float dx = static_cast<float>(x) + 0.5f - st.x, dy = static_cast<float>(y) + 0.5f - st.y;
          img[static_cast<size_t>(y) * W + static_cast<size_t>(x)] +=
              norm * weight(st.colour, c) * std::exp((dx * dx + dy * dy) * inv);
        }
    }

  // Comes last so overlapping stars add up in full before they saturate at 1, and negative noise
  // ends at 0.
  for (float& v : img) v = std::clamp(v, 0.0f, 1.0f);
  return img;
}

}  // namespace sv::samples
