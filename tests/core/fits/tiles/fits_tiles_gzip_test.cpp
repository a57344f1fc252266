// Gzipped FITS (.fits.gz): the stream reader, and thumbnails equal to the uncompressed file's.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/decode/decode.h"
#include "core/decode/full_frame.h"
#include "core/fits/tiles/fits_tiles.h"
#include "core/image/image_desc.h"
#include "core/io/gzip_reader.h"
#include "core/open/open_image.h"
#include "tests/support/fits_writer.h"
#include "tests/support/sample_files.h"
#include "tests/support/status_printer.h"
#include "tests/support/tiled_fits_writer.h"

namespace sv {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> frame(uint32_t w, uint32_t h) {
  test::FitsWriter f;
  f.primary(16, {w, h}).card("BZERO", 32768).str("OBJECT", "M 27");
  std::vector<uint8_t> px;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t v = (x * 131 + y * 71) % 4000 + ((x * y) % 97 == 0 ? 30000 : 0);
      px.push_back(static_cast<uint8_t>(v >> 8));
      px.push_back(static_cast<uint8_t>(v));
    }
  return f.end().data(px).bytes();
}

TEST(GzipStream, ReadsForwardAndBackward) {
  std::vector<uint8_t> raw(3 << 20);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  const std::vector<uint8_t> gz = test::gzipFile(raw);
  MemoryReader file(gz.data(), gz.size());
  uint64_t charged = 0;
  GzipStreamReader r(file, &charged);
  ASSERT_EQ(r.init(), Status::Ok);
  EXPECT_EQ(r.size(), raw.size());
  std::vector<uint8_t> got(100000);
  // Forward, with a skip; a short step back stays inside what is kept.
  for (uint64_t at :
       {uint64_t{0}, uint64_t{5000}, uint64_t{2} << 20, (uint64_t{2} << 20) - 70000}) {
    ASSERT_TRUE(r.read(at, got.data(), got.size())) << at;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), raw.begin() + static_cast<std::ptrdiff_t>(at)))
        << at;
  }
  EXPECT_EQ(r.restarts(), 1u);
  // Far behind: inflated again from the start.
  ASSERT_TRUE(r.read(100, got.data(), got.size()));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), raw.begin() + 100));
  EXPECT_EQ(r.restarts(), 2u);
  EXPECT_GE(charged, gz.size());  // the compressed bytes read count in the budget
  EXPECT_FALSE(r.read(raw.size() - 10, got.data(), 11));  // past the end
}

TEST(GzipStream, TruncatedStreamFailsToRead) {
  const std::vector<uint8_t> raw = frame(300, 200);
  std::vector<uint8_t> gz = test::gzipFile(raw);
  // Cut in the middle, keeping a trailer that claims the whole size.
  std::vector<uint8_t> cut(gz.begin(), gz.begin() + static_cast<std::ptrdiff_t>(gz.size() / 2));
  cut.insert(cut.end(), gz.end() - 8, gz.end());
  MemoryReader file(cut.data(), cut.size());
  GzipStreamReader r(file);
  ASSERT_EQ(r.init(), Status::Ok);
  std::vector<uint8_t> all(r.size());
  EXPECT_FALSE(r.read(0, all.data(), all.size()));
}

