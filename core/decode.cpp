#include "core/decode.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "core/alloc.h"
#include "core/block_decompress.h"
#include "core/classify.h"
#include "core/convert.h"
#include "core/fits_tiles.h"
#include "core/gzip_reader.h"
#include "core/reducer.h"
#include "core/stats.h"
#include "core/worker_pool.h"

namespace sv {

namespace {

using Clock = std::chrono::steady_clock;
__extension__ typedef unsigned __int128 Wide;  // a product of two sizes before dividing

constexpr uint32_t kBatchReads = 16;       // row reads between clock and flag checks
constexpr uint32_t kSteadyRowsFirstPass = 9;  // first-pass rows read before any skipping
constexpr int64_t kSlowRowUs = 1999;       // above this per row, read rows in groups of 3
constexpr uint32_t kSlowRowGroup = 3;      // seek-bound sources: fewer, longer reads
constexpr uint32_t kMinRebuildRows = 24;   // fewer rows make no picture worth rebuilding

int64_t microsBetween(Clock::time_point from, Clock::time_point to) {
  int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
  return us > 0 ? us : 0;
}

uint32_t clampU32(int64_t v) {
  if (v <= 0) return 0;
  return v > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(v);
}

// Splits one row pair of a 2x2 mosaic into red, averaged green and blue cell rows. Each
// position (0..3, row-major in the cell) is a template argument, so that the loads are
// fixed strides; fixed blocks of cells let g++ vectorise the loop at -O2.
template <int R, int G1, int G2, int B>
void splitCellsAs(const float* const rows[2], uint64_t cells, float* __restrict red,
                  float* __restrict green, float* __restrict blue) {
  const float* __restrict r = rows[R >> 1] + (R & 1);
  const float* __restrict g1 = rows[G1 >> 1] + (G1 & 1);
  const float* __restrict g2 = rows[G2 >> 1] + (G2 & 1);
  const float* __restrict b = rows[B >> 1] + (B & 1);
  constexpr uint64_t kBlock = 8;
  uint64_t x = 0;
  for (; x + kBlock <= cells; x += kBlock)
    for (uint64_t k = x; k < x + kBlock; ++k) {
      red[k] = r[2 * k];
      green[k] = (g1[2 * k] + g2[2 * k]) * 0.5f;
      blue[k] = b[2 * k];
    }
  for (; x < cells; ++x) {
    red[x] = r[2 * x];
    green[x] = (g1[2 * x] + g2[2 * x]) * 0.5f;
    blue[x] = b[2 * x];
  }
}

// at[] holds the positions of red, the two greens and blue; the four Bayer layouts are
// the only ones a valid pattern can have.
void splitCells(const int at[4], const float* const rows[2], uint64_t cells, float* red,
                float* green, float* blue) {
  switch (at[0] * 64 + at[1] * 16 + at[2] * 4 + at[3]) {
    case 0 * 64 + 1 * 16 + 2 * 4 + 3: return splitCellsAs<0, 1, 2, 3>(rows, cells, red, green, blue);  // RGGB
    case 3 * 64 + 1 * 16 + 2 * 4 + 0: return splitCellsAs<3, 1, 2, 0>(rows, cells, red, green, blue);  // BGGR
    case 1 * 64 + 0 * 16 + 3 * 4 + 2: return splitCellsAs<1, 0, 3, 2>(rows, cells, red, green, blue);  // GRBG
    case 2 * 64 + 0 * 16 + 3 * 4 + 1: return splitCellsAs<2, 0, 3, 1>(rows, cells, red, green, blue);  // GBRG
    default: break;
  }
  const float* rp = rows[at[0] >> 1] + (at[0] & 1);
  const float* g1 = rows[at[1] >> 1] + (at[1] & 1);
  const float* g2 = rows[at[2] >> 1] + (at[2] & 1);
  const float* bp = rows[at[3] >> 1] + (at[3] & 1);
  for (uint64_t x = 0; x < cells; ++x) {
    red[x] = rp[2 * x];
    green[x] = (g1[2 * x] + g2[2 * x]) * 0.5f;
    blue[x] = bp[2 * x];
  }
}

uint64_t mulDiv(uint64_t a, uint64_t b, uint64_t c) {
  return static_cast<uint64_t>(Wide{a} * b / c);
}

uint64_t saturatingMul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  return mulOverflows(a, b, out) ? UINT64_MAX : out;
}

bool cancelled(const Budget& budget) {
  return budget.cancel && budget.cancel->load(std::memory_order_acquire);
}

// Rows of the band of output row r, and how many of them a pass can sample.
struct Band {
  uint64_t lo = 0;
  uint64_t end = 0;
  uint64_t k = 0;
};

Band bandOf(uint32_t r, uint64_t H, uint32_t outH, uint64_t samples) {
  Band b;
  b.lo = mulDiv(r, H, outH);
  uint64_t hi = mulDiv(uint64_t{r} + 1, H, outH);
  b.end = (b.lo < hi && hi <= H) ? hi : std::min(b.lo + 1, H);
  b.k = std::min(b.end - b.lo, samples);
  return b;
}

// One output row of a batch: source rows [first, first + count) in units of the pass.
struct Visit {
  uint32_t outRow;
  uint64_t first;
  uint64_t count;
};

// Everything fixed before the first row is read.
struct Plan {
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
  uint64_t rowBytes = 0;     // one stored row as read
  uint64_t planeBytes = 0;
  uint64_t stepBytes = 0;    // bytes of one output-row step with groups of 1
  uint64_t samples = 1;
  uint64_t byteBudget = 0;   // 0: unlimited
};

class RowSource {
 public:
  explicit RowSource(const Plan& plan) : plan_(plan) {}

