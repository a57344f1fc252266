// skyvane-qlmanage -r cache: makes the file manager forget the thumbnails it has
// stored for Skyvane's file kinds, so they are drawn again with the current settings.
// Only entries whose Thumb::URI names such a file are removed; the rest of the
// freedesktop cache is left alone.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/status.h"
#include "mac/home.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kMaxChunks = 4096;           // real thumbnails have a handful
constexpr uint32_t kMaxTextChunkBytes = 65536;  // a URI is far shorter; larger text is not ours to read
const char* const kSizeFolders[] = {"normal", "large", "x-large", "xx-large"};

// What the file manager classifies as a kind Skyvane handles: the glob of each MIME type
// Skyvane serves or installs, plus .fz, whose FITS header sniffs as application/fits.
const char* const kSkyvaneExtensions[] = {"xisf", "fits", "fit", "fts", "fz", "lmproj", "xpsm", "seq"};
// Gzipped FITS, named by two extensions.
const char* const kSkyvaneDoubleExtensions[] = {"fits.gz", "fit.gz", "fts.gz"};

uint32_t bigEndian32(const unsigned char* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

std::string percentDecoded(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = sv::hexDigitValue(text[i + 1]);
      const int lo = sv::hexDigitValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The Thumb::URI of a PNG thumbnail from its tEXt (or uncompressed iTXt) chunks, or ""
// when the file is no PNG or carries none. Only text chunks are read; the rest is skipped.
std::string thumbnailUri(const fs::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return std::string();
  std::string uri;
  unsigned char signature[8];
  static const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (std::fread(signature, 1, 8, f) == 8 && std::memcmp(signature, kPngSignature, 8) == 0) {
    std::string chunk;
    for (uint32_t n = 0; n < kMaxChunks && uri.empty(); ++n) {
      unsigned char head[8];  // length, type
      if (std::fread(head, 1, 8, f) != 8) break;
      const uint32_t length = bigEndian32(head);
      if (length > 0x7fffffffu) break;  // the format's own bound
      const bool isText = std::memcmp(head + 4, "tEXt", 4) == 0;
      const bool isIntlText = std::memcmp(head + 4, "iTXt", 4) == 0;
      if (std::memcmp(head + 4, "IEND", 4) == 0) break;
      if ((isText || isIntlText) && length <= kMaxTextChunkBytes) {
        chunk.resize(length);
        if (length > 0 && std::fread(chunk.data(), 1, length, f) != length) break;
        const size_t keyEnd = chunk.find('\0');
        if (keyEnd != std::string::npos && chunk.compare(0, keyEnd, "Thumb::URI") == 0) {
          if (isText) {
            uri = chunk.substr(keyEnd + 1);
          } else {
            // keyword NUL, compression flag, method, language NUL, translated keyword NUL, text
            const size_t flag = keyEnd + 1;
            if (flag + 1 < chunk.size() && chunk[flag] == 0) {
              const size_t language = chunk.find('\0', flag + 2);
              const size_t translated =
                  language == std::string::npos ? language : chunk.find('\0', language + 1);
              if (translated != std::string::npos) uri = chunk.substr(translated + 1);
            }
          }
        }
        if (std::fseek(f, 4, SEEK_CUR) != 0) break;  // CRC
      } else {
        if (std::fseek(f, static_cast<long>(length) + 4, SEEK_CUR) != 0) break;
      }
    }
  }
  std::fclose(f);
  return uri;
}

bool namesSkyvaneKind(const std::string& uri) {
  // A literal '?' or '#' ends the path; the same characters in a file name arrive encoded.
  const std::string path = percentDecoded(uri.substr(0, uri.find_first_of("?#")));
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* known : kSkyvaneExtensions)
    if (ext == known) return true;
  std::string lower = name;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* known : kSkyvaneDoubleExtensions) {
    const std::string suffix = std::string(".") + known;
    if (lower.size() > suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  }
  return false;
}

// XDG_CACHE_HOME when it is absolute (relative values are invalid and ignored), else
// HOME/.cache, else the password-database home; "" when nothing is known.
std::string cacheFolder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/thumbnails";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache/thumbnails";
  const std::string passwd = sv::mac::passwordHome();
  return passwd.empty() ? std::string() : passwd + "/.cache/thumbnails";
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
    std::fprintf(stderr, "skyvane-qlmanage: cannot read %s: %s\n", folder.c_str(), ec.message().c_str());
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
  const std::string cache = cacheFolder();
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
      if (it->is_directory(typeError) && !it->is_symlink(typeError)) ok = clearFolder(it->path()) && ok;
    }
  }
  return ok ? 0 : 1;
}
