// The decode room's internal header, used by the thumbnail decode, the full frame and the
// tests, not by anything outside core/decode. It declares the stages of decoding one pixel
// block in the order decodeThumbnail runs them (open the pixel source, plan the geometry,
// size the reducer, run the passes, resolve the picture), each returning a Status and
// runnable alone, and the small helpers the room's files share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/base/alloc.h"
#include "core/base/status.h"
#include "core/base/worker_pool.h"
#include "core/decode/decode.h"
#include "core/fits/tiles/fits_tiles.h"
#include "core/image/image_desc.h"
#include "core/image/rgb8_image.h"
#include "core/io/reader.h"
#include "core/pixels/convert.h"
#include "core/pixels/reducer.h"
#include "core/pixels/stats.h"
#include "core/pixels/stretch.h"

namespace sv {

constexpr unsigned kMaxThreads = 64;  // threads a caller may ask for, at most

using Clock = std::chrono::steady_clock;

inline int64_t microsBetween(Clock::time_point from, Clock::time_point to) {
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
  return us > 0 ? us : 0;
}

inline uint32_t clampU32(int64_t v) {
  if (v <= 0) return 0;
  return v > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(v);
}

// a * b / c without overflow in the product; the caller keeps the quotient within 64 bits.
inline uint64_t mulDiv(uint64_t a, uint64_t b, uint64_t c) {
  return static_cast<uint64_t>(Wide{a} * b / c);
}

inline uint64_t saturatingMul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  return mulOverflows(a, b, out) ? UINT64_MAX : out;
}

inline bool cancelled(const std::atomic<bool>* flag) {
  return flag && flag->load(std::memory_order_acquire);
}
inline bool cancelled(const Budget& budget) {
  return cancelled(budget.cancel);
}

// Count stored samples of block's format, byte order and value mapping as floats.
inline bool convertStoredRow(const PixelBlock& block, const uint8_t* bytes, uint64_t count,
                             float* out) {
  return convertRow(bytes, count, block.sampleFormat, block.byteOrder == 1, block.scale,
                    block.offset, out);
}

// One channel of an interleaved row: width values, every stride-th one from row, which
// points at the channel's first sample.
inline void pickChannel(const float* row, uint64_t stride, uint64_t width, float* out) {
  for (uint64_t x = 0; x < width; ++x) out[x] = row[x * stride];
}

// Where the stored rows of a block lie, from the first.
struct RowLayout {
  uint64_t rowBytes = 0;    // one stored row: one channel, or every channel when interleaved
  uint64_t planeBytes = 0;  // every row of one plane
  uint64_t totalBytes = 0;  // every plane read
};

// The rows of block, interleaved (one plane holding every channel) or in `planes` planes
// stored one after another, checked against a source of sourceSize bytes whose rows start
// at position. Unsupported for an unknown sample format, ResourceLimit when a size
// overflows, Malformed when the source holds fewer bytes than the rows; layout is not
// meaningful then.
Status layOutRows(const PixelBlock& block, bool interleaved, uint64_t planes, uint64_t position,
                  uint64_t sourceSize, RowLayout& layout);

// Rows of a byte-shuffled block, gathered from its byte planes as they are read:
// unshuffling the block would hold a second copy of up to the block limit.
class ShuffledReader final : public Reader {
 public:
  ShuffledReader(const uint8_t* data, size_t size, size_t itemSize)
      : data_(data), size_(size), item_(itemSize), items_(size / itemSize) {}
  uint64_t size() const override { return size_; }
  bool read(uint64_t offset, void* dst, size_t len) override;
  bool concurrentReads() const override { return true; }

 private:
  const uint8_t* data_;
  uint64_t size_, item_, items_;
};

// Where the rows of a block are read: the file itself, its tiles, or the block decoded into
// memory, which this record then holds. Neither copied nor moved: src may point into it.
struct PixelSource {
  PixelSource() = default;
  PixelSource(const PixelSource&) = delete;
  PixelSource& operator=(const PixelSource&) = delete;

