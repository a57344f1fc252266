// Whole decodes to 256 px of large FITS frames from a warm page cache, every row read,
// beside the time it takes merely to read the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <malloc.h>
#include <new>
#include <string>
#include <vector>

#include "bench/bench_files.h"
#include "core/decode/decode.h"
#include "core/image/image_desc.h"
#include "core/io/reader.h"
#include "core/open/open_image.h"
#include "tests/support/fits_writer.h"

// Heap bytes live and their high-water mark, for the memory figure of a decode.
std::atomic<int64_t> gHeapLive{0};
std::atomic<int64_t> gHeapPeak{0};

void* countedAlloc(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const int64_t live = gHeapLive += static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = gHeapPeak.load();
  while (live > peak && !gHeapPeak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void countedFree(void* p) {
  if (!p) return;
  gHeapLive -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}

void* operator new(size_t n) {
  return countedAlloc(n);
}
void* operator new[](size_t n) {
  return countedAlloc(n);
}
void operator delete(void* p) noexcept {
  countedFree(p);
}
void operator delete[](void* p) noexcept {
  countedFree(p);
}
void operator delete(void* p, size_t) noexcept {
  countedFree(p);
}
void operator delete[](void* p, size_t) noexcept {
  countedFree(p);
}

namespace {

namespace fs = std::filesystem;

struct BenchFile {
  const char* name;
  uint64_t width, height;
  int bitpix;
  bool mosaic;
  std::string path;
};

BenchFile gFiles[] = {
    {"u16_6000x4000", 6000, 4000, 16, false, {}},
    {"f32_9576x6388", 9576, 6388, -32, false, {}},
    {"rggb_u16_6000x4000", 6000, 4000, 16, true, {}},
};

// A linear sky: dark background, noise from a cheap generator, a star every so often.
// Rows are written one at a time so that generating does not inflate the process.
bool writeFile(BenchFile& f) {
  sv::test::FitsWriter w;
  w.primary(f.bitpix, {f.width, f.height});
  if (f.bitpix == 16) {
    w.card("BZERO", 32768);
    w.card("BSCALE", 1);
  }
  if (f.mosaic) w.str("BAYERPAT", "RGGB");
  w.end();
  std::FILE* out = std::fopen(f.path.c_str(), "wb");
  if (!out) return false;
  const std::vector<uint8_t>& header = w.bytes();
  bool ok = std::fwrite(header.data(), 1, header.size(), out) == header.size();
  const size_t bps = f.bitpix == 16 ? 2 : 4;
  std::vector<uint8_t> row(f.width * bps);
  uint32_t state = 12345;
  for (uint64_t y = 0; y < f.height && ok; ++y) {
    for (uint64_t x = 0; x < f.width; ++x) {
      state = state * 1664525u + 1013904223u;
      float v = 0.02f + static_cast<float>(state >> 20) * (0.004f / 4096.0f);
      if ((state >> 7) % 5003 == 0) v = 0.8f;
      if (f.mosaic && ((x & 1) != (y & 1))) v *= 1.3f;  // greens brighter, as under a sky
      uint8_t* p = row.data() + x * bps;
      if (bps == 2) {
        const int32_t stored = static_cast<int32_t>(v * 65535.0f) - 32768;
        const uint16_t bits = static_cast<uint16_t>(static_cast<int16_t>(stored));
        p[0] = static_cast<uint8_t>(bits >> 8);
        p[1] = static_cast<uint8_t>(bits & 0xFF);
      } else {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(bits >> (24 - 8 * i));
      }
    }
    ok = std::fwrite(row.data(), 1, row.size(), out) == row.size();
  }
  const long pad = (2880 - static_cast<long>((f.width * f.height * bps) % 2880)) % 2880;
  std::vector<uint8_t> zeros(static_cast<size_t>(pad), 0);
  ok = ok && std::fwrite(zeros.data(), 1, zeros.size(), out) == zeros.size();
  return std::fclose(out) == 0 && ok;
}

void BM_ReadWholeFile(benchmark::State& state) {
  const BenchFile& f = gFiles[state.range(0)];
  std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  for (auto _ : state) {
    const int fd = ::open(f.path.c_str(), O_RDONLY);
    if (fd < 0) {
      state.SkipWithError("cannot open");
      return;
    }
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += static_cast<uint64_t>(n);
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
  state.SetLabel(f.name);
}

void BM_CatToDevNull(benchmark::State& state) {
  const BenchFile& f = gFiles[state.range(0)];
  const std::string cmd = "cat '" + f.path + "' > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cat failed");
  state.SetLabel(f.name);
}

void BM_DecodeThumbnail(benchmark::State& state) {
  const BenchFile& f = gFiles[state.range(0)];
  sv::DecodeInfo info;
  int64_t heapPeak = 0;
  for (auto _ : state) {
    const int64_t heapBase = gHeapLive.load();
    gHeapPeak = heapBase;
    sv::FileReader reader;
    if (!reader.open(f.path.c_str())) {
      state.SkipWithError("cannot open");
      return;
    }
    sv::ImageDesc desc;
    if (sv::openImage(reader, desc, -1) != sv::Status::Ok) {
      state.SkipWithError("header not read");
      return;
    }
    sv::DecodeOptions opts;
    sv::Budget budget;
    budget.timeMs = UINT32_MAX;  // unlimited: every row is read
    budget.maxBytes = 0;
    sv::Rgb8Image image;
    if (sv::decodeThumbnail(reader, desc, opts, budget, image, &info) != sv::Status::Ok) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(image.pixels.data());
    heapPeak = std::max(heapPeak, gHeapPeak.load() - heapBase);
  }
  state.SetBytesProcessed(static_cast<int64_t>(info.bytesRead) * state.iterations());
  state.counters["rowsRead"] = info.rowsRead;
  state.counters["passes"] = info.passes;
  // Peak heap of one decode above what was live before it: block buffers, reducer,
  // statistics and rows. (The resident set says less: freed arena pages are reused.)
  state.counters["heapPeakMiB"] = static_cast<double>(heapPeak) / 1048576.0;
  state.SetLabel(f.name);
}

// The same decode over the file's bytes already in memory: what remains is conversion,
// accumulation, statistics and stretch, without the system calls and page-cache copies
// of reading rows from the file.
void BM_DecodeFromMemory(benchmark::State& state) {
  const BenchFile& f = gFiles[state.range(0)];
  std::ifstream in(f.path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  if (bytes.empty()) {
    state.SkipWithError("cannot read");
    return;
  }
  sv::DecodeInfo info;
  for (auto _ : state) {
    sv::MemoryReader reader(bytes.data(), bytes.size());
    sv::ImageDesc desc;
    if (sv::openImage(reader, desc, -1) != sv::Status::Ok) {
      state.SkipWithError("header not read");
      return;
    }
    sv::DecodeOptions opts;
    sv::Budget budget;
    budget.timeMs = UINT32_MAX;
    budget.maxBytes = 0;
    sv::Rgb8Image image;
    if (sv::decodeThumbnail(reader, desc, opts, budget, image, &info) != sv::Status::Ok) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(image.pixels.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(info.bytesRead) * state.iterations());
  state.SetLabel(f.name);
}

BENCHMARK(BM_ReadWholeFile)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatToDevNull)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeThumbnail)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeFromMemory)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return sv::bench::runOnGeneratedFiles(argc, argv, "decode_bench", [](const fs::path& dir) {
    std::vector<std::string> paths;
    for (BenchFile& f : gFiles) {
      f.path = (dir / (std::string(f.name) + ".fits")).string();
      if (!writeFile(f)) return std::vector<std::string>();
      paths.push_back(f.path);
    }
    return paths;
  });
}
