// SER captures from software that is not ours. fitsjs-ng (npm) writes them with either
// convention of the byte-order flag; FFmpeg reads them independently: our frame N must be
// its frame N, sample for sample.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/details/metadata.h"
#include "core/io/reader.h"
#include "core/open/open_image.h"
#include "core/pixels/convert.h"
#include "tests/support/run_program.h"
#include "tests/support/ser_writer.h"
#include "tests/support/temp_dir.h"

namespace sv {
namespace {

using test::SerWriter;

// The program's path on PATH, or "" when it is not there.
std::string onPath(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

// The shown frame as we decode it, on the samples' own scale, planes in red-green-blue
// order; empty when the file does not open.
struct OurFrame {
  ImageDesc desc;
  std::vector<uint32_t> samples;
};

OurFrame ourFrame(const std::string& path) {
  OurFrame out;
  FileReader r;
  if (!r.open(path.c_str()) || openImage(r, out.desc, -1) != Status::Ok) return out;
  const PixelBlock& b = out.desc.image;
  std::vector<uint8_t> raw(b.size);
  if (r.readChecked(b.position, raw.data(), raw.size()) != Status::Ok) return out;
  const size_t count = b.width * b.height * b.channels;
  std::vector<float> values(count);
  if (!convertRow(raw.data(), count, b.sampleFormat, b.byteOrder == 1, b.scale, b.offset,
                  values.data()))
    return out;
  const double full = std::exp2(out.desc.frames.depth) - 1;
  out.samples.resize(count);
  for (size_t i = 0; i < count; ++i) {
    size_t at = i;
    if (b.reversedChannels) at = i - i % 3 + (2 - i % 3);
    out.samples[at] = static_cast<uint32_t>(std::lround(static_cast<double>(values[i]) * full));
  }
  return out;
}

std::vector<uint32_t> samplesOf(const std::string& bytes, unsigned bytesPerSample) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i + bytesPerSample <= bytes.size(); i += bytesPerSample)
    out.push_back(bytesPerSample == 1
                      ? static_cast<uint8_t>(bytes[i])
                      : static_cast<uint8_t>(bytes[i]) |
                            static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8);
  return out;
}

uint32_t pattern(uint64_t f, uint32_t x, uint32_t y, uint32_t p, uint32_t depth) {
  return static_cast<uint32_t>((f * 37 + x * 523 + y * 1201 + p * 101) % (uint64_t{1} << depth));
}

TEST(SerInterop, CapturesWrittenByFitsjsNgAreReadWithEitherFlagConvention) {
  const std::string node = onPath("node");
  const std::string writer = SV_SER_INTEROP_DIR "/write_ser.mjs";
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  if (!std::filesystem::exists(SV_SER_INTEROP_DIR "/node_modules/fitsjs-ng"))
    GTEST_SKIP() << "fitsjs-ng is not installed (scripts/setup.sh installs it)";
  struct Case {
    const char* what;
    uint32_t color, depth;
    const char* order;
    const char* flag;  // the header's byte-order flag
    const char* colour;
  };
  const Case cases[] = {
      {"mono 8", 0, 8, "little", "0", "Mono"},
      {"mono 16 little, flag as most programs write it", 0, 16, "little", "0", "Mono"},
      {"mono 16 big, flag as most programs write it", 0, 16, "big", "1", "Mono"},
      {"mono 16 little, flag as the description words it", 0, 16, "little", "1", "Mono"},
      {"mono 16 big, flag as the description words it", 0, 16, "big", "0", "Mono"},
      {"mono 12 little", 0, 12, "little", "0", "Mono"},
      {"RGGB 16", 8, 16, "little", "0", "RGGB"},
      {"GRBG 8", 9, 8, "little", "0", "GRBG"},
      {"GBRG 12 big", 10, 12, "big", "0", "GBRG"},
      {"BGGR 16", 11, 16, "little", "1", "BGGR"},
      {"RGB 8", 100, 8, "little", "0", "RGB"},
      {"RGB 16 big", 100, 16, "big", "1", "RGB"},
      {"BGR 16", 101, 16, "little", "0", "BGR"},
  };
  const test::TempDir dir;
  const uint32_t width = 40, height = 30, frames = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / "capture.ser";
    const test::ProgramRun run =
        test::runProgram(node, {writer, path, std::to_string(c.color), std::to_string(c.depth),
                                std::to_string(width), std::to_string(height),
                                std::to_string(frames), c.order, c.flag});
    ASSERT_TRUE(run.exited && run.exitCode == 0) << run.err;
    const OurFrame ours = ourFrame(path);
    ASSERT_FALSE(ours.samples.empty());
    const Metadata md = extractMetadata(ours.desc);
    EXPECT_EQ(md.frames.value, frames);
    EXPECT_EQ(md.colour.value, c.colour);
    EXPECT_EQ(md.camera.value, "fitsjs-ng");
    EXPECT_EQ(md.dateObs.value, "2026-08-15T21:30:00.000");
    EXPECT_NEAR(md.duration.value, 0.12, 1e-9);  // six steps of 20 ms
    EXPECT_EQ(md.depth.value, c.depth);
    const uint32_t planes = ours.desc.image.channels;
    size_t wrong = 0;
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x)
        for (uint32_t p = 0; p < planes; ++p) {
          // The writer's planes are as stored: BGR keeps blue first.
          const uint32_t stored = c.color == 101 ? 2 - p : p;
          const uint32_t want = pattern(ours.desc.frames.shown, x, y, stored, c.depth);
          if (ours.samples[(size_t{y} * width + x) * planes + p] != want) ++wrong;
        }
    EXPECT_EQ(wrong, 0u);
  }
}

