// skyvane-thumbnailer: the freedesktop thumbnailer. Asks the thumbnail extension for a
// picture of INPUT no larger than SIZE x SIZE, encodes it as an RGB PNG in memory and
// writes that into OUTPUT itself. When there is no thumbnail it writes nothing, says why
// on one line and exits 1.
//
//   skyvane-thumbnailer [--verbose] -s SIZE INPUT OUTPUT   (INPUT: a path or a file:// URL)
//     --verbose: a note on stderr when the time budget cut the picture short or paced it
//   skyvane-thumbnailer --fill-cache [--jobs N] [--sizes normal,large,...] [--recursive]
//   [--verbose] DIR...

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "core/base/status.h"
#include "platform/cg_image.h"
#include "platform/quicklook.h"
#include "programs/fill_cache.h"
#include "sandbox/confine.h"
#include "thumbnail/skyvane_thumbnail_provider.h"

namespace {

constexpr uint32_t kMaxSize = 16384;  // beyond any thumbnail size a desktop asks for

int fail(const char* reason, const std::string& detail) {
  std::fprintf(stderr, "skyvane-thumbnailer: %s: %s\n", reason, detail.c_str());
  return 1;
}

// The whole PNG, so that nothing touches OUTPUT until there is a picture to put there. A
// picture the time budget shaped says so in a text chunk, for a caller that compares it.
bool encodePng(CGContextRef ctx, bool hurried, std::string& png) {
  char* bytes = nullptr;
  size_t length = 0;
  FILE* stream = open_memstream(&bytes, &length);
  if (!stream) return false;
  sv::platform::PngText text;
  if (hurried) text.emplace_back("Skyvane::Hurried", "true");
  bool ok = sv::platform::writePng(ctx, stream, text);
  if (fclose(stream) != 0) ok = false;
  if (ok && bytes) png.assign(bytes, length);
  std::free(bytes);
  return ok && !png.empty();
}

bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes png into output's own inode. tumbler creates OUTPUT, keeps a descriptor on it and
// reads the picture back through that descriptor, so a file renamed over it never reaches
// it; GNOME's factory passes a path that does not exist yet. On failure nothing that looks
// like a picture is left: the file is emptied, and removed when this run made it.
bool writeOutput(const std::string& output, const std::string& png) {
  bool created = true;
  // O_NONBLOCK: a FIFO at OUTPUT must not hang the run; it is refused below.
  int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = open(output.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  }
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  const bool written = ftruncate(fd, 0) == 0 && writeAll(fd, png);
  if (!written) {
    [[maybe_unused]] const int emptied = ftruncate(fd, 0);
  }
  const bool closed = close(fd) == 0;
  if (written && closed) return true;
  if (created) {
    unlink(output.c_str());
  } else if (written) {
    // A late error (a full disk seen on close) must not leave what looks like a picture.
    [[maybe_unused]] const int emptied = truncate(output.c_str(), 0);
  }
  return false;
}

// One picture and out: memory freed on the way is kept for the next allocation instead of
// going back to the kernel, which unmapped each large buffer with a TLB flush on every
// decoding thread (half a millisecond a run) and faulted the pages in again afterwards.
void keepFreedMemory() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // glibc's largest; bigger blocks are still mapped
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--fill-cache") == 0)
    return sv::hosts::fillCacheMain(argc - 2, argv + 2);
  const bool verbose = argc >= 2 && std::strcmp(argv[1], "--verbose") == 0;
  if (verbose) {
    --argc;
    ++argv;
  }
  uint32_t size = 0;
  if (argc != 5 || std::strcmp(argv[1], "-s") != 0 || !sv::parseU32(sv::spanOf(argv[2]), size) ||
      size > kMaxSize) {
    std::fprintf(
        stderr, "usage: skyvane-thumbnailer [--verbose] -s SIZE INPUT OUTPUT   (SIZE at most %u)\n",
        kMaxSize);
    return 2;
  }
  keepFreedMemory();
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
  std::string why;
  SkyvaneThumbnailProvider provider;
  // Preferences and fonts first: once confined, only INPUT and OUTPUT can be opened.
  provider.prepareNextRequest();
  const sv::hosts::ThumbnailerConfinement confinement(url->path(), output);
  provider.provideThumbnailForFileRequest(
      request, [&reply](std::shared_ptr<QLThumbnailReply> r, std::optional<NSError>) {
        reply = std::move(r);
      });
  why = provider.lastRefusal();
  if (!reply) {
    const std::string reason =
        "no thumbnail: " + (why.empty() ? "not an image Skyvane reads" : why);
    return fail(reason.c_str(), url->path());
  }

  CGContextRef ctx = reply->createDrawnContext(1.0);
  reply.reset();
  if (!ctx) return fail("the thumbnail could not be drawn", url->path());
  std::string png;
  const bool encoded = encodePng(ctx, provider.lastHurried(), png);
  CGContextRelease(ctx);
  if (!encoded) return fail("the thumbnail could not be encoded", url->path());
  if (!writeOutput(output, png)) return fail("cannot write", output);
  if (verbose && provider.lastHurried())
    std::fprintf(stderr, "skyvane-thumbnailer: %s: the time budget shaped this picture\n",
                 url->path().c_str());
  return 0;
}
