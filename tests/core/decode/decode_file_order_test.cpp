// Reading every row in file order, on one thread or several, gives the picture of the
// banded passes; a source that is slow from the start, or turns slow, keeps or falls back
// to the banded first pass.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/worker_pool.h"
#include "core/decode/decode.h"
#include "core/image/image_desc.h"
#include "core/open/open_image.h"
#include "tests/core/decode/decoded.h"
#include "tests/support/counting_reader.h"
#include "tests/support/run_program.h"
#include "tests/support/sample_files.h"
#include "tests/support/synthetic_sky.h"
#include "tests/support/xisf_writer.h"

namespace sv {
namespace {

using test::decode;
using test::Decoded;
using test::Frame;
using test::generousBudget;

Decoded decodeWith(const std::vector<uint8_t>& file, const ImageDesc& desc, DecodeOptions opts,
                   bool fileOrder, uint32_t threads, Budget budget = generousBudget()) {
  MemoryReader r(file.data(), file.size());
  opts.fileOrder = fileOrder;
  opts.threads = threads;
  return decode(r, desc, opts, budget);
}

Frame sky(uint32_t w, uint32_t h, uint32_t seed) {
  test::SkyModel model;
  model.seed = seed;
  const auto fw = static_cast<float>(w), fh = static_cast<float>(h);
  model.stars = {{fw * 0.3f, fh * 0.4f, 0.8f, 1.5f}, {fw * 0.71f, fh * 0.2f, 0.5f, 1.2f}};
  return test::linearSky(w, h, model);
}

// Three channels: the sky, tinted differently in each.
Frame colourSky(uint32_t w, uint32_t h) {
  const Frame mono = sky(w, h, 3);
  Frame f(w, h, 3);
  const float tint[3] = {1.0f, 0.8f, 1.3f};
  for (uint32_t c = 0; c < 3; ++c)
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) f.at(c, x, y) = std::min(1.0f, mono.at(0, x, y) * tint[c]);
  return f;
}

// A block of bytes and its description, with a name for the trace.
struct Sample {
  std::string what;
  std::vector<uint8_t> file;
  ImageDesc desc;
  bool severalThreads;  // enough runs of bands for four threads
};

Sample plain(const std::string& what, const Frame& f, SampleFormat format, bool bigEndian,
             bool severalThreads, bool interleaved = false) {
  Sample s{what, test::encodeFrame(f, format, bigEndian, interleaved),
           test::describeFrame(f, format, bigEndian), severalThreads};
  s.desc.image.interleaved = interleaved;
  return s;
}

Sample compressed(const std::string& what, const Frame& f, bool shuffle) {
  const std::vector<uint8_t> raw = test::encodeFrame(f, SampleFormat::UInt16, false);
  const std::vector<uint8_t> in = shuffle ? test::shuffleBytes(raw, 2) : raw;
  std::vector<uint8_t> packed(compressBound(static_cast<uLong>(in.size())));
  uLongf packedLen = static_cast<uLongf>(packed.size());
  EXPECT_EQ(compress2(packed.data(), &packedLen, in.data(), static_cast<uLong>(in.size()), 1),
            Z_OK);
  packed.resize(packedLen);
  Sample s{what, packed, test::describeFrame(f, SampleFormat::UInt16, false), true};
  s.desc.image.codec = Codec::Zlib;
  s.desc.image.size = packed.size();
  s.desc.image.uncompressedSize = raw.size();
  s.desc.image.byteShuffle = shuffle;
  s.desc.image.itemSize = 2;
  return s;
}

std::vector<Sample> samples() {
  std::vector<Sample> out;
  out.push_back(plain("UInt8 1100 x 1000, one long read apart", sky(1100, 1000, 1),
                      SampleFormat::UInt8, false, false));
  out.push_back(
      plain("UInt16 big-endian 2400 x 1800", sky(2400, 1800, 2), SampleFormat::UInt16, true, true));
  out.push_back(plain("Float32 1531 x 1117, uneven bands", sky(1531, 1117, 4),
                      SampleFormat::Float32, false, true));
  const Frame colour = colourSky(2000, 1200);
  out.push_back(plain("UInt16 RGB planes 2000 x 1200", colour, SampleFormat::UInt16, false, true));
  out.push_back(
      plain("UInt16 RGB interleaved 2000 x 1200", colour, SampleFormat::UInt16, false, true, true));
  Sample mosaic =
      plain("UInt16 RGGB mosaic 2000 x 1500", test::mosaicOf(colourSky(2000, 1500), "RGGB"),
            SampleFormat::UInt16, false, true);
  mosaic.desc.cfaPattern = "RGGB";
  mosaic.desc.cfaWidth = mosaic.desc.cfaHeight = 2;
  out.push_back(std::move(mosaic));
  Sample flipped =
      plain("UInt16 bottom-up 1800 x 1300", sky(1800, 1300, 5), SampleFormat::UInt16, false, true);
  flipped.desc.bottomUp = true;
  out.push_back(std::move(flipped));
  out.push_back(compressed("zlib 2000 x 1200, decoded into memory", sky(2000, 1200, 6), false));
  out.push_back(compressed("zlib byte-shuffled 2000 x 1200", sky(2000, 1200, 7), true));
  return out;
}

TEST(DecodeFileOrder, GivesThePictureOfTheBandedPassesOnAnyNumberOfThreads) {
  for (const Sample& s : samples()) {
    for (uint32_t maxSize : {256u, 700u}) {
      SCOPED_TRACE(s.what + ", size " + std::to_string(maxSize));
      DecodeOptions opts;
      opts.maxSize = maxSize;
      opts.peakBlend = 0.5f;  // the peaks must agree too
      const Decoded banded = decodeWith(s.file, s.desc, opts, false, 1);
      ASSERT_EQ(banded.status, Status::Ok);
      EXPECT_FALSE(banded.info.fileOrder);
      EXPECT_FALSE(banded.info.subsampled);
      for (uint32_t threads : {1u, 2u, 4u}) {
        SCOPED_TRACE(threads);
        const Decoded d = decodeWith(s.file, s.desc, opts, true, threads);
        ASSERT_EQ(d.status, Status::Ok);
        EXPECT_TRUE(d.info.fileOrder);
        // Threads asked for are used, as far as there are runs of bands to share.
        if (s.severalThreads) {
          EXPECT_EQ(d.info.threads, threads);
        } else {
          EXPECT_GE(d.info.threads, 1u);
          EXPECT_LE(d.info.threads, threads);
        }
        EXPECT_EQ(d.image.width, banded.image.width);
        EXPECT_EQ(d.image.height, banded.image.height);
        EXPECT_TRUE(d.image.pixels == banded.image.pixels) << "the pictures differ";
        // Every row once, as the banded passes read them.
        EXPECT_EQ(d.info.rowsRead, banded.info.rowsRead);
        EXPECT_EQ(d.info.bytesRead, banded.info.bytesRead);
        EXPECT_EQ(d.info.passes, banded.info.passes);
        EXPECT_EQ(d.info.outputRowsDone, banded.info.outputRowsDone);
        // The statistics saw the very samples of the banded order.
        EXPECT_EQ(d.info.stretch.lo, banded.info.stretch.lo);
        EXPECT_EQ(d.info.stretch.hi, banded.info.stretch.hi);
        for (int c = 0; c < 3; ++c) {
          EXPECT_EQ(d.info.stretch.shadows[c], banded.info.stretch.shadows[c]);
          EXPECT_EQ(d.info.stretch.midtones[c], banded.info.stretch.midtones[c]);
        }
      }
    }
  }
}

TEST(DecodeFileOrder, OnlyLargeBlocksGetThreadsOfTheirOwnAccord) {
  if (defaultWorkerThreads() < 2) GTEST_SKIP() << "one thread on this machine";
  struct Case {
    uint32_t width, height;
    bool several;
  };
  for (const Case& c : {Case{1100, 1000, false}, Case{2400, 1800, true}}) {
    SCOPED_TRACE(c.width);
    const Frame f(c.width, c.height, 1, 0.3f);
    const auto bytes = test::encodeFrame(f, SampleFormat::UInt16, false);
    const Decoded d = decodeWith(bytes, test::describeFrame(f, SampleFormat::UInt16, false),
                                 DecodeOptions(), true, 0);
    ASSERT_EQ(d.status, Status::Ok);
    EXPECT_TRUE(d.info.fileOrder);
    EXPECT_EQ(d.info.threads, c.several ? defaultWorkerThreads() : 1u);
  }
}

TEST(DecodeFileOrder, ReadsLongRunsInFileOrderAfterTheFirstRows) {
  const Frame f = sky(3000, 1400, 8);  // 8.4 MB of rows
  const auto bytes = test::encodeFrame(f, SampleFormat::UInt16, false);
  const ImageDesc desc = test::describeFrame(f, SampleFormat::UInt16, false);
  MemoryReader inner(bytes.data(), bytes.size());
  test::CountingReader counting(inner);
  const Decoded d = decode(counting, desc, DecodeOptions(), generousBudget());
  ASSERT_EQ(d.status, Status::Ok);
  ASSERT_TRUE(d.info.fileOrder);
  EXPECT_EQ(d.info.threads, 1u);  // this reader is not safe on several threads
  // The first pass's middle rows of sixteen bands, then nothing but long, rising reads.
  ASSERT_GT(counting.reads.size(), 16u);
  uint64_t covered = 0, previousEnd = 0;
  for (size_t i = 16; i < counting.reads.size(); ++i) {
    const auto [offset, len] = counting.reads[i];
    SCOPED_TRACE(i);
    EXPECT_GE(offset, previousEnd);
    if (i + 1 < counting.reads.size()) {
      EXPECT_GE(len, 1u << 20);
    }
    previousEnd = offset + len;
    covered += len;
  }
  EXPECT_EQ(covered, bytes.size());
  EXPECT_EQ(d.info.bytesRead, bytes.size());
}

// Every read waits: `perRead` ms, plus `perMiB` ms for each MiB read once `after` bytes
// have been read (a share whose throughput drops).
class PacedReader final : public Reader {
 public:
  PacedReader(Reader& inner, int perRead, int perMiB, uint64_t after)
      : inner_(inner), perRead_(perRead), perMiB_(perMiB), after_(after) {}
  uint64_t size() const override { return inner_.size(); }
  bool read(uint64_t offset, void* dst, size_t len) override {
    std::chrono::microseconds wait = std::chrono::milliseconds(perRead_);
    if (served_ >= after_)
      wait += std::chrono::microseconds(int64_t{perMiB_} * 1000 * static_cast<int64_t>(len) >> 20);
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
    served_ += len;
    return inner_.read(offset, dst, len);
  }

