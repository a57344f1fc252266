#include "core/pixels/stats.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/base/alloc.h"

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

// Keys that order as the values do, when that order is total: false for a NaN, and for a
// negative zero, which equals +0 so that nth_element could have answered with either.
bool orderKeys(const std::vector<float>& values, std::vector<uint32_t>& keys) {
  if (!tryResize(keys, values.size())) return false;
  bool plain = true;
  for (size_t i = 0; i < values.size(); ++i) {
    const auto bits = std::bit_cast<uint32_t>(values[i]);
    plain &= (bits & 0x7FFFFFFFu) <= 0x7F800000u && bits != 0x80000000u;
    keys[i] = bits ^ ((bits >> 31) ? 0xFFFFFFFFu : 0x80000000u);
  }
  return plain;
}

// The key of the given rank, by histograms of its digits, narrowing to the bucket that
// holds the rank each time: linear, where nth_element slows down on the many equal
// samples of integer data. keys is used up.
float keyAtRank(std::vector<uint32_t>& keys, size_t rank) {
  size_t m = keys.size();
  for (const uint32_t shift : {21u, 10u, 0u}) {
    const uint32_t mask = shift ? 0x7FFu : 0x3FFu;
    uint32_t count[2048] = {};
    for (size_t i = 0; i < m; ++i) ++count[(keys[i] >> shift) & mask];
    uint32_t bucket = 0;
    while (rank >= count[bucket]) rank -= count[bucket++];
    size_t kept = 0;
    for (size_t i = 0; i < m; ++i)
      if (((keys[i] >> shift) & mask) == bucket) keys[kept++] = keys[i];
    m = kept;
  }
  const uint32_t key = keys[0];
  return std::bit_cast<float>(key ^ ((key >> 31) ? 0x80000000u : 0xFFFFFFFFu));
}

// The range levels are measured on: 0..1 for samples on the display scale, else the 0.1
// and 99.9 percentiles of every channel's samples together, or their extremes when those
// coincide. False, with lo and hi untouched, when the samples cannot be gathered. Only
// single ranks are needed (here and for the medians), so each is selected rather than
// everything sorted: the same values in linear time.
bool levelRange(const std::vector<float> (&copies)[4], unsigned channels, size_t total,
                float lowest, float highest, std::vector<uint32_t>& scratch, float& lo, float& hi) {
  if (highest <= 1.001f && lowest >= -0.001f) {
    lo = 0.0f;
    hi = 1.0f;
    return true;
  }
  std::vector<float> all;
  if (!tryReserve(all, total)) return false;
  for (unsigned c = 0; c < channels; ++c) all.insert(all.end(), copies[c].begin(), copies[c].end());
  const double last = static_cast<double>(all.size() - 1);
  const auto loRank = static_cast<size_t>(last * 0.001), hiRank = static_cast<size_t>(last * 0.999);
  if (!rankedValue(all, loRank, scratch, lo) || !rankedValue(all, hiRank, scratch, hi)) {
    const auto loAt = all.begin() + static_cast<std::ptrdiff_t>(loRank);
    const auto hiAt = all.begin() + static_cast<std::ptrdiff_t>(hiRank);
    std::nth_element(all.begin(), hiAt, all.end(), lessNanLast);
    // Everything before hiAt now ranks below it, so the lower rank is found there.
    if (loAt < hiAt) std::nth_element(all.begin(), loAt, hiAt, lessNanLast);
    lo = *loAt;
    hi = *hiAt;
  }
  if (!(hi > lo)) {
    lo = lowest;
    hi = highest;
  }
  return true;
}

// The median of samples and the median of their absolute deviations from it; samples
// become the deviations.
void medianAndDeviation(std::vector<float>& s, std::vector<uint32_t>& scratch, float& m, float& d) {
  const auto mid = s.begin() + static_cast<std::ptrdiff_t>(s.size() / 2);
  if (!rankedValue(s, s.size() / 2, scratch, m)) {
    std::nth_element(s.begin(), mid, s.end(), lessNanLast);
    m = *mid;
  }
  for (float& v : s) v = std::fabs(v - m);
  if (!rankedValue(s, s.size() / 2, scratch, d)) {
    std::nth_element(s.begin(), mid, s.end(), lessNanLast);
    d = *mid;
  }
}

// What an empty border asks of a channel's lowest value: at least 1 in kEmptyShare of the
// samples, kEmptyIsolation times as many as the next value up (noise never piles up so on
// one level, a clipped sky's next level is nearly as full), and data beside it.
constexpr size_t kEmptyShare = 20;
constexpr size_t kEmptyIsolation = 4;
constexpr size_t kMinDataSamples = 16;

