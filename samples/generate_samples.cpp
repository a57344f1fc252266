// skyvane-samples: writes the project's own sample files, realistic enough to judge the
// pictures by eye: linear frames with a noisy sky, stars and a faint nebula, in the
// containers and sample formats that capture and processing programs write.
//
//   skyvane-samples [--full] OUTDIR
//
// Without --full it writes small demo files; --full adds full-size frames for benchmarks.

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "samples/sky.h"
#include "tests/support/fits_writer.h"
#include "tests/support/lmproj_writer.h"
#include "tests/support/ser_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiled_fits_writer.h"
#include "tests/support/xisf_writer.h"

namespace {

using sv::samples::Scene;
using Bytes = std::vector<uint8_t>;

// Reports a failure on stderr and hands the result back instead of stopping, so main can go on to
// the other files and still exit with 1.
bool writeFile(const std::string& path, const Bytes& bytes) {
  const bool ok = sv::test::writeFile(path, bytes);
  if (!ok) fprintf(stderr, "skyvane-samples: cannot write %s\n", path.c_str());
  return ok;
}

// The clamp comes before the scaling: noise or a bright star outside 0 to 1 would otherwise wrap
// in the cast. 0.5 gives 32767.5, which lround takes to 32768; 1.0 gives 65535.
uint16_t toU16(float v) {
  return static_cast<uint16_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 65535.0f));
}

// ---- FITS ----------------------------------------------------------------------------

using sv::test::FitsWriter;

std::vector<uint16_t> samplesU16(const std::vector<float>& plane) {
  std::vector<uint16_t> out(plane.size());
  for (size_t i = 0; i < plane.size(); ++i) out[i] = toU16(plane[i]);
  return out;
}

// Appends cards to a header that is already open and leaves it open, so the caller can add its own
// cards before end(). A null filter leaves FILTER out, as the mosaic and the colour cube need.
// exposure is in seconds.
void observation(FitsWriter& f, const char* object, const char* filter, double exposure) {
  f.str("OBJECT", object);
  f.str("IMAGETYP", "Light Frame");
  f.str("DATE-OBS", "2026-03-14T23:41:07.250");
  f.cardDouble("EXPTIME", exposure, "[s] exposure time");
  if (filter) f.str("FILTER", filter);
  f.str("INSTRUME", "ZWO ASI2600MM Pro");
  f.str("TELESCOP", "Askar FRA400");
  f.cardDouble("FOCALLEN", 400, "[mm]");
  f.cardDouble("XPIXSZ", 3.76, "[um]");
  f.cardDouble("YPIXSZ", 3.76, "[um]");
  f.card("XBINNING", "1");
  f.card("YBINNING", "1");
  f.cardDouble("CCD-TEMP", -10.0, "[C]");
  f.card("GAIN", "100");
  f.str("OBJCTRA", "05 35 17.3");
  f.str("OBJCTDEC", "-05 23 28");
  f.str("ROWORDER", "TOP-DOWN");
  f.str("SWCREATE", "Skyvane sample generator");
}

// SIMPLE, BITPIX and the axes; 16-bit data use the unsigned convention (BZERO 32768).
void primaryHeader(FitsWriter& f, int bitpix, const Scene& s, unsigned planes) {
  // FITS lists the fastest-moving axis first, so width comes before height and the planes come
  // last. One plane adds no third axis: the frame is then declared two-dimensional.
  std::vector<uint64_t> axes = {s.width, s.height};
  if (planes > 1) axes.push_back(planes);
  f.primary(bitpix, axes);
  // FITS 16-bit integers are signed. With BZERO 32768 a reader turns a stored -32768 into 0 and a
  // stored 32767 into 65535; without the card the picture's values would be off by half the range.
  if (bitpix == 16) {
    f.card("BZERO", "32768");
    f.card("BSCALE", "1");
  }
}

// An IMAGE extension of one plane; 16-bit data use the unsigned convention.
void imageExtensionHeader(FitsWriter& f, int bitpix, uint32_t width, uint32_t height,
                          const char* name) {
  // Like primaryHeader, this leaves the header open: the caller must call end() before writing the
  // data.
  f.extension("IMAGE", bitpix, {width, height});
  if (bitpix == 16) f.card("BZERO", "32768");
  f.str("EXTNAME", name);
}

