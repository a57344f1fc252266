// skyvane-thumbnailer: the freedesktop thumbnailer. Asks the thumbnail extension for a
// picture of INPUT no larger than SIZE x SIZE and writes it as an RGB PNG to OUTPUT,
// through a temporary file beside it. When there is no thumbnail it writes nothing,
// says why on one line and exits 1.
//
//   skyvane-thumbnailer -s SIZE INPUT OUTPUT      (INPUT: a path or a file:// URL)
//   skyvane-thumbnailer --fill-cache [--jobs N] [--sizes normal,large,...] [--recursive] DIR...

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "core/status.h"
#include "hosts/fill_cache.h"
#include "platform/cg_image.h"
#include "platform/quicklook.h"
#include "thumbnail/skyvane_thumbnail_provider.h"

namespace {

constexpr uint32_t kMaxSize = 16384;  // beyond any thumbnail size a desktop asks for

int fail(const char* reason, const std::string& detail) {
  std::fprintf(stderr, "skyvane-thumbnailer: %s: %s\n", reason, detail.c_str());
  return 1;
}

// The directory part of a path ("." when there is none), for the temporary file.
std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes the picture beside output and renames it over output; nothing is left behind
// on failure.
bool writeAtomically(CGContextRef ctx, const std::string& output) {
  std::string temp = directoryOf(output) + "/." + baseNameOf(output) + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  FILE* stream = fdopen(fd, "wb");
  if (!stream) {
    close(fd);
    unlink(temp.c_str());
    return false;
  }
  bool ok = sv::platform::writePng(ctx, stream);
  if (fflush(stream) != 0) ok = false;
  if (fclose(stream) != 0) ok = false;
  if (ok && rename(temp.c_str(), output.c_str()) != 0) ok = false;
  if (!ok) unlink(temp.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--fill-cache") == 0) return sv::hosts::fillCacheMain(argc - 2, argv + 2);
  uint32_t size = 0;
  if (argc != 5 || std::strcmp(argv[1], "-s") != 0 || !sv::parseU32(sv::spanOf(argv[2]), size) ||
      size > kMaxSize) {
    std::fprintf(stderr, "usage: skyvane-thumbnailer -s SIZE INPUT OUTPUT   (SIZE at most %u)\n", kMaxSize);
    return 2;
  }
  const std::string input = argv[3];
  const std::string output = argv[4];

  std::optional<NSURL> url = NSURL::URLWithString(input);
  if (!url) return fail("not a file path or URL", input);
  if (!url->isFileURL()) return fail("not a local file", input);
  // A FIFO or device would block or never end; only regular files are images.
  struct stat st {};
  if (stat(url->path().c_str(), &st) != 0) return fail(std::strerror(errno), url->path());
  if (!S_ISREG(st.st_mode)) return fail("not a regular file", url->path());

  QLFileThumbnailRequest request(url, CGSizeMake(size, size), 1.0);
  std::shared_ptr<QLThumbnailReply> reply;
  SkyvaneThumbnailProvider provider;
  provider.provideThumbnailForFileRequest(
      request, [&reply](std::shared_ptr<QLThumbnailReply> r, std::optional<NSError>) { reply = std::move(r); });
  if (!reply) return fail("no thumbnail (not an image Skyvane reads, or damaged)", url->path());

  CGContextRef ctx = reply->createDrawnContext(1.0);
  reply.reset();
  if (!ctx) return fail("the thumbnail could not be drawn", url->path());
  bool written = writeAtomically(ctx, output);
  CGContextRelease(ctx);
  if (!written) return fail("cannot write", output);
  return 0;
}
