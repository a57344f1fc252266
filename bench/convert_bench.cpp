// Sample conversion speed per format and byte order, on one generated 6000-sample row.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/image/image_desc.h"
#include "core/pixels/convert.h"

namespace {

constexpr size_t kRow = 6000;  // a 24-megapixel sensor row

void BM_ConvertRow(benchmark::State& state) {
  const auto format = static_cast<sv::SampleFormat>(state.range(0));
  const bool bigEndian = state.range(1) != 0;
  const unsigned bytes = sv::bytesPerSample(format);
  std::vector<uint8_t> src(kRow * bytes);
  uint32_t h = 1;
  for (auto& b : src) {
    h = h * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(h >> 24);
  }
  // Keep floating samples finite and ordinary: exponent bytes from a narrow range.
  if (format == sv::SampleFormat::Float32 || format == sv::SampleFormat::Float64) {
    for (size_t i = 0; i < kRow; ++i) src[i * bytes + (bigEndian ? 0 : bytes - 1)] = 0x3F;
  }
  float scale = 1.0f, offset = 0.0f;
  sv::naturalScale(format, scale, offset);
  std::vector<float> out(kRow);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        sv::convertRow(src.data(), kRow, format, bigEndian, scale, offset, out.data()));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRow));
  state.SetLabel(std::string(sv::sampleFormatName(format)) + (bigEndian ? " BE" : " LE"));
}

void formats(benchmark::internal::Benchmark* b) {
  for (int f = 1; f <= 10; ++f)
    for (int big = 0; big <= 1; ++big) {
      if (big && (f == 1 || f == 5)) continue;  // one byte: no order
      b->Args({f, big});
    }
}

}  // namespace

BENCHMARK(BM_ConvertRow)->Apply(formats);

BENCHMARK_MAIN();
