// Writes the fuzz seeds: small valid files of every kind, built by the test-side writers,
// plus the inputs of faults found before (named regress_*, kept so that they replay with
// the suite).
//
//   fuzz_make_seeds OUTDIR    -> OUTDIR/<target>/<name>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "decoder/measure_answer.h"
#include "tests/support/fits_writer.h"
#include "tests/support/lmproj_writer.h"
#include "tests/support/png_writer.h"
#include "tests/support/ser_writer.h"
#include "tests/support/star_field.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiled_fits_writer.h"
#include "tests/support/xisf_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;
using sv::test::FitsWriter;
using sv::test::LmProjWriter;
using sv::test::XisfImage;
using sv::test::XisfWriter;

fs::path gOut;
bool gFailed = false;

void seed(const char* target, const std::string& name, const Bytes& bytes) {
  const std::string path = (gOut / target / name).string();
  if (!sv::test::writeFile(path, bytes)) {
    fprintf(stderr, "cannot write %s\n", path.c_str());
    gFailed = true;
  }
}

void seed(const char* target, const std::string& name, const std::string& text) {
  seed(target, name, Bytes(text.begin(), text.end()));
}

// ---------------------------------------------------------------------------- FITS

Bytes fitsMono(uint32_t w, uint32_t h, const char* bayer = nullptr) {
  FitsWriter f;
  f.primary(16, {w, h}).card("BZERO", 32768).str("OBJECT", "M 31").str("IMAGETYP", "Light Frame");
  if (bayer) f.str("BAYERPAT", bayer);
  return f.end().unsigned16(sv::test::skyU16(w, h, 1)).bytes();
}

void fitsSeeds(const char* t) {
  seed(t, "mono16.fits", fitsMono(40, 30));
  seed(t, "bayer_rggb.fits", fitsMono(40, 30, "RGGB"));
  {
    // Every detail the sidebar reads, so the metadata paths are reached from the start.
    FitsWriter f;
    f.primary(16, {24, 16})
        .card("BZERO", 32768)
        .str("OBJECT", "Thor''s Helmet")
        .str("IMAGETYP", "DARK_FLAT");
    f.str("FILTER", "Ha")
        .str("TELESCOP", "RedCat 51")
        .str("INSTRUME", "ZWO ASI2600MM")
        .str("OBSERVER", "A. Observer");
    f.str("DATE-OBS", "2024-03-01T02:13:14.5")
        .cardDouble("EXPTIME", 300.0)
        .cardDouble("CCD-TEMP", -10.2);
    f.cardDouble("SET-TEMP", -10.0)
        .card("GAIN", 100)
        .card("OFFSET", 50)
        .card("XBINNING", 2)
        .card("YBINNING", 2);
    f.cardDouble("XPIXSZ", 7.52)
        .cardDouble("YPIXSZ", 7.52)
        .cardDouble("FOCALLEN", 250.0)
        .cardDouble("APTDIA", 51.0);
    f.str("OBJCTRA", "05 40 59.0")
        .str("OBJCTDEC", "-02 27 30")
        .cardDouble("AIRMASS", 1.2)
        .cardDouble("HFR", 2.1);
    f.str("BAYERPAT", "GRBG").str("ROWORDER", "BOTTOM-UP");
    seed(t, "details.fits", f.end().zeros(24 * 16 * 2).bytes());
  }
  {
    FitsWriter f;
    f.primary(16, {8, 8})
        .cardDouble("RA", 83.82)
        .cardDouble("DEC", -5.39)
        .cardDouble("ISOSPEED", 800)
        .end();
    seed(t, "ra_dec_degrees.fits", f.zeros(128).bytes());
  }
  {
    FitsWriter f;
    f.primary(-32, {8, 8}).cardDouble("BSCALE", 1.0).end();
    seed(t, "float32.fits", f.samples(std::vector<float>(64, 0.25f)).bytes());
  }
  {
    FitsWriter f;
    f.primary(-64, {6, 5}).end();
    seed(t, "float64.fits", f.zeros(6 * 5 * 8).bytes());
  }
  {
    // Unsigned 32-bit stored around -2^31.
    FitsWriter f;
    f.primary(32, {8, 8}).card("BZERO", "2147483648").card("BSCALE", 1).end();
    seed(t, "uint32_bzero.fits", f.zeros(8 * 8 * 4).bytes());
  }
  {
    FitsWriter f;
    f.primary(64, {4, 4}).card("BZERO", "9223372036854775808").end();
    seed(t, "uint64_bzero.fits", f.zeros(4 * 4 * 8).bytes());
  }
  {
    FitsWriter f;
    f.primary(8, {16, 12}).card("BZERO", -128).end();
    seed(t, "int8_bzero.fits", f.zeros(16 * 12).bytes());
  }
  {
    FitsWriter mef;
    mef.primary(8, {}).card("BZERO", 32768).str("OBJECT", "NGC 1").end();
    mef.extension("BINTABLE", 8, {8, 4}, 100).end().zeros(132);
    mef.extension("IMAGE", 16, {16, 16}).card("BZERO", 32768).end().zeros(512);
    seed(t, "mef_heap.fits", mef.bytes());
  }
  {
    FitsWriter cube;
    cube.primary(16, {8, 8, 3}).end().zeros(8 * 8 * 3 * 2);
    seed(t, "cube.fits", cube.bytes());
  }
  {
    // A radio cube: a frequency axis, then a Stokes axis of one plane.
    FitsWriter cube;
    cube.primary(-32, {8, 6, 4, 1}).str("CTYPE3", "FREQ").str("CTYPE4", "STOKES").end();
    seed(t, "freq_stokes_cube.fits", cube.samples(std::vector<float>(8 * 6 * 4, 0.5f)).bytes());
  }
  {
    // Left part empty: NaN beside a sky; and a count map, mostly zeros.
    std::vector<float> sky(40 * 30);
    std::vector<int16_t> counts(40 * 30, 0);
    for (size_t i = 0; i < sky.size(); ++i) {
      sky[i] = i % 40 < 24 ? std::numeric_limits<float>::quiet_NaN()
                           : 0.01f + 0.001f * static_cast<float>(i % 7);
      if (i % 9 == 0) counts[i] = static_cast<int16_t>(1 + i % 3);
    }
    FitsWriter empty;
    seed(t, "nan_border.fits", empty.primary(-32, {40, 30}).end().samples(sky).bytes());
    FitsWriter map;
    seed(t, "count_map.fits", map.primary(16, {40, 30}).end().samples(counts).bytes());
  }
  {
    // A compressed-image table and a random-groups primary: both passed over.
    FitsWriter f;
    f.primary(16, {0, 4})
        .logical("GROUPS", true)
        .card("PCOUNT", 0)
        .card("GCOUNT", 1)
        .end()
        .zeros(8);
    f.extension("BINTABLE", 8, {16, 4}, 0)
        .logical("ZIMAGE", true)
        .card("ZBITPIX", 16)
        .end()
        .zeros(64);
    f.extension("IMAGE", -32, {4, 4}).end().zeros(64);
    seed(t, "groups_zimage.fits", f.bytes());
  }
  {
    FitsWriter f;
    f.primary(16, {8, 8})
        .raw("COMMENT a comment card")
        .raw("HISTORY history")
        .raw("CONTINUE  'more'")
        .end();
    seed(t, "comments.fits", f.zeros(128).bytes());
  }
}

