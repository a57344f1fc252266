// skyvane-samples: writes the project's own sample files, realistic enough to judge the
// pictures by eye: linear frames with a noisy sky, stars and a faint nebula, in the
// containers and sample formats that capture and processing programs write.
//
//   skyvane-samples [--full] OUTDIR
//
// Without --full it writes small demo files; --full adds full-size frames for benchmarks.

#include <lz4.h>
#include <lz4hc.h>
#include <zlib.h>
#include <zstd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "samples/sky.h"

namespace {

using sv::samples::Scene;
using Bytes = std::vector<uint8_t>;

bool writeFile(const std::string& path, const Bytes& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  ok = fclose(f) == 0 && ok;
  if (!ok) fprintf(stderr, "skyvane-samples: cannot write %s\n", path.c_str());
  return ok;
}

uint16_t toU16(float v) { return static_cast<uint16_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 65535.0f)); }

// ---- FITS ----------------------------------------------------------------------------

class Fits {
 public:
  void card(const std::string& key, const std::string& value, const std::string& comment = "") {
    std::string k = key;
    k.resize(8, ' ');
    std::string v = value.size() < 20 ? std::string(20 - value.size(), ' ') + value : value;
    std::string c = k + "= " + v;
    if (!comment.empty()) c += " / " + comment;
    raw(c);
  }
  void num(const std::string& key, double v, const std::string& comment = "") {
    char buf[32];
    snprintf(buf, sizeof buf, "%.10G", v);
    card(key, buf, comment);
  }
  void str(const std::string& key, const std::string& v, const std::string& comment = "") {
    std::string q = v;
    if (q.size() < 8) q.resize(8, ' ');
    std::string k = key;
    k.resize(8, ' ');
    std::string c = k + "= '" + q + "'";
    if (!comment.empty()) c += " / " + comment;
    raw(c);
  }
  void raw(std::string c) {
    c.resize(80, ' ');
    header_ += c;
  }
  void end() {
    raw("END");
    while (header_.size() % 2880) header_ += ' ';
    out.insert(out.end(), header_.begin(), header_.end());
    header_.clear();
  }
  void pad() {
    while (out.size() % 2880) out.push_back(0);
  }
  void i16(const std::vector<float>& plane) {  // BZERO 32768 convention
    for (float v : plane) {
      uint16_t u = toU16(v);
      uint16_t raw = static_cast<uint16_t>(u ^ 0x8000u);
      out.push_back(static_cast<uint8_t>(raw >> 8));
      out.push_back(static_cast<uint8_t>(raw & 0xFF));
    }
  }
  void f32(const std::vector<float>& plane) {
    for (float v : plane) {
      uint32_t u;
      memcpy(&u, &v, 4);
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(u >> s));
    }
  }
  Bytes out;

 private:
  std::string header_;
};

void observation(Fits& f, const char* object, const char* filter, double exposure) {
  f.str("OBJECT", object);
  f.str("IMAGETYP", "Light Frame");
  f.str("DATE-OBS", "2026-03-14T23:41:07.250");
  f.num("EXPTIME", exposure, "[s] exposure time");
  if (filter) f.str("FILTER", filter);
  f.str("INSTRUME", "ZWO ASI2600MM Pro");
  f.str("TELESCOP", "Askar FRA400");
  f.num("FOCALLEN", 400, "[mm]");
  f.num("XPIXSZ", 3.76, "[um]");
  f.num("YPIXSZ", 3.76, "[um]");
  f.card("XBINNING", "1");
  f.card("YBINNING", "1");
  f.num("CCD-TEMP", -10.0, "[C]");
  f.card("GAIN", "100");
  f.str("OBJCTRA", "05 35 17.3");
  f.str("OBJCTDEC", "-05 23 28");
  f.str("ROWORDER", "TOP-DOWN");
  f.str("SWCREATE", "Skyvane sample generator");
}

// SIMPLE, BITPIX and the axes; 16-bit data use the unsigned convention (BZERO 32768).
void primaryHeader(Fits& f, int bitpix, const Scene& s, unsigned planes) {
  f.card("SIMPLE", "T");
  f.card("BITPIX", std::to_string(bitpix));
  f.card("NAXIS", planes > 1 ? "3" : "2");
  f.card("NAXIS1", std::to_string(s.width));
  f.card("NAXIS2", std::to_string(s.height));
  if (planes > 1) f.card("NAXIS3", std::to_string(planes));
  if (bitpix == 16) {
    f.card("BZERO", "32768");
    f.card("BSCALE", "1");
  }
}