// Header cards, end(), then the data: the order is that of the file itself. Channel -1 asks
// renderScene for a grey picture, as from a luminance filter.
Bytes fitsMono16(const Scene& s, const char* object) {
  FitsWriter f;
  primaryHeader(f, 16, s, 1);
  observation(f, object, "L", 300);
  f.end();
  f.unsigned16(samplesU16(renderScene(s, -1, "")));
  return f.bytes();
}

// BITPIX -32 means 32-bit IEEE floats, so the rendered values between 0 and 1 are stored without
// rounding to integers, and primaryHeader adds no BZERO.
Bytes fitsFloat(const Scene& s, const char* object) {
  FitsWriter f;
  primaryHeader(f, -32, s, 1);
  observation(f, object, "Ha", 600);
  f.end();
  f.samples(renderScene(s, -1, ""));
  return f.bytes();
}

// pattern must have four letters, such as RGGB; renderScene then picks the channel from it for
// each pixel and ignores the 0 passed as channel. With another length it would render plain red
// under a header that promises a mosaic.
Bytes fitsMosaic(const Scene& s, const char* object, const char* pattern) {
  FitsWriter f;
  primaryHeader(f, 16, s, 1);
  observation(f, object, nullptr, 120);
  f.str("BAYERPAT", pattern);
  // Zero offsets: the first letter of the pattern belongs to the first pixel of the first row,
  // which is how renderScene lays it out.
  f.card("XBAYROFF", "0");
  f.card("YBAYROFF", "0");
  f.end();
  f.unsigned16(samplesU16(renderScene(s, 0, pattern)));
  return f.bytes();
}

Bytes fitsCube(const Scene& s, const char* object) {
  FitsWriter f;
  primaryHeader(f, 16, s, 3);
  observation(f, object, nullptr, 1800);
  f.str("PROGRAM", "Skyvane sample generator");
  f.end();
  // A cube with the planes on the third axis stores them whole, one after the other: red, green,
  // blue. Interleaving the samples by pixel would not match the axes declared above.
  std::vector<uint16_t> planes;
  for (int c = 0; c < 3; ++c) {
    const std::vector<uint16_t> plane = samplesU16(renderScene(s, c, ""));
    planes.insert(planes.end(), plane.begin(), plane.end());
  }
  f.unsigned16(planes);
  return f.bytes();
}

// Empty primary with the observation keywords, the picture in an IMAGE extension, and a
// small second extension (a mask) that is not the picture.
Bytes fitsMultiExtension(const Scene& s, const char* object) {
  FitsWriter f;
  // NAXIS 0 declares a primary without data, so the first extension follows this header directly.
  f.card("SIMPLE", "T");
  f.card("BITPIX", "8");
  f.card("NAXIS", "0");
  f.card("EXTEND", "T");
  observation(f, object, "OIII", 300);
  f.end();
  imageExtensionHeader(f, 16, s.width, s.height, "SCI");
  f.end();
  f.unsigned16(samplesU16(renderScene(s, -1, "")));
  imageExtensionHeader(f, 8, 16, 16, "MASK");
  f.end();
  // The mask's data: 16 x 16 samples of 8 bits are 256 bytes, and must change together with the
  // size in the header above.
  f.zeros(256);
  return f.bytes();
}