// ---------------------------------------------------------------------------- XISF

XisfImage& withDetails(XisfImage& img) {
  img.property("Observation:Object:Name", "String", "M 31", true)
      .property("Instrument:ExposureTime", "Float32", "120")
      .property("Observation:Center:RA", "Float64", "10.6847")
      .property("Observation:Center:Dec", "Float64", "41.269")
      .property("Observation:Time:Start", "TimePoint", "2024-10-01T21:30:00Z")
      .property("Instrument:Camera:Name", "String", "ASI 533")
      .property("Instrument:Sensor:XPixelSize", "Float32", "3.76")
      .property("Instrument:Telescope:FocalLength", "Float32", "0.4")
      .property("Instrument:Camera:XBinning", "Int32", "1")
      .keyword("IMAGETYP", "'Light Frame'", "frame type")
      .keyword("FILTER", "'L'")
      .keyword("GAIN", "100");
  return img;
}

void xisfSeeds(const char* t) {
  {
    XisfWriter w;
    withDetails(w.image(32, 24).sky());
    seed(t, "plain.xisf", w.bytes());
  }
  struct Coded {
    const char* name;
    const char* codec;
    bool shuffle;
    size_t subblocks;
  };
  const Coded coded[] = {
      {"zlib_sh.xisf", "zlib", true, 0},
      {"lz4.xisf", "lz4", false, 0},
      {"lz4hc_sh.xisf", "lz4hc", true, 0},
      {"zstd.xisf", "zstd", false, 0},
      {"lz4_subblocks.xisf", "lz4", false, 2},
      // More than four pieces: the subblocks list is not split like other attribute values.
      {"zstd_sh_6_subblocks.xisf", "zstd", true, 6},
  };
  for (const Coded& c : coded) {
    XisfWriter w;
    w.image(32, 24).sky(2).codec(c.codec, c.shuffle).subblocks(c.subblocks);
    seed(t, c.name, w.bytes());
  }
  {
    XisfWriter w;
    w.image(32, 24).sky(3).codec("zstd").cfa("rggb").thumbnail(
        XisfImage().geometry(16, 12, 1).format("UInt8").sky());
    seed(t, "zstd_thumb_cfa.xisf", w.bytes());
  }
  {
    XisfWriter w;
    std::vector<float> v(4 * 4 * 3);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i) / 48.0f;
    w.image(4, 4, 3, "Float32")
        .colorSpace("RGB")
        .pixelStorage("Normal")
        .pixels(sv::test::f32Bytes(v))
        .embedded("hex");
    seed(t, "rgb_float_embedded_hex.xisf", w.bytes());
  }
  {
    XisfWriter w;
    w.image(8, 6, 1).sky().codec("lz4", true).embedded("base64", false);
    seed(t, "lz4_sh_embedded.xisf", w.bytes());
  }
  {
    XisfWriter w;
    w.image(2, 2, 1, "UInt8").pixels({0, 1, 2, 3}).inlined();
    seed(t, "inline_base64.xisf", w.bytes());
  }
  {
    XisfWriter w;
    w.image(16, 12, 3).colorSpace("RGB").byteOrder("big").sky(4);
    seed(t, "rgb_big_endian.xisf", w.bytes());
  }
  {
    XisfWriter w;
    w.image(8, 8, 1, "Float64");
    w.image(8, 8, 1, "Int32");
    w.image(8, 8, 1, "UInt32").attr("bounds=\"0:1\"");
    seed(t, "three_images.xisf", w.bytes());
  }
  {
    // A large image cut short by the end of the file beside an intact smaller one.
    XisfWriter w;
    w.image(16, 12).sky();
    w.image(64, 48).sky().locationText = "attachment:8192:6144";
    seed(t, "truncated_large_beside_intact.xisf", w.bytes());
  }
  {
    Bytes px = sv::test::u16Bytes(sv::test::skyU16(32, 24, 1));
    // XML broken inside a property's content once made the reader loop for ever.
    seed(t, "regress_property_error.xisf",
         sv::test::rawXisf("<?xml version=\"1.0\" encoding=\"UTF-8\"?><xisf version=\"1.0\"><Image "
                           "geometry=\"32:24:1\" "
                           "sampleFormat=\"UInt16\" location=\"attachment:4112:1536\"><Property "
                           "id=\"Observation:Object:Name\" "
                           "type=\"String\">M31<1</Property></Image></xisf>",
                           px));
  }
}

