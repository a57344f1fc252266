#include "core/decode/driver.h"

#include <algorithm>
#include <vector>

#include "core/decode/mosaic.h"

namespace sv {

namespace {

constexpr uint32_t kSteadyRowsFirstPass = 9;    // first-pass rows read before any skipping
constexpr int64_t kSlowRowUs = 1999;            // above this per row, read rows in groups of 3
constexpr uint32_t kSlowRowGroup = 3;           // seek-bound sources: fewer, longer reads
constexpr uint64_t kProbeSteps = 16;            // first-pass rows that measure the source's pace
constexpr uint64_t kMaxPlannedReads = 1 << 20;  // rows announced to a source, at most

// Rows per band from the byte budget (four times larger for large pictures).
void planSamples(const DecodeOptions& opts, const Budget& budget, DecodePlan& plan) {
  plan.byteBudget = opts.maxSize > 512 ? saturatingMul(budget.maxBytes, 4) : budget.maxBytes;
  if (plan.byteBudget == 0 || plan.total <= plan.byteBudget) {
    plan.samples = (plan.H + plan.outH - 1) / plan.outH;
  } else {
    const uint64_t afford = plan.byteBudget / plan.stepBytes;
    plan.samples = afford >= plan.outH ? afford / plan.outH : 1;
  }
  plan.samples = std::max<uint64_t>(plan.samples, 1);
  plan.subsampled = Wide{plan.outH} * plan.samples < plan.H;
}

}  // namespace

Status Driver::run(PassProgress& prog) {
  prog_ = &prog;
  if (Status s = prepare(); s != Status::Ok) return s;
  uint64_t group = firstPassGroup();
  for (uint32_t p = 0;; ++p) {
    if (p > 0) {
      if (!passStarts(p, prog)) {
        if (passStartsUntimed(p)) prog.hurried = true;
        break;
      }
      group = 1;  // later passes fill single rows so none is read and weighted twice
    }
    bool complete = false;  // a file-order read took over and read every row
    if (Status s = readPass(p, group, prog, complete); s != Status::Ok || complete) return s;
  }
  return Status::Ok;
}

Status Driver::prepare() {
  const uint64_t valueCount = plan_.cfa           ? 2 * plan_.width
                              : plan_.interleaved ? plan_.width * plan_.block->channels
                                                  : plan_.width;
  const uint64_t channelCount = plan_.cfa ? 3 * plan_.W : plan_.width;
  if (!rows_.init() || !tryResize(values_, valueCount) || !tryResize(channel_, channelCount) ||
      !tryReserve(batch_, kBatchReads))
    return Status::ResourceLimit;
  fileOrderDecided_ = !fileOrderPossible();
  if (!fileOrderDecided_ && !tryAssign(bandState_, plan_.outH, BandState::Untouched))
    return Status::ResourceLimit;
  if (!plan_.memory && plan_.src->takesReadPlan()) planReads();
  return Status::Ok;
}

// Pass p > 0 starts while the pass limit allows it, or without one while the time and
// bytes left hold a whole pass.
bool Driver::passStarts(uint32_t p, const PassProgress& prog) const {
  if (p >= plan_.samples || prog.exhausted) return false;
  return opts_.passLimit ? p < opts_.passLimit : anotherPassAffordable(prog, Clock::now());
}

// One pass over the bands, batch by batch. The first pass learns the source's pace: it
// reads slow sources in groups of rows, skips rows when the rest is not affordable, and
// after its first batches lets a file-order read take over.
Status Driver::readPass(uint32_t p, uint64_t& group, PassProgress& prog, bool& complete) {
  bool passRead = false;
  bool endPass = false;
  for (uint32_t r = 0; r < plan_.outH && !endPass;) {
    const Clock::time_point batchStart = Clock::now();
    gatherBatch(p, group, batchStart, prog, r);
    if (batch_.empty()) continue;

    if (cancelled(budget_)) return Status::Canceled;
    if (p > 0 && budgetSpent(batchStart)) {  // later passes stop as soon as it runs out
      prog.exhausted = true;
      if (!bytesSpent()) prog.hurried = true;
      break;
    }
    if (Status s = readBatch(); s != Status::Ok) return s;
    passRead = true;
    noteBatch(p, prog);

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
      // Rows left unvisited: the first pass ends only on the clock, a later one also on bytes.
      if (endPass && r < plan_.outH && (p == 0 || !bytesSpent())) prog.hurried = true;
    }
    if (p == 0 && !fileOrderDecided_ && (prog.steps >= kProbeSteps || r >= plan_.outH))
      if (Status s = decideFileOrder(prog, now, complete); s != Status::Ok || complete) return s;
  }
  if (passRead) ++prog.passes;
  return Status::Ok;
}

