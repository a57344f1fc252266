// Automatic screen-transfer stretch: shadows, midtones and highlights per channel,
// derived from the background statistics, and the lookup tables that apply it.
#pragma once

#include <cstdint>

#include "core/pixels/stats.h"

namespace sv {

struct StretchOptions {
  float shadowsClip = -2.8f;       // shadows point in noise sigmas from the median
  float targetBackground = 0.25f;  // grey level at which the median appears
  bool linked = true;              // one transfer from the channel averages
  bool enabled = true;
  float attenuation = 1.0f;  // how far a weak stretch falls back to linear (0 = never)
};

struct StretchParams {
  float shadows[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  float midtones[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  float highlights[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  bool linked = true;
  bool identity = false;  // no stretch: linear display over lo..hi
  bool exact = false;     // the noise is finer than a table step: evaluate every value
  float lo = 0.0f;
  float hi = 1.0f;
};

// One channel's transfer on the normalised scale: shadows clipped, midtones applied.
struct StretchTransfer {
  float shadows = 0.0f;
  float midtones = 0.5f;
  float scale = 1.0f;  // 1 / (highlights - shadows), 0 when they meet
  float level(float x) const;
};

struct StretchLut {
  static constexpr unsigned kEntries = kLevelSteps + 1;

  float table[kEntries] = {};  // output level for the input level i / 4095
  float lo = 0.0f;
  float invRange = 1.0f;
  // Set for noise finer than a table step: values between the entries are computed, since
  // the whole background would otherwise fall on one or two of them.
  bool exact = false;
  StretchTransfer transfer;

  // Fills the table for one channel (entry 0 when linked or channel > 3).
  void build(const StretchParams& params, unsigned channel);
  // Output level of a raw value: anything not above lo (NaN included) gives table[0].
  float lookup(float v) const;
};

// Midtones transfer: mtf(m, m) = 0.5; m below 0.5 brightens.
float mtf(float m, float x);
// Factor by which a stretch of midtones m is pulled back towards linear.
float attenuationWeight(float m, float strength);
StretchParams computeAutoStretch(const ImageStats& stats, const StretchOptions& options);
// How strongly the reducer mixes in the brightest value of each cell.
float effectivePeakBlend(const StretchParams& params, unsigned channels, float blend);

}  // namespace sv
