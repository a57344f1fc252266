#include "core/ser/ser.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/base/alloc.h"
#include "core/base/byte_order.h"
#include "core/base/failure.h"
#include "core/base/simd.h"

namespace sv {

namespace {

constexpr char kFileId[] = "LUCAM-RECORDER";
constexpr size_t kFileIdBytes = 14;
constexpr uint64_t kStampBytes = 8;
constexpr uint32_t kMaxDepth = 16;  // samples are one or two bytes
// Rows of the shown frame read at once to judge its samples: bounds the scratch space.
constexpr uint64_t kJudgeChunkBytes = 1u << 20;
// A frame beyond this is judged from a spread of rows rather than all of them.
constexpr uint64_t kJudgeAllRowsBytes = uint64_t{64} << 20;
constexpr uint64_t kTicksPerSecond = 10000000;
constexpr int64_t kDaysFromYear1To1970 = 719162;

uint64_t loadLE64(const uint8_t* p) {
  return uint64_t{loadLE32(p)} | uint64_t{loadLE32(p + 4)} << 32;
}

// A 40-byte text field: up to its first NUL, trailing blanks dropped.
std::string textField(const uint8_t* p) {
  size_t n = 0;
  while (n < 40 && p[n] != 0) ++n;
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t')) --n;
  std::string out(reinterpret_cast<const char*>(p), n);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return out;
}

uint32_t bitsOf(uint32_t v) {
  uint32_t bits = 0;
  while (v) {
    ++bits;
    v >>= 1;
  }
  return bits;
}

// "YYYY-MM-DDThh:mm:ss.sss" of a tick count; false for a time before 1900 (an unset field).
bool isoTime(uint64_t ticks, std::string& out) {
  const uint64_t seconds = ticks / kTicksPerSecond;
  const auto days = static_cast<int64_t>(seconds / 86400) - kDaysFromYear1To1970;
  if (days < -25567 || days > 2932896) return false;  // 1900-01-01 .. 9999-12-31
  // Days since 1970-01-01 to a civil date (proleptic Gregorian).
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  const uint64_t inDay = seconds % 86400;
  const uint64_t millis = (ticks % kTicksPerSecond) / 10000;
  // Room for any unsigned fields, though the range check keeps them to their widths.
  char text[96];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03u", static_cast<unsigned>(y),
                static_cast<unsigned>(m), static_cast<unsigned>(d),
                static_cast<unsigned>(inDay / 3600), static_cast<unsigned>(inDay / 60 % 60),
                static_cast<unsigned>(inDay % 60), static_cast<unsigned>(millis));
  out = text;
  return true;
}

const char* colourName(uint32_t colorId) {
  switch (static_cast<SerColor>(colorId)) {
    case SerColor::Mono: return "Mono";
    case SerColor::BayerRggb: return "RGGB";
    case SerColor::BayerGrbg: return "GRBG";
    case SerColor::BayerGbrg: return "GBRG";
    case SerColor::BayerBggr: return "BGGR";
    case SerColor::BayerCyym: return "CYYM";
    case SerColor::BayerYcmy: return "YCMY";
    case SerColor::BayerYmcy: return "YMCY";
    case SerColor::BayerMyyc: return "MYYC";
    case SerColor::Rgb: return "RGB";
    case SerColor::Bgr: return "BGR";
  }
  return nullptr;
}

bool isRgbBayer(uint32_t colorId) {
  return colorId >= static_cast<uint32_t>(SerColor::BayerRggb) &&
         colorId <= static_cast<uint32_t>(SerColor::BayerBggr);
}

void addKeyword(ImageDesc& desc, const char* name, const std::string& value) {
  if (!value.empty()) desc.keywords.push_back(Keyword{name, value, ""});
}

void judgeRows(const uint8_t* rows, uint64_t count, uint64_t rowBytes, uint64_t samples,
               uint32_t bytesPerSample, SerSampleJudge& judge) {
  for (uint64_t k = 0; k < count; ++k) {
    const uint8_t* row = rows + k * rowBytes;
    if (bytesPerSample == 2)
      judge.addRow16(row, samples);
    else
      judge.addRow8(row, samples);
  }
}

// A frame within limits.maxHeldFrameBytes is read whole (or taken as the ranking read it),
// judged and kept in img.held for the decode. Otherwise the frame's rows (all of them, or a
// spread for a huge frame) are read in bounded chunks, and the decode reads the frame again.
Status judgeFrame(Reader& r, const Limits& limits, const SerLayout& layout, uint64_t shown,
                  std::shared_ptr<ByteBuffer> read, PixelBlock& img, SerSampleJudge& judge) {
  const uint64_t samples = img.width * layout.planes;
  const uint64_t rowBytes = samples * layout.bytesPerSample;
  if (read && read->size() == layout.frameBytes) {
    judgeRows(read->data(), img.height, rowBytes, samples, layout.bytesPerSample, judge);
    img.held = std::move(read);
    return Status::Ok;
  }
  if (layout.frameBytes <= limits.maxHeldFrameBytes) {
    auto frame = std::make_shared<ByteBuffer>();
    if (tryResize(*frame, layout.frameBytes)) {
      if (Status s = r.readChecked(img.position, frame->data(), frame->size()); s != Status::Ok)
        return failWith(s, "frame %" PRIu64 " cannot be read at byte %" PRIu64, shown + 1,
                        img.position);
      judgeRows(frame->data(), img.height, rowBytes, samples, layout.bytesPerSample, judge);
      img.held = std::move(frame);
      return Status::Ok;
    }
    // Without the memory for it, the frame is streamed as a larger one is.
  }
  const uint64_t rowsPerChunk = rowBytes >= kJudgeChunkBytes ? 1 : kJudgeChunkBytes / rowBytes;
  const uint64_t rowStep = layout.frameBytes > kJudgeAllRowsBytes
                               ? (layout.frameBytes + kJudgeAllRowsBytes - 1) / kJudgeAllRowsBytes
                               : 1;
  const uint64_t chunkRows = rowStep > 1 ? 1 : rowsPerChunk;
  std::vector<uint8_t> chunk;
  if (!tryResize(chunk, static_cast<size_t>(chunkRows * rowBytes)))
    return failWith(Status::ResourceLimit, "no memory for a row of the frame");
  for (uint64_t y = 0; y < img.height; y += rowStep * chunkRows) {
    const uint64_t rows = chunkRows < img.height - y ? chunkRows : img.height - y;
    const uint64_t at = img.position + y * rowBytes;
    if (Status s = r.readChecked(at, chunk.data(), static_cast<size_t>(rows * rowBytes));
        s != Status::Ok)
      return failWith(s, "frame %" PRIu64 " cannot be read at byte %" PRIu64, shown + 1, at);
    judgeRows(chunk.data(), rows, rowBytes, samples, layout.bytesPerSample, judge);
  }
  return Status::Ok;
}

// ---- Choosing the frame ----------------------------------------------------------------

// Frames wider or taller than this are scored on 4 x 4 cells, others on 2 x 2: seeing blurs
// a large frame over more pixels, and the larger cell averages more of the noise away.
constexpr uint32_t kRankWideSide = 1280;
constexpr uint32_t kRankBandCells = 8;  // cell rows of a band
// A frame dimmer than this share of the brightest sampled is not shown.
constexpr double kRankDimLevel = 0.5;

// Where a frame's scored rows lie: whole, or bands of cell rows spread over it.
struct RankPlan {
  uint32_t cell = 2;
  uint64_t cellsX = 0, cellsY = 0;
  uint64_t rowBytes = 0;
  bool whole = false;  // the frame is read whole and may be kept for the decode
  uint64_t bandCells = 0;
  uint64_t bands = 0;
  uint64_t bandStart(uint64_t j) const {  // in cell rows: the middle of the j-th bands-th
    return (2 * j + 1) * cellsY / (2 * bands) - bandCells / 2;
  }
};

bool planRanking(const SerHeader& header, const SerLayout& layout, const Limits& limits,
                 uint64_t perFrame, RankPlan& p) {
  p.cell = std::max(header.width, header.height) > kRankWideSide ? 4 : 2;
  p.cellsX = header.width / p.cell;
  p.cellsY = header.height / p.cell;
  if (p.cellsX < 2 || p.cellsY < 2) return false;
  p.rowBytes = uint64_t{header.width} * layout.planes * layout.bytesPerSample;
  if (layout.frameBytes <= perFrame && layout.frameBytes <= limits.maxHeldFrameBytes) {
    p.whole = true;
    p.bandCells = p.cellsY;
    p.bands = 1;
    return true;
  }
  const uint64_t cellRowBytes = p.rowBytes * p.cell;
  for (const uint64_t cells : {std::min<uint64_t>(kRankBandCells, p.cellsY), uint64_t{2}}) {
    const uint64_t bands = perFrame / (cells * cellRowBytes);
    if (bands == 0) continue;
    // Bands of one frame never overlap: cellsY / cells of them fit.
    p.bandCells = cells;
    p.bands = std::min(bands, p.cellsY / cells);
    return true;
  }
  return false;
}

using U8x16 = uint8_t __attribute__((vector_size(16)));

// sum[0..8) += v, widened.
inline void add8(uint32_t* sum, U16x8 v) {
  const U16x8 zero = {};
  U32x4 lo, hi;
  std::memcpy(&lo, sum, sizeof lo);
  std::memcpy(&hi, sum + 4, sizeof hi);
  lo += std::bit_cast<U32x4>(__builtin_shufflevector(v, zero, 0, 8, 1, 9, 2, 10, 3, 11));
  hi += std::bit_cast<U32x4>(__builtin_shufflevector(v, zero, 4, 12, 5, 13, 6, 14, 7, 15));
  std::memcpy(sum, &lo, sizeof lo);
  std::memcpy(sum + 4, &hi, sizeof hi);
}

// Sums cells of one frame's rows in one byte order and keeps the frame's score.
class FrameScore {
 public:
  FrameScore(const RankPlan& plan, uint32_t planes, bool bigEndian)
      : plan_(plan), perCell_(uint64_t{plan.cell} * planes), big_(bigEndian),
        columns_(plan.cellsX * perCell_), cells_(plan.cellsX), above_(plan.cellsX) {}