 private:
  Reader& inner_;
  int perRead_, perMiB_;
  uint64_t after_;
  uint64_t served_ = 0;
};

// A disk that several threads may read at once, each read waiting a little; it records
// where each read began.
class DiskReader final : public Reader {
 public:
  explicit DiskReader(Reader& inner) : inner_(inner) {}
  uint64_t size() const override { return inner_.size(); }
  bool concurrentReads() const override { return true; }
  bool read(uint64_t offset, void* dst, size_t len) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      offsets.push_back(offset);
      mostAtOnce = std::max(mostAtOnce, ++atOnce);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    const bool ok = inner_.read(offset, dst, len);
    std::lock_guard<std::mutex> lock(mutex_);
    --atOnce;
    return ok;
  }
  std::vector<uint64_t> offsets;
  int atOnce = 0, mostAtOnce = 0;

 private:
  Reader& inner_;
  std::mutex mutex_;
};

TEST(DecodeFileOrder, FromTheDiskThreadsReadInTurnInFileOrder) {
  const Frame f = sky(2400, 1800, 13);
  const auto bytes = test::encodeFrame(f, SampleFormat::UInt16, false);
  const ImageDesc desc = test::describeFrame(f, SampleFormat::UInt16, false);
  MemoryReader inner(bytes.data(), bytes.size());
  DiskReader disk(inner);
  DecodeOptions opts;
  opts.threads = 4;
  const Decoded d = decode(disk, desc, opts, generousBudget());
  ASSERT_EQ(d.status, Status::Ok);
  ASSERT_TRUE(d.info.fileOrder);
  EXPECT_EQ(d.info.threads, 4u);
  // After the sixteen rows of the first pass, the long reads come one after another, never
  // two at once, in file order; the threads share the work on the bytes read.
  ASSERT_GT(disk.offsets.size(), 16u);
  EXPECT_TRUE(std::is_sorted(disk.offsets.begin() + 16, disk.offsets.end()));
  EXPECT_EQ(disk.mostAtOnce, 1);
  EXPECT_FALSE(d.info.hurried);  // reading in turn is a matter of speed, not of rows
  const Decoded banded = decodeWith(bytes, desc, opts, false, 1);
  EXPECT_TRUE(d.image.pixels == banded.image.pixels);
}

