// Real files from other programs, read by our header walk and by cfitsio side by side.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fits/fits.h"
#include "tests/support/counting_reader.h"
#include "tests/support/sample_files.h"
#include "tests/support/status_printer.h"

namespace sv {
namespace {

namespace fs = std::filesystem;

const fs::path kSamples = test::samplesFolder("fits");

// One HDU as cfitsio sees it.
struct CfitsioHdu {
  // Byte offsets from the start of the file. The header occupies [headStart, dataStart), and that
  // range is what the recorded reads are checked against later.
  long long headStart = 0, dataStart = 0, dataEnd = 0;
  bool image = false, compressed = false;
  int bitpix = 0, naxis = 0;
  // Stays all zero when the HDU is no image, has no axes or has more than three. describable
  // rejects such an HDU before it relies on the sizes.
  long long axes[3] = {0, 0, 0};
  // The defaults are the identity scaling, and they stay in place when the keyword is absent
  // because readDoubleKey writes only on success.
  double bzero = 0.0, bscale = 1.0;
  bool hasBzero = false, hasBscale = false;
  std::string bayerpat;
  bool oddBayerOffset = false, bottomUp = false;
};

// Closes the handle on every way out of a loop pass, including the early return of a failed
// ASSERT. The null check covers a file that was never opened.
struct CfitsioFile {
  fitsfile* f = nullptr;
  ~CfitsioFile() {
    int status = 0;
    if (f) fits_close_file(f, &status);
  }
};

// Leaves out untouched when the keyword is missing or not numeric. The status is local because
// cfitsio calls return at once when handed an earlier error, so one absent keyword would otherwise
// disable the calls after it.
bool readDoubleKey(fitsfile* f, const char* name, double& out) {
  int status = 0;
  double v = 0.0;
  char key[FLEN_KEYWORD];
  snprintf(key, sizeof key, "%s", name);
  if (fits_read_key(f, TDOUBLE, key, &v, nullptr, &status) != 0) return false;
  out = v;
  return true;
}

// An absent keyword and an empty string both come back as "". cfitsio removes the quotes and
// trailing blanks, so a card holding 'RGGB    ' gives RGGB.
std::string readStringKey(fitsfile* f, const char* name) {
  int status = 0;
  char value[FLEN_VALUE] = "";
  char key[FLEN_KEYWORD];
  snprintf(key, sizeof key, "%s", name);
  if (fits_read_key(f, TSTRING, key, value, nullptr, &status) != 0) return "";
  return value;
}

// HDU number i ends up at out[i - 1]. The open handle stays with the caller, which needs it again
// for the pixel comparison; on failure out may already hold the earlier HDUs.
bool listHdus(const fs::path& path, CfitsioFile& file, std::vector<CfitsioHdu>& out) {
  int status = 0;
  // The diskfile variant takes the path literally, so brackets in a file name are not parsed as
  // cfitsio's extended file name syntax.
  if (fits_open_diskfile(&file.f, path.c_str(), READONLY, &status) != 0) return false;
  int count = 0;
  if (fits_get_num_hdus(file.f, &count, &status) != 0) return false;
  for (int i = 1; i <= count; ++i) {
    CfitsioHdu h;
    int type = 0;
    if (fits_movabs_hdu(file.f, i, &type, &status) != 0) return false;
    if (fits_get_hduaddrll(file.f, &h.headStart, &h.dataStart, &h.dataEnd, &status) != 0)
      return false;
    h.image = type == IMAGE_HDU;
    if (h.image) {
      // cfitsio presents a tile-compressed image as an image HDU although it is stored in a binary
      // table. The type and axes read next are therefore those of the decompressed image.
      h.compressed = fits_is_compressed_image(file.f, &status) != 0;
      if (fits_get_img_type(file.f, &h.bitpix, &status) != 0) return false;
      if (fits_get_img_dim(file.f, &h.naxis, &status) != 0) return false;
      // The bound protects axes, which has room for three sizes.
      if (h.naxis >= 1 && h.naxis <= 3 &&
          fits_get_img_sizell(file.f, h.naxis, h.axes, &status) != 0)
        return false;
    }
    h.hasBzero = readDoubleKey(file.f, "BZERO", h.bzero);
    h.hasBscale = readDoubleKey(file.f, "BSCALE", h.bscale);
    h.bayerpat = readStringKey(file.f, "BAYERPAT");
    double off = 0.0;
    // fmod keeps the sign of its first argument, so an offset of -1 gives -1 and still counts as
    // odd.
    h.oddBayerOffset = (readDoubleKey(file.f, "XBAYROFF", off) && std::fmod(off, 2.0) != 0.0) ||
                       (readDoubleKey(file.f, "YBAYROFF", off) && std::fmod(off, 2.0) != 0.0);
    h.bottomUp = readStringKey(file.f, "ROWORDER") == "BOTTOM-UP";
    out.push_back(h);
  }
  return true;
}

// An image HDU that our reader can describe: plain (not tile-compressed), 2 or 3 axes
// within bounds, a sample type, and its data inside the file.
bool describable(const CfitsioHdu& h, uint64_t fileSize) {
  const int types[] = {8, 16, 32, 64, -32, -64};
  if (!h.image || std::find(std::begin(types), std::end(types), h.bitpix) == std::end(types))
    return false;
  if (h.naxis != 2 && h.naxis != 3) return false;
  for (int i = 0; i < 2; ++i)
    if (h.axes[i] < 1 || h.axes[i] > 100000) return false;
  if (h.naxis == 3 && (h.axes[2] < 1 || h.axes[2] > 16)) return false;
  if (h.compressed) return true;  // its pixels are in the table's heap
  // Counts the samples without the fill that completes the last block, so a file that ends right
  // after its pixels still qualifies. For BITPIX -32 and 100 x 50 x 3 this is 4 * 100 * 50 * 3 =
  // 60000 bytes.
  long long bytes = std::abs(h.bitpix) / 8 * h.axes[0] * h.axes[1] * (h.naxis == 3 ? h.axes[2] : 1);
  return static_cast<uint64_t>(h.dataStart + bytes) <= fileSize;
}

// Our value mapping against cfitsio's physical values of up to 4096 pixels from the
// middle of the image: floats keep them, integers are scaled in proportion (physical 0
// maps to 0, so no other BZERO was applied).
void checkValueMapping(fitsfile* f, int hdu, const CfitsioHdu& h, const PixelBlock& img) {
  int status = 0, type = 0;
  ASSERT_EQ(fits_movabs_hdu(f, hdu, &type, &status), 0);
  // cfitsio pixel coordinates start at 1, and a height of 1 would halve to 0, hence the clamp.
  long long first[3] = {1, std::max<long long>(1, h.axes[1] / 2), 1};
  // Limits the run to the rows left in the first plane. A 10 x 5 image starts at row 2 and has 10
  // * (5 - 2 + 1) = 40 pixels to read.
  long long n = std::min<long long>(4096, h.axes[0] * (h.axes[1] - first[1] + 1));
  std::vector<double> physical(static_cast<size_t>(n)), raw(static_cast<size_t>(n));
  int anyNull = 0;
  ASSERT_EQ(fits_read_pixll(f, TDOUBLE, first, n, nullptr, physical.data(), &anyNull, &status), 0);
  // Overrides the scaling in memory, not in the file, so the next read returns stored values. The
  // physical values have to be read before this call.
  ASSERT_EQ(fits_set_bscale(f, 1.0, 0.0, &status), 0);
  ASSERT_EQ(fits_read_pixll(f, TDOUBLE, first, n, nullptr, raw.data(), &anyNull, &status), 0);

  auto mapped = [&img](double r) {
    return r * static_cast<double>(img.scale) + static_cast<double>(img.offset);
  };
  // The pixel of largest magnitude serves as reference, which keeps the division below away from
  // zero and from values dominated by rounding.
  size_t peak = 0;
  for (size_t i = 0; i < physical.size(); ++i)
    if (std::fabs(physical[i]) > std::fabs(physical[peak])) peak = i;
  if (physical[peak] == 0.0) return;  // nothing to compare against
  // One factor has to fit all pixels. With BZERO 32768 a raw peak of 32767 is physical 65535 and
  // maps to 1, so k is 1/65535, and raw 0 must then map to 32768/65535.
  double k = h.bitpix < 0 ? 1.0 : mapped(raw[peak]) / physical[peak];
  EXPECT_GT(k, 0.0);
  for (size_t i = 0; i < physical.size(); ++i) {
    double want = k * physical[i];
    // The tolerance is absolute up to a magnitude of 1 and relative above it, since float images
    // keep physical values that can be large.
    ASSERT_NEAR(mapped(raw[i]), want, 1e-5 * std::max(1.0, std::fabs(want)))
        << "pixel " << i << " raw " << raw[i] << " physical " << physical[i];
  }
}

TEST(FitsSamples, AgreeWithCfitsio) {
  std::vector<fs::path> files = test::filesIn(kSamples, "");
  SV_SKIP_WITHOUT_SAMPLES(files.empty(), "no FITS samples in " << kSamples);

  for (const fs::path& path : files) {
    SCOPED_TRACE(path.filename().string());
    CfitsioFile cf;
    std::vector<CfitsioHdu> hdus;
    ASSERT_TRUE(listHdus(path, cf, hdus)) << "cfitsio cannot read it";

    FileReader file;
    ASSERT_TRUE(file.open(path.c_str()));
    test::CountingReader r(file);
    ImageDesc desc;
    Status got = readFitsHeader(r, desc);

    // The walk visits every header cfitsio finds and reads nothing but headers.
    for (const CfitsioHdu& h : hdus) {
      bool visited = std::any_of(r.reads.begin(), r.reads.end(), [&h](const auto& rd) {
        return rd.first == static_cast<uint64_t>(h.headStart);
      });
      EXPECT_TRUE(visited) << "header at " << h.headStart << " not read";
    }
    // Each read must lie wholly inside a single header. The init captures copy offset and len
    // because structured bindings could not be captured directly before C++20.
    for (const auto& [offset, len] : r.reads) {
      bool inHeader =
          std::any_of(hdus.begin(), hdus.end(), [&, o = offset, l = len](const CfitsioHdu& h) {
            return o >= static_cast<uint64_t>(h.headStart) &&
                   o + l <= static_cast<uint64_t>(h.dataStart);
          });
      EXPECT_TRUE(inHeader) << "read at " << offset << " outside every header";
    }

    std::vector<int> usable;  // 1-based HDU numbers
    for (size_t i = 0; i < hdus.size(); ++i)
      if (describable(hdus[i], file.size())) usable.push_back(static_cast<int>(i + 1));
    EXPECT_EQ(desc.imageCount, static_cast<int32_t>(usable.size()));
    // Without a usable image there are no image fields to compare, so the loop goes on to the next
    // file.
    if (usable.empty()) {
      EXPECT_EQ(got, Status::Unsupported);
      continue;
    }
    ASSERT_EQ(got, Status::Ok);

    int chosen = usable[0];
    // Repeats the reader's choice independently: the largest width times height wins, planes are
    // not counted, and the strict comparison keeps the earlier HDU on a tie.
    for (int n : usable) {
      const CfitsioHdu& a = hdus[static_cast<size_t>(n - 1)];
      const CfitsioHdu& best = hdus[static_cast<size_t>(chosen - 1)];
      if (a.axes[0] * a.axes[1] > best.axes[0] * best.axes[1]) chosen = n;
    }
    const CfitsioHdu& h = hdus[static_cast<size_t>(chosen - 1)];
    SCOPED_TRACE("HDU " + std::to_string(chosen));
    EXPECT_EQ(desc.image.width, static_cast<uint64_t>(h.axes[0]));
    EXPECT_EQ(desc.image.height, static_cast<uint64_t>(h.axes[1]));
    EXPECT_EQ(desc.image.channels, h.naxis == 3 ? static_cast<uint32_t>(h.axes[2]) : 1u);
    // BITPIX as cfitsio read it: bits per sample, negative for floats; only 8-bit
    // samples are unsigned.
    const SampleFormat format = desc.image.sampleFormat;
    EXPECT_EQ(bytesPerSample(format) * 8, static_cast<unsigned>(std::abs(h.bitpix)));
    EXPECT_EQ(format == SampleFormat::Float32 || format == SampleFormat::Float64, h.bitpix < 0);
    EXPECT_EQ(format == SampleFormat::UInt8, h.bitpix == 8);
    // A compressed image is addressed within its decompressed bytes.
    EXPECT_EQ(desc.image.tiles != nullptr, h.compressed);
    EXPECT_EQ(desc.image.position, h.compressed ? 0 : static_cast<uint64_t>(h.dataStart));
    // Covers the header of the chosen HDU alone, including the blanks that fill its last block.
    EXPECT_EQ(desc.headerBytes, static_cast<uint64_t>(h.dataStart - h.headStart));
    uint64_t bytes = 0;
    ASSERT_TRUE(desc.image.expectedBytes(bytes));
    EXPECT_EQ(desc.image.size, bytes);
    if (!h.compressed) {
      EXPECT_LE(desc.image.position + bytes, static_cast<uint64_t>(h.dataEnd));
    }

    // Keywords come from the first usable HDU.
    const CfitsioHdu& firstUsable = hdus[static_cast<size_t>(usable[0] - 1)];
    double v = 0.0;
    EXPECT_EQ(desc.keywordDouble("BZERO", v), firstUsable.hasBzero);
    if (firstUsable.hasBzero) {
      EXPECT_DOUBLE_EQ(v, firstUsable.bzero);
    }
    EXPECT_EQ(desc.keywordDouble("BSCALE", v), firstUsable.hasBscale);
    if (firstUsable.hasBscale) {
      EXPECT_DOUBLE_EQ(v, firstUsable.bscale);
    }
    // Odd offsets and bottom-up rows change the reported pattern, so it can be compared with the
    // plain BAYERPAT text only when neither applies.
    if (!firstUsable.oddBayerOffset && !firstUsable.bottomUp) {
      std::string want = firstUsable.bayerpat;
      std::transform(want.begin(), want.end(), want.begin(),
                     [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
      EXPECT_EQ(desc.cfaPattern, want.size() == 4 ? want : "");
    }

    // Comes last because it moves the cfitsio handle to another HDU and replaces its scaling.
    checkValueMapping(cf.f, chosen, h, desc.image);
  }
}

}  // namespace
}  // namespace sv