// An IMAGE extension of one plane; 16-bit data use the unsigned convention.
void imageExtensionHeader(Fits& f, int bitpix, uint32_t width, uint32_t height, const char* name) {
  f.str("XTENSION", "IMAGE");
  f.card("BITPIX", std::to_string(bitpix));
  f.card("NAXIS", "2");
  f.card("NAXIS1", std::to_string(width));
  f.card("NAXIS2", std::to_string(height));
  f.card("PCOUNT", "0");
  f.card("GCOUNT", "1");
  if (bitpix == 16) f.card("BZERO", "32768");
  f.str("EXTNAME", name);
}

Bytes fitsMono16(const Scene& s, const char* object) {
  Fits f;
  primaryHeader(f, 16, s, 1);
  observation(f, object, "L", 300);
  f.end();
  f.i16(renderScene(s, -1, ""));
  f.pad();
  return f.out;
}

Bytes fitsFloat(const Scene& s, const char* object) {
  Fits f;
  primaryHeader(f, -32, s, 1);
  observation(f, object, "Ha", 600);
  f.end();
  f.f32(renderScene(s, -1, ""));
  f.pad();
  return f.out;
}

Bytes fitsMosaic(const Scene& s, const char* object, const char* pattern) {
  Fits f;
  primaryHeader(f, 16, s, 1);
  observation(f, object, nullptr, 120);
  f.str("BAYERPAT", pattern);
  f.card("XBAYROFF", "0");
  f.card("YBAYROFF", "0");
  f.end();
  f.i16(renderScene(s, 0, pattern));
  f.pad();
  return f.out;
}

Bytes fitsCube(const Scene& s, const char* object) {
  Fits f;
  primaryHeader(f, 16, s, 3);
  observation(f, object, nullptr, 1800);
  f.str("PROGRAM", "Skyvane sample generator");
  f.end();
  for (int c = 0; c < 3; ++c) f.i16(renderScene(s, c, ""));
  f.pad();
  return f.out;
}

// Empty primary with the observation keywords, the picture in an IMAGE extension, and a
// small second extension (a mask) that is not the picture.
Bytes fitsMultiExtension(const Scene& s, const char* object) {
  Fits f;
  f.card("SIMPLE", "T");
  f.card("BITPIX", "8");
  f.card("NAXIS", "0");
  f.card("EXTEND", "T");
  observation(f, object, "OIII", 300);
  f.end();
  imageExtensionHeader(f, 16, s.width, s.height, "SCI");
  f.end();
  f.i16(renderScene(s, -1, ""));
  f.pad();
  imageExtensionHeader(f, 8, 16, 16, "MASK");
  f.end();
  f.out.insert(f.out.end(), 256, 0);
  f.pad();
  return f.out;
}

// ---- XISF ----------------------------------------------------------------------------

enum class Codec { None, Zlib, Lz4, Lz4hc, Zstd };

Bytes shuffle(const Bytes& in, size_t item) {
  Bytes out(in.size());
  size_t n = in.size() / item;
  for (size_t i = 0; i < n; ++i)
    for (size_t b = 0; b < item; ++b) out[b * n + i] = in[i * item + b];
  std::copy(in.begin() + static_cast<std::ptrdiff_t>(n * item), in.end(), out.begin() + static_cast<std::ptrdiff_t>(n * item));
  return out;
}

Bytes compress(Codec codec, const Bytes& in) {
  Bytes out;
  switch (codec) {
    case Codec::None: return in;
    case Codec::Zlib: {
      uLongf cap = compressBound(static_cast<uLong>(in.size()));
      out.resize(cap);
      compress2(out.data(), &cap, in.data(), static_cast<uLong>(in.size()), 6);
      out.resize(cap);
      return out;
    }
    case Codec::Lz4:
    case Codec::Lz4hc: {
      int cap = LZ4_compressBound(static_cast<int>(in.size()));
      out.resize(static_cast<size_t>(cap));
      const char* src = reinterpret_cast<const char*>(in.data());
      char* dst = reinterpret_cast<char*>(out.data());
      int n = codec == Codec::Lz4 ? LZ4_compress_default(src, dst, static_cast<int>(in.size()), cap)
                                  : LZ4_compress_HC(src, dst, static_cast<int>(in.size()), cap, 9);
      out.resize(static_cast<size_t>(std::max(n, 0)));
      return out;
    }
    case Codec::Zstd: {
      out.resize(ZSTD_compressBound(in.size()));
      size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
      out.resize(ZSTD_isError(n) ? 0 : n);
      return out;
    }
  }
  return out;
}

