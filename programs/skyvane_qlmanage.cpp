// skyvane-qlmanage -r cache: makes the file manager forget the thumbnails it has
// stored for Skyvane's file kinds, so they are drawn again with the current settings.
// Only entries whose Thumb::URI names such a file are removed; the rest of the
// freedesktop cache is left alone.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/status.h"
#include "core/io/reader.h"
#include "platform/quicklook.h"
#include "programs/png_text.h"
#include "programs/thumbnail_cache.h"
#include "skyvane_kinds.h"

namespace {

namespace fs = std::filesystem;

const char* const kSizeFolders[] = {"normal", "large", "x-large", "xx-large"};

// What the file manager classifies as a kind Skyvane handles: the glob of each MIME type
// Skyvane serves or installs, and .fz, whose FITS header sniffs as application/fits.
const char* const kSkyvaneExtensions[] = {SV_ALL_EXTENSIONS};

// The Thumb::URI of a PNG thumbnail from its tEXt (or uncompressed iTXt) chunks, or ""
// when the file is no PNG, carries none or breaks the reader's limits.
std::string thumbnailUri(const fs::path& file) {
  sv::FileReader reader;
  if (!reader.open(file.c_str())) return std::string();
  std::string uri;
  if (sv::hosts::pngTextValue(reader, "Thumb::URI", uri) != sv::Status::Ok) return std::string();
  return uri;
}

bool namesSkyvaneKind(const std::string& uri) {
  // A literal '?' or '#' ends the path; the same characters in a file name arrive encoded.
  // A URI that does not decode is matched as it stands.
  const std::optional<NSURL> url = NSURL::URLWithString(uri);
  const std::string path =
      url && url->isFileURL() ? url->path() : uri.substr(0, uri.find_first_of("?#"));
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string lower = name;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* known : kSkyvaneExtensions) {
    const std::string suffix = std::string(".") + known;
    if (lower.size() > suffix.size() &&
        lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  }
  return false;
}

// Removes Skyvane's entries from one folder; false when one could not be removed.
bool clearFolder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return true;
  bool ok = true;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (!it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
    if (it->path().extension() != ".png") continue;
    if (!namesSkyvaneKind(thumbnailUri(it->path()))) continue;
    std::error_code removeError;
    if (!fs::remove(it->path(), removeError) && removeError) {
      std::fprintf(stderr, "skyvane-qlmanage: cannot remove %s: %s\n", it->path().c_str(),
                   removeError.message().c_str());
      ok = false;
    }
  }
  if (ec) {
    std::fprintf(stderr, "skyvane-qlmanage: cannot read %s: %s\n", folder.c_str(),
                 ec.message().c_str());
    ok = false;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "-r") != 0 || std::strcmp(argv[2], "cache") != 0) {
    std::fputs("usage: skyvane-qlmanage -r cache\n", stderr);
    return 2;
  }
  const std::string cache = sv::hosts::thumbnailCacheFolder();
  if (cache.empty()) {
    std::fputs("skyvane-qlmanage: no home folder, so no thumbnail cache\n", stderr);
    return 1;
  }
  bool ok = true;
  for (const char* size : kSizeFolders) ok = clearFolder(fs::path(cache) / size) && ok;

  // Failure entries sit one folder deeper, one folder per thumbnailing program.
  std::error_code ec;
  const fs::path fail = fs::path(cache) / "fail";
  if (fs::is_directory(fs::symlink_status(fail, ec))) {
    for (fs::directory_iterator it(fail, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code typeError;
      if (it->is_directory(typeError) && !it->is_symlink(typeError))
        ok = clearFolder(it->path()) && ok;
    }
  }
  return ok ? 0 : 1;
}