  // A band's first cell row starts a new run: no difference to the band above.
  void startBand() { haveAbove_ = false; }
  // One cell row: cell source rows as stored. The rows are summed down each column first,
  // in long runs the compiler vectorises, then across each cell.
  void addCellRow(const uint8_t* rows, uint32_t bytesPerSample) {
    const uint64_t n = columns_.size();
    uint32_t* sum = columns_.data();
    std::fill(columns_.begin(), columns_.end(), 0u);
    for (uint32_t dy = 0; dy < plan_.cell; ++dy) {
      const uint8_t* row = rows + dy * plan_.rowBytes;
      uint64_t i = 0;
      // Sixteen or eight samples at a time, widened by interleaving with zeros as SSE2 and
      // NEON do it: the scalar loop is most of the ranking's time otherwise.
      if (bytesPerSample == 1) {
        for (; i + 16 <= n; i += 16) {
          U8x16 v;
          std::memcpy(&v, row + i, sizeof v);
          const U8x16 zero = {};
          add8(sum + i, std::bit_cast<U16x8>(__builtin_shufflevector(
                            v, zero, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23)));
          add8(sum + i + 8,
               std::bit_cast<U16x8>(__builtin_shufflevector(v, zero, 8, 24, 9, 25, 10, 26, 11, 27,
                                                            12, 28, 13, 29, 14, 30, 15, 31)));
        }
      } else {
        for (; i + 8 <= n; i += 8) {
          U16x8 v;
          std::memcpy(&v, row + 2 * i, sizeof v);
          if ((std::endian::native == std::endian::big) != big_) v = v << 8 | v >> 8;
          add8(sum + i, v);
        }
      }
      for (; i < n; ++i) {
        if (bytesPerSample == 1)
          sum[i] += row[i];
        else if (big_)
          sum[i] += uint32_t{row[2 * i]} << 8 | row[2 * i + 1];
        else
          sum[i] += uint32_t{row[2 * i + 1]} << 8 | row[2 * i];
      }
    }
    const uint64_t w = plan_.cellsX;
    uint32_t* cells = cells_.data();
    if (perCell_ == 2) {  // a grey frame's 2 x 2 cells, the common case
      for (uint64_t c = 0; c < w; ++c) cells[c] = sum[2 * c] + sum[2 * c + 1];
    } else {
      for (uint64_t c = 0; c < w; ++c) {
        uint32_t cell = 0;
        for (uint64_t i = 0; i < perCell_; ++i) cell += sum[c * perCell_ + i];
        cells[c] = cell;
      }
    }
    // Whole numbers: a difference is below 2^22 (16 pixels of 3 planes of 16 bits) and a
    // row holds at most 25000 cells, so a row's squares stay below 2^63.
    uint64_t level = 0;
    int64_t energy = 0;
    for (uint64_t c = 0; c < w; ++c) level += cells[c];
    for (uint64_t c = 0; c + 1 < w; ++c) {
      const int64_t d = int64_t{cells[c + 1]} - cells[c];
      energy += d * d;
    }
    if (haveAbove_) {
      const uint32_t* above = above_.data();
      for (uint64_t c = 0; c < w; ++c) {
        const int64_t d = int64_t{cells[c]} - above[c];
        energy += d * d;
      }
    }
    energy_ += static_cast<double>(energy);
    level_ += static_cast<double>(level);
    terms_ += plan_.cellsX - 1 + (haveAbove_ ? plan_.cellsX : 0);
    cellCount_ += plan_.cellsX;
    cells_.swap(above_);
    haveAbove_ = true;
  }

