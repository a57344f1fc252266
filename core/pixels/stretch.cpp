#include "core/pixels/stretch.h"

#include <cmath>

namespace sv {
namespace {

// Single-precision constants of the attenuation ramp, from m = 0.02 to m = 0.1 on a
// logarithmic scale.
constexpr float kRampLow = 0.02f;
constexpr float kRampHigh = 0.1f;
constexpr float kNegLnRampLow = 3.912023f;  // -ln 0.02
constexpr float kLnRampSpan = 1.609438f;    // ln 5

inline float clamp01(float v) {
  return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

// 1 for strong stretches (small m), 0 for gentle ones, smooth in between.
float rampWeight(float m) {
  if (m <= kRampLow) return 1.0f;
  if (m >= kRampHigh) return 0.0f;
  const float t = (std::log(m) + kNegLnRampLow) / kLnRampSpan;
  return 1.0f - t * t * (3.0f - 2.0f * t);
}

struct Transfer {
  float shadows = 0.0f, midtones = 0.5f, highlights = 1.0f;
};

Transfer transferFor(float median, float sigma, const StretchOptions& o) {
  const float clip = o.shadowsClip, target = o.targetBackground, strength = o.attenuation;
  float c0 = 0.0f, c1 = 1.0f, m = 0.5f, w = 0.0f;
  bool attenuate = true;
  if (median <= 0.5f) {
    c0 = clamp01(median + clip * sigma);
    c1 = 1.0f;
    const float d = median - c0;
    if (d <= 0.0f) {
      m = 0.0f;
      attenuate = false;
    } else if (target <= 0.0f || d >= 1.0f) {
      m = 1.0f;
      w = 0.0f;
    } else {
      m = mtf(target, d);
      w = rampWeight(m);
    }
  } else {
    c0 = 0.0f;
    c1 = clamp01(median - clip * sigma);
    const float d = c1 - median;
    m = 1.0f - (d > 0.0f ? mtf(target, d) : 0.0f);
    w = rampWeight(m);
  }
  if (attenuate && strength > 0.0f) {
    const float p = clamp01(1.0f - strength * (1.0f - w));
    if (p < 1.0f) {
      const float x = m < 0.5f ? m : 1.0f - m;
      const float f = std::pow(x, p) * std::exp2(-(1.0f - p));
      m = m < 0.5f ? f : 1.0f - f;
      c0 = c0 * p;
      c1 = 1.0f - (1.0f - c1) * p;
    }
  }
  Transfer t;
  if (c1 <= c0) return t;
  t.shadows = c0;
  t.midtones = m;
  t.highlights = c1;
  return t;
}

// A frame without spread (count maps, masks, sparse 8-bit frames): its black level at
// black and the median of what lies above at the target grey, never darker than linear.
// Strong by nature, so never pulled back towards linear.
Transfer sparseTransferFor(float floor, float sources, const StretchOptions& o) {
  Transfer t;
  const float c0 = clamp01(floor);
  const float d = sources - c0;
  if (!(d > 0.0f) || !(c0 < 1.0f)) return t;
  const float m = d < 1.0f ? mtf(o.targetBackground, d) : 0.5f;
  t.shadows = c0;
  t.midtones = m < 0.5f ? m : 0.5f;
  return t;
}

// Whether the transfer of median and sigma would be pulled back towards linear: data that
// are no faint sky.
bool softened(float median, float sigma, const StretchOptions& o) {
  if (!(o.attenuation > 0.0f) || median > 0.5f) return false;
  const float c0 = clamp01(median + o.shadowsClip * sigma);
  const float d = median - c0;
  if (!(d > 0.0f)) return false;  // no stretch at all, nothing to pull back
  if (o.targetBackground <= 0.0f || d >= 1.0f) return true;
  return clamp01(1.0f - o.attenuation * (1.0f - rampWeight(mtf(o.targetBackground, d)))) < 1.0f;
}

// Mostly empty (at least half the samples): what is left are sources rather than a sky.
constexpr float kMostlyEmpty = 0.5f;

// A channel that is mostly empty and whose data are no faint sky is shown as a sparse one:
// the empty level at black, the data's median at the target grey.
ChannelStats sourcesOverEmpty(const ChannelStats& cs, const StretchOptions& o) {
  ChannelStats out = cs;
  if (cs.empty && cs.emptyShare >= kMostlyEmpty && softened(cs.median, cs.sigma, o)) {
    out.sparse = true;
    out.floor = cs.emptyLevel;
    out.sources = cs.median;
  }
  return out;
}

void store(StretchParams& p, unsigned c, const Transfer& t) {
  p.shadows[c] = t.shadows;
  p.midtones[c] = t.midtones;
  p.highlights[c] = t.highlights;
}

// The sparse transfer of every channel that has one, linked from their averages as the
// normal one is; false when no channel has one.
bool sparseStretch(const ImageStats& stats, const StretchOptions& options, unsigned n,
                   StretchParams& p) {
  float floorSum = 0.0f, sourceSum = 0.0f;
  unsigned sparse = 0;
  for (unsigned c = 0; c < n; ++c) {
    const ChannelStats& cs = stats.channel[c];
    if (!cs.valid || !cs.sparse) continue;
    floorSum += cs.floor;
    sourceSum += cs.sources;
    ++sparse;
  }
  if (sparse == 0) return false;
  if (options.linked) {
    const float count = static_cast<float>(sparse);
    const Transfer t = sparseTransferFor(floorSum / count, sourceSum / count, options);
    for (unsigned c = 0; c < 4; ++c) store(p, c, t);
  } else {
    for (unsigned c = 0; c < n; ++c) {
      const ChannelStats& cs = stats.channel[c];
      store(p, c,
            cs.valid && cs.sparse ? sparseTransferFor(cs.floor, cs.sources, options) : Transfer{});
    }
  }
  return true;
}

}  // namespace

float mtf(float m, float x) {
  if (!(x > 0.0f)) return 0.0f;
  if (m <= 0.0f) return 1.0f;
  if (x >= 1.0f) return 1.0f;
  if (m >= 1.0f) return 0.0f;
  if (m == 0.5f) return x;
  const float d = (2.0f * m - 1.0f) * x - m;
  if (d == 0.0f) return x;
  return (m - 1.0f) * x / d;
}

float attenuationWeight(float m, float strength) {
  if (strength <= 0.0f) return 1.0f;
  return clamp01(1.0f - strength * (1.0f - rampWeight(m)));
}

StretchParams computeAutoStretch(const ImageStats& stats, const StretchOptions& options) {
  StretchParams p;
  p.linked = options.linked;
  p.lo = stats.lo;
  p.hi = stats.hi;
  p.exact = stats.fineNoise;
  const unsigned n = stats.channels < 4 ? stats.channels : 4;

  bool anyNoise = false;
  for (unsigned c = 0; c < n; ++c)
    if (stats.channel[c].valid && stats.channel[c].sigma > 0.0f) anyNoise = true;
  // Every channel mostly empty around sources: those are stretched as a sparse frame's.
  ImageStats sources = stats;
  bool overEmpty = n > 0 && stats.ok && options.enabled;
  for (unsigned c = 0; c < n && overEmpty; ++c) {
    if (!stats.channel[c].valid) continue;
    sources.channel[c] = sourcesOverEmpty(stats.channel[c], options);
    overEmpty = sources.channel[c].sparse;
  }
  if (overEmpty && anyNoise && sparseStretch(sources, options, n, p)) {
    p.exact = true;
    return p;
  }
  if (n == 0 || !stats.ok || !options.enabled ||
      (!anyNoise && !sparseStretch(stats, options, n, p))) {
    p.identity = true;
    p.exact = false;
    return p;
  }
  if (!anyNoise) {
    // Counts a few apart are a sliver of the scale: every value is evaluated.
    p.exact = true;
    return p;
  }

  if (options.linked) {
    float medianSum = 0.0f, sigmaSum = 0.0f;
    unsigned valid = 0;
    for (unsigned c = 0; c < n; ++c) {
      if (!stats.channel[c].valid) continue;
      medianSum += stats.channel[c].median;
      sigmaSum += stats.channel[c].sigma;
      ++valid;
    }
    const float count = static_cast<float>(valid);
    const Transfer t = transferFor(medianSum / count, sigmaSum / count, options);
    for (unsigned c = 0; c < 4; ++c) store(p, c, t);
  } else {
    for (unsigned c = 0; c < n; ++c) {
      const ChannelStats& cs = stats.channel[c];
      store(p, c,
            cs.valid ? transferFor(cs.median, cs.sigma, options) : Transfer{0.0f, 0.5f, 1.0f});
    }
  }
  return p;
}

float StretchTransfer::level(float x) const {
  return mtf(midtones, clamp01((x - shadows) * scale));
}

void StretchLut::build(const StretchParams& params, unsigned channel) {
  lo = params.lo;
  const float range = params.hi - params.lo;
  invRange = range > 0.0f ? 1.0f / range : 0.0f;
  exact = false;
  constexpr float kLast = static_cast<float>(kEntries - 1);
  if (params.identity) {
    for (unsigned i = 0; i < kEntries; ++i) table[i] = static_cast<float>(i) / kLast;
    return;
  }
  const unsigned c = (params.linked || channel > 3) ? 0 : channel;
  const float c0 = params.shadows[c], m = params.midtones[c], c1 = params.highlights[c];
  const float k = c1 - c0 > 0.0f ? 1.0f / (c1 - c0) : 0.0f;
  transfer = StretchTransfer{c0, m, k};
  exact = params.exact;
  for (unsigned i = 0; i < kEntries; ++i) table[i] = transfer.level(static_cast<float>(i) / kLast);
}

float StretchLut::lookup(float v) const {
  const float x = (v - lo) * invRange;
  // Written so that NaN takes the first branch: it must never reach the conversion.
  if (!(x > 0.0f)) return table[0];
  if (x >= 1.0f) return table[kEntries - 1];
  if (exact) return transfer.level(x);
  const int i = static_cast<int>(x * static_cast<float>(kEntries - 1) + 0.5f);
  if (i <= 0) return table[0];
  if (i >= static_cast<int>(kEntries)) return table[kEntries - 1];
  return table[i];
}

float effectivePeakBlend(const StretchParams& params, unsigned channels, float blend) {
  if (params.identity) return 0.0f;
  float mean = params.midtones[0];
  if (channels != 0 && !params.linked) {
    const unsigned n = channels < 4 ? channels : 4;
    float sum = 0.0f;
    for (unsigned c = 0; c < n; ++c) sum += params.midtones[c];
    mean = sum / static_cast<float>(n);
  }
  const float f = clamp01(1.0f - 2.0f * mean);
  return clamp01(blend * f * f * f);
}

}  // namespace sv
