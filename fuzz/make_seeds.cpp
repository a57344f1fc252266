// Writes the fuzz seeds: small valid files of every kind, built by code, plus the
// inputs of faults found before (kept so that they replay with the suite).
//
//   fuzz_make_seeds OUTDIR    -> OUTDIR/<target>/<name>

#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fits_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

fs::path gOut;

void seed(const char* target, const std::string& name, const Bytes& bytes) {
  fs::path dir = gOut / target;
  fs::create_directories(dir);
  FILE* f = fopen((dir / name).c_str(), "wb");
  if (!f) return;
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

void seed(const char* target, const std::string& name, const std::string& text) {
  seed(target, name, Bytes(text.begin(), text.end()));
}

Bytes u16be(const std::vector<uint16_t>& v) {
  Bytes b;
  for (uint16_t x : v) b.push_back(static_cast<uint8_t>(x >> 8)), b.push_back(static_cast<uint8_t>(x));
  return b;
}

// A small star field as 16-bit samples.
std::vector<uint16_t> field(uint32_t w, uint32_t h) {
  std::vector<uint16_t> v(static_cast<size_t>(w) * h);
  uint32_t s = 12345;
  for (size_t i = 0; i < v.size(); ++i) {
    s = s * 1103515245u + 12345u;
    v[i] = static_cast<uint16_t>(1000 + (s >> 24) % 60);
  }
  for (uint32_t k = 0; k < 6; ++k) v[((k * 7 + 3) % h) * w + (k * 11 + 5) % w] = 60000;
  return v;
}

Bytes fitsMono(uint32_t w, uint32_t h, const char* bayer = nullptr) {
  sv::test::FitsWriter f;
  f.primary(16, {w, h}).card("BZERO", 32768).str("OBJECT", "M 31").str("IMAGETYP", "Light Frame");
  if (bayer) f.str("BAYERPAT", bayer);
  std::vector<uint16_t> px = field(w, h);
  for (uint16_t& x : px) x = static_cast<uint16_t>(x ^ 0x8000);
  return f.end().data(u16be(px)).bytes();
}

// An XISF file: preamble, XML, and attachments placed from offset 4096 (the XML's
// "@n" markers are replaced by the position of attachment n).
Bytes xisf(std::string xml, const std::vector<Bytes>& attachments) {
  uint64_t pos = 4096;
  std::vector<uint64_t> at;
  for (const Bytes& a : attachments) at.push_back(pos), pos += a.size();
  for (size_t i = attachments.size(); i-- > 0;) {
    std::string mark = "@" + std::to_string(i);
    for (size_t p; (p = xml.find(mark)) != std::string::npos;) xml.replace(p, mark.size(), std::to_string(at[i]));
  }
  Bytes out(4096, 0);
  memcpy(out.data(), "XISF0100", 8);
  uint32_t len = static_cast<uint32_t>(xml.size());
  memcpy(out.data() + 8, &len, 4);
  memcpy(out.data() + 16, xml.data(), std::min<size_t>(xml.size(), 4080));
  for (const Bytes& a : attachments) out.insert(out.end(), a.begin(), a.end());
  return out;
}

Bytes le16(const std::vector<uint16_t>& v) {
  Bytes b;
  for (uint16_t x : v) b.push_back(static_cast<uint8_t>(x)), b.push_back(static_cast<uint8_t>(x >> 8));
  return b;
}

Bytes zlibOf(const Bytes& in) {
  uLongf n = compressBound(static_cast<uLong>(in.size()));
  Bytes out(n);
  compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), 6);
  out.resize(n);
  return out;
}
Bytes lz4Of(const Bytes& in) {
  Bytes out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
  int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                               static_cast<int>(in.size()), static_cast<int>(out.size()));
  out.resize(static_cast<size_t>(n > 0 ? n : 0));
  return out;
}
Bytes zstdOf(const Bytes& in) {
  Bytes out(ZSTD_compressBound(in.size()));
  size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}
Bytes shuffled(const Bytes& in, size_t item) {
  Bytes out(in.size());
  size_t n = in.size() / item;
  for (size_t i = 0; i < n; ++i)
    for (size_t b = 0; b < item; ++b) out[b * n + i] = in[i * item + b];
  return out;
}

const std::string kXisfHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><xisf version=\"1.0\" xmlns=\"http://www.pixinsight.com/xisf\">";