  double level() const { return cellCount_ ? level_ / static_cast<double>(cellCount_) : 0.0; }
  double score() const {
    const double mean = level();
    if (terms_ == 0 || !(mean > 0)) return 0.0;
    return energy_ / static_cast<double>(terms_) / (mean * mean);
  }

 private:
  const RankPlan& plan_;
  uint64_t perCell_;  // samples across a cell: its pixels times the planes
  bool big_;
  std::vector<uint32_t> columns_, cells_, above_;
  bool haveAbove_ = false;
  double energy_ = 0, level_ = 0;
  uint64_t terms_ = 0, cellCount_ = 0;
};

// Which of two scored frames to show: the sharper, then the nearer the middle, then the
// earlier.
bool showsBetter(double score, uint64_t frame, double bestScore, uint64_t best, uint64_t middle) {
  if (score != bestScore) return score > bestScore;
  const uint64_t d = frame > middle ? frame - middle : middle - frame;
  const uint64_t bestD = best > middle ? best - middle : middle - best;
  if (d != bestD) return d < bestD;
  return frame < best;
}

}  // namespace

bool looksLikeSer(Reader& r) {
  char id[kFileIdBytes];
  return r.size() >= kFileIdBytes && r.read(0, id, kFileIdBytes) &&
         memcmp(id, kFileId, kFileIdBytes) == 0;
}

