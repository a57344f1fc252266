#include "core/reducer.h"

#include <cmath>
#include <cstring>

#include "core/alloc.h"

namespace sv {
namespace {

constexpr float kEmptyPeak = -3.0e38f;  // below any sample, so the first one raises it

// Four columns at a time, with the compiler's generic vectors.
using F32x4 = float __attribute__((vector_size(16)));

// NaN gives 0: a blend strength that is not a number blends nothing.
inline float clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

// NaN gives 255, a negative value 0.
inline uint8_t toByte(float v) {
  if (v != v) return 255;
  return static_cast<uint8_t>(std::floor(clamp01(v) * 255.0f + 0.5f));
}

}  // namespace

Status Reducer::init(unsigned outWidth, unsigned outHeight, unsigned channels, uint64_t srcWidth,
                     uint64_t memoryLimit) {
  // Whatever the outcome, nothing of an earlier init survives.
  auto release = [this] {
    colStart_ = {};
    colEnd_ = {};
    sum_ = {};
    peak_ = {};
    count_ = {};
  };
  outWidth_ = outHeight_ = channels_ = 0;
  srcWidth_ = 0;
  release();
  if (srcWidth < 1 || srcWidth > kMaxSrcWidth) return Status::Malformed;
  if (channels < 1 || channels > 4) return Status::Malformed;
  if (outWidth == 0 || outHeight == 0) return Status::Malformed;

  // u32 x u32 fits 64 bits; the multiples after it may not.
  const uint64_t cells = uint64_t{outWidth} * outHeight;
  uint64_t channelCells = 0, need = 0, countBytes = 0;
  if (mulOverflows(cells, channels, channelCells)) return Status::ResourceLimit;
  const uint64_t perCellWords = channelCells + outWidth;
  if (perCellWords < channelCells || mulOverflows(perCellWords, 8, need)) return Status::ResourceLimit;
  if (mulOverflows(cells, 4, countBytes) || need > UINT64_MAX - countBytes) return Status::ResourceLimit;
  need += countBytes;
  if (memoryLimit < need) return Status::ResourceLimit;
  if (channelCells > SIZE_MAX / sizeof(float)) return Status::ResourceLimit;

  if (!tryAssign(colStart_, outWidth, 0u) || !tryAssign(colEnd_, outWidth, 0u) ||
      !tryAssign(sum_, channelCells, 0.0f) || !tryAssign(peak_, channelCells, kEmptyPeak) ||
      !tryAssign(count_, cells, 0u)) {
    release();
    return Status::ResourceLimit;
  }

  // srcWidth is at most 100000, so i * srcWidth stays far inside 64 bits.
  for (uint64_t i = 0; i < outWidth; ++i) {
    uint64_t start = i * srcWidth / outWidth;
    if (start > srcWidth - 1) start = srcWidth - 1;
    uint64_t end = (i + 1) * srcWidth / outWidth;
    if (end < start + 1) end = start + 1;
    if (end > srcWidth) end = srcWidth;
    colStart_[i] = static_cast<uint32_t>(start);
    colEnd_[i] = static_cast<uint32_t>(end);
  }
  // Cells are floor(srcWidth / outWidth) or one more columns wide (1 when the output
  // is wider than the source); addRow relies on that.
  minWidth_ = srcWidth >= outWidth ? static_cast<uint32_t>(srcWidth / outWidth) : 1;
  outWidth_ = outWidth;
  outHeight_ = outHeight;
  channels_ = channels;
  srcWidth_ = srcWidth;
  return Status::Ok;
}

uint64_t Reducer::footprintBytes() const {
  return sum_.size() * sizeof(float) + peak_.size() * sizeof(float) +
         count_.size() * sizeof(uint32_t) + 2 * colStart_.size() * sizeof(uint32_t);
}

uint32_t Reducer::populatedRows(std::vector<uint32_t>& rows) const {
  rows.clear();
  for (unsigned y = 0; y < outHeight_; ++y) {
    const uint32_t* counts = count_.data() + size_t{y} * outWidth_;
    for (unsigned x = 0; x < outWidth_; ++x) {
      if (counts[x] != 0) {
        rows.push_back(y);
        break;
      }
    }
  }
  return outHeight_;
}

void Reducer::addRow(unsigned channel, unsigned outRow, const float* row) {
  if (channel >= channels_ || outRow >= outHeight_ || row == nullptr) return;
  const size_t base = (size_t{channel} * outHeight_ + outRow) * outWidth_;
  float* sums = sum_.data() + base;
  float* peaks = peak_.data() + base;
  const uint32_t* starts = colStart_.data();
  const uint32_t* ends = colEnd_.data();
  // Every cell is minWidth_ or minWidth_ + 1 columns wide. The loop runs minWidth_
  // times for every cell, so its exit is predictable, and the odd extra column is
  // folded in without a branch: when there is none, v[0] is read again, which leaves
  // the maximum as it is and adds 0 to the sum.
  const uint32_t k = minWidth_;
  for (unsigned x = 0; x < outWidth_; ++x) {
    const float* v = row + starts[x];
    F32x4 vs = {0.0f, 0.0f, 0.0f, 0.0f};
    F32x4 vm = {kEmptyPeak, kEmptyPeak, kEmptyPeak, kEmptyPeak};
    uint32_t i = 0;
    for (; i + 4 <= k; i += 4) {
      F32x4 t;
      std::memcpy(&t, v + i, sizeof t);
      vs += t;
      vm = t > vm ? t : vm;
    }
    float s0 = (vs[0] + vs[1]) + (vs[2] + vs[3]);
    float m0 = vm[0] > vm[1] ? vm[0] : vm[1];
    const float m1 = vm[2] > vm[3] ? vm[2] : vm[3];
    m0 = m1 > m0 ? m1 : m0;
    for (; i < k; ++i) {
      s0 += v[i];
      m0 = v[i] > m0 ? v[i] : m0;
    }
    const bool wide = ends[x] - starts[x] > k;
    const float e = v[wide ? k : 0];
    const float s = s0 + (wide ? e : 0.0f);
    const float peak = e > m0 ? e : m0;
    sums[x] += s;
    if (peak > peaks[x]) peaks[x] = peak;
  }
  if (channel == 0) {
    uint32_t* counts = count_.data() + size_t{outRow} * outWidth_;
    for (unsigned x = 0; x < outWidth_; ++x) counts[x] += ends[x] - starts[x];
  }
}

void Reducer::resolve(const StretchParams& params, float peakBlend, float noiseSigma,
                      float lowFactor, float highFactor, Rgb8Image& image) const {
  if (channels_ == 0 || !image.resize(outWidth_, outHeight_)) return;

  StretchLut luts[4];
  for (unsigned c = 0; c < channels_; ++c) luts[c].build(params, c);

  const float range = params.hi - params.lo;
  const float inv = range > 0.0f ? 1.0f / range : 0.0f;
  const float blend =
      params.identity ? 0.0f : effectivePeakBlend(params, channels_, clamp01(peakBlend));
  const unsigned shown = channels_ >= 3 ? 3 : 1;
  const size_t plane = size_t{outWidth_} * outHeight_;

  for (unsigned y = 0; y < outHeight_; ++y) {
    uint8_t* dst = image.pixels.data() + size_t{y} * outWidth_ * 3;
    for (unsigned x = 0; x < outWidth_; ++x) {
      const size_t cell = size_t{y} * outWidth_ + x;
      const uint32_t n = count_[cell];
      if (n == 0) continue;  // pixels start black
      float k = 0.0f;
      if (noiseSigma > 0.0f && inv > 0.0f && n > 1)
        k = std::sqrt(2.0f * std::log(static_cast<float>(n))) * noiseSigma;
      float values[3] = {0.0f, 0.0f, 0.0f};
      for (unsigned c = 0; c < shown; ++c) {
        const float mean = sum_[c * plane + cell] / static_cast<float>(n);
        const float peak = peak_[c * plane + cell];
        const float lMean = luts[c].lookup(mean);
        const float lPeak = luts[c].lookup(peak);
        float w = 1.0f;
        if (k > 0.0f) {
          const float e = (peak - mean) * inv;
          const float t0 = lowFactor * k, t1 = highFactor * k;
          if (t1 > t0)
            w = (e - t0) / (t1 - t0);
          else
            w = e > t0 ? 1.0f : 0.0f;
          w = w > 0.0f ? (w < 1.0f ? w : 1.0f) : 0.0f;  // NaN: no blend
        }
        values[c] = lMean + (lPeak - lMean) * blend * w;
      }
      if (shown == 1) values[1] = values[2] = values[0];
      for (unsigned c = 0; c < 3; ++c) dst[x * 3 + c] = toByte(values[c]);
    }
  }

  // Rows that received nothing are interpolated between their populated neighbours.
  // below[y]: the nearest populated row after y, or -1.
  std::vector<uint8_t> populated;
  std::vector<long> below;
  if (!tryAssign(populated, outHeight_, uint8_t{0}) || !tryAssign(below, outHeight_, -1L)) return;
  for (unsigned y = 0; y < outHeight_; ++y) {
    const uint32_t* counts = count_.data() + size_t{y} * outWidth_;
    for (unsigned x = 0; x < outWidth_; ++x) {
      if (counts[x] != 0) {
        populated[y] = 1;
        break;
      }
    }
  }
  for (unsigned y = outHeight_ - 1; y > 0; --y) below[y - 1] = populated[y] ? long{y} : below[y];

  const size_t rowBytes = size_t{outWidth_} * 3;
  uint8_t* pixels = image.pixels.data();
  long above = -1;
  for (unsigned y = 0; y < outHeight_; ++y) {
    if (populated[y]) {
      above = y;
      continue;
    }
    const long next = below[y];
    if (above < 0 && next < 0) continue;  // nothing to fill from: stays black
    uint8_t* row = pixels + y * rowBytes;
    if (above >= 0 && next >= 0) {
      const uint8_t* top = pixels + static_cast<size_t>(above) * rowBytes;
      const uint8_t* bottom = pixels + static_cast<size_t>(next) * rowBytes;
      const long num = static_cast<long>(y) - above, den = next - above;
      for (size_t i = 0; i < rowBytes; ++i)
        row[i] = static_cast<uint8_t>(top[i] + (long{bottom[i]} - top[i]) * num / den);
    } else {
      const uint8_t* from = pixels + static_cast<size_t>(above >= 0 ? above : next) * rowBytes;
      for (size_t i = 0; i < rowBytes; ++i) row[i] = from[i];
    }
  }
}

}  // namespace sv