// The visits of pass p's next batch, from output row r on, which it advances past them.
void Driver::gatherBatch(uint32_t p, uint64_t group, Clock::time_point batchStart,
                         const PassProgress& prog, uint32_t& r) {
  const uint64_t batchRows = batchVisits(group);
  PassPace pace;
  if (p == 0) {
    pace.allowanceUs = prog.allowanceUs;
    pace.usedUs = microsBetween(prog.readStart, batchStart);
    pace.stepsDone = prog.steps;
    pace.byteBudget = plan_.byteBudget;
    pace.bytesRead = budget_.bytesRead;
    pace.bytesPerStep = saturatingMul(plan_.stepBytes, group);
  }
  batch_.clear();
  while (batch_.size() < batchRows && r < plan_.outH) {
    Visit v;
    if (visitOf(p, r, group, v)) batch_.push_back(v);
    r += p == 0 && r + 1 >= kSteadyRowsFirstPass ? firstPassStep(pace, r) : 1;
  }
  // Groups of rows come from a measured slow pace: they read rows single ones would not,
  // and a byte budget that may run short paces them as three times the bytes.
  if (p == 0 && group > 1 && opts_.rowGroup == 0 && !prog_->hurried) {
    const uint64_t left =
        budget_.bytesRead < plan_.byteBudget ? plan_.byteBudget - budget_.bytesRead : 0;
    if (plan_.byteBudget && left < saturatingMul(saturatingMul(plan_.stepBytes, group),
                                                 uint64_t{plan_.outH} + kBatchReads))
      prog_->hurried = true;
    for (const Visit& v : batch_)
      if (v.count > 1) prog_->hurried = true;
  }
}

// Output rows the first pass advances past row r, the rows already gathered in this
// batch counted as spoken for.
uint32_t Driver::firstPassStep(const PassPace& pace, uint32_t r) {
  PassPace ahead = pace;
  if (pace.usedUs > 0 && pace.stepsDone > 0) {
    int64_t perStep = std::max<int64_t>(1, pace.usedUs / static_cast<int64_t>(pace.stepsDone));
    ahead.usedUs += perStep * static_cast<int64_t>(batch_.size());
    ahead.stepsDone += batch_.size();
  }
  ahead.bytesRead = pace.bytesRead + saturatingMul(pace.bytesPerStep, batch_.size());
  const uint32_t step = firstPassAdvance(ahead, plan_.outH - r);
  if (step > 1 && !prog_->hurried) {
    // With no time used, only the byte budget paces the pass.
    PassPace untimed = ahead;
    untimed.usedUs = 0;
    untimed.allowanceUs = 1;
    if (firstPassAdvance(untimed, plan_.outH - r) != step) prog_->hurried = true;
  }
  return step;
}

Status Driver::readBatch() {
  if (plan_.cfa) return readCells(batch_.front());
  if (plan_.interleaved) {
    for (const Visit& v : batch_)
      if (Status s = readInterleaved(v); s != Status::Ok) return s;
    return Status::Ok;
  }
  for (uint32_t plane = 0; plane < plan_.planes; ++plane)
    for (const Visit& v : batch_)
      if (Status s = readVisit(v, plane); s != Status::Ok) return s;
  return Status::Ok;
}

