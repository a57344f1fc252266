// The file-order read of the thumbnail decode: once the first banded rows show that every
// row is affordable, the rows are read in long runs, on several threads when the block is
// large, and folded in the order of the banded passes, so the picture is the same to the bit.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "core/decode/driver.h"
#include "core/decode/mosaic.h"

namespace sv {

namespace {

constexpr uint64_t kReadBytes = 1 << 20;  // file-order reads: long enough for read-ahead
// A smaller block is read whole by the banded passes in a few milliseconds anyway.
constexpr uint64_t kFileOrderMinBytes = kReadBytes;
constexpr uint64_t kMaxWindowBytes = 8 << 20;  // rows held at once by one thread
// Below this, starting threads costs more than converting the rows on one.
constexpr uint64_t kParallelMinBytes = 4 << 20;
constexpr uint64_t kMaxRowIndex = 1 << 22;  // taller blocks find their samples by search
constexpr int64_t kDiskRowUs = 60;          // a first-pass row slower than this came from the disk

}  // namespace

bool Driver::fileOrderPossible() const {
  if (!opts_.fileOrder || plan_.subsampled || plan_.total < kFileOrderMinBytes) return false;
  // The banded passes read every row only when no pass limit stops them first.
  return opts_.passLimit == 0 || opts_.passLimit >= plan_.samples;
}

bool Driver::fileOrderAffordable(const PassProgress& prog, Clock::time_point now) const {
  if (prog.exhausted || prog.bytes == 0) return false;
  if (plan_.byteBudget && !byteBudgetHoldsEveryPass(prog)) return false;
  // The pace of scattered first-pass rows; reading in file order is never slower.
  const uint64_t rest = plan_.total > prog.bytes ? plan_.total - prog.bytes : 0;
  const int64_t used = microsBetween(prog.readStart, now);
  const uint64_t estimate = mulDiv(static_cast<uint64_t>(used), rest, prog.bytes);
  return Wide{static_cast<uint64_t>(used)} + estimate <
         static_cast<uint64_t>(std::max<int64_t>(prog.allowanceUs, 0));
}

// The banded passes read every row only if each later pass finds a whole pass's bytes
// left; a pass reads one step from each band taller than its number.
bool Driver::byteBudgetHoldsEveryPass(const PassProgress& prog) const {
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
  return spent <= plan_.byteBudget;
}

Status Driver::readInFileOrder(PassProgress& prog, bool& complete) {
  complete = false;
  const Clock::time_point probeEnd = Clock::now();
  FileOrderWork work;
  uint64_t longest = 1, passes = 1;
  if (Status s = planItems(work.items, longest, passes); s != Status::Ok) return s;
  planStatistics();
  for (uint32_t c = 0; c < plan_.outCh; ++c)
    if (!tryResize(kept_[c], keptAt_.size())) return Status::ResourceLimit;

  const unsigned threads = fileOrderThreads(work.items.size());
  std::vector<Lane> lanes(threads);
  if (Status s = makeLanes(longest, lanes); s != Status::Ok) return s;

  const std::vector<BandState> before = bandState_;
  work.readStart = prog.readStart;
  work.allowanceUs = static_cast<uint64_t>(std::max<int64_t>(prog.allowanceUs, 0));
  work.ordered = threads > 1 && readFromDisk(prog, probeEnd);
  if (threads > 1) {
    pool_.emplace(threads);
    pool_->parallelFor(pool_->threads(), [&](uint64_t t) { readItems(work, lanes[t]); });
  } else {
    readItems(work, lanes[0]);
  }

  addLanes(lanes, prog);
  if (int32_t f = work.failure.load(); f != 0) return static_cast<Status>(f);
  if (work.done.load() == work.items.size()) {
    finishFileOrder(passes, prog);
    complete = true;
    return Status::Ok;
  }
  // The rest comes from the banded passes, whose statistics then see the rows in another
  // order than an uncut read.
  if (work.slowed.load()) prog.hurried = true;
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

// A number of threads asked for is used; the automatic choice keeps small blocks on one.
unsigned Driver::fileOrderThreads(uint64_t items) const {
  const unsigned wanted =
      opts_.threads ? std::min(opts_.threads, kMaxThreads) : defaultWorkerThreads();
  const bool parallel =
      (opts_.threads > 1 || plan_.total >= kParallelMinBytes) && plan_.src->concurrentReads();
  return parallel ? static_cast<unsigned>(std::min<uint64_t>(std::max(wanted, 1u), items)) : 1;
}

Status Driver::makeLanes(uint64_t longest, std::vector<Lane>& lanes) const {
  const uint64_t capacity =
      std::max<uint64_t>(1, std::min(longest, kMaxWindowBytes / plan_.unitBytes));
  for (Lane& lane : lanes) {
    lane.capacityRows = capacity;
    if (!plan_.memory) lane.window.reset(new (std::nothrow) uint8_t[capacity * plan_.unitBytes]);
    if (!tryResize(lane.values, values_.size()) || !tryResize(lane.channel, channel_.size()) ||
        (!plan_.memory && !lane.window))
      return Status::ResourceLimit;
  }
  return Status::Ok;
}

// Rows that came from the disk rather than the page cache: the threads then read one at a
// time, in file order, so that the kernel sees one stream and reads ahead; from the cache
// they copy at once.
bool Driver::readFromDisk(const PassProgress& prog, Clock::time_point probeEnd) const {
  return !plan_.memory && prog.rows > 0 &&
         microsBetween(prog.readStart, probeEnd) / static_cast<int64_t>(prog.rows) > kDiskRowUs;
}

// One thread's share: items in turn until none is left, one fails or the source turns slow.
void Driver::readItems(FileOrderWork& work, Lane& lane) {
  while (!work.stop.load(std::memory_order_relaxed)) {
    std::unique_lock<std::mutex> turn(work.readOrder, std::defer_lock);
    if (work.ordered) turn.lock();
    const uint64_t i = work.next.fetch_add(1);
    if (i >= work.items.size()) break;
    Status s = Status::Ok;
    if (cancelled(budget_)) {
      s = Status::Canceled;
    } else if (turnedSlow(work)) {
      // The banded first pass gives the rest a coarse picture.
      work.slowed.store(true);
      work.stop.store(true);
      break;
    } else {
      s = readItemInTurn(work, i, turn, lane);
    }
    if (s != Status::Ok) {
      int32_t none = 0;
      work.failure.compare_exchange_strong(none, static_cast<int32_t>(s));
      work.stop.store(true);
      break;
    }
    const Item& item = work.items[i];
    for (uint32_t r = item.r0; r < item.r1; ++r) bandState_[r] = BandState::Complete;
    work.done.fetch_add(1);
  }
}

// The allowance is spent, or the items read so far say the rest would overrun it.
bool Driver::turnedSlow(const FileOrderWork& work) const {
  const uint64_t used = static_cast<uint64_t>(microsBetween(work.readStart, Clock::now()));
  const uint64_t finished = work.done.load();
  return used >= work.allowanceUs ||
         (finished >= 2 && mulDiv(used, work.items.size(), finished) > work.allowanceUs);
}

// Item i; read in turn, its rows are fetched in one read while this thread holds the turn.
Status Driver::readItemInTurn(FileOrderWork& work, uint64_t i, std::unique_lock<std::mutex>& turn,
                              Lane& lane) {
  const Item& item = work.items[i];
  if (work.ordered) {
    const uint64_t from = bands_[item.r0].lo, to = bands_[item.r1 - 1].end;
    const bool fetched = fetch(0, from, std::max(to, from + 1), lane) != nullptr;
    turn.unlock();
    if (!fetched) return Status::ReadError;
  }
  return readItem(item.r0, item.r1, lane);
}

void Driver::addLanes(const std::vector<Lane>& lanes, PassProgress& prog) {
  prog.fileOrder = true;
  prog.threads = static_cast<uint32_t>(lanes.size());
  for (const Lane& lane : lanes) {
    budget_.bytesRead += lane.bytes;
    prog.bytes += lane.bytes;
    prog.rows += lane.rows;
    prog.steps += lane.steps;
  }
}

// Every item read: the statistics are exactly the samples the banded order keeps, fewer
// than the reservoir, so none thinned.
void Driver::finishFileOrder(uint64_t passes, PassProgress& prog) {
  stats_.init(plan_.outCh);
  for (uint32_t c = 0; c < plan_.outCh; ++c) stats_.addRow(c, kept_[c].data(), kept_[c].size());
  prog.firstPassRows = plan_.outH;
  prog.passes = static_cast<uint32_t>(passes);
  // As the banded passes do when the last row uses up the byte budget.
  if (plan_.byteBudget && budget_.bytesRead >= plan_.byteBudget) prog.exhausted = true;
}

// A file-order read cut short: the samples of the bands it completed join those the probe
// offered, and bands the probe never reached count as read in the first pass.
void Driver::keepCompletedBands(const std::vector<BandState>& before, PassProgress& prog) {
  const uint32_t outH = plan_.outH;
  const uint64_t W = plan_.W;
  std::vector<float> extra;
  for (uint32_t c = 0; c < plan_.outCh; ++c) {
    extra.clear();
    for (uint32_t r = 0; r < outH; ++r) {
      if (bandState_[r] != BandState::Complete || before[r] == BandState::Complete) continue;
      const Band& band = bands_[r];
      const uint64_t probeRow = before[r] == BandState::Probed ? band.lo + band.k / 2 : UINT64_MAX;
      auto at = std::lower_bound(keptAt_.begin(), keptAt_.end(), band.lo * W);
      for (; at != keptAt_.end() && *at < band.end * W; ++at)
        if (*at / W != probeRow)
          extra.push_back(kept_[c][static_cast<size_t>(at - keptAt_.begin())]);
    }
    stats_.addRow(c, extra.data(), extra.size());
  }
  for (uint32_t r = 0; r < outH; ++r)
    if (bandState_[r] == BandState::Complete && before[r] == BandState::Untouched)
      ++prog.firstPassRows;
}

// The samples the collector would keep were the rows offered in the banded order, every
// pass to the end: thinning depends only on how many values came before, never on them.
// An entry appended at reservoir position q survives t later thinnings when q is a multiple
// of 2^t (each keeps the even positions and halves them), so a first walk counts the
// thinnings and a second lists the survivors, without a reservoir.
void Driver::planStatistics() {
  const uint64_t thinnings = walkStatistics(0, false);
  keptAt_.clear();
  keptAt_.reserve(StatCollector::kReservoir);
  walkStatistics(thinnings, true);
  groupKeptByRow();
}

// One walk over the rows in the banded order, counting the reservoir's positions; returns
// the thinnings. With list, appends the survivors of `thinnings` thinnings to keptAt_.
uint64_t Driver::walkStatistics(uint64_t thinnings, bool list) {
  const uint64_t W = plan_.W;
  constexpr uint64_t R = StatCollector::kReservoir;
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
}

// Grouped by row: each row was offered once, so its columns already rise.
void Driver::groupKeptByRow() {
  const uint64_t W = plan_.W;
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

// Working row y (of one plane) into output row r when fold is set, its samples kept in
// either case.
Status Driver::foldRow(uint32_t plane, uint32_t r, uint64_t y, const uint8_t* bytes, bool fold,
                       Lane& lane) {
  const Status s = plan_.cfa           ? foldCells(r, y, bytes, fold, lane)
                   : plan_.interleaved ? foldInterleaved(r, y, bytes, fold, lane)
                                       : foldPlane(plane, r, y, bytes, fold, lane);
  if (s != Status::Ok) return s;
  if (fold) {
    lane.bytes += plan_.unitBytes;
    lane.rows += plan_.cfa ? 2 : 1;
    if (plane == 0) ++lane.steps;
  }
  return Status::Ok;
}

Status Driver::foldCells(uint32_t r, uint64_t y, const uint8_t* bytes, bool fold, Lane& lane) {
  float* even = lane.values.data();
  float* odd = even + plan_.width;
  if (!convertStoredRow(*plan_.block, bytes, plan_.width, even) ||
      !convertStoredRow(*plan_.block, bytes + plan_.rowBytes, plan_.width, odd))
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
  return Status::Ok;
}

Status Driver::foldInterleaved(uint32_t r, uint64_t y, const uint8_t* bytes, bool fold,
                               Lane& lane) {
  const uint64_t stride = plan_.block->channels;
  if (!convertStoredRow(*plan_.block, bytes, plan_.width * stride, lane.values.data()))
    return Status::Unsupported;
  for (uint32_t c = 0; c < plan_.planes; ++c) {
    float* to = lane.channel.data();
    pickChannel(lane.values.data() + c, stride, plan_.width, to);
    if (fold) reducer_.addRow(c, r, to);
    keepSamples(c, y, to);
  }
  return Status::Ok;
}

Status Driver::foldPlane(uint32_t plane, uint32_t r, uint64_t y, const uint8_t* bytes, bool fold,
                         Lane& lane) {
  if (!convertStoredRow(*plan_.block, bytes, plan_.width, lane.values.data()))
    return Status::Unsupported;
  if (fold) reducer_.addRow(plane, r, lane.values.data());
  keepSamples(plane, y, lane.values.data());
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
      const bool probed = bandState_[r] == BandState::Probed;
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

}  // namespace sv
