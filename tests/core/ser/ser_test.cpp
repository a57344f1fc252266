#include "core/ser/ser.h"

#include <gtest/gtest.h>
#include <unistd.h>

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
#include "core/details/rows.h"
#include "core/open/open_image.h"
#include "tests/support/counting_reader.h"
#include "tests/support/ser_planet.h"
#include "tests/support/ser_writer.h"
#include "tests/support/temp_dir.h"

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

Picture thumbnailOf(const std::vector<uint8_t>& file, uint32_t maxSize = 256,
                    const Limits& limits = Limits()) {
  Picture p;
  MemoryReader r(file.data(), file.size());
  ImageDesc desc;
  p.status = openImage(r, desc, -1, limits);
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

// Frames that differ in brightness alone: equal in sharpness, so a capture of them shows the
// frame nearest its middle, as a capture's frames did before they were ranked.
TEST(SerHeader, ReadsTheHeaderTextsAndTheMiddleFrameOfEqualOnes) {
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
  // Of four whole frames, equally sharp, the third (index 2) is shown: its samples are 80.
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

// A 40 GB capture costs what a 40 MB one does: the header, rows of the sampled frames within
// the ranking's bytes, two timestamps. A frame the limits let the header keep is read once,
// for scoring, judging and drawing it; a larger one is scored from bands of rows, judged,
// then read again. Either way the picture is the same.
TEST(SerHeader, OpeningAndDrawingReadOnlyTheHeaderTheSampledFramesAndTheTrailer) {
  const uint32_t frames = 40;
  const SerWriter writer = SerWriter(96, 72, 16)
                               .frames(frames)
                               .trailer(kStartTicks, 100000)
                               .samples([](uint64_t f, uint32_t x, uint32_t y, uint32_t) {
                                 test::PlanetLook look;
                                 look.blur = f == 21 ? 0.0 : 3.0;
                                 return test::planetSample(look, x, y, 96, 72, 65535);
                               });
  const auto file = writer.bytes();
  const uint64_t frameBytes = writer.frameBytes();
  const uint64_t trailerAt = 178 + frames * frameBytes;
  std::vector<uint64_t> sampled;
  for (uint32_t k = 0; k < 16; ++k) sampled.push_back(serSampledFrame(frames, 16, k));
  ASSERT_NE(std::find(sampled.begin(), sampled.end(), 21u), sampled.end());
  struct Case {
    const char* what;
    bool fullFrame;
    uint64_t heldLimit;
    uint64_t rankBytes;
    uint64_t shownReads;  // the shown frame's bytes read, in frames
  };
  const Case cases[] = {
      {"thumbnail, the default limits", false, Limits().maxHeldFrameBytes, Limits().serRankBytes,
       1},
      {"thumbnail, a held limit of one frame", false, frameBytes, Limits().serRankBytes, 1},
      // Scored from a band, judged, drawn.
      {"thumbnail, a held limit below the frame", false, frameBytes - 1, Limits().serRankBytes, 2},
      // Two bands of eight cell rows a frame.
      {"thumbnail, bands of rows", false, Limits().maxHeldFrameBytes, 16 * 2 * 16 * 96 * 2, 1},
      {"full frame, the default limits", true, Limits().maxHeldFrameBytes, Limits().serRankBytes,
       1},
      // The stretch is measured from the rows before they are drawn.
      {"full frame, a held limit below the frame", true, frameBytes - 1, Limits().serRankBytes, 3},
  };
  std::vector<uint8_t> thumbnail, fullFrame;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryReader inner(file.data(), file.size());
    test::CountingReader r(inner);
    Limits limits;
    limits.maxHeldFrameBytes = c.heldLimit;
    limits.serRankBytes = c.rankBytes;
    ImageDesc desc;
    ASSERT_EQ(openImage(r, desc, -1, limits), Status::Ok);
    EXPECT_EQ(desc.frames.shown, 21u);
    EXPECT_EQ(desc.frames.ranked, 16u);
    const size_t openReads = r.reads.size();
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
    uint64_t shownBytes = 0, otherBytes = 0;
    for (size_t i = 0; i < r.reads.size(); ++i) {
      const auto [offset, len] = r.reads[i];
      SCOPED_TRACE(offset);
      const bool header = offset + len <= 178;
      const bool trailer = offset >= trailerAt;
      const uint64_t frame = header ? 0 : (offset - 178) / frameBytes;
      const bool inFrame = !header && !trailer && offset + len <= 178 + (frame + 1) * frameBytes;
      EXPECT_TRUE(header || trailer || inFrame);
      if (!inFrame) continue;
      EXPECT_NE(std::find(sampled.begin(), sampled.end(), frame), sampled.end());
      if (frame == 21)
        shownBytes += len;
      else if (i < openReads)
        otherBytes += len;
    }
    const uint64_t perFrame = std::min(frameBytes, c.rankBytes / 16);
    const bool whole = c.heldLimit >= frameBytes && c.rankBytes / 16 >= frameBytes;
    EXPECT_LE(otherBytes, 15 * perFrame);
    EXPECT_GE(otherBytes, 15 * perFrame / 2) << "the frames were hardly sampled";
    // The shown frame: read whole as often as the case says, and the bands it was scored on
    // when it was not scored whole.
    EXPECT_GE(shownBytes, c.shownReads * frameBytes);
    EXPECT_LE(shownBytes, c.shownReads * frameBytes + (whole ? 0 : perFrame));
    ASSERT_FALSE(pixels.empty());
    std::vector<uint8_t>& first = c.fullFrame ? fullFrame : thumbnail;
    if (first.empty())
      first = pixels;
    else
      EXPECT_EQ(pixels, first);
  }
}

// The frame to show of a capture whose frames the seeing blurs: the sharpest sampled, in
// every layout and byte order, whichever frames are brighter, unless a cloud dims it.
TEST(SerSharpest, TheSharpestSampledFrameIsShown) {
  struct Case {
    const char* what;
    uint32_t width, height, depth, color;
    bool bigEndian;
    uint32_t frames;
    uint64_t sharp;                // the one sharp frame
    double sharpLevel, blurLevel;  // brightness of the sharp frame and the blurred ones
    uint64_t rankBytes;
    uint64_t want;
  };
  const uint64_t rank = Limits().serRankBytes;
  // Of 40 frames, 16 are sampled: 1, 3, 6, 8, 11, 13, 16, 18, 21, 23, 26, 28, 31, 33, 36, 38.
  const Case cases[] = {
      {"mono 8-bit", 96, 72, 8, 0, false, 40, 8, 1.0, 1.0, rank, 8},
      {"mono 12-bit", 96, 72, 12, 0, false, 40, 28, 1.0, 1.0, rank, 28},
      {"mono 16-bit, big-endian samples", 96, 72, 16, 0, true, 40, 31, 1.0, 1.0, rank, 31},
      {"RGGB mosaic", 96, 72, 12, 8, false, 40, 13, 1.0, 1.0, rank, 13},
      {"RGB", 96, 72, 8, 100, false, 40, 36, 1.0, 1.0, rank, 36},
      {"BGR 16-bit", 96, 72, 16, 101, false, 40, 3, 1.0, 1.0, rank, 3},
      {"the first sampled frame", 96, 72, 8, 0, false, 40, 1, 1.0, 1.0, rank, 1},
      {"the last sampled frame", 96, 72, 8, 0, false, 40, 38, 1.0, 1.0, rank, 38},
      {"scored from one band a frame", 96, 72, 16, 0, false, 40, 16, 1.0, 1.0, 16 * 8 * 2 * 96 * 2,
       16},
      // 4 x 4 cells above 1280 pixels; bands of rows within the bytes.
      {"a wide frame", 1400, 64, 8, 0, false, 20, 13, 1.0, 1.0, 20 * 8 * 4 * 1400, 13},
      {"the blurred frames brighter", 96, 72, 16, 0, false, 40, 23, 0.6, 1.0, rank, 23},
      {"the sharp frame brighter", 96, 72, 16, 0, false, 40, 23, 1.8, 1.0, rank, 23},
      // Equal blurred frames: the one nearest the middle (20).
      {"the sharp frame under a cloud", 96, 72, 16, 0, false, 40, 23, 0.3, 1.0, rank, 21},
      {"a sharp frame between the sampled ones", 96, 72, 8, 0, false, 40, 20, 1.0, 1.0, rank, 21},
      {"two frames, the first sharp", 96, 72, 8, 0, false, 2, 0, 1.0, 1.0, rank, 0},
      {"two frames, the second sharp", 96, 72, 8, 0, false, 2, 1, 1.0, 1.0, rank, 1},
      {"three frames, the last sharp", 96, 72, 8, 0, false, 3, 2, 1.0, 1.0, rank, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t white = (1u << c.depth) - 1;
    const auto file = SerWriter(c.width, c.height, c.depth)
                          .color(c.color)
                          .frames(c.frames)
                          .bigEndianSamples(c.bigEndian)
                          .samples([&c, white](uint64_t f, uint32_t x, uint32_t y, uint32_t) {
                            test::PlanetLook look;
                            look.blur = f == c.sharp ? 0.0 : 4.0;
                            look.level = f == c.sharp ? c.sharpLevel : c.blurLevel;
                            return test::planetSample(look, x, y, c.width, c.height, white);
                          })
                          .bytes();
    MemoryReader r(file.data(), file.size());
    Limits limits;
    limits.serRankBytes = c.rankBytes;
    ImageDesc desc;
    ASSERT_EQ(openImage(r, desc, -1, limits), Status::Ok);
    EXPECT_EQ(desc.frames.shown, c.want);
    EXPECT_EQ(desc.frames.sampled, std::min(c.frames, 16u));
    EXPECT_EQ(desc.frames.ranked, desc.frames.sampled);
    EXPECT_EQ(desc.image.position, 178 + c.want * desc.image.size);
    EXPECT_EQ(desc.image.byteOrder, c.bigEndian ? 1u : 0u);
    const Picture p = thumbnailOf(file, 256, limits);
    EXPECT_EQ(p.status, Status::Ok);
  }
}

// The score itself: twice the samples score the same, a blur scores lower, and a frame
// of one level scores nothing.
TEST(SerSharpest, TheScoreIsBlindToBrightness) {
  const auto file = SerWriter(64, 48, 16)
                        .frames(4)
                        .samples([](uint64_t f, uint32_t x, uint32_t y, uint32_t) {
                          test::PlanetLook look;
                          look.blur = f == 2 ? 3.0 : 0.0;
                          const uint32_t v = test::planetSample(look, x, y, 64, 48, 30000);
                          return f == 3 ? 1000u : f == 1 ? 2 * v : v;
                        })
                        .bytes();
  MemoryReader r(file.data(), file.size());
  SerHeader header;
  SerLayout layout;
  ASSERT_EQ(readSerLayout(r, Limits(), header, layout), Status::Ok);
  SerRanking ranking;
  ASSERT_EQ(rankSerFrames(r, Limits(), header, layout, ranking), Status::Ok);
  ASSERT_EQ(ranking.scored, 4u);
  for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(ranking.frame[k], k);
  EXPECT_GT(ranking.score[0], 0.0);
  EXPECT_DOUBLE_EQ(ranking.score[1], ranking.score[0]);
  EXPECT_DOUBLE_EQ(ranking.level[1], 2 * ranking.level[0]);
  EXPECT_LT(ranking.score[2], ranking.score[0] / 2);
  EXPECT_EQ(ranking.score[3], 0.0);
  // Of the two equal, the one nearer the middle (2).
  EXPECT_EQ(ranking.shown, 1u);
}

// Frames of one look: no frame is sharper, and the choice is the sampled frame nearest the
// middle, the earlier of two as near.
TEST(SerSharpest, EqualFramesShowTheSampledFrameNearestTheMiddle) {
  struct Case {
    uint32_t frames;
    uint64_t want;
    uint32_t sampled;
  };
  const Case cases[] = {
      {1, 0, 0},
      {2, 1, 2},
      {3, 1, 3},
      {7, 3, 7},
      {40, 21, 16},
      // Sampled at 625, 1875, ..., 9375, 10625, ...: both 625 from 10000.
      {20000, 9375, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    const auto file = SerWriter(4, 4, 8)
                          .frames(c.frames)
                          .samples([](uint64_t, uint32_t x, uint32_t y, uint32_t) {
                            return 20 + 50 * ((x / 2 + y / 2) % 2);
                          })
                          .bytes();
    MemoryReader r(file.data(), file.size());
    ImageDesc desc;
    ASSERT_EQ(openImage(r, desc, -1), Status::Ok);
    EXPECT_EQ(desc.frames.shown, c.want);
    EXPECT_EQ(desc.frames.sampled, c.sampled);
  }
}

TEST(SerSharpest, SampledFramesLieAtTheMiddlesOfEqualParts) {
  struct Case {
    uint64_t frames;
    uint32_t n, k;
    uint64_t want;
  };
  const uint64_t huge = uint64_t{1} << 60;
  const Case cases[] = {
      {1, 1, 0, 0},           {7, 1, 0, 3},   {20000, 1, 0, 10000},
      {2, 2, 0, 0},           {2, 2, 1, 1},   {20000, 16, 0, 625},
      {20000, 16, 15, 19375}, {40, 16, 3, 8}, {huge, 16, 15, huge / 32 * 31},
      {5, 16, 0, 0},          {5, 5, 4, 4},   {7, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.frames) + " " + std::to_string(c.n) + " " + std::to_string(c.k));
    EXPECT_EQ(serSampledFrame(c.frames, c.n, c.k), c.want);
  }
}

// A capture cut short: only the whole frames it holds are sampled, and nothing past them is
// read.
TEST(SerSharpest, ACaptureCutShortIsSampledOverTheFramesItHolds) {
  const SerWriter writer = SerWriter(64, 48, 12)
                               .frames(6)
                               .declaredFrames(20000)
                               .samples([](uint64_t f, uint32_t x, uint32_t y, uint32_t) {
                                 test::PlanetLook look;
                                 look.blur = f == 4 ? 0.0 : 3.0;
                                 return test::planetSample(look, x, y, 64, 48, 4095);
                               });
  auto file = writer.bytes();
  file.resize(file.size() - 100);  // the sixth frame is not whole
  MemoryReader inner(file.data(), file.size());
  test::CountingReader r(inner);
  ImageDesc desc;
  ASSERT_EQ(openImage(r, desc, -1), Status::Ok);
  EXPECT_EQ(desc.frames.count, 5u);
  EXPECT_TRUE(desc.frames.cutShort);
  EXPECT_EQ(desc.frames.sampled, 5u);
  EXPECT_EQ(desc.frames.shown, 4u);
  EXPECT_LE(r.highestEnd, 178 + 5 * writer.frameBytes());
  EXPECT_EQ(extractMetadata(desc).shownFrame.value, 5u);
}

// The ranking's own bounds: when its time is spent, the best of the frames scored so far
// (at least one); one frame to sample is the middle one; bytes too few for a band leave the
// frames unranked. Each still gives a picture.
TEST(SerSharpest, TheBudgetsCutTheRankingShortAndStillGiveAPicture) {
  const uint32_t frames = 40;
  const auto file = SerWriter(96, 72, 8)
                        .frames(frames)
                        .samples([](uint64_t f, uint32_t x, uint32_t y, uint32_t) {
                          test::PlanetLook look;
                          look.blur = f == 21 ? 0.0 : 1.0 + static_cast<double>(f % 3);
                          return test::planetSample(look, x, y, 96, 72, 255);
                        })
                        .bytes();
  struct Case {
    const char* what;
    uint32_t rankFrames;
    uint64_t rankBytes;
    uint32_t rankMs;
    uint64_t want;
    uint32_t sampled, ranked;
    const char* details;
  };
  const Limits plain;
  const Case cases[] = {
      {"unbounded", plain.serRankFrames, plain.serRankBytes, plain.serRankTimeMs, 21, 16, 16,
       "22 of 40 (sharpest of 16)"},
      // Scored first: frame 1 (blur 2).
      {"no time", plain.serRankFrames, plain.serRankBytes, 0, 1, 16, 1,
       "2 of 40 (the first of 16 sampled)"},
      {"one frame to sample", 1, plain.serRankBytes, plain.serRankTimeMs, 20, 0, 0, "21 of 40"},
      // 5, 15, 25, 35: blurs 3, 1, 2, 3.
      {"four frames to sample", 4, plain.serRankBytes, plain.serRankTimeMs, 15, 4, 4,
       "16 of 40 (sharpest of 4)"},
      {"no room for a band", plain.serRankFrames, 16 * 2 * 2 * 96 - 1, plain.serRankTimeMs, 20, 0,
       0, "21 of 40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Limits limits;
    limits.serRankFrames = c.rankFrames;
    limits.serRankBytes = c.rankBytes;
    limits.serRankTimeMs = c.rankMs;
    MemoryReader r(file.data(), file.size());
    ImageDesc desc;
    ASSERT_EQ(openImage(r, desc, -1, limits), Status::Ok);
    EXPECT_EQ(desc.frames.shown, c.want);
    EXPECT_EQ(desc.frames.sampled, c.sampled);
    EXPECT_EQ(desc.frames.ranked, c.ranked);
    const std::vector<DetailRow> rows = detailRows(extractMetadata(desc));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].value, c.details);
    EXPECT_EQ(thumbnailOf(file, 256, limits).status, Status::Ok);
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
  // 31 equal frames: of those sampled, 14 and 16 are nearest the middle (15), the earlier.
  EXPECT_EQ(md.shownFrame.value, 15u);
  EXPECT_EQ(md.sharpestOf.value, 16u);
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

// A frame too large to keep is judged whole: with the ranking's bytes on top, the file
// managers' details still fit their bound. The frames are holes of a sparse file.
TEST(SerDetails, ALargeFrameStillHasItsDetails) {
  const SerWriter writer = SerWriter(4096, 3200, 16).frames(0).declaredFrames(3);
  const test::TempDir dir;
  const std::string path = dir / "large.ser";
  ASSERT_TRUE(test::writeFile(path, writer.header()));
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(178 + 3 * writer.frameBytes())), 0);
  ASSERT_GT(writer.frameBytes(), Limits().maxHeldFrameBytes);
  ASSERT_GT(writer.frameBytes() + Limits().serRankBytes, 33554432u);
  FileDetails details;
  ASSERT_EQ(readFileDetails(path.c_str(), details), Status::Ok);
  EXPECT_EQ(details.metadata.frames.value, 3u);
  EXPECT_EQ(details.metadata.sharpestOf.value, 3u);
}

}  // namespace
}  // namespace sv