void xisfSeeds(const char* target) {
  Bytes px = le16(field(32, 24));
  std::string props =
      "<Property id=\"Observation:Object:Name\" type=\"String\">M 31</Property>"
      "<Property id=\"Instrument:ExposureTime\" type=\"Float32\" value=\"120\"/>"
      "<FITSKeyword name=\"IMAGETYP\" value=\"'Light Frame'\" comment=\"\"/>";
  seed(target, "plain.xisf", xisf(kXisfHead + "<Image geometry=\"32:24:1\" sampleFormat=\"UInt16\" location=\"attachment:@0:1536\">" + props + "</Image></xisf>", {px}));
  seed(target, "zlib_sh.xisf", [&] {
    Bytes c = zlibOf(shuffled(px, 2));
    return xisf(kXisfHead + "<Image geometry=\"32:24:1\" sampleFormat=\"UInt16\" location=\"attachment:@0:" + std::to_string(c.size()) + "\" compression=\"zlib+sh:1536:2\"/></xisf>", {c});
  }());
  seed(target, "lz4_subblocks.xisf", [&] {
    Bytes a(px.begin(), px.begin() + 768), b(px.begin() + 768, px.end());
    Bytes ca = lz4Of(a), cb = lz4Of(b), all = ca;
    all.insert(all.end(), cb.begin(), cb.end());
    return xisf(kXisfHead + "<Image geometry=\"32:24:1\" sampleFormat=\"UInt16\" location=\"attachment:@0:" + std::to_string(all.size()) +
                    "\" compression=\"lz4:1536\" subblocks=\"" + std::to_string(ca.size()) + ",768:" + std::to_string(cb.size()) + ",768\"/></xisf>",
                {all});
  }());
  seed(target, "zstd_thumb_cfa.xisf", [&] {
    Bytes c = zstdOf(px);
    Bytes thumb(16 * 12, 128);
    return xisf(kXisfHead + "<Image geometry=\"32:24:1\" sampleFormat=\"UInt16\" location=\"attachment:@0:" + std::to_string(c.size()) +
                    "\" compression=\"zstd:1536\"><ColorFilterArray pattern=\"rggb\" width=\"2\" height=\"2\"/>"
                    "<Thumbnail geometry=\"16:12:1\" sampleFormat=\"UInt8\" location=\"attachment:@1:192\"/></Image></xisf>",
                {c, thumb});
  }());
  seed(target, "rgb_float_embedded.xisf", [&] {
    std::string hex;
    const char* digits = "0123456789abcdef";
    for (int i = 0; i < 4 * 4 * 3; ++i) {
      float v = static_cast<float>(i) / 48.0f;
      uint8_t b[4];
      memcpy(b, &v, 4);
      for (uint8_t x : b) hex += digits[x >> 4], hex += digits[x & 15];
    }
    return xisf(kXisfHead + "<Image geometry=\"4:4:3\" sampleFormat=\"Float32\" colorSpace=\"RGB\" pixelStorage=\"Normal\" location=\"embedded\"><Data encoding=\"hex\">" + hex +
                    "</Data></Image></xisf>",
                {});
  }());
  seed(target, "inline_base64.xisf",
       xisf(kXisfHead + "<Image geometry=\"2:2:1\" sampleFormat=\"UInt8\" location=\"inline:base64\">AAECAw==</Image></xisf>", {}));
  // Inputs that once broke the reader: XML broken inside a property's content.
  seed(target, "regress_property_error.xisf",
       xisf(kXisfHead + "<Image geometry=\"32:24:1\" sampleFormat=\"UInt16\" location=\"attachment:@0:1536\"><Property id=\"Observation:Object:Name\" type=\"String\">M31<1</Property></Image></xisf>", {px}));
}

