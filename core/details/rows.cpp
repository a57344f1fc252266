#include "core/details/rows.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/failure.h"
#include "core/image/image_desc.h"
#include "core/io/reader.h"
#include "core/open/open_image.h"

namespace sv {

namespace {

constexpr const char* kCelsius = " \u00B0C";

std::string fixed(double value, int precision, const char* unit) {
  char text[400];  // room for any finite double in fixed notation
  std::snprintf(text, sizeof text, "%.*f%s", precision, value, unit);
  return text;
}

void addText(std::vector<DetailRow>& rows, Detail detail, const char* label,
             const std::string& value) {
  if (!value.empty()) rows.push_back(DetailRow{detail, label, value});
}

void addText(std::vector<DetailRow>& rows, Detail detail, const char* label,
             const Opt<std::string>& value) {
  if (value.has) addText(rows, detail, label, value.value);
}

void addNumber(std::vector<DetailRow>& rows, Detail detail, const char* label,
               const Opt<double>& value, int precision, const char* unit) {
  if (value.has) rows.push_back(DetailRow{detail, label, fixed(value.value, precision, unit)});
}

// The sample format in words, as a camera's manual or a capture program says it, rather
// than XISF's type name ("UInt16"). A name we do not know is shown as it is.
std::string sampleFormatText(const std::string& name) {
  struct Words {
    const char* name;
    const char* text;
  };
  static constexpr Words kWords[] = {
      {"UInt8", "unsigned 8-bit"},   {"Int8", "signed 8-bit"},      {"UInt16", "unsigned 16-bit"},
      {"Int16", "signed 16-bit"},    {"UInt32", "unsigned 32-bit"}, {"Int32", "signed 32-bit"},
      {"UInt64", "unsigned 64-bit"}, {"Int64", "signed 64-bit"},    {"Float32", "32-bit float"},
      {"Float64", "64-bit float"},
  };
  for (const Words& w : kWords)
    if (name == w.name) return w.text;
  return name;
}

// A column cell holds at most this many characters. GNOME Files and Nemo give every other
// column its whole text's width and the name what is left, so one long header value (Siril
// writes a UUID as OBJECT) would squeeze every file name; Properties shows the whole text.
constexpr size_t kColumnChars = 24;

bool continuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// text cut to kColumnChars characters, the last of them an ellipsis; never inside a UTF-8
// sequence.
std::string shortened(const std::string& text) {
  size_t chars = 0, cut = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (continuationByte(text[i])) continue;
    if (chars == kColumnChars - 1) cut = i;
    if (++chars > kColumnChars) return text.substr(0, cut) + "\u2026";
  }
  return text;
}

std::string shortText(const Opt<std::string>& value) {
  return value.has ? shortened(value.value) : std::string();
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The character in Unicode's tag block (U+E0000 + ascii) that mirrors ascii: default
// ignorable, so Pango neither draws it nor gives it any width, even with ignorables shown.
// UTF-8 keeps code point order, so tag characters compare as the ascii they mirror.
void appendTag(std::string& out, char ascii) {
  const unsigned c = 0xE0000u + static_cast<unsigned char>(ascii);
  out += static_cast<char>(0xF0 | (c >> 18));
  out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (c & 0x3F));
}

// Integer digits of the key: numbers up to this many digits sort by value.
constexpr size_t kSortWidth = 7;

bool digitsAt(const std::string& s, size_t pos, size_t n) {
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i)
    if (!isDigit(s[i])) return false;
  return true;
}

