// XISF files written in every layout decode through openImage and decodeThumbnail.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/decode/decode.h"
#include "core/image/image_desc.h"
#include "core/open/open_image.h"
#include "tests/support/lmproj_writer.h"
#include "tests/support/sample_files.h"
#include "tests/support/xisf_writer.h"

namespace sv {
namespace {

using test::XisfImage;
using test::XisfWriter;

struct Decoded {
  Status status = Status::Malformed;
  Rgb8Image picture;
  DecodeInfo info;
};

Decoded decode(const std::vector<uint8_t>& file, DecodeOptions opts = DecodeOptions()) {
  Decoded d;
  MemoryReader r(file.data(), file.size());
  ImageDesc desc;
  if (Status s = openImage(r, desc, -1); s != Status::Ok) {
    d.status = s;
    return d;
  }
  Budget budget;
  budget.timeMs = 60000;  // far beyond what these small files need: every row is read
  d.status = decodeThumbnail(r, desc, opts, budget, d.picture, &d.info);
  return d;
}

bool isGrey(const Rgb8Image& p) {
  for (size_t i = 0; i + 2 < p.pixels.size(); i += 3)
    if (p.pixels[i] != p.pixels[i + 1] || p.pixels[i + 1] != p.pixels[i + 2]) return false;
  return true;
}

XisfImage sky(uint64_t w, uint64_t h, uint32_t c = 1) {
  return XisfImage().geometry(w, h, c).pixels16(test::skyU16(w, h, c, 7));
}

TEST(XisfDecode, EveryCompressionGivesTheSamePicture) {
  XisfWriter plain;
  plain.image(120, 90) = sky(120, 90);
  const Decoded want = decode(plain.bytes());
  ASSERT_EQ(want.status, Status::Ok);
  const auto [darkest, brightest] =
      std::minmax_element(want.picture.pixels.begin(), want.picture.pixels.end());
  ASSERT_LT(*darkest + 50, *brightest);  // a picture worth comparing

  for (const char* codec : {"zlib", "lz4", "lz4hc", "zstd"}) {
    for (bool shuffle : {false, true}) {
      for (size_t subblocks : {size_t{0}, size_t{5}}) {
        for (bool embedded : {false, true}) {
          SCOPED_TRACE(std::string(codec) + (shuffle ? "+sh" : "") + " subblocks " +
                       std::to_string(subblocks) + (embedded ? " embedded" : " attachment"));
          XisfWriter w;
          XisfImage& img = w.image(120, 90) = sky(120, 90);
          img.codec(codec, shuffle).subblocks(subblocks);
          if (embedded) img.embedded();
          const Decoded got = decode(w.bytes());
          ASSERT_EQ(got.status, Status::Ok);
          EXPECT_TRUE(got.info.fromMemory);
          EXPECT_EQ(got.picture.width, want.picture.width);
          EXPECT_EQ(got.picture.height, want.picture.height);
          EXPECT_EQ(got.picture.pixels, want.picture.pixels);
        }
      }
    }
  }
}

TEST(XisfDecode, HeaderCarriedAndBigEndianPixelsMatchAttachment) {
  XisfWriter plain;
  plain.image(40, 30, 3).colorSpace("RGB") = sky(40, 30, 3).colorSpace("RGB");
  const Decoded want = decode(plain.bytes());
  ASSERT_EQ(want.status, Status::Ok);
  EXPECT_FALSE(isGrey(want.picture));

  std::vector<XisfImage> variants;
  variants.push_back(sky(40, 30, 3).colorSpace("RGB").embedded("base64"));
  variants.push_back(sky(40, 30, 3).colorSpace("RGB").embedded("hex"));
  variants.push_back(sky(40, 30, 3).colorSpace("RGB").inlined());
  XisfImage big = XisfImage().geometry(40, 30, 3).colorSpace("RGB").byteOrder("big");
  big.pixels16(test::skyU16(40, 30, 3, 7));
  variants.push_back(big);
  // The same samples interleaved (R, G, B of each pixel together).
  const std::vector<uint16_t> planar = test::skyU16(40, 30, 3, 7);
  std::vector<uint16_t> normal(planar.size());
  for (size_t i = 0; i < 40 * 30; ++i)
    for (size_t c = 0; c < 3; ++c) normal[i * 3 + c] = planar[c * 40 * 30 + i];
  variants.push_back(
      XisfImage().geometry(40, 30, 3).colorSpace("RGB").pixelStorage("Normal").pixels16(normal));
  variants.push_back(XisfImage(variants.back()).codec("zstd", true).embedded());

  for (size_t i = 0; i < variants.size(); ++i) {
    SCOPED_TRACE(i);
    XisfWriter w;
    w.image(1, 1) = variants[i];
    const Decoded got = decode(w.bytes());
    ASSERT_EQ(got.status, Status::Ok);
    EXPECT_EQ(got.picture.pixels, want.picture.pixels);
  }
}

TEST(XisfDecode, UsesOrSkipsEmbeddedThumbnail) {
  // The thumbnail is flat mid-grey, the image a sky: the pictures tell which was read.
  auto thumb = [](uint64_t w, uint64_t h) {
    std::vector<uint8_t> px(w * h);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(100 + (i * 37) % 50);
    return XisfImage().geometry(w, h, 1).format("UInt8").pixels(px);
  };
  XisfImage broken = thumb(300, 200).codec("lz4").embedded();
  broken.compressionText = "zstd:60000";  // lz4 bytes declared as zstd: cannot be read
  DecodeOptions forced;
  forced.forceThumbnail = true;
  DecodeOptions refused;
  refused.allowThumbnail = false;
  struct Case {
    const char* what;
    XisfImage thumbnail;
    DecodeOptions opts;
    bool used;
  };
  const Case cases[] = {
      {"300 x 200 for 256", thumb(300, 200), DecodeOptions(), true},
      {"200 x 150 for 256", thumb(200, 150), DecodeOptions(), false},
      {"200 x 150 forced", thumb(200, 150), forced, true},
      {"not allowed", thumb(300, 200), refused, false},
      {"embedded, zstd", thumb(300, 200).codec("zstd").embedded(), DecodeOptions(), true},
      {"embedded, lz4 on the Image element", thumb(300, 200).codec("lz4").embedded("hex", false),
       DecodeOptions(), true},
      {"unreadable: the main image instead", broken, DecodeOptions(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XisfWriter w;
    w.image(1, 1) = sky(400, 300).thumbnail(c.thumbnail);
    const Decoded got = decode(w.bytes(), c.opts);
    ASSERT_EQ(got.status, Status::Ok);
    EXPECT_EQ(got.info.usedThumbnail, c.used);
    EXPECT_EQ(got.info.srcWidth, c.used ? c.thumbnail.width : 400u);
  }
}

TEST(XisfDecode, ColorFilterImageComesOutInColour) {
  constexpr uint64_t kW = 96, kH = 64;
  std::vector<uint16_t> mosaic = test::skyU16(kW, kH, 1, 3);
  for (uint64_t y = 0; y < kH; ++y)
    for (uint64_t x = 0; x < kW; ++x) {
      uint16_t& v = mosaic[y * kW + x];
      if (y % 2 == 0 && x % 2 == 0) v = static_cast<uint16_t>(v + 3000);  // R of RGGB
    }
  XisfWriter withCfa;
  withCfa.image(kW, kH) =
      XisfImage().geometry(kW, kH, 1).pixels16(mosaic).cfa("rggb").codec("zstd", true);
  const Decoded colour = decode(withCfa.bytes());
  ASSERT_EQ(colour.status, Status::Ok);
  EXPECT_TRUE(colour.info.cfa);
  EXPECT_FALSE(isGrey(colour.picture));

  XisfWriter without;
  without.image(kW, kH) = XisfImage().geometry(kW, kH, 1).pixels16(mosaic);
  const Decoded grey = decode(without.bytes());
  ASSERT_EQ(grey.status, Status::Ok);
  EXPECT_TRUE(isGrey(grey.picture));
}

TEST(XisfDecode, ProjectFileDecodesLikeItsImage) {
  XisfWriter xw;
  xw.image(64, 48) = sky(64, 48).codec("lz4hc", true);
  const std::vector<uint8_t> xisf = xw.bytes();
  const Decoded want = decode(xisf);
  ASSERT_EQ(want.status, Status::Ok);

  XisfWriter attached;
  attached.image(64, 48) = sky(64, 48);
  for (const std::vector<uint8_t>& inner : {xisf, attached.bytes()}) {
    test::LmProjWriter w;
    w.manifest("role.source=m\nimage.0.id=x\nimage.1.id=m\n").second(std::vector<uint8_t>(33, 1));
    w.image(std::vector<uint8_t>(5, 0)).image(inner);
    const Decoded got = decode(w.bytes());
    ASSERT_EQ(got.status, Status::Ok);
    EXPECT_EQ(got.picture.pixels, want.picture.pixels);
  }
}

// Several real files are format fixtures holding one constant value (1.0, 255, 32768 or
// 42): their picture must be flat at that level. Every other file must show its sky,
// except through a stored thumbnail that is itself black.
TEST(XisfDecode, RealSamplesShowTheirPixels) {
  const std::filesystem::path dir = std::filesystem::path(SV_SHARED_SAMPLES) / "xisf";
  SV_SKIP_WITHOUT_SAMPLES(!std::filesystem::is_directory(dir), "no sample folder at " << dir);
  struct Flat {
    const char* file;
    int level;  // the constant sample value on the 0..255 scale
  };
  const Flat flats[] = {
      {"pi186_xisf-image-gray-256x256-float-32bits.xisf", 255},
      {"pi186_xisf-image-rgb-256x256-8bits-compressed.xisf", 255},
      {"pi193_200x150-u16-zstd-shuffle-process-history-display-function-icc-sha1.xisf", 128},
      {"pi193_400x300-f32.xisf", 128},
      {"pi193_400x300-u16.xisf", 128},
      {"pi193_40x30-u16-embedded.xisf", 128},
      {"pi193_400x300-u16-lz4-shuffle.xisf", 0},
      {"pi193_400x300-u16-lz4hc.xisf", 0},
      {"pi193_400x300-u16-sha256.xisf", 0},
      {"pi193_400x300-u16-zlib-shuffle.xisf", 0},
      {"pi193_400x300-u16-zstd-shuffle.xisf", 0},
  };
  const std::string blackThumbnail =
      "pi_libxisf-test_8x10_lz4-sh-embedded.xisf";  // all 128000 bytes 0
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".xisf") continue;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const Flat* flat = nullptr;
    for (const Flat& f : flats) flat = name == f.file ? &f : flat;
    FileReader r;
    ASSERT_TRUE(r.open(entry.path().c_str()));
    ImageDesc desc;
    ASSERT_EQ(openImage(r, desc, -1), Status::Ok);
    for (bool thumbnails : {true, false}) {
      SCOPED_TRACE(thumbnails ? "thumbnail allowed" : "main image");
      DecodeOptions opts;
      opts.allowThumbnail = thumbnails;
      Budget budget;
      budget.timeMs = 60000;
      Rgb8Image picture;
      DecodeInfo info;
      ASSERT_EQ(decodeThumbnail(r, desc, opts, budget, picture, &info), Status::Ok);
      ASSERT_FALSE(picture.pixels.empty());
      const auto [lo, hi] = std::minmax_element(picture.pixels.begin(), picture.pixels.end());
      if (name == blackThumbnail && info.usedThumbnail) {
        EXPECT_EQ(*hi, 0);
      } else if (flat == nullptr) {
        EXPECT_GT(*hi, 16) << "black picture";
        EXPECT_LT(*lo, *hi) << "flat picture";
      } else {
        EXPECT_EQ(*lo, *hi) << "a constant image shows structure";
        // PixInsight's own thumbnails of these fixtures use their display levels.
        if (!info.usedThumbnail) {
          EXPECT_NEAR(*lo, flat->level, 1);
        }
      }
    }
  }
}

// A shuffled block is read straight from its byte planes, so the item size need not be the
// sample size and a partial last item must stay where it is.
TEST(XisfDecode, ShuffledBlocksOfAnyItemSizeMatchPlainPixels) {
  struct Case {
    const char* what;
    uint64_t w, h;
    uint32_t c;
    const char* colorSpace;
    uint32_t item;
    bool mosaic;
  };
  const Case cases[] = {
      {"item 3 over 16-bit samples, one byte left over", 31, 17, 1, "", 3, false},
      {"item 4 over 16-bit samples, two bytes left over", 31, 17, 1, "", 4, false},
      {"planar RGB, item 2", 31, 17, 3, "RGB", 2, false},
      {"colour-filter mosaic, item 2", 32, 18, 1, "", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto image = [&] {
      XisfImage img = sky(c.w, c.h, c.c);
      if (*c.colorSpace) img.colorSpace(c.colorSpace);
      if (c.mosaic) img.cfa("RGGB");
      return img;
    };
    XisfWriter plain;
    plain.image(c.w, c.h, c.c) = image();
    XisfWriter packed;
    packed.image(c.w, c.h, c.c) = image().codec("zstd", true, c.item);
    const Decoded want = decode(plain.bytes()), got = decode(packed.bytes());
    ASSERT_EQ(want.status, Status::Ok);
    ASSERT_EQ(got.status, Status::Ok);
    EXPECT_TRUE(got.info.fromMemory);
    EXPECT_EQ(got.info.cfa, c.mosaic);
    EXPECT_EQ(got.picture.width, want.picture.width);
    EXPECT_EQ(got.picture.pixels, want.picture.pixels);
  }
}

}  // namespace
}  // namespace sv