  bool init() {
    if (plan_.memory) return true;
    return tryResize(raw_, plan_.rowBytes);
  }
  // Bytes of the stored row at offset (relative to the block); null on a failed read.
  const uint8_t* fetch(uint64_t offset) {
    if (plan_.memory) return plan_.memory + offset;
    if (plan_.src->readChecked(plan_.position + offset, raw_.data(), raw_.size()) != Status::Ok)
      return nullptr;
    return raw_.data();
  }

 private:
  const Plan& plan_;
  std::vector<uint8_t> raw_;
};

// Rows of a byte-shuffled block, gathered from its byte planes as they are read:
// unshuffling the block would hold a second copy of up to the block limit.
class ShuffledReader final : public Reader {
 public:
  ShuffledReader(const uint8_t* data, size_t size, size_t itemSize)
      : data_(data), size_(size), item_(itemSize), items_(size / itemSize) {}
  uint64_t size() const override { return size_; }
  bool read(uint64_t offset, void* dst, size_t len) override {
    if (offset > size_ || len > size_ - offset) return false;
    uint8_t* out = static_cast<uint8_t*>(dst);
    uint64_t item = offset / item_, byte = offset % item_;
    for (size_t k = 0; k < len; ++k) {
      // Byte `byte` of item `item` is at byte * items + item; a partial last item stays put.
      out[k] = item < items_ ? data_[byte * items_ + item] : data_[offset + k];
      if (++byte == item_) byte = 0, ++item;
    }
    return true;
  }

 private:
  const uint8_t* data_;
  uint64_t size_, item_, items_;
};

// Reading state of one decode.
struct Progress {
  Clock::time_point readStart;
  int64_t allowanceUs = 0;
  uint64_t bytes = 0;  // this decode's row bytes
  uint64_t rows = 0;
  uint64_t steps = 0;  // output-row steps over all passes
  uint32_t firstPassRows = 0;
  uint32_t passes = 0;
  bool exhausted = false;
};

class Driver {
 public:
  Driver(const Plan& plan, const DecodeOptions& opts, Budget& budget, Reducer& reducer,
         StatCollector& stats)
      : plan_(plan), opts_(opts), budget_(budget), reducer_(reducer), stats_(stats), rows_(plan) {}

  Status run(Progress& prog);

 private:
  Status readVisit(const Visit& v, uint32_t plane);
  Status readInterleaved(const Visit& v);
  Status readCells(const Visit& v);
  bool anotherPassAffordable(const Progress& prog, Clock::time_point now) const;
  bool budgetSpent(Clock::time_point now) const {
    if (plan_.byteBudget && budget_.bytesRead >= plan_.byteBudget) return true;
    return microsBetween(budget_.start, now) >= int64_t{budget_.timeMs} * 1000;
  }
  void account(uint64_t bytes, uint64_t rows, Progress& prog) {
    budget_.bytesRead += bytes;
    prog.bytes += bytes;
    prog.rows += rows;
  }

