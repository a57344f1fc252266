// Synthetic frames for decode tests: linear skies (dark background, Gaussian noise, stars,
// a faint extended blob), coloured scenes and their colour-filter mosaics, and the bytes
// and descriptions that carry them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/image/image_desc.h"
#include "tests/support/fits_writer.h"

namespace sv::test {

// Planar linear values, 0 black .. 1 white.
struct Frame {
  uint32_t width = 0, height = 0, channels = 1;
  std::vector<float> values;

  Frame() = default;
  Frame(uint32_t w, uint32_t h, uint32_t c = 1, float fill = 0.0f)
      : width(w), height(h), channels(c), values(size_t{w} * h * c, fill) {}
  float& at(uint32_t c, uint32_t x, uint32_t y) {
    return values[(size_t{c} * height + y) * width + x];
  }
  float at(uint32_t c, uint32_t x, uint32_t y) const {
    return values[(size_t{c} * height + y) * width + x];
  }
};

struct Star {
  float x, y, peak, sigma;
};

struct SkyModel {
  float background = 0.02f;
  float noise = 0.003f;
  std::vector<Star> stars;
  float blobPeak = 0.01f;  // faint extended object at the centre
  float blobSigma = 0.0f;  // 0: a sixth of the shorter side
  uint32_t seed = 7;
};

inline Frame linearSky(uint32_t w, uint32_t h, const SkyModel& model) {
  Frame f(w, h);
  std::mt19937 rng(model.seed);
  std::normal_distribution<float> gauss(0.0f, model.noise);
  const float blobSigma =
      model.blobSigma > 0 ? model.blobSigma : static_cast<float>(std::min(w, h)) / 6.0f;
  const float cx = static_cast<float>(w) / 2.0f, cy = static_cast<float>(h) / 2.0f;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const float dx = static_cast<float>(x) - cx, dy = static_cast<float>(y) - cy;
      float v = model.background + gauss(rng) +
                model.blobPeak * std::exp(-(dx * dx + dy * dy) / (2 * blobSigma * blobSigma));
      for (const Star& s : model.stars) {
        const float sx = static_cast<float>(x) - s.x, sy = static_cast<float>(y) - s.y;
        v += s.peak * std::exp(-(sx * sx + sy * sy) / (2 * s.sigma * s.sigma));
      }
      f.at(0, x, y) = std::clamp(v, 0.0f, 1.0f);
    }
  return f;
}

// A grey sky with the first `stars` of three stars at fixed places and a blob in the middle.
inline Frame starrySky(uint32_t w, uint32_t h, size_t stars, uint32_t seed = 7, float blob = 0.01f,
                       float blobSigma = 0.0f) {
  const auto fw = static_cast<float>(w), fh = static_cast<float>(h);
  SkyModel scene;
  scene.seed = seed;
  scene.blobPeak = blob;
  scene.blobSigma = blobSigma;
  const Star places[3] = {{fw * 0.3f, fh * 0.4f, 0.8f, 1.5f},
                          {fw * 0.7f, fh * 0.2f, 0.5f, 1.2f},
                          {fw * 0.5f, fh * 0.7f, 0.9f, 2.0f}};
  scene.stars.assign(places, places + std::min<size_t>(stars, 3));
  return linearSky(w, h, scene);
}

// Three planes: a grey sky with a small red nebula in the middle (small, so that it leaves
// the red background level alone).
inline Frame redNebula(uint32_t w, uint32_t h, size_t stars) {
  Frame rgb(w, h, 3);
  const Frame planes[3] = {starrySky(w, h, stars, 1, 0.08f, 25.0f), starrySky(w, h, stars, 2, 0.0f),
                           starrySky(w, h, stars, 3, 0.0f)};
  for (uint32_t c = 0; c < 3; ++c)
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) rgb.at(c, x, y) = planes[c].at(0, x, y);
  return rgb;
}

// One channel whose samples follow the colour of the scene under each filter of the 2x2
// pattern (in file order: pattern[0] is row 0 column 0).
inline Frame mosaicOf(const Frame& rgb, const std::string& pattern) {
  Frame m(rgb.width, rgb.height);
  for (uint32_t y = 0; y < rgb.height; ++y)
    for (uint32_t x = 0; x < rgb.width; ++x) {
      const char filter = pattern[(y & 1) * 2 + (x & 1)];
      const uint32_t c = filter == 'R' ? 0 : filter == 'G' ? 1 : 2;
      m.at(0, x, y) = rgb.at(c, x, y);
    }
  return m;
}

// Rows in reverse order, as a bottom-up file stores the picture.
inline Frame flippedRows(const Frame& f) {
  Frame out(f.width, f.height, f.channels);
  for (uint32_t c = 0; c < f.channels; ++c)
    for (uint32_t y = 0; y < f.height; ++y)
      for (uint32_t x = 0; x < f.width; ++x) out.at(c, x, y) = f.at(c, x, f.height - 1 - y);
  return out;
}

inline uint16_t toU16(float v) {
  return static_cast<uint16_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 65535.0f));
}
inline uint8_t toU8(float v) {
  return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

// Raw sample bytes of a frame: UInt8, UInt16 or Float32, planar or interleaved.
inline std::vector<uint8_t> encodeFrame(const Frame& f, SampleFormat format, bool bigEndian,
                                        bool interleaved = false) {
  const unsigned bps = bytesPerSample(format);
  std::vector<uint8_t> out(f.values.size() * bps);
  const size_t plane = size_t{f.width} * f.height;
  for (uint32_t c = 0; c < f.channels; ++c)
    for (size_t i = 0; i < plane; ++i) {
      const float v = f.values[c * plane + i];
      const size_t index = interleaved ? i * f.channels + c : c * plane + i;
      uint8_t b[4] = {0, 0, 0, 0};
      if (format == SampleFormat::UInt8) {
        b[0] = toU8(v);
      } else if (format == SampleFormat::UInt16) {
        const uint16_t u = toU16(v);
        memcpy(b, &u, 2);
      } else {
        memcpy(b, &v, 4);
      }
      for (unsigned j = 0; j < bps; ++j) out[index * bps + j] = bigEndian ? b[bps - 1 - j] : b[j];
    }
  return out;
}

// A description of raw bytes at `position` of a reader, as a header reader would leave it
// (XISF's natural scale for integers, 1 and 0 for floats).
inline ImageDesc describeFrame(const Frame& f, SampleFormat format, bool bigEndian,
                               uint64_t position = 0) {
  ImageDesc desc;
  desc.container = Container::Xisf;
  PixelBlock& b = desc.image;
  b.width = f.width;
  b.height = f.height;
  b.channels = f.channels;
  b.sampleFormat = format;
  b.colorSpace = f.channels >= 3 ? ColorSpace::RGB : ColorSpace::Gray;
  b.byteOrder = bigEndian ? 1 : 0;
  b.location = Location::Attachment;
  b.position = position;
  b.size = uint64_t{f.width} * f.height * f.channels * bytesPerSample(format);
  naturalScale(format, b.scale, b.offset);
  return desc;
}

// A 16-bit FITS file of a one-channel frame, stored the usual way: BITPIX 16 with BZERO
// 32768. Extra header cards come from `cards`.
template <typename Cards>
std::vector<uint8_t> fitsU16(const Frame& f, Cards&& cards) {
  std::vector<uint16_t> samples(f.values.size());
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = toU16(f.values[i]);
  return fitsOfU16(f.width, f.height, samples, cards);
}
inline std::vector<uint8_t> fitsU16(const Frame& f) {
  return fitsU16(f, [](FitsWriter&) {});
}

}  // namespace sv::test
