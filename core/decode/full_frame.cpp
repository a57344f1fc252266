#include "core/decode/full_frame.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/base/alloc.h"
#include "core/base/worker_pool.h"
#include "core/decode/decode_stages.h"
#include "core/fits/tiles/fits_tiles.h"
#include "core/io/gzip_reader.h"
#include "core/pixels/classify.h"
#include "core/pixels/convert.h"
#include "core/pixels/stats.h"

namespace sv {

namespace {

constexpr uint64_t kStatUnits = 512;  // rows (cell rows of a mosaic) sampled for the statistics

// Where the main image's rows come from, and how to turn one into floats.
class Rows {
 public:
  Status open(Reader& reader, const PixelBlock& block, uint64_t blockLimit,
              const std::atomic<bool>* cancel);
  Reader& source() { return *source_.src; }
  uint64_t position() const { return source_.position; }
  // Converted samples of one channel of stored row y (block.width values).
  Status channelRow(uint32_t channel, uint64_t y, float* out);

 private:
  const PixelBlock* block_ = nullptr;
  uint64_t rowBytes_ = 0;
  uint64_t planeBytes_ = 0;
  bool interleaved_ = false;
  PixelSource source_;
  std::vector<uint8_t> raw_;
  std::vector<float> all_;  // every channel of an interleaved row
};

Status Rows::open(Reader& reader, const PixelBlock& block, uint64_t blockLimit,
                  const std::atomic<bool>* cancel) {
  block_ = &block;
  const unsigned bps = bytesPerSample(block.sampleFormat);
  if (bps == 0) return Status::Unsupported;
  if (Status s = openPixelSource(reader, block, blockLimit, nullptr, source_); s != Status::Ok)
    return s;
  if (source_.tiled) {
    // Every row is read: the tiles are decoded at once, on several threads.
    WorkerPool pool(source_.tiled->threads());
    if (Status s = source_.tiled->decodeAll(pool, cancel);
        s != Status::Ok && s != Status::ResourceLimit)
      return s;
  }
  const uint64_t position = source_.position, sourceSize = source_.size;

  interleaved_ = block.interleaved && block.channels > 1;
  uint64_t sampleBytes = 0, total = 0;
  if (mulOverflows(block.width, bps, sampleBytes)) return Status::ResourceLimit;
  if (interleaved_) {
    if (mulOverflows(sampleBytes, block.channels, rowBytes_)) return Status::ResourceLimit;
    if (mulOverflows(rowBytes_, block.height, planeBytes_)) return Status::ResourceLimit;
    total = planeBytes_;
  } else {
    rowBytes_ = sampleBytes;
    if (mulOverflows(rowBytes_, block.height, planeBytes_)) return Status::ResourceLimit;
    if (mulOverflows(planeBytes_, block.channels, total)) return Status::ResourceLimit;
  }
  if (position > sourceSize || total > sourceSize - position) return Status::Malformed;
  if (!tryResize(raw_, rowBytes_)) return Status::ResourceLimit;
  if (interleaved_ && !tryResize(all_, block.width * block.channels)) return Status::ResourceLimit;
  return Status::Ok;
}

Status Rows::channelRow(uint32_t channel, uint64_t y, float* out) {
  const PixelBlock& b = *block_;
  const uint64_t offset = interleaved_ ? y * rowBytes_ : channel * planeBytes_ + y * rowBytes_;
  if (Status s = source_.src->readChecked(source_.position + offset, raw_.data(), raw_.size());
      s != Status::Ok)
    return s == Status::Truncated ? Status::Truncated : Status::ReadError;
  const bool big = b.byteOrder == 1;
  if (!interleaved_)
    return convertRow(raw_.data(), b.width, b.sampleFormat, big, b.scale, b.offset, out)
               ? Status::Ok
               : Status::Unsupported;
  if (!convertRow(raw_.data(), b.width * b.channels, b.sampleFormat, big, b.scale, b.offset,
                  all_.data()))
    return Status::Unsupported;
  for (uint64_t x = 0; x < b.width; ++x) out[x] = all_[x * b.channels + channel];
  return Status::Ok;
}

// Bilinear demosaic of one row: every colour a pixel lacks is the mean of that colour's
// samples among its eight neighbours, which for a Bayer layout is the usual bilinear
// interpolation. above/below are null at the image's edges.
class Demosaic {
 public:
  explicit Demosaic(const int map[4]) {
    for (int i = 0; i < 4; ++i) map_[i] = map[i];
    // Which neighbours carry each colour, for each position in the 2x2 cell.
    for (int py = 0; py < 2; ++py)
      for (int px = 0; px < 2; ++px)
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            if (dy == 0 && dx == 0) continue;
            const int c = map_[((py + dy + 2) & 1) * 2 + ((px + dx + 2) & 1)];
            Taps& t = taps_[py][px][c];
            t.dy[t.n] = dy;
            t.dx[t.n] = dx;
            ++t.n;
          }
  }
  void row(uint64_t y, const float* above, const float* here, const float* below, uint64_t width,
           float* const out[3]) const {
    const float* rows[3] = {above, here, below};
    const int py = static_cast<int>(y & 1);
    const bool inner = above && below && width >= 3;
    if (inner) {
      // Away from the edges every neighbour exists: fixed taps, no bounds checks.
      for (uint64_t x = 1; x + 1 < width; ++x) {
        const int px = static_cast<int>(x & 1);
        const int own = map_[py * 2 + px];
        for (int c = 0; c < 3; ++c) {
          if (c == own) {
            out[c][x] = here[x];
            continue;
          }
          const Taps& t = taps_[py][px][c];
          float sum = 0.0f;
          for (int k = 0; k < t.n; ++k) sum += rows[t.dy[k] + 1][static_cast<int64_t>(x) + t.dx[k]];
          out[c][x] = t.n ? sum / static_cast<float>(t.n) : 0.0f;
        }
      }
      edge(py, rows, 0, width, out);
      if (width > 1) edge(py, rows, width - 1, width, out);
      return;
    }
    for (uint64_t x = 0; x < width; ++x) edge(py, rows, x, width, out);
  }

