// Whole-frame decodes of tile-compressed FITS images (TiledImageReader::decodeAll) from
// memory, on one thread and on the pool sizes that decodes use: the tile decoders' own
// speed, without file reads or the rest of a thumbnail. Frames are generated (Rice 16-bit,
// quantized Float32 with dither 1); SV_TILE_BENCH_FILES adds .fz files of other writers,
// such as fpack -h for HCOMPRESS, as paths separated by ':'.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/base/worker_pool.h"
#include "core/fits/fits.h"
#include "core/fits/tiles/fits_tiles.h"
#include "core/fits/tiles/quantize.h"
#include "core/fits/tiles/rice.h"
#include "core/image/image_desc.h"
#include "core/io/reader.h"
#include "tests/support/tiled_fits_writer.h"

namespace {

constexpr uint64_t kMemoryLimit = uint64_t{1} << 31;

struct BenchCase {
  std::string name;
  std::vector<uint8_t> bytes;  // the whole file
};

std::vector<std::unique_ptr<BenchCase>> gCases;

// A sky of the generated frames' kind: a smooth background that rises across the frame,
// Gaussian noise, and a bright star now and then. Noise is what the codecs spend bits on.
class Sky {
 public:
  Sky(uint64_t width, uint64_t height, uint32_t seed) : w_(width), h_(height), state_(seed) {}
  // 0..1, noise sigma kNoise.
  double at(uint64_t x, uint64_t y) {
    const double fx = static_cast<double>(x) / static_cast<double>(w_);
    const double fy = static_cast<double>(y) / static_cast<double>(h_);
    double v = 0.02 + 0.01 * fx + 0.005 * std::sin(3.0 * fy) + kNoise * gauss();
    if (next() % 4001 == 0) v += 0.5;
    return std::clamp(v, 0.0, 1.0);
  }
  static constexpr double kNoise = 0.0008;

 private:
  uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }
  // Sum of four uniforms: close enough to Gaussian for a codec, and cheap.
  double gauss() {
    double s = 0.0;
    for (int i = 0; i < 4; ++i) s += static_cast<double>(next()) / 16777216.0;
    return (s - 2.0) * std::sqrt(3.0);
  }
  uint64_t w_, h_;
  uint32_t state_;
};

// fpack's default for 16-bit frames: Rice, one tile a row, unsigned through BZERO 32768.
std::vector<uint8_t> riceFrame(uint64_t w, uint64_t h) {
  sv::test::TiledFits t;
  t.zbitpix = 16;
  t.width = w;
  t.height = h;
  t.bzero = true;
  Sky sky(w, h, 31);
  std::vector<int64_t> row(w);
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x)
      row[x] = static_cast<int64_t>(std::lround(sky.at(x, y) * 65535.0)) - 32768;
    t.tiles.push_back(sv::test::riceEncode(row, 2));
  }
  return t.bytes();
}

// fpack's default for floats: quantized to a quarter of the noise with SUBTRACTIVE_DITHER_1,
// Rice of 32-bit integers, one tile a row.
std::vector<uint8_t> quantizedFrame(uint64_t w, uint64_t h) {
  sv::test::TiledFits t;
  t.zbitpix = -32;
  t.width = w;
  t.height = h;
  t.quantize = "SUBTRACTIVE_DITHER_1";
  t.dither0 = 1;
  Sky sky(w, h, 37);
  const double scale = Sky::kNoise / 4.0;
  std::vector<double> values(w);
  std::vector<int64_t> row(w);
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x)
      values[x] = static_cast<double>(static_cast<float>(sky.at(x, y)));
    const double zero = *std::min_element(values.begin(), values.end());
    // The dither sequence of this tile, as the decoder walks it.
    uint32_t seed = static_cast<uint32_t>((y + static_cast<uint64_t>(t.dither0) - 1) % 10000);
    uint32_t next = static_cast<uint32_t>(static_cast<double>(sv::ditherValue(seed)) * 500.0);
    for (uint64_t x = 0; x < w; ++x) {
      const double r = static_cast<double>(sv::ditherValue(next));
      row[x] = static_cast<int64_t>(std::lround((values[x] - zero) / scale + r - 0.5));
      if (++next == 10000) {
        seed = (seed + 1) % 10000;
        next = static_cast<uint32_t>(static_cast<double>(sv::ditherValue(seed)) * 500.0);
      }
    }
    t.tiles.push_back(sv::test::riceEncode(row, 4));
    t.scales.emplace_back(scale, zero);
  }
  return t.bytes();
}