  Reader* src = nullptr;
  const uint8_t* memory = nullptr;  // rows straight from a buffer when not null
  uint64_t position = 0;            // of the first row in src
  uint64_t size = 0;                // bytes src holds
  ByteBuffer decoded;               // pages are touched only as decompressed data arrive
  std::optional<MemoryReader> inMemory;
  std::optional<ShuffledReader> shuffled;
  std::optional<TiledImageReader> tiled;
};

// Everything fixed before the first row is read.
struct DecodePlan {
  const PixelBlock* block = nullptr;
  Reader* src = nullptr;
  const uint8_t* memory = nullptr;  // rows straight from a buffer when not null
  uint64_t position = 0;
  bool cfa = false;
  int map[4] = {0, 1, 1, 2};
  bool interleaved = false;  // one stored row holds every channel, sample by sample
  uint64_t width = 0;        // stored samples per row (one channel)
  uint64_t W = 0, H = 0;     // working size: cells for a mosaic
  uint32_t outW = 0, outH = 0, outCh = 1, planes = 1;
  uint64_t rowBytes = 0;  // one stored row as read
  uint64_t planeBytes = 0;
  uint64_t stepBytes = 0;  // bytes of one output-row step with groups of 1
  uint64_t samples = 1;
  uint64_t byteBudget = 0;  // 0: unlimited
  uint64_t total = 0;       // bytes of every stored row of the block
  uint64_t unitBytes = 0;   // one working row of one plane: a row, or a row pair of a mosaic
  uint32_t planeLoops = 1;  // planes stored one after another
  bool subsampled = false;
};

// Reading state of one decode.
struct PassProgress {
  Clock::time_point readStart;
  int64_t allowanceUs = 0;
  uint32_t setupMs = 0;  // from Budget::start to readStart
  uint64_t bytes = 0;    // this decode's row bytes
  uint64_t rows = 0;
  uint64_t steps = 0;  // output-row steps over all passes
  uint32_t firstPassRows = 0;
  uint32_t passes = 0;
  bool exhausted = false;
  bool hurried = false;  // a decision on the clock read other rows than a run with time to spare
  bool fileOrder = false;
  uint32_t threads = 0;
};

// Opens where the rows of block are read. A stored compressed block is read and decompressed
// here: ResourceLimit when it exceeds blockByteLimit (before reading it), Truncated when
// the file is shorter, Malformed when the block has no place. budgetBytes (may be null)
// receives the stored bytes that tiles read. source is unusable on failure.
Status openPixelSource(Reader& reader, const PixelBlock& block, uint64_t blockByteLimit,
                       uint64_t* budgetBytes, PixelSource& source);

// Mosaic, channels and planes, row and plane bytes and the output size wanted (before the
// reducer's memory limit). Reads only what the mosaic check reads. Malformed when the
// source holds fewer bytes than the rows, ResourceLimit for sizes that overflow or a mosaic
// without cells, Unsupported for an unknown sample format.
Status planGeometry(const ImageDesc& desc, bool useThumbnail, const DecodeOptions& opts,
                    const PixelSource& source, DecodePlan& plan);

// Shrinks the output until the reducer's cells fit opts.reducerMemoryLimit, then sizes the
// reducer for it; the reducer's status when it cannot be.
Status sizeReducer(const DecodeOptions& opts, DecodePlan& plan, Reducer& reducer);

// Plans the rows a band may read within the budget, then reads them, in banded passes or
// in file order, into reducer and stats. A budget that runs out is no failure here: it
// sets prog.exhausted. Canceled when budget.cancel is set; a failed tile read as the tile's
// own status. pool receives the threads of a file-order read, for resolving.
Status runPasses(const DecodeOptions& opts, Budget& budget, PixelSource& source, DecodePlan& plan,
                 Reducer& reducer, StatCollector& stats, PassProgress& prog,
                 std::optional<WorkerPool>& pool);

// The stretched picture from what the passes folded, rebuilt from its rows when
// opts.completePartial asks and turned upright. Malformed when no sample was read,
// ResourceLimit when the picture cannot be allocated.
Status resolvePicture(const ImageDesc& desc, bool useThumbnail, const DecodeOptions& opts,
                      const DecodePlan& plan, const Reducer& reducer, const StatCollector& stats,
                      WorkerPool* pool, Rgb8Image& out, StretchParams& params, bool& completed);

}  // namespace sv
