// TiledImageReader: the tiles of a band of rows decoded when a read needs them, kept while
// their rows are read, and decoded ahead on other threads when the reads are planned.
#include "core/fits/tiles/fits_tiles.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/base/alloc.h"
#include "core/base/failure.h"
#include "core/base/worker_pool.h"
#include "core/fits/tiles/table.h"
#include "core/fits/tiles/tile_decode.h"

namespace sv {

namespace {

constexpr uint64_t kCacheBytes = 64ull << 20;  // decoded bands kept while their rows are read
constexpr uint64_t kAheadMinBytes = 4 << 20;   // smaller images are read before threads would start
constexpr uint64_t kAheadMaxBand = 1 << 20;    // bands decoded ahead are at most this large
constexpr uint64_t kAheadBytes = 16 << 20;     // bands decoded ahead and not yet read
constexpr unsigned kAheadSlotsPerThread = 4;   // at least, for large bands
constexpr unsigned kAheadMaxSlotsPerThread = 32;
constexpr size_t kAheadResync = 64;  // how far ahead in the plan a read is looked for

}  // namespace

// Buffers of one decoding thread, reused from tile to tile.
struct TiledImageReader::Scratch {
  std::vector<int64_t> ints;
  std::vector<uint8_t> raw, stored;
  uint64_t bytesRead = 0;  // stored bytes read from the file, for the budget
};

struct TiledImageReader::Band {
  uint64_t index = 0;
  uint64_t lastUse = 0;
  std::vector<uint8_t> bytes;
};

TiledImageReader::TiledImageReader(Reader& file, const TiledImage& image, uint64_t* budgetBytes,
                                   uint64_t memoryLimit)
    : file_(file), image_(image), budget_(budgetBytes), memoryLimit_(memoryLimit) {}

// Bands decoded on other threads ahead of the reader, in the order of the reads it
// announced. Each is counted in the budget only when it is used, so the reading (and the
// picture) is the one a single thread gives.
struct TiledImageReader::Ahead {
  enum class State { Free, Queued, Busy, Ready };
  struct Slot {
    uint64_t band = 0;
    size_t at = 0;  // its place in the plan
    State state = State::Free;
    Status status = Status::Ok;
    uint64_t bytesRead = 0;
    std::vector<uint8_t> bytes;
  };
  std::mutex m;
  std::condition_variable work, ready;
  std::vector<Slot> slots;
  std::vector<std::thread> threads;
  std::vector<uint64_t> plan;  // bands in the order they will be read
  size_t cursor = 0;           // the plan's next band, after the last one read from it
  size_t queued = 0;           // the plan's bands before this were handed out or passed
  bool stop = false;

