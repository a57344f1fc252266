#include "core/listings/seq.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sv {

namespace {

constexpr uint64_t kMaxSeqFileBytes = 16777216;  // real sequences are a few hundred KiB
constexpr size_t kMaxFrames = 100000;            // bounds memory for hostile files
constexpr size_t kMaxRegRecords = 100000;        // per layer slot
constexpr uint32_t kMaxStatPosition = 100000;    // statistics positions below this
constexpr size_t kMaxLineBytes = 65536;          // longer lines are skipped whole
constexpr size_t kMaxFields = 32;                // fields split off one line
constexpr size_t kSniffBytes = 4096;             // bytes the content test looks at
constexpr double kMaxRegMagnitude = 1e9;         // keeps every listed figure short
constexpr int kLayerSlots = 4;                   // layers 0, 1, 2 and '*'

struct Reg {
  double fwhm = 0, wfwhm = 0, roundness = 0, quality = 0, background = 0;
  int32_t stars = 0;
};

struct Stat {
  bool hasMedian = false, hasNoise = false;
  double median = 0, noise = 0;
};

struct Fields {
  Span f[kMaxFields];
  size_t count = 0;
  // Field n counted from 1; empty when missing.
  Span at(size_t n) const { return n >= 1 && n <= count ? f[n - 1] : Span(); }
};

Fields splitFields(const char* p, const char* end) {
  Fields out;
  while (p < end && out.count < kMaxFields) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    if (p >= end) break;
    const char* begin = p;
    while (p < end && *p != ' ' && *p != '\t') ++p;
    out.f[out.count++] = Span(begin, static_cast<size_t>(p - begin));
  }
  return out;
}

bool startsWith(const char* p, size_t n, const char* prefix) {
  size_t k = strlen(prefix);
  return n >= k && memcmp(p, prefix, k) == 0;
}

const char* skipBom(const char* begin, const char* end) {
  if (end - begin >= 3 && memcmp(begin, "\xEF\xBB\xBF", 3) == 0) return begin + 3;
  return begin;
}

// Calls fn(line, length) for every non-empty line; a CR before the line end is dropped.
// fn returns false to stop.
template <typename Fn>
void forEachLine(const char* begin, const char* end, Fn fn) {
  const char* p = skipBom(begin, end);
  while (p < end) {
    const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* lineEnd = lf ? lf : end;
    size_t n = static_cast<size_t>(lineEnd - p);
    if (n > 0 && p[n - 1] == '\r') --n;
    if (n > 0 && !fn(p, n)) return;
    p = lf ? lf + 1 : end;
  }
}

