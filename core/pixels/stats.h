// Background level and noise of an image, from a bounded, evenly thinned sample of
// the converted values the decoder reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sv {

struct ChannelStats {
  bool valid = false;   // the channel had samples
  float median = 0.0f;  // on the normalised scale of lo..hi
  float mad = 0.0f;     // median absolute deviation, normalised
  float sigma = 0.0f;   // mad scaled to a Gaussian standard deviation
  // An empty border (NaN and BLANK pixels, the fill of registration and mosaicking): the
  // channel's lowest value, held by a large share of the samples and far more of them than
  // the next value up. Left out of everything above, and of lo..hi.
  bool empty = false;
  float emptyLevel = 0.0f;  // normalised
  float emptyShare = 0.0f;  // of the samples
  // No spread (mad 0): the level that is to show black (the empty border, or else the
  // median itself) and the median of the values above it, which the stretch shows instead
  // of the background. sparse is false when nothing lies above.
  bool sparse = false;
  float floor = 0.0f;    // normalised
  float sources = 0.0f;  // normalised
};

// Steps between the first and last level of the stretch table (StretchLut::kEntries - 1).
constexpr unsigned kLevelSteps = 4095;

struct ImageStats {
  uint32_t channels = 0;
  ChannelStats channel[4];
  float lo = 0.0f;  // value that maps to 0 on the normalised scale
  float hi = 1.0f;  // value that maps to 1
  bool ok = false;  // at least one channel had samples
  // The noise is finer than one step of the stretch table: 32-bit integers, low-noise
  // frames and faint floats, whose values fill a sliver of the scale.
  bool fineNoise = false;
};

// The value at rank (from 0) of values in ascending order, as nth_element would leave it
// there, found by the values' bits with scratch as room; false, with out untouched, when
// the order has ties that bits cannot settle (NaN, negative zero) or rank is past the end.
bool rankedValue(const std::vector<float>& values, size_t rank, std::vector<uint32_t>& scratch,
                 float& out);

class StatCollector {
 public:
  static constexpr size_t kReservoir = 32768;      // samples kept per channel
  static constexpr uint32_t kMaxStride = 1048576;  // thinning stops doubling here

  // Collects min(channels, 4) channels; empties everything, so it may be reused.
  void init(unsigned channels);
  // Offers one row (or row piece) of one channel; ignored for count 0, null values or
  // a channel not collected.
  void addRow(unsigned channel, const float* values, size_t count);
  bool anySamples() const;
  // Statistics of the samples so far; the collector is left unchanged. ok is false
  // when nothing was collected.
  ImageStats finish() const;

  unsigned channels() const { return channels_; }
  // What a channel holds, for inspection (channel below 4).
  size_t sampleCount(unsigned channel) const { return samples_[channel].size(); }
  uint64_t seen(unsigned channel) const { return seen_[channel]; }
  uint32_t stride(unsigned channel) const { return stride_[channel]; }

 private:
  unsigned channels_ = 0;
  std::vector<float> samples_[4];
  uint64_t seen_[4] = {0, 0, 0, 0};
  uint32_t stride_[4] = {1, 1, 1, 1};
};

}  // namespace sv
