// The desktop's image loaders on a 6000 x 4000 16-bit frame: gdk-pixbuf's
// new_from_file_at_size(256, 256) and QImageReader with ScaledSize 256 against the
// thumbnailer's own decode (target: within 1.2x), and the load at the frame's own size
// through each, with its peak memory (the resident high-water mark over the call, reset
// before it; counter peak_MiB). The loaders decode in skyvane-decode; BM_InProcess* make the
// same pictures in this process, as the loaders did before, for the cost of that process.
//
// The build's loader cache and plugin folder are used (set here before the libraries
// read them).
#include <benchmark/benchmark.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <QCoreApplication>
#include <QImage>
#include <QImageReader>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_files.h"
#include "core/io/reader.h"
#include "render/preferences.h"
#include "render/thumbnail_render.h"
#include "render/viewer_render.h"
#include "tests/support/large_frames.h"

namespace {

std::string gFits;  // the generated frame
std::string gXisf;

// VmRSS or VmHWM of this process in KiB.
long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.compare(0, prefix.size(), prefix) == 0) return std::atol(line.c_str() + prefix.size());
  return -1;
}

// Resets the high-water mark to the current resident size.
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Runs fn once per iteration and reports the largest rise of the resident size over one.
template <class Fn>
void measured(benchmark::State& state, Fn fn) {
  double peakMiB = 0;
  for (auto _ : state) {
    resetPeak();
    const long before = statusKiB("VmRSS");
    if (!fn()) {
      state.SkipWithError("load failed");
      return;
    }
    const long peak = statusKiB("VmHWM");
    if (before > 0 && peak > before)
      peakMiB = std::max(peakMiB, static_cast<double>(peak - before) / 1024.0);
  }
  state.counters["peak_MiB"] = peakMiB;
}

const std::string& frame(int kind) {
  return kind == 0 ? gFits : gXisf;
}

void BM_ThumbnailerDecode256(benchmark::State& state) {
  const sv::mac::Preferences prefs = sv::mac::loadPreferences();
  measured(state, [&] {
    const sv::mac::RenderOptions options = sv::mac::thumbnailOptions(256, &prefs);
    sv::mac::RenderResult result;
    const bool ok = sv::mac::renderThumbnailFromFile(
        frame(static_cast<int>(state.range(0))).c_str(), options, result);
    CGImageRelease(result.image);
    return ok;
  });
}

// renderViewerImage here, into a buffer of this process: a box of 256 x 256, or (range 1
// set) the frame at its own size.
void BM_InProcessViewer(benchmark::State& state) {
  const sv::mac::Preferences prefs = sv::mac::loadPreferences();
  std::vector<uint8_t> pixels;
  measured(state, [&] {
    sv::FileReader reader;
    if (!reader.open(frame(static_cast<int>(state.range(0))).c_str())) return false;
    sv::mac::ViewerRequest request;
    request.boxWidth = request.boxHeight = state.range(1) ? 0 : 256;
    request.prefs = &prefs;
    auto allocate = [&pixels](uint32_t w, uint32_t h, size_t& stride) -> uint8_t* {
      stride = size_t{w} * 3;
      pixels.assign(stride * h, 0);
      return pixels.data();
    };
    sv::mac::ViewerResult result;
    const bool ok = sv::mac::renderViewerImage(reader, request, allocate, result);
    pixels = {};
    return ok;
  });
}

void BM_PixbufAtSize256(benchmark::State& state) {
  measured(state, [&] {
    GError* error = nullptr;
    GdkPixbuf* p = gdk_pixbuf_new_from_file_at_size(frame(static_cast<int>(state.range(0))).c_str(),
                                                    256, 256, &error);
    if (error) g_error_free(error);
    if (!p) return false;
    g_object_unref(p);
    return true;
  });
}

void BM_QtScaledSize256(benchmark::State& state) {
  measured(state, [&] {
    QImageReader reader(QString::fromStdString(frame(static_cast<int>(state.range(0)))));
    reader.setScaledSize(QSize(256, 171));
    return !reader.read().isNull();
  });
}

void BM_PixbufOwnSize(benchmark::State& state) {
  measured(state, [&] {
    GError* error = nullptr;
    GdkPixbuf* p =
        gdk_pixbuf_new_from_file(frame(static_cast<int>(state.range(0))).c_str(), &error);
    if (error) g_error_free(error);
    if (!p) return false;
    const bool ok = gdk_pixbuf_get_width(p) == 6000;
    g_object_unref(p);
    return ok;
  });
}

void BM_QtOwnSize(benchmark::State& state) {
  measured(state, [&] {
    QImageReader reader(QString::fromStdString(frame(static_cast<int>(state.range(0)))));
    return reader.read().width() == 6000;
  });
}

// Arg 0: FITS, 1: XISF (with its embedded 8-bit thumbnail).
BENCHMARK(BM_ThumbnailerDecode256)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InProcessViewer)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PixbufAtSize256)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QtScaledSize256)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PixbufOwnSize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QtOwnSize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("GDK_PIXBUF_MODULE_FILE", SV_PIXBUF_CACHE, 1);
  setenv("QT_PLUGIN_PATH", SV_QT6_PLUGINS, 1);
  // gdk-pixbuf picks its loader by MIME type, and XISF's is the project's own.
  setenv("XDG_DATA_DIRS", SV_MIME_SHARE ":/usr/share", 1);
  return sv::bench::runOnGeneratedFiles(
      argc, argv, "viewer_bench", [](const std::filesystem::path& dir) {
        std::vector<std::string> paths;
        sv::test::LargeFrame f;
        gFits = (dir / "frame_6000x4000_u16.fits").string();
        gXisf = (dir / "frame_6000x4000_u16.xisf").string();
        if (!sv::test::writeLargeFits(gFits, 6000, 4000, 16, f)) return paths;
        if (!sv::test::writeLargeXisf(gXisf, 6000, 4000, 400, 267, f)) return paths;
        paths = {gFits, gXisf};
        return paths;
      });
}
