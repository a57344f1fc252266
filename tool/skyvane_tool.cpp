// skyvane-tool: prints the version and the settings path, and makes the file
// manager forget the thumbnails it has stored.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/version.h"
#include "mac/preferences.h"

namespace {

constexpr const char* kCleanerName = "skyvane-qlmanage";

constexpr const char* kUsage =
    "skyvane-tool: maintenance for Skyvane's thumbnails and previews\n"
    "\n"
    "usage:\n"
    "  skyvane-tool --paths               show where the settings live\n"
    "  skyvane-tool --clear-thumb-cache   drop cached Quick Look thumbnails\n"
    "\n"
    "  --version   version and exit\n"
    "  --help      this text\n";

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
  std::printf("Clearing the Quick Look thumbnail cache...\n");
  std::fflush(stdout);
  const std::string command = shellQuoted(cleanerPath()) + " -r cache >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  if (status != 0) {
    std::fprintf(stderr, "skyvane-tool: qlmanage -r cache failed (%d)\n", status);
    return 1;
  }
  std::printf("Done. Finder may need a moment, or a relaunch, to redraw icons.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const char* command = argv[1];
  if (std::strcmp(command, "--help") == 0) {
    std::fputs(kUsage, stderr);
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
  std::fputs(kUsage, stderr);
  return 2;
}
