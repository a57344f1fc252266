#include "core/details/metadata.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace sv {

namespace {

Span asSpan(const std::string& s) {
  return Span(s.data(), s.size());
}

// Non-finite numbers are no usable value: they would show as "nan" or reach integer
// conversions.
bool parseFinite(const std::string& text, double& out) {
  double v = 0;
  if (!parseDouble(asSpan(text), v) || !std::isfinite(v)) return false;
  out = v;
  return true;
}

bool parseUnsigned(const std::string& text, uint32_t& out) {
  double x = 0;
  if (!parseDouble(asSpan(text), x)) return false;
  if (!(x >= 0.0 && x < 4294967295.0)) return false;  // NaN fails too
  out = static_cast<uint32_t>(std::floor(x + 0.5));
  return true;
}

void takeText(const std::string& value, Opt<std::string>& field) {
  if (!field.has && !value.empty()) field.set(value);
}

void takeDouble(const ImageDesc& desc, const char* keyword, Opt<double>& field) {
  double v = 0;
  if (!field.has && parseFinite(desc.keywordValue(keyword, ""), v)) field.set(v);
}

void takeUInt(const ImageDesc& desc, const char* keyword, Opt<uint32_t>& field) {
  uint32_t v = 0;
  if (!field.has && parseUnsigned(desc.keywordValue(keyword, ""), v)) field.set(v);
}

const std::string* propertyValue(const ImageDesc& desc, const char* id) {
  const Property* p = desc.findProperty(id);
  return p ? &p->value : nullptr;
}

void propText(const ImageDesc& desc, const char* id, Opt<std::string>& field) {
  if (const std::string* v = propertyValue(desc, id)) takeText(*v, field);
}

void propDouble(const ImageDesc& desc, const char* id, double factor, Opt<double>& field) {
  const std::string* text = propertyValue(desc, id);
  double v = 0;
  if (field.has || !text || !parseFinite(*text, v)) return;
  v *= factor;
  if (std::isfinite(v)) field.set(v);
}

void propUInt(const ImageDesc& desc, const char* id, Opt<uint32_t>& field) {
  const std::string* text = propertyValue(desc, id);
  uint32_t v = 0;
  if (!field.has && text && parseUnsigned(*text, v)) field.set(v);
}

char upperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Upper case, with the word separators dropped so that "Flat Dark", "DARK_FLAT" and
// "DarkFlat" read alike.
std::string frameTypeKey(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != ' ' && c != '_' && c != '-') out.push_back(upperAscii(c));
  return out;
}

const char* normalisedFrameType(const std::string& written) {
  struct Rule {
    const char* word;
    const char* type;
  };
  static constexpr Rule kRules[] = {
      {"DARKFLAT", "DarkFlat"}, {"FLATDARK", "DarkFlat"}, {"BIAS", "Bias"},
      {"ZERO", "Bias"},         {"DARK", "Dark"},         {"FLAT", "Flat"},
      {"LIGHT", "Light"},       {"SCIENCE", "Light"},     {"OBJECT", "Light"},
  };
  const std::string key = frameTypeKey(written);
  for (const Rule& rule : kRules)
    if (key.find(rule.word) != std::string::npos) return rule.type;
  return nullptr;
}

bool acceptRa(double v, double& out) {
  if (!std::isfinite(v) || std::fabs(v) > 360.0) return false;
  out = v < 0 ? v + 360.0 : v;
  return true;
}

bool acceptDec(double v, double& out) {
  if (!std::isfinite(v) || std::fabs(v) > 90.0) return false;
  out = v;
  return true;
}

