// Shrinks the image while it is read: one running sum and maximum per output cell,
// resolved into the stretched 8-bit picture at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/limits.h"
#include "core/base/status.h"
#include "core/image/rgb8_image.h"
#include "core/pixels/stretch.h"

namespace sv {

class WorkerPool;

// The byte the picture holds for a stretched level: NaN gives 255, below 0 gives 0. The
// rounded value is at least 0.5, where truncation is the floor (and needs no library call
// on plain SSE2).
inline uint8_t stretchedByte(float level) {
  if (level != level) return 255;
  const float c = level > 0.0f ? (level < 1.0f ? level : 1.0f) : 0.0f;
  return static_cast<uint8_t>(static_cast<int>(c * 255.0f + 0.5f));
}

class Reducer {
 public:
  static constexpr uint64_t kMaxSrcWidth = kMaxImageSide;  // longest source row we accumulate

  // Malformed for a zero srcWidth, channels outside 1..4 or a zero output side;
  // ResourceLimit for srcWidth above kMaxSrcWidth and when the cells do not fit memoryLimit
  // or cannot be allocated (the reducer is then empty). May be called again to reuse the reducer.
  Status init(unsigned outWidth, unsigned outHeight, unsigned channels, uint64_t srcWidth,
              uint64_t memoryLimit);
  // Bytes held by the cell arrays and the column map.
  uint64_t footprintBytes() const;
  // Bytes init allocates for these sizes; false when the count overflows.
  static bool footprintFor(uint64_t outWidth, uint64_t outHeight, unsigned channels,
                           uint64_t& bytes);
  // Shrinks both output sides by one factor (each to at least 1), and the longer one further
  // when the other is held at 1, until the cells fit memoryLimit; leaves them as they are
  // when they fit, or when even the column map does not.
  static void fitToMemory(uint64_t& outWidth, uint64_t& outHeight, unsigned channels,
                          uint64_t memoryLimit);
  // Clears rows, then appends every output row that received a source row, in order;
  // returns the output height.
  uint32_t populatedRows(std::vector<uint32_t>& rows) const;
  // Folds one source row (srcWidth values) of one channel into output row outRow.
  // Ignored for a channel or row out of range or a null row. Only channel 0 counts
  // samples, so channel 0 of every row used must be folded.
  void addRow(unsigned channel, unsigned outRow, const float* row);
  // Writes the stretched picture; rows that received nothing are filled from their
  // neighbours. Leaves image as Rgb8Image::resize left it when that fails.
  // With a pool, bands of output rows are resolved on its threads (the same picture).
  void resolve(const StretchParams& params, float peakBlend, float noiseSigma, float lowFactor,
               float highFactor, Rgb8Image& image, WorkerPool* pool = nullptr) const;

  unsigned outWidth() const { return outWidth_; }
  unsigned outHeight() const { return outHeight_; }
  unsigned channels() const { return channels_; }
  uint64_t srcWidth() const { return srcWidth_; }
  // Source columns [colStart, colEnd) of output column i (i below outWidth).
  uint32_t colStart(unsigned i) const { return colStart_[i]; }
  uint32_t colEnd(unsigned i) const { return colEnd_[i]; }
  // One cell's running sum, maximum and sample count, for inspection (indices in range).
  float cellSum(unsigned channel, unsigned y, unsigned x) const {
    return sum_[cellIndex(channel, y, x)];
  }
  float cellPeak(unsigned channel, unsigned y, unsigned x) const {
    return peak_[cellIndex(channel, y, x)];
  }
  uint32_t cellCount(unsigned y, unsigned x) const { return count_[size_t{y} * outWidth_ + x]; }

 private:
  struct Look;
  void resolveRows(const Look& look, unsigned y0, unsigned y1, Rgb8Image& image) const;
  static float peakWeight(float excess, float allowance, const Look& look);
  size_t cellIndex(unsigned channel, unsigned y, unsigned x) const {
    return (size_t{channel} * outHeight_ + y) * outWidth_ + x;
  }

  unsigned outWidth_ = 0;
  unsigned outHeight_ = 0;
  unsigned channels_ = 0;
  uint64_t srcWidth_ = 0;
  uint32_t minWidth_ = 1;      // every cell covers minWidth_ or minWidth_ + 1 source columns
  unsigned groupedCells_ = 0;  // leading cells that addRow folds four at a time
  std::vector<uint32_t> colStart_, colEnd_;
  std::vector<float> sum_, peak_;
  std::vector<uint32_t> count_;
};

}  // namespace sv
