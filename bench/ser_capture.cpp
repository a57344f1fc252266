// Time to a thumbnail of a long planetary capture, the picture showing the middle frame (as
// before frames were ranked: one frame to sample) against the sharpest of 16 sampled
// frames. Two sparse 20000-frame captures, 640 x 480 8-bit (6 GB claimed) and 1920 x 1080
// 16-bit (83 GB claimed), hold real frames where either rule reads them and holes
// elsewhere; a one-frame capture of each size is the yardstick. Each picture is made as the
// thumbnailer makes it (header, then the thumbnail decode within its budget) in a child of
// its own, so that its wall time, peak memory and bytes read are its own; cold runs drop the
// file from the page cache first. Target: the ranked picture within a few times the middle
// frame's, well under a second.
//
//   ser_capture [DIR]   (default: a new folder under the temporary folder, removed after)

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/decode/decode.h"
#include "core/open/open_image.h"
#include "core/ser/ser.h"
#include "render/limits.h"
#include "render/preferences.h"
#include "tests/support/ser_planet.h"
#include "tests/support/ser_writer.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kStart = 639224262000000000ull;  // 2026-08-15T21:30 UTC
constexpr int kRuns = 5;

struct Capture {
  const char* name;
  uint32_t width, height, depth, frames;
  std::string path;
};

// Frame f of the capture: the seeing blurs it by 1 to 4 pixels, one sampled frame is sharp.
std::vector<uint8_t> frameOf(const Capture& c, uint64_t f, uint64_t sharp) {
  const uint32_t bytes = c.depth > 8 ? 2 : 1, white = (1u << c.depth) - 1;
  std::vector<uint8_t> frame(size_t{c.width} * c.height * bytes);
  sv::test::PlanetLook look;
  look.blur = f == sharp ? 0.0 : 1.0 + static_cast<double>(f % 4);
  for (uint32_t y = 0; y < c.height; ++y)
    for (uint32_t x = 0; x < c.width; ++x) {
      const uint32_t v = sv::test::planetSample(look, x, y, c.width, c.height, white);
      const size_t at = (size_t{y} * c.width + x) * bytes;
      frame[at] = static_cast<uint8_t>(v);
      if (bytes == 2) frame[at + 1] = static_cast<uint8_t>(v >> 8);
    }
  return frame;
}