  const Plan& plan_;
  const DecodeOptions& opts_;
  Budget& budget_;
  Reducer& reducer_;
  StatCollector& stats_;
  RowSource rows_;
  std::vector<float> values_;   // one converted stored row (all channels when interleaved)
  std::vector<float> channel_;  // one channel split out, or the three cell rows of a mosaic
  Progress* prog_ = nullptr;
};

Status Driver::readVisit(const Visit& v, uint32_t plane) {
  for (uint64_t y = v.first; y < v.first + v.count; ++y) {
    const uint8_t* bytes = rows_.fetch(plane * plan_.planeBytes + y * plan_.rowBytes);
    if (!bytes) return Status::ReadError;
    account(plan_.rowBytes, 1, *prog_);
    const PixelBlock& b = *plan_.block;
    if (!convertRow(bytes, plan_.width, b.sampleFormat, b.byteOrder == 1, b.scale, b.offset,
                    values_.data()))
      return Status::Unsupported;
    reducer_.addRow(plane, v.outRow, values_.data());
    stats_.addRow(plane, values_.data(), plan_.width);
  }
  return Status::Ok;
}

Status Driver::readInterleaved(const Visit& v) {
  const PixelBlock& b = *plan_.block;
  const uint64_t stride = b.channels;
  for (uint64_t y = v.first; y < v.first + v.count; ++y) {
    const uint8_t* bytes = rows_.fetch(y * plan_.rowBytes);
    if (!bytes) return Status::ReadError;
    account(plan_.rowBytes, 1, *prog_);
    if (!convertRow(bytes, plan_.width * stride, b.sampleFormat, b.byteOrder == 1, b.scale,
                    b.offset, values_.data()))
      return Status::Unsupported;
    for (uint32_t c = 0; c < plan_.planes; ++c) {
      const float* from = values_.data() + c;
      float* to = channel_.data();
      for (uint64_t x = 0; x < plan_.width; ++x) to[x] = from[x * stride];
      reducer_.addRow(c, v.outRow, to);
      stats_.addRow(c, to, plan_.width);
    }
  }
  return Status::Ok;
}

Status Driver::readCells(const Visit& v) {
  const PixelBlock& b = *plan_.block;
  const uint64_t s = v.first;
  float* even = values_.data();
  float* odd = values_.data() + plan_.width;
  for (int half = 0; half < 2; ++half) {
    const uint8_t* bytes = rows_.fetch((2 * s + static_cast<uint64_t>(half)) * plan_.rowBytes);
    if (!bytes) return Status::ReadError;
    if (!convertRow(bytes, plan_.width, b.sampleFormat, b.byteOrder == 1, b.scale, b.offset,
                    half ? odd : even))
      return Status::Unsupported;
  }
  account(2 * plan_.rowBytes, 2, *prog_);

  // A valid pattern has one red, two greens and one blue: find where each sits.
  int at[4] = {-1, -1, -1, -1};  // red, first green, second green, blue
  for (int i = 0; i < 4; ++i) {
    int c = plan_.map[i];
    if (c == 0) at[0] = i;
    else if (c == 2) at[3] = i;
    else if (at[1] < 0) at[1] = i;
    else at[2] = i;
  }
  const uint64_t W = plan_.W;
  float* red = channel_.data();
  float* green = red + W;
  float* blue = green + W;
  const float* const cellRows[2] = {even, odd};
  splitCells(at, cellRows, W, red, green, blue);
  for (uint32_t c = 0; c < 3; ++c) {
    reducer_.addRow(c, v.outRow, channel_.data() + c * W);
    stats_.addRow(c, channel_.data() + c * W, W);
  }
  return Status::Ok;
}

bool Driver::anotherPassAffordable(const Progress& prog, Clock::time_point now) const {
  if (prog.steps == 0) return true;
  const int64_t used = microsBetween(prog.readStart, now);
  if (used >= prog.allowanceUs) return false;
  const int64_t fullPass =
      static_cast<int64_t>(Wide{static_cast<uint64_t>(used)} * plan_.outH / prog.steps);
  if (prog.allowanceUs - used < fullPass) return false;
  if (plan_.byteBudget && plan_.stepBytes) {
    uint64_t left = budget_.bytesRead >= plan_.byteBudget ? 0 : plan_.byteBudget - budget_.bytesRead;
    if (left < saturatingMul(plan_.stepBytes, plan_.outH)) return false;
  }
  return true;
}

Status Driver::run(Progress& prog) {
  prog_ = &prog;
  const uint64_t valueCount = plan_.cfa ? 2 * plan_.width
                              : plan_.interleaved ? plan_.width * plan_.block->channels
                                                  : plan_.width;
  const uint64_t channelCount = plan_.cfa ? 3 * plan_.W : plan_.width;
  if (!rows_.init() || !tryResize(values_, valueCount) || !tryResize(channel_, channelCount))
    return Status::ResourceLimit;

  const uint64_t H = plan_.H;
  const uint32_t outH = plan_.outH;
  uint64_t group = plan_.cfa ? 1 : (opts_.rowGroup ? opts_.rowGroup : 1);
  std::vector<Visit> batch;
  batch.reserve(kBatchReads);

  for (uint32_t p = 0;; ++p) {
    if (p > 0) {
      if (p >= plan_.samples || prog.exhausted) break;
      if (opts_.passLimit ? p >= opts_.passLimit : !anotherPassAffordable(prog, Clock::now()))
        break;
      group = 1;  // later passes fill single rows so none is read and weighted twice
    }
    bool passRead = false;
    bool endPass = false;
    uint32_t r = 0;
    while (r < outH && !endPass) {
      const uint64_t batchRows = plan_.cfa ? 1 : (kBatchReads + group - 1) / group;
      const Clock::time_point batchStart = Clock::now();
      PassPace pace;
      if (p == 0) {
        pace.allowanceUs = prog.allowanceUs;
        pace.usedUs = microsBetween(prog.readStart, batchStart);
        pace.stepsDone = prog.steps;
        pace.byteBudget = plan_.byteBudget;
        pace.bytesRead = budget_.bytesRead;
        pace.bytesPerStep = saturatingMul(plan_.stepBytes, group);
      }
      batch.clear();
      while (batch.size() < batchRows && r < outH) {
        Band band = bandOf(r, H, outH, plan_.samples);
        if (p < band.k) {
          const uint64_t step = (band.end - band.lo) / band.k;
          const uint64_t phase = (band.k / 2 + p) % band.k;
          const uint64_t first = band.lo + phase * step;
          // A group stays inside its phase's stride, so no later pass reads it again.
          const uint64_t count = std::max<uint64_t>(1, std::min({group, step, H - first}));
          batch.push_back({r, first, count});
        }
        uint32_t advance = 1;
        if (p == 0 && r + 1 >= kSteadyRowsFirstPass) {
          // Rows already gathered in this batch are spoken for.
          PassPace ahead = pace;
          if (pace.usedUs > 0 && pace.stepsDone > 0) {
            int64_t perStep =
                std::max<int64_t>(1, pace.usedUs / static_cast<int64_t>(pace.stepsDone));
            ahead.usedUs += perStep * static_cast<int64_t>(batch.size());
            ahead.stepsDone += batch.size();
          }
          ahead.bytesRead = pace.bytesRead + saturatingMul(pace.bytesPerStep, batch.size());
          advance = firstPassAdvance(ahead, outH - r);
        }
        r += advance;
      }
      if (batch.empty()) continue;

      if (cancelled(budget_)) return Status::Canceled;
      if (p > 0 && budgetSpent(batchStart)) {  // later passes stop as soon as it runs out
        prog.exhausted = true;
        break;
      }
      if (plan_.cfa) {
        if (Status s = readCells(batch.front()); s != Status::Ok) return s;
      } else if (plan_.interleaved) {
        for (const Visit& v : batch)
          if (Status s = readInterleaved(v); s != Status::Ok) return s;
      } else {
        for (uint32_t plane = 0; plane < plan_.planes; ++plane)
          for (const Visit& v : batch)
            if (Status s = readVisit(v, plane); s != Status::Ok) return s;
      }
      passRead = true;
      prog.steps += batch.size();
      if (p == 0) prog.firstPassRows += static_cast<uint32_t>(batch.size());

      const Clock::time_point now = Clock::now();
      if (p == 0 && !plan_.cfa && opts_.rowGroup == 0 && prog.rows > 0) {
        int64_t perRow = microsBetween(prog.readStart, now) / static_cast<int64_t>(prog.rows);
        group = perRow > kSlowRowUs ? kSlowRowGroup : 1;
      }
      if (budgetSpent(now)) {
        prog.exhausted = true;
        // The first pass goes on, skipping, unless it has run to twice the budget, counted
        // in whole milliseconds as the budget is: a zero budget still visits every band.
        if (p > 0 || microsBetween(budget_.start, now) / 1000 > 2 * int64_t{budget_.timeMs})
          endPass = true;
      }
    }
    if (passRead) ++prog.passes;
    if (p > 0 && prog.exhausted) break;
  }
  return Status::Ok;
}

// The rows that received data stay as they are; every other row is the distance-weighted
// mean of the populated rows that bracket it, at their true positions.
void rebuildFromRows(const std::vector<uint32_t>& populated, Rgb8Image& image) {
  const size_t rowBytes = size_t{image.width} * 3;
  uint8_t* px = image.pixels.data();
  size_t next = 0;  // first populated row at or below y
  for (uint32_t y = 0; y < image.height; ++y) {
    while (next < populated.size() && populated[next] < y) ++next;
    if (next < populated.size() && populated[next] == y) continue;
    const bool hasAbove = next > 0;
    const bool hasBelow = next < populated.size();
    if (!hasAbove && !hasBelow) continue;
    uint8_t* row = px + size_t{y} * rowBytes;
    if (!hasBelow || !hasAbove) {
      uint32_t from = hasAbove ? populated[next - 1] : populated[next];
      memcpy(row, px + size_t{from} * rowBytes, rowBytes);
      continue;
    }
    const uint32_t u = populated[next - 1], d = populated[next];
    const float t = static_cast<float>(y - u) / static_cast<float>(d - u);
    const uint8_t* top = px + size_t{u} * rowBytes;
    const uint8_t* bottom = px + size_t{d} * rowBytes;
    for (size_t i = 0; i < rowBytes; ++i) {
      float v = static_cast<float>(top[i]) + (static_cast<float>(bottom[i]) - static_cast<float>(top[i])) * t;
      row[i] = static_cast<uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f));
    }
  }
}

