// Reducer speed: source rows folded into output rows, per source sample, and the cells
// resolved into the stretched picture, per output pixel.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/pixels/reducer.h"

namespace {

// A faint sky with noise, the same every run.
std::vector<float> skyRow(uint64_t width) {
  std::vector<float> row(width);
  uint32_t h = 7;
  for (float& v : row) {
    h = h * 1664525u + 1013904223u;
    v = 0.05f + static_cast<float>(h >> 8) * (0.01f / 16777216.0f);
  }
  return row;
}

// Args: source width, output width, channels.
void BM_ReducerAddRow(benchmark::State& state) {
  const auto srcWidth = static_cast<uint64_t>(state.range(0));
  const auto outWidth = static_cast<unsigned>(state.range(1));
  const auto channels = static_cast<unsigned>(state.range(2));
  const unsigned outHeight = 64;
  sv::Reducer reducer;
  if (reducer.init(outWidth, outHeight, channels, srcWidth, uint64_t{1} << 30) != sv::Status::Ok) {
    state.SkipWithError("init failed");
    return;
  }
  const std::vector<float> row = skyRow(srcWidth);
  unsigned outRow = 0;
  for (auto _ : state) {
    for (unsigned c = 0; c < channels; ++c) reducer.addRow(c, outRow, row.data());
    outRow = (outRow + 1) % outHeight;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(srcWidth * channels));
}

// Every other output row left empty, so that the rows are filled from their neighbours too.
// Args: output width, output height, channels.
void BM_ReducerResolve(benchmark::State& state) {
  const auto outWidth = static_cast<unsigned>(state.range(0));
  const auto outHeight = static_cast<unsigned>(state.range(1));
  const auto channels = static_cast<unsigned>(state.range(2));
  const uint64_t srcWidth = uint64_t{outWidth} * 4;
  sv::Reducer reducer;
  if (reducer.init(outWidth, outHeight, channels, srcWidth, uint64_t{1} << 30) != sv::Status::Ok) {
    state.SkipWithError("init failed");
    return;
  }
  const std::vector<float> row = skyRow(srcWidth);
  for (unsigned y = 0; y < outHeight; y += 2)
    for (unsigned c = 0; c < channels; ++c) reducer.addRow(c, y, row.data());
  sv::StretchParams params;
  params.lo = 0.04f;
  params.hi = 0.07f;
  sv::Rgb8Image image;
  for (auto _ : state) {
    reducer.resolve(params, 0.5f, 0.002f, 1.0f, 2.0f, image);
    benchmark::DoNotOptimize(image.pixels.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(uint64_t{outWidth} * outHeight));
}

}  // namespace

BENCHMARK(BM_ReducerAddRow)
    ->Args({6000, 256, 1})   // 24-megapixel mono frame to a thumbnail
    ->Args({9576, 256, 1})   // 61-megapixel frame
    ->Args({3000, 256, 3})   // debayered cells of a 6000-wide mosaic
    ->Args({6000, 1400, 1})  // preview size
    ->Args({800, 1400, 1});  // source narrower than the output
BENCHMARK(BM_ReducerResolve)
    ->Args({256, 171, 1})    // a thumbnail
    ->Args({256, 171, 3})    // in colour
    ->Args({1400, 933, 3});  // a preview

BENCHMARK_MAIN();