// Mean byte of each output row: a row left empty by the reading is black.
std::vector<int> rowMeans(const Rgb8Image& image) {
  std::vector<int> means;
  for (uint32_t y = 0; y < image.height; ++y) {
    long sum = 0;
    for (uint32_t x = 0; x < image.width; ++x)
      sum += image.pixels[(size_t{y} * image.width + x) * 3];
    means.push_back(static_cast<int>(sum / image.width));
  }
  return means;
}

TEST(DecodeFileOrder, ASlowSourceKeepsTheBandedPasses) {
  // 1 ms a row at least: reading all 1200 rows would take longer than the 850 ms allowance,
  // while the first pass's twenty rows stay far from the two seconds that would cut it.
  const Frame f = sky(1000, 1200, 9);
  const auto bytes = test::encodeFrame(f, SampleFormat::UInt8, false);
  const ImageDesc desc = test::describeFrame(f, SampleFormat::UInt8, false);
  MemoryReader inner(bytes.data(), bytes.size());
  PacedReader slow(inner, 1, 0, 0);
  DecodeOptions opts;
  opts.maxSize = 20;
  Budget budget;
  budget.timeMs = 1000;
  const Decoded d = decode(slow, desc, opts, budget);
  ASSERT_TRUE(d.status == Status::Ok || d.status == Status::TimeBudget) << statusText(d.status);
  EXPECT_FALSE(d.info.fileOrder);
  EXPECT_LT(d.info.rowsRead, 1200u);
  EXPECT_TRUE(d.info.hurried);  // with time to spare every row would have been read
  EXPECT_EQ(d.info.outputRowsDone, d.image.height);
}

