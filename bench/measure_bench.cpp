// Star measures of 6000 x 4000 16-bit frames from a warm page cache: a grey frame and an
// RGGB mosaic on one core, a night of 200 frames on every core, and the peak memory of one
// frame in a fresh process. Reading the samples alone, and SExtractor on the grey frame (a
// yardstick, when installed), are timed beside them. The one-core runs hold their thread to
// one of the cores the program may use (so that the night, in the same run, still gets
// every core); the night uses all of those.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_files.h"
#include "core/decode/sample_frame.h"
#include "core/measure/measure.h"
#include "core/open/open_image.h"
#include "tests/support/star_field.h"

namespace {

constexpr uint32_t kWidth = 6000, kHeight = 4000;
constexpr int kNight = 200;
constexpr int kDistinctFrames = 4;  // the night cycles through these

std::vector<std::string> gGrey, gMosaic;
std::string gSelf;

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::vector<uint8_t> frameBytes(uint32_t seed, bool mosaic) {
  sv::test::FieldSpec spec;
  spec.width = kWidth;
  spec.height = kHeight;
  spec.stars = 3000;
  spec.psf.profile = sv::test::Profile::Moffat;
  spec.psf.fwhm = 3.5;
  spec.seed = seed;
  sv::test::StarField field = sv::test::makeStarField(spec);
  if (mosaic) field = sv::test::mosaicked(field, 0.8, 1.0, 0.6);
  return sv::test::starFieldFits(field, [&](sv::test::FitsWriter& w) {
    if (mosaic) w.str("BAYERPAT", "RGGB");
  });
}

// The cores this process may run on.
cpu_set_t allowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) CPU_SET(0, &set);
  return set;
}

unsigned coreCount() {
  const cpu_set_t set = allowedCores();
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// Holds the calling thread to the last of its allowed cores while it lives.
class OneCore {
 public:
  OneCore() : saved_(allowedCores()) {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = CPU_SETSIZE - 1; c >= 0; --c)
      if (CPU_ISSET(c, &saved_)) {
        CPU_SET(c, &one);
        core_ = c;
        break;
      }
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OneCore() {
    if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  OneCore(const OneCore&) = delete;
  OneCore& operator=(const OneCore&) = delete;
  int core() const { return pinned_ ? core_ : -1; }

 private:
  cpu_set_t saved_;
  int core_ = -1;
  bool pinned_ = false;
};

void measureOne(benchmark::State& state, const std::string& path) {
  const OneCore pin;
  sv::MeasureOptions opts;
  sv::SampleFrame samples;  // warm: the plane's pages are the program's already
  uint32_t stars = 0;
  for (auto _ : state) {
    sv::FrameMeasures m;
    if (sv::measureFile(path.c_str(), opts, m, samples) != sv::Status::Ok) {
      state.SkipWithError("measure failed");
      return;
    }
    stars = m.stars;
    benchmark::DoNotOptimize(m.hfr);
  }
  state.counters["stars"] = stars;
  state.counters["core"] = pin.core();
}

void BM_MeasureGrey(benchmark::State& state) {
  measureOne(state, gGrey[0]);
}
void BM_MeasureRggb(benchmark::State& state) {
  measureOne(state, gMosaic[0]);
}

// The samples alone: what the measures add to reading the frame.
void BM_ReadSamplesGrey(benchmark::State& state) {
  const OneCore pin;
  sv::SampleFrame frame;
  for (auto _ : state) {
    sv::FileReader reader;
    sv::ImageDesc desc;
    if (!reader.open(gGrey[0].c_str()) || sv::openImage(reader, desc, -1) != sv::Status::Ok ||
        sv::readSampleFrame(reader, desc, sv::SampleFrameOptions(), frame) != sv::Status::Ok) {
      state.SkipWithError("read failed");
      return;
    }
    benchmark::DoNotOptimize(frame.row(0)[0]);
  }
}

// A night: 200 grey frames, one per job, on every core the program may use.
void BM_Night(benchmark::State& state) {
  const unsigned threads = coreCount();
  double cpuSeconds = 0.0;
  int frames = 0;
  for (auto _ : state) {
    std::atomic<int> next{0}, failed{0};
    std::vector<double> cpu(threads, 0.0);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        sv::SampleFrame samples;
        for (int i = next++; i < kNight; i = next++) {
          sv::FrameMeasures m;
          if (sv::measureFile(gGrey[static_cast<size_t>(i % kDistinctFrames)].c_str(),
                              sv::MeasureOptions(), m, samples) != sv::Status::Ok)
            ++failed;
        }
        timespec used{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
        cpu[t] = static_cast<double>(used.tv_sec) + 1e-9 * static_cast<double>(used.tv_nsec);
      });
    for (std::thread& t : pool) t.join();
    if (failed) state.SkipWithError("measure failed");
    for (double c : cpu) cpuSeconds += c;
    frames += kNight;
  }
  state.counters["threads"] = threads;
  state.counters["frames"] = kNight;
  // The processor time a frame took on its thread: on a machine busy with other work the
  // night's wall time grows, this much less; frames x this / threads is the night on idle
  // cores.
  if (frames > 0) state.counters["cpu_ms_per_frame"] = 1e3 * cpuSeconds / frames;
}

// Peak resident memory of one frame's measure in a fresh process (the program itself, with
// its libraries, included), as that process's VmHWM.
void peakMemory(benchmark::State& state, const std::string& path) {
  long peakKiB = 0;
  for (auto _ : state) {
    const std::string command = "'" + gSelf + "' '--measure-one=" + path + "'";
    FILE* child = popen(command.c_str(), "r");
    if (!child || std::fscanf(child, "%ld", &peakKiB) != 1) {
      if (child) pclose(child);
      state.SkipWithError("child failed");
      return;
    }
    if (pclose(child) != 0) {
      state.SkipWithError("child failed");
      return;
    }
  }
  state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024.0;
}

// The child's side: measures one file and prints its VmHWM in KiB.
int measureOneAndReport(const char* path) {
  sv::FrameMeasures m;
  if (sv::measureFile(path, sv::MeasureOptions(), m) != sv::Status::Ok) return 1;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) {
      std::printf("%ld\n", std::strtol(line.c_str() + 6, nullptr, 10));
      return 0;
    }
  return 1;
}

