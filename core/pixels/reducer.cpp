#include "core/pixels/reducer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/base/alloc.h"
#include "core/base/simd.h"
#include "core/base/worker_pool.h"
#include "core/pixels/row_fill.h"

namespace sv {
namespace {

// What init allocates: per output column its first and end source column, per cell and
// channel a running sum and peak, per cell a sample count.
constexpr uint64_t kColumnBytes = 2 * sizeof(uint32_t);
constexpr uint64_t kChannelCellBytes = 2 * sizeof(float);
constexpr uint64_t kCountBytes = sizeof(uint32_t);

constexpr float kEmptyPeak = -3.0e38f;  // below any sample, so the first one raises it

// Four floats at a time, with the compiler's generic vectors.
inline F32x4 load4(const float* p) {
  F32x4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline U32x4 load4(const uint32_t* p) {
  U32x4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store4(float* p, F32x4 v) {
  std::memcpy(p, &v, sizeof v);
}
inline void store4(uint32_t* p, U32x4 v) {
  std::memcpy(p, &v, sizeof v);
}

// The larger of each lane, written as a comparison so that a NaN sample never wins
// (the same rule as the one-cell path; g++ makes it one maxps).
inline F32x4 max4(F32x4 value, F32x4 best) {
  return value > best ? value : best;
}

// Lanes of a and b in pairs: a0+a1, a2+a3, b0+b1, b2+b3.
inline F32x4 pairSums(F32x4 a, F32x4 b) {
  return __builtin_shufflevector(a, b, 0, 2, 4, 6) + __builtin_shufflevector(a, b, 1, 3, 5, 7);
}
inline F32x4 pairMax(F32x4 a, F32x4 b) {
  return max4(__builtin_shufflevector(a, b, 0, 2, 4, 6), __builtin_shufflevector(a, b, 1, 3, 5, 7));
}

// Folds one row into cells in groups of four neighbouring cells, each of k or k + 1
// columns, with Tail = k mod 4. Every cell's columns are summed exactly as the one-cell
// path does it (four lanes over whole chunks, lanes combined as (0+1)+(2+3), then the
// tail columns one by one, then the extra column of a wide cell), so both give the same
// bits; the group only puts the four cells into the four lanes. Each cell is read from
// its start up to 4 * (k / 4) + 4 columns, which the caller keeps inside the row.
template <unsigned Tail>
void foldGroups(const float* row, const uint32_t* starts, const uint32_t* ends, unsigned cells,
                uint32_t k, float* sums, float* peaks, uint32_t* counts) {
  const uint32_t chunked = k - Tail;
  const U32x4 narrowWidth = {k, k, k, k};
  const F32x4 empty = {kEmptyPeak, kEmptyPeak, kEmptyPeak, kEmptyPeak};
  for (unsigned x = 0; x < cells; x += 4) {
    const float* p0 = row + starts[x];
    const float* p1 = row + starts[x + 1];
    const float* p2 = row + starts[x + 2];
    const float* p3 = row + starts[x + 3];
    F32x4 s0 = {}, s1 = {}, s2 = {}, s3 = {};
    F32x4 m0 = empty, m1 = empty, m2 = empty, m3 = empty;
    for (uint32_t i = 0; i < chunked; i += 4) {
      const F32x4 t0 = load4(p0 + i), t1 = load4(p1 + i), t2 = load4(p2 + i), t3 = load4(p3 + i);
      s0 += t0;
      s1 += t1;
      s2 += t2;
      s3 += t3;
      m0 = max4(t0, m0);
      m1 = max4(t1, m1);
      m2 = max4(t2, m2);
      m3 = max4(t3, m3);
    }
    // Lane j now belongs to cell x + j.
    F32x4 sum = pairSums(pairSums(s0, s1), pairSums(s2, s3));
    F32x4 peak = pairMax(pairMax(m0, m1), pairMax(m2, m3));

    // The columns after the chunks, transposed: c[i] holds column chunked + i of each
    // cell. Columns 0 .. Tail - 1 are the tail, column Tail the extra one of a wide cell.
    const F32x4 r0 = load4(p0 + chunked), r1 = load4(p1 + chunked);
    const F32x4 r2 = load4(p2 + chunked), r3 = load4(p3 + chunked);
    const F32x4 lo01 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
    const F32x4 hi01 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
    const F32x4 lo23 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
    const F32x4 hi23 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
    const F32x4 c[4] = {__builtin_shufflevector(lo01, lo23, 0, 1, 4, 5),
                        __builtin_shufflevector(lo01, lo23, 2, 3, 6, 7),
                        __builtin_shufflevector(hi01, hi23, 0, 1, 4, 5),
                        __builtin_shufflevector(hi01, hi23, 2, 3, 6, 7)};
    for (unsigned i = 0; i < Tail; ++i) {
      sum += c[i];
      peak = max4(c[i], peak);
    }
    const U32x4 widths = load4(ends + x) - load4(starts + x);
    const I32x4 wide = widths > narrowWidth;  // all ones in the lanes of wide cells
    const I32x4 extraBits = std::bit_cast<I32x4>(c[Tail]) & wide;
    // A narrow cell adds 0 and offers the empty peak, as the one-cell path does.
    sum += std::bit_cast<F32x4>(extraBits);
    peak = max4(std::bit_cast<F32x4>(extraBits | (std::bit_cast<I32x4>(empty) & ~wide)), peak);

    store4(sums + x, load4(sums + x) + sum);
    store4(peaks + x, max4(peak, load4(peaks + x)));
    if (counts) store4(counts + x, load4(counts + x) + widths);
  }
}

// NaN gives 0: a blend strength that is not a number blends nothing.
inline float clamp01(float v) {
  return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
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
  outWidth_ = outHeight_ = channels_ = groupedCells_ = 0;
  srcWidth_ = 0;
  release();
  if (srcWidth < 1) return Status::Malformed;
  if (srcWidth > kMaxSrcWidth) return Status::ResourceLimit;
  if (channels < 1 || channels > 4) return Status::Malformed;
  if (outWidth == 0 || outHeight == 0) return Status::Malformed;

  // u32 x u32 fits 64 bits; the multiples after it may not.
  const uint64_t cells = uint64_t{outWidth} * outHeight;
  uint64_t need = 0;
  if (!footprintFor(outWidth, outHeight, channels, need) || memoryLimit < need)
    return Status::ResourceLimit;
  const uint64_t channelCells = cells * channels;  // footprintFor checked the product
  if (channelCells > SIZE_MAX / sizeof(float)) return Status::ResourceLimit;

  if (!tryAssign(colStart_, outWidth, 0u) || !tryAssign(colEnd_, outWidth, 0u) ||
      !tryAssign(sum_, channelCells, 0.0f) || !tryAssign(peak_, channelCells, kEmptyPeak) ||
      !tryAssign(count_, cells, 0u)) {
    release();
    return Status::ResourceLimit;
  }

  // srcWidth is at most kMaxSrcWidth, so i * srcWidth stays far inside 64 bits.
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
  // A group of four cells reads 4 * (k / 4) + 4 columns from each cell's start; the
  // starts only grow, so the cells that can be grouped are a leading run.
  const uint64_t reach = uint64_t{minWidth_} / 4 * 4 + 4;
  unsigned fit = 0;
  while (fit < outWidth && colStart_[fit] + reach <= srcWidth) ++fit;
  groupedCells_ = fit / 4 * 4;
  outWidth_ = outWidth;
  outHeight_ = outHeight;
  channels_ = channels;
  srcWidth_ = srcWidth;
  return Status::Ok;
}

bool Reducer::footprintFor(uint64_t outWidth, uint64_t outHeight, unsigned channels,
                           uint64_t& bytes) {
  uint64_t cells = 0, channelCells = 0, cellBytes = 0, countBytes = 0, columnBytes = 0;
  if (mulOverflows(outWidth, outHeight, cells) || mulOverflows(cells, channels, channelCells) ||
      mulOverflows(channelCells, kChannelCellBytes, cellBytes) ||
      mulOverflows(cells, kCountBytes, countBytes) ||
      mulOverflows(outWidth, kColumnBytes, columnBytes))
    return false;
  if (countBytes > UINT64_MAX - cellBytes) return false;
  bytes = cellBytes + countBytes;
  if (columnBytes > UINT64_MAX - bytes) return false;
  bytes += columnBytes;
  return true;
}

void Reducer::fitToMemory(uint64_t& outWidth, uint64_t& outHeight, unsigned channels,
                          uint64_t memoryLimit) {
  uint64_t columnMap = 0;
  if (mulOverflows(outWidth, kColumnBytes, columnMap) || memoryLimit <= columnMap) return;
  // In doubles: the factor is a square root, and the cell count may pass 64 bits.
  const double avail = static_cast<double>(memoryLimit - columnMap);
  const double need = static_cast<double>(outHeight) * static_cast<double>(outWidth) *
                      static_cast<double>(kChannelCellBytes * channels + kCountBytes);
  if (need <= avail) return;
  const double f = std::sqrt(avail / need);
  outWidth = std::max<uint64_t>(1, static_cast<uint64_t>(static_cast<double>(outWidth) * f));
  outHeight = std::max<uint64_t>(1, static_cast<uint64_t>(static_cast<double>(outHeight) * f));
  // A side held at 1 (or the rounding of the factor) can leave too many cells: the longer
  // side then takes what is left.
  const uint64_t cells = (memoryLimit - columnMap) / (kChannelCellBytes * channels + kCountBytes);
  if (outWidth * outHeight > cells) {
    if (outWidth > outHeight)
      outWidth = std::max<uint64_t>(1, cells / outHeight);
    else
      outHeight = std::max<uint64_t>(1, cells / outWidth);
  }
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
  uint32_t* counts = channel == 0 ? count_.data() + size_t{outRow} * outWidth_ : nullptr;
  const uint32_t* starts = colStart_.data();
  const uint32_t* ends = colEnd_.data();
  const uint32_t k = minWidth_;

  // Most cells go four at a time; the last few, whose group would read past the row,
  // one at a time.
  const unsigned grouped = groupedCells_;
  switch (k % 4) {
    case 0: foldGroups<0>(row, starts, ends, grouped, k, sums, peaks, counts); break;
    case 1: foldGroups<1>(row, starts, ends, grouped, k, sums, peaks, counts); break;
    case 2: foldGroups<2>(row, starts, ends, grouped, k, sums, peaks, counts); break;
    default: foldGroups<3>(row, starts, ends, grouped, k, sums, peaks, counts); break;
  }

  // Every cell is k or k + 1 columns wide. The loop runs k times for every cell, so
  // its exit is predictable, and the odd extra column is folded in without a branch:
  // when there is none, v[0] is read again, which leaves the maximum as it is and adds
  // 0 to the sum.
  for (unsigned x = grouped; x < outWidth_; ++x) {
    const float* v = row + starts[x];
    F32x4 vs = {0.0f, 0.0f, 0.0f, 0.0f};
    F32x4 vm = {kEmptyPeak, kEmptyPeak, kEmptyPeak, kEmptyPeak};
    uint32_t i = 0;
    for (; i + 4 <= k; i += 4) {
      const F32x4 t = load4(v + i);
      vs += t;
      vm = max4(t, vm);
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
    if (counts) counts[x] += ends[x] - starts[x];
  }
}

// What one resolve applies to every cell: the stretch tables and the peak blend.
struct Reducer::Look {
  StretchLut luts[4];
  float inv = 0.0f;  // 1 / the stretch's input range; 0 when it has none
  float blend = 0.0f;
  float noiseSigma = 0.0f, lowFactor = 1.0f, highFactor = 2.0f;
  unsigned shown = 1;  // channels shown: 1 grey, 3 colour
};

void Reducer::resolve(const StretchParams& params, float peakBlend, float noiseSigma,
                      float lowFactor, float highFactor, Rgb8Image& image, WorkerPool* pool) const {
  if (channels_ == 0 || !image.resize(outWidth_, outHeight_)) return;

  Look look;
  for (unsigned c = 0; c < channels_; ++c) look.luts[c].build(params, c);
  const float range = params.hi - params.lo;
  look.inv = range > 0.0f ? 1.0f / range : 0.0f;
  look.blend = params.identity ? 0.0f : effectivePeakBlend(params, channels_, clamp01(peakBlend));
  look.noiseSigma = noiseSigma;
  look.lowFactor = lowFactor;
  look.highFactor = highFactor;
  look.shown = channels_ >= 3 ? 3 : 1;

  constexpr unsigned kRowsPerPart = 32;  // below this, a thread costs more than the rows
  const unsigned parts = (outHeight_ + kRowsPerPart - 1) / kRowsPerPart;
  if (pool && pool->threads() > 1 && parts > 1) {
    pool->parallelFor(parts, [&](uint64_t i) {
      const auto y0 = static_cast<unsigned>(i) * kRowsPerPart;
      resolveRows(look, y0, std::min(outHeight_, y0 + kRowsPerPart), image);
    });
  } else {
    resolveRows(look, 0, outHeight_, image);
  }

  // Rows that received nothing are interpolated between their populated neighbours.
  std::vector<uint32_t> populated;
  if (!tryReserve(populated, outHeight_)) return;
  populatedRows(populated);
  fillEmptyRows(image.pixels.data(), size_t{outWidth_} * 3, outHeight_, populated.data(),
                populated.size(), RowWeight::Integer);
}

// Cells hold only a few distinct counts, so the noise allowance of the last count is kept
// rather than taking a logarithm per pixel.
void Reducer::resolveRows(const Look& look, unsigned y0, unsigned y1, Rgb8Image& image) const {
  const size_t plane = size_t{outWidth_} * outHeight_;
  uint32_t allowanceCount = 0;
  float allowance = 0.0f;
  for (unsigned y = y0; y < y1; ++y) {
    uint8_t* dst = image.pixels.data() + size_t{y} * outWidth_ * 3;
    for (unsigned x = 0; x < outWidth_; ++x) {
      const size_t cell = size_t{y} * outWidth_ + x;
      const uint32_t n = count_[cell];
      if (n == 0) continue;  // pixels start black
      if (n != allowanceCount) {
        allowanceCount = n;
        allowance = 0.0f;
        if (look.noiseSigma > 0.0f && look.inv > 0.0f && n > 1)
          allowance = std::sqrt(2.0f * std::log(static_cast<float>(n))) * look.noiseSigma;
      }
      float values[3] = {0.0f, 0.0f, 0.0f};
      for (unsigned c = 0; c < look.shown; ++c) {
        const float mean = sum_[c * plane + cell] / static_cast<float>(n);
        const float peak = peak_[c * plane + cell];
        const float lMean = look.luts[c].lookup(mean);
        const float lPeak = look.luts[c].lookup(peak);
        const float w = peakWeight((peak - mean) * look.inv, allowance, look);
        values[c] = lMean + (lPeak - lMean) * look.blend * w;
      }
      if (look.shown == 1) values[1] = values[2] = values[0];
      for (unsigned c = 0; c < 3; ++c) dst[x * 3 + c] = stretchedByte(values[c]);
    }
  }
}

// How much of a cell's peak shows: none while it stands less than lowFactor noise
// allowances above the mean, all of it from highFactor on, in proportion between.
float Reducer::peakWeight(float excess, float allowance, const Look& look) {
  if (!(allowance > 0.0f)) return 1.0f;
  const float t0 = look.lowFactor * allowance, t1 = look.highFactor * allowance;
  const float w = t1 > t0 ? (excess - t0) / (t1 - t0) : excess > t0 ? 1.0f : 0.0f;
  return w > 0.0f ? (w < 1.0f ? w : 1.0f) : 0.0f;  // NaN: no blend
}

}  // namespace sv
