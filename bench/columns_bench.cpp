// GNOME Files' columns for a night's folder: the built module, loaded through its entry
// points into a host that stands in for Nautilus, fills the columns of 2000 frames (FITS,
// XISF and tile-compressed FITS of full size, hard links to three files).
//
//   columns_bench [COUNT]
//
// First every request at once, as Nautilus asks when a folder opens: the time until the
// last cell is filled. Then one request at a time: the median and the longest single file.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/detail_frames.h"
#include "tests/support/nautilus_host.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Kind {
  const char* extension;
  const char* mime;
  std::vector<uint8_t> bytes;
};

// Full-size frames with the capture details: a 6248 x 4176 16-bit FITS and XISF, and a
// Rice-compressed 3000 x 2000 one.
std::vector<Kind> fullSizeKinds() {
  constexpr uint64_t kWidth = 6248, kHeight = 4176;
  sv::test::FitsWriter fits;
  fits.primary(16, {kWidth, kHeight}).card("BZERO", 32768);
  sv::test::capturedCards(fits).end().zeros(kWidth * kHeight * 2);

  sv::test::XisfWriter xisf;
  xisf.image(kWidth, kHeight)
      .pixels(std::vector<uint8_t>(kWidth * kHeight * 2, 0))
      .property("Observation:Object:Name", "String", "NGC 7023")
      .property("Instrument:ExposureTime", "Float32", "300")
      .property("Instrument:Filter:Name", "String", "Ha");

  sv::test::TiledFits fz = sv::test::tiledFrame("RICE_1", 16, 3000, 2000);
  fz.extraCards.push_back("EXPTIME =                  300");
  return {
      {".fits", "image/fits", fits.bytes()},
      {".xisf", "image/x-xisf", xisf.bytes()},
      {".fits.fz", "image/fits", fz.bytes()},
  };
}

using Host = sv::test::NautilusHost;

struct Request {
  NautilusFileInfo* file = nullptr;
  sv::test::Completion<Host> done;
  GClosure* closure = nullptr;
  NautilusOperationHandle* handle = nullptr;
};

void start(GObject* provider, Request& r) {
  r.done = sv::test::Completion<Host>();
  if (r.closure) g_closure_unref(r.closure);
  r.closure = sv::test::completionClosure(&r.done);
  nautilus_info_provider_update_file_info(reinterpret_cast<NautilusInfoProvider*>(provider), r.file,
                                          r.closure, &r.handle);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  // The module measures what it lists: into a store of the bench's own, never the user's.
  sv::test::TempDir cache;
  setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  sv::test::LoadedModule<Host> module(SV_NAUTILUS_MODULE);
  if (!module.error().empty() || module.types().size() != 1) {
    std::fprintf(stderr, "columns_bench: the module did not load: %s\n", module.error().c_str());
    return 1;
  }
  GObject* provider = G_OBJECT(g_object_new(module.types()[0], nullptr));

  sv::test::TempDir dir;
  const std::vector<Kind> kinds = fullSizeKinds();
  std::vector<std::string> originals;
  for (const Kind& k : kinds) {
    originals.push_back(dir.path() + "/original" + k.extension);
    if (!sv::test::writeFile(originals.back(), k.bytes)) return 1;
  }
  std::vector<Request> requests(count);
  for (size_t i = 0; i < count; ++i) {
    const Kind& k = kinds[i % kinds.size()];
    char name[64];
    std::snprintf(name, sizeof name, "/Light_%05zu%s", i, k.extension);
    const std::string path = dir.path() + name;
    if (link(originals[i % kinds.size()].c_str(), path.c_str()) != 0) return 1;
    requests[i].file = sv::test::newHostFile<Host>(path, k.mime);
  }

  auto allDone = [&] {
    for (const Request& r : requests)
      if (r.done.calls == 0) return false;
    return true;
  };
  const Clock::time_point folderStart = Clock::now();
  for (Request& r : requests) start(provider, r);
  const double queuedMs = msSince(folderStart);
  if (!sv::test::spinUntil(allDone, std::chrono::minutes(5))) return 1;
  const double folderMs = msSince(folderStart);

  std::vector<double> single;
  for (Request& r : requests) {
    const Clock::time_point t = Clock::now();
    start(provider, r);
    if (!sv::test::spinUntil([&] { return r.done.calls > 0; }, std::chrono::seconds(10))) return 1;
    single.push_back(msSince(t));
  }
  size_t filled = 0;
  for (const Request& r : requests)
    if (sv::test::hostAttributes(r.file).count("skyvane_exposure") &&
        !sv::test::hostAttributes(r.file).at("skyvane_exposure").empty())
      ++filled;
  std::sort(single.begin(), single.end());
  std::printf("frames: %zu (FITS 6248x4176 %zu MB, XISF 6248x4176 %zu MB, Rice .fz 3000x2000)\n",
              count, kinds[0].bytes.size() >> 20, kinds[1].bytes.size() >> 20);
  std::printf("exposure cells filled: %zu of %zu\n", filled, count);
  std::printf("whole folder at once: %.1f ms (requests queued in %.1f ms)\n", folderMs, queuedMs);
  std::printf("one at a time: median %.3f ms, longest single file %.3f ms\n",
              single[single.size() / 2], single.back());
  for (Request& r : requests) {
    g_closure_unref(r.closure);
    g_object_unref(r.file);
  }
  return filled == count ? 0 : 1;
}