 private:
  struct Taps {
    int n = 0;
    int dy[8] = {};
    int dx[8] = {};
  };

  // One pixel with every neighbour checked.
  void edge(int py, const float* const rows[3], uint64_t x, uint64_t width,
            float* const out[3]) const {
    const int px = static_cast<int>(x & 1);
    float sum[3] = {0.0f, 0.0f, 0.0f};
    int count[3] = {0, 0, 0};
    for (int dy = -1; dy <= 1; ++dy) {
      const float* r = rows[dy + 1];
      if (!r) continue;
      const int cy = (py + dy + 2) & 1;
      for (int dx = -1; dx <= 1; ++dx) {
        if ((dy == 0 && dx == 0) || (dx < 0 && x == 0) || (dx > 0 && x + 1 >= width)) continue;
        const int c = map_[cy * 2 + ((px + dx + 2) & 1)];
        sum[c] += r[static_cast<int64_t>(x) + dx];
        ++count[c];
      }
    }
    const int own = map_[py * 2 + px];
    for (int c = 0; c < 3; ++c)
      out[c][x] = c == own ? rows[1][x] : count[c] ? sum[c] / static_cast<float>(count[c]) : 0.0f;
  }

  int map_[4] = {0, 1, 1, 2};
  Taps taps_[2][2][3];
};

// A stretch table turned into bytes. byte(v) is stretchedByte(lut.lookup(v)) for the
// table it was made from: the index rule is StretchLut::lookup's.
struct ByteLut {
  uint8_t bytes[StretchLut::kEntries] = {};
  float lo = 0.0f;
  float invRange = 1.0f;
  bool exact = false;
  StretchTransfer transfer;

  void from(const StretchLut& lut) {
    for (unsigned i = 0; i < StretchLut::kEntries; ++i) bytes[i] = stretchedByte(lut.table[i]);
    lo = lut.lo;
    invRange = lut.invRange;
    exact = lut.exact;
    transfer = lut.transfer;
  }
  uint8_t byte(float v) const {
    const float x = (v - lo) * invRange;
    if (!(x > 0.0f)) return bytes[0];
    if (x >= 1.0f) return bytes[StretchLut::kEntries - 1];
    if (exact) return stretchedByte(transfer.level(x));
    const int i = static_cast<int>(x * static_cast<float>(StretchLut::kEntries - 1) + 0.5f);
    if (i <= 0) return bytes[0];
    if (i >= static_cast<int>(StretchLut::kEntries)) return bytes[StretchLut::kEntries - 1];
    return bytes[i];
  }
};

bool cancelled(const std::atomic<bool>* flag) {
  return flag && flag->load(std::memory_order_acquire);
}

uint64_t ceilDiv(uint64_t a, uint64_t b) {
  return a / b + (a % b != 0);
}

}  // namespace

bool fullFrameReadable(const PixelBlock& block) {
  return block.location == Location::Attachment || block.location == Location::Inline ||
         block.location == Location::Embedded;
}