TEST(DecodeFileOrder, ASourceThatTurnsSlowStillGivesAWholePicture) {
  // Fast for the first MiB, then 1 s a MiB: long reads are slow, single rows are not.
  const Frame f = sky(1024, 4096, 10);
  const auto bytes = test::encodeFrame(f, SampleFormat::UInt8, false);
  const ImageDesc desc = test::describeFrame(f, SampleFormat::UInt8, false);
  MemoryReader inner(bytes.data(), bytes.size());
  DecodeOptions opts;
  opts.maxSize = 128;
  // The first rows' pace decides the file order; a machine busy enough to hold this thread
  // back while they are read makes it look unaffordable, so that run reads banded, and the
  // next one is tried. Every run must give a whole picture.
  bool inFileOrder = false;
  for (int run = 0; run < 3 && !inFileOrder; ++run) {
    PacedReader turning(inner, 0, 1000, 1u << 20);
    Budget budget;
    budget.timeMs = 3000;
    const Decoded d = decode(turning, desc, opts, budget);
    ASSERT_TRUE(d.status == Status::Ok || d.status == Status::TimeBudget) << statusText(d.status);
    inFileOrder = d.info.fileOrder;
    EXPECT_LT(d.info.rowsRead, 4096u);  // the slow rest was not read
    EXPECT_TRUE(d.info.hurried);
    EXPECT_EQ(d.info.outputRowsDone, d.image.height);
    const std::vector<int> means = rowMeans(d.image);
    for (size_t y = 0; y < means.size(); ++y) EXPECT_GT(means[y], 10) << "row " << y << " is empty";
  }
  EXPECT_TRUE(inFileOrder);
}

// Sets the flag once a read reaches past `offset`.
class CancelAtReader final : public Reader {
 public:
  CancelAtReader(Reader& inner, uint64_t offset, std::atomic<bool>& flag)
      : inner_(inner), offset_(offset), flag_(flag) {}
  uint64_t size() const override { return inner_.size(); }
  bool read(uint64_t offset, void* dst, size_t len) override {
    if (offset + len > offset_) flag_.store(true, std::memory_order_release);
    return inner_.read(offset, dst, len);
  }

 private:
  Reader& inner_;
  uint64_t offset_;
  std::atomic<bool>& flag_;
};

TEST(DecodeFileOrder, CancellationStopsTheFileOrderRead) {
  const Frame f = sky(2048, 2048, 11);
  const auto bytes = test::encodeFrame(f, SampleFormat::UInt16, false);
  const ImageDesc desc = test::describeFrame(f, SampleFormat::UInt16, false);
  MemoryReader inner(bytes.data(), bytes.size());
  std::atomic<bool> cancel{false};
  CancelAtReader reader(inner, bytes.size() / 3, cancel);
  test::CountingReader counting(reader);
  Budget budget = generousBudget();
  budget.cancel = &cancel;
  const Decoded d = decode(counting, desc, DecodeOptions(), budget);
  EXPECT_EQ(d.status, Status::Canceled);
  EXPECT_LT(counting.highestEnd, bytes.size() / 2);
}

