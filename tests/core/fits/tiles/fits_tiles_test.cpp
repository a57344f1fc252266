// Tile-compressed FITS against cfitsio: files made by fpack at test time from generated
// frames, the real Siril sample and astropy's compressed test files. Values are compared
// bit for bit with what cfitsio reads from the uncompressed reference, and thumbnails with
// the thumbnail of that reference.
#include <fitsio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/base/failure.h"
#include "core/base/worker_pool.h"
#include "core/decode/decode.h"
#include "core/fits/fits.h"
#include "core/fits/tiles/fits_tiles.h"
#include "core/fits/tiles/quantize.h"
#include "tests/support/sample_files.h"
#include "tests/support/status_printer.h"
#include "tests/support/tiled_fits_writer.h"

namespace sv {
namespace {

namespace fs = std::filesystem;

const fs::path kAstropyData = "/usr/lib/python3/dist-packages/astropy/io/fits/tests/data";

bool haveTool(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// One folder for the files made at test time, removed when the tests end.
struct ScratchFolder {
  fs::path path = fs::temp_directory_path() / ("sv_fits_tiles_" + std::to_string(getpid()));
  ScratchFolder() { fs::create_directories(path); }
  ~ScratchFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

fs::path scratchDir() {
  static const ScratchFolder folder;
  return folder.path;
}

// Raw stored samples (BZERO and BSCALE left out), NaN kept, as doubles.
struct Values {
  int bitpix = 0;
  uint64_t w = 0, h = 0, d = 1;
  double bzero = 0.0, bscale = 1.0;
  std::vector<double> v;
};

const char kSystemPython[] = "/usr/bin/python3";  // Debian's, with python3-astropy

bool haveAstropy() {
  const std::string cmd = std::string(kSystemPython) + " -c 'import astropy.io.fits' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

// astropy's decoding of the first compressed image, written uncompressed.
bool unpackWithAstropy(const fs::path& packed, const fs::path& out) {
  const std::string cmd = std::string(kSystemPython) +
                          " -c 'import sys; from astropy.io import fits; "
                          "h = fits.open(sys.argv[1])[1]; "
                          "fits.PrimaryHDU(h.data).writeto(sys.argv[2], overwrite=True)' '" +
                          packed.string() + "' '" + out.string() + "'";
  return std::system(cmd.c_str()) == 0;
}

bool sameSample(double a, double b, int bitpix) {
  if (bitpix == -32) {
    float fa = static_cast<float>(a), fb = static_cast<float>(b);
    if (std::isnan(fa) || std::isnan(fb)) return std::isnan(fa) && std::isnan(fb);
    return memcmp(&fa, &fb, 4) == 0;
  }
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return memcmp(&a, &b, 8) == 0;
}

// The first image HDU with pixels (at least minAxes axes), read by cfitsio.
bool readWithCfitsio(const fs::path& path, Values& out, int minAxes = 2) {
  fitsfile* f = nullptr;
  int status = 0;
  if (fits_open_diskfile(&f, path.c_str(), READONLY, &status)) return false;
  int count = 0;
  fits_get_num_hdus(f, &count, &status);
  bool ok = false;
  for (int i = 1; i <= count && !ok && status == 0; ++i) {
    int type = 0, naxis = 0;
    long axes[3] = {1, 1, 1};
    if (fits_movabs_hdu(f, i, &type, &status) || type != IMAGE_HDU) continue;
    fits_get_img_dim(f, &naxis, &status);
    if (naxis < minAxes || naxis > 3) continue;
    fits_get_img_size(f, naxis, axes, &status);
    fits_get_img_type(f, &out.bitpix, &status);
    int keyStatus = 0;
    if (fits_read_key(f, TDOUBLE, "BZERO", &out.bzero, nullptr, &keyStatus)) out.bzero = 0.0;
    keyStatus = 0;
    if (fits_read_key(f, TDOUBLE, "BSCALE", &out.bscale, nullptr, &keyStatus)) out.bscale = 1.0;
    fits_set_bscale(f, 1.0, 0.0, &status);
    out.w = static_cast<uint64_t>(axes[0]);
    out.h = static_cast<uint64_t>(axes[1]);
    out.d = static_cast<uint64_t>(axes[2]);
    const long n = axes[0] * axes[1] * axes[2];
    out.v.assign(static_cast<size_t>(n), 0.0);
    int anynul = 0;
    if (out.bitpix == -32) {
      std::vector<float> fl(static_cast<size_t>(n));
      fits_read_img(f, TFLOAT, 1, n, nullptr, fl.data(), &anynul, &status);
      for (long k = 0; k < n; ++k)
        out.v[static_cast<size_t>(k)] = static_cast<double>(fl[static_cast<size_t>(k)]);
    } else {
      fits_read_img(f, TDOUBLE, 1, n, nullptr, out.v.data(), &anynul, &status);
    }
    ok = status == 0;
  }
  fits_close_file(f, &status);
  return ok;
}

// An uncompressed twin of decoded values, with their BZERO and BSCALE.
bool writePlain(const Values& v, const fs::path& path) {
  int status = 0;
  fitsfile* f = nullptr;
  const std::string name = "!" + path.string();
  fits_create_file(&f, name.c_str(), &status);
  long axes[3] = {static_cast<long>(v.w), static_cast<long>(v.h), static_cast<long>(v.d)};
  fits_create_img(f, v.bitpix, v.d > 1 ? 3 : 2, axes, &status);
  if (v.bzero != 0.0 || v.bscale != 1.0) {
    double z = v.bzero, sc = v.bscale;
    fits_write_key(f, TDOUBLE, "BZERO", &z, nullptr, &status);
    fits_write_key(f, TDOUBLE, "BSCALE", &sc, nullptr, &status);
    fits_set_bscale(f, 1.0, 0.0, &status);
  }
  std::vector<double> copy = v.v;
  fits_write_img(f, TDOUBLE, 1, static_cast<LONGLONG>(copy.size()), copy.data(), &status);
  fits_close_file(f, &status);
  return status == 0;
}

double sampleAt(const uint8_t* p, int bitpix) {
  auto be = [p](unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
  };
  switch (bitpix) {
    case 8: return p[0];
    case 16: return static_cast<int16_t>(be(2));
    case 32: return static_cast<int32_t>(be(4));
    case 64: return static_cast<double>(static_cast<int64_t>(be(8)));
    case -32: {
      uint32_t b = static_cast<uint32_t>(be(4));
      float f;
      memcpy(&f, &b, 4);
      return static_cast<double>(f);
    }
    default: {
      uint64_t b = be(8);
      double d;
      memcpy(&d, &b, 8);
      return d;
    }
  }
}

// Our decode of a compressed file: every tile, row by row or all at once.
Status readTiled(const fs::path& path, bool whole, Values& out) {
  FileReader file;
  if (!file.open(path.c_str())) return Status::ReadError;
  ImageDesc desc;
  if (Status s = readFitsHeader(file, desc); s != Status::Ok) return s;
  if (!desc.image.tiles) return Status::Unsupported;
  const TiledImage& t = *desc.image.tiles;
  TiledImageReader r(file, t, nullptr, uint64_t{1} << 30);
  if (Status s = r.init(); s != Status::Ok) return s;
  if (whole) {
    WorkerPool pool(4);
    if (Status s = r.decodeAll(pool); s != Status::Ok) return s;
  }
  out.bitpix = t.zbitpix;
  out.w = t.naxes[0];
  out.h = t.naxes[1];
  out.d = t.naxes[2];
  const unsigned bps = t.sampleBytes();
  std::vector<uint8_t> row(out.w * bps);
  out.v.clear();
  for (uint64_t y = 0; y < out.h * out.d; ++y) {
    if (!r.read(y * row.size(), row.data(), row.size())) return r.lastError();
    for (uint64_t x = 0; x < out.w; ++x) out.v.push_back(sampleAt(row.data() + x * bps, t.zbitpix));
  }
  return Status::Ok;
}

// The compressed image of extension `hdu` (1-based, cfitsio's numbering), described from its
// cards directly: also for a one-dimensional image, which the walk does not take as a picture.
Status readTiledAt(const fs::path& path, int hdu, Values& out) {
  fitsfile* f = nullptr;
  int status = 0, type = 0;
  LONGLONG head = 0, data = 0, end = 0;
  if (fits_open_diskfile(&f, path.c_str(), READONLY, &status) ||
      fits_movabs_hdu(f, hdu, &type, &status) ||
      fits_get_hduaddrll(f, &head, &data, &end, &status)) {
    fits_close_file(f, &status);
    return Status::ReadError;
  }
  fits_close_file(f, &status);
  FileReader file;
  if (!file.open(path.c_str())) return Status::ReadError;
  std::vector<char> header(static_cast<size_t>(data - head));
  if (Status s = file.readChecked(static_cast<uint64_t>(head), header.data(), header.size());
      s != Status::Ok)
    return s;
  std::vector<TableCard> cards;
  uint64_t naxis1 = 0, naxis2 = 0, pcount = 0;
  for (size_t at = 0; at + 80 <= header.size(); at += 80) {
    Card c;
    if (!parseCard(header.data() + at, c)) continue;
    const std::string key = trim(c.keyword).str();
    cards.push_back({key, c.value.str()});
    if (key == "NAXIS1") {
      EXPECT_TRUE(parseU64(c.value, naxis1));
    }
    if (key == "NAXIS2") {
      EXPECT_TRUE(parseU64(c.value, naxis2));
    }
    if (key == "PCOUNT") {
      EXPECT_TRUE(parseU64(c.value, pcount));
    }
  }
  TiledImage t;
  if (Status s = describeTiledImage(cards, naxis1, naxis2, pcount, static_cast<uint64_t>(data),
                                    file.size(), t);
      s != Status::Ok)
    return s;
  TiledImageReader r(file, t, nullptr, uint64_t{1} << 30);
  if (Status s = r.init(); s != Status::Ok) return s;
  out.bitpix = t.zbitpix;
  out.w = t.naxes[0];
  out.h = t.naxes[1];
  std::vector<uint8_t> bytes(r.size());
  if (!r.read(0, bytes.data(), bytes.size())) return r.lastError();
  out.v.clear();
  for (size_t i = 0; i < bytes.size(); i += t.sampleBytes())
    out.v.push_back(sampleAt(bytes.data() + i, t.zbitpix));
  return Status::Ok;
}

void expectSameValues(const Values& ours, const Values& ref, const std::string& what) {
  ASSERT_EQ(ours.bitpix, ref.bitpix) << what;
  ASSERT_EQ(ours.w, ref.w) << what;
  ASSERT_EQ(ours.h, ref.h) << what;
  ASSERT_EQ(ours.v.size(), ref.v.size()) << what;
  size_t bad = 0, first = 0;
  for (size_t i = 0; i < ours.v.size(); ++i)
    if (!sameSample(ours.v[i], ref.v[i], ref.bitpix) && bad++ == 0) first = i;
  EXPECT_EQ(bad, 0u) << what << ": first difference at x " << first % ref.w << " y "
                     << first / ref.w << ": " << ours.v[first] << " vs " << ref.v[first];
}

Status thumbnailOf(const fs::path& path, Rgb8Image& out) {
  FileReader file;
  if (!file.open(path.c_str())) return Status::ReadError;
  ImageDesc desc;
  if (Status s = readFitsHeader(file, desc); s != Status::Ok) return s;
  DecodeOptions opts;
  Budget budget;
  budget.timeMs = 60000;
  return decodeThumbnail(file, desc, opts, budget, out, nullptr);
}

void expectSameThumbnail(const fs::path& compressed, const fs::path& plain) {
  Rgb8Image a, b;
  ASSERT_EQ(thumbnailOf(compressed, a), Status::Ok) << compressed;
  ASSERT_EQ(thumbnailOf(plain, b), Status::Ok) << plain;
  ASSERT_EQ(a.width, b.width);
  ASSERT_EQ(a.height, b.height);
  EXPECT_TRUE(a.pixels == b.pixels) << compressed << " thumbnail differs from " << plain;
}

// Synthetic frames with what breaks decoders on ordinary ones: a zero row, constant tiles,
// hot pixels beside dark ones, a NaN block for floats, odd sizes.
enum class Frame { U16, I16Positive, I32, U8, F32 };

fs::path writeFrame(const fs::path& dir, Frame kind, long w, long h) {
  const fs::path p = dir / ("frame_" + std::to_string(static_cast<int>(kind)) + "_" +
                            std::to_string(w) + "x" + std::to_string(h) + ".fits");
  if (fs::exists(p)) return p;
  std::mt19937 rng(12345);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> v(static_cast<size_t>(w * h));
  for (long y = 0; y < h; ++y)
    for (long x = 0; x < w; ++x) {
      double s = 1000.0 + 30.0 * noise(rng) + 200.0 * std::sin(static_cast<double>(x) / 37.0);
      if ((x * 7 + y * 13) % 997 == 0) s = 60000.0;  // hot pixels
      if (y == 5) s = 0.0;                           // a zero row
      if (x < 40 && y >= 20 && y < 60) s = 777.0;    // constant tiles
      v[static_cast<size_t>(y * w + x)] = s;
    }
  int status = 0;
  fitsfile* f = nullptr;
  std::string name = "!" + p.string();
  fits_create_file(&f, name.c_str(), &status);
  long axes[2] = {w, h};
  const long n = w * h;
  switch (kind) {
    case Frame::U16: {
      fits_create_img(f, USHORT_IMG, 2, axes, &status);
      std::vector<unsigned short> d(v.size());
      for (size_t i = 0; i < v.size(); ++i)
        d[i] = static_cast<unsigned short>(std::clamp(v[i], 0.0, 65535.0));
      fits_write_img(f, TUSHORT, 1, n, d.data(), &status);
      break;
    }
    case Frame::I16Positive: {
      fits_create_img(f, SHORT_IMG, 2, axes, &status);
      std::vector<short> d(v.size());
      for (size_t i = 0; i < v.size(); ++i)
        d[i] = static_cast<short>(std::clamp(v[i] / 4.0, 0.0, 32767.0));
      fits_write_img(f, TSHORT, 1, n, d.data(), &status);
      break;
    }
    case Frame::I32: {
      fits_create_img(f, LONG_IMG, 2, axes, &status);
      std::vector<int> d(v.size());
      for (size_t i = 0; i < v.size(); ++i) d[i] = static_cast<int>(v[i] * 1000.0) - 200000;
      fits_write_img(f, TINT, 1, n, d.data(), &status);
      break;
    }
    case Frame::U8: {
      fits_create_img(f, BYTE_IMG, 2, axes, &status);
      std::vector<unsigned char> d(v.size());
      for (size_t i = 0; i < v.size(); ++i)
        d[i] = static_cast<unsigned char>(std::clamp(v[i] / 8.0, 0.0, 255.0));
      fits_write_img(f, TBYTE, 1, n, d.data(), &status);
      break;
    }
    case Frame::F32: {
      fits_create_img(f, FLOAT_IMG, 2, axes, &status);
      std::vector<float> d(v.size());
      for (size_t i = 0; i < v.size(); ++i) d[i] = static_cast<float>(v[i] / 65535.0);
      for (long y = 70; y < 90 && y < h; ++y)
        for (long x = 100; x < 130 && x < w; ++x) d[static_cast<size_t>(y * w + x)] = NAN;
      for (long x = 0; x < w; ++x) d[static_cast<size_t>(8 * w + x)] = 0.0f;  // exact zeros
      fits_write_img(f, TFLOAT, 1, n, d.data(), &status);
      break;
    }
  }
  fits_close_file(f, &status);
  return status == 0 ? p : fs::path();
}

// Which output the values must equal. In multi-row float tiles with NaN, cfitsio 4.2 zeroes
// every pixel after the first NaN and astropy 5.2 puts numbers where the NaNs were: there
// the original frame is the reference, NaN for NaN and within the quantisation elsewhere.
enum class Ref { Funpack, Original };

struct FpackCase {
  const char* name;
  Frame frame;
  const char* args;
  bool lossless;  // the decoded values must equal the original frame's
  Ref ref = Ref::Funpack;
};

const FpackCase kFpackCases[] = {
    {"rice_u16", Frame::U16, "", true},
    {"gzip1_u16", Frame::U16, "-g", true},
    {"gzip2_u16", Frame::U16, "-g2", true},
    {"hcompress_u16", Frame::U16, "-h", true},
    {"hcompress_lossy_u16", Frame::U16, "-h -s 4", false},
    {"hcompress_lossy_i32", Frame::I32, "-h -s 4", false},
    {"plio_i16", Frame::I16Positive, "-p", true},
    {"plio_u16", Frame::U16, "-p", true},
    {"tiles_128_u16", Frame::U16, "-t 128,128", true},
    {"tiles_hcompress_64_u16", Frame::U16, "-h -t 64,32", true},
    {"rice_i32", Frame::I32, "", true},
    {"gzip2_i32", Frame::I32, "-g2", true},
    {"hcompress_i32", Frame::I32, "-h", true},
    {"rice_u8", Frame::U8, "", true},
    {"hcompress_u8", Frame::U8, "-h", true},
    {"whole_tile_rice_u16", Frame::U16, "-w", true},
    {"float_default", Frame::F32, "", false},
    {"float_dither2", Frame::F32, "-qz 4", false},
    {"float_no_dither", Frame::F32, "-q0 4", false},
    {"float_lossless_gzip", Frame::F32, "-g -q 0", true},
    {"float_hcompress", Frame::F32, "-h", false},
    {"float_tiles_gzip2", Frame::F32, "-g2 -t 50,40", false, Ref::Original},
    {"float_tiles_rice", Frame::F32, "-t 50,40", false, Ref::Original},
    {"float_row_band_rice", Frame::F32, "-t 301,40", false, Ref::Original},
};

class FpackTest : public ::testing::TestWithParam<FpackCase> {};

TEST_P(FpackTest, MatchesFunpackBitForBit) {
  if (!haveTool("fpack") || !haveTool("funpack")) GTEST_SKIP() << "fpack/funpack not installed";
  const FpackCase& c = GetParam();
  const fs::path dir = scratchDir();
  for (const auto& [w, h] : {std::pair<long, long>{301, 203}, {256, 130}}) {
    const fs::path frame = writeFrame(dir, c.frame, w, h);
    ASSERT_FALSE(frame.empty());
    const std::string base = std::string(c.name) + "_" + std::to_string(w);
    const fs::path packed = dir / (base + ".fits.fz");
    const fs::path unpacked = dir / (base + "_unpacked.fits");
    fs::remove(packed);
    fs::remove(unpacked);
    const std::string pack = "fpack " + std::string(c.args) + " -O '" + packed.string() + "' '" +
                             frame.string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(pack.c_str()), 0) << pack;
    Values ref, original, rows, whole;
    ASSERT_EQ(readTiled(packed, false, rows), Status::Ok) << base;
    ASSERT_EQ(readTiled(packed, true, whole), Status::Ok) << base;
    expectSameValues(whole, rows, base + " whole against row by row");
    if (c.ref == Ref::Original) {
      ASSERT_TRUE(readWithCfitsio(frame, original));
      ASSERT_EQ(rows.v.size(), original.v.size());
      size_t bad = 0;
      for (size_t i = 0; i < rows.v.size(); ++i) {
        const bool nanA = std::isnan(rows.v[i]), nanB = std::isnan(original.v[i]);
        if (nanA != nanB || (!nanA && std::fabs(rows.v[i] - original.v[i]) > 1e-4)) ++bad;
      }
      EXPECT_EQ(bad, 0u) << base << " against the original";
      ASSERT_TRUE(writePlain(rows, unpacked));
      expectSameThumbnail(packed, unpacked);
      continue;
    }
    const std::string unpack = "funpack -O '" + unpacked.string() + "' '" + packed.string() + "'";
    ASSERT_EQ(std::system(unpack.c_str()), 0) << unpack;
    ASSERT_TRUE(readWithCfitsio(unpacked, ref));
    expectSameValues(rows, ref, base + " row by row");
    if (c.lossless) {
      ASSERT_TRUE(readWithCfitsio(frame, original));
      expectSameValues(rows, original, base + " against the original");
    }
    expectSameThumbnail(packed, unpacked);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FpackTest, ::testing::ValuesIn(kFpackCases),
                         [](const ::testing::TestParamInfo<FpackCase>& p) {
                           return std::string(p.param.name);
                         });

// NOCOMPRESS tiles hold the stored integers, to which BZERO applies as everywhere; funpack
// of cfitsio 4.2 drops BZERO for them, so the original frame is the reference.
TEST(FitsTiles, NocompressKeepsStoredValues) {
  if (!haveTool("fpack")) GTEST_SKIP() << "fpack not installed";
  const fs::path dir = scratchDir();
  const fs::path frame = writeFrame(dir, Frame::U16, 301, 203);
  const fs::path packed = dir / "nocompress.fits.fz";
  fs::remove(packed);
  const std::string pack =
      "fpack -d -O '" + packed.string() + "' '" + frame.string() + "' 2>/dev/null";
  ASSERT_EQ(std::system(pack.c_str()), 0);
  Values ours, original;
  ASSERT_EQ(readTiled(packed, false, ours), Status::Ok);
  ASSERT_TRUE(readWithCfitsio(frame, original));
  expectSameValues(ours, original, "nocompress");
  expectSameThumbnail(packed, frame);
}

TEST(FitsTiles, SirilSampleMatchesFunpack) {
  const fs::path dir = test::samplesFolder("fits");
  const fs::path packed = dir / "siril132_qhy268m_mono_u16_rice.fit.fz";
  const fs::path plain = dir / "siril132_qhy268m_mono_u16_funpacked.fit";
  SV_SKIP_WITHOUT_SAMPLES(!fs::exists(packed) || !fs::exists(plain), "shared samples absent");
  Values ours, whole, ref;
  ASSERT_EQ(readTiled(packed, false, ours), Status::Ok);
  ASSERT_EQ(readTiled(packed, true, whole), Status::Ok);
  ASSERT_TRUE(readWithCfitsio(plain, ref));
  expectSameValues(ours, ref, "siril row by row");
  expectSameValues(whole, ref, "siril whole");
  expectSameThumbnail(packed, plain);
}

// funpack 4.2 rejects the headers of two of these, so cfitsio's own reading of the
// compressed image is the reference, and astropy's where it is installed.
TEST(FitsTiles, AstropyFilesMatchCfitsio) {
  int found = 0;
  for (const char* name : {"comp.fits", "compressed_image.fits", "compressed_float_bzero.fits"}) {
    const fs::path packed = kAstropyData / name;
    if (!fs::exists(packed)) continue;
    ++found;
    Values ours, ref;
    ASSERT_EQ(readTiledAt(packed, 2, ours), Status::Ok) << name;
    ASSERT_TRUE(readWithCfitsio(packed, ref, 1)) << name;
    expectSameValues(ours, ref, name);
    if (ref.h > 1) {
      Values walked;
      ASSERT_EQ(readTiled(packed, false, walked), Status::Ok) << name;
      expectSameValues(walked, ref, name);
      const fs::path plain = scratchDir() / (std::string("plain_") + name);
      ASSERT_TRUE(writePlain(ref, plain));
      expectSameThumbnail(packed, plain);
    }
    if (haveAstropy()) {
      const fs::path unpacked = scratchDir() / (std::string("astropy_") + name);
      Values theirs;
      ASSERT_TRUE(unpackWithAstropy(packed, unpacked));
      ASSERT_TRUE(readWithCfitsio(unpacked, theirs, 1));
      // astropy writes the scaled values: compare physical values.
      ASSERT_EQ(theirs.v.size(), ours.v.size());
      size_t bad = 0;
      for (size_t i = 0; i < ours.v.size(); ++i) {
        const double mine = ours.v[i] * ref.bscale + ref.bzero;
        const double other = theirs.v[i] * theirs.bscale + theirs.bzero;
        if (!(mine == other || (std::isnan(mine) && std::isnan(other)))) ++bad;
      }
      EXPECT_EQ(bad, 0u) << name << " against astropy";
    }
  }
  if (found == 0) GTEST_SKIP() << "astropy test files absent";
}

// ---- files built here: every codec, and what hostile files do to the description ----

struct Opened {
  Status header = Status::Ok;
  Status pixels = Status::Ok;
  ImageDesc desc;
  std::vector<uint8_t> bytes;  // the decompressed image
};

Opened openBytes(const std::vector<uint8_t>& file) {
  Opened o;
  MemoryReader r(file.data(), file.size());
  o.header = readFitsHeader(r, o.desc);
  if (o.header != Status::Ok || !o.desc.image.tiles) return o;
  TiledImageReader t(r, *o.desc.image.tiles, nullptr, 1 << 24);
  if ((o.pixels = t.init()) != Status::Ok) return o;
  o.bytes.resize(t.size());
  if (!t.read(0, o.bytes.data(), o.bytes.size())) o.pixels = t.lastError();
  return o;
}

// The values tiledFrame() writes, as big-endian samples.
std::vector<uint8_t> expectedFrame(int zbitpix, uint64_t w, uint64_t h) {
  std::vector<int64_t> v;
  for (uint64_t y = 0; y < h; ++y)
    for (uint64_t x = 0; x < w; ++x) {
      int64_t s = static_cast<int64_t>((x * 37 + y * 101) % 200) + (y == 2 ? 0 : 100);
      if ((x + y) % 11 == 0) s += 30000 / (zbitpix == 8 ? 200 : 1);
      if (zbitpix == 8) s = std::min<int64_t>(s, 255);
      v.push_back(s);
    }
  return test::bigEndian(v, static_cast<unsigned>(zbitpix / 8));
}

TEST(FitsTiles, BuiltFramesOfEveryCodec) {
  struct Case {
    const char* type;
    int bitpix;
    uint64_t tileRows;
    char descriptor;
  };
  const Case cases[] = {{"RICE_1", 16, 1, 'P'},     {"RICE_1", 8, 1, 'P'},  {"RICE_1", 32, 3, 'Q'},
                        {"GZIP_1", 16, 1, 'P'},     {"GZIP_2", 32, 4, 'P'}, {"GZIP_1", 64, 1, 'Q'},
                        {"NOCOMPRESS", 16, 2, 'P'}, {"PLIO_1", 16, 1, 'P'}, {"RICE_1", 16, 7, 'P'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.bitpix));
    test::TiledFits t = test::tiledFrame(c.type, c.bitpix, 37, 13, c.tileRows);
    t.descriptor = c.descriptor;
    Opened o = openBytes(t.bytes());
    ASSERT_EQ(o.header, Status::Ok);
    ASSERT_EQ(o.pixels, Status::Ok);
    EXPECT_EQ(o.desc.image.width, 37u);
    EXPECT_EQ(o.desc.image.height, 13u);
    EXPECT_TRUE(o.bytes == expectedFrame(c.bitpix, 37, 13));
  }
}

// BYTEPIX may name a Rice width other than the image's: values of a wider stream are
// clamped to the samples, those of a narrower one widened with their sign.
TEST(FitsTiles, RiceStreamsOfAnotherWidthThanTheImage) {
  struct Case {
    int bitpix;
    unsigned bytepix;
  } cases[] = {{16, 4}, {32, 2}, {8, 2}, {16, 1}};
  const uint64_t w = 37, h = 13;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bitpix) + "-bit image, BYTEPIX " + std::to_string(c.bytepix));
    test::TiledFits t = test::tiledFrame("RICE_1", c.bitpix, w, h);
    // The same values, with those a byte cannot hold kept within it.
    std::vector<int64_t> want;
    t.tiles.clear();
    for (uint64_t y = 0; y < h; ++y) {
      std::vector<int64_t> row;
      for (uint64_t x = 0; x < w; ++x) {
        int64_t v = static_cast<int64_t>((x * 37 + y * 101) % 200) + (y == 2 ? 0 : 100);
        if ((x + y) % 11 == 0) v += c.bitpix == 8 || c.bytepix == 1 ? 150 : 30000;
        if (c.bitpix == 8 || c.bytepix == 1) v = std::min<int64_t>(v, 255);
        row.push_back(v);
      }
      want.insert(want.end(), row.begin(), row.end());
      t.tiles.push_back(test::riceEncode(row, c.bytepix));
    }
    t.bytepix = static_cast<int>(c.bytepix);
    Opened o = openBytes(t.bytes());
    ASSERT_EQ(o.header, Status::Ok);
    ASSERT_EQ(o.pixels, Status::Ok);
    EXPECT_TRUE(o.bytes == test::bigEndian(want, static_cast<unsigned>(c.bitpix / 8)));
  }
}

// Tiles stored at another width than the image's, as the convention lets writers store
// them: a Rice stream without BYTEPIX holds 4-byte values whatever ZBITPIX says, and a GZIP
// tile's inflated size gives its integers' width. Our values must be cfitsio's, funpack's
// and astropy's, to the bit; a size that is no whole width is damage.
TEST(FitsTiles, StoredWidthsTheConventionImplies) {
  struct Case {
    const char* name;
    const char* type;
    int bitpix;
    unsigned stored;  // bytes a value in the tile
    bool decodes;
  };
  const Case cases[] = {
      {"rice_16_without_bytepix", "RICE_1", 16, 4, true},
      {"rice_8_without_bytepix", "RICE_1", 8, 4, true},
      {"rice_32_without_bytepix", "RICE_1", 32, 4, true},
      {"gzip1_16_of_32bit_ints", "GZIP_1", 16, 4, true},
      {"gzip2_16_of_32bit_ints", "GZIP_2", 16, 4, true},
      {"gzip1_8_of_16bit_ints", "GZIP_1", 8, 2, true},
      {"gzip2_32_of_16bit_ints", "GZIP_2", 32, 2, true},
      {"gzip1_16_of_bytes", "GZIP_1", 16, 1, true},
      {"gzip1_16_of_3_bytes", "GZIP_1", 16, 3, false},
  };
  const uint64_t w = 37, h = 9;
  const bool funpack = haveTool("funpack"), astropy = haveAstropy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool narrow = c.bitpix == 8 || c.stored == 1;
    test::TiledFits t;
    t.type = c.type;
    t.zbitpix = c.bitpix;
    t.width = w;
    t.height = h;
    t.bytepix = 0;
    Values want;
    want.bitpix = c.bitpix;
    want.w = w;
    want.h = h;
    for (uint64_t y = 0; y < h; ++y) {
      std::vector<int64_t> row;
      for (uint64_t x = 0; x < w; ++x) {
        int64_t v = static_cast<int64_t>((x * 37 + y * 101) % 200) + 40;
        if ((x + y) % 11 == 0) v += narrow ? 15 : 30000;
        if (!narrow && x % 13 == 4) v = -v;  // the sign survives the wider store
        row.push_back(v);
        want.v.push_back(static_cast<double>(v));
      }
      if (std::string(c.type) == "RICE_1")
        t.tiles.push_back(test::riceEncode(row, c.stored));
      else if (std::string(c.type) == "GZIP_1")  // in a gzip wrapper, as fpack writes
        t.tiles.push_back(test::gzipFile(test::bigEndian(row, c.stored)));
      else
        t.tiles.push_back(test::gzipFile(test::shuffled(test::bigEndian(row, c.stored), c.stored)));
    }
    const fs::path packed = scratchDir() / (std::string(c.name) + ".fits.fz");
    {
      const std::vector<uint8_t> bytes = t.bytes();
      FILE* f = fopen(packed.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
      fclose(f);
    }
    Values rows, whole;
    const Status s = readTiled(packed, false, rows);
    if (!c.decodes) {
      EXPECT_EQ(s, Status::Malformed);
      EXPECT_EQ(readTiled(packed, true, whole), Status::Malformed);
      continue;
    }
    ASSERT_EQ(s, Status::Ok);
    ASSERT_EQ(readTiled(packed, true, whole), Status::Ok);
    expectSameValues(rows, want, "row by row against the values written");
    expectSameValues(whole, want, "whole against the values written");
    Values ref;
    ASSERT_TRUE(readWithCfitsio(packed, ref));
    expectSameValues(rows, ref, "against cfitsio");
    if (funpack) {
      const fs::path out = scratchDir() / (std::string(c.name) + "_funpack.fits");
      fs::remove(out);
      const std::string cmd = "funpack -O '" + out.string() + "' '" + packed.string() + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      Values f;
      ASSERT_TRUE(readWithCfitsio(out, f));
      expectSameValues(rows, f, "against funpack");
    }
    if (astropy) {
      const fs::path out = scratchDir() / (std::string(c.name) + "_astropy.fits");
      ASSERT_TRUE(unpackWithAstropy(packed, out));
      Values a;
      ASSERT_TRUE(readWithCfitsio(out, a));
      // astropy writes what it decoded in the type it chose: compare the values.
      a.bitpix = c.bitpix;
      expectSameValues(rows, a, "against astropy");
    }
  }
}

// Several damaged tiles: the reason names the first in file order, however the threads of
// a whole decode happened to meet them, and reading the rows in order names the same one.
TEST(FitsTiles, TheFirstDamagedTileIsNamed) {
  // Rows long enough that every thread of the pool takes some.
  const uint64_t w = 20000;
  test::TiledFits t = test::tiledFrame("RICE_1", 16, w, 64);
  for (size_t damaged : {9u, 30u, 31u, 50u}) t.tiles[damaged].resize(t.tiles[damaged].size() / 4);
  const std::vector<uint8_t> file = t.bytes();
  const std::string want = "tile 10 of the compressed image does not decode: its data are damaged";
  MemoryReader r(file.data(), file.size());
  ImageDesc desc;
  ASSERT_EQ(readFitsHeader(r, desc), Status::Ok);
  ASSERT_TRUE(desc.image.tiles);
  WorkerPool pool(4);
  for (int run = 0; run < 25; ++run) {
    SCOPED_TRACE(run);
    clearFailure();
    TiledImageReader tiled(r, *desc.image.tiles, nullptr, 1 << 24);
    ASSERT_EQ(tiled.init(), Status::Ok);
    ASSERT_EQ(tiled.decodeAll(pool), Status::Malformed);
    EXPECT_EQ(failureReason(Status::Malformed), want);
  }
  clearFailure();
  TiledImageReader tiled(r, *desc.image.tiles, nullptr, 1 << 24);
  ASSERT_EQ(tiled.init(), Status::Ok);
  std::vector<uint8_t> row(w * 2);
  uint64_t y = 0;
  while (y < 64 && tiled.read(y * row.size(), row.data(), row.size())) ++y;
  EXPECT_EQ(y, 9u);
  EXPECT_EQ(failureReason(tiled.lastError()), want);
}

TEST(FitsTiles, ZKeywordsStandForTheImage) {
  test::TiledFits t = test::tiledFrame("RICE_1", 16, 20, 6);
  t.bzero = true;
  Opened o = openBytes(t.bytes());
  ASSERT_EQ(o.header, Status::Ok);
  EXPECT_EQ(o.desc.keywordValue("BITPIX", ""), "16");
  EXPECT_EQ(o.desc.keywordValue("NAXIS1", ""), "20");
  EXPECT_EQ(o.desc.keywordValue("NAXIS2", ""), "6");
  EXPECT_EQ(o.desc.keywordValue("OBJECT", ""), "M 42");
  for (const char* gone :
       {"ZIMAGE", "TFORM1", "TTYPE1", "ZCMPTYPE", "ZBITPIX", "TFIELDS", "XTENSION"})
    EXPECT_EQ(o.desc.findKeyword(gone), nullptr) << gone;
  // BZERO of the table applies to the image: 16-bit unsigned maps onto 0..1.
  EXPECT_NEAR(
      -32768.0 * static_cast<double>(o.desc.image.scale) + static_cast<double>(o.desc.image.offset),
      0.0, 1e-6);
  EXPECT_NEAR(
      32767.0 * static_cast<double>(o.desc.image.scale) + static_cast<double>(o.desc.image.offset),
      1.0, 1e-6);
  EXPECT_EQ(o.desc.image.sampleFormat, SampleFormat::Int16);
}

// Each hostile variant either is no image at all or fails with an error, never reads past
// the heap or decodes to a wrong size.
// 2^29 x 2^29 x 64 tiles of one pixel are 2^64: a count that wraps to a table of no rows
// is no match for it.
TEST(FitsTiles, ATileCountBeyond64BitsIsRefused) {
  const std::vector<TableCard> cards = {{"ZIMAGE", "T"},
                                        {"ZBITPIX", "16"},
                                        {"ZNAXIS", "3"},
                                        {"ZNAXIS1", "536870912"},
                                        {"ZNAXIS2", "536870912"},
                                        {"ZNAXIS3", "64"},
                                        {"ZTILE1", "1"},
                                        {"ZTILE2", "1"},
                                        {"ZTILE3", "1"},
                                        {"ZCMPTYPE", "'RICE_1'"},
                                        {"TFIELDS", "1"},
                                        {"TFORM1", "'1PB'"},
                                        {"TTYPE1", "'COMPRESSED_DATA'"}};
  TiledImage image;
  EXPECT_EQ(describeTiledImage(cards, 8, 0, 0, 2880, 5760, image), Status::Malformed);
  // The same table with a tile count that fits is read.
  std::vector<TableCard> small = cards;
  small[3].value = small[4].value = "4";
  small[5].value = "2";
  EXPECT_EQ(describeTiledImage(small, 8, 32, 0, 2880, 5760, image), Status::Ok);
}

TEST(FitsTiles, HostileTablesAreRefused) {
  struct Case {
    const char* name;
    void (*spoil)(test::TiledFits&);
    Status header;  // from the walk
    Status pixels;  // from reading the pixels when the walk accepted it
  };
  const Case cases[] = {
      {"tile count differs from the rows", [](test::TiledFits& t) { t.height += 1; },
       Status::Unsupported, Status::Ok},
      {"tile too short", [](test::TiledFits& t) { t.tiles[2].resize(t.tiles[2].size() / 2); },
       Status::Ok, Status::Malformed},
      {"gzip tile of the wrong size",
       [](test::TiledFits& t) {
         t.type = "GZIP_1";
         t.tiles[1] = test::gzipBytes(test::TileBytes(10, 0));
       },
       Status::Ok, Status::Malformed},
      {"unknown codec", [](test::TiledFits& t) { t.type = "LZW_9"; }, Status::Unsupported,
       Status::Ok},
      {"huge axis",
       [](test::TiledFits& t) {
         t.extraCards.push_back("ZTILE2  =           1000000000");
         t.height = 4000000000;
       },
       Status::Unsupported, Status::Ok},
      {"theap past the heap",
       [](test::TiledFits& t) { t.extraCards.push_back("THEAP   =              99999999"); },
       Status::Unsupported, Status::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TiledFits t = test::tiledFrame("RICE_1", 16, 40, 6);
    c.spoil(t);
    Opened o = openBytes(t.bytes());
    EXPECT_EQ(o.header, c.header);
    if (o.header == Status::Ok) {
      EXPECT_EQ(o.pixels, c.pixels);
    }
  }
}

// Descriptors pointing outside the heap, written over a valid file's table.
TEST(FitsTiles, DescriptorsOutsideTheHeapAreRefused) {
  const test::TiledFits t = test::tiledFrame("RICE_1", 16, 40, 6);
  const std::vector<uint8_t> good = t.bytes();
  const size_t table = 2 * 2880 + 2880 * 0;  // primary and one header block
  ASSERT_EQ(openBytes(good).pixels, Status::Ok);
  struct Case {
    const char* name;
    uint32_t count, offset;
  };
  const Case cases[] = {{"offset past the heap", 10, 0x7ffffff0u},
                        {"count past the heap", 0x7ffffff0u, 0},
                        {"negative count", 0x80000010u, 0},
                        {"negative offset", 10, 0x80000000u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bad = good;
    const size_t row = table + 8 * 3;  // the fourth tile
    for (int i = 0; i < 4; ++i) {
      bad[row + static_cast<size_t>(i)] = static_cast<uint8_t>(c.count >> (24 - 8 * i));
      bad[row + 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(c.offset >> (24 - 8 * i));
    }
    Opened o = openBytes(bad);
    ASSERT_EQ(o.header, Status::Ok);
    EXPECT_EQ(o.pixels, Status::Malformed);
  }
}

// Quantized tiles longer than the dither sequence, so that its index wraps inside a tile,
// with blanks and (under dither 2) the code of exact zero among the integers: the floats
// equal the standard's formula, value by value, bit for bit.
TEST(FitsTiles, QuantizedTilesAgainstTheFormula) {
  constexpr int64_t kBlank = -2147483647, kZero = -2147483646;
  const uint64_t w = 12007, h = 2;
  struct Case {
    const char* quantize;
    int dither0;
  };
  const Case cases[] = {{"SUBTRACTIVE_DITHER_1", 1},
                        {"SUBTRACTIVE_DITHER_1", 9995},
                        {"SUBTRACTIVE_DITHER_2", 42},
                        {"NO_DITHER", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.quantize) + " " + std::to_string(c.dither0));
    const bool dither = std::string(c.quantize) != "NO_DITHER";
    const bool dither2 = std::string(c.quantize) == "SUBTRACTIVE_DITHER_2";
    test::TiledFits t;
    t.zbitpix = -32;
    t.width = w;
    t.height = h;
    t.quantize = c.quantize;
    t.dither0 = c.dither0;
    t.extraCards.push_back("ZBLANK  =          -2147483647");
    std::vector<std::vector<int64_t>> ints(h);
    for (uint64_t y = 0; y < h; ++y) {
      for (uint64_t x = 0; x < w; ++x) {
        int64_t q = static_cast<int64_t>((x * 7919 + y * 13) % 2001) - 1000;
        if (x % 97 == 5) q = kBlank;
        if (x % 89 == 7) q = kZero;
        ints[y].push_back(q);
      }
      t.tiles.push_back(test::riceEncode(ints[y], 4));
      t.scales.emplace_back(0.25 + static_cast<double>(y), 100.0 - static_cast<double>(y));
    }
    const Opened o = openBytes(t.bytes());
    ASSERT_EQ(o.header, Status::Ok);
    ASSERT_EQ(o.pixels, Status::Ok);
    ASSERT_EQ(o.bytes.size(), w * h * 4);
    size_t wrong = 0;
    for (uint64_t y = 0; y < h; ++y) {
      const double scale = t.scales[y].first, zero = t.scales[y].second;
      uint32_t seed = static_cast<uint32_t>((y + static_cast<uint64_t>(c.dither0) - 1) % 10000);
      uint32_t next = static_cast<uint32_t>(static_cast<double>(ditherValue(seed)) * 500.0);
      for (uint64_t x = 0; x < w; ++x) {
        const int64_t q = ints[y][x];
        const double r = static_cast<double>(ditherValue(next));
        if (++next == 10000) {
          seed = (seed + 1) % 10000;
          next = static_cast<uint32_t>(static_cast<double>(ditherValue(seed)) * 500.0);
        }
        // The product rounded on its own, as with contraction off.
        volatile double scaled =
            dither ? (static_cast<double>(q) - r + 0.5) * scale : static_cast<double>(q) * scale;
        double want = scaled + zero;
        if (dither2 && q == kZero) want = 0.0;
        if (q == kBlank) want = std::numeric_limits<double>::quiet_NaN();
        const float f = static_cast<float>(want);
        uint32_t bits;
        memcpy(&bits, &f, 4);
        const uint8_t* p = o.bytes.data() + (y * w + x) * 4;
        const uint32_t got = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                             (uint32_t{p[2]} << 8) | uint32_t{p[3]};
        const bool same = std::isnan(f) ? (got & 0x7fffffffu) > 0x7f800000u : got == bits;
        if (!same && ++wrong <= 5) ADD_FAILURE() << "pixel " << x << ", " << y;
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
}

// A reader that counts its reads, says whether it may be read from several threads, and
// raises a flag at a given read.
class CountingReader final : public Reader {
 public:
  CountingReader(Reader& inner, bool concurrent) : inner_(inner), concurrent_(concurrent) {}
  uint64_t size() const override { return inner_.size(); }
  bool read(uint64_t offset, void* dst, size_t len) override {
    if (++reads == raiseAt && flag) flag->store(true);
    return inner_.read(offset, dst, len);
  }
  bool concurrentReads() const override { return concurrent_; }
  std::atomic<uint64_t> reads{0};
  uint64_t raiseAt = 0;
  std::atomic<bool>* flag = nullptr;

 private:
  Reader& inner_;
  bool concurrent_;
};

// Counts the reads made on threads other than the one that made it. This thread's first
// read at gateFrom or beyond (the tiles' bytes) waits, up to a minute, until another
// thread has read: however the threads are scheduled, work meant for others reaches them.
class ThreadCountingReader final : public Reader {
 public:
  ThreadCountingReader(Reader& inner, bool concurrent, uint64_t gateFrom = UINT64_MAX)
      : inner_(inner), concurrent_(concurrent), gateFrom_(gateFrom) {}
  uint64_t size() const override { return inner_.size(); }
  bool read(uint64_t offset, void* dst, size_t len) override {
    if (std::this_thread::get_id() != owner_) {
      ++otherThreads;
    } else if (offset >= gateFrom_) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (otherThreads.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      gateFrom_ = UINT64_MAX;  // waited once: no other thread that reads is on its way
    }
    return inner_.read(offset, dst, len);
  }
  bool concurrentReads() const override { return concurrent_; }
  std::atomic<uint64_t> otherThreads{0};

 private:
  Reader& inner_;
  bool concurrent_;
  uint64_t gateFrom_;
  const std::thread::id owner_ = std::this_thread::get_id();
};

// The whole-frame decode gives the same rows from a file read by several threads (each
// tile's bytes read where it is decoded) as from one that is not (the heap read first),
// counts the stored bytes in the budget, and stops between tiles when cancelled.
TEST(FitsTiles, WholeFrameDecodeReadsTilesAndStopsWhenCancelled) {
  const test::TiledFits t = test::tiledFrame("RICE_1", 16, 37, 200);
  const std::vector<uint8_t> file = t.bytes();
  const std::vector<uint8_t> expected = expectedFrame(16, 37, 200);
  MemoryReader memory(file.data(), file.size());
  ImageDesc desc;
  ASSERT_EQ(readFitsHeader(memory, desc), Status::Ok);
  ASSERT_TRUE(desc.image.tiles);
  const TiledImage& image = *desc.image.tiles;
  for (bool concurrent : {true, false}) {
    SCOPED_TRACE(concurrent ? "concurrent reads" : "one reader");
    CountingReader counted(memory, concurrent);
    uint64_t budget = 0;
    TiledImageReader r(counted, image, &budget, 1 << 24);
    ASSERT_EQ(r.init(), Status::Ok);
    const uint64_t table = budget;
    WorkerPool pool(4);
    ASSERT_EQ(r.decodeAll(pool), Status::Ok);
    EXPECT_GE(budget - table, 200u * 2);  // at least two stored bytes a row
    EXPECT_LE(budget - table, image.heapBytes);
    EXPECT_EQ(r.concurrentReads(), true);  // decoded: reads only copy
    std::vector<uint8_t> rows(r.size());
    ASSERT_TRUE(r.read(0, rows.data(), rows.size()));
    EXPECT_TRUE(rows == expected);
  }
  // Cancelled before the first tile, and after the fifth tile's read: one thread stops at
  // once, four within a tile each.
  for (unsigned threads : {1u, 4u}) {
    for (uint64_t at : {uint64_t{0}, uint64_t{5}}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, cancelled at read " + std::to_string(at));
      CountingReader counted(memory, true);
      TiledImageReader r(counted, image, nullptr, 1 << 24);
      ASSERT_EQ(r.init(), Status::Ok);
      std::atomic<bool> cancel{at == 0};
      counted.reads = 0;
      counted.raiseAt = at;
      counted.flag = &cancel;
      WorkerPool pool(threads);
      EXPECT_EQ(r.decodeAll(pool, &cancel), Status::Canceled);
      EXPECT_EQ(r.concurrentReads(), false);
      if (threads == 1)
        EXPECT_EQ(counted.reads.load(), at);
      else
        EXPECT_LE(counted.reads.load(), at + threads);
    }
  }
}

// Rows read one at a time in passes of an uneven stride, as the banded passes read them:
// with the bands of a plan of those reads decoded ahead on other threads (a reader that
// takes reads from several), the rows and the bytes counted are those of a reader that
// decodes each row itself, also where the reads leave the plan or stop short of its end,
// and for tiles of one row as for tiles of several.
TEST(FitsTiles, BandsDecodedAheadGiveTheSameRowsAndCount) {
  const uint64_t w = 1024, h = 2200;  // over the size where threads start
  const std::vector<uint8_t> expected = expectedFrame(16, w, h);
  const uint64_t rowBytes = w * 2;
  // Three passes at phases 18, 5 and 30 of bands 37.4 rows tall on average, and a pass
  // that stops early.
  std::vector<uint64_t> rows;
  for (uint64_t phase : {18u, 5u, 30u, 11u})
    for (uint64_t band = 0; band < 58; ++band) {
      if (phase == 11 && band == 20) break;
      rows.push_back(band * h / 58 + phase);
    }
  enum class Plan { None, Exact, Longer, Other };
  struct Case {
    const char* what;
    Plan plan;
  } cases[] = {{"no plan", Plan::None},
               {"the plan of the reads", Plan::Exact},
               {"reads that stop before the plan ends", Plan::Longer},
               {"a plan the reads do not follow", Plan::Other}};
  for (uint64_t tileHeight : {1u, 8u}) {
    const test::TiledFits t = test::tiledFrame("RICE_1", 16, w, h, tileHeight);
    const std::vector<uint8_t> file = t.bytes();
    MemoryReader memory(file.data(), file.size());
    ImageDesc desc;
    ASSERT_EQ(readFitsHeader(memory, desc), Status::Ok);
    ASSERT_TRUE(desc.image.tiles);
    uint64_t single = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", tiles of " + std::to_string(tileHeight) + " rows");
      const bool sharing = c.plan == Plan::Exact && computeWorkerThreads() >= 2;
      ThreadCountingReader source(memory, c.plan != Plan::None,
                                  sharing ? desc.image.tiles->heapOffset : UINT64_MAX);
      uint64_t counted = 0;
      TiledImageReader r(source, *desc.image.tiles, &counted, 1 << 26);
      ASSERT_EQ(r.init(), Status::Ok);
      EXPECT_EQ(r.takesReadPlan(), true);
      std::vector<uint64_t> offsets;
      for (uint64_t y : rows) offsets.push_back(y * rowBytes);
      if (c.plan == Plan::Longer)
        for (uint64_t band = 20; band < 58; ++band)
          offsets.push_back((band * h / 58 + 11) * rowBytes);
      if (c.plan == Plan::Other) std::reverse(offsets.begin(), offsets.end());
      if (c.plan != Plan::None) r.planReads(offsets, rowBytes);
      std::vector<uint8_t> row(rowBytes);
      for (uint64_t y : rows) {
        ASSERT_TRUE(r.read(y * rowBytes, row.data(), rowBytes)) << y;
        ASSERT_TRUE(std::equal(row.begin(), row.end(),
                               expected.begin() + static_cast<std::ptrdiff_t>(y * rowBytes)))
            << y;
      }
      if (c.plan == Plan::None)
        single = counted;
      else
        EXPECT_EQ(counted, single);
      // Planned reads were decoded on other threads wherever there are threads to spare (how
      // many depends on how the threads are scheduled, so only that some were).
      if (c.plan == Plan::None || computeWorkerThreads() < 2) {
        EXPECT_EQ(source.otherThreads.load(), 0u);
      } else if (c.plan == Plan::Exact) {
        EXPECT_GT(source.otherThreads.load(), 0u);
      }
    }
  }
}

// A decode asked for one thread (as --fill-cache asks of each of its jobs) decompresses
// every tile on the caller, whether the budget holds every row or the passes read some; by
// default the tiles take other threads where the machine has them to spare.
TEST(FitsTiles, ADecodeKeepsTileWorkToTheThreadsItIsGiven) {
  const uint64_t w = 1024, h = 2200;  // over the size where threads start
  const test::TiledFits t = test::tiledFrame("RICE_1", 16, w, h);
  const std::vector<uint8_t> file = t.bytes();
  MemoryReader memory(file.data(), file.size());
  ImageDesc desc;
  ASSERT_EQ(readFitsHeader(memory, desc), Status::Ok);
  for (uint64_t maxBytes : {uint64_t{0}, uint64_t{w * 2 * 400}}) {
    for (uint32_t threads : {1u, 0u}) {
      SCOPED_TRACE(std::string(maxBytes ? "some rows" : "every row") + ", threads " +
                   std::to_string(threads));
      const bool sharing = threads != 1 && computeWorkerThreads() >= 2;
      ThreadCountingReader source(memory, true,
                                  sharing ? desc.image.tiles->heapOffset : UINT64_MAX);
      DecodeOptions opts;
      opts.threads = threads;
      Budget budget;
      budget.timeMs = 60000;
      budget.maxBytes = maxBytes;
      Rgb8Image out;
      DecodeInfo info;
      const Status st = decodeThumbnail(source, desc, opts, budget, out, &info);
      // The byte budget runs out in the passes that read some rows.
      ASSERT_EQ(st, maxBytes ? Status::TimeBudget : Status::Ok);
      EXPECT_EQ(info.subsampled, maxBytes != 0);
      if (threads == 1 || computeWorkerThreads() < 2)
        EXPECT_EQ(source.otherThreads.load(), 0u);
      else
        EXPECT_GT(source.otherThreads.load(), 0u);
    }
  }
}

}  // namespace
}  // namespace sv
