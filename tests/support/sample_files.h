// The real files under ../shared/samples, for the cross-check tests. Their folder is
// given to each test program as SV_SHARED_SAMPLES; tests skip when it is not there, except
// in CI (SV_SKIP_WITHOUT_SAMPLES).
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace sv::test {

inline std::filesystem::path samplesFolder(const char* name) {
  return std::filesystem::path(SV_SHARED_SAMPLES) / name;
}

// The regular files of folder whose names end in extension ("" for all), sorted by name
// so that failures come in the same order on every machine; empty for a missing folder.
inline std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder,
                                                  const std::string& extension) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator(folder, ec))
    if (e.is_regular_file() && (extension.empty() || e.path().extension() == extension))
      files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace sv::test

namespace sv::test {

// CI runs beside ../shared, so missing samples there are a fault, not a reason to skip.
inline bool samplesRequired() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

}  // namespace sv::test

// The shared samples are missing: a failure in CI, where they must be, and a skip that says
// so on a developer's machine without them.
#define SV_SKIP_WITHOUT_SAMPLES(missing, why)               \
  do {                                                      \
    if (missing) {                                          \
      if (sv::test::samplesRequired()) GTEST_FAIL() << why; \
      GTEST_SKIP() << why;                                  \
    }                                                       \
  } while (0)