// The channel's empty value and how many samples hold it; false when it has none.
bool findEmpty(const std::vector<float>& s, float& value, size_t& count) {
  if (s.size() < kMinDataSamples) return false;
  float lowest = 0.0f;
  bool any = false;
  for (float v : s)
    if (v == v && (!any || v < lowest)) {
      lowest = v;
      any = true;
    }
  if (!any) return false;
  size_t n = 0;
  float next = lowest;
  bool above = false;
  for (float v : s) {
    if (v == lowest)
      ++n;
    else if (v > lowest && (!above || v < next)) {
      next = v;
      above = true;
    }
  }
  if (!above || n * kEmptyShare < s.size() || s.size() - n < kMinDataSamples ||
      (s.size() - n) * 100 < s.size())
    return false;
  size_t nextCount = 0;
  for (float v : s) nextCount += v == next;
  if (n < kEmptyIsolation * nextCount) return false;
  value = lowest;
  count = n;
  return true;
}

// The median of the samples above level (NaN left out); false when there are none.
bool medianAbove(const std::vector<float>& samples, float level, std::vector<uint32_t>& scratch,
                 float& out) {
  std::vector<float> above;
  for (float v : samples)
    if (v > level) above.push_back(v);
  if (above.empty()) return false;
  const size_t rank = above.size() / 2;
  if (!rankedValue(above, rank, scratch, out)) {
    std::nth_element(above.begin(), above.begin() + static_cast<std::ptrdiff_t>(rank), above.end(),
                     lessNanLast);
    out = above[rank];
  }
  return true;
}

}  // namespace

bool rankedValue(const std::vector<float>& values, size_t rank, std::vector<uint32_t>& scratch,
                 float& out) {
  if (rank >= values.size() || !orderKeys(values, scratch)) return false;
  out = keyAtRank(scratch, rank);
  return true;
}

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
  std::vector<uint32_t> scratch;
  bool anyEmpty = false;
  float emptyValue[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (unsigned c = 0; c < channels_; ++c) {
    if (!copyOf(samples_[c], copies[c])) continue;
    size_t emptyCount = 0;
    ChannelStats& cs = st.channel[c];
    if (findEmpty(copies[c], emptyValue[c], emptyCount)) {
      cs.empty = true;
      cs.emptyShare = static_cast<float>(static_cast<double>(emptyCount) /
                                         static_cast<double>(copies[c].size()));
      const float e = emptyValue[c];
      copies[c].erase(std::remove(copies[c].begin(), copies[c].end(), e), copies[c].end());
      anyEmpty = true;
    }
    total += copies[c].size();
  }
  for (unsigned c = 0; c < channels_; ++c) {
    // Comparisons with NaN are false, so NaN never moves the extremes.
    for (float v : anyEmpty ? copies[c] : samples_[c]) {
      if (v < lowest) lowest = v;
      if (v > highest) highest = v;
    }
  }
  if (total == 0) return st;
  if (!levelRange(copies, channels_, total, lowest, highest, scratch, st.lo, st.hi)) return st;

  // Raw levels first: a sparse frame may lower lo to its black level before they are
  // normalised.
  float median[4] = {}, deviation[4] = {}, floor[4] = {}, sources[4] = {};
  for (unsigned c = 0; c < channels_; ++c) {
    if (copies[c].empty()) continue;
    ChannelStats& cs = st.channel[c];
    medianAndDeviation(copies[c], scratch, median[c], deviation[c]);
    cs.valid = true;
    if (deviation[c] != 0.0f) continue;
    // No spread: the black level is the empty border, or the background itself; what shows
    // is what lies above the median.
    floor[c] = cs.empty ? emptyValue[c] : median[c];
    if (cs.empty) {
      sources[c] = median[c];
      cs.sparse = true;
    } else {
      cs.sparse = medianAbove(samples_[c], floor[c], scratch, sources[c]);
    }
    if (cs.sparse && floor[c] < st.lo) st.lo = floor[c];
  }

  const float range = st.hi - st.lo;
  const float inv = range > 0.0f ? 1.0f / range : 0.0f;
  float widest = 0.0f;
  for (unsigned c = 0; c < channels_; ++c) {
    ChannelStats& cs = st.channel[c];
    if (!cs.valid) continue;
    cs.median = (median[c] - st.lo) * inv;
    cs.mad = deviation[c] * inv;
    cs.sigma = cs.mad * kMadToSigma;
    if (cs.empty) cs.emptyLevel = (emptyValue[c] - st.lo) * inv;
    if (cs.sparse) {
      cs.floor = (floor[c] - st.lo) * inv;
      cs.sources = (sources[c] - st.lo) * inv;
    }
    if (cs.sigma > widest) widest = cs.sigma;
  }
  st.fineNoise = widest > 0.0f && widest * static_cast<float>(kLevelSteps) < 1.0f;
  st.ok = true;
  return st;
}

}  // namespace sv