Status readSerLayout(Reader& r, const Limits& limits, SerHeader& header, SerLayout& layout) {
  header = SerHeader();
  layout = SerLayout();
  uint8_t h[kSerHeaderBytes];
  if (r.size() < kSerHeaderBytes)
    return failWith(Status::Truncated,
                    "the file ends at byte %" PRIu64 ", inside its %u-byte header", r.size(),
                    static_cast<unsigned>(kSerHeaderBytes));
  if (Status s = r.readChecked(0, h, sizeof h); s != Status::Ok) return s;
  if (memcmp(h, kFileId, kFileIdBytes) != 0) return Status::NotRecognized;
  header.luId = loadLE32(h + 14);     // LuID
  header.colorId = loadLE32(h + 18);  // ColorID
  header.littleEndianFlag = loadLE32(h + 22);
  header.width = loadLE32(h + 26);       // ImageWidth
  header.height = loadLE32(h + 30);      // ImageHeight
  header.depth = loadLE32(h + 34);       // PixelDepthPerPlane
  header.frameCount = loadLE32(h + 38);  // FrameCount
  header.observer = textField(h + 42);
  header.instrument = textField(h + 82);
  header.telescope = textField(h + 122);
  header.localTicks = loadLE64(h + 162);  // DateTime
  header.utcTicks = loadLE64(h + 170);    // DateTime_UTC

  if (!colourName(header.colorId))
    return failWith(Status::Unsupported, "ColorID %u is not a SER colour layout", header.colorId);
  if (header.width == 0 || header.height == 0)
    return failWith(Status::Malformed, "the frames are %u x %u pixels", header.width,
                    header.height);
  if (!limits.sidesFit(header.width, header.height))
    return failWith(Status::ResourceLimit, "frames of %u x %u pixels are beyond Skyvane's limits",
                    header.width, header.height);
  if (header.depth == 0 || header.depth > kMaxDepth)
    return failWith(Status::Unsupported, "a pixel depth of %u bits is not one SER files use",
                    header.depth);

  const bool colour = header.colorId == static_cast<uint32_t>(SerColor::Rgb) ||
                      header.colorId == static_cast<uint32_t>(SerColor::Bgr);
  layout.planes = colour ? 3 : 1;
  layout.bytesPerSample = header.depth <= 8 ? 1 : 2;
  // Sides are within limits, so this product cannot overflow.
  layout.frameBytes =
      uint64_t{header.width} * header.height * layout.planes * layout.bytesPerSample;

  uint64_t declaredBytes = 0;
  if (mulOverflows(header.frameCount, layout.frameBytes, declaredBytes))
    return failWith(Status::ResourceLimit, "%u frames of %" PRIu64 " bytes pass 2^64 bytes",
                    header.frameCount, layout.frameBytes);
  const uint64_t dataBytes = r.size() - kSerHeaderBytes;
  const uint64_t held = dataBytes / layout.frameBytes;
  if (held == 0)
    return failWith(Status::Truncated,
                    "the file ends at byte %" PRIu64
                    ", before its first frame ends at byte %" PRIu64,
                    r.size(), kSerHeaderBytes + layout.frameBytes);
  // A count of 0 is what some programs leave when a capture is stopped abruptly.
  layout.frames = header.frameCount == 0 || held < header.frameCount ? held : header.frameCount;
  layout.cutShort = header.frameCount != 0 && held < header.frameCount;

  if (!layout.cutShort && header.frameCount != 0) {
    const uint64_t trailerAt = kSerHeaderBytes + declaredBytes;
    uint64_t trailerBytes = 0;
    if (!mulOverflows(header.frameCount, kStampBytes, trailerBytes) &&
        trailerBytes <= r.size() - trailerAt) {
      uint8_t stamp[kStampBytes];
      if (Status s = r.readChecked(trailerAt, stamp, sizeof stamp); s != Status::Ok) return s;
      layout.firstStamp = loadLE64(stamp);
      if (Status s = r.readChecked(trailerAt + trailerBytes - kStampBytes, stamp, sizeof stamp);
          s != Status::Ok)
        return s;
      layout.lastStamp = loadLE64(stamp);
      layout.hasTrailer = true;
    }
  }
  return Status::Ok;
}