TEST(GzipStream, TrailerClaimingMoreThanDeflateCanReachIsRefused) {
  // 4 MiB of zeros inflate from about 4 KiB: near deflate's best ratio, and still read.
  const std::vector<uint8_t> zeros(4 << 20);
  std::vector<uint8_t> gz = test::gzipFile(zeros);
  {
    MemoryReader file(gz.data(), gz.size());
    GzipStreamReader r(file);
    ASSERT_EQ(r.init(), Status::Ok);
    EXPECT_EQ(r.size(), zeros.size());
  }
  // The same stream whose trailer says 384 MiB: no deflate stream of its length gets there.
  const uint32_t claim = 402653184;
  for (int i = 0; i < 4; ++i)
    gz[gz.size() - 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(claim >> (8 * i));
  ASSERT_GT(uint64_t{claim}, 1032 * gz.size() + 64);
  MemoryReader file(gz.data(), gz.size());
  GzipStreamReader r(file);
  EXPECT_EQ(r.init(), Status::Malformed);
}

Status thumbnail(const std::vector<uint8_t>& bytes, Rgb8Image& out, ImageDesc& desc,
                 uint64_t maxBytes = 0) {
  MemoryReader r(bytes.data(), bytes.size());
  if (Status s = openImage(r, desc, -1); s != Status::Ok) return s;
  DecodeOptions opts;
  Budget budget;
  budget.timeMs = 60000;
  budget.maxBytes = maxBytes;
  return decodeThumbnail(r, desc, opts, budget, out, nullptr);
}

TEST(GzipFits, ThumbnailEqualsTheUncompressedOne) {
  struct Case {
    const char* name;
    std::vector<uint8_t> plain;
  };
  std::vector<Case> cases;
  cases.push_back({"generated", frame(613, 411)});
  cases.push_back({"tile-compressed inside", test::tiledFrame("RICE_1", 16, 300, 40).bytes()});
  const fs::path sample =
      test::samplesFolder("fits") / "seestar-s50_ngc7023_10s_bayer-grbg_u16.fit";
  if (fs::exists(sample)) {
    FileReader f;
    ASSERT_TRUE(f.open(sample.c_str()));
    std::vector<char> bytes;
    ASSERT_EQ(readWhole(f, uint64_t{1} << 30, bytes), Status::Ok);
    cases.push_back({"bayer sample", std::vector<uint8_t>(bytes.begin(), bytes.end())});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rgb8Image a, b;
    ImageDesc da, db;
    ASSERT_EQ(thumbnail(c.plain, a, da), Status::Ok);
    ASSERT_EQ(thumbnail(test::gzipFile(c.plain), b, db), Status::Ok);
    EXPECT_FALSE(da.gzipped);
    EXPECT_TRUE(db.gzipped);
    EXPECT_EQ(db.keywordValue("OBJECT", ""), da.keywordValue("OBJECT", ""));
    EXPECT_EQ(db.cfaPattern, da.cfaPattern);
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    EXPECT_TRUE(a.pixels == b.pixels);
  }
}

// The viewers' full-size picture of a tile-compressed or gzipped file is the picture of
// the same image uncompressed.
Status fullFrame(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& out) {
  MemoryReader r(bytes.data(), bytes.size());
  ImageDesc desc;
  if (Status s = openImage(r, desc, -1); s != Status::Ok) return s;
  FullFrameOptions opts;
  FullFramePlan plan;
  if (Status s = planFullFrame(desc, opts, plan); s != Status::Ok) return s;
  out.assign(size_t{plan.width} * plan.height * 3, 0);
  return decodeFullFrame(r, desc, opts, plan, out.data(), size_t{plan.width} * 3);
}

TEST(GzipFits, FullFramesEqualTheUncompressedOnes) {
  const test::TiledFits tiled = test::tiledFrame("RICE_1", 16, 120, 50, 4);
  const std::vector<uint8_t> packed = tiled.bytes();
  // The same image written plainly.
  test::FitsWriter plainWriter;
  plainWriter.primary(8, {}).logical("EXTEND", true).end();
  MemoryReader pr(packed.data(), packed.size());
  ImageDesc pd;
  ASSERT_EQ(openImage(pr, pd, -1), Status::Ok);
  TiledImageReader t(pr, *pd.image.tiles, nullptr, 1 << 24);
  ASSERT_EQ(t.init(), Status::Ok);
  std::vector<uint8_t> px(t.size());
  ASSERT_TRUE(t.read(0, px.data(), px.size()));
  plainWriter.extension("IMAGE", 16, {120, 50}).str("OBJECT", "M 42").end().data(px);
  const std::vector<uint8_t> plain = plainWriter.bytes();

  std::vector<uint8_t> want, got;
  ASSERT_EQ(fullFrame(plain, want), Status::Ok);
  ASSERT_EQ(fullFrame(packed, got), Status::Ok);
  EXPECT_TRUE(got == want) << "tile-compressed";
  ASSERT_EQ(fullFrame(test::gzipFile(plain), got), Status::Ok);
  EXPECT_TRUE(got == want) << "gzipped";
  ASSERT_EQ(fullFrame(test::gzipFile(packed), got), Status::Ok);
  EXPECT_TRUE(got == want) << "tile-compressed and gzipped";
}

TEST(GzipFits, NotFitsInsideIsNotRecognized) {
  const std::vector<uint8_t> text(5000, 'x');
  const std::vector<uint8_t> gz = test::gzipFile(text);
  MemoryReader r(gz.data(), gz.size());
  ImageDesc desc;
  EXPECT_EQ(openImage(r, desc, -1), Status::NotRecognized);
}

}  // namespace
}  // namespace sv