bool parseInt32(Span s, int32_t& out) {
  int64_t v = 0;
  if (!parseI64(s, v) || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

bool parseFinite(Span s, double& out) {
  double v = 0;
  if (!parseDouble(s, v) || !std::isfinite(v)) return false;
  out = v;
  return true;
}

int layerSlot(char c) {
  if (c >= '0' && c <= '2') return c - '0';
  if (c == '*') return 3;
  return -1;
}

// A registration record is kept only when every value is finite and of a size a real
// measurement can have; anything else stands as an all-zero record so that the n-th
// record still belongs to the n-th frame.
Reg parseReg(const Fields& f) {
  Reg r;
  if (f.count < 7) return r;
  double v[6];
  for (size_t i = 0; i < 6; ++i)
    if (!parseFinite(f.at(i + 2), v[i]) || std::fabs(v[i]) >= kMaxRegMagnitude) return Reg();
  r.fwhm = v[0];
  r.wfwhm = v[1];
  r.roundness = v[2];
  r.quality = v[3];
  r.background = v[4];
  r.stars = v[5] > 0 ? static_cast<int32_t>(v[5]) : 0;
  return r;
}

// The statistics value test: Siril writes -999999 for an unset figure.
bool statValue(Span s, double& out) {
  double v = 0;
  if (!parseFinite(s, v) || !(v > -999998.0)) return false;
  out = v;
  return true;
}

bool median(std::vector<double>& values, double& out) {
  if (values.empty()) return false;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  out = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
  return true;
}

// What the lines leave for matching with the frames once every line is read: which layer
// is reported depends on all of them.
struct SeqRecords {
  std::vector<Reg> regs[kLayerSlots];
  std::vector<Stat> stats[kLayerSlots];
  bool headerSeen = false;
  bool oldFormatReg = false;  // registration lines of a format before version 4
};

// S 'name' start count selected fixed reference version ...
void readHeaderLine(const char* p, const char* lineEnd, SeqDoc& doc, SeqRecords& records) {
  const char* nameBegin = p + 3;
  const char* quote =
      static_cast<const char*>(memchr(nameBegin, '\'', static_cast<size_t>(lineEnd - nameBegin)));
  if (!quote) return;
  doc.name.assign(nameBegin, quote);
  Fields f = splitFields(quote + 1, lineEnd);
  int32_t v[9] = {};
  for (size_t i = 0; i < 9; ++i) {
    int32_t x = 0;
    if (parseInt32(f.at(i + 1), x)) v[i] = x;
  }
  doc.declaredCount = std::max(v[1], 0);
  doc.selectedCount = static_cast<uint32_t>(std::max(v[2], 0));
  doc.version = v[5];
  records.headerSeen = true;
}

// I file-index included ...
void readFrameLine(const char* p, const char* lineEnd, SeqDoc& doc) {
  if (doc.frames.size() >= kMaxFrames) {
    doc.partial = true;
    return;
  }
  Fields f = splitFields(p, lineEnd);
  SeqFrame frame;
  int32_t index = 0;
  if (parseInt32(f.at(2), index)) frame.index = index;
  int64_t selection = 1;
  frame.included = f.count < 3 || !parseI64(f.at(3), selection) || selection != 0;
  doc.frames.push_back(frame);
}

// M<layer>-<position> followed by the statistics of one frame; fields 5 and 15 are the
// median and the noise.
void readStatLine(const char* p, const char* lineEnd, SeqRecords& records) {
  const size_t n = static_cast<size_t>(lineEnd - p);
  int slot = n >= 4 ? layerSlot(p[1]) : -1;
  if (slot < 0 || p[2] != '-') return;
  Fields f = splitFields(p + 3, lineEnd);
  uint32_t position = 0;
  if (f.count < 15 || !parseU32(f.at(1), position) || position >= kMaxStatPosition) return;
  std::vector<Stat>& list = records.stats[slot];
  if (list.size() <= position) list.resize(position + 1);
  double v = 0;
  if (statValue(f.at(5), v)) {
    list[position].hasMedian = true;
    list[position].median = v;
  }
  if (statValue(f.at(15), v)) {
    list[position].hasNoise = true;
    list[position].noise = v;
  }
}

// One line, by its first letter; lines of other kinds are passed over.
void readSeqLine(const char* p, const char* lineEnd, SeqDoc& doc, SeqRecords& records) {
  const size_t n = static_cast<size_t>(lineEnd - p);
  if (startsWith(p, n, "S '")) {
    readHeaderLine(p, lineEnd, doc, records);
  } else if (p[0] == 'T') {
    if (n >= 2 && (p[1] == 'A' || p[1] == 'F' || p[1] == 'S')) doc.type = p[1];
  } else if (p[0] == 'I') {
    readFrameLine(p, lineEnd, doc);
  } else if (p[0] == 'L') {
    Fields f = splitFields(p, lineEnd);
    int32_t layers = 0;
    if (parseInt32(f.at(2), layers)) doc.layers = layers;
  } else if (p[0] == 'R') {
    int slot = n >= 2 ? layerSlot(p[1]) : -1;
    if (slot < 0) return;
    if (doc.version < 4) {
      records.oldFormatReg = true;
      return;
    }
    if (records.regs[slot].size() < kMaxRegRecords)
      records.regs[slot].push_back(parseReg(splitFields(p, lineEnd)));
  } else if (p[0] == 'M') {
    readStatLine(p, lineEnd, records);
  }
}

// The layer with the most usable registration records is the one reported, frame by frame.
void attachRegistration(const SeqRecords& records, SeqDoc& doc) {
  size_t best = 0;
  for (int slot = 0; slot < kLayerSlots; ++slot) {
    size_t usable = 0;
    for (const Reg& reg : records.regs[slot])
      if (reg.fwhm > 0 || reg.stars > 0) ++usable;
    if (usable > best) {
      best = usable;
      doc.regLayer = slot;
    }
  }
  if (doc.regLayer < 0) return;
  const std::vector<Reg>& list = records.regs[doc.regLayer];
  size_t n = std::min(list.size(), doc.frames.size());
  for (size_t i = 0; i < n; ++i) {
    const Reg& reg = list[i];
    if (!(reg.stars > 0 || reg.fwhm > 0)) continue;
    SeqFrame& frame = doc.frames[i];
    frame.hasReg = true;
    frame.fwhm = reg.fwhm;
    frame.wfwhm = reg.wfwhm;
    frame.roundness = reg.roundness;
    frame.background = reg.background;
    frame.stars = reg.stars;
  }
}

// Statistics of the registration layer, else of the first layer that has any.
void attachStatistics(const SeqRecords& records, SeqDoc& doc) {
  const std::vector<Stat>* statList = nullptr;
  if (doc.regLayer >= 0 && !records.stats[doc.regLayer].empty()) {
    statList = &records.stats[doc.regLayer];
  } else {
    for (int slot = 0; slot < kLayerSlots && !statList; ++slot)
      if (!records.stats[slot].empty()) statList = &records.stats[slot];
  }
  if (!statList) return;
  size_t n = std::min(statList->size(), doc.frames.size());
  for (size_t i = 0; i < n; ++i) {
    const Stat& s = (*statList)[i];
    SeqFrame& frame = doc.frames[i];
    frame.hasMedian = s.hasMedian;
    frame.median = s.median;
    frame.hasNoise = s.hasNoise;
    frame.noise = s.noise;
  }
}

}  // namespace

bool looksSiril(const char* begin, const char* end) {
  if (!begin || !end || end <= begin) return false;
  bool accepted = false;
  forEachLine(begin, end, [&](const char* p, size_t n) {
    if (n > kMaxLineBytes) return true;
    if (n >= 20 && startsWith(p, n, "#Siril sequence file")) {
      accepted = true;
      return false;
    }
    if (p[0] == '#') return true;
    accepted = n > 2 && startsWith(p, n, "S '");
    return false;
  });
  return accepted;
}

bool isSirilSeq(Reader& r) {
  uint64_t size = r.size();
  if (size <= 3) return false;
  char head[kSniffBytes];
  size_t n = size < kSniffBytes ? static_cast<size_t>(size) : kSniffBytes;
  if (!r.read(0, head, n)) return false;
  return looksSiril(head, head + n);
}

Status readSirilSeq(Reader& r, SeqDoc& doc) {
  doc = SeqDoc();
  std::vector<char> buf;
  if (Status s = readWhole(r, kMaxSeqFileBytes, buf); s != Status::Ok) return s;
  const char* begin = buf.data();
  const char* end = begin + buf.size();
  if (!looksSiril(begin, end)) return Status::NotRecognized;

  SeqRecords records;
  forEachLine(begin, end, [&](const char* p, size_t n) {
    if (n <= kMaxLineBytes && p[0] != '#') readSeqLine(p, p + n, doc, records);
    return true;
  });
  if (!records.headerSeen) {
    doc = SeqDoc();
    return Status::Malformed;
  }
  attachRegistration(records, doc);
  attachStatistics(records, doc);
  if (records.oldFormatReg) doc.regLayer = -2;
  return Status::Ok;
}

bool SeqDoc::registered() const {
  if (regLayer < 0) return false;
  for (const SeqFrame& f : frames)
    if (f.hasReg) return true;
  return false;
}

std::string SeqDoc::typeName() const {
  switch (type) {
    case 'S': return "SER video";
    case 'F': return "FITS cube";
    case 'A': return "film";
    default: return "FITS files";
  }
}

bool SeqDoc::medianFwhm(double& out) const {
  std::vector<double> values;
  for (const SeqFrame& f : frames)
    if (f.included && f.hasReg && f.fwhm > 0) values.push_back(f.fwhm);
  return median(values, out);
}

bool SeqDoc::medianStars(double& out) const {
  std::vector<double> values;
  for (const SeqFrame& f : frames)
    if (f.included && f.hasReg) values.push_back(static_cast<double>(f.stars));
  return median(values, out);
}

}  // namespace sv