// A FileReader that gives up once a header walk has read more than maxBytes or taken longer
// than its time: a hostile header cannot keep a file manager's worker busy.
class BoundedReader final : public Reader {
 public:
  BoundedReader(Reader& inner, uint64_t maxBytes, uint32_t timeMs)
      : inner_(inner), maxBytes_(maxBytes),
        deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeMs)) {}
  uint64_t size() const override { return inner_.size(); }
  bool read(uint64_t offset, void* dst, size_t len) override {
    if (len > maxBytes_ - std::min(bytesRead_, maxBytes_) ||
        std::chrono::steady_clock::now() > deadline_) {
      exceeded_ = true;
      return false;
    }
    bytesRead_ += len;
    return inner_.read(offset, dst, len);
  }
  bool exceeded() const { return exceeded_; }

 private:
  Reader& inner_;
  uint64_t maxBytes_;
  std::chrono::steady_clock::time_point deadline_;
  uint64_t bytesRead_ = 0;
  bool exceeded_ = false;
};

bool parseAngle(const std::string& text, double limit, double& out) {
  double v = 0;
  if (!parseSexagesimal(text, v) || !std::isfinite(v) || std::fabs(v) > limit) return false;
  out = v;
  return true;
}

// The observing site: XISF properties first, then the keywords capture programs write.
void takeSite(const ImageDesc& desc, FileDetails& out) {
  struct Source {
    const char* property;
    const char* keywords[2];
    double limit;
    Opt<double>* field;
  };
  const Source sources[] = {
      {"Observation:Location:Latitude", {"SITELAT", "LAT-OBS"}, 90.0, &out.siteLatitude},
      {"Observation:Location:Longitude", {"SITELONG", "LONG-OBS"}, 180.0, &out.siteLongitude},
  };
  for (const Source& s : sources) {
    double v = 0;
    const Property* p = desc.findProperty(s.property);
    if (p && parseAngle(p->value, s.limit, v)) {
      s.field->set(v);
      continue;
    }
    for (const char* keyword : s.keywords)
      if (parseAngle(desc.keywordValue(keyword, ""), s.limit, v)) {
        s.field->set(v);
        break;
      }
  }
}

std::string colourText(const std::string& layout) {
  if (layout == "Mono" || layout == "RGB" || layout == "BGR") return layout;
  return "Bayer " + layout;
}

// A count with its thousands grouped: "20,000".
std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// "7,412 of 20,000 (sharpest of 16)": the frame shown, how many the file holds, and what it
// was chosen from.
std::string framesText(const Metadata& m) {
  std::string text = grouped(m.frames.value);
  if (m.shownFrame.has) text = grouped(m.shownFrame.value) + " of " + text;
  std::string notes;
  // Fewer scored than sampled: the time ran out.
  if (m.sharpestOf.has && m.sharpestOf.value >= m.sampledFrames)
    notes = "sharpest of " + grouped(m.sharpestOf.value);
  else if (m.sharpestOf.has && m.sharpestOf.value == 1)
    notes = "the first of " + grouped(m.sampledFrames) + " sampled";
  else if (m.sharpestOf.has)
    notes = "sharpest of the first " + grouped(m.sharpestOf.value) + " of " +
            grouped(m.sampledFrames) + " sampled";
  if (m.cutShort) notes += notes.empty() ? "cut short" : "; cut short";
  return notes.empty() ? text : text + " (" + notes + ")";
}

std::vector<DetailRow> seriesRows(const Metadata& m) {
  std::vector<DetailRow> rows;
  rows.push_back(DetailRow{Detail::Frames, "Frame", framesText(m)});
  addNumber(rows, Detail::Duration, "Duration", m.duration, 1, " s");
  addNumber(rows, Detail::FrameRate, "Frame rate", m.frameRate, 1, " fps");
  addText(rows, Detail::Start, "Start", observedText(m));
  addText(rows, Detail::Camera, "Camera", m.camera);
  addText(rows, Detail::Telescope, "Telescope", m.telescope);
  addText(rows, Detail::Observer, "Observer", m.observer);
  addText(rows, Detail::Size, "Size", m.dimensions());
  if (m.depth.has)
    rows.push_back(DetailRow{Detail::Depth, "Depth", std::to_string(m.depth.value) + " bits"});
  if (m.colour.has) rows.push_back(DetailRow{Detail::Colour, "Colour", colourText(m.colour.value)});
  return rows;
}

}  // namespace