// As fpack writes a 16-bit frame by default: Rice, one tile a row. The table carries the
// observation keywords, as a compressed image's header does.
Bytes fitsRice(const Scene& s, const char* object) {
  sv::test::TiledFits t;
  t.zbitpix = 16;
  t.width = s.width;
  t.height = s.height;
  t.bzero = true;
  // This writer only collects cards: it gets neither primary() nor end(), so its bytes can be cut
  // into cards and handed to the table's header.
  FitsWriter cards;
  observation(cards, object, "L", 300);
  const Bytes& text = cards.bytes();
  // A FITS card is 80 characters with no separator. The bound admits whole cards only, so a
  // shorter tail would be dropped; blank cards are skipped below.
  for (size_t at = 0; at + 80 <= text.size(); at += 80) {
    const std::string card(text.begin() + static_cast<std::ptrdiff_t>(at),
                           text.begin() + static_cast<std::ptrdiff_t>(at + 80));
    // The table's own header names the object already.
    if (card.find_first_not_of(' ') != std::string::npos && card.rfind("OBJECT ", 0) != 0)
      t.extraCards.push_back(card);
  }
  const std::vector<uint16_t> pixels = samplesU16(renderScene(s, -1, ""));
  std::vector<int64_t> row(s.width);
  for (uint32_t y = 0; y < s.height; ++y) {
    // Takes the BZERO off again, because the encoder gets the signed values that the file stores:
    // pixel 0 becomes -32768 and 65535 becomes 32767.
    for (uint32_t x = 0; x < s.width; ++x)
      row[x] = int64_t{pixels[static_cast<size_t>(y) * s.width + x]} - 32768;
    // Tiles go in from the top row down, one for each row, so their position in the list gives the
    // row.
    t.tiles.push_back(sv::test::riceEncode(row, 2));
  }
  return t.bytes();
}

// ---- SER ------------------------------------------------------------------------------

// A planetary capture: a banded, limb-darkened disk on a black sky through an RGGB sensor,
// shifted a little from frame to frame as seeing moves it, with a timestamp per frame.
// Jupiter through a night's seeing: the limb and the oval's edge blur from frame to frame, and
// the fifth frame (index 4) is the sharp one that a picture of the capture shows.
Bytes serJupiter() {
  constexpr uint32_t kWidth = 640, kHeight = 480, kFrames = 7;
  constexpr double kRadius = 150;
  // The standard deviation of the blur at an edge, one for each frame; the list must stay as long
  // as kFrames.
  constexpr double kSeeing[kFrames] = {2.4, 1.8, 3.0, 2.1, 0.5, 2.7, 1.6};  // blur, pixels
  // SER times count 100 ns ticks from 0001-01-01 UTC; 719162 days lie before 1970.
  constexpr uint64_t kTicksPerSecond = 10000000;
  // Unix seconds moved to the SER epoch, then scaled to ticks; the moment is the whole second of
  // observation()'s DATE-OBS. The ull suffixes matter: 719162 * 86400 is about 62 billion, too
  // much for 32 bits.
  constexpr uint64_t kStart = (719162ull * 86400 + 1773531667ull) * kTicksPerSecond;
  // How much of a pixel lies inside an edge dist pixels away (outside when positive).
  const auto inside = [](double dist, double blur) {
    // A step edge blurred by a Gaussian: exactly on the edge the result is 0.5, one blur outside
    // it about 0.16, one blur inside about 0.84.
    return 0.5 * std::erfc(dist / (blur * std::sqrt(2.0)));
  };
  auto sample = [&](uint64_t f, uint32_t x, uint32_t y, uint32_t) -> uint32_t {
    const double blur = kSeeing[f % kFrames];
    // The centre wanders by at most 3 pixels across and 2 down. Frame 0 has it at (320, 242), as
    // sin(0) is 0 and cos(0) is 1.
    const double cx = 320 + 3.0 * std::sin(static_cast<double>(f) * 1.7);
    const double cy = 240 + 2.0 * std::cos(static_cast<double>(f) * 2.3);
    // Offsets in units of the disk's half axes, 150 pixels across and 140.25 down, so r2 is 1
    // along the whole flattened limb.
    const double dx = (x - cx) / kRadius, dy = (y - cy) / (kRadius * 0.935);  // oblate
    const double r2 = dx * dx + dy * dy;
    // The background is 3, 4 or 5, worked out from position and frame number rather than drawn at
    // random, so the file comes out the same on each run.
    const double sky = 3 + (x * 7 + y * 13 + static_cast<uint32_t>(f)) % 3;  // and read noise
    const double disk = inside((std::sqrt(r2) - 1) * kRadius, blur);
    // Saves work without changing a value: with so small a share, the disk could add at most about
    // 0.02 to a whole number, which rounds back to sky.
    if (disk < 1e-4) return static_cast<uint32_t>(sky);
    // Filter of this pixel in an RGGB mosaic: 0 red, 1 green, 2 blue.
    const int filter = (y % 2 == 0) ? (x % 2 == 0 ? 0 : 1) : (x % 2 == 0 ? 1 : 2);
    // Full brightness at the centre, 0.45 at the limb. Blurred pixels just outside the limb have
    // r2 above 1, and max keeps the square root from going negative there.
    const double limb = 0.45 + 0.55 * std::sqrt(std::max(0.0, 1 - r2));
    // Cream zones and rust-brown belts by latitude, and a reddish oval in the south.
    const double band = 0.5 + 0.5 * std::cos(dy * 9.5 + 0.6);
    const double zone[3] = {0.93, 0.86, 0.72}, belt[3] = {0.66, 0.47, 0.32};
    // band runs from 0, pure belt, to 1, pure zone. At the equator dy is 0, band is about 0.91,
    // and a red pixel gets 0.66 + 0.27 * 0.91, about 0.91.
    double v = belt[filter] + (zone[filter] - belt[filter]) * band;
    const double ox = (dx - 0.25) / 0.16, oy = (dy - 0.36) / 0.08;
    // The oval's edge uses the same blur as the limb. The distance is scaled by the short half
    // axis, 0.08 * 150 = 12 pixels, which is an approximation along the longer one.
    const double oval = inside((std::sqrt(ox * ox + oy * oy) - 1) * 0.08 * kRadius, blur);
    v += ((filter == 0 ? 0.82 : filter == 1 ? 0.5 : 0.36) - v) * oval;
    // The ceiling of 235 keeps the brightest pixel inside the 8 bits that the writer below is set
    // up for.
    const double lit = std::clamp(v * limb, 0.0, 1.0) * 235.0;
    // Blends by the share of the pixel inside the disk: 1 gives the planet, 0 the background, and
    // a limb pixel something between.
    return static_cast<uint32_t>(std::lround(sky + (lit - sky) * disk));
  };
  // Timestamps start at kStart and step by a thirtieth of a second, 333333 ticks after integer
  // division. The sample callback gets the frame, x, y and a last argument that a mosaic has no
  // use for.
  return sv::test::SerWriter(kWidth, kHeight, 8)
      .color(8)  // RGGB
      .frames(kFrames)
      .text("Skyvane sample generator", "ZWO ASI462MC", "Celestron C9.25")
      .utc(kStart)
      .trailer(kStart, kTicksPerSecond / 30)
      .samples(sample)
      .bytes();
}

