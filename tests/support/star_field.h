// Star fields with known stars for the measure tests, benchmarks and fuzz seeds: Gaussian or
// Moffat profiles, round or elongated, integrated over each pixel, on a sky with photon and
// read noise, in ADU of a 16-bit camera (gain 1 e-/ADU). The true half-flux radius comes
// from integrating the profile itself, not from the formulas the measures use.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/fits_writer.h"

namespace sv::test {

enum class Profile { Gaussian, Moffat };

struct Psf {
  Profile profile = Profile::Gaussian;
  double fwhm = 3.0;  // geometric mean of the axes' FWHM, pixels
  double beta = 3.0;  // Moffat's
  double eccentricity = 0.0;
  double angle = 0.0;  // major axis, radians from +x towards +y

  // FWHM along the axes: fwhm^2 = major * minor, minor / major = sqrt(1 - e^2).
  double major() const { return fwhm / std::pow(1.0 - eccentricity * eccentricity, 0.25); }
  double minor() const { return fwhm * std::pow(1.0 - eccentricity * eccentricity, 0.25); }
  // Value at offset (dx, dy) from the centre for a peak of 1.
  double at(double dx, double dy) const {
    const double c = std::cos(angle), s = std::sin(angle);
    const double p = dx * c + dy * s, q = -dx * s + dy * c;
    const double a = major(), b = minor();
    if (profile == Profile::Gaussian) {
      const double k = 4.0 * std::log(2.0);  // (x / (fwhm / 2))^2 * ln 2
      return std::exp(-k * (p * p / (a * a) + q * q / (b * b)));
    }
    const double w = std::sqrt(std::pow(2.0, 1.0 / beta) - 1.0) * 2.0;  // fwhm / alpha
    const double u = (p * w / a) * (p * w / a) + (q * w / b) * (q * w / b);
    return std::pow(1.0 + u, -beta);
  }
  // Radius the profile has fallen to ~1e-5 of its peak within.
  double reach() const {
    if (profile == Profile::Gaussian) return 2.0 * major();
    return major() * std::pow(1e5, 1.0 / (2.0 * beta)) /
           (2.0 * std::sqrt(std::pow(2.0, 1.0 / beta) - 1.0));
  }
  // Radius of the circle about the centre that holds half the flux, by integration.
  double halfFluxRadius() const {
    const int angles = 256;
    const double outer = reach() * 4.0;
    const int steps = 20000;
    std::vector<double> cum(steps + 1, 0.0);
    const double dr = outer / steps;
    for (int i = 0; i < steps; ++i) {
      const double r = (i + 0.5) * dr;
      double ring = 0.0;
      for (int k = 0; k < angles; ++k) {
        const double t = (k + 0.5) * 2.0 * M_PI / angles;
        ring += at(r * std::cos(t), r * std::sin(t));
      }
      cum[i + 1] = cum[i] + ring * (2.0 * M_PI / angles) * r * dr;
    }
    const double half = cum[steps] / 2.0;
    for (int i = 0; i < steps; ++i)
      if (cum[i + 1] >= half) return (i + (half - cum[i]) / (cum[i + 1] - cum[i])) * dr;
    return outer;
  }
  // Flux of a peak of 1, by integration over the same reach.
  double unitFlux() const {
    double sum = 0.0;
    const double r = reach() * 2.0, step = 0.05;
    for (double y = -r; y <= r; y += step)
      for (double x = -r; x <= r; x += step) sum += at(x, y);
    return sum * step * step;
  }
};

struct TrueStar {
  double x = 0.0, y = 0.0;  // picture coordinates: pixel (i, j) covers [i, i + 1) x [j, j + 1)
  double peak = 0.0;        // ADU above the sky, of the continuous profile
  double snr = 0.0;         // peak over the sky's noise
};

struct FieldSpec {
  uint32_t width = 512, height = 512;
  Psf psf;
  uint32_t stars = 100;
  double sky = 800.0;                   // ADU (= electrons)
  double readNoise = 5.0;               // electrons
  double minSnr = 5.0, maxSnr = 300.0;  // peak SNR, log-uniform between
  uint32_t seed = 1;
  uint32_t margin = 0;  // keep stars this far from the edges
};

struct StarField {
  uint32_t width = 0, height = 0;
  std::vector<float> adu;  // row-major, top row first
  std::vector<TrueStar> stars;
  double skySigma = 0.0;
};

// Adds one star's pixel-integrated profile to adu (5 x 5 points a pixel near the core).
inline void addStar(std::vector<float>& adu, uint32_t w, uint32_t h, const Psf& psf,
                    const TrueStar& s) {
  const double reach = psf.reach();
  const double core = psf.major() * 1.5 + 1.5;
  const int64_t x0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(s.x - reach)));
  const int64_t x1 = std::min<int64_t>(w - 1, static_cast<int64_t>(std::floor(s.x + reach)));
  const int64_t y0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(s.y - reach)));
  const int64_t y1 = std::min<int64_t>(h - 1, static_cast<int64_t>(std::floor(s.y + reach)));
  for (int64_t y = y0; y <= y1; ++y)
    for (int64_t x = x0; x <= x1; ++x) {
      const double dx = static_cast<double>(x) + 0.5 - s.x, dy = static_cast<double>(y) + 0.5 - s.y;
      double v = 0.0;
      if (dx * dx + dy * dy < core * core) {
        for (int j = 0; j < 5; ++j)
          for (int i = 0; i < 5; ++i) v += psf.at(dx + (i - 2) * 0.2, dy + (j - 2) * 0.2);
        v /= 25.0;
      } else {
        v = psf.at(dx, dy);
      }
      adu[static_cast<size_t>(y) * w + static_cast<size_t>(x)] += static_cast<float>(s.peak * v);
    }
}