// Day number of a proleptic Gregorian date (0 = 1970-01-01), and back.
int64_t daysFromCivil(int64_t y, uint32_t m, uint32_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = m > 2 ? m - 3 : m + 9;
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, uint32_t& m, uint32_t& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

// Digits only: a sign, blank or exponent in a date field is no date.
bool digitsAt(const std::string& s, size_t pos, size_t n, uint32_t& out) {
  for (size_t i = pos; i < pos + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return parseU32(Span(s.data() + pos, n), out);
}

}  // namespace

bool parseSexagesimal(const std::string& text, double& out) {
  Span t = trim(asSpan(text));
  if (t.empty()) return false;
  double sign = 1.0;
  if (t.data[0] == '-' || t.data[0] == '+') {
    if (t.data[0] == '-') sign = -1.0;
    t = Span(t.data + 1, t.size - 1);
    if (t.empty()) return false;
  }
  double fields[3] = {0, 0, 0};
  int count = 0;
  size_t i = 0;
  auto isSeparator = [](char c) { return c == ' ' || c == '\t' || c == ':'; };
  while (count < 3) {
    while (i < t.size && isSeparator(t.data[i])) ++i;
    if (i >= t.size) break;
    size_t begin = i;
    while (i < t.size && !isSeparator(t.data[i])) ++i;
    if (!parseDouble(Span(t.data + begin, i - begin), fields[count])) return false;
    ++count;
  }
  if (count == 0) return false;
  out = sign * (fields[0] + fields[1] / 60.0 + fields[2] / 3600.0);
  return true;
}

bool parseRaKeyword(const std::string& text, double& out) {
  double v = 0;
  if (!parseSexagesimal(text, v)) return false;
  Span t = trim(asSpan(text));
  size_t from = (t.data[0] == '-' || t.data[0] == '+') ? 1 : 0;
  bool hours = false;
  for (size_t i = from; i < t.size; ++i)
    if (t.data[i] == ':' || t.data[i] == ' ' || t.data[i] == '\t') hours = true;
  if (hours) v *= 15.0;
  return acceptRa(v, out);
}

bool parseDecKeyword(const std::string& text, double& out) {
  double v = 0;
  if (!parseSexagesimal(text, v)) return false;
  return acceptDec(v, out);
}

bool sessionDateFrom(const std::string& time, std::string& out) {
  if (time.size() < 10 || time[4] != '-' || time[7] != '-') return false;
  uint32_t year = 0, month = 0, day = 0;
  if (!digitsAt(time, 0, 4, year) || !digitsAt(time, 5, 2, month) || !digitsAt(time, 8, 2, day))
    return false;
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31) return false;

  // An exposure belongs to the night it began in: before noon is still the previous date.
  bool previousDay = true;
  if (time.size() > 12 && (time[10] == ' ' || time[10] == 'T')) {
    double hour = 0;
    if (parseDouble(Span(time.data() + 11, 2), hour) && hour >= 12.0) previousDay = false;
  }
  int64_t y = 0;
  uint32_t m = 0, d = 0;
  civilFromDays(daysFromCivil(year, month, day) - (previousDay ? 1 : 0), y, m, d);
  char text[32];
  snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(y), m, d);
  out = text;
  return true;
}

std::string Metadata::raText() const {
  if (!ra.has || !std::isfinite(ra.value) || std::fabs(ra.value) > 360.0) return std::string();
  double hours = ra.value / 15.0;
  if (hours < 0) hours += 24.0;
  // Round to the shown hundredths of a second before splitting, so 01:01:00 never
  // reads "01 00 60.00"; a full circle wraps to 0.
  constexpr int64_t kCentisPerDay = 24LL * 3600 * 100;
  int64_t centis = std::llround(hours * 360000.0) % kCentisPerDay;
  char text[48];
  snprintf(text, sizeof text, "%02d %02d %02d.%02d", static_cast<int>(centis / 360000),
           static_cast<int>(centis / 6000 % 60), static_cast<int>(centis / 100 % 60),
           static_cast<int>(centis % 100));
  return text;
}

std::string Metadata::decText() const {
  if (!dec.has || !std::isfinite(dec.value) || std::fabs(dec.value) > 90.0) return std::string();
  int64_t tenths = std::llround(std::fabs(dec.value) * 36000.0);
  char sign = (dec.value < 0 && tenths > 0) ? '-' : '+';
  char text[48];
  snprintf(text, sizeof text, "%c%02d %02d %02d.%d", sign, static_cast<int>(tenths / 36000),
           static_cast<int>(tenths / 600 % 60), static_cast<int>(tenths / 10 % 60),
           static_cast<int>(tenths % 10));
  return text;
}

std::string Metadata::dimensions() const {
  if (width == 0 || height == 0) return std::string();
  char text[96];
  if (planes > 1)
    snprintf(text, sizeof text, "%llu x %llu, plane 1 of %llu",
             static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
             static_cast<unsigned long long>(planes));
  else
    snprintf(text, sizeof text, "%llu x %llu", static_cast<unsigned long long>(width),
             static_cast<unsigned long long>(height));
  return text;
}

std::string Metadata::binningText() const {
  uint32_t x = 0, y = 0;
  if (binningX.has) {
    x = binningX.value;
    y = binningY.has ? binningY.value : x;
  } else if (binningY.has) {
    x = 1;
    y = binningY.value;
  } else {
    return std::string();
  }
  char text[32];
  snprintf(text, sizeof text, "%ux%u", x, y);
  return text;
}