TEST(DecodeFileOrder, OnlyWhenTheBudgetAndThePassLimitLetEveryRowBeRead) {
  const Frame f = sky(1200, 1000, 12);  // 2.4 MB; 213 bands of 4 or 5 rows at 256
  const auto bytes = test::encodeFrame(f, SampleFormat::UInt16, false);
  const ImageDesc desc = test::describeFrame(f, SampleFormat::UInt16, false);
  struct Case {
    const char* what;
    uint64_t maxBytes, alreadyRead;
    uint32_t passLimit;
    bool fileOrder;
  };
  const uint64_t total = bytes.size();
  const Case cases[] = {
      {"no limits", 0, 0, 0, true},
      {"a byte budget that holds every row", 2 * total, 0, 0, true},
      {"a byte budget of every row, which the last pass cannot fit", total, 0, 0, false},
      {"a shared byte budget partly spent", 2 * total, total, 0, false},
      {"a byte budget of half the rows", total / 2, 0, 0, false},
      {"a pass limit below every band", 0, 0, 3, false},
      {"a pass limit below the taller bands", 0, 0, 4, false},
      {"a pass limit of the tallest band", 0, 0, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DecodeOptions opts;
    opts.passLimit = c.passLimit;
    Budget budget = generousBudget();
    budget.maxBytes = c.maxBytes;
    budget.bytesRead = c.alreadyRead;
    const Decoded d = decodeWith(bytes, desc, opts, true, 1, budget);
    ASSERT_TRUE(d.status == Status::Ok || d.status == Status::TimeBudget) << statusText(d.status);
    EXPECT_EQ(d.info.fileOrder, c.fileOrder);
    if (c.fileOrder) {
      const Decoded banded = decodeWith(bytes, desc, opts, false, 1, budget);
      EXPECT_TRUE(d.image.pixels == banded.image.pixels);
    }
  }
}

// One file at the thumbnail budget: banded, then in file order on one and on four threads.
// Returns how many of the file-order decodes used several threads; -1 when the file is no
// image (or not one this decoder reads).
int expectSamePictures(const std::string& path) {
  FileReader reader;
  if (!reader.open(path.c_str())) return -1;
  ImageDesc desc;
  if (openImage(reader, desc, -1) != Status::Ok) return -1;
  int threaded = 0;
  for (uint32_t maxSize : {256u, 1024u}) {
    SCOPED_TRACE(maxSize);
    Decoded pictures[3];
    const std::pair<bool, uint32_t> ways[3] = {{false, 1}, {true, 1}, {true, 4}};
    for (int i = 0; i < 3; ++i) {
      DecodeOptions opts;
      opts.maxSize = maxSize;
      opts.fileOrder = ways[i].first;
      opts.threads = ways[i].second;
      Budget budget;
      budget.timeMs = 60000;
      budget.maxBytes = 134217728;
      pictures[i] = decode(reader, desc, opts, budget);
    }
    if (pictures[0].status != Status::Ok && pictures[0].status != Status::TimeBudget) return -1;
    for (int i = 1; i < 3; ++i) {
      SCOPED_TRACE(i == 1 ? "file order, one thread" : "file order, four threads");
      // A picture the clock shaped may differ; the budget is meant never to come near that.
      if (pictures[i].info.hurried || pictures[0].info.hurried) continue;
      EXPECT_EQ(pictures[i].status, pictures[0].status);
      EXPECT_TRUE(pictures[i].image.pixels == pictures[0].image.pixels) << "the pictures differ";
      EXPECT_EQ(pictures[i].info.rowsRead, pictures[0].info.rowsRead);
    }
    if (pictures[2].info.threads > 1) ++threaded;
  }
  return threaded;
}

TEST(DecodeThreads, SharedSamplesGiveTheSamePictureOnAnyNumberOfThreads) {
  int images = 0, threaded = 0;
  for (const char* folder : {"fits", "xisf"}) {
    for (const std::filesystem::path& file : test::filesIn(test::samplesFolder(folder), "")) {
      SCOPED_TRACE(file.string());
      const int t = expectSamePictures(file.string());
      if (t < 0) continue;
      ++images;
      threaded += t;
    }
  }
  SV_SKIP_WITHOUT_SAMPLES(images == 0, "no samples under " << SV_SHARED_SAMPLES);
  EXPECT_GT(threaded, 0) << "no sample was large enough to share between threads";
}

TEST(DecodeThreads, GeneratedSamplesGiveTheSamePictureOnAnyNumberOfThreads) {
  test::TempDir dir;
  const test::ProgramRun run = test::runProgram(SV_SAMPLES_PROGRAM, {dir.path()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  int images = 0, threaded = 0;
  for (const std::filesystem::path& file : test::filesIn(dir.path(), "")) {
    SCOPED_TRACE(file.string());
    const int t = expectSamePictures(file.string());
    if (t < 0) continue;
    ++images;
    threaded += t;
  }
  EXPECT_GE(images, 10);
  EXPECT_GT(threaded, 0);
}

}  // namespace
}  // namespace sv