uint64_t serSampledFrame(uint64_t frames, uint32_t n, uint32_t k) {
  if (n == 0 || k >= n) return 0;
  return static_cast<uint64_t>(Wide{frames} * (2 * uint64_t{k} + 1) / (2 * uint64_t{n}));
}

Status rankSerFrames(Reader& r, const Limits& limits, const SerHeader& header,
                     const SerLayout& layout, SerRanking& out) {
  out = SerRanking();
  out.shown = serSampledFrame(layout.frames, 1, 0);
  const uint32_t n = static_cast<uint32_t>(
      std::min<uint64_t>({limits.serRankFrames, SerRanking::kMaxFrames, layout.frames}));
  RankPlan plan;
  if (n < 2 || !planRanking(header, layout, limits, limits.serRankBytes / n, plan))
    return Status::Ok;

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.serRankTimeMs);
  const bool wide = layout.bytesPerSample == 2;
  const uint64_t samples = uint64_t{header.width} * layout.planes;
  SerSampleJudge judge(isRgbBayer(header.colorId) ? 2 : layout.planes);
  std::vector<uint8_t> band;
  if (!plan.whole &&
      !tryResize(band, static_cast<size_t>(plan.bandCells * plan.cell * plan.rowBytes)))
    return Status::Ok;  // without the memory, the middle frame as before
  double scoreBig[SerRanking::kMaxFrames] = {}, levelBig[SerRanking::kMaxFrames] = {};
  std::shared_ptr<ByteBuffer> whole[SerRanking::kMaxFrames];
  out.sampled = n;
  for (uint32_t k = 0; k < n; ++k) {
    const uint64_t frame = serSampledFrame(layout.frames, n, k);
    const uint64_t at = kSerHeaderBytes + frame * layout.frameBytes;
    FrameScore little(plan, layout.planes, false), big(plan, layout.planes, true);
    const auto score = [&](const uint8_t* rows, uint64_t cellRows) {
      little.startBand();
      big.startBand();
      judgeRows(rows, cellRows * plan.cell, plan.rowBytes, samples, layout.bytesPerSample, judge);
      for (uint64_t y = 0; y < cellRows; ++y) {
        const uint8_t* cellRow = rows + y * plan.cell * plan.rowBytes;
        little.addCellRow(cellRow, layout.bytesPerSample);
        if (wide) big.addCellRow(cellRow, layout.bytesPerSample);
      }
    };
    if (plan.whole) {
      auto bytes = std::make_shared<ByteBuffer>();
      if (!tryResize(*bytes, layout.frameBytes)) {
        out = SerRanking();  // without the memory, the middle frame as before
        out.shown = serSampledFrame(layout.frames, 1, 0);
        return Status::Ok;
      }
      if (Status s = r.readChecked(at, bytes->data(), bytes->size()); s != Status::Ok)
        return failWith(s, "frame %" PRIu64 " cannot be read at byte %" PRIu64, frame + 1, at);
      score(bytes->data(), plan.cellsY);
      whole[k] = std::move(bytes);
    } else {
      for (uint64_t j = 0; j < plan.bands; ++j) {
        const uint64_t bandAt = at + plan.bandStart(j) * plan.cell * plan.rowBytes;
        if (Status s = r.readChecked(bandAt, band.data(), band.size()); s != Status::Ok)
          return failWith(s, "frame %" PRIu64 " cannot be read at byte %" PRIu64, frame + 1,
                          bandAt);
        score(band.data(), plan.bandCells);
      }
    }
    out.frame[k] = frame;
    out.score[k] = little.score();
    out.level[k] = little.level();
    scoreBig[k] = big.score();
    levelBig[k] = big.level();
    out.scored = k + 1;
    if (std::chrono::steady_clock::now() >= deadline) break;
  }

  out.bigEndian = wide && judge.verdict(header.depth, layout.bytesPerSample).bigEndian;
  if (out.bigEndian)
    for (uint32_t k = 0; k < out.scored; ++k) {
      out.score[k] = scoreBig[k];
      out.level[k] = levelBig[k];
    }
  double brightest = 0;
  for (uint32_t k = 0; k < out.scored; ++k) brightest = std::max(brightest, out.level[k]);
  const uint64_t middle = out.shown;
  int best = -1;
  for (uint32_t k = 0; k < out.scored; ++k) {
    if (out.level[k] < kRankDimLevel * brightest) continue;
    if (best < 0 ||
        showsBetter(out.score[k], out.frame[k], out.score[best], out.frame[best], middle))
      best = static_cast<int>(k);
  }
  if (best >= 0) {  // always, unless every level is NaN, which sums of samples never are
    out.shown = out.frame[best];
    out.held = std::move(whole[best]);
  }
  return Status::Ok;
}