// A number's text led by an unseen key that puts byte order in value order, since the file
// managers compare the cells' bytes and take no other key. Blanks would do for numbers of
// one sign, but every blank widens the column by its width in every row, and with a few such
// columns the file name is what the list squeezes. The key, in tag characters: '0' for a
// negative number, '1' otherwise; the integer digits brought to kSortWidth with leading
// zeros; the fraction's digits; an end mark. A negative number's digits are their nines'
// complement and its end mark CANCEL TAG, which sorts after the digits, so -5.55 comes
// before -5.5 and -10 before -5; a positive one ends with TAG SPACE, before the digits.
std::string sortable(const std::string& text) {
  const bool negative = !text.empty() && text[0] == '-';
  size_t start = negative ? 1 : 0, end = start;
  while (end < text.size() && isDigit(text[end])) ++end;
  const auto digit = [negative](char c) {
    return negative ? static_cast<char>('9' - (c - '0')) : c;
  };
  std::string key;
  appendTag(key, negative ? '0' : '1');
  for (size_t digits = end - start; digits < kSortWidth; ++digits) appendTag(key, digit('0'));
  for (size_t i = start; i < end; ++i) appendTag(key, digit(text[i]));
  if (end < text.size() && text[end] == '.')
    for (++end; end < text.size() && isDigit(text[end]); ++end) appendTag(key, digit(text[end]));
  appendTag(key, negative ? 0x7F : ' ');
  return key + text;
}

std::string exposureText(double seconds) {
  const double magnitude = std::fabs(seconds);
  if (!std::isfinite(seconds) || magnitude >= 1.0 || magnitude == 0.0)
    return fixed(seconds, 1, " s");
  // The exponent of the value already rounded to three digits, so 0.09996 (0.100) and a
  // log10 that lands just below an exact power both get the right number of decimals.
  char rounded[32];
  std::snprintf(rounded, sizeof rounded, "%.2e", magnitude);
  const char* e = std::strchr(rounded, 'e');
  const int exponent = e ? std::atoi(e + 1) : 0;
  // 0.9996 rounds to 1.00: from there on the one-decimal form applies.
  if (exponent >= 0) return fixed(seconds, 1, " s");
  // Capped so a hostile 1e-300 stays short.
  return fixed(seconds, std::min(2 - exponent, 12), " s");
}

std::vector<DetailRow> detailRows(const Metadata& m) {
  if (m.frames.has) return seriesRows(m);
  std::vector<DetailRow> rows;
  addText(rows, Detail::Object, "Object", m.object);
  addText(rows, Detail::FrameType, "Type", m.imageType);
  addText(rows, Detail::Filter, "Filter", m.filter);
  if (m.exposure.has)
    rows.push_back(DetailRow{Detail::Exposure, "Exposure", exposureText(m.exposure.value)});
  // The night's date, which for an exposure after midnight is the day before its own.
  if (m.session.has) addText(rows, Detail::Session, "Session", "night of " + m.session.value);
  addText(rows, Detail::Camera, "Camera", m.camera);
  addText(rows, Detail::Telescope, "Telescope", m.telescope);
  addNumber(rows, Detail::SensorTemp, "Sensor", m.sensorTemp, 1, kCelsius);
  addNumber(rows, Detail::Gain, "Gain", m.gain, 0, "");
  addText(rows, Detail::Binning, "Binning", m.binningText());
  addNumber(rows, Detail::Scale, "Scale", m.imageScale, 2, "\"/px");
  addNumber(rows, Detail::Hfr, "HFR", m.hfr, 2, "");
  addNumber(rows, Detail::Fwhm, "FWHM", m.fwhm, 2, "");
  addText(rows, Detail::Ra, "RA", m.raText());
  addText(rows, Detail::Dec, "Dec", m.decText());
  addText(rows, Detail::Size, "Size", m.dimensions());
  addText(rows, Detail::Format, "Format", sampleFormatText(m.sampleFormat));
  return rows;
}