namespace {

// FITS has signed integers of 16 to 64 bits and unsigned bytes only; a camera's unsigned
// samples are stored shifted by half their range and BZERO shifts them back (signed bytes
// the other way). The details name the samples as the camera wrote them.
SampleFormat writtenFormat(const ImageDesc& desc) {
  const SampleFormat stored = desc.image.sampleFormat;
  double bzero = 0, bscale = 1;
  if (desc.container != Container::Fits || !desc.keywordDouble("BZERO", bzero)) return stored;
  if (desc.findKeyword("BSCALE") && (!desc.keywordDouble("BSCALE", bscale) || bscale != 1.0))
    return stored;
  struct Shift {
    SampleFormat stored;
    double bzero;
    SampleFormat written;
  };
  static constexpr Shift kShifts[] = {
      {SampleFormat::UInt8, -128.0, SampleFormat::Int8},
      {SampleFormat::Int16, 32768.0, SampleFormat::UInt16},
      {SampleFormat::Int32, 2147483648.0, SampleFormat::UInt32},
      {SampleFormat::Int64, 9223372036854775808.0, SampleFormat::UInt64},
  };
  for (const Shift& s : kShifts)
    if (stored == s.stored && bzero == s.bzero) return s.written;
  return stored;
}

// What the image block itself says: geometry, samples, compression, container.
void describeBlock(const ImageDesc& desc, Metadata& md) {
  const PixelBlock& img = desc.image;
  md.width = img.width;
  md.height = img.height;
  md.channels = img.channels;
  md.bitsPerSample = 8 * bytesPerSample(img.sampleFormat);
  md.sampleFormat = sampleFormatName(writtenFormat(desc));
  md.colorSpace = colorSpaceName(img.colorSpace);
  if (img.codec == Codec::None) {
    md.compression = "none";
  } else {
    md.compression = codecName(img.codec);
    if (img.byteShuffle) md.compression += "+sh";
  }
  md.container = containerName(desc.container);
  md.imageCount = desc.imageCount;
  md.planes = desc.planes;
}

// XISF properties, which come before any keyword.
void takeProperties(const ImageDesc& desc, Metadata& md) {
  // XISF properties. The camera's gain property holds electrons per ADU, not the gain
  // setting the sidebar shows, so gain comes from the GAIN keyword alone.
  propText(desc, "Observation:Object:Name", md.object);
  propText(desc, "Image:Type", md.imageType);
  propText(desc, "Instrument:Filter:Name", md.filter);
  propText(desc, "Instrument:Telescope:Name", md.telescope);
  propText(desc, "Instrument:Camera:Name", md.camera);
  propText(desc, "Observer:Name", md.observer);
  propText(desc, "Observation:Authors", md.author);
  propText(desc, "Observation:Time:Start", md.dateObs);
  propDouble(desc, "Instrument:ExposureTime", 1.0, md.exposure);
  propDouble(desc, "Instrument:Sensor:Temperature", 1.0, md.sensorTemp);
  propDouble(desc, "Instrument:Camera:ISOSpeed", 1.0, md.iso);
  propDouble(desc, "Instrument:Sensor:XPixelSize", 1.0, md.pixelSizeX);
  propDouble(desc, "Instrument:Sensor:YPixelSize", 1.0, md.pixelSizeY);
  propDouble(desc, "Instrument:Telescope:FocalLength", 1000.0, md.focalLength);  // metres
  propDouble(desc, "Instrument:Telescope:Aperture", 1000.0, md.aperture);        // metres
  {
    // Degrees, but held to the same ranges as the keywords.
    Opt<double> v;
    propDouble(desc, "Observation:Center:RA", 1.0, v);
    double accepted = 0;
    if (v.has && acceptRa(v.value, accepted)) md.ra.set(accepted);
    v = Opt<double>();
    propDouble(desc, "Observation:Center:Dec", 1.0, v);
    if (v.has && acceptDec(v.value, accepted)) md.dec.set(accepted);
  }
  propUInt(desc, "Instrument:Camera:XBinning", md.binningX);
  propUInt(desc, "Instrument:Camera:YBinning", md.binningY);
}

// FITS keywords in two rounds: a keyword of the second round fills only what neither the
// properties nor the first round gave.
void takeKeywords(const ImageDesc& desc, Metadata& md) {
  // FITS keywords, first round. EGAIN is electrons per ADU as well and is left out.
  takeText(desc.keywordValue("OBJNAME", ""), md.object);
  takeText(desc.keywordValue("IMAGETYP", ""), md.imageType);
  takeText(desc.keywordValue("FILTER", ""), md.filter);
  takeText(desc.keywordValue("TELESCOP", ""), md.telescope);
  takeText(desc.keywordValue("INSTRUME", ""), md.camera);
  takeText(desc.keywordValue("OBSERVER", ""), md.observer);
  takeText(desc.keywordValue("AUTHOR", ""), md.author);
  takeText(desc.keywordValue("DATE-BEG", ""), md.dateObs);
  takeDouble(desc, "EXPTIME", md.exposure);
  takeDouble(desc, "CCD-TEMP", md.sensorTemp);
  takeDouble(desc, "SET-TEMP", md.setTemp);
  takeDouble(desc, "ISOSPEED", md.iso);
  takeDouble(desc, "XPIXSZ", md.pixelSizeX);
  takeDouble(desc, "YPIXSZ", md.pixelSizeY);
  takeDouble(desc, "FOCALLEN", md.focalLength);
  takeDouble(desc, "APTDIA", md.aperture);
  takeDouble(desc, "AIRMASS", md.airmass);
  takeDouble(desc, "HFR", md.hfr);
  takeDouble(desc, "FWHM", md.fwhm);
  takeDouble(desc, "RMSARCSEC", md.rmsArcsec);
  takeUInt(desc, "XBINNING", md.binningX);
  takeUInt(desc, "YBINNING", md.binningY);
  takeUInt(desc, "OFFSET", md.offset);

  double coord = 0;
  if (!md.ra.has && parseRaKeyword(desc.keywordValue("RA", ""), coord)) md.ra.set(coord);
  if (!md.dec.has && parseDecKeyword(desc.keywordValue("DEC", ""), coord)) md.dec.set(coord);

  // Second round.
  takeText(desc.keywordValue("OBJECT", ""), md.object);
  takeText(desc.keywordValue("FRAME", ""), md.imageType);
  takeText(desc.keywordValue("INSFLNAM", ""), md.filter);
  takeText(desc.keywordValue("DATE-OBS", ""), md.dateObs);
  takeDouble(desc, "EXPOSURE", md.exposure);
  takeDouble(desc, "GAIN", md.gain);
  takeDouble(desc, "PIXSIZE", md.pixelSizeX);
  takeDouble(desc, "PIXSIZE", md.pixelSizeY);
  takeUInt(desc, "CCDBINX", md.binningX);
  takeUInt(desc, "CCDBINY", md.binningY);
  takeUInt(desc, "BINNING", md.binningX);
  takeUInt(desc, "BLKLEVEL", md.offset);

  // OBJCTRA is always hours.
  if (!md.ra.has && parseSexagesimal(desc.keywordValue("OBJCTRA", ""), coord)) {
    coord *= 15.0;
    if (std::isfinite(coord) && coord >= 0.0 && coord <= 360.0) md.ra.set(coord);
  }
  if (!md.dec.has && parseDecKeyword(desc.keywordValue("OBJCTDEC", ""), coord)) md.dec.set(coord);
}

// A capture's frames, its timing from the trailer's first and last timestamps, and how its
// samples were read.
void describeSeries(const ImageDesc& desc, Metadata& md) {
  const FrameSeries& series = desc.frames;
  if (series.count == 0) return;
  md.frames.set(series.count);
  md.shownFrame.set(series.shown + 1);
  if (series.sampled > 1 && series.ranked > 0) {
    md.sharpestOf.set(series.ranked);
    md.sampledFrames = series.sampled;
  }
  md.cutShort = series.cutShort;
  if (series.depth) md.depth.set(series.depth);
  if (!series.colour.empty()) md.colour.set(series.colour);
  // Timestamps that run backwards or stand still (a writer that leaves them 0) say nothing.
  if (series.timed && series.lastTicks > series.firstTicks) {
    const double seconds = static_cast<double>(series.lastTicks - series.firstTicks) / 1e7;
    md.duration.set(seconds);
    if (series.count > 1) md.frameRate.set(static_cast<double>(series.count - 1) / seconds);
  }
}

// Figures worked out from what was taken: the frame type's usual name, the mosaic pattern,
// the night of the session and the image scale.
void deriveFigures(const ImageDesc& desc, Metadata& md) {
  if (md.imageType.has)
    if (const char* type = normalisedFrameType(md.imageType.value)) md.imageType.value = type;

  if (!desc.cfaPattern.empty()) {
    md.bayerPattern.set(desc.cfaPattern);
  } else {
    std::string pattern = desc.keywordValue("BAYERPAT", "");
    for (char& c : pattern) c = upperAscii(c);
    if (!pattern.empty()) md.bayerPattern.set(pattern);
  }

  std::string night;
  if (md.dateObs.has && sessionDateFrom(md.dateObs.value, night)) md.session.set(night);

  // The pixel size is written after binning (XISF by definition, XPIXSZ by the programs
  // that write it), so the binning factor is not applied again.
  if (md.pixelSizeX.has && md.focalLength.has && md.focalLength.value > 0) {
    double scale = md.pixelSizeX.value * 206.265 / md.focalLength.value;
    if (std::isfinite(scale)) md.imageScale.set(scale);
  }
}

}  // namespace

Metadata extractMetadata(const ImageDesc& desc) {
  Metadata md;
  describeBlock(desc, md);
  takeProperties(desc, md);
  takeKeywords(desc, md);
  describeSeries(desc, md);
  deriveFigures(desc, md);
  return md;
}

}  // namespace sv