void Driver::noteBatch(uint32_t p, PassProgress& prog) {
  prog.steps += batch_.size();
  if (p != 0) return;
  prog.firstPassRows += static_cast<uint32_t>(batch_.size());
  if (!bandState_.empty())
    for (const Visit& v : batch_) bandState_[v.outRow] = BandState::Probed;
}

// Once the first rows have measured the source: a file-order read takes over when it can
// read every row in the time left, or the banded passes go on as they would have.
Status Driver::decideFileOrder(PassProgress& prog, Clock::time_point now, bool& complete) {
  fileOrderDecided_ = true;
  complete = false;
  if (!fileOrderAffordable(prog, now)) {
    bandState_.clear();
    return Status::Ok;
  }
  return readInFileOrder(prog, complete);
}

Status Driver::readVisit(const Visit& v, uint32_t plane) {
  for (uint64_t y = v.first; y < v.first + v.count; ++y) {
    const uint8_t* bytes = rows_.fetch(plane * plan_.planeBytes + y * plan_.rowBytes);
    if (!bytes) return Status::ReadError;
    account(plan_.rowBytes, 1, *prog_);
    if (!convertStoredRow(*plan_.block, bytes, plan_.width, values_.data()))
      return Status::Unsupported;
    reducer_.addRow(plane, v.outRow, values_.data());
    stats_.addRow(plane, values_.data(), plan_.width);
  }
  return Status::Ok;
}

Status Driver::readInterleaved(const Visit& v) {
  const uint64_t stride = plan_.block->channels;
  for (uint64_t y = v.first; y < v.first + v.count; ++y) {
    const uint8_t* bytes = rows_.fetch(y * plan_.rowBytes);
    if (!bytes) return Status::ReadError;
    account(plan_.rowBytes, 1, *prog_);
    if (!convertStoredRow(*plan_.block, bytes, plan_.width * stride, values_.data()))
      return Status::Unsupported;
    for (uint32_t c = 0; c < plan_.planes; ++c) {
      pickChannel(values_.data() + c, stride, plan_.width, channel_.data());
      reducer_.addRow(c, v.outRow, channel_.data());
      stats_.addRow(c, channel_.data(), plan_.width);
    }
  }
  return Status::Ok;
}

Status Driver::readCells(const Visit& v) {
  const uint64_t s = v.first;
  float* even = values_.data();
  float* odd = values_.data() + plan_.width;
  for (int half = 0; half < 2; ++half) {
    const uint8_t* bytes = rows_.fetch((2 * s + static_cast<uint64_t>(half)) * plan_.rowBytes);
    if (!bytes) return Status::ReadError;
    if (!convertStoredRow(*plan_.block, bytes, plan_.width, half ? odd : even))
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
  return bytesLeftHoldAPass();
}

bool Driver::bytesLeftHoldAPass() const {
  if (!plan_.byteBudget || !plan_.stepBytes) return true;
  const uint64_t left =
      budget_.bytesRead >= plan_.byteBudget ? 0 : plan_.byteBudget - budget_.bytesRead;
  return left >= saturatingMul(plan_.stepBytes, plan_.outH);
}

// The bytes spent are the same in any run that has not yet been hurried.
bool Driver::passStartsUntimed(uint32_t p) const {
  if (p >= plan_.samples || bytesSpent()) return false;
  return opts_.passLimit ? p < opts_.passLimit : bytesLeftHoldAPass();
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

Status runPasses(const DecodeOptions& opts, Budget& budget, PixelSource& source, DecodePlan& plan,
                 Reducer& reducer, StatCollector& stats, PassProgress& prog,
                 std::optional<WorkerPool>& pool) {
  planSamples(opts, budget, plan);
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

}  // namespace sv