  Slot* find(uint64_t band) {
    for (Slot& s : slots)
      if (s.state != State::Free && s.band == band) return &s;
    return nullptr;
  }
};

TiledImageReader::~TiledImageReader() {
  if (ahead_) {
    {
      std::lock_guard<std::mutex> g(ahead_->m);
      ahead_->stop = true;
    }
    ahead_->work.notify_all();
    for (std::thread& t : ahead_->threads) t.join();
  }
}

void TiledImageReader::aheadWorker() {
  Ahead& a = *ahead_;
  Scratch scratch;
  std::unique_lock<std::mutex> lock(a.m);
  for (;;) {
    Ahead::Slot* slot = nullptr;
    a.work.wait(lock, [&] {
      if (a.stop) return true;
      // The earliest in the plan first: the reader waits for it soonest.
      for (Ahead::Slot& s : a.slots)
        if (s.state == Ahead::State::Queued && (!slot || s.at < slot->at)) slot = &s;
      return slot != nullptr;
    });
    if (a.stop) return;
    slot->state = Ahead::State::Busy;
    const uint64_t band = slot->band;
    lock.unlock();
    scratch.bytesRead = 0;
    const Status s = decodeBand(band, nullptr, slot->bytes.data(), scratch);
    lock.lock();
    slot->status = s;
    slot->bytesRead = scratch.bytesRead;
    slot->state = Ahead::State::Ready;
    a.ready.notify_all();
  }
}

unsigned TiledImageReader::threads() const {
  return std::max(threads_ ? threads_ : computeWorkerThreads(), 1u);
}

uint64_t TiledImageReader::bandOfOffset(uint64_t offset) const {
  const TiledImage& im = image_;
  const uint64_t row = offset / (im.naxes[0] * im.sampleBytes());
  const uint64_t y = row % im.naxes[1], z = row / im.naxes[1];
  return (z / im.tile[2]) * im.tiles[1] + y / im.tile[1];
}

TiledImageReader::BandShape TiledImageReader::bandShape(uint64_t band) const {
  const TiledImage& im = image_;
  const uint64_t ty = band % im.tiles[1], tz = band / im.tiles[1];
  return {ty * im.tile[1], tz * im.tile[2], std::min(im.tile[1], im.naxes[1] - ty * im.tile[1]),
          std::min(im.tile[2], im.naxes[2] - tz * im.tile[2])};
}

uint64_t TiledImageReader::bandBytes(uint64_t band) const {
  const BandShape b = bandShape(band);
  return b.rows * b.planes * image_.naxes[0] * image_.sampleBytes();
}

bool TiledImageReader::bandInto(uint64_t band, uint8_t* dst) {
  if (fromAhead(band, dst)) return true;
  if (!scratch_) scratch_ = std::make_unique<Scratch>();
  scratch_->bytesRead = 0;
  const Status s = decodeBand(band, nullptr, dst, *scratch_);
  if (budget_) *budget_ += scratch_->bytesRead;
  error_ = s;
  return s == Status::Ok;
}

void TiledImageReader::planReads(const std::vector<uint64_t>& offsets, size_t len) {
  if (whole_ || ahead_ || offsets.empty() || len == 0) return;
  const TiledImage& im = image_;
  // Worth threads only for a large image, from a file that takes reads from several.
  const unsigned helpers = threads() - 1;
  const uint64_t slotBytes = im.tile[1] * im.tile[2] * im.naxes[0] * im.sampleBytes();
  if (helpers == 0 || size() < kAheadMinBytes || !file_.concurrentReads() || slotBytes == 0 ||
      slotBytes > kAheadMaxBand)
    return;
  // kAheadBytes between them, but a few bands for each thread whatever their size.
  const uint64_t slotCount = std::clamp<uint64_t>(
      std::min(kAheadBytes, memoryLimit_ / 2) / slotBytes, uint64_t{kAheadSlotsPerThread} * helpers,
      uint64_t{kAheadMaxSlotsPerThread} * helpers);
  if (slotCount * slotBytes > memoryLimit_ / 2) return;
  auto a = std::make_unique<Ahead>();
  for (uint64_t offset : offsets) {
    if (offset >= size()) continue;
    // Every band a read touches, once for a run of reads in the same band.
    const uint64_t last = bandOfOffset(std::min(offset + len, size()) - 1);
    for (uint64_t band = bandOfOffset(offset); band <= last; ++band)
      if (a->plan.empty() || a->plan.back() != band) a->plan.push_back(band);
  }
  a->slots.resize(slotCount);
  for (Ahead::Slot& s : a->slots)
    if (!tryResize(s.bytes, slotBytes)) return;
  ahead_ = std::move(a);
  {
    std::lock_guard<std::mutex> g(ahead_->m);
    queueAhead();
  }
  for (unsigned i = 0; i < helpers; ++i) {
    try {
      ahead_->threads.emplace_back([this] { aheadWorker(); });
    } catch (const std::system_error&) {
      break;  // fewer helpers: this thread decodes what they do not
    }
  }
  ahead_->work.notify_all();
}

void TiledImageReader::queueAhead() {
  Ahead& a = *ahead_;
  a.queued = std::max(a.queued, a.cursor);
  for (Ahead::Slot& s : a.slots) {
    if (s.state != Ahead::State::Free) continue;
    while (a.queued < a.plan.size() && (a.find(a.plan[a.queued]) || cached(a.plan[a.queued])))
      ++a.queued;
    if (a.queued == a.plan.size()) return;
    s.band = a.plan[a.queued];
    s.at = a.queued++;
    s.state = Ahead::State::Queued;
  }
}

bool TiledImageReader::fromAhead(uint64_t band, uint8_t* out) {
  if (!ahead_) return false;
  Ahead& a = *ahead_;
  bool used = false;
  std::unique_lock<std::mutex> lock(a.m);
  if (Ahead::Slot* s = a.find(band)) {
    if (s->state == Ahead::State::Queued) {
      s->state = Ahead::State::Free;  // not begun: this thread decodes it now
    } else {
      a.ready.wait(lock, [s] { return s->state == Ahead::State::Ready; });
      if (s->status == Status::Ok) {
        memcpy(out, s->bytes.data(), bandBytes(band));
        if (budget_) *budget_ += s->bytesRead;
        used = true;
      }
      s->state = Ahead::State::Free;  // a failed band is decoded again here, for its status
    }
  }
  // Where the reads are in the plan: a band not found a little ahead is a read it did not
  // foresee, and the plan stays where it was.
  const size_t end = std::min(a.plan.size(), a.cursor + kAheadResync);
  for (size_t i = a.cursor; i < end; ++i)
    if (a.plan[i] == band) {
      a.cursor = i + 1;
      break;
    }
  // Bands the reads went past will not be asked for.
  for (Ahead::Slot& s : a.slots)
    if ((s.state == Ahead::State::Queued || s.state == Ahead::State::Ready) && s.at < a.cursor)
      s.state = Ahead::State::Free;
  queueAhead();
  lock.unlock();
  a.work.notify_all();
  return used;
}

Status TiledImageReader::init() {
  uint64_t bytes = 0;
  if (mulOverflows(image_.rowBytes, image_.rows, bytes)) return error_ = Status::Malformed;
  if (bytes > memoryLimit_) return error_ = Status::ResourceLimit;
  uint64_t planeRow = 0;
  if (mulOverflows(image_.naxes[0], image_.sampleBytes(), planeRow) ||
      mulOverflows(planeRow, image_.tile[1] * image_.tile[2], planeRow) || planeRow > memoryLimit_)
    return error_ = Status::ResourceLimit;
  if (!tryResize(table_, bytes)) return error_ = Status::ResourceLimit;
  if (Status s = file_.readChecked(image_.tableOffset, table_.data(), table_.size());
      s != Status::Ok)
    return error_ = s;
  if (budget_) *budget_ += bytes;
  return error_ = Status::Ok;
}

Status TiledImageReader::decodeBand(uint64_t band, const uint8_t* heap, uint8_t* dst,
                                    Scratch& scratch) {
  const TiledImage& im = image_;
  const unsigned bps = im.sampleBytes();
  const BandShape shape = bandShape(band);
  TileGeometry g;
  g.h = shape.rows;
  g.d = shape.planes;
  const uint64_t rowStride = im.naxes[0] * bps;
  TileOutput o{dst, rowStride, rowStride * g.h};
  std::vector<int64_t>& ints = scratch.ints;
  std::vector<uint8_t>& raw = scratch.raw;
  std::vector<uint8_t>& stored = scratch.stored;
  for (uint64_t tx = 0; tx < im.tiles[0]; ++tx) {
    const uint64_t number = tx + im.tiles[0] * band;
    if (number >= im.rows) return Status::Malformed;
    const uint8_t* row = table_.data() + number * im.rowBytes;
    g.w = std::min(im.tile[0], im.naxes[0] - tx * im.tile[0]);
    TileJob job{&im, row, number, g};
    // The first column with bytes holds the tile.
    const TileColumn* col = nullptr;
    uint64_t count = 0, at = 0;
    for (const TileColumn* c : {&im.compressed, &im.gzipped, &im.uncompressed}) {
      if (!c->present) continue;
      if (!descriptor(row, *c, count, at)) return Status::Malformed;
      if (count) {
        col = c;
        break;
      }
    }
    if (!col) return Status::Malformed;
    uint64_t len = 0;
    if (mulOverflows(count, elementBytes(col->type), len) || at > im.heapBytes ||
        len > im.heapBytes - at || len > memoryLimit_)
      return Status::Malformed;
    const uint8_t* in = nullptr;
    if (heap) {
      in = heap + at;
    } else {
      if (!atLeast(stored, len)) return Status::ResourceLimit;
      if (Status s = file_.readChecked(im.heapOffset + at, stored.data(), len); s != Status::Ok)
        return s;
      scratch.bytesRead += len;
      in = stored.data();
    }
    o.dst = dst + tx * im.tile[0] * bps;
    if (Status s = decodeTile(job, *col, in, len, ints, raw, o); s != Status::Ok)
      return failWith(s, "tile %llu of the compressed image does not decode: its data are damaged",
                      static_cast<unsigned long long>(number + 1));
  }
  return Status::Ok;
}

bool TiledImageReader::cached(uint64_t band) const {
  for (const auto& b : cache_)
    if (b->index == band) return true;
  return false;
}

const uint8_t* TiledImageReader::bandRows(uint64_t band) {
  for (auto& b : cache_)
    if (b->index == band) {
      b->lastUse = ++useClock_;
      return b->bytes.data();
    }
  const TiledImage& im = image_;
  const uint64_t bytes = im.naxes[0] * im.sampleBytes() * im.tile[1] * im.tile[2];
  // Drop the least recently used bands while the new one would not fit.
  while (!cache_.empty() && cacheBytes_ + bytes > std::min(kCacheBytes, memoryLimit_)) {
    auto oldest = std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
      return a->lastUse < b->lastUse;
    });
    cacheBytes_ -= (*oldest)->bytes.size();
    cache_.erase(oldest);
  }
  auto b = std::make_unique<Band>();
  b->index = band;
  b->lastUse = ++useClock_;
  if (!tryResize(b->bytes, bytes)) {
    error_ = Status::ResourceLimit;
    return nullptr;
  }
  if (!bandInto(band, b->bytes.data())) return nullptr;
  cacheBytes_ += bytes;
  cache_.push_back(std::move(b));
  return cache_.back()->bytes.data();
}

