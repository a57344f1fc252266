#include "core/decode/full_frame.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "core/base/alloc.h"
#include "core/base/worker_pool.h"
#include "core/decode/block_rows.h"
#include "core/decode/mosaic.h"
#include "core/decode/stages.h"
#include "core/fits/tiles/fits_tiles.h"
#include "core/io/gzip_reader.h"
#include "core/pixels/classify.h"
#include "core/pixels/convert.h"
#include "core/pixels/stats.h"

namespace sv {

namespace {

constexpr uint64_t kStatUnits = 512;  // rows (cell rows of a mosaic) sampled for the statistics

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

// The two passes of one full-frame decode over the main image's rows: statistics from a
// sample of rows, then every row converted, averaged, stretched and written.
class FrameWriter {
 public:
  FrameWriter(const ImageDesc& desc, const FullFrameOptions& opts, FullFramePlan& plan)
      : desc_(desc), opts_(opts), plan_(plan) {}

  // Opens the rows, makes the mosaic decision and takes the scratch rows.
  Status open(Reader& reader);
  // First pass: the stretch from evenly spread rows, and its tables.
  Status takeStretch();
  // Second pass: every row in file order, averaged over factor x factor when the frame is
  // over the limit, stretched and written.
  Status write(uint8_t* pixels, size_t stride);

 private:
  Status sampleStatistics(StatCollector& stats);
  Status sampleCells(const int at[4], uint64_t u, StatCollector& stats);
  Status buildTables(const StatCollector& stats);
  Status readOutputRow(uint32_t oy, uint64_t& rowsIn);
  Status readRow(uint64_t y);
  void accumulate();
  void writeAsRead(uint8_t* dst) const;
  void writeAveraged(uint8_t* dst, float rowsIn) const;