// ---- XISF ----------------------------------------------------------------------------

using sv::test::XisfImage;
using sv::test::XisfWriter;

// One grey 16-bit image with what a capture program records beside it.
struct XisfSample {
  // pixels must hold width * height samples, row after row, since xisfFile passes the size and the
  // samples on separately.
  uint32_t width = 0, height = 0;
  std::vector<uint16_t> pixels;
  std::string codec;  // "" stores the pixels as they are; a codec byte-shuffles them first
  std::string cfa;    // ColorFilterArray pattern
  std::string object = "M 42";
  uint32_t thumbWidth = 0, thumbHeight = 0;  // an optional 8-bit grey thumbnail
  Bytes thumbPixels;
};

// A stretched 8-bit preview, as processing programs store beside the image.
Bytes stretchedThumb(const std::vector<float>& plane, uint32_t w, uint32_t h, uint32_t tw,
                     uint32_t th) {
  // Neither side of the thumbnail may be zero: the size divides below, and the medians need at
  // least one sample.
  std::vector<float> small(static_cast<size_t>(tw) * th);
  for (uint32_t y = 0; y < th; ++y)
    for (uint32_t x = 0; x < tw; ++x) {
      // Picks the nearest source pixel rounding down, without averaging. Multiplying first keeps
      // the precision: for 1200 to 400, x = 399 gives 478800 / 400 = 1197. The result stays below
      // w, and the product has to fit in 32 bits.
      uint32_t sx = x * w / tw, sy = y * h / th;
      small[static_cast<size_t>(y) * tw + x] = plane[static_cast<size_t>(sy) * w + sx];
    }
  // A copy, because nth_element reorders what it searches, while small must keep its pixel order
  // for the output.
  std::vector<float> sorted = small;
  auto nth = [&](size_t k) {
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k), sorted.end());
    return sorted[k];
  };
  const float median = nth(sorted.size() / 2);
  // Reuses the reordered copy for the absolute deviations; a median does not depend on order. nth
  // then searches the new values through the same reference.
  for (float& v : sorted) v = std::fabs(v - median);
  // The median deviation times 1.4826 estimates the standard deviation of Gaussian noise, and a
  // few bright stars hardly move it, as they would a plain standard deviation.
  const float sigma = 1.4826f * nth(sorted.size() / 2);
  // A screen stretch like the one processing programs apply before storing a preview:
  // shadows just below the sky, the sky shown at a quarter grey.
  const float c0 = std::max(0.0f, median - 2.8f * sigma);
  // The midtones curve: 0 stays 0, 1 stays 1, and x = m becomes 0.5. The test for x <= 0 also
  // avoids 0 / 0 when m is 0, as happens when sigma is 0.
  auto mtf = [](float m, float x) { return x <= 0 ? 0.0f : (m - 1) * x / ((2 * m - 1) * x - m); };
  // The curve also solves for its own parameter: mtf(y, x) is the m that sends x to y. With the
  // sky at 0.02 after the shadows are cut, m is 0.06 / 1.04, about 0.058, and mtf(0.058, 0.02)
  // gives back 0.25.
  const float m = mtf(0.25f, (median - c0) / (1.0f - c0));
  Bytes out(small.size());
  for (size_t i = 0; i < small.size(); ++i) {
    float v = mtf(m, std::clamp((small[i] - c0) / (1.0f - c0), 0.0f, 1.0f));
    out[i] = static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
  }
  return out;
}