void BM_PeakMemoryGrey(benchmark::State& state) {
  peakMemory(state, gGrey[0]);
}
void BM_PeakMemoryRggb(benchmark::State& state) {
  peakMemory(state, gMosaic[0]);
}

// The yardstick: SExtractor (Debian's source-extractor, one thread, on one core) detecting
// and measuring the same grey frame at the same threshold, wall time of the whole program.
// Skipped when it is not installed.
void BM_SExtractorGrey(benchmark::State& state) {
  if (std::system("command -v source-extractor >/dev/null 2>&1") != 0) {
    state.SkipWithError("source-extractor is not installed");
    return;
  }
  const OneCore pin;  // the child inherits the thread's core
  const std::string dir = std::filesystem::path(gGrey[0]).parent_path().string();
  const std::string config = "/usr/share/source-extractor";
  {
    std::ofstream params(dir + "/sx.param");
    params << "X_IMAGE\nY_IMAGE\nFLUX_RADIUS\nFWHM_IMAGE\nELONGATION\nFLAGS\n";
  }
  const std::string command = "source-extractor '" + gGrey[0] + "' -c " + config +
                              "/default.sex -PARAMETERS_NAME '" + dir + "/sx.param' -FILTER_NAME " +
                              config + "/default.conv -CATALOG_NAME '" + dir +
                              "/sx.cat' -CATALOG_TYPE ASCII -DETECT_THRESH 5 -ANALYSIS_THRESH 5 "
                              "-DETECT_MINAREA 5 -NTHREADS 1 -VERBOSE_TYPE QUIET >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("source-extractor failed");
      return;
    }
  }
  state.counters["core"] = pin.core();
}

}  // namespace

int main(int argc, char** argv) {
  gSelf = argv[0];
  const char* one = "--measure-one=";
  if (argc == 2 && std::strncmp(argv[1], one, std::strlen(one)) == 0) {
    return measureOneAndReport(argv[1] + std::strlen(one));
  }
  benchmark::RegisterBenchmark("MeasureGrey6000x4000", BM_MeasureGrey)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("MeasureRggb6000x4000", BM_MeasureRggb)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("SExtractorGrey6000x4000", BM_SExtractorGrey)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::RegisterBenchmark("ReadSamplesGrey6000x4000", BM_ReadSamplesGrey)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Night200FramesAllCores", BM_Night)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::RegisterBenchmark("PeakMemoryGrey", BM_PeakMemoryGrey)->Iterations(1);
  benchmark::RegisterBenchmark("PeakMemoryRggb", BM_PeakMemoryRggb)->Iterations(1);
  return sv::bench::runOnGeneratedFiles(
      argc, argv, "measure", [](const std::filesystem::path& dir) {
        std::vector<std::string> paths;
        for (int i = 0; i < kDistinctFrames; ++i) {
          const std::string grey = (dir / ("grey" + std::to_string(i) + ".fits")).string();
          if (!writeFile(grey, frameBytes(static_cast<uint32_t>(i + 1), false)))
            return std::vector<std::string>();
          gGrey.push_back(grey);
          paths.push_back(grey);
        }
        const std::string mosaic = (dir / "rggb.fits").string();
        if (!writeFile(mosaic, frameBytes(99, true))) return std::vector<std::string>();
        gMosaic.push_back(mosaic);
        paths.push_back(mosaic);
        return paths;
      });
}