bool TiledImageReader::read(uint64_t offset, void* dst, size_t len) {
  if (table_.empty() && image_.rows) return false;
  const uint64_t total = size();
  if (offset > total || len > total - offset) return false;
  uint8_t* out = static_cast<uint8_t*>(dst);
  if (whole_) {
    memcpy(out, whole_.data() + offset, len);
    return true;
  }
  const TiledImage& im = image_;
  const uint64_t rowBytes = im.naxes[0] * im.sampleBytes();
  while (len) {
    const uint64_t row = offset / rowBytes, within = offset % rowBytes;
    const uint64_t y = row % im.naxes[1], z = row / im.naxes[1];
    const uint64_t band = (z / im.tile[2]) * im.tiles[1] + y / im.tile[1];
    const BandShape shape = bandShape(band);
    if (im.tile[2] == 1 && within == 0 && y == shape.firstRow) {
      // A read of a whole band not kept: decoded where it goes, no copy kept.
      const uint64_t whole = shape.rows * rowBytes;
      if (len >= whole && !cached(band)) {
        if (!bandInto(band, out)) return false;
        out += whole;
        offset += whole;
        len -= whole;
        continue;
      }
    }
    const uint8_t* rows = bandRows(band);
    if (!rows) return false;
    const uint64_t at =
        ((z - shape.firstPlane) * shape.rows + y - shape.firstRow) * rowBytes + within;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len, rowBytes - within));
    memcpy(out, rows + at, n);
    out += n;
    offset += n;
    len -= n;
  }
  return true;
}