// ----------------------------------------------------------------------- projects

Bytes smallXisf() {
  XisfWriter w;
  w.image(32, 24).sky(5).keyword("OBJECT", "'M 33'");
  return w.bytes();
}

void projectSeeds(const char* t) {
  Bytes img = smallXisf();
  seed(t, "two_images.lmproj",
       LmProjWriter()
           .manifest("role.source=b\nimage.0.id=a\nimage.1.id=b\n")
           .second({1, 2, 3})
           .third({'{', '}'})
           .image(img)
           .image(img)
           .bytes());
  seed(t, "starless_role.lmproj",
       LmProjWriter()
           .manifest("role.source=\r\nrole.starless=a\r\nimage.0.id=a\r\n")
           .image(img)
           .bytes());
  seed(t, "no_manifest_first.lmproj", LmProjWriter().image(img).bytes());
}

// ------------------------------------------------------------------------- SER

void serSeeds(const char* t) {
  using sv::test::SerWriter;
  const auto disk = [](uint64_t f, uint32_t x, uint32_t y, uint32_t p) -> uint32_t {
    const int dx = static_cast<int>(x) - 12, dy = static_cast<int>(y) - 8;
    return dx * dx + dy * dy < 36 ? 3000 + static_cast<uint32_t>(f + p) : 40 + (x + y) % 3;
  };
  const uint64_t start = 639224262000000000ull;
  seed(
      t, "mono12.ser",
      SerWriter(24, 16, 12).frames(5).text("Obs", "Cam", "Scope").utc(start).samples(disk).bytes());
  seed(t, "rggb16_trailer.ser",
       SerWriter(24, 16, 16).color(8).frames(4).trailer(start, 200000).samples(disk).bytes());
  seed(t, "bgr8.ser", SerWriter(24, 16, 8).color(101).frames(3).samples(disk).bytes());
  // A clean disk on a black sky: nothing in the samples tells the byte order.
  const auto clean = [](uint64_t, uint32_t x, uint32_t y, uint32_t) -> uint32_t {
    const int dx = static_cast<int>(x) - 12, dy = static_cast<int>(y) - 8;
    return dx * dx + dy * dy < 36 ? (x % 2 ? 20000u : 40000u) : 0u;
  };
  seed(t, "rggb16_clean_disk.ser", SerWriter(24, 16, 16).color(8).frames(2).samples(clean).bytes());
  seed(t, "rgb16_big.ser",
       SerWriter(24, 16, 16).color(100).frames(2).bigEndianSamples().samples(disk).bytes());
  Bytes cut = SerWriter(24, 16, 16).frames(6).declaredFrames(9).samples(disk).bytes();
  cut.resize(cut.size() - 100);
  seed(t, "cut_short.ser", cut);
}