bool putAt(int fd, const void* bytes, size_t n, uint64_t at) {
  return pwrite(fd, bytes, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
}

// Header, the frames either rule reads (the middle one and the 16 sampled) and the trailer's
// first and last timestamps; the rest is holes.
bool makeCapture(const Capture& c) {
  const sv::test::SerWriter w = sv::test::SerWriter(c.width, c.height, c.depth)
                                    .frames(0)
                                    .declaredFrames(c.frames)
                                    .text("Bench", "sparse camera", "none")
                                    .utc(kStart);
  const std::vector<uint8_t> header = w.header();
  const uint64_t frameBytes = w.frameBytes();
  const uint64_t trailerAt = header.size() + c.frames * frameBytes;
  const int fd = open(c.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<uint64_t> written = {sv::serSampledFrame(c.frames, 1, 0)};
  for (uint32_t k = 0; k < 16 && c.frames > 1; ++k)
    written.push_back(sv::serSampledFrame(c.frames, 16, k));
  const uint64_t sharp = written.size() > 5 ? written[5] : 0;
  const uint64_t first = kStart, last = kStart + uint64_t{c.frames - 1} * 100000;  // 100 fps
  bool ok = ftruncate(fd, static_cast<off_t>(trailerAt + 8 * uint64_t{c.frames})) == 0 &&
            putAt(fd, header.data(), header.size(), 0) && putAt(fd, &first, 8, trailerAt) &&
            putAt(fd, &last, 8, trailerAt + 8 * (c.frames - 1));
  for (const uint64_t f : written) {
    const std::vector<uint8_t> frame = frameOf(c, f, sharp);
    ok = ok && putAt(fd, frame.data(), frame.size(), header.size() + f * frameBytes);
  }
  ok = fsync(fd) == 0 && ok;
  return close(fd) == 0 && ok;
}

void dropFromCache(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

// Bytes this process has read through system calls.
uint64_t bytesReadSoFar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

struct Measure {
  double wallMs = 0;
  double peakMiB = 0;
  double readMiB = 0;
  uint64_t shown = 0;
  int status = -1;
};

// The thumbnailer's picture at 256: the header with the rule's limits, then the decode with
// the thumbnail defaults and budget.
uint64_t picture(const std::string& path, uint32_t rankFrames, sv::Status& status) {
  sv::FileReader reader;
  status = sv::Status::ReadError;
  if (!reader.open(path.c_str())) return 0;
  sv::Limits limits;
  limits.serRankFrames = rankFrames;
  sv::ImageDesc desc;
  status = sv::openImage(reader, desc, -1, limits);
  if (status != sv::Status::Ok) return 0;
  sv::DecodeOptions decode;
  decode.maxSize = 256;
  sv::mac::applyPreferences(decode, sv::mac::Preferences());
  sv::Budget budget;
  budget.timeMs = sv::mac::kThumbnailTimeMs;
  budget.maxBytes = sv::mac::kThumbnailMaxBytes;
  budget.start = std::chrono::steady_clock::now();
  sv::Rgb8Image out;
  status = sv::decodeThumbnail(reader, desc, decode, budget, out, nullptr);
  return desc.frames.shown;
}

Measure measure(const std::string& path, uint32_t rankFrames) {
  Measure m;
  int fds[2];
  if (pipe(fds) != 0) return m;
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const uint64_t before = bytesReadSoFar();
    sv::Status s = sv::Status::Ok;
    const uint64_t shown = picture(path, rankFrames, s);
    const uint64_t out[3] = {static_cast<uint64_t>(s), bytesReadSoFar() - before, shown};
    const ssize_t n = write(fds[1], out, sizeof out);
    _exit(n == static_cast<ssize_t>(sizeof out) ? 0 : 1);
  }
  close(fds[1]);
  uint64_t got[3] = {99, 0, 0};
  if (pid > 0) {
    if (read(fds[0], got, sizeof got) != static_cast<ssize_t>(sizeof got)) got[0] = 99;
    int wstatus = 0;
    struct rusage ru {};
    wait4(pid, &wstatus, 0, &ru);
    m.peakMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;
  }
  close(fds[0]);
  m.wallMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  m.status = static_cast<int>(got[0]);
  m.readMiB = static_cast<double>(got[1]) / 1048576.0;
  m.shown = got[2];
  return m;
}

void report(const Capture& c, const char* rule, uint32_t rankFrames, bool cold) {
  std::vector<Measure> runs;
  for (int i = 0; i < kRuns; ++i) {
    if (cold) dropFromCache(c.path);
    runs.push_back(measure(c.path, rankFrames));
  }
  std::sort(runs.begin(), runs.end(),
            [](const Measure& a, const Measure& b) { return a.wallMs < b.wallMs; });
  const Measure& median = runs[kRuns / 2];
  double peak = 0;
  for (const Measure& m : runs) peak = std::max(peak, m.peakMiB);
  std::printf(
      "%-30s %-18s %-5s %9.1f ms %9.1f ms %8.1f MiB %8.1f MiB %7llu  %s\n", c.name, rule,
      cold ? "cold" : "warm", median.wallMs, runs.back().wallMs, peak, median.readMiB,
      static_cast<unsigned long long>(median.shown + 1),
      median.status == 99 ? "no picture" : sv::statusText(static_cast<sv::Status>(median.status)));
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  bool removeAfter = false;
  if (argc > 1) {
    dir = argv[1];
    fs::create_directories(dir);
  } else {
    std::string tmpl = (fs::temp_directory_path() / "skyvane-ser-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    dir = tmpl;
    removeAfter = true;
  }
  std::vector<Capture> captures = {
      {"640x480 8-bit, 20000 frames", 640, 480, 8, 20000, dir + "/vga-20000.ser"},
      {"640x480 8-bit, 1 frame", 640, 480, 8, 1, dir + "/vga-1.ser"},
      {"1920x1080 16-bit, 20000 fr.", 1920, 1080, 16, 20000, dir + "/hd-20000.ser"},
      {"1920x1080 16-bit, 1 frame", 1920, 1080, 16, 1, dir + "/hd-1.ser"},
  };
  for (const Capture& c : captures)
    if (!makeCapture(c)) {
      std::fprintf(stderr, "ser_capture: cannot write %s\n", c.path.c_str());
      return 1;
    }
  std::printf("%-30s %-18s %-5s %12s %12s %12s %12s %7s\n", "capture", "rule", "cache", "median",
              "slowest", "peak RSS", "read", "frame");
  for (bool cold : {true, false})
    for (const Capture& c : captures) {
      report(c, "middle frame", 1, cold);
      if (c.frames > 1) report(c, "sharpest of 16", 16, cold);
    }
  if (removeAfter) fs::remove_all(dir);
  return 0;
}