const char* codecName(Codec c) {
  switch (c) {
    case Codec::Zlib: return "zlib";
    case Codec::Lz4: return "lz4";
    case Codec::Lz4hc: return "lz4hc";
    case Codec::Zstd: return "zstd";
    default: return "";
  }
}

struct XisfImage {
  uint32_t width = 0, height = 0, channels = 1;
  const char* format = "UInt16";
  const char* colorSpace = "Gray";
  Bytes pixels;  // planar, little-endian
  Codec codec = Codec::None;
  bool shuffled = false;
  size_t itemSize = 2;
  // Optional embedded thumbnail, 8-bit.
  uint32_t thumbWidth = 0, thumbHeight = 0, thumbChannels = 1;
  Bytes thumbPixels;
  std::string cfa;  // ColorFilterArray pattern
  std::string object = "M 42";
};

Bytes planeU16(const std::vector<float>& plane) {
  Bytes b(plane.size() * 2);
  for (size_t i = 0; i < plane.size(); ++i) {
    uint16_t u = toU16(plane[i]);
    b[2 * i] = static_cast<uint8_t>(u & 0xFF);
    b[2 * i + 1] = static_cast<uint8_t>(u >> 8);
  }
  return b;
}

// A stretched 8-bit preview, as processing programs store beside the image.
Bytes stretchedThumb(const std::vector<float>& plane, uint32_t w, uint32_t h, uint32_t tw, uint32_t th) {
  std::vector<float> small(static_cast<size_t>(tw) * th);
  for (uint32_t y = 0; y < th; ++y)
    for (uint32_t x = 0; x < tw; ++x) {
      uint32_t sx = x * w / tw, sy = y * h / th;
      small[static_cast<size_t>(y) * tw + x] = plane[static_cast<size_t>(sy) * w + sx];
    }
  std::vector<float> sorted = small;
  auto nth = [&](size_t k) {
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k), sorted.end());
    return sorted[k];
  };
  const float median = nth(sorted.size() / 2);
  for (float& v : sorted) v = std::fabs(v - median);
  const float sigma = 1.4826f * nth(sorted.size() / 2);
  // A screen stretch like the one processing programs apply before storing a preview:
  // shadows just below the sky, the sky shown at a quarter grey.
  const float c0 = std::max(0.0f, median - 2.8f * sigma);
  auto mtf = [](float m, float x) { return x <= 0 ? 0.0f : (m - 1) * x / ((2 * m - 1) * x - m); };
  const float m = mtf(0.25f, (median - c0) / (1.0f - c0));
  Bytes out(small.size());
  for (size_t i = 0; i < small.size(); ++i) {
    float v = mtf(m, std::clamp((small[i] - c0) / (1.0f - c0), 0.0f, 1.0f));
    out[i] = static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
  }
  return out;
}

std::string xmlEscape(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '&') o += "&amp;";
    else if (c == '<') o += "&lt;";
    else if (c == '"') o += "&quot;";
    else o += c;
  }
  return o;
}