// Whether the installed FFmpeg takes a byte-order flag of 1 for big-endian samples: FFmpeg 5
// reads it as the format's description words it (1: little endian), FFmpeg 7 the other way.
bool ffmpegTakesFlagOneForBigEndian(const std::string& ffmpeg, const test::TempDir& dir) {
  const std::string path =
      dir.write("order.ser",
                SerWriter(4, 2, 16)
                    .frames(1)
                    .endianFlag(1)
                    .samples([](uint64_t, uint32_t x, uint32_t y, uint32_t) { return x + 4 * y; })
                    .bytes());
  // Without an output FFmpeg fails, after naming the pixel format it reads the stream in.
  const test::ProgramRun run = test::runProgram(ffmpeg, {"-hide_banner", "-i", path});
  return run.err.find("gray16be") != std::string::npos;
}

// Our reader judges the byte order by the samples, not the flag; each file carries the flag
// that the installed FFmpeg reads as the order its samples are in. On them both readers must
// agree.
TEST(SerInterop, OurShownFrameIsFfmpegsFrameN) {
  const std::string ffmpeg = onPath("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  const test::TempDir probeDir;
  const bool oneIsBig = ffmpegTakesFlagOneForBigEndian(ffmpeg, probeDir);
  struct Case {
    const char* what;
    uint32_t color, depth;
    bool bigEndian;
    const char* pixFmt;  // ffmpeg's output: the stored mosaic, or red-green-blue
  };
  const Case cases[] = {
      {"mono 8", 0, 8, false, "gray"},
      {"mono 16 little", 0, 16, false, "gray16le"},
      {"mono 16 big", 0, 16, true, "gray16le"},
      {"mono 12 in 16-bit words", 0, 12, false, "gray16le"},
      {"RGGB 16", 8, 16, false, "bayer_rggb16le"},
      {"BGGR 8", 11, 8, false, "bayer_bggr8"},
      {"RGB 8", 100, 8, false, "rgb24"},
      {"RGB 16 big", 100, 16, true, "rgb48le"},
      {"BGR 8", 101, 8, false, "rgb24"},
      {"BGR 16", 101, 16, false, "rgb48le"},
  };
  const test::TempDir dir;
  const uint32_t width = 36, height = 20, frames = 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t depth = c.depth;
    const std::string path = dir.write(
        "capture.ser", SerWriter(width, height, depth)
                           .color(c.color)
                           .frames(frames)
                           .bigEndianSamples(c.bigEndian)
                           .endianFlag(c.bigEndian == oneIsBig ? 1 : 0)
                           .samples([depth](uint64_t f, uint32_t x, uint32_t y, uint32_t p) {
                             return pattern(f, x, y, p, depth);
                           })
                           .bytes());
    const OurFrame ours = ourFrame(path);
    ASSERT_FALSE(ours.samples.empty());
    const uint64_t n = ours.desc.frames.shown;
    EXPECT_LT(n, frames);
    const std::string raw = dir / "frame.raw";
    const test::ProgramRun run = test::runProgram(
        ffmpeg, {"-v", "error", "-y", "-i", path, "-vf", "select=eq(n\\," + std::to_string(n) + ")",
                 "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", c.pixFmt, raw});
    ASSERT_TRUE(run.exited && run.exitCode == 0) << run.err;
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<uint32_t> theirs = samplesOf(bytes, c.depth <= 8 ? 1 : 2);
    ASSERT_EQ(theirs.size(), ours.samples.size());
    size_t wrong = 0;
    for (size_t i = 0; i < theirs.size(); ++i) wrong += theirs[i] != ours.samples[i];
    EXPECT_EQ(wrong, 0u);
  }
}

}  // namespace
}  // namespace sv