void flipVertically(Rgb8Image& image) {
  const size_t rowBytes = size_t{image.width} * 3;
  std::vector<uint8_t> scratch(rowBytes);
  for (uint32_t top = 0, bottom = image.height ? image.height - 1 : 0; top < bottom; ++top, --bottom) {
    uint8_t* a = image.pixels.data() + size_t{top} * rowBytes;
    uint8_t* b = image.pixels.data() + size_t{bottom} * rowBytes;
    memcpy(scratch.data(), a, rowBytes);
    memcpy(a, b, rowBytes);
    memcpy(b, scratch.data(), rowBytes);
  }
}

Status decodeBlock(Reader& reader, const ImageDesc& desc, const DecodeOptions& opts,
                   Budget& budget, bool useThumbnail, Rgb8Image& out, DecodeInfo* info) {
  const PixelBlock& block = useThumbnail ? desc.thumbnail : desc.image;
  const unsigned bps = bytesPerSample(block.sampleFormat);
  if (bps == 0) return Status::Unsupported;
  if (cancelled(budget)) return Status::Canceled;

  Plan plan;
  plan.block = &block;
  plan.width = block.width;

  // Where the bytes come from: file rows, or a block decoded into memory.
  std::vector<uint8_t> buffer;
  std::optional<MemoryReader> memory;
  std::optional<ShuffledReader> shuffled;
  std::optional<TiledImageReader> tiled;
  uint64_t sourceSize = 0;
  if (block.tiles) {
    // Tiles are decompressed as their rows are read; their stored bytes count in the budget.
    tiled.emplace(reader, *block.tiles, &budget.bytesRead, opts.blockByteLimit);
    if (Status s = tiled->init(); s != Status::Ok) return s;
    plan.src = &*tiled;
    plan.position = 0;
    sourceSize = tiled->size();
  } else if (block.location == Location::Attachment && block.codec == Codec::None) {
    plan.src = &reader;
    plan.position = block.position;
    sourceSize = reader.size();
  } else {
    const uint8_t* packed = nullptr;
    size_t packedLen = 0;
    std::vector<uint8_t> attachment;
    if (block.location == Location::Attachment) {
      if (block.size > opts.blockByteLimit) return Status::ResourceLimit;
      if (block.position > reader.size() || block.size > reader.size() - block.position)
        return Status::Truncated;
      if (!tryResize(attachment, block.size)) return Status::ResourceLimit;
      if (Status s = reader.readChecked(block.position, attachment.data(), attachment.size());
          s != Status::Ok)
        return s;
      packed = attachment.data();
      packedLen = attachment.size();
    } else if (block.location == Location::Inline || block.location == Location::Embedded) {
      if (block.data.empty()) return Status::Unsupported;
      packed = block.data.data();
      packedLen = block.data.size();
    } else {
      return Status::Malformed;  // no place for the pixels was given
    }
    const uint8_t* rowsBase = packed;
    size_t rowsLen = packedLen;
    const bool gather = block.codec != Codec::None && block.byteShuffle && block.itemSize > 1;
    if (block.codec != Codec::None) {
      // A shuffled block stays shuffled in memory; its rows are gathered as they are read.
      BlockRef packedRef;
      packedRef.codec = block.codec;
      packedRef.uncompressedSize = block.uncompressedSize;
      packedRef.itemSize = block.itemSize;
      packedRef.byteShuffle = block.byteShuffle && !gather;
      packedRef.subblocks = block.subblocks;
      if (Status s = decompressBlock(packed, packedLen, packedRef, buffer, opts.blockByteLimit);
          s != Status::Ok)
        return s;
      rowsBase = buffer.data();
      rowsLen = buffer.size();
    }
    if (gather) {
      shuffled.emplace(rowsBase, rowsLen, static_cast<size_t>(block.itemSize));
      plan.src = &*shuffled;
    } else {
      memory.emplace(rowsBase, rowsLen);
      plan.src = &*memory;
      plan.memory = rowsBase;
    }
    plan.position = 0;
    sourceSize = rowsLen;
  }

  // Colour-filter mosaic: only for the main image of one channel.
  if (!useThumbnail && block.channels == 1 && !opts.forceMono) {
    if (Status s = chooseCfa(desc, opts.cfaMode, *plan.src, plan.position, plan.cfa, plan.map); s != Status::Ok)
      return s;
  }
  plan.W = plan.cfa ? block.width >> 1 : block.width;
  plan.H = plan.cfa ? block.height >> 1 : block.height;

  // Channels and planes.
  uint32_t rowsPerStep = 1;
  if (plan.cfa) {
    plan.outCh = 3;
    plan.planes = 1;
    rowsPerStep = 2;
  } else if (!opts.forceMono && block.channels >= 3 && block.colorSpace == ColorSpace::RGB) {
    plan.outCh = 3;
    plan.planes = 3;
    rowsPerStep = 3;
  }
  plan.interleaved = block.interleaved && block.channels > 1;

  // Geometry: the source must hold every row we may read.
  uint64_t sampleBytes = 0, total = 0;
  if (mulOverflows(block.width, bps, sampleBytes)) return Status::ResourceLimit;
  if (plan.interleaved) {
    if (mulOverflows(sampleBytes, block.channels, plan.rowBytes)) return Status::ResourceLimit;
    if (mulOverflows(plan.rowBytes, block.height, plan.planeBytes)) return Status::ResourceLimit;
    total = plan.planeBytes;
    plan.stepBytes = plan.rowBytes;
  } else {
    plan.rowBytes = sampleBytes;
    if (mulOverflows(plan.rowBytes, block.height, plan.planeBytes)) return Status::ResourceLimit;
    if (mulOverflows(plan.planeBytes, plan.planes, total)) return Status::ResourceLimit;
    plan.stepBytes = plan.rowBytes * rowsPerStep;  // at most 3 planes or 2 rows: within total
  }
  if (plan.position > sourceSize || total > sourceSize - plan.position) return Status::Malformed;

  // Output size.
  const uint64_t M = std::max<uint32_t>(opts.maxSize, 1);
  uint64_t outW = 0, outH = 0;
  if (plan.W <= M && plan.H <= M) {
    outW = plan.W;
    outH = plan.H;
  } else if (plan.W >= plan.H) {
    outW = M;
    outH = std::max<uint64_t>(1, static_cast<uint64_t>((Wide{M} * plan.H + plan.W / 2) / plan.W));
  } else {
    outH = M;
    outW = std::max<uint64_t>(1, static_cast<uint64_t>((Wide{plan.W} * M + plan.H / 2) / plan.H));
  }
  if (outW == 0 || outH == 0) return Status::ResourceLimit;  // a 1-wide mosaic has no cells

  // Memory fit: shrink both sides until the accumulator fits.
  const uint64_t columnMap = 8 * outW;
  if (opts.reducerMemoryLimit > columnMap) {
    const double avail = static_cast<double>(opts.reducerMemoryLimit - columnMap);
    const double need = static_cast<double>(outH) * static_cast<double>(outW) *
                        static_cast<double>(8 * plan.outCh + 4);
    if (need > avail) {
      const double f = std::sqrt(avail / need);
      outW = std::max<uint64_t>(1, static_cast<uint64_t>(static_cast<double>(outW) * f));
      outH = std::max<uint64_t>(1, static_cast<uint64_t>(static_cast<double>(outH) * f));
    }
  }
  if (outW > UINT32_MAX || outH > UINT32_MAX) return Status::ResourceLimit;
  plan.outW = static_cast<uint32_t>(outW);
  plan.outH = static_cast<uint32_t>(outH);

  // Rows per band from the byte budget (four times larger for large pictures).
  plan.byteBudget = opts.maxSize > 512 ? saturatingMul(budget.maxBytes, 4) : budget.maxBytes;
  if (plan.byteBudget == 0 || total <= plan.byteBudget) {
    plan.samples = (plan.H + plan.outH - 1) / plan.outH;
  } else {
    const uint64_t afford = plan.byteBudget / plan.stepBytes;
    plan.samples = afford >= plan.outH ? afford / plan.outH : 1;
  }
  plan.samples = std::max<uint64_t>(plan.samples, 1);
  const bool subsampled = Wide{plan.outH} * plan.samples < plan.H;
  if (tiled && !subsampled) {
    // Every row will be read: decode the tiles at once, on several threads.
    WorkerPool pool(defaultWorkerThreads());
    if (Status s = tiled->decodeAll(pool); s != Status::Ok && s != Status::ResourceLimit) return s;
  }

  Reducer reducer;
  if (Status s = reducer.init(plan.outW, plan.outH, plan.outCh, plan.W, opts.reducerMemoryLimit);
      s != Status::Ok)
    return s;
  StatCollector stats;
  stats.init(plan.outCh);

  Progress prog;
  prog.readStart = Clock::now();
  const uint32_t setupMs = clampU32(microsBetween(budget.start, prog.readStart) / 1000);
  prog.allowanceUs = readingAllowanceMs(budget.timeMs, setupMs) * 1000;

  Driver driver(plan, opts, budget, reducer, stats);
  if (Status s = driver.run(prog); s != Status::Ok) {
    if (s == Status::ReadError && tiled && tiled->lastError() != Status::Ok) return tiled->lastError();
    return s;
  }
  if (!stats.anySamples()) return Status::Malformed;

  const ImageStats imageStats = stats.finish();
  StretchOptions stretch = opts.stretch;
  if (plan.cfa) stretch.linked = false;
  if (declaredNonPictorialFrame(desc)) stretch.attenuation = 0.0f;
  const StretchParams params = computeAutoStretch(imageStats, stretch);
  float noise = 0.0f;
  unsigned valid = 0;
  for (unsigned c = 0; c < imageStats.channels && c < 4; ++c) {
    if (!imageStats.channel[c].valid) continue;
    noise += imageStats.channel[c].sigma;
    ++valid;
  }
  if (valid) noise /= static_cast<float>(valid);
  reducer.resolve(params, opts.peakBlend, noise, opts.lowFactor, opts.highFactor, out);
  if (out.width == 0 || out.height == 0 || out.pixels.empty()) return Status::ResourceLimit;

  bool completed = false;
  if (opts.completePartial) {
    std::vector<uint32_t> populated;
    const uint32_t height = reducer.populatedRows(populated);
    const uint64_t done = populated.size();
    if (done < height && done >= kMinRebuildRows && done * 10 < uint64_t{height} * 9 &&
        height == out.height) {
      rebuildFromRows(populated, out);
      completed = true;
    }
  }
  if (!useThumbnail && desc.bottomUp) flipVertically(out);

  if (info) {
    DecodeInfo& i = *info;
    i = DecodeInfo();
    i.srcWidth = block.width;
    i.srcHeight = block.height;
    i.channels = block.channels;
    i.bytesRead = prog.bytes;
    i.rowsRead = static_cast<uint32_t>(std::min<uint64_t>(prog.rows, UINT32_MAX));
    i.elapsedMs = clampU32(microsBetween(budget.start, Clock::now()) / 1000);
    i.subsampled = subsampled;
    i.exhausted = prog.exhausted;
    i.outputRowsDone = prog.firstPassRows;
    i.passes = prog.passes;
    i.setupMs = setupMs;
    i.completed = completed;
    i.usedThumbnail = useThumbnail;
    i.cfa = plan.cfa;
    i.fromMemory = plan.src != &reader;
    i.stretch = params;
    i.peakBlend = effectivePeakBlend(params, plan.outCh, opts.peakBlend);
  }
  return prog.exhausted ? Status::TimeBudget : Status::Ok;
}

}  // namespace

