// One thumbnail of a long planetary capture: a sparse 20000-frame 1920 x 1080 16-bit SER
// file (83 GB claimed, one frame written) against a one-frame capture of the same frame
// size. Each thumbnail is rendered as the thumbnailer renders it, in a child of its own, so
// that its wall time, peak memory and bytes read are its own; cold runs drop the file from
// the page cache first. Targets: about the time of the one-frame capture, well under a
// second, and under 64 MiB.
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

#include "platform/cg_image.h"
#include "render/preferences.h"
#include "render/thumbnail_render.h"
#include "tests/support/ser_writer.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kWidth = 1920, kHeight = 1080;
constexpr uint64_t kStart = 639224262000000000ull;  // 2026-08-15T21:30 UTC
constexpr int kRuns = 5;

// A disk on a black sky, the middle frame of what the capture holds.
std::vector<uint8_t> diskFrame() {
  std::vector<uint8_t> frame(size_t{kWidth} * kHeight * 2);
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      const int dx = static_cast<int>(x) - 960, dy = static_cast<int>(y) - 540;
      const uint32_t v =
          dx * dx + dy * dy < 300 * 300 ? 40000 + (x * 7 + y) % 500 : 300 + (x + y) % 40;
      frame[2 * (size_t{y} * kWidth + x)] = static_cast<uint8_t>(v);
      frame[2 * (size_t{y} * kWidth + x) + 1] = static_cast<uint8_t>(v >> 8);
    }
  return frame;
}

bool putAt(int fd, const void* bytes, size_t n, uint64_t at) {
  return pwrite(fd, bytes, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
}

// Header, the middle frame and the trailer's first and last timestamps; the rest is holes.
bool makeCapture(const std::string& path, uint32_t frames) {
  const sv::test::SerWriter w = sv::test::SerWriter(kWidth, kHeight, 16)
                                    .frames(0)
                                    .declaredFrames(frames)
                                    .text("Bench", "sparse camera", "none")
                                    .utc(kStart);
  const std::vector<uint8_t> header = w.header();
  const uint64_t frameBytes = w.frameBytes();
  const uint64_t trailerAt = header.size() + frames * frameBytes;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::vector<uint8_t> frame = diskFrame();
  const uint64_t first = kStart, last = kStart + uint64_t{frames - 1} * 100000;  // 100 fps
  bool ok = ftruncate(fd, static_cast<off_t>(trailerAt + 8 * uint64_t{frames})) == 0 &&
            putAt(fd, header.data(), header.size(), 0) &&
            putAt(fd, frame.data(), frame.size(), header.size() + frames / 2 * frameBytes) &&
            putAt(fd, &first, 8, trailerAt) && putAt(fd, &last, 8, trailerAt + 8 * (frames - 1));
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
  int status = -1;
};

Measure measure(const std::string& path) {
  Measure m;
  int fds[2];
  if (pipe(fds) != 0) return m;
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const uint64_t before = bytesReadSoFar();
    sv::mac::Preferences prefs;
    const sv::mac::RenderOptions o = sv::mac::thumbnailOptions(256, &prefs);
    sv::mac::RenderResult r;
    const bool ok = sv::mac::renderThumbnailFromFile(path.c_str(), o, r);
    if (r.image) CGImageRelease(r.image);
    const uint64_t out[2] = {ok ? static_cast<uint64_t>(r.status) : 99, bytesReadSoFar() - before};
    const ssize_t n = write(fds[1], out, sizeof out);
    _exit(n == static_cast<ssize_t>(sizeof out) ? 0 : 1);
  }
  close(fds[1]);
  uint64_t got[2] = {99, 0};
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
  return m;
}

void report(const char* what, const std::string& path, bool cold) {
  std::vector<Measure> runs;
  for (int i = 0; i < kRuns; ++i) {
    if (cold) dropFromCache(path);
    runs.push_back(measure(path));
  }
  std::sort(runs.begin(), runs.end(),
            [](const Measure& a, const Measure& b) { return a.wallMs < b.wallMs; });
  const Measure& median = runs[kRuns / 2];
  double peak = 0;
  for (const Measure& m : runs) peak = std::max(peak, m.peakMiB);
  printf(
      "%-28s %-5s %9.1f ms %9.1f ms %9.1f MiB %9.1f MiB  %s\n", what, cold ? "cold" : "warm",
      median.wallMs, runs.back().wallMs, peak, median.readMiB,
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
  const std::string longCapture = dir + "/sparse-20000.ser", oneFrame = dir + "/one-frame.ser";
  if (!makeCapture(longCapture, 20000) || !makeCapture(oneFrame, 1)) {
    fprintf(stderr, "ser_capture: cannot write the captures in %s\n", dir.c_str());
    return 1;
  }
  printf("%-28s %-5s %12s %12s %13s %13s\n", "capture", "cache", "median", "slowest", "peak RSS",
         "read");
  for (bool cold : {true, false}) {
    report("20000 frames (83 GB)", longCapture, cold);
    report("1 frame (4 MB)", oneFrame, cold);
  }
  if (removeAfter) fs::remove_all(dir);
  return 0;
}
