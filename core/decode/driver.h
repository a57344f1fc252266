// The reading stage of the thumbnail decode. Banded passes (driver.cpp): each output row
// has a band of stored rows, and every pass reads one more row of every band, the middle
// one first, while the budget lasts. The file-order read (file_order.cpp) takes over when
// the first rows show that every row is affordable. Internal to core/decode, like stages.h.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/base/worker_pool.h"
#include "core/decode/stages.h"

namespace sv {

constexpr uint32_t kBatchReads = 16;  // row reads between clock and flag checks

// Rows of the band of output row r, and how many of them a pass can sample.
struct Band {
  uint64_t lo = 0;
  uint64_t end = 0;
  uint64_t k = 0;
};

inline Band bandOf(uint32_t r, uint64_t H, uint32_t outH, uint64_t samples) {
  Band b;
  b.lo = mulDiv(r, H, outH);
  const uint64_t hi = mulDiv(uint64_t{r} + 1, H, outH);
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

// One stored row at a time, from the buffer or read into scratch.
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
enum class BandState : uint8_t {
  Untouched,  // no row of the band read yet
  Probed,     // its first-pass row read by the banded passes
  Complete,   // every row read in file order
};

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
  struct Item {
    uint32_t r0, r1;  // output rows [r0, r1)
  };
  // What the threads of one file-order read share.
  struct FileOrderWork {
    std::vector<Item> items;
    std::atomic<uint64_t> next{0}, done{0};  // items taken, items read
    std::atomic<int32_t> failure{0};         // the first failed item's status
    std::atomic<bool> stop{false};
    std::atomic<bool> slowed{false};  // stopped because the rest would overrun the allowance
    Clock::time_point readStart;
    uint64_t allowanceUs = 0;
    bool ordered = false;  // one thread reads at a time, in file order
    std::mutex readOrder;
  };

  // Banded passes (driver.cpp).
  Status prepare();
  bool passStarts(uint32_t p, const PassProgress& prog) const;
  Status readPass(uint32_t p, uint64_t& group, PassProgress& prog, bool& complete);
  void gatherBatch(uint32_t p, uint64_t group, Clock::time_point batchStart,
                   const PassProgress& prog, uint32_t& r);
  uint32_t firstPassStep(const PassPace& pace, uint32_t r);
  Status readBatch();
  void noteBatch(uint32_t p, PassProgress& prog);
  Status decideFileOrder(PassProgress& prog, Clock::time_point now, bool& complete);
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
    return bandState_[r] != BandState::Complete && !(p == 0 && bandState_[r] == BandState::Probed);
  }
  Status readVisit(const Visit& v, uint32_t plane);
  Status readInterleaved(const Visit& v);
  Status readCells(const Visit& v);
  bool anotherPassAffordable(const PassProgress& prog, Clock::time_point now) const;
  // Whether pass p > 0 would start were the clock never consulted.
  bool passStartsUntimed(uint32_t p) const;
  bool bytesLeftHoldAPass() const;
  bool bytesSpent() const { return plan_.byteBudget && budget_.bytesRead >= plan_.byteBudget; }
  bool budgetSpent(Clock::time_point now) const {
    return bytesSpent() || microsBetween(budget_.start, now) >= int64_t{budget_.timeMs} * 1000;
  }
  void account(uint64_t bytes, uint64_t rows, PassProgress& prog) {
    budget_.bytesRead += bytes;
    prog.bytes += bytes;
    prog.rows += rows;
  }

  // File order (file_order.cpp): every row is read in long reads and folded in the order
  // the banded passes would fold it, so the picture is the same to the bit, on any number
  // of threads.
  bool fileOrderPossible() const;
  bool fileOrderAffordable(const PassProgress& prog, Clock::time_point now) const;
  bool byteBudgetHoldsEveryPass(const PassProgress& prog) const;
  Status readInFileOrder(PassProgress& prog, bool& complete);
  Status planItems(std::vector<Item>& items, uint64_t& longest, uint64_t& passes);
  unsigned fileOrderThreads(uint64_t items) const;
  Status makeLanes(uint64_t longest, std::vector<Lane>& lanes) const;
  bool readFromDisk(const PassProgress& prog, Clock::time_point probeEnd) const;
  void readItems(FileOrderWork& work, Lane& lane);
  bool turnedSlow(const FileOrderWork& work) const;
  Status readItemInTurn(FileOrderWork& work, uint64_t i, std::unique_lock<std::mutex>& turn,
                        Lane& lane);
  void addLanes(const std::vector<Lane>& lanes, PassProgress& prog);
  void finishFileOrder(uint64_t passes, PassProgress& prog);
  void keepCompletedBands(const std::vector<BandState>& before, PassProgress& prog);
  void planStatistics();
  uint64_t walkStatistics(uint64_t thinnings, bool list);
  void groupKeptByRow();
  Status readItem(uint32_t r0, uint32_t r1, Lane& lane);
  Status foldRow(uint32_t plane, uint32_t r, uint64_t y, const uint8_t* bytes, bool fold,
                 Lane& lane);
  Status foldCells(uint32_t r, uint64_t y, const uint8_t* bytes, bool fold, Lane& lane);
  Status foldInterleaved(uint32_t r, uint64_t y, const uint8_t* bytes, bool fold, Lane& lane);
  Status foldPlane(uint32_t plane, uint32_t r, uint64_t y, const uint8_t* bytes, bool fold,
                   Lane& lane);
  const uint8_t* fetch(uint32_t plane, uint64_t y, uint64_t limit, Lane& lane);
  void keepSamples(uint32_t channel, uint64_t y, const float* values);

  const DecodePlan& plan_;
  const DecodeOptions& opts_;
  Budget& budget_;
  Reducer& reducer_;
  StatCollector& stats_;
  RowSource rows_;
  std::vector<float> values_;   // one converted stored row (all channels when interleaved)
  std::vector<float> channel_;  // one channel split out, or the three cell rows of a mosaic
  std::vector<Visit> batch_;    // the visits read together
  PassProgress* prog_ = nullptr;
  bool fileOrderDecided_ = false;     // whether a file-order read takes over is settled
  std::vector<BandState> bandState_;  // empty unless a file-order read may follow the probe
  std::vector<Band> bands_;           // of every output row, for the file-order read
  std::vector<uint64_t> keptAt_;      // samples the banded order keeps: row * W + column, sorted
  std::vector<uint32_t> rowStart_;    // where each row's entries of keptAt_ begin (H + 1)
  std::vector<float> kept_[4];        // their values, slot by slot (threads own disjoint slots)
  std::optional<WorkerPool>& pool_;
};

}  // namespace sv