// ----------------------------------------------------------------- process icons

const char kXpsmHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!--\nPixInsight XML Process Serialization Module "
    "- XPSM 1.0\n"
    "PixInsight Core 1.9.3 (x64)\n-->\n"
    "<xpsm version=\"1.0\" xmlns=\"http://www.pixinsight.com/xpsm\">\n";

void xpsmSeeds(const char* t) {
  seed(t, "icons.xpsm",
       std::string(kXpsmHead) +
           "<instance class=\"HistogramTransformation\" id=\"HT_instance\">\n"
           "  <time start=\"2024-11-23T19:45:14.948Z\" span=\"0.2\"/>\n"
           "  <parameter id=\"H\" value=\"0.5\"/>\n"
           "  <table id=\"HS\" rows=\"3\"><tr><td id=\"x\" value=\"0\"/><td id=\"y\" "
           "value=\"2\"/></tr>"
           "<tr><td id=\"x\">1</td><td id=\"y\">0</td></tr><tr/></table>\n"
           "</instance>\n"
           "<instance class=\"Resample\" id=\"Resample_instance\"><parameter id=\"xSize\" "
           "value=\"0.31\"/></instance>\n"
           "<icon id=\"Stretch\" instance=\"HT_instance\" xpos=\"8\" ypos=\"8\"/>\n"
           "<icon id=\"Again\" instance=\"HT_instance\"/>\n"
           "<icon id=\"Lost\" instance=\"missing_instance\"/>\n"
           "</xpsm>\n");
  seed(t, "nested_container.xpsm",
       "\xEF\xBB\xBF" + std::string(kXpsmHead) +
           "<instance class=\"ProcessContainer\" id=\"WBPP_instance\">\n"
           "  <description>step=onCalibrationEnd</description>\n"
           "  <instance class=\"IntegerResample\" enabled=\"true\"><parameter id=\"zoomFactor\" "
           "value=\"-2\"/></instance>\n"
           "  <instance "
           "class=\"ProcessContainer\"><description>step=onPostProcessEnd</description>\n"
           "    <instance class=\"PixelMath\"><parameter id=\"expression\">c = min( max( 0, med( "
           "$T ) ), 1 );\r\n"
           "mtf( B, $T &amp; c )\n</parameter><parameter id=\"empty\"></parameter></instance>\n"
           "  </instance>\n"
           "</instance>\n"
           "<other><instance class=\"Ignored\"/></other>\n"
           "</xpsm>\n");
  seed(t, "table_rows_in_content.xpsm",
       std::string(kXpsmHead) +
           "<instance class=\"Script\" id=\"S\"><table id=\"parameters\" rows=\"2\">"
           "<tr><td id=\"id\">amount</td><td id=\"value\">5</td></tr>"
           "<tr><td id=\"id\">satAmount</td><td id=\"value\">1</td></tr></table>"
           "<note lang=\"en\" a=\"1\">free text</note></instance></xpsm>");
  seed(t, "cut_in_instance.xpsm",
       std::string(kXpsmHead) +
           "<instance class=\"Curves\" id=\"C\"><parameter id=\"R\" value=\"1\"/><parameter "
           "id=\"G\"");
  seed(t, "not_root.xpsm",
       std::string("<?xml version=\"1.0\"?><Xpsm><instance class=\"A\"/></Xpsm>"));
  // A 64 KiB parameter id with a value of many lines once made a listing of hundreds of MiB.
  {
    std::string id(65000, 'p'), value;
    for (int i = 0; i < 2000; ++i) value += "x\n";
    seed(t, "regress_wide_continuation.xpsm",
         std::string(kXpsmHead) + "<instance class=\"A\" id=\"a\"><parameter id=\"" + id + "\">" +
             value + "</parameter></instance></xpsm>");
  }
}

// ------------------------------------------------------------- Siril sequences

