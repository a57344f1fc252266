#include "core/decode/decode.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "core/base/alloc.h"
#include "core/base/worker_pool.h"
#include "core/decode/decode_stages.h"
#include "core/fits/tiles/fits_tiles.h"
#include "core/io/block_decompress.h"
#include "core/io/gzip_reader.h"
#include "core/pixels/classify.h"
#include "core/pixels/convert.h"
#include "core/pixels/reducer.h"
#include "core/pixels/row_fill.h"
#include "core/pixels/stats.h"

namespace sv {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kBatchReads = 16;          // row reads between clock and flag checks
constexpr uint32_t kSteadyRowsFirstPass = 9;  // first-pass rows read before any skipping
constexpr int64_t kSlowRowUs = 1999;          // above this per row, read rows in groups of 3
constexpr uint32_t kSlowRowGroup = 3;         // seek-bound sources: fewer, longer reads
constexpr uint32_t kMinRebuildRows = 24;      // fewer rows make no picture worth rebuilding
constexpr uint64_t kProbeSteps = 16;          // first-pass rows that measure the source's pace
constexpr uint64_t kReadBytes = 1 << 20;      // file-order reads: long enough for read-ahead
// A smaller block is read whole by the banded passes in a few milliseconds anyway.
constexpr uint64_t kFileOrderMinBytes = kReadBytes;
constexpr uint64_t kMaxWindowBytes = 8 << 20;  // rows held at once by one thread
// Below this, starting threads costs more than converting the rows on one.
constexpr uint64_t kParallelMinBytes = 4 << 20;
constexpr unsigned kMaxThreads = 64;
constexpr uint64_t kMaxRowIndex = 1 << 22;  // taller blocks find their samples by search
constexpr int64_t kDiskRowUs = 60;          // a first-pass row slower than this came from the disk
constexpr uint64_t kMaxPlannedReads = 1 << 20;  // rows announced to a source, at most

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

class RowSource {
 public:
  explicit RowSource(const DecodePlan& plan) : plan_(plan) {}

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
  const DecodePlan& plan_;
  std::vector<uint8_t> raw_;
};

// Per output row, while a file-order read may take over from the banded passes.
enum : uint8_t { kBandUntouched = 0, kBandProbed = 1, kBandComplete = 2 };

// One thread's buffers in a file-order read: a window of consecutive rows of one plane,
// and the converted rows.
struct Lane {
  std::unique_ptr<uint8_t[]> window;  // not zero-filled: every byte is read before use
  uint32_t plane = 0;
  uint64_t first = 0, count = 0;  // rows held
  uint64_t capacityRows = 0;
  std::vector<float> values, channel;
  uint64_t bytes = 0, rows = 0, steps = 0;
};

class Driver {
 public:
  // pool receives the threads of a file-order read, kept for resolving the picture.
  Driver(const DecodePlan& plan, const DecodeOptions& opts, Budget& budget, Reducer& reducer,
         StatCollector& stats, std::optional<WorkerPool>& pool)
      : plan_(plan), opts_(opts), budget_(budget), reducer_(reducer), stats_(stats), rows_(plan),
        pool_(pool) {}

  Status run(PassProgress& prog);

 private:
  // File order: every row is read in long reads and folded in the order the banded passes
  // would fold it, so the picture is the same to the bit, on any number of threads.
  bool fileOrderPossible() const;
  bool fileOrderAffordable(const PassProgress& prog, Clock::time_point now) const;
  Status readInFileOrder(PassProgress& prog, bool& complete);
  struct Item {
    uint32_t r0, r1;  // output rows [r0, r1)
  };
  Status planItems(std::vector<Item>& items, uint64_t& longest, uint64_t& passes);
  void keepCompletedBands(const std::vector<uint8_t>& before, PassProgress& prog);
  void planStatistics();
  Status readItem(uint32_t r0, uint32_t r1, Lane& lane);
  Status foldRow(uint32_t plane, uint32_t r, uint64_t y, const uint8_t* bytes, bool fold,
                 Lane& lane);
  const uint8_t* fetch(uint32_t plane, uint64_t y, uint64_t limit, Lane& lane);
  void keepSamples(uint32_t channel, uint64_t y, const float* values);
  // Band r's visit in pass p, reading group rows; false when the pass has none there.
  bool visitOf(uint32_t p, uint32_t r, uint64_t group, Visit& v) const;
  // Rows a first-pass visit reads (later passes read one), and visits in a batch.
  uint64_t firstPassGroup() const { return plan_.cfa ? 1 : (opts_.rowGroup ? opts_.rowGroup : 1); }
  uint64_t batchVisits(uint64_t group) const {
    return plan_.cfa ? 1 : (kBatchReads + group - 1) / group;
  }
  void planReads();
  bool visits(uint32_t p, uint32_t r) const {
    if (bandState_.empty()) return true;
    return bandState_[r] != kBandComplete && !(p == 0 && bandState_[r] == kBandProbed);
  }