std::string observedText(const Metadata& m) {
  if (!m.dateObs.has) return std::string();
  const std::string& t = m.dateObs.value;
  const bool date = digitsAt(t, 0, 4) && t.size() >= 10 && t[4] == '-' && digitsAt(t, 5, 2) &&
                    t[7] == '-' && digitsAt(t, 8, 2);
  if (!date) return t;
  const bool timed = t.size() >= 16 && (t[10] == 'T' || t[10] == ' ') && digitsAt(t, 11, 2) &&
                     t[13] == ':' && digitsAt(t, 14, 2);
  if (!timed) return t.substr(0, 10);
  const bool seconds = t.size() >= 19 && t[16] == ':' && digitsAt(t, 17, 2);
  // FITS and XISF times, and SER's, are UTC.
  return t.substr(0, 10) + ' ' + t.substr(11, seconds ? 8 : 5) + " UTC";
}

std::string detailLine(const std::vector<DetailRow>& rows, const std::vector<Detail>& which) {
  std::string line;
  for (const DetailRow& row : rows) {
    if (std::find(which.begin(), which.end(), row.detail) == which.end()) continue;
    if (!line.empty()) line += "; ";
    line += row.label;
    line += ": ";
    line += row.value;
  }
  return line;
}

const std::vector<ColumnInfo>& detailColumns() {
  static const std::vector<ColumnInfo> kColumns = {
      {Column::Object, "skyvane_object", "Object", "The object observed", false},
      {Column::FrameType, "skyvane_frame_type", "Frame type", "Light, dark, flat or bias frame",
       false},
      {Column::Filter, "skyvane_filter", "Filter", "The filter in front of the sensor", false},
      {Column::Exposure, "skyvane_exposure", "Exposure", "Exposure time", true},
      {Column::Gain, "skyvane_gain", "Gain", "The camera's gain setting", true},
      {Column::SensorTemp, "skyvane_sensor_temp", "Sensor",
       "Sensor temperature during the exposure", true},
      {Column::Observed, "skyvane_observed", "Observed", "Start of the exposure", false},
      {Column::Camera, "skyvane_camera", "Camera", "The camera that took the frame", false},
      {Column::Telescope, "skyvane_telescope", "Telescope", "The telescope or lens", false},
  };
  return kColumns;
}

std::string columnText(const Metadata& m, Column column) {
  switch (column) {
    case Column::Object: return shortText(m.object);
    case Column::FrameType: return shortText(m.imageType);
    case Column::Filter: return shortText(m.filter);
    case Column::Exposure:
      return m.exposure.has ? sortable(exposureText(m.exposure.value)) : std::string();
    case Column::Gain: return m.gain.has ? sortable(fixed(m.gain.value, 0, "")) : std::string();
    case Column::SensorTemp:
      return m.sensorTemp.has ? sortable(fixed(m.sensorTemp.value, 1, kCelsius)) : std::string();
    case Column::Observed: return observedText(m);
    case Column::Camera: return shortText(m.camera);
    case Column::Telescope: return shortText(m.telescope);
  }
  return std::string();
}

Status readFileDetails(const char* path, FileDetails& out) {
  return readFileDetails(path, kDetailReadBytes, kDetailTimeMs, out);
}

Status readFileDetails(const char* path, uint64_t maxBytes, uint32_t timeMs, FileDetails& out) {
  out = FileDetails();
  FileReader file;
  if (!path || !file.open(path)) return failWith(Status::ReadError, "the file could not be opened");
  BoundedReader reader(file, maxBytes, timeMs);
  ImageDesc desc;
  const Status s = openImage(reader, desc, -1);
  if (reader.exceeded())
    return failWith(Status::ResourceLimit, "the header takes more than %llu bytes or %u ms",
                    static_cast<unsigned long long>(maxBytes), timeMs);
  if (s != Status::Ok) return s;
  out.metadata = extractMetadata(desc);
  takeSite(desc, out);
  return Status::Ok;
}

}  // namespace sv