Status planFullFrame(const ImageDesc& desc, const FullFrameOptions& opts, FullFramePlan& plan) {
  plan = FullFramePlan();
  const PixelBlock& b = desc.image;
  if (!isBlockReadable(b)) return Status::Malformed;
  plan.srcWidth = b.width;
  plan.srcHeight = b.height;
  const uint64_t limit = std::max<uint64_t>(opts.maxPixels, 1);
  // The smallest factor that fits; sides of 2^32 at most take a few dozen steps.
  uint64_t f = 1;
  while (Wide{ceilDiv(b.width, f)} * ceilDiv(b.height, f) > limit) {
    if (++f > UINT32_MAX) return Status::ResourceLimit;
  }
  const uint64_t w = ceilDiv(b.width, f), h = ceilDiv(b.height, f);
  if (w > UINT32_MAX || h > UINT32_MAX) return Status::ResourceLimit;
  plan.factor = static_cast<uint32_t>(f);
  plan.width = static_cast<uint32_t>(w);
  plan.height = static_cast<uint32_t>(h);
  plan.channels =
      (!opts.decode.forceMono && b.channels >= 3 && b.colorSpace == ColorSpace::RGB) ? 3 : 1;
  return Status::Ok;
}

Status decodeFullFrame(Reader& reader, const ImageDesc& desc, const FullFrameOptions& opts,
                       FullFramePlan& plan, uint8_t* pixels, size_t stride) {
  if (desc.gzipped) {
    // The pixel rows are inflated once, in file order, and read from memory.
    GzipStreamReader gz(reader);
    if (Status s = gz.init(); s != Status::Ok) return s;
    ImageDesc inflated = desc;
    inflated.gzipped = false;
    const PixelBlock& g = desc.image;
    uint64_t bytes = 0;
    if (g.tiles || g.location != Location::Attachment || g.codec != Codec::None ||
        !g.expectedBytes(bytes))
      return decodeFullFrame(gz, inflated, opts, plan, pixels, stride);
    if (bytes > opts.decode.blockByteLimit) return Status::ResourceLimit;
    if (g.position > gz.size() || bytes > gz.size() - g.position) return Status::Truncated;
    ByteBuffer rows;  // a stream that ends early costs what it inflated
    if (!tryResize(rows, bytes)) return Status::ResourceLimit;
    if (!gz.read(g.position, rows.data(), rows.size())) return Status::Truncated;
    MemoryReader memory(rows.data(), rows.size());
    inflated.image.position = 0;
    return decodeFullFrame(memory, inflated, opts, plan, pixels, stride);
  }
  const PixelBlock& b = desc.image;
  if (!pixels || plan.width == 0 || stride < size_t{plan.width} * 3 || plan.srcWidth != b.width ||
      plan.srcHeight != b.height)
    return Status::Malformed;
  if (cancelled(opts.cancel)) return Status::Canceled;

  Rows rows;
  if (Status s = rows.open(reader, b, opts.decode.blockByteLimit, opts.cancel); s != Status::Ok)
    return s;

  int map[4] = {0, 1, 1, 2};
  plan.cfa = false;
  if (b.channels == 1 && !opts.decode.forceMono) {
    if (Status s =
            chooseCfa(desc, opts.decode.cfaMode, rows.source(), rows.position(), plan.cfa, map);
        s != Status::Ok)
      return s;
  }
  const uint32_t outCh = plan.cfa ? 3 : plan.channels;
  plan.channels = outCh;
  const uint64_t width = b.width, height = b.height;

  // Scratch: three converted rows (the mosaic's window), three channel rows, accumulators.
  std::vector<float> window, channels, acc;
  if (!tryResize(window, 3 * width) || !tryResize(channels, 3 * width) ||
      !tryResize(acc, uint64_t{3} * plan.width))
    return Status::ResourceLimit;
  float* chan[3] = {channels.data(), channels.data() + width, channels.data() + 2 * width};

  // First pass: statistics from evenly spread rows (cell rows of a mosaic, split as the
  // thumbnail decode splits them, so the stretch is the one its statistics would give).
  StatCollector stats;
  stats.init(outCh);
  const uint64_t units = plan.cfa ? height >> 1 : height;
  const uint64_t sampled = std::min(units, kStatUnits);
  int at[4];
  cellLayout(map, at);
  for (uint64_t i = 0; i < sampled; ++i) {
    if (cancelled(opts.cancel)) return Status::Canceled;
    const uint64_t u = static_cast<uint64_t>(Wide{2 * i + 1} * units / (2 * sampled));
    if (plan.cfa) {
      float* even = window.data();
      float* odd = window.data() + width;
      if (Status s = rows.channelRow(0, 2 * u, even); s != Status::Ok) return s;
      if (Status s = rows.channelRow(0, 2 * u + 1, odd); s != Status::Ok) return s;
      const float* const pair[2] = {even, odd};
      const uint64_t cells = width >> 1;
      splitCells(at, pair, cells, chan[0], chan[1], chan[2]);
      for (uint32_t c = 0; c < 3; ++c) stats.addRow(c, chan[c], cells);
    } else {
      for (uint32_t c = 0; c < outCh; ++c) {
        if (Status s = rows.channelRow(c, u, chan[c]); s != Status::Ok) return s;
        stats.addRow(c, chan[c], width);
      }
    }
  }
  if (!stats.anySamples()) return Status::Malformed;

  StretchOptions stretch = opts.decode.stretch;
  if (plan.cfa) stretch.linked = false;
  if (declaredNonPictorialFrame(desc)) stretch.attenuation = 0.0f;
  plan.stretch = computeAutoStretch(stats.finish(), stretch);
  // The stretched byte of every table entry: the same bytes as looking a value up and
  // rounding it, without the float work per pixel.
  std::unique_ptr<ByteLut[]> luts(new (std::nothrow) ByteLut[3]);
  if (!luts) return Status::ResourceLimit;
  {
    std::unique_ptr<StretchLut> lut(new (std::nothrow) StretchLut);
    if (!lut) return Status::ResourceLimit;
    for (unsigned c = 0; c < outCh; ++c) {
      lut->build(plan.stretch, c);
      luts[c].from(*lut);
    }
  }

  // Second pass: every row in file order, averaged over factor x factor when the frame is
  // over the limit, stretched and written.
  const uint64_t f = plan.factor;
  float* win[3] = {window.data(), window.data() + width, window.data() + 2 * width};
  Demosaic demosaic(map);
  if (plan.cfa) {
    if (Status s = rows.channelRow(0, 0, win[1]); s != Status::Ok) return s;
    if (height > 1)
      if (Status s = rows.channelRow(0, 1, win[2]); s != Status::Ok) return s;
  }
  for (uint32_t oy = 0; oy < plan.height; ++oy) {
    if (cancelled(opts.cancel)) return Status::Canceled;
    if (f > 1) std::fill(acc.begin(), acc.end(), 0.0f);
    const uint64_t y0 = oy * f, y1 = std::min(height, y0 + f);
    for (uint64_t y = y0; y < y1; ++y) {
      if (plan.cfa) {
        // win[1] holds row y, win[0] the row above, win[2] the row below.
        demosaic.row(y, y > 0 ? win[0] : nullptr, win[1], y + 1 < height ? win[2] : nullptr, width,
                     chan);
        std::swap(win[0], win[1]);
        std::swap(win[1], win[2]);
        if (y + 2 < height)
          if (Status s = rows.channelRow(0, y + 2, win[2]); s != Status::Ok) return s;
      } else {
        for (uint32_t c = 0; c < outCh; ++c)
          if (Status s = rows.channelRow(c, y, chan[c]); s != Status::Ok) return s;
      }
      if (f == 1) break;  // one row: written from the channel rows themselves
      for (uint32_t c = 0; c < outCh; ++c) {
        float* a = acc.data() + size_t{c} * plan.width;
        const float* v = chan[c];
        for (uint64_t x = 0; x < width; ++x) a[x / f] += v[x];
      }
    }
    const uint64_t dstRow = desc.bottomUp ? plan.height - 1 - oy : oy;
    uint8_t* dst = pixels + dstRow * stride;
    const float rowsIn = static_cast<float>(y1 - y0);
    const float* a[3] = {acc.data(), acc.data() + plan.width, acc.data() + 2 * size_t{plan.width}};
    if (f == 1) {
      for (uint32_t c = 0; c < 3; ++c) a[c] = chan[c];
      // Sums of one sample: the values themselves.
      if (outCh == 1) {
        for (uint32_t x = 0; x < plan.width; ++x)
          dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = luts[0].byte(a[0][x]);
      } else {
        for (uint32_t x = 0; x < plan.width; ++x) {
          dst[3 * x] = luts[0].byte(a[0][x]);
          dst[3 * x + 1] = luts[1].byte(a[1][x]);
          dst[3 * x + 2] = luts[2].byte(a[2][x]);
        }
      }
      continue;
    }
    for (uint32_t x = 0; x < plan.width; ++x) {
      const uint64_t cols = std::min<uint64_t>(f, width - x * f);
      const float n = rowsIn * static_cast<float>(cols);
      uint8_t v[3];
      for (uint32_t c = 0; c < outCh; ++c) v[c] = luts[c].byte(a[c][x] / n);
      if (outCh == 1) v[1] = v[2] = v[0];
      dst[3 * x] = v[0];
      dst[3 * x + 1] = v[1];
      dst[3 * x + 2] = v[2];
    }
  }
  return Status::Ok;
}

}  // namespace sv