Status TiledImageReader::decodeAll(WorkerPool& pool, const std::atomic<bool>* cancel) {
  const TiledImage& im = image_;
  const uint64_t total = size();
  if (table_.empty() && im.rows) return Status::Malformed;
  if (total > memoryLimit_) return Status::ResourceLimit;
  // Every byte of the image is written by its tile: no need to clear it first.
  LargeBuffer whole;
  if (!whole.allocate(total)) return Status::ResourceLimit;
  // A file that takes reads from several threads gives each tile its bytes where it is
  // decoded; otherwise the heap is read whole first.
  std::vector<uint8_t> heap;
  if (!file_.concurrentReads()) {
    if (im.heapBytes > memoryLimit_ || !tryResize(heap, im.heapBytes)) return Status::ResourceLimit;
    if (Status s = file_.readChecked(im.heapOffset, heap.data(), heap.size()); s != Status::Ok)
      return s;
    if (budget_) *budget_ += heap.size();
  }
  const uint64_t bands = im.tiles[1] * im.tiles[2];
  std::vector<Status> results(bands, Status::Ok);
  // One set of buffers per thread at work, taken and given back under a lock.
  std::mutex lock;
  std::vector<std::unique_ptr<Scratch>> free;
  uint64_t bytesRead = 0;
  auto take = [&]() {
    std::lock_guard<std::mutex> g(lock);
    if (free.empty()) return std::make_unique<Scratch>();
    auto s = std::move(free.back());
    free.pop_back();
    return s;
  };
  auto give = [&](std::unique_ptr<Scratch> s) {
    std::lock_guard<std::mutex> g(lock);
    bytesRead += s->bytesRead;
    s->bytesRead = 0;
    free.push_back(std::move(s));
  };
  // The first band in file order that failed, and the reason its thread recorded: bands
  // after it are not worth decoding, those before it are, so that the reason names the
  // first damaged tile whichever thread came to it.
  std::atomic<uint64_t> firstFailed{UINT64_MAX};
  FailureNote firstNote;
  bool firstNoted = false;
  pool.parallelFor(bands, [&](uint64_t band) {
    if (band > firstFailed.load(std::memory_order_relaxed)) return;
    if (cancel && cancel->load(std::memory_order_acquire)) {
      results[band] = Status::Canceled;
      return;
    }
    std::unique_ptr<Scratch> scratch = take();
    const uint32_t serial = failureSerial();
    results[band] =
        decodeWholeBand(band, heap.empty() ? nullptr : heap.data(), whole.data(), *scratch);
    if (results[band] != Status::Ok) {
      std::lock_guard<std::mutex> g(lock);
      if (band < firstFailed.load(std::memory_order_relaxed)) {
        firstFailed.store(band, std::memory_order_relaxed);
        firstNoted = failureSerial() != serial;
        if (firstNoted) firstNote = currentFailure();
      }
    }
    give(std::move(scratch));
  });
  if (budget_) *budget_ += bytesRead;
  for (uint64_t band = 0; band < bands; ++band) {
    const Status s = results[band];
    if (s == Status::Ok) continue;
    if (band == firstFailed.load(std::memory_order_relaxed)) {
      if (firstNoted) {
        firstNote.serial = failureSerial() + 1;
        restoreFailure(firstNote);
      } else {
        clearFailure();
      }
    }
    return error_ = s;
  }
  whole_ = std::move(whole);
  cache_.clear();
  cacheBytes_ = 0;
  return Status::Ok;
}

Status TiledImageReader::decodeWholeBand(uint64_t band, const uint8_t* heap, uint8_t* whole,
                                         Scratch& scratch) {
  const TiledImage& im = image_;
  const uint64_t rowBytes = im.naxes[0] * im.sampleBytes();
  const BandShape b = bandShape(band);
  const uint64_t first = b.firstPlane * im.naxes[1] + b.firstRow;  // of the image's rows
  if (b.planes == 1) return decodeBand(band, heap, whole + first * rowBytes, scratch);
  // A band's planes keep the image's plane stride in the frame, so its buffer is not
  // contiguous there: decode it aside, then place it plane by plane.
  std::vector<uint8_t> tmp;
  if (!tryResize(tmp, b.rows * b.planes * rowBytes)) return Status::ResourceLimit;
  const Status result = decodeBand(band, heap, tmp.data(), scratch);
  for (uint64_t k = 0; k < b.planes && result == Status::Ok; ++k)
    memcpy(whole + (first + k * im.naxes[1]) * rowBytes, tmp.data() + k * b.rows * rowBytes,
           b.rows * rowBytes);
  return result;
}

}  // namespace sv