  Status readVisit(const Visit& v, uint32_t plane);
  Status readInterleaved(const Visit& v);
  Status readCells(const Visit& v);
  bool anotherPassAffordable(const PassProgress& prog, Clock::time_point now) const;
  bool budgetSpent(Clock::time_point now) const {
    if (plan_.byteBudget && budget_.bytesRead >= plan_.byteBudget) return true;
    return microsBetween(budget_.start, now) >= int64_t{budget_.timeMs} * 1000;
  }
  void account(uint64_t bytes, uint64_t rows, PassProgress& prog) {
    budget_.bytesRead += bytes;
    prog.bytes += bytes;
    prog.rows += rows;
  }

  const DecodePlan& plan_;
  const DecodeOptions& opts_;
  Budget& budget_;
  Reducer& reducer_;
  StatCollector& stats_;
  RowSource rows_;
  std::vector<float> values_;   // one converted stored row (all channels when interleaved)
  std::vector<float> channel_;  // one channel split out, or the three cell rows of a mosaic
  PassProgress* prog_ = nullptr;
  std::vector<uint8_t> bandState_;  // empty unless a file-order read may follow the probe
  std::vector<Band> bands_;         // of every output row, for the file-order read
  std::vector<uint64_t> keptAt_;    // samples the banded order keeps: row * W + column, sorted
  std::vector<uint32_t> rowStart_;  // where each row's entries of keptAt_ begin (H + 1)
  std::vector<float> kept_[4];      // their values, slot by slot (threads own disjoint slots)
  std::optional<WorkerPool>& pool_;
};

bool Driver::fileOrderPossible() const {
  if (!opts_.fileOrder || plan_.subsampled || plan_.total < kFileOrderMinBytes) return false;
  // The banded passes read every row only when no pass limit stops them first.
  return opts_.passLimit == 0 || opts_.passLimit >= plan_.samples;
}

bool Driver::fileOrderAffordable(const PassProgress& prog, Clock::time_point now) const {
  if (prog.exhausted || prog.bytes == 0) return false;
  const uint64_t rest = plan_.total > prog.bytes ? plan_.total - prog.bytes : 0;
  if (plan_.byteBudget) {
    // The banded passes read every row only if each later pass finds a whole pass's
    // bytes left; a pass reads one step from each band taller than its number.
    std::vector<uint64_t> taller(plan_.samples + 1, 0);
    for (uint32_t r = 0; r < plan_.outH; ++r)
      ++taller[bandOf(r, plan_.H, plan_.outH, plan_.samples).k - 1];
    for (uint64_t k = plan_.samples; k-- > 0;) taller[k] += taller[k + 1];
    uint64_t spent = budget_.bytesRead - prog.bytes;  // by earlier decodes on this budget
    for (uint64_t p = 0; p < plan_.samples && taller[p] > 0; ++p) {
      if (p > 0) {
        const uint64_t left = plan_.byteBudget > spent ? plan_.byteBudget - spent : 0;
        if (left < saturatingMul(plan_.stepBytes, plan_.outH)) return false;
      }
      spent += saturatingMul(plan_.stepBytes, taller[p]);
    }
    if (spent > plan_.byteBudget) return false;
  }
  // The pace of scattered first-pass rows; reading in file order is never slower.
  const int64_t used = microsBetween(prog.readStart, now);
  const uint64_t estimate = mulDiv(static_cast<uint64_t>(used), rest, prog.bytes);
  return Wide{static_cast<uint64_t>(used)} + estimate <
         static_cast<uint64_t>(std::max<int64_t>(prog.allowanceUs, 0));
}

// The samples the collector would keep were the rows offered in the banded order, every
// pass to the end: thinning depends only on how many values came before, never on them.
// An entry appended at reservoir position q survives t later thinnings when q is a multiple
// of 2^t (each keeps the even positions and halves them), so a first walk counts the
// thinnings and a second lists the survivors, without a reservoir.
void Driver::planStatistics() {
  const uint64_t W = plan_.W;
  constexpr uint64_t R = StatCollector::kReservoir;
  uint64_t thinnings = 0;
  const auto walk = [&](bool list) {
    uint64_t n = 0, k = 0, stride = 1;
    for (uint64_t p = 0; p < plan_.samples; ++p) {
      bool any = false;
      for (const Band& band : bands_) {
        if (p >= band.k) continue;
        any = true;
        const uint64_t y = band.lo + (band.k / 2 + p) % band.k;
        for (uint64_t i = 0; i < W;) {
          const uint64_t count = std::min(R - n, (W - i + stride - 1) / stride);
          if (list) {
            // Positions n .. n + count - 1; survivors are those divisible by 2^(later thinnings).
            const uint64_t later = thinnings - k;
            if (later < 63) {
              const uint64_t step = uint64_t{1} << later;
              for (uint64_t j = (step - n % step) % step; j < count; j += step)
                keptAt_.push_back(y * W + i + j * stride);
            } else if (n == 0) {
              keptAt_.push_back(y * W + i);
            }
          }
          n += count;
          i += (count - 1) * stride;  // the last one taken
          if (n >= R) {
            n = R / 2;
            ++k;
            if (stride < StatCollector::kMaxStride) stride *= 2;
          }
          i += stride;  // the walk goes on with the stride after any thinning
        }
      }
      if (!any) break;
    }
    return k;
  };
  thinnings = walk(false);
  keptAt_.clear();
  keptAt_.reserve(R);
  walk(true);

  // Grouped by row: each row was offered once, so its columns already rise.
  std::vector<uint64_t>& res = keptAt_;
  rowStart_.clear();
  if (plan_.H < kMaxRowIndex && tryAssign(rowStart_, plan_.H + 1, uint32_t{0})) {
    for (uint64_t key : res) ++rowStart_[key / W + 1];
    for (uint64_t y = 0; y < plan_.H; ++y) rowStart_[y + 1] += rowStart_[y];
    std::vector<uint64_t> sorted(res.size());
    std::vector<uint32_t> next(rowStart_.begin(), rowStart_.end() - 1);
    for (uint64_t key : res) sorted[next[key / W]++] = key;
    res.swap(sorted);
  } else {
    rowStart_.clear();
    std::sort(res.begin(), res.end());
  }
}

void Driver::keepSamples(uint32_t channel, uint64_t y, const float* values) {
  const uint64_t W = plan_.W;
  size_t j = 0, end = 0;
  if (!rowStart_.empty()) {
    j = rowStart_[y];
    end = rowStart_[y + 1];
  } else {
    j = static_cast<size_t>(std::lower_bound(keptAt_.begin(), keptAt_.end(), y * W) -
                            keptAt_.begin());
    end = static_cast<size_t>(
        std::lower_bound(keptAt_.begin() + static_cast<ptrdiff_t>(j), keptAt_.end(), (y + 1) * W) -
        keptAt_.begin());
  }
  float* slots = kept_[channel].data();
  const uint64_t base = y * W;
  for (; j < end; ++j) slots[j] = values[keptAt_[j] - base];
}

// Rows [y, ...) of one plane, in a read of up to the lane's capacity that stops at limit.
const uint8_t* Driver::fetch(uint32_t plane, uint64_t y, uint64_t limit, Lane& lane) {
  const uint64_t offset = plane * plan_.planeBytes + y * plan_.unitBytes;
  if (plan_.memory) return plan_.memory + offset;
  if (lane.plane != plane || y < lane.first || y >= lane.first + lane.count) {
    const uint64_t rows = std::max<uint64_t>(1, std::min(lane.capacityRows, limit - y));
    lane.count = 0;
    if (plan_.src->readChecked(plan_.position + offset, lane.window.get(),
                               rows * plan_.unitBytes) != Status::Ok)
      return nullptr;
    lane.plane = plane;
    lane.first = y;
    lane.count = rows;
  }
  return lane.window.get() + (y - lane.first) * plan_.unitBytes;
}

Status Driver::foldRow(uint32_t plane, uint32_t r, uint64_t y, const uint8_t* bytes, bool fold,
                       Lane& lane) {
  const PixelBlock& b = *plan_.block;
  const bool swap = b.byteOrder == 1;
  if (plan_.cfa) {
    float* even = lane.values.data();
    float* odd = even + plan_.width;
    if (!convertRow(bytes, plan_.width, b.sampleFormat, swap, b.scale, b.offset, even) ||
        !convertRow(bytes + plan_.rowBytes, plan_.width, b.sampleFormat, swap, b.scale, b.offset,
                    odd))
      return Status::Unsupported;
    int at[4];
    cellLayout(plan_.map, at);
    const uint64_t W = plan_.W;
    float* red = lane.channel.data();
    const float* const cellRows[2] = {even, odd};
    splitCells(at, cellRows, W, red, red + W, red + 2 * W);
    for (uint32_t c = 0; c < 3; ++c) {
      if (fold) reducer_.addRow(c, r, red + c * W);
      keepSamples(c, y, red + c * W);
    }
  } else if (plan_.interleaved) {
    const uint64_t stride = b.channels;
    if (!convertRow(bytes, plan_.width * stride, b.sampleFormat, swap, b.scale, b.offset,
                    lane.values.data()))
      return Status::Unsupported;
    for (uint32_t c = 0; c < plan_.planes; ++c) {
      const float* from = lane.values.data() + c;
      float* to = lane.channel.data();
      for (uint64_t x = 0; x < plan_.width; ++x) to[x] = from[x * stride];
      if (fold) reducer_.addRow(c, r, to);
      keepSamples(c, y, to);
    }
  } else {
    if (!convertRow(bytes, plan_.width, b.sampleFormat, swap, b.scale, b.offset,
                    lane.values.data()))
      return Status::Unsupported;
    if (fold) reducer_.addRow(plane, r, lane.values.data());
    keepSamples(plane, y, lane.values.data());
  }
  if (fold) {
    lane.bytes += plan_.unitBytes;
    lane.rows += plan_.cfa ? 2 : 1;
    if (plane == 0) ++lane.steps;
  }
  return Status::Ok;
}

// Output rows [r0, r1): their rows are read in file order and folded band by band in the
// order of the banded passes (the middle row first, then on to the end, then from the top).
Status Driver::readItem(uint32_t r0, uint32_t r1, Lane& lane) {
  const uint64_t from = bands_[r0].lo;
  const uint64_t to = bands_[r1 - 1].end;
  const bool whole = to - from <= lane.capacityRows;
  for (uint32_t plane = 0; plane < plan_.planeLoops; ++plane) {
    const bool held =
        lane.count && lane.plane == plane && lane.first <= from && to <= lane.first + lane.count;
    if (whole && !held && !fetch(plane, from, to, lane)) return Status::ReadError;
    for (uint32_t r = r0; r < r1; ++r) {
      const Band& band = bands_[r];
      const bool probed = bandState_[r] == kBandProbed;
      const uint64_t mid = band.lo + band.k / 2;
      for (uint64_t i = 0; i < band.k; ++i) {
        const uint64_t y = band.lo + (band.k / 2 + i) % band.k;
        const uint64_t limit = whole ? to : (y >= mid ? band.end : mid);
        const uint8_t* bytes = fetch(plane, y, limit, lane);
        if (!bytes) return Status::ReadError;
        if (Status s = foldRow(plane, r, y, bytes, !(probed && i == 0), lane); s != Status::Ok)
          return s;
      }
    }
  }
  return Status::Ok;
}

Status Driver::readInFileOrder(PassProgress& prog, bool& complete) {
  complete = false;
  const Clock::time_point probeEnd = Clock::now();
  const uint32_t outH = plan_.outH;
  std::vector<Item> items;
  uint64_t longest = 1, passes = 1;
  if (Status s = planItems(items, longest, passes); s != Status::Ok) return s;

  planStatistics();
  for (uint32_t c = 0; c < plan_.outCh; ++c)
    if (!tryResize(kept_[c], keptAt_.size())) return Status::ResourceLimit;

  // A number of threads asked for is used; the automatic choice keeps small blocks on one.
  const unsigned wanted =
      opts_.threads ? std::min(opts_.threads, kMaxThreads) : defaultWorkerThreads();
  const bool parallel =
      (opts_.threads > 1 || plan_.total >= kParallelMinBytes) && plan_.src->concurrentReads();
  const unsigned threads =
      parallel ? static_cast<unsigned>(std::min<uint64_t>(std::max(wanted, 1u), items.size())) : 1;
  std::vector<Lane> lanes(threads);
  const uint64_t capacity =
      std::max<uint64_t>(1, std::min(longest, kMaxWindowBytes / plan_.unitBytes));
  for (Lane& lane : lanes) {
    lane.capacityRows = capacity;
    if (!plan_.memory) lane.window.reset(new (std::nothrow) uint8_t[capacity * plan_.unitBytes]);
    if (!tryResize(lane.values, values_.size()) || !tryResize(lane.channel, channel_.size()) ||
        (!plan_.memory && !lane.window))
      return Status::ResourceLimit;
  }

  const std::vector<uint8_t> before = bandState_;
  std::atomic<uint64_t> next{0}, done{0};
  std::atomic<int32_t> failure{0};
  std::atomic<bool> stop{false};
  const uint64_t allowance = static_cast<uint64_t>(std::max<int64_t>(prog.allowanceUs, 0));
  // Rows that came from the disk rather than the page cache: the threads then read one at a
  // time, in file order, so that the kernel sees one stream and reads ahead; from the cache
  // they copy at once.
  const bool ordered =
      threads > 1 && !plan_.memory && prog.rows > 0 &&
      microsBetween(prog.readStart, probeEnd) / static_cast<int64_t>(prog.rows) > kDiskRowUs;
  std::mutex readOrder;
  const std::function<void(uint64_t)> task = [&](uint64_t t) {
    Lane& lane = lanes[t];
    while (!stop.load(std::memory_order_relaxed)) {
      std::unique_lock<std::mutex> lock(readOrder, std::defer_lock);
      if (ordered) lock.lock();
      const uint64_t i = next.fetch_add(1);
      if (i >= items.size()) break;
      Status s = Status::Ok;
      const uint64_t used = static_cast<uint64_t>(microsBetween(prog.readStart, Clock::now()));
      const uint64_t finished = done.load();
      if (cancelled(budget_)) {
        s = Status::Canceled;
      } else if (used >= allowance ||
                 (finished >= 2 && mulDiv(used, items.size(), finished) > allowance)) {
        // The source turned slow: the banded first pass gives the rest a coarse picture.
        stop.store(true);
        break;
      } else {
        if (ordered) {
          const uint64_t from = bands_[items[i].r0].lo, to = bands_[items[i].r1 - 1].end;
          if (!fetch(0, from, std::max(to, from + 1), lane)) s = Status::ReadError;
          lock.unlock();
        }
        if (s == Status::Ok) s = readItem(items[i].r0, items[i].r1, lane);
      }
      if (s != Status::Ok) {
        int32_t none = 0;
        failure.compare_exchange_strong(none, static_cast<int32_t>(s));
        stop.store(true);
        break;
      }
      for (uint32_t r = items[i].r0; r < items[i].r1; ++r) bandState_[r] = kBandComplete;
      done.fetch_add(1);
    }
  };
  if (threads > 1) {
    pool_.emplace(threads);
    pool_->parallelFor(pool_->threads(), task);
  } else {
    task(0);
  }

  prog.fileOrder = true;
  prog.threads = threads;
  for (const Lane& lane : lanes) {
    budget_.bytesRead += lane.bytes;
    prog.bytes += lane.bytes;
    prog.rows += lane.rows;
    prog.steps += lane.steps;
  }
  if (int32_t f = failure.load(); f != 0) return static_cast<Status>(f);

  if (done.load() == items.size()) {
    // Exactly the samples the banded order keeps: fewer than the reservoir, so none thinned.
    stats_.init(plan_.outCh);
    for (uint32_t c = 0; c < plan_.outCh; ++c) stats_.addRow(c, kept_[c].data(), kept_[c].size());
    prog.firstPassRows = outH;
    prog.passes = static_cast<uint32_t>(passes);
    // As the banded passes do when the last row uses up the byte budget.
    if (plan_.byteBudget && budget_.bytesRead >= plan_.byteBudget) prog.exhausted = true;
    complete = true;
    return Status::Ok;
  }

  keepCompletedBands(before, prog);
  return Status::Ok;
}

// Work items of a file-order read: runs of whole bands, each at least one long read.
Status Driver::planItems(std::vector<Item>& items, uint64_t& longest, uint64_t& passes) {
  const uint32_t outH = plan_.outH;
  if (!tryResize(bands_, outH)) return Status::ResourceLimit;
  for (uint32_t r = 0; r < outH; ++r) bands_[r] = bandOf(r, plan_.H, outH, plan_.samples);
  uint32_t r0 = 0;
  for (uint32_t r = 0; r < outH; ++r) {
    const Band& band = bands_[r];
    passes = std::max(passes, band.k);
    const uint64_t from = bands_[r0].lo;
    if ((band.end - from) * plan_.unitBytes >= kReadBytes || r + 1 == outH) {
      items.push_back({r0, r + 1});
      longest = std::max(longest, band.end - from);
      r0 = r + 1;
    }
  }
  return Status::Ok;
}

// A file-order read cut short: the samples of the bands it completed join those the probe
// offered, and bands the probe never reached count as read in the first pass.
void Driver::keepCompletedBands(const std::vector<uint8_t>& before, PassProgress& prog) {
  const uint32_t outH = plan_.outH;
  const uint64_t W = plan_.W;
  std::vector<float> extra;
  for (uint32_t c = 0; c < plan_.outCh; ++c) {
    extra.clear();
    for (uint32_t r = 0; r < outH; ++r) {
      if (bandState_[r] != kBandComplete || before[r] == kBandComplete) continue;
      const Band& band = bands_[r];
      const uint64_t probeRow = before[r] == kBandProbed ? band.lo + band.k / 2 : UINT64_MAX;
      auto at = std::lower_bound(keptAt_.begin(), keptAt_.end(), band.lo * W);
      for (; at != keptAt_.end() && *at < band.end * W; ++at)
        if (*at / W != probeRow)
          extra.push_back(kept_[c][static_cast<size_t>(at - keptAt_.begin())]);
    }
    stats_.addRow(c, extra.data(), extra.size());
  }
  for (uint32_t r = 0; r < outH; ++r)
    if (bandState_[r] == kBandComplete && before[r] == kBandUntouched) ++prog.firstPassRows;
}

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
  int at[4];  // red, first green, second green, blue
  cellLayout(plan_.map, at);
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

bool Driver::anotherPassAffordable(const PassProgress& prog, Clock::time_point now) const {
  if (prog.steps == 0) return true;
  const int64_t used = microsBetween(prog.readStart, now);
  if (used >= prog.allowanceUs) return false;
  const int64_t fullPass =
      static_cast<int64_t>(Wide{static_cast<uint64_t>(used)} * plan_.outH / prog.steps);
  if (prog.allowanceUs - used < fullPass) return false;
  if (plan_.byteBudget && plan_.stepBytes) {
    uint64_t left =
        budget_.bytesRead >= plan_.byteBudget ? 0 : plan_.byteBudget - budget_.bytesRead;
    if (left < saturatingMul(plan_.stepBytes, plan_.outH)) return false;
  }
  return true;
}

bool Driver::visitOf(uint32_t p, uint32_t r, uint64_t group, Visit& v) const {
  const Band band = bandOf(r, plan_.H, plan_.outH, plan_.samples);
  if (p >= band.k || !visits(p, r)) return false;
  const uint64_t step = (band.end - band.lo) / band.k;
  const uint64_t phase = (band.k / 2 + p) % band.k;
  const uint64_t first = band.lo + phase * step;
  // A group stays inside its phase's stride, so no later pass reads it again.
  const uint64_t count = std::max<uint64_t>(1, std::min({group, step, plan_.H - first}));
  v = {r, first, count};
  return true;
}

// The rows of every pass in the order run reads them, as if no pass were cut short and
// the first went on without skipping (what happens unless the source is slow).
void Driver::planReads() {
  const uint64_t passes =
      opts_.passLimit ? std::min<uint64_t>(opts_.passLimit, plan_.samples) : plan_.samples;
  const uint64_t perVisit = plan_.cfa ? 2 : std::max<uint64_t>(opts_.rowGroup, 1);
  uint64_t reads = 0;
  if (mulOverflows(passes, plan_.outH, reads) || mulOverflows(reads, plan_.planeLoops, reads) ||
      mulOverflows(reads, perVisit, reads) || reads > kMaxPlannedReads)
    return;
  std::vector<uint64_t> offsets;
  if (!tryReserve(offsets, reads)) return;
  std::vector<Visit> batch;
  for (uint32_t p = 0; p < passes; ++p) {
    const uint64_t group = p > 0 ? 1 : firstPassGroup();
    const uint64_t batchRows = batchVisits(group);
    for (uint32_t r = 0; r < plan_.outH;) {
      batch.clear();
      for (; batch.size() < batchRows && r < plan_.outH; ++r) {
        Visit v;
        if (visitOf(p, r, group, v)) batch.push_back(v);
      }
      for (uint32_t plane = 0; plane < plan_.planeLoops; ++plane)
        for (const Visit& v : batch)
          for (uint64_t y = v.first; y < v.first + v.count; ++y) {
            if (plan_.cfa) {
              offsets.push_back(plan_.position + 2 * y * plan_.rowBytes);
              offsets.push_back(plan_.position + (2 * y + 1) * plan_.rowBytes);
            } else {
              offsets.push_back(plan_.position + plane * plan_.planeBytes + y * plan_.rowBytes);
            }
          }
    }
  }
  plan_.src->planReads(offsets, plan_.rowBytes);
}

Status Driver::run(PassProgress& prog) {
  prog_ = &prog;
  const uint64_t valueCount = plan_.cfa           ? 2 * plan_.width
                              : plan_.interleaved ? plan_.width * plan_.block->channels
                                                  : plan_.width;
  const uint64_t channelCount = plan_.cfa ? 3 * plan_.W : plan_.width;
  if (!rows_.init() || !tryResize(values_, valueCount) || !tryResize(channel_, channelCount))
    return Status::ResourceLimit;
  bool fileOrderDecided = !fileOrderPossible();
  if (!fileOrderDecided && !tryAssign(bandState_, plan_.outH, uint8_t{kBandUntouched}))
    return Status::ResourceLimit;
  if (!plan_.memory && plan_.src->takesReadPlan()) planReads();

  const uint32_t outH = plan_.outH;
  uint64_t group = firstPassGroup();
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
      const uint64_t batchRows = batchVisits(group);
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
        Visit v;
        if (visitOf(p, r, group, v)) batch.push_back(v);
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
      if (p == 0 && !bandState_.empty())
        for (const Visit& v : batch) bandState_[v.outRow] = kBandProbed;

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
      if (p == 0 && !fileOrderDecided && (prog.steps >= kProbeSteps || r >= outH)) {
        fileOrderDecided = true;
        if (fileOrderAffordable(prog, now)) {
          bool complete = false;
          if (Status s = readInFileOrder(prog, complete); s != Status::Ok) return s;
          if (complete) return Status::Ok;
        } else {
          bandState_.clear();  // the banded passes go on as they would have
        }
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
  fillEmptyRows(image.pixels.data(), size_t{image.width} * 3, image.height, populated.data(),
                populated.size(), RowWeight::Float);
}

void flipVertically(Rgb8Image& image) {
  const size_t rowBytes = size_t{image.width} * 3;
  std::vector<uint8_t> scratch(rowBytes);
  for (uint32_t top = 0, bottom = image.height ? image.height - 1 : 0; top < bottom;
       ++top, --bottom) {
    uint8_t* a = image.pixels.data() + size_t{top} * rowBytes;
    uint8_t* b = image.pixels.data() + size_t{bottom} * rowBytes;
    memcpy(scratch.data(), a, rowBytes);
    memcpy(a, b, rowBytes);
    memcpy(b, scratch.data(), rowBytes);
  }
}

Status decodeBlock(Reader& reader, const ImageDesc& desc, const DecodeOptions& opts, Budget& budget,
                   bool useThumbnail, Rgb8Image& out, DecodeInfo* info) {
  const PixelBlock& block = useThumbnail ? desc.thumbnail : desc.image;
  if (bytesPerSample(block.sampleFormat) == 0) return Status::Unsupported;
  if (cancelled(budget)) return Status::Canceled;

  PixelSource source;
  if (Status s = openPixelSource(reader, block, opts.blockByteLimit, &budget.bytesRead, source);
      s != Status::Ok)
    return s;
  if (source.tiled) source.tiled->setThreads(std::min(opts.threads, kMaxThreads));
  DecodePlan plan;
  if (Status s = planGeometry(desc, useThumbnail, opts, source, plan); s != Status::Ok) return s;
  Reducer reducer;
  if (Status s = sizeReducer(opts, plan, reducer); s != Status::Ok) return s;
  StatCollector stats;
  PassProgress prog;
  std::optional<WorkerPool> pool;
  if (Status s = runPasses(opts, budget, source, plan, reducer, stats, prog, pool); s != Status::Ok)
    return s;
  StretchParams params;
  bool completed = false;
  if (Status s = resolvePicture(desc, useThumbnail, opts, plan, reducer, stats,
                                pool ? &*pool : nullptr, out, params, completed);
      s != Status::Ok)
    return s;

  if (info) {
    DecodeInfo& i = *info;
    i = DecodeInfo();
    i.srcWidth = block.width;
    i.srcHeight = block.height;
    i.channels = block.channels;
    i.bytesRead = prog.bytes;
    i.rowsRead = static_cast<uint32_t>(std::min<uint64_t>(prog.rows, UINT32_MAX));
    i.elapsedMs = clampU32(microsBetween(budget.start, Clock::now()) / 1000);
    i.subsampled = plan.subsampled;
    i.exhausted = prog.exhausted;
    i.outputRowsDone = prog.firstPassRows;
    i.passes = prog.passes;
    i.setupMs = prog.setupMs;
    i.completed = completed;
    i.usedThumbnail = useThumbnail;
    i.cfa = plan.cfa;
    i.fromMemory = plan.src != &reader;
    i.stretch = params;
    i.peakBlend = effectivePeakBlend(params, plan.outCh, opts.peakBlend);
    i.fileOrder = prog.fileOrder;
    i.threads = prog.threads;
  }
  return prog.exhausted ? Status::TimeBudget : Status::Ok;
}

}  // namespace

// Where red, the two greens and blue sit in the 2x2 cell (row-major).
void cellLayout(const int map[4], int at[4]) {
  for (int i = 0; i < 4; ++i) at[i] = -1;
  for (int i = 0; i < 4; ++i) {
    int c = map[i];
    if (c == 0)
      at[0] = i;
    else if (c == 2)
      at[3] = i;
    else if (at[1] < 0)
      at[1] = i;
    else
      at[2] = i;
  }
}

// at[] holds the positions of red, the two greens and blue; the four Bayer layouts are
// the only ones a valid pattern can have.
void splitCells(const int at[4], const float* const rows[2], uint64_t cells, float* red,
                float* green, float* blue) {
  switch (at[0] * 64 + at[1] * 16 + at[2] * 4 + at[3]) {
    case 0 * 64 + 1 * 16 + 2 * 4 + 3:
      return splitCellsAs<0, 1, 2, 3>(rows, cells, red, green, blue);  // RGGB
    case 3 * 64 + 1 * 16 + 2 * 4 + 0:
      return splitCellsAs<3, 1, 2, 0>(rows, cells, red, green, blue);  // BGGR
    case 1 * 64 + 0 * 16 + 3 * 4 + 2:
      return splitCellsAs<1, 0, 3, 2>(rows, cells, red, green, blue);  // GRBG
    case 2 * 64 + 0 * 16 + 3 * 4 + 1:
      return splitCellsAs<2, 0, 3, 1>(rows, cells, red, green, blue);  // GBRG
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

bool ShuffledReader::read(uint64_t offset, void* dst, size_t len) {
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

Status openPixelSource(Reader& reader, const PixelBlock& block, uint64_t blockByteLimit,
                       uint64_t* budgetBytes, PixelSource& source) {
  if (block.tiles) {
    // Tiles are decompressed as their rows are read; their stored bytes count in the budget.
    source.tiled.emplace(reader, *block.tiles, budgetBytes, blockByteLimit);
    if (Status s = source.tiled->init(); s != Status::Ok) return s;
    source.src = &*source.tiled;
    source.position = 0;
    source.size = source.tiled->size();
    return Status::Ok;
  }
  if (block.location == Location::Attachment && block.codec == Codec::None) {
    source.src = &reader;
    source.position = block.position;
    source.size = reader.size();
    return Status::Ok;
  }
  const uint8_t* packed = nullptr;
  size_t packedLen = 0;
  std::vector<uint8_t> attachment;
  if (block.location == Location::Attachment) {
    if (block.size > blockByteLimit) return Status::ResourceLimit;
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
    if (Status s = decompressBlock(packed, packedLen, packedRef, source.decoded, blockByteLimit);
        s != Status::Ok)
      return s;
    rowsBase = source.decoded.data();
    rowsLen = source.decoded.size();
  }
  if (gather) {
    source.shuffled.emplace(rowsBase, rowsLen, static_cast<size_t>(block.itemSize));
    source.src = &*source.shuffled;
  } else {
    source.inMemory.emplace(rowsBase, rowsLen);
    source.src = &*source.inMemory;
    source.memory = rowsBase;
  }
  source.position = 0;
  source.size = rowsLen;
  return Status::Ok;
}

Status planGeometry(const ImageDesc& desc, bool useThumbnail, const DecodeOptions& opts,
                    const PixelSource& source, DecodePlan& plan) {
  const PixelBlock& block = useThumbnail ? desc.thumbnail : desc.image;
  const unsigned bps = bytesPerSample(block.sampleFormat);
  if (bps == 0) return Status::Unsupported;
  plan = DecodePlan();
  plan.block = &block;
  plan.width = block.width;
  plan.src = source.src;
  plan.memory = source.memory;
  plan.position = source.position;

  // Colour-filter mosaic: only for the main image of one channel.
  if (!useThumbnail && block.channels == 1 && !opts.forceMono) {
    if (Status s = chooseCfa(desc, opts.cfaMode, *plan.src, plan.position, plan.cfa, plan.map);
        s != Status::Ok)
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

  // The source must hold every row we may read.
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
  if (plan.position > source.size || total > source.size - plan.position) return Status::Malformed;
  plan.total = total;
  plan.unitBytes = plan.cfa ? 2 * plan.rowBytes : plan.rowBytes;
  plan.planeLoops = plan.cfa || plan.interleaved ? 1 : plan.planes;

  // The longest side becomes maxSize, keeping the aspect; a smaller image keeps its size.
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
  // Both sides are at most M, itself a 32-bit value.
  plan.outW = static_cast<uint32_t>(outW);
  plan.outH = static_cast<uint32_t>(outH);
  return Status::Ok;
}

Status sizeReducer(const DecodeOptions& opts, DecodePlan& plan, Reducer& reducer) {
  uint64_t outW = plan.outW, outH = plan.outH;
  Reducer::fitToMemory(outW, outH, plan.outCh, opts.reducerMemoryLimit);
  plan.outW = static_cast<uint32_t>(outW);  // never grows
  plan.outH = static_cast<uint32_t>(outH);
  return reducer.init(plan.outW, plan.outH, plan.outCh, plan.W, opts.reducerMemoryLimit);
}

Status runPasses(const DecodeOptions& opts, Budget& budget, PixelSource& source, DecodePlan& plan,
                 Reducer& reducer, StatCollector& stats, PassProgress& prog,
                 std::optional<WorkerPool>& pool) {
  // Rows per band from the byte budget (four times larger for large pictures).
  plan.byteBudget = opts.maxSize > 512 ? saturatingMul(budget.maxBytes, 4) : budget.maxBytes;
  if (plan.byteBudget == 0 || plan.total <= plan.byteBudget) {
    plan.samples = (plan.H + plan.outH - 1) / plan.outH;
  } else {
    const uint64_t afford = plan.byteBudget / plan.stepBytes;
    plan.samples = afford >= plan.outH ? afford / plan.outH : 1;
  }
  plan.samples = std::max<uint64_t>(plan.samples, 1);
  plan.subsampled = Wide{plan.outH} * plan.samples < plan.H;
  if (source.tiled && (!plan.subsampled || !source.tiled->rowTiles())) {
    // Every row will be read, or every pass would decode tiles of several rows again: decode
    // the tiles at once, on several threads. Tiles of one row are decoded as they are read.
    WorkerPool tilePool(source.tiled->threads());
    if (Status s = source.tiled->decodeAll(tilePool, budget.cancel);
        s != Status::Ok && s != Status::ResourceLimit)
      return s;
  }
  stats.init(plan.outCh);

  prog = PassProgress();
  prog.readStart = Clock::now();
  prog.setupMs = clampU32(microsBetween(budget.start, prog.readStart) / 1000);
  prog.allowanceUs = readingAllowanceMs(budget.timeMs, prog.setupMs) * 1000;

  Driver driver(plan, opts, budget, reducer, stats, pool);
  if (Status s = driver.run(prog); s != Status::Ok) {
    if (s == Status::ReadError && source.tiled && source.tiled->lastError() != Status::Ok)
      return source.tiled->lastError();
    return s;
  }
  return Status::Ok;
}

Status resolvePicture(const ImageDesc& desc, bool useThumbnail, const DecodeOptions& opts,
                      const DecodePlan& plan, const Reducer& reducer, const StatCollector& stats,
                      WorkerPool* pool, Rgb8Image& out, StretchParams& params, bool& completed) {
  completed = false;
  if (!stats.anySamples()) return Status::Malformed;

  const ImageStats imageStats = stats.finish();
  StretchOptions stretch = opts.stretch;
  if (plan.cfa) stretch.linked = false;
  if (declaredNonPictorialFrame(desc)) stretch.attenuation = 0.0f;
  params = computeAutoStretch(imageStats, stretch);
  float noise = 0.0f;
  unsigned valid = 0;
  for (unsigned c = 0; c < imageStats.channels && c < 4; ++c) {
    if (!imageStats.channel[c].valid) continue;
    noise += imageStats.channel[c].sigma;
    ++valid;
  }
  if (valid) noise /= static_cast<float>(valid);
  reducer.resolve(params, opts.peakBlend, noise, opts.lowFactor, opts.highFactor, out, pool);
  if (out.width == 0 || out.height == 0 || out.pixels.empty()) return Status::ResourceLimit;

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
  return Status::Ok;
}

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
    const int64_t perStep = std::max<int64_t>(
        1, pace.usedUs / static_cast<int64_t>(std::min<uint64_t>(pace.stepsDone, INT64_MAX)));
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