int64_t readingAllowanceMs(uint32_t timeMs, uint32_t setupMs) {
  const int64_t quarter = int64_t{timeMs} / 4;
  const int64_t rest = 17 * (int64_t{timeMs} / 20) - int64_t{setupMs};
  return std::max<int64_t>(0, std::max(quarter, rest));
}

uint32_t firstPassAdvance(const PassPace& pace, uint32_t remaining) {
  if (remaining <= 1) return 1;
  const uint32_t sparse = std::min(remaining - 1, std::max<uint32_t>(1, remaining / 8));
  if (pace.usedUs >= pace.allowanceUs) return sparse;  // the allowance is spent

  uint64_t affordable = UINT64_MAX;  // while no time is measured, every row is affordable
  if (pace.usedUs > 0 && pace.stepsDone > 0) {
    const int64_t perStep =
        std::max<int64_t>(1, pace.usedUs / static_cast<int64_t>(std::min<uint64_t>(pace.stepsDone, INT64_MAX)));
    affordable = static_cast<uint64_t>((pace.allowanceUs - pace.usedUs) / perStep);
  }
  if (pace.byteBudget && pace.bytesPerStep) {
    const uint64_t left = pace.bytesRead >= pace.byteBudget ? 0 : pace.byteBudget - pace.bytesRead;
    affordable = std::min(affordable, left / pace.bytesPerStep);
  }
  if (affordable == 0) return sparse;
  if (affordable >= remaining) return 1;
  const uint64_t spread = (remaining + affordable - 1) / affordable;
  return static_cast<uint32_t>(std::min<uint64_t>(remaining - 1, spread));
}