void u32le(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes lmproj(const std::string& manifest, const std::vector<Bytes>& images) {
  Bytes b = {'L', 'M', 'P', 'R', 'O', 'J', '0', '1'};
  u32le(b, static_cast<uint32_t>(manifest.size()));
  b.insert(b.end(), manifest.begin(), manifest.end());
  u32le(b, 3);
  b.insert(b.end(), {'{', '}', '\n'});
  u32le(b, 0);
  u32le(b, static_cast<uint32_t>(images.size()));
  for (const Bytes& img : images) {
    u32le(b, static_cast<uint32_t>(img.size()));
    b.insert(b.end(), img.begin(), img.end());
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fuzz_make_seeds OUTDIR\n");
    return 2;
  }
  gOut = argv[1];

  // FITS headers and the decoder.
  for (const char* t : {"fuzz_fits_header", "fuzz_decode"}) {
    seed(t, "mono16.fits", fitsMono(40, 30));
    seed(t, "bayer_rggb.fits", fitsMono(40, 30, "RGGB"));
    sv::test::FitsWriter f32;
    f32.primary(-32, {8, 8}).cardDouble("BSCALE", 1.0).end();
    seed(t, "float32.fits", f32.samples(std::vector<float>(64, 0.25f)).bytes());
    sv::test::FitsWriter mef;
    mef.primary(8, {}).card("BZERO", 32768).str("OBJECT", "NGC 1").end();
    mef.extension("BINTABLE", 8, {8, 4}, 100).end().zeros(132);
    mef.extension("IMAGE", 16, {16, 16}).card("BZERO", 32768).end().zeros(512);
    seed(t, "mef_heap.fits", mef.bytes());
    sv::test::FitsWriter cube;
    cube.primary(16, {8, 8, 3}).end().zeros(8 * 8 * 3 * 2);
    seed(t, "cube.fits", cube.bytes());
  }
  // Non-finite scaling once reached integer conversions.
  sv::test::FitsWriter nan;
  nan.primary(16, {8, 8}).card("BZERO", "1.0E39").card("BSCALE", "NAN").end().zeros(128);
  seed("fuzz_decode", "regress_nonfinite_scale.fits", nan.bytes());

  // XISF headers, project files and the decoder.
  xisfSeeds("fuzz_xisf_header");
  xisfSeeds("fuzz_decode");
  {
    Bytes px = le16(field(32, 24));
    Bytes img = xisf(kXisfHead + "<Image geometry=\"32:24:1\" sampleFormat=\"UInt16\" location=\"attachment:@0:1536\"/></xisf>", {px});
    Bytes project = lmproj("role.source=b\nimage.0.id=a\nimage.1.id=b\n", {img, img});
    seed("fuzz_lmproj", "two_images.lmproj", project);
    seed("fuzz_decode", "two_images.lmproj", project);
    seed("fuzz_lmproj", "starless_role.lmproj", lmproj("role.source=\r\nrole.starless=a\r\nimage.0.id=a\r\n", {img}));
  }

  // XML.
  const char* docs[] = {
      "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"b\">]><a x=\"1\" y='&amp;&#65;&#x42;'><b/>text<![CDATA[<raw>]]><!-- c --></a>",
      "<xisf><Image geometry=\"1:1:1\"><Property id=\"A\" type=\"String\">  text  </Property></Image></xisf>",
      "<a><b><c><d/></c></b></a>",
      "<a x=\"1\" x=\"2\">",
      "<?pi data?><root attr=\"&lt;&gt;&quot;&apos;\"/>",
  };
  int i = 0;
  for (const char* d : docs) seed("fuzz_xml_pull", "doc" + std::to_string(i++) + ".xml", std::string(d));
  const char* texts[] = {"a &amp; b", "&#x1F600; &#128512;", "&lt;&gt;&quot;&apos;", "&bogus; &#; &#x; &#99999999;", "plain"};
  i = 0;
  for (const char* t : texts) seed("fuzz_decode_entities", "text" + std::to_string(i++), std::string(t));

  // Compressed blocks: header bytes as the target reads them, then the data.
  {
    Bytes raw(3000);
    for (size_t k = 0; k < raw.size(); ++k) raw[k] = static_cast<uint8_t>((k * 7) % 251);
    auto block = [&](uint8_t codec, bool shuffle, const Bytes& data) {
      Bytes b = {static_cast<uint8_t>(codec | (shuffle ? 8 : 0)), 1, static_cast<uint8_t>(raw.size()),
                 static_cast<uint8_t>(raw.size() >> 8), 0, 0};
      b.insert(b.end(), data.begin(), data.end());
      return b;
    };
    seed("fuzz_block_decompress", "zlib", block(1, false, zlibOf(raw)));
    seed("fuzz_block_decompress", "lz4", block(2, false, lz4Of(raw)));
    seed("fuzz_block_decompress", "zstd_sh", block(4, true, zstdOf(shuffled(raw, 2))));
  }

  // Siril sequences.
  seed("fuzz_seq", "v4.seq",
       std::string("#Siril sequence file\nS 'light_' 1 3 2 5 0 4 0 0\nL 1\nI 1 1\nI 2 0\nI 3 1\n"
                   "R0 2.9 3.1 0.9 0.5 1000 412 H 1 0 0 0 1 0 0 0 1\nR0 3.0 3.2 0.8 0.5 1001 400\nR0 x\n"
                   "M0-0 76800 76800 1084 1000 753 -999999 8.6 -999999 1000 12.2 942 20671 65535 13.6\n"));
  seed("fuzz_seq", "v3_old_reg.seq", std::string("S 'r_' 1 2 2 5 1 3\nL 3\nI 1 1\nI 2 1\nR1 0 0 3.0 3.0 0.9 0\n"));
  seed("fuzz_seq", "regress_negative_stat.seq", std::string("S 'a' 1 1 1 5 0 4\nI 1 1\nM0--1 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n"));
  seed("fuzz_seq", "regress_huge_fwhm.seq", std::string("S 'a' 1 1 1 5 0 4\nI 1 1\nR0 1e300 1e300 1 1 1 1\n"));

  // Preferences.
  seed("fuzz_preferences", "defaults.plist",
       std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                   "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n"
                   "\t<key>AutoStretch</key>\n\t<integer>1</integer>\n\t<key>LabelFormat</key>\n\t<integer>0</integer>\n"
                   "\t<key>LabelCorner</key>\n\t<integer>3</integer>\n\t<key>Brightness</key>\n\t<integer>1</integer>\n"
                   "\t<key>CfaMode</key>\n\t<integer>0</integer>\n\t<key>PreviewDarkBackground</key>\n\t<integer>1</integer>\n"
                   "\t<key>PreviewSidebar</key>\n\t<integer>1</integer>\n</dict>\n</plist>\n"));
  seed("fuzz_preferences", "out_of_range.plist",
       std::string("<plist version=\"1.0\"><dict><key>LabelCorner</key><integer>-7</integer><key>Brightness</key><true/>"
                   "<key>CfaMode</key><integer>99999999999</integer></dict></plist>"));
  seed("fuzz_preferences", "root_array.plist", std::string("<plist version=\"1.0\"><array><integer>1</integer></array></plist>"));
  return 0;
}