Bytes xisfFile(const XisfSample& x) {
  XisfWriter w;
  // img refers to the image inside w, so everything set on it must come before w.bytes().
  XisfImage& img = w.image(x.width, x.height, 1, "UInt16").colorSpace("Gray").pixels16(x.pixels);
  if (!x.codec.empty()) img.codec(x.codec, true);
  // Units follow XISF, not FITS: the focal length is in metres, so 0.4 here is the 400 mm of
  // observation().
  img.property("Observation:Object:Name", "String", x.object, true)
      .property("Observation:Time:Start", "TimePoint", "2026-03-14T23:41:07.250Z")
      .property("Instrument:ExposureTime", "Float32", "300")
      .property("Instrument:Camera:Name", "String", "ZWO ASI2600MC Pro")
      .property("Instrument:Telescope:Name", "String", "Askar FRA400")
      .property("Instrument:Telescope:FocalLength", "Float32", "0.4")
      .property("Instrument:Sensor:XPixelSize", "Float32", "3.76")
      .property("Instrument:Sensor:Temperature", "Float32", "-10")
      .keyword("IMAGETYP", "'Light Frame'", "Type of image")
      .keyword("FILTER", "'L'")
      .keyword("GAIN", "100", "Sensor gain");
  // The pattern is written twice, as a FITS-style keyword with its quotes and as the format's own
  // filter array, so a reader of either one finds it.
  if (!x.cfa.empty()) img.keyword("BAYERPAT", "'" + x.cfa + "'").cfa(x.cfa);
  if (x.thumbWidth)
    img.thumbnail(XisfImage()
                      .geometry(x.thumbWidth, x.thumbHeight, 1)
                      .format("UInt8")
                      .colorSpace("Gray")
                      .pixels(x.thumbPixels));
  return w.bytes();
}

// Leaves codec, pattern and thumbnail unset; callers fill in what their file needs on the returned
// sample.
XisfSample monoXisf(const Scene& s) {
  XisfSample x;
  x.width = s.width;
  x.height = s.height;
  x.pixels = samplesU16(renderScene(s, -1, ""));
  return x;
}

// ---- Lumora project ----------------------------------------------------------------

Bytes lmproj(const Bytes& starless, const Bytes& source) {
  // The manifest refers to the images by index: image 0 is img-b, the starless one, and image 1 is
  // img-a, the source. The image() calls below must keep that order or the roles would be swapped.
  const std::string history = "{\"steps\":[\"crop\",\"background\",\"stretch\"]}";
  return sv::test::LmProjWriter()
      .manifest(
          "format=1\nname=Orion "
          "nebula\nrole.starless=img-b\nrole.source=img-a\nimage.0.id=img-b\nimage.1.id=img-a\n")
      .second(Bytes(history.begin(), history.end()))
      .image(starless)
      .image(source)
      .bytes();
}

