// The worst single input of the thumbnail path: every file is rendered as a Finder
// thumbnail (4000 ms, 128 MiB of rows, partial completion, 256 pixels, format label) in a
// child process of its own, so its wall time and peak memory are its own.
//
//   decode_worst_case [--make DIR] PATH...
//
// --make writes crafted hostile files into DIR (sparse where they claim a large size) and
// measures them with the other paths. Folders are walked. The last lines give the maxima.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/cg_image.h"
#include "render/preferences.h"
#include "render/thumbnail_render.h"
#include "tests/support/hostile_files.h"

namespace {

namespace fs = std::filesystem;

struct Measure {
  std::string name;
  double wallMs = 0;
  long peakKiB = 0;
  int status = -1;
  bool image = false;
};

// Renders one file in a child; the child's peak resident size is its own.
Measure measure(const fs::path& p) {
  Measure m;
  m.name = p.string();
  int fds[2];
  if (pipe(fds) != 0) return m;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    sv::mac::Preferences prefs;
    prefs.labelFormat = true;
    const sv::mac::RenderOptions o = sv::mac::thumbnailOptions(256, &prefs);
    sv::mac::RenderResult r;
    bool ok = sv::mac::renderThumbnailFromFile(p.c_str(), o, r);
    if (r.image) CGImageRelease(r.image);
    int out[2] = {static_cast<int>(r.status), ok ? 1 : 0};
    ssize_t n = write(fds[1], out, sizeof out);
    _exit(n == static_cast<ssize_t>(sizeof out) ? 0 : 1);
  }
  close(fds[1]);
  int got[2] = {-1, 0};
  if (pid > 0) {
    ssize_t n = read(fds[0], got, sizeof got);
    if (n != static_cast<ssize_t>(sizeof got)) got[0] = -1;
    int wstatus = 0;
    struct rusage ru {};
    wait4(pid, &wstatus, 0, &ru);
    m.peakKiB = ru.ru_maxrss;
    if (!WIFEXITED(wstatus)) got[0] = -2;  // the render crashed
  }
  close(fds[0]);
  m.wallMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  m.status = got[0];
  m.image = got[1] != 0;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> paths;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--make") == 0 && i + 1 < argc) {
      fs::path dir = argv[++i];
      // Made in a child as well, so the measuring parent stays small.
      pid_t pid = fork();
      if (pid == 0) {
        sv::test::makeHostileFiles(dir);
        _exit(0);
      }
      int ws = 0;
      waitpid(pid, &ws, 0);
      paths.push_back(dir);
    } else {
      paths.emplace_back(argv[i]);
    }
  }
  if (paths.empty()) {
    fprintf(stderr, "usage: decode_worst_case [--make DIR] PATH...\n");
    return 2;
  }
  std::vector<fs::path> files;
  for (const fs::path& p : paths) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      for (const auto& e : fs::recursive_directory_iterator(p, ec))
        if (e.is_regular_file()) files.push_back(e.path());
    } else {
      files.push_back(p);
    }
  }
  std::sort(files.begin(), files.end());
  Measure slowest, largest;
  int crashes = 0;
  for (const fs::path& f : files) {
    Measure m = measure(f);
    if (m.status == -2) ++crashes;
    printf("%9.1f ms %8.1f MiB  %-14s %s\n", m.wallMs, static_cast<double>(m.peakKiB) / 1024.0,
           m.status >= 0 ? sv::statusText(static_cast<sv::Status>(m.status)) : "CRASHED",
           m.name.c_str());
    if (m.wallMs > slowest.wallMs) slowest = m;
    if (m.peakKiB > largest.peakKiB) largest = m;
  }
  printf("files: %zu, crashed: %d\n", files.size(), crashes);
  printf("slowest: %.1f ms  %s\n", slowest.wallMs, slowest.name.c_str());
  printf("largest: %.1f MiB  %s\n", static_cast<double>(largest.peakKiB) / 1024.0,
         largest.name.c_str());
  return crashes ? 1 : 0;
}