void seqSeeds(const char* t) {
  seed(
      t, "v4.seq",
      std::string(
          "#Siril sequence file. Contains list of files (images), selection, and registration "
          "data\n"
          "#S 'sequence_name' start_index nb_images nb_selected fixed_len reference_image version\n"
          "S 'light_' 1 3 2 5 0 4 0 0\nL 1\nI 1 1\nI 2 0\nI 3 1\n"
          "R0 2.9 3.1 0.9 0.5 1000 412 H 1 0 0 0 1 0 0 0 1\nR0 3.0 3.2 0.8 0.5 1001 400\nR0 x\n"
          "M0-0 76800 76800 1084 1000 753 -999999 8.6 -999999 1000 12.2 942 20671 65535 13.6\n"
          "M0-2 76800 74892 1111 1000 832 -999999 6.0 -999999 1000 8.1 0 19275 65535 10.1\n"));
  seed(t, "v3_old_reg.seq",
       std::string("#Siril sequence file\r\nS 'r_' 1 2 2 5 1 3\r\nL 3\r\nI 1 1\r\nI 2 1\r\nR1 0 0 "
                   "3.0 3.0 0.9 0\r\n"
                   "R1 0 0 2.0 2.1 0.9 0\r\n"));
  seed(t, "colour_layers_star.seq",
       std::string(
           "\xEF\xBB\xBFS 'rgb_' 1 4 3 5 0 4\nTS\nL 3\nI 1\nI 2 1\nI 3 0\nI 4 x\n"
           "R* 2.1 2.2 0.9 0.4 1200 300\nR* 2.3 2.4 0.8 0.4 1210 310\nR2 1.0 1.1 0.9 0.4 1000 10\n"
           "M*-1 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\nM2-0 1 2 3 4 -999999 6 7 8 9 10 11 12 13 14 "
           "-999999\n"));
  seed(t, "film_no_reg.seq", std::string("S 'film' 0 2 2 5 0 4\nTA\nI 0 1\nI 1 1\n"));
  seed(t, "header_without_quote.seq", std::string("# only a comment\nS 'broken 1 2 3\nI 1 1\n"));
  // A negative statistics position once wrote out of bounds.
  seed(t, "regress_negative_stat.seq",
       std::string("S 'a' 1 1 1 5 0 4\nI 1 1\nM0--1 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n"));
  // Registration figures too wide for the listing's fields.
  seed(t, "regress_huge_fwhm.seq",
       std::string("S 'a' 1 1 1 5 0 4\nI 1 1\nR0 1e300 1e300 1 1 1 1\n"));
}

// ------------------------------------------------------ tile-compressed FITS

void tiledSeeds(const char* t) {
  using sv::test::tiledFrame;
  seed(t, "rice_u16.fits.fz", tiledFrame("RICE_1", 16, 40, 8).bytes());
  seed(t, "rice_u8.fits.fz", tiledFrame("RICE_1", 8, 40, 8).bytes());
  seed(t, "rice_i32_tiles.fits.fz", tiledFrame("RICE_1", 32, 40, 8, 3).bytes());
  seed(t, "gzip1_i16.fits.fz", tiledFrame("GZIP_1", 16, 40, 8).bytes());
  seed(t, "gzip2_i32.fits.fz", tiledFrame("GZIP_2", 32, 40, 8, 2).bytes());
  seed(t, "nocompress_i16.fits.fz", tiledFrame("NOCOMPRESS", 16, 40, 8).bytes());
  seed(t, "plio_i16.fits.fz", tiledFrame("PLIO_1", 16, 40, 8).bytes());
  {
    sv::test::TiledFits q = tiledFrame("RICE_1", 32, 40, 8);
    q.zbitpix = -32;
    q.quantize = "SUBTRACTIVE_DITHER_2";
    q.dither0 = 42;
    for (size_t i = 0; i < q.tiles.size(); ++i)
      q.scales.push_back({0.001, 0.5 * static_cast<double>(i)});
    q.extraCards.push_back("ZBLANK  =          -2147483647");
    seed(t, "quantized_f32.fits.fz", q.bytes());
  }
  {
    // 16-bit images whose tiles hold 4-byte values: Rice without BYTEPIX, GZIP_1 by size.
    sv::test::TiledFits rice = tiledFrame("RICE_1", 32, 40, 8);
    rice.zbitpix = 16;
    rice.bytepix = 0;
    seed(t, "rice_u16_default_bytepix.fits.fz", rice.bytes());
    sv::test::TiledFits gz = tiledFrame("GZIP_1", 32, 40, 8);
    gz.zbitpix = 16;
    seed(t, "gzip1_i16_of_i32.fits.fz", gz.bytes());
  }
  {
    sv::test::TiledFits q = tiledFrame("GZIP_2", 16, 40, 8, 4);
    q.descriptor = 'Q';
    q.bzero = true;
    seed(t, "gzip2_q_descriptors.fits.fz", q.bytes());
  }
}

void gzipSeeds(const char* t) {
  seed(t, "mono16.fits.gz", sv::test::gzipFile(fitsMono(40, 30)));
  seed(t, "bayer.fits.gz", sv::test::gzipFile(fitsMono(40, 30, "RGGB")));
  seed(t, "rice_inside.fits.gz",
       sv::test::gzipFile(sv::test::tiledFrame("RICE_1", 16, 40, 8).bytes()));
}

