// skyvane-tool: prints the version and the settings path, and makes the file
// manager forget the thumbnails it has stored.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/base/version.h"
#include "render/preferences.h"
#include "tool/tool_texts.h"

namespace {

using sv::tool::kToolTexts;

constexpr const char* kCleanerName = "skyvane-qlmanage";

// The cleaner ships beside this program, in the build tree and in the install tree alike.
std::string cleanerPath() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return kCleanerName;  // left to the shell's search path
  std::string dir(exe, static_cast<size_t>(n));
  const size_t slash = dir.find_last_of('/');
  dir.resize(slash == std::string::npos ? 0 : slash);
  return dir + "/" + kCleanerName;
}

// Single quotes keep every byte literal; an embedded quote is closed, escaped and reopened.
std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

int clearThumbCache() {
  std::fputs(kToolTexts.clearing, stdout);
  std::fflush(stdout);
  const std::string command = shellQuoted(cleanerPath()) + " -r cache >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  if (status != 0) {
    std::fprintf(stderr, kToolTexts.cleanerFailed, status);
    return 1;
  }
  std::fputs(kToolTexts.cleared, stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kToolTexts.usage, stderr);
    return 2;
  }
  const char* command = argv[1];
  if (std::strcmp(command, "--help") == 0) {
    std::fputs(kToolTexts.usage, stderr);
    return 0;
  }
  if (std::strcmp(command, "--version") == 0) {
    std::printf("skyvane-tool %s\n", sv::kVersion);
    return 0;
  }
  if (std::strcmp(command, "--paths") == 0) {
    std::printf("prefs     : %s\n", sv::mac::preferencesPath().c_str());
    return 0;
  }
  if (std::strcmp(command, "--clear-thumb-cache") == 0) return clearThumbCache();
  std::fprintf(stderr, "skyvane-tool: unknown command %s\n", command);
  std::fputs(kToolTexts.usage, stderr);
  return 2;
}