Bytes xisfFile(const XisfImage& img) {
  Bytes data = img.pixels;
  std::string compression;
  if (img.codec != Codec::None) {
    Bytes src = img.shuffled ? shuffle(data, img.itemSize) : data;
    data = compress(img.codec, src);
    compression = std::string(codecName(img.codec)) + (img.shuffled ? "+sh" : "") + ":" +
                  std::to_string(img.pixels.size()) + (img.shuffled ? ":" + std::to_string(img.itemSize) : "");
  }
  auto build = [&](uint64_t base) {
    uint64_t thumbPos = base + ((data.size() + 4095) / 4096) * 4096;
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<xisf version=\"1.0\" xmlns=\"http://www.pixinsight.com/xisf\">\n";
    x += "<Image geometry=\"" + std::to_string(img.width) + ":" + std::to_string(img.height) + ":" +
         std::to_string(img.channels) + "\" sampleFormat=\"" + img.format + "\" colorSpace=\"" + img.colorSpace +
         "\" location=\"attachment:" + std::to_string(base) + ":" + std::to_string(data.size()) + "\"";
    if (!compression.empty()) x += " compression=\"" + compression + "\"";
    x += ">\n";
    x += "<Property id=\"Observation:Object:Name\" type=\"String\">" + xmlEscape(img.object) + "</Property>\n";
    x += "<Property id=\"Observation:Time:Start\" type=\"TimePoint\" value=\"2026-03-14T23:41:07.250Z\"/>\n";
    x += "<Property id=\"Instrument:ExposureTime\" type=\"Float32\" value=\"300\"/>\n";
    x += "<Property id=\"Instrument:Camera:Name\" type=\"String\" value=\"ZWO ASI2600MC Pro\"/>\n";
    x += "<Property id=\"Instrument:Telescope:Name\" type=\"String\" value=\"Askar FRA400\"/>\n";
    x += "<Property id=\"Instrument:Telescope:FocalLength\" type=\"Float32\" value=\"0.4\"/>\n";
    x += "<Property id=\"Instrument:Sensor:XPixelSize\" type=\"Float32\" value=\"3.76\"/>\n";
    x += "<Property id=\"Instrument:Sensor:Temperature\" type=\"Float32\" value=\"-10\"/>\n";
    x += "<FITSKeyword name=\"IMAGETYP\" value=\"'Light Frame'\" comment=\"Type of image\"/>\n";
    x += "<FITSKeyword name=\"FILTER\" value=\"'L'\" comment=\"\"/>\n";
    x += "<FITSKeyword name=\"GAIN\" value=\"100\" comment=\"Sensor gain\"/>\n";
    if (!img.cfa.empty()) {
      x += "<FITSKeyword name=\"BAYERPAT\" value=\"'" + img.cfa + "'\" comment=\"\"/>\n";
      x += "<ColorFilterArray pattern=\"" + img.cfa + "\" width=\"2\" height=\"2\"/>\n";
    }
    if (img.thumbWidth)
      x += "<Thumbnail geometry=\"" + std::to_string(img.thumbWidth) + ":" + std::to_string(img.thumbHeight) + ":" +
           std::to_string(img.thumbChannels) + "\" sampleFormat=\"UInt8\" colorSpace=\"" +
           (img.thumbChannels == 3 ? "RGB" : "Gray") + "\" location=\"attachment:" + std::to_string(thumbPos) + ":" +
           std::to_string(img.thumbPixels.size()) + "\"/>\n";
    x += "</Image>\n<Metadata>\n<Property id=\"XISF:CreatorApplication\" type=\"String\">Skyvane sample generator</Property>\n"
         "</Metadata>\n</xisf>\n";
    return std::make_pair(x, thumbPos);
  };
  uint64_t base = 4096;
  auto [xml, thumbPos] = build(base);
  while (16 + xml.size() > base) {
    base = ((16 + xml.size()) / 4096 + 1) * 4096;
    std::tie(xml, thumbPos) = build(base);
  }
  Bytes out(base, 0);
  memcpy(out.data(), "XISF0100", 8);
  uint32_t len = static_cast<uint32_t>(xml.size());
  for (int i = 0; i < 4; ++i) out[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(len >> (8 * i));
  memcpy(out.data() + 16, xml.data(), xml.size());
  out.insert(out.end(), data.begin(), data.end());
  if (img.thumbWidth) {
    out.resize(thumbPos, 0);
    out.insert(out.end(), img.thumbPixels.begin(), img.thumbPixels.end());
  }
  return out;
}

XisfImage monoXisf(const Scene& s) {
  XisfImage img;
  img.width = s.width;
  img.height = s.height;
  img.pixels = planeU16(renderScene(s, -1, ""));
  return img;
}

// ---- Lumora project ----------------------------------------------------------------

void u32le(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes lmproj(const Bytes& starless, const Bytes& source) {
  Bytes b = {'L', 'M', 'P', 'R', 'O', 'J', '0', '1'};
  std::string manifest =
      "format=1\nname=Orion nebula\nrole.starless=img-b\nrole.source=img-a\nimage.0.id=img-b\nimage.1.id=img-a\n";
  u32le(b, static_cast<uint32_t>(manifest.size()));
  b.insert(b.end(), manifest.begin(), manifest.end());
  const std::string history = "{\"steps\":[\"crop\",\"background\",\"stretch\"]}";
  u32le(b, static_cast<uint32_t>(history.size()));
  b.insert(b.end(), history.begin(), history.end());
  u32le(b, 0);  // third section: empty
  u32le(b, 2);
  for (const Bytes* img : {&starless, &source}) {
    u32le(b, static_cast<uint32_t>(img->size()));
    b.insert(b.end(), img->begin(), img->end());
  }
  return b;
}

// ---- process icons and sequences ----------------------------------------------------

std::string xpsmText() {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!--
********************************************************************
PixInsight XML Process Serialization Module - XPSM 1.0
********************************************************************
Generated on 2026-03-15T10:12:00.000Z
Skyvane sample generator
********************************************************************
-->
<xpsm version="1.0" xmlns="http://www.pixinsight.com/xpsm">
   <instance class="HistogramTransformation" version="257" id="Stretch_instance">
      <description>Screen stretch made permanent</description>
      <table id="H" rows="5">
         <tr><td id="c0" value="0.00000000"/><td id="m" value="0.50000000"/><td id="c1" value="1.00000000"/></tr>
         <tr><td id="c0" value="0.00000000"/><td id="m" value="0.50000000"/><td id="c1" value="1.00000000"/></tr>
         <tr><td id="c0" value="0.00000000"/><td id="m" value="0.50000000"/><td id="c1" value="1.00000000"/></tr>
         <tr><td id="c0" value="0.06210000"/><td id="m" value="0.00980000"/><td id="c1" value="1.00000000"/></tr>
         <tr><td id="c0" value="0.00000000"/><td id="m" value="0.50000000"/><td id="c1" value="1.00000000"/></tr>
      </table>
      <parameter id="clipLow" value="0.00000000"/>
      <parameter id="clipHigh" value="0.00000000"/>
   </instance>
   <instance class="ProcessContainer" version="256" id="Workflow_instance">
      <instance class="BackgroundNeutralization" version="257">
         <parameter id="backgroundLow" value="0.0000000"/>
         <parameter id="backgroundHigh" value="0.1000000"/>
         <parameter id="mode" value="RescaleAsNeeded"/>
      </instance>
      <instance class="PixelMath" version="256">
         <parameter id="expression">
$T * 0.9 +
0.1 * mean($T)</parameter>
         <parameter id="useSingleExpression" value="true"/>
      </instance>
   </instance>
   <icon id="Stretch" instance="Stretch_instance" xpos="8" ypos="8" workspace="Workspace01"/>
   <icon id="Workflow" instance="Workflow_instance" xpos="8" ypos="48" workspace="Workspace01"/>
</xpsm>
)";
}

std::string seqText() {
  std::string s =
      "#Siril sequence file. Contains list of files (images), selection, registration data and statistics\n"
      "#S 'sequence_name' start_index nb_images nb_selected fixed_len reference_image version variable_size fz_flag\n"
      "S 'light_' 1 8 7 5 2 4 0 0\n"
      "L 1\n";
  for (int i = 1; i <= 8; ++i) s += "I " + std::to_string(i) + (i == 5 ? " 0\n" : " 1\n");
  const double fwhm[8] = {2.91, 3.05, 2.87, 3.12, 4.86, 2.95, 3.01, 2.99};
  const int stars[8] = {412, 398, 420, 388, 151, 405, 401, 409};
  for (int i = 0; i < 8; ++i) {
    char line[200];
    snprintf(line, sizeof line, "R0 %g %g 0.%d 0.%d %g %d H 1 0 %d 0 1 %d 0 0 1\n", fwhm[i], fwhm[i] * 1.08,
             90 + i % 7, 50 + i, 1000.5 + i, stars[i], 3 * i, -2 * i);
    s += line;
  }
  for (int i = 0; i < 8; ++i) {
    char line[200];
    snprintf(line, sizeof line, "M0-%d 76800 76800 1084.6 %g 753.2 -999999 8.64 -999999 1000 12.24 942 20671 65535 %g\n", i,
             1000.8 + i * 0.3, 13.6 + i * 0.1);
    s += line;
  }
  return s;
}

bool writeText(const std::string& path, const std::string& text) {
  return writeFile(path, Bytes(text.begin(), text.end()));
}


constexpr const char* kUsage =
    "usage: skyvane-samples [--full] OUTDIR\n"
    "\n"
    "  --full   add full-size frames for the benchmarks\n"
    "  --help   this text\n";

}  // namespace