void tileDecoderSeeds(const char* t) {
  std::vector<int64_t> v;
  for (int i = 0; i < 64; ++i) v.push_back((i * 37) % 300 + (i % 9 == 0 ? 20000 : 0));
  const unsigned bytes[] = {1, 2, 4};
  for (uint8_t k = 0; k < 3; ++k) {
    Bytes s = {static_cast<uint8_t>(k | (31 << 3)), 7, 7};  // 8 x 8, block 32
    std::vector<int64_t> vk = v;
    if (k == 0)
      for (int64_t& x : vk) x &= 255;
    Bytes r = sv::test::riceEncode(vk, bytes[k]);
    s.insert(s.end(), r.begin(), r.end());
    seed(t, "rice" + std::to_string(bytes[k]), s);
  }
  Bytes p = {5, 7, 7};
  Bytes pl = sv::test::plioEncode(std::vector<int64_t>(64, 3));
  p.insert(p.end(), pl.begin(), pl.end());
  seed(t, "plio", p);
  Bytes g = {6 | (1 << 3), 7, 7};  // 8 x 8 x 2 bytes
  Bytes gz = sv::test::gzipBytes(sv::test::bigEndian(v, 2));
  g.insert(g.end(), gz.begin(), gz.end());
  seed(t, "gzip", g);
  // HCOMPRESS of a 2 x 2 tile: header, sum 40, planes 0 0 0, end code, no sign bits.
  Bytes h = {3, 1, 1, 0xDD, 0x99, 0, 0, 0, 2, 0,  0, 0, 2, 0, 0,
             0, 0, 0, 0,    0,    0, 0, 0, 0, 40, 0, 0, 0, 0};
  seed(t, "hcompress_flat", h);
  // A huge scale times a huge sum once overflowed before the inverse transform.
  Bytes big = {3,    1,    1, 0xDD, 0x99, 0, 0, 0, 2, 0, 0, 0, 2, 0x7f, 0xff,
               0xff, 0xff, 0, 0,    1,    0, 0, 0, 0, 0, 0, 0, 0, 0};
  seed(t, "regress_hcompress_overflow", big);
}

// ------------------------------------------------------------- compressed blocks