// Noise on signal: photon noise of sky + stars and read noise, as Gaussians.
inline void addNoise(std::vector<float>& adu, double readNoise, std::mt19937& rng) {
  std::normal_distribution<double> unit(0.0, 1.0);
  for (float& v : adu) {
    const double var = std::max(0.0, static_cast<double>(v)) + readNoise * readNoise;
    v = static_cast<float>(static_cast<double>(v) + std::sqrt(var) * unit(rng));
  }
}

inline StarField makeStarField(const FieldSpec& spec) {
  StarField f;
  f.width = spec.width;
  f.height = spec.height;
  f.adu.assign(size_t{spec.width} * spec.height, static_cast<float>(spec.sky));
  f.skySigma = std::sqrt(spec.sky + spec.readNoise * spec.readNoise);
  std::mt19937 rng(spec.seed);
  std::uniform_real_distribution<double> ux(spec.margin, spec.width - spec.margin);
  std::uniform_real_distribution<double> uy(spec.margin, spec.height - spec.margin);
  std::uniform_real_distribution<double> ul(std::log(spec.minSnr), std::log(spec.maxSnr));
  for (uint32_t i = 0; i < spec.stars; ++i) {
    TrueStar s;
    s.x = ux(rng);
    s.y = uy(rng);
    s.snr = std::exp(ul(rng));
    s.peak = s.snr * f.skySigma;
    f.stars.push_back(s);
    addStar(f.adu, f.width, f.height, spec.psf, s);
  }
  addNoise(f.adu, spec.readNoise, rng);
  return f;
}

inline uint16_t clampAdu(float v) {
  return static_cast<uint16_t>(std::clamp(std::lround(v), 0L, 65535L));
}

// A 16-bit FITS file (BITPIX 16, BZERO 32768) of the field; extra cards from cards.
template <typename Cards>
std::vector<uint8_t> starFieldFits(const StarField& f, Cards&& cards) {
  std::vector<uint16_t> samples(f.adu.size());
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = clampAdu(f.adu[i]);
  return fitsOfU16(f.width, f.height, samples, cards);
}
inline std::vector<uint8_t> starFieldFits(const StarField& f) {
  return starFieldFits(f, [](FitsWriter&) {});
}

// The field seen through an RGGB filter mosaic: each pixel keeps its colour's share.
inline StarField mosaicked(const StarField& f, double red, double green, double blue) {
  StarField m = f;
  for (uint32_t y = 0; y < f.height; ++y)
    for (uint32_t x = 0; x < f.width; ++x) {
      const double share =
          (y & 1) == 0 ? ((x & 1) == 0 ? red : green) : ((x & 1) == 0 ? green : blue);
      float& v = m.adu[size_t{y} * f.width + x];
      v = static_cast<float>(static_cast<double>(v) * share);
    }
  return m;
}

}  // namespace sv::test