Status decodeThumbnail(Reader& reader, const ImageDesc& desc, const DecodeOptions& opts,
                       Budget& budget, Rgb8Image& out, DecodeInfo* info) {
  if (desc.gzipped) {
    // The stream is read forward once: the pixel rows are inflated into memory in file
    // order when they fit the block limit, and every pass reads them there. Otherwise only
    // the first pass reads, as a second would inflate the stream again from its start.
    GzipStreamReader gz(reader, &budget.bytesRead);
    if (Status s = gz.init(); s != Status::Ok) return s;
    ImageDesc inflated = desc;
    inflated.gzipped = false;
    const PixelBlock& b = desc.image;
    uint64_t bytes = 0;
    if (!b.tiles && b.location == Location::Attachment && b.codec == Codec::None &&
        b.expectedBytes(bytes) && bytes <= opts.blockByteLimit && b.position <= gz.size() &&
        bytes <= gz.size() - b.position) {
      std::vector<uint8_t> rows;
      if (!tryResize(rows, bytes)) return Status::ResourceLimit;
      if (!gz.read(b.position, rows.data(), rows.size())) return Status::Truncated;
      MemoryReader memory(rows.data(), rows.size());
      inflated.image.position = 0;
      return decodeThumbnail(memory, inflated, opts, budget, out, info);
    }
    // Tiles read whole are decoded from one forward read of the heap.
    DecodeOptions once = opts;
    if (!b.tiles) once.passLimit = 1;
    return decodeThumbnail(gz, inflated, once, budget, out, info);
  }
  if (!isBlockReadable(desc.image)) return Status::Malformed;
  const PixelBlock& t = desc.thumbnail;
  const bool useThumbnail =
      opts.allowThumbnail && desc.hasThumbnail && isBlockReadable(t) &&
      (opts.forceThumbnail || !(t.width < opts.maxSize && t.height < opts.maxSize));
  if (!useThumbnail) return decodeBlock(reader, desc, opts, budget, false, out, info);

  Status s = decodeBlock(reader, desc, opts, budget, true, out, info);
  if (s == Status::Ok || s == Status::TimeBudget || s == Status::Canceled) return s;
  // A thumbnail that cannot be read for any reason gives way to the main image.
  DecodeOptions mainOpts = opts;
  mainOpts.allowThumbnail = false;
  mainOpts.forceThumbnail = false;
  return decodeBlock(reader, desc, mainOpts, budget, false, out, info);
}

}  // namespace sv