void BM_DecodeAll(benchmark::State& state, const BenchCase* c, unsigned threads) {
  sv::MemoryReader file(c->bytes.data(), c->bytes.size());
  sv::ImageDesc desc;
  if (sv::readFitsHeader(file, desc) != sv::Status::Ok || !desc.image.tiles) {
    state.SkipWithError("not a tile-compressed image");
    return;
  }
  const sv::TiledImage& image = *desc.image.tiles;
  sv::WorkerPool pool(threads);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    sv::TiledImageReader r(file, image, nullptr, kMemoryLimit);
    if (r.init() != sv::Status::Ok || r.decodeAll(pool) != sv::Status::Ok) {
      state.SkipWithError("decode failed");
      return;
    }
    uint8_t first = 0;
    benchmark::DoNotOptimize(r.read(0, &first, 1));
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  const double pixels = static_cast<double>(image.naxes[0] * image.naxes[1] * image.naxes[2]);
  // Wall time of the whole decode (table read included) over the frame's pixels.
  state.counters["ns_per_pixel"] = ns / (pixels * static_cast<double>(state.iterations()));
}

// The Rice decoder alone on rows of the 16-bit frame's kind, kept in the cache: the
// decoder's own speed, without the stores of a whole frame.
void BM_RiceRows(benchmark::State& state) {
  const uint64_t w = 6000, rows = 16;
  Sky sky(w, rows, 31);
  std::vector<sv::test::TileBytes> stored;
  std::vector<int64_t> row(w);
  for (uint64_t y = 0; y < rows; ++y) {
    for (uint64_t x = 0; x < w; ++x)
      row[x] = static_cast<int64_t>(std::lround(sky.at(x, y) * 65535.0)) - 32768;
    stored.push_back(sv::test::riceEncode(row, 2));
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
    for (const sv::test::TileBytes& t : stored) {
      if (!sv::riceDecode(t.data(), t.size(), 2, 32, row.data(), w)) {
        state.SkipWithError("decode failed");
        return;
      }
      benchmark::DoNotOptimize(row.data());
    }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  state.counters["ns_per_pixel"] =
      ns / (static_cast<double>(w * rows) * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_RiceRows);

void addCase(std::string name, std::vector<uint8_t> bytes) {
  if (bytes.empty()) {
    std::fprintf(stderr, "tile_bench: no bytes for %s\n", name.c_str());
    return;
  }
  auto c = std::make_unique<BenchCase>();
  c->name = std::move(name);
  c->bytes = std::move(bytes);
  // One thread, the default of a decode, and that of work which is all computation.
  std::vector<unsigned> counts = {1u};
  for (unsigned t : {sv::defaultWorkerThreads(), sv::computeWorkerThreads()})
    if (std::find(counts.begin(), counts.end(), t) == counts.end()) counts.push_back(t);
  for (unsigned threads : counts) {
    const std::string title = "BM_DecodeAll/" + c->name + "/threads:" + std::to_string(threads);
    benchmark::RegisterBenchmark(title.c_str(), BM_DecodeAll, c.get(), threads)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  gCases.push_back(std::move(c));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  addCase("rice_u16_6000x4000", riceFrame(6000, 4000));
  addCase("dither1_f32_9576x6388", quantizedFrame(9576, 6388));
  if (const char* list = std::getenv("SV_TILE_BENCH_FILES")) {
    const std::string paths(list);
    for (size_t at = 0; at <= paths.size();) {
      size_t end = paths.find(':', at);
      if (end == std::string::npos) end = paths.size();
      const std::string path = paths.substr(at, end - at);
      at = end + 1;
      if (path.empty()) continue;
      std::ifstream in(path, std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
      addCase(path.substr(path.find_last_of('/') + 1), std::move(bytes));
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