  const ImageDesc& desc_;
  const FullFrameOptions& opts_;
  FullFramePlan& plan_;
  BlockRows rows_;
  int map_[4] = {0, 1, 1, 2};
  Demosaic demosaic_{map_};
  uint32_t outCh_ = 1;
  // Three converted rows (the mosaic's window), three channel rows, the output's sums.
  std::vector<float> window_, channels_, acc_;
  float* chan_[3] = {};
  float* win_[3] = {};  // the row above, the row, the row below
  std::unique_ptr<ByteLut[]> luts_;
};

Status FrameWriter::open(Reader& reader) {
  const PixelBlock& b = desc_.image;
  if (Status s = rows_.open(reader, b, opts_.decode.blockByteLimit, opts_.cancel); s != Status::Ok)
    return s;
  plan_.cfa = false;
  if (b.channels == 1 && !opts_.decode.forceMono) {
    if (Status s = chooseCfa(desc_, opts_.decode.cfaMode, rows_.source(), rows_.position(),
                             plan_.cfa, map_);
        s != Status::Ok)
      return s;
  }
  demosaic_ = Demosaic(map_);
  outCh_ = plan_.cfa ? 3 : plan_.channels;
  plan_.channels = outCh_;

  const uint64_t width = b.width;
  if (!tryResize(window_, 3 * width) || !tryResize(channels_, 3 * width) ||
      !tryResize(acc_, uint64_t{3} * plan_.width))
    return Status::ResourceLimit;
  for (int i = 0; i < 3; ++i) {
    chan_[i] = channels_.data() + static_cast<uint64_t>(i) * width;
    win_[i] = window_.data() + static_cast<uint64_t>(i) * width;
  }
  return Status::Ok;
}

Status FrameWriter::takeStretch() {
  StatCollector stats;
  if (Status s = sampleStatistics(stats); s != Status::Ok) return s;
  return buildTables(stats);
}

// Cell rows of a mosaic are split as the thumbnail decode splits them, so the stretch is
// the one its statistics would give.
Status FrameWriter::sampleStatistics(StatCollector& stats) {
  stats.init(outCh_);
  const uint64_t units = plan_.cfa ? plan_.srcHeight >> 1 : plan_.srcHeight;
  const uint64_t sampled = std::min(units, kStatUnits);
  int at[4];
  cellLayout(map_, at);
  for (uint64_t i = 0; i < sampled; ++i) {
    if (cancelled(opts_.cancel)) return Status::Canceled;
    const uint64_t u = static_cast<uint64_t>(Wide{2 * i + 1} * units / (2 * sampled));
    if (plan_.cfa) {
      if (Status s = sampleCells(at, u, stats); s != Status::Ok) return s;
      continue;
    }
    for (uint32_t c = 0; c < outCh_; ++c) {
      if (Status s = rows_.channelRow(c, u, chan_[c]); s != Status::Ok) return s;
      stats.addRow(c, chan_[c], plan_.srcWidth);
    }
  }
  return stats.anySamples() ? Status::Ok : Status::Malformed;
}

Status FrameWriter::sampleCells(const int at[4], uint64_t u, StatCollector& stats) {
  float* even = window_.data();
  float* odd = window_.data() + plan_.srcWidth;
  if (Status s = rows_.channelRow(0, 2 * u, even); s != Status::Ok) return s;
  if (Status s = rows_.channelRow(0, 2 * u + 1, odd); s != Status::Ok) return s;
  const float* const pair[2] = {even, odd};
  const uint64_t cells = plan_.srcWidth >> 1;
  splitCells(at, pair, cells, chan_[0], chan_[1], chan_[2]);
  for (uint32_t c = 0; c < 3; ++c) stats.addRow(c, chan_[c], cells);
  return Status::Ok;
}

// The stretched byte of every table entry: the same bytes as looking a value up and
// rounding it, without the float work per pixel.
Status FrameWriter::buildTables(const StatCollector& stats) {
  StretchOptions stretch = opts_.decode.stretch;
  // A stretch per colour, as the thumbnail's: the sky's glow comes out neutral grey.
  if (plan_.cfa || plan_.channels == 3) stretch.linked = false;
  if (declaredNonPictorialFrame(desc_)) stretch.attenuation = 0.0f;
  if (desc_.displayLinear) stretch.enabled = false;
  plan_.stretch = computeAutoStretch(stats.finish(), stretch);
  luts_.reset(new (std::nothrow) ByteLut[3]);
  if (!luts_) return Status::ResourceLimit;
  std::unique_ptr<StretchLut> lut(new (std::nothrow) StretchLut);
  if (!lut) return Status::ResourceLimit;
  for (unsigned c = 0; c < outCh_; ++c) {
    lut->build(plan_.stretch, c);
    luts_[c].from(*lut);
  }
  return Status::Ok;
}

Status FrameWriter::write(uint8_t* pixels, size_t stride) {
  if (plan_.cfa) {
    if (Status s = rows_.channelRow(0, 0, win_[1]); s != Status::Ok) return s;
    if (plan_.srcHeight > 1)
      if (Status s = rows_.channelRow(0, 1, win_[2]); s != Status::Ok) return s;
  }
  for (uint32_t oy = 0; oy < plan_.height; ++oy) {
    if (cancelled(opts_.cancel)) return Status::Canceled;
    uint64_t rowsIn = 0;
    if (Status s = readOutputRow(oy, rowsIn); s != Status::Ok) return s;
    const uint64_t dstRow = desc_.bottomUp ? plan_.height - 1 - oy : oy;
    uint8_t* dst = pixels + dstRow * stride;
    if (plan_.factor == 1)
      writeAsRead(dst);
    else
      writeAveraged(dst, static_cast<float>(rowsIn));
    // BGR frames are read in stored order; each row is put right once it is 8-bit.
    if (desc_.image.reversedChannels && outCh_ == 3)
      for (uint32_t x = 0; x < plan_.width; ++x) std::swap(dst[3 * x], dst[3 * x + 2]);
  }
  return Status::Ok;
}

// The source rows of output row oy: one, left in the channel rows, or up to factor of
// them summed into the accumulators.
Status FrameWriter::readOutputRow(uint32_t oy, uint64_t& rowsIn) {
  const uint64_t f = plan_.factor;
  if (f > 1) std::fill(acc_.begin(), acc_.end(), 0.0f);
  const uint64_t y0 = oy * f, y1 = std::min(plan_.srcHeight, y0 + f);
  rowsIn = y1 - y0;
  for (uint64_t y = y0; y < y1; ++y) {
    if (Status s = readRow(y); s != Status::Ok) return s;
    if (f == 1) break;
    accumulate();
  }
  return Status::Ok;
}

// Source row y into the channel rows: demosaiced from the window of a mosaic, which then
// moves on a row.
Status FrameWriter::readRow(uint64_t y) {
  const uint64_t width = plan_.srcWidth, height = plan_.srcHeight;
  if (!plan_.cfa) {
    for (uint32_t c = 0; c < outCh_; ++c)
      if (Status s = rows_.channelRow(c, y, chan_[c]); s != Status::Ok) return s;
    return Status::Ok;
  }
  demosaic_.row(y, y > 0 ? win_[0] : nullptr, win_[1], y + 1 < height ? win_[2] : nullptr, width,
                chan_);
  std::swap(win_[0], win_[1]);
  std::swap(win_[1], win_[2]);
  if (y + 2 < height) return rows_.channelRow(0, y + 2, win_[2]);
  return Status::Ok;
}

void FrameWriter::accumulate() {
  const uint64_t f = plan_.factor;
  for (uint32_t c = 0; c < outCh_; ++c) {
    float* a = acc_.data() + size_t{c} * plan_.width;
    const float* v = chan_[c];
    for (uint64_t x = 0; x < plan_.srcWidth; ++x) a[x / f] += v[x];
  }
}

// One source row per output row: the channel rows themselves.
void FrameWriter::writeAsRead(uint8_t* dst) const {
  const float* const* a = chan_;
  if (outCh_ == 1) {
    for (uint32_t x = 0; x < plan_.width; ++x)
      dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = luts_[0].byte(a[0][x]);
    return;
  }
  for (uint32_t x = 0; x < plan_.width; ++x) {
    dst[3 * x] = luts_[0].byte(a[0][x]);
    dst[3 * x + 1] = luts_[1].byte(a[1][x]);
    dst[3 * x + 2] = luts_[2].byte(a[2][x]);
  }
}

void FrameWriter::writeAveraged(uint8_t* dst, float rowsIn) const {
  const uint64_t f = plan_.factor;
  const float* a[3] = {acc_.data(), acc_.data() + plan_.width,
                       acc_.data() + 2 * size_t{plan_.width}};
  for (uint32_t x = 0; x < plan_.width; ++x) {
    const uint64_t cols = std::min<uint64_t>(f, plan_.srcWidth - x * f);
    const float n = rowsIn * static_cast<float>(cols);
    if (outCh_ == 1) {
      dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = luts_[0].byte(a[0][x] / n);
      continue;
    }
    for (uint32_t c = 0; c < 3; ++c) dst[3 * x + c] = luts_[c].byte(a[c][x] / n);
  }
}

uint64_t ceilDiv(uint64_t a, uint64_t b) {
  return a / b + (a % b != 0);
}

// The pixel rows are inflated once, in file order, and read from memory.
Status decodeGzippedFullFrame(Reader& reader, const ImageDesc& desc, const FullFrameOptions& opts,
                              FullFramePlan& plan, uint8_t* pixels, size_t stride) {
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
  if (desc.gzipped) return decodeGzippedFullFrame(reader, desc, opts, plan, pixels, stride);
  const PixelBlock& b = desc.image;
  if (!pixels || plan.width == 0 || stride < size_t{plan.width} * 3 || plan.srcWidth != b.width ||
      plan.srcHeight != b.height)
    return Status::Malformed;
  if (cancelled(opts.cancel)) return Status::Canceled;

  FrameWriter writer(desc, opts, plan);
  if (Status s = writer.open(reader); s != Status::Ok) return s;
  if (Status s = writer.takeStretch(); s != Status::Ok) return s;
  return writer.write(pixels, stride);
}

}  // namespace sv
