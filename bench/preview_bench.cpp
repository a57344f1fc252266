// Time to the first preview picture of full-size frames from a warm page cache: a
// 6000 x 4000 XISF with an embedded thumbnail (quick pass, then the full pass), a
// 9576 x 6388 Float32 FITS (full pass only) and a small 640 x 480 FITS. Measured in the
// render layer in this process (as the preview window did before), through the confined
// decoder alone (BM_PreviewDecoder: start, decode, answer checked and copied out), and
// through the preview controller from the request to its handler (offscreen Qt).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_files.h"
#include "core/decode/decode.h"
#include "core/image/image_desc.h"
#include "core/open/open_image.h"
#include "decoder/decoder_client.h"
#include "render/preview_render.h"
#include "tests/support/large_frames.h"

#ifdef SV_BENCH_CONTROLLER
#include <QApplication>
#include <QElapsedTimer>

#include "preview/preview_view_controller.h"
#endif

namespace {

namespace fs = std::filesystem;

struct BenchFile {
  const char* name;
  bool xisf;
  uint64_t width, height;
  std::string path;
};

BenchFile gFiles[] = {
    {"xisf_u16_6000x4000_thumb", true, 6000, 4000, {}},
    {"fits_f32_9576x6388", false, 9576, 6388, {}},
    {"fits_f32_640x480", false, 640, 480, {}},
};

// The preview window's decoder call, as the controller makes it.
void BM_PreviewDecoder(benchmark::State& state) {
  const BenchFile& f = gFiles[state.range(0)];
  std::vector<uint8_t> rows;
  uint32_t width = 0, height = 0;
  for (auto _ : state) {
    sv::hosts::DecoderCall call;
    call.decoder = SV_DECODER_PATH;
    call.fd = open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    call.args = {"preview", "1", "1", "0"};
    call.maxWidth = call.maxHeight = sv::mac::kPreviewMaxSize;
    call.timeLimitMs = sv::hosts::decoderTimeLimit(sv::mac::kPreviewTimeMs);
    call.previewAnswer = true;
    sv::hosts::DecoderAnswer answer;
    const bool ok = sv::hosts::runDecoder(
        call,
        [&rows](uint32_t w, uint32_t h, size_t& stride) {
          stride = size_t{w} * 3;
          rows.resize(stride * h);
          return rows.data();
        },
        answer);
    close(call.fd);
    if (!ok) {
      state.SkipWithError(answer.reason.c_str());
      return;
    }
    width = answer.width;
    height = answer.height;
  }
  state.counters["width"] = width;
  state.counters["height"] = height;
  state.SetLabel(f.name);
}

void BM_RenderPreviewFromFile(benchmark::State& state) {
  const BenchFile& f = gFiles[state.range(0)];
  uint32_t width = 0, height = 0;
  for (auto _ : state) {
    sv::mac::PreviewResult result;
    if (!sv::mac::renderPreviewFromFile(f.path.c_str(), nullptr, result, nullptr)) {
      state.SkipWithError("no picture");
      return;
    }
    width = result.width;
    height = result.height;
  }
  state.counters["width"] = width;
  state.counters["height"] = height;
  state.SetLabel(f.name);
}

// The embedded thumbnail alone: what stands in when the full pass is cut short.
void BM_QuickPass(benchmark::State& state) {
  const BenchFile& f = gFiles[0];
  for (auto _ : state) {
    sv::FileReader reader;
    sv::ImageDesc desc;
    if (!reader.open(f.path.c_str()) || sv::openImage(reader, desc, -1) != sv::Status::Ok) {
      state.SkipWithError("header not read");
      return;
    }
    sv::Rgb8Image image;
    sv::DecodeInfo info;
    if (!sv::mac::decodeOnce(reader, desc, nullptr, true, image, info, nullptr)) {
      state.SkipWithError("no quick picture");
      return;
    }
    benchmark::DoNotOptimize(image.pixels.data());
  }
  state.SetLabel(f.name);
}

#ifdef SV_BENCH_CONTROLLER
// Request to handler, the picture shown in an 800 x 600 view.
void BM_PreviewRequest(benchmark::State& state) {
  const BenchFile& f = gFiles[state.range(0)];
  auto controller = sv::mac::SkyvanePreviewViewController::create(SV_DECODER_PATH);
  controller->setPreferencesSource([] { return sv::mac::Preferences(); });
  controller->view()->resize(800, 600);
  const std::optional<NSURL> url = NSURL::fileURLWithPath(f.path);
  for (auto _ : state) {
    bool answered = false, failed = false;
    controller->preparePreviewOfFileAtURL(*url, [&](std::optional<NSError> error) {
      answered = true;
      failed = error.has_value();
    });
    while (!answered) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (failed) {
      state.SkipWithError("the request failed");
      return;
    }
  }
  state.SetLabel(f.name);
}
#endif

BENCHMARK(BM_RenderPreviewFromFile)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PreviewDecoder)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuickPass)->Unit(benchmark::kMillisecond)->UseRealTime();
#ifdef SV_BENCH_CONTROLLER
BENCHMARK(BM_PreviewRequest)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef SV_BENCH_CONTROLLER
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
#endif
  return sv::bench::runOnGeneratedFiles(argc, argv, "preview_bench", [](const fs::path& dir) {
    std::vector<std::string> paths;
    for (BenchFile& f : gFiles) {
      sv::test::LargeFrame frame;
      f.path = (dir / (std::string(f.name) + (f.xisf ? ".xisf" : ".fits"))).string();
      const bool written =
          f.xisf ? sv::test::writeLargeXisf(f.path, f.width, f.height, 400, 267, frame)
                 : sv::test::writeLargeFits(f.path, f.width, f.height, -32, frame);
      if (!written) return std::vector<std::string>();
      paths.push_back(f.path);
    }
    return paths;
  });
}