// The header bytes as fuzz_block_decompress reads them, then the data.
Bytes block(uint8_t codec, bool shuffle, uint8_t itemSize, size_t rawSize,
            const std::vector<std::pair<size_t, size_t>>& subblocks, const Bytes& data) {
  auto put = [](Bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  Bytes b = {static_cast<uint8_t>(codec | (shuffle ? 8 : 0)), static_cast<uint8_t>(itemSize - 1)};
  put(b, rawSize, 3);
  b.push_back(static_cast<uint8_t>(subblocks.size()));
  for (const auto& [c, u] : subblocks) put(b, c, 3), put(b, u, 3);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

void blockSeeds(const char* t) {
  Bytes raw(3000);
  for (size_t k = 0; k < raw.size(); ++k) raw[k] = static_cast<uint8_t>((k * 7) % 251);
  const char* names[] = {"", "zlib", "lz4", "lz4hc", "zstd"};
  for (uint8_t codec = 1; codec <= 4; ++codec) {
    Bytes c = sv::test::compressChunk(names[codec], raw.data(), raw.size());
    seed(t, names[codec], block(codec, false, 1, raw.size(), {}, c));
    Bytes sh = sv::test::shuffleBytes(raw, 4);
    seed(t, std::string(names[codec]) + "_sh4",
         block(codec, true, 4, raw.size(), {},
               sv::test::compressChunk(names[codec], sh.data(), sh.size())));
    // Two sub-blocks of 1000 and 2000 bytes.
    Bytes a = sv::test::compressChunk(names[codec], raw.data(), 1000);
    Bytes b = sv::test::compressChunk(names[codec], raw.data() + 1000, 2000);
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    seed(t, std::string(names[codec]) + "_subblocks",
         block(codec, false, 1, raw.size(), {{a.size(), 1000}, {b.size(), 2000}}, both));
  }
}

// ------------------------------------------------------------------------- XML

void xmlSeeds(const char* t) {
  const char* docs[] = {
      "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"b\">]><a x=\"1\" "
      "y='&amp;&#65;&#x42;'><b/>text<![CDATA[<raw>]]><!-- c --></a>",
      "<xisf><Image geometry=\"1:1:1\"><Property id=\"A\" type=\"String\">  text  "
      "</Property></Image></xisf>",
      "<a><b><c><d/></c></b></a>",
      "<a x=\"1\" x=\"2\">",
      "<?pi data?><root attr=\"&lt;&gt;&quot;&apos;\"/>",
      "<a></b>",
      "<a\tb = \"1\"\nc='2'   />",
  };
  int i = 0;
  for (const char* d : docs) seed(t, "doc" + std::to_string(i++) + ".xml", std::string(d));
  std::string deep;
  for (int k = 0; k < 33; ++k) deep += "<d>";
  seed(t, "depth_33.xml", deep);
  std::string many = "<a";
  for (int k = 0; k < 70; ++k) many += " a" + std::to_string(k) + "=\"" + std::to_string(k) + "\"";
  seed(t, "attrs_70.xml", many + "/>");
  // The headers of the XISF seeds, without their binary parts.
  XisfWriter w;
  withDetails(w.image(4, 4).sky())
      .thumbnail(XisfImage().geometry(2, 2, 1).format("UInt8"))
      .cfa("GRBG");
  Bytes x = w.bytes();
  uint32_t len = 0;
  memcpy(&len, x.data() + 8, 4);
  seed(t, "xisf_header.xml", Bytes(x.begin() + 16, x.begin() + 16 + len));
}

void entitySeeds(const char* t) {
  const char* texts[] = {"a &amp; b",
                         "&#x1F600; &#128512;",
                         "&lt;&gt;&quot;&apos;",
                         "&bogus; &#; &#x; &#99999999;",
                         "plain",
                         "&#xD800; &#0; &#x10FFFF; &#x110000;",
                         "&amp"};
  int i = 0;
  for (const char* s : texts) seed(t, "text" + std::to_string(i++), std::string(s));
}

void preferenceSeeds(const char* t) {
  seed(t, "defaults.plist",
       std::string(
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD "
           "PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>AutoStretch</key>\n\t<integer>1</integer>\n\t<key>LabelFormat</"
           "key>\n\t<integer>0</integer>\n"
           "\t<key>LabelCorner</key>\n\t<integer>3</integer>\n\t<key>Brightness</"
           "key>\n\t<integer>1</integer>\n"
           "\t<key>CfaMode</key>\n\t<integer>0</integer>\n\t<key>PreviewDarkBackground</"
           "key>\n\t<integer>1</integer>\n"
           "\t<key>PreviewSidebar</key>\n\t<integer>1</integer>\n</dict>\n</plist>\n"));
  seed(t, "out_of_range.plist",
       std::string("<plist "
                   "version=\"1.0\"><dict><key>LabelCorner</key><integer>-7</"
                   "integer><key>Brightness</key><true/>"
                   "<key>CfaMode</key><integer>99999999999</integer></dict></plist>"));
  seed(t, "root_array.plist",
       std::string("<plist version=\"1.0\"><array><integer>1</integer></array></plist>"));
}

}  // namespace

// ---------------------------------------------------------------------------- PNG text

void pngTextSeeds(const char* t) {
  using sv::test::PngWriter;
  seed(t, "thumbnail.png",
       PngWriter()
           .text("Thumb::URI", "file:///data/m31.fits")
           .text("Thumb::MTime", "1700000000")
           .pixels()
           .end()
           .bytes());
  seed(t, "intl_after_pixels.png",
       PngWriter()
           .text("Software", "GNOME")
           .pixels()
           .intlText("Thumb::URI", "file:///i/f.xisf")
           .end()
           .bytes());
  seed(t, "compressed_intl.png",
       PngWriter().chunk("iTXt", std::string("Thumb::URI\0\1\0en\0\0", 17) + "xyz").end().bytes());
  seed(t, "no_uri.png", PngWriter().text("Software", "x.fits").pixels().end().bytes());
}

// ---------------------------------------------------------------------------- measures

// Frames the star measures must survive: empty, clipped, one star, a star on every other
// pixel, non-finite samples, and a plane of floats given straight.
void measureSeeds(const char* t) {
  sv::test::StarField flat;
  flat.width = flat.height = 128;
  flat.adu.assign(128 * 128, 0.0f);
  seed(t, "all_zero.fits", sv::test::starFieldFits(flat));
  flat.adu.assign(128 * 128, 65535.0f);
  seed(t, "all_saturated.fits", sv::test::starFieldFits(flat));
  sv::test::FieldSpec one;
  one.width = one.height = 128;
  one.stars = 0;
  sv::test::StarField single = sv::test::makeStarField(one);
  sv::test::addStar(single.adu, 128, 128, one.psf, {64.3, 60.7, 5000.0, 0.0});
  seed(t, "one_star.fits", sv::test::starFieldFits(single));
  sv::test::FieldSpec field;
  field.width = field.height = 256;
  field.stars = 300;
  seed(t, "field.fits", sv::test::starFieldFits(sv::test::makeStarField(field), [](FitsWriter& w) {
         w.str("BAYERPAT", "RGGB");
       }));
  {
    // Stars by the ten thousand on a noisy sky: one every eighth pixel both ways, each
    // its own detection, and a lattice of one every second pixel of every third row, which
    // the smoothing joins into one component with a maximum at every star.
    const struct {
      const char* name;
      uint32_t dx, dy;
    } lattices[] = {{"many_stars.fits", 8, 8}, {"star_lattice.fits", 2, 3}};
    for (const auto& l : lattices) {
      sv::test::StarField dense;
      dense.width = dense.height = 2000;
      dense.adu.assign(size_t{2000} * 2000, 100.0f);
      for (uint32_t y = 0; y < 2000; y += l.dy)
        for (uint32_t x = 0; x < 2000; x += l.dx)
          dense.adu[size_t{y} * 2000 + x] = 3000.0f + static_cast<float>((x * 7 + y * 13) % 1000);
      std::mt19937 rng(5);
      sv::test::addNoise(dense.adu, 5.0, rng);
      seed(t, l.name, sv::test::starFieldFits(dense));
    }
  }
  {
    // Float samples with NaNs, infinities and values at the type's limit.
    std::vector<float> samples(64 * 64, 0.01f);
    for (size_t i = 0; i < samples.size(); i += 7) samples[i] = std::nanf("");
    for (size_t i = 3; i < samples.size(); i += 11) samples[i] = 3.0e38f;
    samples[100] = -INFINITY;
    samples[2000] = INFINITY;
    FitsWriter f;
    f.primary(-32, {64, 64}).end().samples(samples);
    seed(t, "nan_float.fits", f.bytes());
    Bytes plane = {'P', 56, 0};
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(samples.data());
    plane.insert(plane.end(), raw, raw + samples.size() * sizeof(float));
    seed(t, "plane_nan.bin", plane);
  }
}

// The decoder's measure answers, one block a line: the figures alone and with a star list.
void measureAnswerSeeds(const char* t) {
  sv::FrameMeasures m;
  m.width = 640;
  m.height = 480;
  m.stars = m.detections = m.measured = 3;
  m.hfr = 2.1f;
  m.fwhm = 3.9f;
  m.eccentricity = 0.2f;
  m.background = 0.01f;
  m.noise = 0.001f;
  const auto text = [](const sv::FrameMeasures& f) {
    std::string lines;
    for (const auto& [name, value] : sv::hosts::measurePairs(f))
      lines += (lines.empty() ? "" : "\n") + name + "\n" + value;
    return lines;
  };
  seed(t, "figures.txt", text(m));
  for (int i = 0; i < 3; ++i) {
    sv::Star s;
    s.x = 100.5f + 200.0f * static_cast<float>(i);
    s.y = 40.25f + 150.0f * static_cast<float>(i);
    s.hfr = 2.0f + 0.5f * static_cast<float>(i);
    s.flux = 10.0f - static_cast<float>(i);
    m.starList.push_back(s);
  }
  seed(t, "stars.txt", text(m));
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fuzz_make_seeds OUTDIR\n");
    return 2;
  }
  gOut = argv[1];

  fitsSeeds("fuzz_fits_header");
  fitsSeeds("fuzz_decode");
  {
    // Non-finite scaling once reached integer conversions.
    FitsWriter nan;
    nan.primary(16, {8, 8}).card("BZERO", "1.0E39").card("BSCALE", "NAN").end().zeros(128);
    seed("fuzz_fits_header", "regress_nonfinite_scale.fits", nan.bytes());
    seed("fuzz_decode", "regress_nonfinite_scale.fits", nan.bytes());
  }
  xisfSeeds("fuzz_xisf_header");
  xisfSeeds("fuzz_decode");
  projectSeeds("fuzz_lmproj");
  serSeeds("fuzz_ser");
  serSeeds("fuzz_decode");
  projectSeeds("fuzz_decode");
  xpsmSeeds("fuzz_xpsm");
  seqSeeds("fuzz_seq");
  blockSeeds("fuzz_block_decompress");
  tiledSeeds("fuzz_fits_tiled");
  tiledSeeds("fuzz_fits_header");
  tiledSeeds("fuzz_decode");
  tileDecoderSeeds("fuzz_tile_decoders");
  gzipSeeds("fuzz_decode");
  xmlSeeds("fuzz_xml_pull");
  entitySeeds("fuzz_decode_entities");
  preferenceSeeds("fuzz_preferences");
  pngTextSeeds("fuzz_png_text");
  fitsSeeds("fuzz_image_loader");
  measureSeeds("fuzz_measure");
  measureAnswerSeeds("fuzz_measure_answer");
  fitsSeeds("fuzz_measure");
  xisfSeeds("fuzz_image_loader");
  projectSeeds("fuzz_image_loader");
  return gFailed ? 1 : 0;
}