// ---- process icons and sequences ----------------------------------------------------

std::string xpsmText() {
  // The XML declaration must be the very first characters, so the raw string starts on this line.
  // A closing parenthesis directly followed by a double quote would end the string early. Each
  // icon's instance attribute has to name the id of an instance above it.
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
      "#Siril sequence file. Contains list of files (images), selection, registration data and "
      "statistics\n"
      "#S 'sequence_name' start_index nb_images nb_selected fixed_len reference_image version "
      "variable_size fz_flag\n"
      "S 'light_' 1 8 7 5 2 4 0 0\n"
      "L 1\n";
  // Image 5 alone is deselected, which makes the 7 selected out of 8 stated in the S line. Change
  // them together.
  for (int i = 1; i <= 8; ++i) s += "I " + std::to_string(i) + (i == 5 ? " 0\n" : " 1\n");
  // The fifth entry, with the widest stars and the fewest of them, belongs to the deselected
  // image.
  const double fwhm[8] = {2.91, 3.05, 2.87, 3.12, 4.86, 2.95, 3.01, 2.99};
  const int stars[8] = {412, 398, 420, 388, 151, 405, 401, 409};
  for (int i = 0; i < 8; ++i) {
    char line[200];
    // The two fractions are built from integers, 0.90 to 0.96 and 0.50 to 0.57, and so need
    // exactly two digits. The nine numbers after H form a matrix that only shifts: for i = 2, by 6
    // and -4.
    snprintf(line, sizeof line, "R0 %g %g 0.%d 0.%d %g %d H 1 0 %d 0 1 %d 0 0 1\n", fwhm[i],
             fwhm[i] * 1.08, 90 + i % 7, 50 + i, 1000.5 + i, stars[i], 3 * i, -2 * i);
    s += line;
  }
  for (int i = 0; i < 8; ++i) {
    char line[200];
    snprintf(
        line, sizeof line,
        "M0-%d 76800 76800 1084.6 %g 753.2 -999999 8.64 -999999 1000 12.24 942 20671 65535 %g\n", i,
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
      // After a bare -- the next argument is the folder even if it starts with a dash. A single -
      // is not treated as an option either.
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
  // An empty name has to be refused: with the slash added below it would become the root folder.
  if (outDir == nullptr || outDir[0] == '\0') {
    fputs(kUsage, stderr);
    return 2;
  }
  // The result is not checked, since the folder may well exist already. If it could not be made,
  // the writes below fail and report it. Parent folders are not created.
  mkdir(outDir, 0755);
  const std::string dir = std::string(outDir) + "/";
  // The &= below does not short-circuit, so after a failed write the remaining files are still
  // attempted and ok stays false.
  bool ok = true;

  // Shared by the plain, Rice and gzip FITS files and by several XISF files, so the same pixels
  // can be compared across containers and codecs.
  const Scene demo = sv::samples::makeScene(1200, 800, 7);
  ok &= writeFile(dir + "m42_mono_u16.fits", fitsMono16(demo, "M 42"));
  ok &=
      writeFile(dir + "m42_ha_f32.fits", fitsFloat(sv::samples::makeScene(1000, 1000, 11), "M 42"));
  ok &= writeFile(dir + "rosette_rggb_u16.fits",
                  fitsMosaic(sv::samples::makeScene(1200, 900, 13), "NGC 2237", "RGGB"));
  ok &= writeFile(dir + "m8_rgb_cube.fits", fitsCube(sv::samples::makeScene(900, 600, 17), "M 8"));
  ok &= writeFile(dir + "ic1396_mef.fits",
                  fitsMultiExtension(sv::samples::makeScene(800, 800, 19), "IC 1396"));
  ok &= writeFile(dir + "m42_mono_u16_rice.fits.fz", fitsRice(demo, "M 42"));
  ok &= writeFile(dir + "m42_mono_u16.fits.gz", sv::test::gzipFile(fitsMono16(demo, "M 42")));
  ok &= writeFile(dir + "jupiter_rggb.ser", serJupiter());

  const XisfSample plain = monoXisf(demo);
  ok &= writeFile(dir + "m42_mono_u16.xisf", xisfFile(plain));
  for (const char* codec : {"zlib", "lz4", "zstd"}) {
    XisfSample x = plain;
    x.codec = codec;
    ok &= writeFile(dir + "m42_mono_u16_" + codec + "_sh.xisf", xisfFile(x));
  }
  {
    XisfSample x = plain;
    x.thumbWidth = 400;
    x.thumbHeight = 267;
    // 400 x 267 keeps the 3:2 shape of the frame, 266.7 rounded up. The size is given here again
    // and must match the two fields above.
    x.thumbPixels = stretchedThumb(renderScene(demo, -1, ""), demo.width, demo.height, 400, 267);
    ok &= writeFile(dir + "m42_mono_with_thumbnail.xisf", xisfFile(x));
  }
  {
    Scene s = sv::samples::makeScene(1200, 800, 23);
    XisfSample x;
    x.width = s.width;
    x.height = s.height;
    x.pixels = samplesU16(renderScene(s, 0, "RGGB"));
    x.cfa = "RGGB";
    x.object = "NGC 7000";
    x.codec = "zstd";
    ok &= writeFile(dir + "ngc7000_cfa_rggb.xisf", xisfFile(x));
  }
  {
    Scene s = sv::samples::makeScene(900, 600, 29);
    Scene starless = s;
    // Only the stars differ: same seed, clouds and noise, because renderScene draws its noise
    // before it looks at withStars.
    starless.withStars = false;
    const XisfSample src = monoXisf(s), bare = monoXisf(starless);
    ok &= writeFile(dir + "orion_project.lmproj", lmproj(xisfFile(bare), xisfFile(src)));
  }
  {
    // A short capture of a mono camera, 16-bit, a few frames of the same sky.
    const Scene s = sv::samples::makeScene(640, 480, 47);
    // Rendered once and returned for each of the four frames, so they are identical. The callback
    // holds a reference to it, so it must live until ser.bytes() has run.
    const std::vector<uint16_t> frame = samplesU16(renderScene(s, -1, ""));
    sv::test::SerWriter ser(s.width, s.height, 16);
    ser.frames(4)
        .text("Observer", "ZWO ASI462MC", "Celestron C8")
        .samples([&](uint64_t, uint32_t x, uint32_t y, uint32_t) {
          return frame[size_t{y} * s.width + x];
        });
    ok &= writeFile(dir + "capture_mono_u16.ser", ser.bytes());
  }
  ok &= writeText(dir + "workflow.xpsm", xpsmText());
  ok &= writeText(dir + "light_.seq", seqText());

  // These take far more memory and time: the float frame alone is 9576 * 6388 * 4 bytes, about 245
  // MB of samples.
  if (full) {
    ok &= writeFile(dir + "full_mono_u16_6000x4000.fits",
                    fitsMono16(sv::samples::makeScene(6000, 4000, 31), "NGC 7000"));
    ok &= writeFile(dir + "full_f32_9576x6388.fits",
                    fitsFloat(sv::samples::makeScene(9576, 6388, 37), "M 31"));
    ok &= writeFile(dir + "full_rggb_u16_6000x4000.fits",
                    fitsMosaic(sv::samples::makeScene(6000, 4000, 41), "M 33", "RGGB"));
    Scene big = sv::samples::makeScene(6000, 4000, 43);
    XisfSample x = monoXisf(big);
    x.thumbWidth = 400;
    x.thumbHeight = 267;
    x.thumbPixels = stretchedThumb(renderScene(big, -1, ""), big.width, big.height, 400, 267);
    ok &= writeFile(dir + "full_mono_u16_6000x4000_thumb.xisf", xisfFile(x));
  }
  // The folder is printed only when all writes succeeded. Exit codes are 0 for success, 1 for a
  // failed write and 2 for wrong usage.
  if (ok) printf("%s\n", outDir);
  return ok ? 0 : 1;
}