void SerSampleJudge::addRow16(const uint8_t* row, uint64_t samples) {
  // Eight samples at a time: judging is most of a small capture's decode time otherwise.
  const auto little = [row](uint64_t i) {
    return uint32_t{row[2 * i]} | uint32_t{row[2 * i + 1]} << 8;
  };
  const auto big = [row](uint64_t i) {
    return uint32_t{row[2 * i]} << 8 | uint32_t{row[2 * i + 1]};
  };
  const auto load = [row](uint64_t i) {
    U16x8 v;
    std::memcpy(&v, row + 2 * i, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = v << 8 | v >> 8;
    return v;  // as little-endian samples
  };
  const auto distance = [](uint32_t a, uint32_t b) { return a > b ? a - b : b - a; };
  const auto distance8 = [](U16x8 a, U16x8 b) { return a > b ? a - b : b - a; };
  const auto widen = [](U16x8 v, U32x4& lo, U32x4& hi) {
    const U16x8 zero = {};
    lo = std::bit_cast<U32x4>(__builtin_shufflevector(v, zero, 0, 8, 1, 9, 2, 10, 3, 11));
    hi = std::bit_cast<U32x4>(__builtin_shufflevector(v, zero, 4, 12, 5, 13, 6, 14, 7, 15));
  };

  U16x8 maxL = {}, maxB = {};
  uint64_t i = 0;
  for (; i + 8 <= samples; i += 8) {
    const U16x8 l = load(i), b = l << 8 | l >> 8;
    maxL = l > maxL ? l : maxL;
    maxB = b > maxB ? b : maxB;
  }
  for (uint32_t k = 0; k < 8; ++k) {
    maxLittle_ = std::max<uint32_t>(maxLittle_, maxL[k]);
    maxBig_ = std::max<uint32_t>(maxBig_, maxB[k]);
  }
  for (; i < samples; ++i) {
    maxLittle_ = std::max(maxLittle_, little(i));
    maxBig_ = std::max(maxBig_, big(i));
  }

  // A 32-bit lane takes 2^15 steps of at most 2 * 65535 before it is emptied.
  constexpr uint64_t kRun = uint64_t{8} << 15;
  i = stride_;
  while (i + 8 <= samples) {
    U32x4 stepL = {}, stepB = {};
    const uint64_t end = std::min(samples, i + kRun);
    for (; i + 8 <= end; i += 8) {
      const U16x8 l = load(i), l0 = load(i - stride_);
      const U16x8 b = l << 8 | l >> 8, b0 = l0 << 8 | l0 >> 8;
      U32x4 lo, hi;
      widen(distance8(l, l0), lo, hi);
      stepL += lo + hi;
      widen(distance8(b, b0), lo, hi);
      stepB += lo + hi;
    }
    for (uint32_t k = 0; k < 4; ++k) {
      stepLittle_ += stepL[k];
      stepBig_ += stepB[k];
    }
  }
  for (; i < samples; ++i) {
    stepLittle_ += distance(little(i), little(i - stride_));
    stepBig_ += distance(big(i), big(i - stride_));
  }
}

void SerSampleJudge::addRow8(const uint8_t* row, uint64_t samples) {
  U8x16 most = {};
  uint64_t i = 0;
  for (; i + 16 <= samples; i += 16) {
    U8x16 v;
    std::memcpy(&v, row + i, sizeof v);
    most = v > most ? v : most;
  }
  for (uint32_t k = 0; k < 16; ++k) maxLittle_ = std::max<uint32_t>(maxLittle_, most[k]);
  for (; i < samples; ++i)
    if (row[i] > maxLittle_) maxLittle_ = row[i];
  maxBig_ = maxLittle_;
}

namespace {

// How much smoother big-endian reading must make the neighbours to overrule little-endian:
// the wrong order turns the low byte's noise into steps some hundred times larger, while on
// a clean capture (a disk on a black sky) the two orders' steps differ by a small factor.
constexpr uint64_t kClearlySmoother = 4;

}  // namespace

SerSampleVerdict SerSampleJudge::verdict(uint32_t statedDepth, uint32_t bytesPerSample) const {
  SerSampleVerdict v;
  const uint32_t width = bytesPerSample == 2 ? 16 : 8;
  if (bytesPerSample == 2) {
    // Little-endian unless the samples clearly say otherwise: only one order keeps them
    // within a stated depth below 16 bits, or one order's neighbours are far smoother.
    const bool littleFits = bitsOf(maxLittle_) <= statedDepth;
    const bool bigFits = bitsOf(maxBig_) <= statedDepth;
    if (statedDepth < 16 && littleFits != bigFits)
      v.bigEndian = bigFits;
    else
      v.bigEndian = stepBig_ * kClearlySmoother < stepLittle_;
  }
  const uint32_t needed = bitsOf(v.bigEndian ? maxBig_ : maxLittle_);
  uint32_t bits = statedDepth > width ? width : statedDepth;
  if (needed > bits) {
    // Samples above the stated depth: the next depth cameras have that holds them.
    bits = needed <= 8 ? 8 : needed <= 10 ? 10 : needed <= 12 ? 12 : needed <= 14 ? 14 : 16;
    if (bits > width) bits = width;
  } else if (bits == 16 && needed <= 12) {
    bits = 12;
  }
  v.bits = bits;
  return v;
}

Status readSerHeader(Reader& r, ImageDesc& desc, const Limits& limits) {
  desc = ImageDesc();
  desc.container = Container::Ser;
  SerHeader header;
  SerLayout layout;
  if (Status s = readSerLayout(r, limits, header, layout); s != Status::Ok) return s;

  PixelBlock& img = desc.image;
  img.width = header.width;
  img.height = header.height;
  img.channels = layout.planes;
  img.interleaved = layout.planes > 1;
  img.colorSpace = layout.planes > 1 ? ColorSpace::RGB : ColorSpace::Gray;
  img.reversedChannels = header.colorId == static_cast<uint32_t>(SerColor::Bgr);
  img.sampleFormat = layout.bytesPerSample == 2 ? SampleFormat::UInt16 : SampleFormat::UInt8;
  img.location = Location::Attachment;
  SerRanking ranking;
  if (Status s = rankSerFrames(r, limits, header, layout, ranking); s != Status::Ok) return s;
  const uint64_t shown = ranking.shown;
  img.position = kSerHeaderBytes + shown * layout.frameBytes;
  img.size = layout.frameBytes;
  desc.headerBytes = kSerHeaderBytes;
  desc.imageCount = 1;
  desc.displayLinear = true;

  if (isRgbBayer(header.colorId)) {
    desc.cfaPattern = colourName(header.colorId);
    desc.cfaWidth = 2;
    desc.cfaHeight = 2;
  }

  // Neighbours of one colour: the next sample of a plane, two along in a mosaic.
  SerSampleJudge judge(isRgbBayer(header.colorId) ? 2 : layout.planes);
  if (Status s = judgeFrame(r, limits, layout, shown, std::move(ranking.held), img, judge);
      s != Status::Ok)
    return s;
  const SerSampleVerdict verdict = judge.verdict(header.depth, layout.bytesPerSample);
  img.byteOrder = verdict.bigEndian ? 1 : 0;
  img.scale = 1.0f / static_cast<float>((uint32_t{1} << verdict.bits) - 1);
  img.offset = 0.0f;

  FrameSeries& series = desc.frames;
  series.count = layout.frames;
  series.declared = header.frameCount;
  series.shown = shown;
  series.sampled = ranking.sampled;
  series.ranked = ranking.scored;
  series.cutShort = layout.cutShort;
  series.depth = verdict.bits;
  series.colour = colourName(header.colorId);
  if (layout.hasTrailer) {
    series.timed = true;
    series.firstTicks = layout.firstStamp;
    series.lastTicks = layout.lastStamp;
  }

  addKeyword(desc, "OBSERVER", header.observer);
  addKeyword(desc, "INSTRUME", header.instrument);
  addKeyword(desc, "TELESCOP", header.telescope);
  std::string start;
  if (isoTime(header.utcTicks, start)) addKeyword(desc, "DATE-OBS", start);
  return Status::Ok;
}

}  // namespace sv
