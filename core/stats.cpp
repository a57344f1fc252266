#include "core/stats.h"

#include <algorithm>
#include <cmath>

#include "core/alloc.h"

namespace sv {
namespace {

constexpr float kMadToSigma = 1.4826f;  // MAD of Gaussian noise times this is its sigma

// Copies that fail to allocate leave the copy empty; the caller treats it as no data.
bool copyOf(const std::vector<float>& from, std::vector<float>& to) {
  if (tryAssignRange(to, from.begin(), from.end())) return true;
  to.clear();
  return false;
}

// A total order with NaN last: std::sort needs one, and a NaN fed in by a caller must
// not send it out of bounds.
// A closure rather than a function, so that the sorts inline the comparison.
constexpr auto lessNanLast = [](float a, float b) { return a < b || (a == a && b != b); };

}  // namespace

void StatCollector::init(unsigned channels) {
  channels_ = channels < 4 ? channels : 4;
  for (unsigned c = 0; c < 4; ++c) {
    samples_[c].clear();
    // Without the room, addRow asks for it again, or drops the samples it cannot keep.
    if (c < channels_) (void)tryReserve(samples_[c], kReservoir);
    seen_[c] = 0;
    stride_[c] = 1;
  }
}

void StatCollector::addRow(unsigned channel, const float* values, size_t count) {
  if (count == 0 || values == nullptr || channel >= channels_) return;
  std::vector<float>& res = samples_[channel];
  uint32_t& stride = stride_[channel];
  for (size_t i = 0; i < count; i += stride) {
    // The reservoir never holds more than kReservoir entries, so with that much room
    // push_back cannot allocate.
    if (res.size() == res.capacity() && !tryReserve(res, kReservoir)) break;
    res.push_back(values[i]);
    if (res.size() >= kReservoir) {
      // Keep every second entry and take every second value from now on: the density
      // stays even over everything read so far.
      size_t kept = 0;
      for (size_t j = 0; j < res.size(); j += 2) res[kept++] = res[j];
      res.resize(kept);
      if (stride < kMaxStride) stride *= 2;
    }
  }
  seen_[channel] += count;
}

bool StatCollector::anySamples() const {
  for (unsigned c = 0; c < channels_; ++c)
    if (!samples_[c].empty()) return true;
  return false;
}

ImageStats StatCollector::finish() const {
  ImageStats st;
  st.channels = channels_;
  if (!anySamples()) return st;

  float lowest = 1e30f, highest = -1e30f;
  size_t total = 0;
  std::vector<float> copies[4];
  for (unsigned c = 0; c < channels_; ++c) {
    for (float v : samples_[c]) {
      // Comparisons with NaN are false, so NaN never moves the extremes.
      if (v < lowest) lowest = v;
      if (v > highest) highest = v;
    }
    if (!copyOf(samples_[c], copies[c])) continue;
    total += copies[c].size();
  }
  if (total == 0) return st;

  // Only single ranks are needed (percentiles, medians), so each is selected with
  // nth_element instead of sorting everything: the same values in linear time.
  if (highest <= 1.001f && lowest >= -0.001f) {
    st.lo = 0.0f;
    st.hi = 1.0f;
  } else {
    std::vector<float> all;
    if (!tryReserve(all, total)) return st;
    for (unsigned c = 0; c < channels_; ++c) all.insert(all.end(), copies[c].begin(), copies[c].end());
    const double last = static_cast<double>(all.size() - 1);
    const auto loAt = all.begin() + static_cast<std::ptrdiff_t>(last * 0.001);
    const auto hiAt = all.begin() + static_cast<std::ptrdiff_t>(last * 0.999);
    std::nth_element(all.begin(), hiAt, all.end(), lessNanLast);
    // Everything before hiAt now ranks below it, so the lower rank is found there.
    if (loAt < hiAt) std::nth_element(all.begin(), loAt, hiAt, lessNanLast);
    st.lo = *loAt;
    st.hi = *hiAt;
    if (!(st.hi > st.lo)) {
      st.lo = lowest;
      st.hi = highest;
    }
  }
  const float range = st.hi - st.lo;
  const float inv = range > 0.0f ? 1.0f / range : 0.0f;

  for (unsigned c = 0; c < channels_; ++c) {
    std::vector<float>& s = copies[c];
    if (s.empty()) continue;
    const auto mid = s.begin() + static_cast<std::ptrdiff_t>(s.size() / 2);
    std::nth_element(s.begin(), mid, s.end(), lessNanLast);
    const float m = *mid;
    // The copy is not needed any more: it becomes the deviations.
    for (float& v : s) v = std::fabs(v - m);
    std::nth_element(s.begin(), mid, s.end(), lessNanLast);
    const float d = *mid;
    ChannelStats& cs = st.channel[c];
    cs.valid = true;
    cs.median = (m - st.lo) * inv;
    cs.mad = d * inv;
    cs.sigma = cs.mad * kMadToSigma;
  }
  st.ok = true;
  return st;
}

}  // namespace sv