int main(int argc, char** argv) {
  bool full = false;
  const char* outDir = nullptr;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // An option is never taken for the folder: a mistyped one would fill a folder of its name.
    if (!optionsEnd && arg[0] == '-' && arg[1] != '\0') {
      if (strcmp(arg, "--") == 0) {
        optionsEnd = true;
      } else if (strcmp(arg, "--full") == 0) {
        full = true;
      } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
        fputs(kUsage, stdout);
        return 0;
      } else {
        fprintf(stderr, "skyvane-samples: unknown option %s\n", arg);
        fputs(kUsage, stderr);
        return 2;
      }
    } else if (outDir != nullptr) {
      fprintf(stderr, "skyvane-samples: one output folder only, not %s and %s\n", outDir, arg);
      fputs(kUsage, stderr);
      return 2;
    } else {
      outDir = arg;
    }
  }
  if (outDir == nullptr || outDir[0] == '\0') {
    fputs(kUsage, stderr);
    return 2;
  }
  mkdir(outDir, 0755);
  const std::string dir = std::string(outDir) + "/";
  bool ok = true;

  const Scene demo = sv::samples::makeScene(1200, 800, 7);
  ok &= writeFile(dir + "m42_mono_u16.fits", fitsMono16(demo, "M 42"));
  ok &= writeFile(dir + "m42_ha_f32.fits", fitsFloat(sv::samples::makeScene(1000, 1000, 11), "M 42"));
  ok &= writeFile(dir + "rosette_rggb_u16.fits", fitsMosaic(sv::samples::makeScene(1200, 900, 13), "NGC 2237", "RGGB"));
  ok &= writeFile(dir + "m8_rgb_cube.fits", fitsCube(sv::samples::makeScene(900, 600, 17), "M 8"));
  ok &= writeFile(dir + "ic1396_mef.fits", fitsMultiExtension(sv::samples::makeScene(800, 800, 19), "IC 1396"));

  XisfImage plain = monoXisf(demo);
  ok &= writeFile(dir + "m42_mono_u16.xisf", xisfFile(plain));
  for (Codec c : {Codec::Zlib, Codec::Lz4, Codec::Zstd}) {
    XisfImage x = plain;
    x.codec = c;
    x.shuffled = true;
    ok &= writeFile(dir + "m42_mono_u16_" + codecName(c) + "_sh.xisf", xisfFile(x));
  }
  {
    XisfImage x = plain;
    x.thumbWidth = 400;
    x.thumbHeight = 267;
    x.thumbPixels = stretchedThumb(renderScene(demo, -1, ""), demo.width, demo.height, 400, 267);
    ok &= writeFile(dir + "m42_mono_with_thumbnail.xisf", xisfFile(x));
  }
  {
    Scene s = sv::samples::makeScene(1200, 800, 23);
    XisfImage x;
    x.width = s.width;
    x.height = s.height;
    x.pixels = planeU16(renderScene(s, 0, "RGGB"));
    x.cfa = "RGGB";
    x.object = "NGC 7000";
    x.codec = Codec::Zstd;
    x.shuffled = true;
    ok &= writeFile(dir + "ngc7000_cfa_rggb.xisf", xisfFile(x));
  }
  {
    Scene s = sv::samples::makeScene(900, 600, 29);
    Scene starless = s;
    starless.withStars = false;
    XisfImage src = monoXisf(s), bare = monoXisf(starless);
    ok &= writeFile(dir + "orion_project.lmproj", lmproj(xisfFile(bare), xisfFile(src)));
  }
  ok &= writeText(dir + "workflow.xpsm", xpsmText());
  ok &= writeText(dir + "light_.seq", seqText());

  if (full) {
    ok &= writeFile(dir + "full_mono_u16_6000x4000.fits", fitsMono16(sv::samples::makeScene(6000, 4000, 31), "NGC 7000"));
    ok &= writeFile(dir + "full_f32_9576x6388.fits", fitsFloat(sv::samples::makeScene(9576, 6388, 37), "M 31"));
    ok &= writeFile(dir + "full_rggb_u16_6000x4000.fits", fitsMosaic(sv::samples::makeScene(6000, 4000, 41), "M 33", "RGGB"));
    Scene big = sv::samples::makeScene(6000, 4000, 43);
    XisfImage x = monoXisf(big);
    x.thumbWidth = 400;
    x.thumbHeight = 267;
    x.thumbPixels = stretchedThumb(renderScene(big, -1, ""), big.width, big.height, 400, 267);
    ok &= writeFile(dir + "full_mono_u16_6000x4000_thumb.xisf", xisfFile(x));
  }
  if (ok) printf("%s\n", outDir);
  return ok ? 0 : 1;
}
