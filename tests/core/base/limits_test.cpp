#include "core/base/limits.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "core/fits/fits.h"
#include "core/image/image_desc.h"
#include "core/io/block_decompress.h"
#include "core/open/open_image.h"
#include "core/xisf/xisf.h"
#include "tests/support/fits_writer.h"
#include "tests/support/xisf_writer.h"

namespace sv {
namespace {

using test::FitsWriter;
using test::XisfWriter;

std::vector<uint8_t> fitsImage(uint64_t width, uint64_t height, int extraKeywords) {
  FitsWriter w;
  w.primary(16, {width, height});
  for (int i = 0; i < extraKeywords; ++i) w.card("KEY" + std::to_string(i), i);
  w.end().zeros(width * height * 2);
  return w.bytes();
}

std::vector<uint8_t> xisfImage(uint64_t width, uint64_t height) {
  XisfWriter w;
  w.image(width, height, 1)
      .sky()
      .keyword("EXPTIME", "30")
      .keyword("GAIN", "100")
      .keyword("OFFSET", "10");
  return w.bytes();
}

uint32_t xisfHeaderLength(const std::vector<uint8_t>& file) {
  return static_cast<uint32_t>(file[8]) | static_cast<uint32_t>(file[9]) << 8 |
         static_cast<uint32_t>(file[10]) << 16 | static_cast<uint32_t>(file[11]) << 24;
}

// A caller (a test, a fuzz target) tightens the readers through the record alone, each
// limit holding at N and failing at N + 1; the defaults read all of these files.
TEST(Limits, CallersTightenTheHeaderReaders) {
  const auto fits = fitsImage(64, 48, 0);
  const auto longFits = fitsImage(8, 8, 40);  // 46 cards: two header blocks
  const auto xisf = xisfImage(6, 4);
  const uint32_t xisfHeader = xisfHeaderLength(xisf);
  struct Case {
    const char* what;
    const std::vector<uint8_t>* file;
    void (*tighten)(Limits&, uint32_t xisfHeader);
    Status want;
    size_t keywords;  // kept when the header was read (FITS keeps its structural cards too)
  };
  const Case cases[] = {
      {"FITS side at the limit", &fits, [](Limits& l, uint32_t) { l.maxImageSide = 64; },
       Status::Ok, 5},
      {"FITS side over it", &fits, [](Limits& l, uint32_t) { l.maxImageSide = 63; },
       Status::Unsupported, 0},
      {"FITS header blocks at the limit", &longFits,
       [](Limits& l, uint32_t) { l.maxHeaderBlocks = 2; }, Status::Ok, 45},
      {"FITS header blocks over it", &longFits, [](Limits& l, uint32_t) { l.maxHeaderBlocks = 1; },
       Status::ResourceLimit, 0},
      {"FITS keywords cut", &longFits, [](Limits& l, uint32_t) { l.maxKeywords = 5; }, Status::Ok,
       5},
      {"XISF side at the limit", &xisf, [](Limits& l, uint32_t) { l.maxImageSide = 6; }, Status::Ok,
       3},
      {"XISF side over it", &xisf, [](Limits& l, uint32_t) { l.maxImageSide = 5; },
       Status::Unsupported, 0},
      {"XISF header at the limit", &xisf, [](Limits& l, uint32_t n) { l.maxXisfHeaderBytes = n; },
       Status::Ok, 3},
      {"XISF header over it", &xisf, [](Limits& l, uint32_t n) { l.maxXisfHeaderBytes = n - 1; },
       Status::ResourceLimit, 0},
      {"XISF keywords cut", &xisf, [](Limits& l, uint32_t) { l.maxKeywords = 2; }, Status::Ok, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryReader r(c.file->data(), c.file->size());
    ImageDesc desc;
    ASSERT_EQ(openImage(r, desc, -1), Status::Ok);  // the defaults
    Limits limits;
    c.tighten(limits, xisfHeader);
    ASSERT_EQ(openImage(r, desc, -1, limits), c.want);
    if (c.want == Status::Ok) {
      EXPECT_EQ(desc.keywords.size(), c.keywords);
    }
  }
}

// Block decompression takes the same record: its size bound at N and N + 1, and a
// sub-block table longer than the readers accept.
TEST(Limits, CallersTightenBlockDecompression) {
  const std::vector<uint8_t> raw(5000, 7);
  std::vector<uint8_t> packed(compressBound(static_cast<uLong>(raw.size())));
  uLongf packedLen = static_cast<uLongf>(packed.size());
  ASSERT_EQ(compress2(packed.data(), &packedLen, raw.data(), static_cast<uLong>(raw.size()), 6),
            Z_OK);
  packed.resize(packedLen);
  BlockRef block;
  block.codec = Codec::Zlib;
  block.uncompressedSize = raw.size();
  std::vector<uint8_t> out;

  Limits limits;
  limits.maxBlockBytes = raw.size();
  ASSERT_EQ(decompressBlock(packed.data(), packed.size(), block, out, limits), Status::Ok);
  EXPECT_EQ(out, raw);
  limits.maxBlockBytes = raw.size() - 1;
  EXPECT_EQ(decompressBlock(packed.data(), packed.size(), block, out, limits),
            Status::ResourceLimit);

  block.subblocks = {{packed.size(), raw.size()}};
  limits = Limits();
  out.clear();
  ASSERT_EQ(decompressBlock(packed.data(), packed.size(), block, out, limits), Status::Ok);
  limits.maxSubblocks = 0;
  out.clear();
  EXPECT_EQ(decompressBlock(packed.data(), packed.size(), block, out, limits),
            Status::ResourceLimit);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace sv
