#include "core/ser/ser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/failure.h"
#include "core/decode/decode.h"
#include "core/decode/full_frame.h"
#include "core/details/metadata.h"
#include "core/open/open_image.h"
#include "tests/support/counting_reader.h"
#include "tests/support/ser_writer.h"

namespace sv {
namespace {

using test::SerWriter;

// 2026-08-15T21:30:00 UTC in 100 ns ticks since 0001-01-01.
constexpr uint64_t kStartTicks = 639'224'262'000'000'000ull;

Budget everyRow() {
  Budget b;
  b.timeMs = 600000;
  return b;
}

struct Picture {
  Status status = Status::Malformed;
  Rgb8Image image;
  const uint8_t* px(uint32_t x, uint32_t y) const {
    return image.pixels.data() + (size_t{y} * image.width + x) * 3;
  }
};

Picture thumbnailOf(const std::vector<uint8_t>& file, uint32_t maxSize = 256) {
  Picture p;
  MemoryReader r(file.data(), file.size());
  ImageDesc desc;
  p.status = openImage(r, desc, -1);
  if (p.status != Status::Ok) return p;
  DecodeOptions opts;
  opts.maxSize = maxSize;
  Budget budget = everyRow();
  p.status = decodeThumbnail(r, desc, opts, budget, p.image, nullptr);
  return p;
}

// Each frame's samples tell its index, so a test can see which frame was shown.
SerWriter::Sample frameIndex(uint32_t scale) {
  return [scale](uint64_t f, uint32_t, uint32_t, uint32_t) {
    return static_cast<uint32_t>(f * scale);
  };
}

TEST(SerHeader, ReadsTheHeaderTextsAndTheMiddleFrame) {
  const auto file = SerWriter(6, 4, 8)
                        .frames(7)
                        .text("A. Observer", "ZWO ASI462MC", "C11 EdgeHD")
                        .utc(kStartTicks)
                        .samples(frameIndex(10))
                        .bytes();
  MemoryReader r(file.data(), file.size());
  ASSERT_TRUE(looksLikeSer(r));
  ImageDesc desc;
  ASSERT_EQ(openImage(r, desc, -1), Status::Ok);
  EXPECT_EQ(desc.container, Container::Ser);
  EXPECT_EQ(desc.image.width, 6u);
  EXPECT_EQ(desc.image.height, 4u);
  EXPECT_EQ(desc.image.channels, 1u);
  EXPECT_EQ(desc.image.sampleFormat, SampleFormat::UInt8);
  EXPECT_EQ(desc.frames.count, 7u);
  EXPECT_EQ(desc.frames.shown, 3u);
  EXPECT_EQ(desc.image.position, 178u + 3 * 24);
  EXPECT_EQ(desc.image.size, 24u);
  EXPECT_TRUE(desc.cfaPattern.empty());
  EXPECT_EQ(desc.keywordValue("OBSERVER", ""), "A. Observer");
  EXPECT_EQ(desc.keywordValue("INSTRUME", ""), "ZWO ASI462MC");
  EXPECT_EQ(desc.keywordValue("TELESCOP", ""), "C11 EdgeHD");
  EXPECT_EQ(desc.keywordValue("DATE-OBS", ""), "2026-08-15T21:30:00.000");
  EXPECT_FALSE(desc.frames.timed);
}

TEST(SerHeader, RefusesHostileHeadersWithTheirReasons) {
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    Status want;
    const char* reason;
  };
  std::vector<uint8_t> shortOfAFrame = SerWriter(8, 8, 16).bytes();
  shortOfAFrame.resize(shortOfAFrame.size() - 1);
  const Case cases[] = {
      {"width 0", SerWriter(0, 8, 8).bytes(), Status::Malformed, "the frames are 0 x 8 pixels"},
      {"height 0", SerWriter(8, 0, 8).bytes(), Status::Malformed, "the frames are 8 x 0 pixels"},
      {"frames past 2^64 bytes",
       SerWriter(100000, 100000, 16).color(100).frames(0).declaredFrames(4000000000u).bytes(),
       Status::ResourceLimit, "4000000000 frames of 60000000000 bytes pass 2^64 bytes"},
      {"shorter than one frame", shortOfAFrame, Status::Truncated,
       "the file ends at byte 305, before its first frame ends at byte 306"},
      {"no frame at all", SerWriter(8, 8, 8).frames(0).bytes(), Status::Truncated,
       "the file ends at byte 178, before its first frame ends at byte 242"},
      {"side beyond the limits", SerWriter(100001, 1, 8).frames(0).bytes(), Status::ResourceLimit,
       "frames of 100001 x 1 pixels are beyond Skyvane's limits"},
      {"depth 0", SerWriter(8, 8, 0).bytes(), Status::Unsupported,
       "a pixel depth of 0 bits is not one SER files use"},
      {"depth 17", SerWriter(8, 8, 17).bytes(), Status::Unsupported,
       "a pixel depth of 17 bits is not one SER files use"},
      {"unknown colour", SerWriter(8, 8, 8).color(7).bytes(), Status::Unsupported,
       "ColorID 7 is not a SER colour layout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryReader r(c.file.data(), c.file.size());
    ImageDesc desc;
    clearFailure();
    const Status s = openImage(r, desc, -1);
    EXPECT_EQ(s, c.want);
    EXPECT_STREQ(failureReason(s), c.reason);
  }
}

// Every prefix in a heap copy of exactly its size, so that an over-read trips ASan: the
// header alone fails, and from the first whole frame on, the whole frames are read.
TEST(SerHeader, EveryPrefixIsReadUpToItsLastWholeFrame) {
  const SerWriter writer =
      SerWriter(5, 3, 12).frames(4).trailer(kStartTicks, 200000).samples(frameIndex(1000));
  const auto file = writer.bytes();
  const uint64_t frameBytes = writer.frameBytes();
  for (size_t n = 0; n <= file.size(); ++n) {
    SCOPED_TRACE(n);
    std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
    if (n) memcpy(copy.get(), file.data(), n);
    MemoryReader r(copy.get(), n);
    ImageDesc desc;
    const Status s = openImage(r, desc, -1);
    if (n < 178 + frameBytes) {
      EXPECT_NE(s, Status::Ok);
      continue;
    }
    ASSERT_EQ(s, Status::Ok);
    const uint64_t whole = std::min<uint64_t>((n - 178) / frameBytes, 4);
    EXPECT_EQ(desc.frames.count, whole);
    EXPECT_EQ(desc.frames.cutShort, whole < 4);
    EXPECT_EQ(desc.frames.shown, whole / 2);
    EXPECT_EQ(desc.frames.timed, n == file.size());
  }
}

TEST(SerHeader, ACaptureCutShortShowsTheMiddleOfWhatItHolds) {
  auto file = SerWriter(8, 8, 8).frames(5).declaredFrames(1000).samples(frameIndex(40)).bytes();
  file.resize(file.size() - 10);  // the fifth frame is not whole
  const Picture p = thumbnailOf(file);
  ASSERT_EQ(p.status, Status::Ok);
  // Of four whole frames the third (index 2) is shown: its samples are 80.
  EXPECT_EQ(p.px(3, 3)[0], 80);
}

TEST(SerHeader, TheTrailerGivesDurationAndFrameRateFromSixteenBytes) {
  // 1001 frames at 50 per second: 20 s from the first to the last.
  const SerWriter writer = SerWriter(4, 4, 8).frames(1001).trailer(kStartTicks, 200000);
  const auto file = writer.bytes();
  MemoryReader inner(file.data(), file.size());
  test::CountingReader r(inner);
  ImageDesc desc;
  ASSERT_EQ(openImage(r, desc, -1), Status::Ok);
  const Metadata md = extractMetadata(desc);
  ASSERT_TRUE(md.frames.has);
  EXPECT_EQ(md.frames.value, 1001u);
  ASSERT_TRUE(md.duration.has);
  EXPECT_DOUBLE_EQ(md.duration.value, 20.0);
  ASSERT_TRUE(md.frameRate.has);
  EXPECT_DOUBLE_EQ(md.frameRate.value, 50.0);
  // Of the trailer only the first and last timestamps were read.
  const uint64_t trailerAt = 178 + 1001 * writer.frameBytes();
  uint64_t trailerBytes = 0;
  for (const auto& [offset, len] : r.reads)
    if (offset + len > trailerAt) trailerBytes += len;
  EXPECT_EQ(trailerBytes, 16u);
}

// A 40 GB capture costs what a 40 MB one does: the header, one frame, two timestamps. A
// frame the limits let the header keep is read once, for judging its samples and drawing
// it; a larger one is judged, then read again. Either way the picture is the same.
TEST(SerHeader, OpeningAndDrawingReadOnlyTheHeaderAndTheShownFrame) {
  const SerWriter writer =
      SerWriter(16, 12, 16).frames(9).trailer(kStartTicks, 100000).samples(frameIndex(3000));
  const auto file = writer.bytes();
  const uint64_t frameBytes = writer.frameBytes();
  const uint64_t shownAt = 178 + 4 * frameBytes, trailerAt = 178 + 9 * frameBytes;
  struct Case {
    const char* what;
    bool fullFrame;
    uint64_t heldLimit;
    uint64_t framesRead;
  };
  const Case cases[] = {
      {"thumbnail, the default limit", false, Limits().maxHeldFrameBytes, 1},
      {"thumbnail, a limit of one frame", false, frameBytes, 1},
      {"thumbnail, a limit below the frame", false, frameBytes - 1, 2},
      {"full frame, the default limit", true, Limits().maxHeldFrameBytes, 1},
      // The stretch is measured from the rows before they are drawn.
      {"full frame, a limit below the frame", true, frameBytes - 1, 3},
  };
  std::vector<uint8_t> thumbnail, fullFrame;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryReader inner(file.data(), file.size());
    test::CountingReader r(inner);
    Limits limits;
    limits.maxHeldFrameBytes = c.heldLimit;
    ImageDesc desc;
    ASSERT_EQ(openImage(r, desc, -1, limits), Status::Ok);
    std::vector<uint8_t> pixels;
    if (c.fullFrame) {
      FullFrameOptions opts;
      FullFramePlan plan;
      ASSERT_EQ(planFullFrame(desc, opts, plan), Status::Ok);
      pixels.resize(size_t{plan.width} * plan.height * 3);
      ASSERT_EQ(decodeFullFrame(r, desc, opts, plan, pixels.data(), size_t{plan.width} * 3),
                Status::Ok);
    } else {
      DecodeOptions opts;
      Budget budget = everyRow();
      Rgb8Image out;
      ASSERT_EQ(decodeThumbnail(r, desc, opts, budget, out, nullptr), Status::Ok);
      pixels = out.pixels;
    }
    uint64_t shownBytes = 0;
    for (const auto& [offset, len] : r.reads) {
      SCOPED_TRACE(offset);
      const bool header = offset + len <= 178;
      const bool shown = offset >= shownAt && offset + len <= shownAt + frameBytes;
      const bool trailer = offset >= trailerAt;
      EXPECT_TRUE(header || shown || trailer);
      if (shown) shownBytes += len;
    }
    EXPECT_EQ(shownBytes, c.framesRead * frameBytes);
    ASSERT_FALSE(pixels.empty());
    EXPECT_EQ(pixels[0], static_cast<uint8_t>(12000 * 255 / 65535.0 + 0.5));
    std::vector<uint8_t>& first = c.fullFrame ? fullFrame : thumbnail;
    if (first.empty())
      first = pixels;
    else
      EXPECT_EQ(pixels, first);
  }
}

// Values as 16-bit samples, big or little endian, with either flag. Little-endian unless
// the samples clearly say otherwise: a noisy sky read in the wrong order jumps by hundreds,
// and only one order keeps them within a stated depth; a clean capture (a red disk on a
// black sky, no noise) has no such evidence and stays little-endian.
TEST(SerSamples, ByteOrderIsLittleEndianUnlessTheSamplesClearlySayOtherwise) {
  const auto sky = [](uint64_t, uint32_t x, uint32_t y, uint32_t) {
    return 2000u + 37u * ((x * 7 + y * 13) % 11) + 100u * x;  // a gradient with some noise
  };
  // RGGB cells inside a disk: red 40000, greens 20000, blue 5000; the sky is 0.
  const auto disk = [](uint64_t, uint32_t x, uint32_t y, uint32_t) {
    const int dx = static_cast<int>(x) - 24, dy = static_cast<int>(y) - 16;
    if (dx * dx + dy * dy > 100) return 0u;
    return (y % 2 == 0) ? (x % 2 == 0 ? 40000u : 20000u) : (x % 2 == 0 ? 20000u : 5000u);
  };
  const auto disk12 = [disk](uint64_t f, uint32_t x, uint32_t y, uint32_t p) {
    return disk(f, x, y, p) / 16u;  // within 12 bits
  };
  using Samples = std::function<uint32_t(uint64_t, uint32_t, uint32_t, uint32_t)>;
  struct Case {
    const char* what;
    Samples samples;
    uint32_t depth;
    bool bigEndian;
    uint32_t flag;
  };
  const Case cases[] = {
      {"noisy sky, little endian, flag 0 (most writers)", sky, 16, false, 0},
      {"noisy sky, little endian, flag 1", sky, 16, false, 1},
      {"noisy sky, big endian, flag 0", sky, 16, true, 0},
      {"noisy sky, big endian, flag 1", sky, 16, true, 1},
      {"clean disk, little endian, flag 0", disk, 16, false, 0},
      {"clean disk, little endian, flag 1", disk, 16, false, 1},
      {"clean 12-bit disk, big endian, flag 0", disk12, 12, true, 0},
      {"clean 12-bit disk, little endian, flag 0", disk12, 12, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = SerWriter(48, 32, c.depth)
                          .color(8)
                          .bigEndianSamples(c.bigEndian)
                          .endianFlag(c.flag)
                          .samples(c.samples)
                          .bytes();
    MemoryReader r(file.data(), file.size());
    ImageDesc desc;
    ASSERT_EQ(openImage(r, desc, -1), Status::Ok);
    EXPECT_EQ(desc.image.byteOrder, c.bigEndian ? 1u : 0u);
  }
}

// The judge's sums and maxima are those of the plain per-sample definition, for rows that
// end inside a vector, rows shorter than one, every stride, and rows long enough that the
// wide sums must be emptied on the way.
TEST(SerSamples, TheJudgeSumsEverySampleOfEveryRow) {
  struct Case {
    const char* what;
    uint64_t samples;
    uint32_t stride;
    bool extremes;  // samples of 0 and 65535 only: the largest differences
  };
  const Case cases[] = {
      {"one sample", 1, 1, false},
      {"shorter than a vector", 7, 2, false},
      {"one vector", 8, 1, false},
      {"a vector and a bit", 9, 3, false},
      {"a stride past the row", 2, 3, false},
      {"a Bayer row", 4143, 2, false},
      {"an RGB row", 3 * 1001, 3, false},
      {"the largest differences over a long row", 600003, 1, true},
      {"the largest differences, a mosaic", 600001, 2, true},
  };
  uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> row(2 * c.samples);
    for (uint64_t i = 0; i < c.samples; ++i) {
      const uint32_t v = c.extremes ? ((i / c.stride) % 2 ? 65535u : 0u) : next() & 0xffff;
      row[2 * i] = static_cast<uint8_t>(v);
      row[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    uint64_t stepLittle = 0, stepBig = 0;
    uint32_t maxLittle = 0, maxBig = 0;
    for (int pass = 0; pass < 2; ++pass)  // a second row adds to the first
      for (uint64_t i = 0; i < c.samples; ++i) {
        const uint32_t l = row[2 * i] | row[2 * i + 1] << 8, b = row[2 * i] << 8 | row[2 * i + 1];
        maxLittle = std::max(maxLittle, l);
        maxBig = std::max(maxBig, b);
        if (i < c.stride) continue;
        const uint32_t l0 = row[2 * (i - c.stride)] | row[2 * (i - c.stride) + 1] << 8;
        const uint32_t b0 = row[2 * (i - c.stride)] << 8 | row[2 * (i - c.stride) + 1];
        stepLittle += l > l0 ? l - l0 : l0 - l;
        stepBig += b > b0 ? b - b0 : b0 - b;
      }
    SerSampleJudge judge(c.stride);
    judge.addRow16(row.data(), c.samples);
    judge.addRow16(row.data(), c.samples);
    EXPECT_EQ(judge.stepLittle(), stepLittle);
    EXPECT_EQ(judge.stepBig(), stepBig);
    EXPECT_EQ(judge.maxLittle(), maxLittle);
    EXPECT_EQ(judge.maxBig(), maxBig);
  }
}

TEST(SerSamples, DepthIsCheckedAgainstTheSamples) {
  struct Case {
    const char* what;
    uint32_t stated, largest, want;
  };
  const Case cases[] = {
      {"12-bit data marked 16", 16, 4095, 12},  {"16-bit data marked 16", 16, 4096, 16},
      {"12-bit data marked 10", 10, 4000, 12},  {"14-bit data marked 12", 12, 16383, 14},
      {"16-bit data marked 14", 14, 40000, 16}, {"a dim 12-bit frame", 12, 900, 12},
      {"8-bit data marked 6", 6, 255, 8},       {"8-bit data", 8, 200, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t largest = c.largest;
    const auto file = SerWriter(8, 8, c.stated)
                          .samples([largest](uint64_t, uint32_t x, uint32_t y, uint32_t) {
                            return x == 5 && y == 6 ? largest : largest / 3 + x;
                          })
                          .bytes();
    MemoryReader r(file.data(), file.size());
    ImageDesc desc;
    ASSERT_EQ(openImage(r, desc, -1), Status::Ok);
    EXPECT_EQ(desc.frames.depth, c.want);
    // The largest sample of the depth is full white.
    EXPECT_FLOAT_EQ(desc.image.scale * static_cast<float>((1u << c.want) - 1), 1.0f);
  }
}

// A planet as the capture program shows it: a bright disk on a black sky, linear over
// the samples' full scale. A stretch would lift the sky to grey and burn the disk out.
TEST(SerPicture, ADiskOnABlackSkyStaysADiskOnBlack) {
  const auto disk = [](uint64_t, uint32_t x, uint32_t y, uint32_t) {
    const int dx = static_cast<int>(x) - 64, dy = static_cast<int>(y) - 48;
    const uint32_t noise = (x * 31 + y * 17) % 7;
    if (dx * dx + dy * dy < 30 * 30) return 2600u + 10 * noise;  // about 63 % of 12 bits
    return 40u + noise;
  };
  const auto file = SerWriter(128, 96, 12).frames(3).samples(disk).bytes();
  const Picture p = thumbnailOf(file, 128);
  ASSERT_EQ(p.status, Status::Ok);
  ASSERT_EQ(p.image.width, 128u);
  const uint8_t* centre = p.px(64, 48);
  const uint8_t* sky = p.px(5, 5);
  EXPECT_NEAR(centre[0], 2600.0 * 255 / 4095, 2.0);  // the centre's noise term is 0
  EXPECT_LE(sky[0], 3);
  EXPECT_EQ(centre[0], centre[1]);
  EXPECT_EQ(centre[0], centre[2]);
}

// Each layout of a red scene: a Bayer mosaic with red at its red sites, RGB and BGR with the
// red sample where each stores it.
TEST(SerPicture, BayerRgbAndBgrFramesAreInColour) {
  struct Case {
    const char* what;
    uint32_t color;
    const char* pattern;  // for a mosaic
  };
  const Case cases[] = {
      {"RGGB", 8, "RGGB"},  {"GRBG", 9, "GRBG"},   {"GBRG", 10, "GBRG"},
      {"BGGR", 11, "BGGR"}, {"RGB", 100, nullptr}, {"BGR", 101, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string pattern = c.pattern ? c.pattern : "";
    const uint32_t color = c.color;
    const auto red = [pattern, color](uint64_t, uint32_t x, uint32_t y, uint32_t p) -> uint32_t {
      const uint32_t high = 3000 + (x + y) % 5, low = 200 + (x * 3 + y) % 5;
      if (!pattern.empty()) return pattern[(y % 2) * 2 + x % 2] == 'R' ? high : low;
      const uint32_t redPlane = color == 101 ? 2 : 0;
      return p == redPlane ? high : low;
    };
    const auto file = SerWriter(32, 24, 12).color(c.color).samples(red).bytes();
    MemoryReader r(file.data(), file.size());
    ImageDesc desc;
    ASSERT_EQ(openImage(r, desc, -1), Status::Ok);
    EXPECT_EQ(desc.frames.colour, c.what);
    const Picture p = thumbnailOf(file);
    ASSERT_EQ(p.status, Status::Ok);
    const uint8_t* px = p.px(p.image.width / 2, p.image.height / 2);
    EXPECT_GT(px[0], 150);
    EXPECT_LT(px[1], 30);
    EXPECT_LT(px[2], 30);
  }
}

// The viewers' full frame shows the same colours and the same linear levels.
TEST(SerPicture, TheFullFrameMatchesTheThumbnailLevels) {
  const auto bgr = [](uint64_t, uint32_t x, uint32_t, uint32_t p) -> uint32_t {
    return p == 0 ? 60u * x : p == 2 ? 255u - 60u * x : 128u;
  };
  const auto file = SerWriter(4, 2, 8).color(101).samples(bgr).bytes();
  MemoryReader r(file.data(), file.size());
  ImageDesc desc;
  ASSERT_EQ(openImage(r, desc, -1), Status::Ok);
  FullFrameOptions opts;
  FullFramePlan plan;
  ASSERT_EQ(planFullFrame(desc, opts, plan), Status::Ok);
  std::vector<uint8_t> pixels(size_t{plan.width} * plan.height * 3);
  ASSERT_EQ(decodeFullFrame(r, desc, opts, plan, pixels.data(), size_t{plan.width} * 3),
            Status::Ok);
  for (uint32_t x = 0; x < 4; ++x) {
    SCOPED_TRACE(x);
    EXPECT_EQ(pixels[3 * x], 255 - 60 * x);  // red was stored last
    EXPECT_EQ(pixels[3 * x + 1], 128);
    EXPECT_EQ(pixels[3 * x + 2], 60 * x);
  }
}

TEST(SerDetails, TheSidebarFiguresComeFromHeaderAndTrailer) {
  const auto file = SerWriter(64, 48, 10)
                        .color(9)
                        .frames(31)
                        .text("Observer", "QHY5III462C", "Mak 180")
                        .utc(kStartTicks + 5000000)
                        .trailer(kStartTicks, 333333)
                        .bytes();
  MemoryReader r(file.data(), file.size());
  ImageDesc desc;
  ASSERT_EQ(openImage(r, desc, -1), Status::Ok);
  const Metadata md = extractMetadata(desc);
  EXPECT_EQ(md.container, "SER");
  EXPECT_EQ(md.frames.value, 31u);
  EXPECT_EQ(md.shownFrame.value, 16u);
  EXPECT_NEAR(md.duration.value, 0.999999, 1e-9);  // 30 steps of 33.3333 ms
  EXPECT_NEAR(md.frameRate.value, 30.0, 1e-3);
  EXPECT_EQ(md.dateObs.value, "2026-08-15T21:30:00.500");
  EXPECT_EQ(md.session.value, "2026-08-15");
  EXPECT_EQ(md.camera.value, "QHY5III462C");
  EXPECT_EQ(md.telescope.value, "Mak 180");
  EXPECT_EQ(md.observer.value, "Observer");
  EXPECT_EQ(md.depth.value, 10u);
  EXPECT_EQ(md.colour.value, "GRBG");
  EXPECT_EQ(md.bayerPattern.value, "GRBG");
  EXPECT_EQ(md.width, 64u);
  EXPECT_EQ(md.height, 48u);
}

}  // namespace
}  // namespace sv
