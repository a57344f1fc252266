// The shared frame of the benchmarks that read generated files: a fresh temporary folder,
// the files written by the caller, a warm page cache, the run, and the folder removed.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sv::bench {

// Reads the file once so that the timed runs find it in the page cache.
inline void warmPageCache(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
  }
}

// writeFiles(dir) writes every file and returns their paths (empty on failure).
template <class WriteFiles>
int runOnGeneratedFiles(int& argc, char** argv, const char* program, WriteFiles writeFiles) {
  namespace fs = std::filesystem;
  benchmark::Initialize(&argc, argv);
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec) /
                       (std::string("skyvane-") + program + "-" + std::to_string(::getpid()));
  fs::create_directories(dir, ec);
  std::vector<std::string> paths;
  if (!ec) paths = writeFiles(dir);
  const bool ok = !paths.empty();
  if (ok) {
    for (const std::string& p : paths) warmPageCache(p);
    benchmark::RunSpecifiedBenchmarks();
  } else {
    std::fprintf(stderr, "%s: cannot write the benchmark files in %s\n", program, dir.c_str());
  }
  fs::remove_all(dir, ec);
  benchmark::Shutdown();
  return ok ? 0 : 1;
}

}  // namespace sv::bench
