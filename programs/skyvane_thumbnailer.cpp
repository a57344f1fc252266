// skyvane-thumbnailer: the freedesktop thumbnailer. Asks the thumbnail extension for a
// picture of INPUT no larger than SIZE x SIZE, encodes it as an RGB PNG in memory and
// writes that into OUTPUT itself. When there is no thumbnail it writes nothing, says why
// on one line and exits 1.
//
//   skyvane-thumbnailer [--verbose] -s SIZE INPUT OUTPUT   (INPUT: a path or a file:// URL)
//     --verbose: a note on stderr when the time budget cut the picture short or paced it
//   skyvane-thumbnailer --fill-cache [--jobs N] [--sizes normal,large,...] [--recursive]
//   [--verbose] DIR...

#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "core/base/status.h"
#include "core/io/reader.h"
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

// One picture and out: memory freed on the way is kept for the next allocation instead of
// going back to the kernel, which unmapped each large buffer with a TLB flush on every
// decoding thread (half a millisecond a run) and faulted the pages in again afterwards.
void keepFreedMemory() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // glibc's largest; bigger blocks are still mapped
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

// Confined from here on: the picture of INPUT into OUTPUT, or a reason and 1.
int thumbnail(SkyvaneThumbnailProvider& provider, const NSURL& url, uint32_t size,
              sv::hosts::OutputFile& out, bool verbose) {
  [[maybe_unused]] const sv::hosts::ConfineReport confined =
      sv::hosts::confineThumbnailer(url.path());
  QLFileThumbnailRequest request(url, CGSizeMake(size, size), 1.0);
  std::shared_ptr<QLThumbnailReply> reply;
  provider.provideThumbnailForFileRequest(
      request, [&reply](std::shared_ptr<QLThumbnailReply> r, std::optional<NSError>) {
        reply = std::move(r);
      });
  const std::string why = provider.lastRefusal();
  if (!reply) {
    const std::string reason = sv::hosts::withRefusedCall(
        "no thumbnail: " + (why.empty() ? "not an image Skyvane reads" : why));
    return fail(reason.c_str(), url.path());
  }
  CGContextRef ctx = reply->createDrawnContext(1.0);
  reply.reset();
  if (!ctx)
    return fail(sv::hosts::withRefusedCall("the thumbnail could not be drawn").c_str(), url.path());
  std::string png;
  const bool encoded = encodePng(ctx, provider.lastHurried(), png);
  CGContextRelease(ctx);
  if (!encoded)
    return fail(sv::hosts::withRefusedCall("the thumbnail could not be encoded").c_str(),
                url.path());
  if (!out.write(png)) return fail("cannot write", out.path());
  if (verbose && provider.lastHurried())
    std::fprintf(stderr, "skyvane-thumbnailer: %s: the time budget shaped this picture\n",
                 url.path().c_str());
  return 0;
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
  if (!S_ISREG(st.st_mode))
    return fail(("the file " + sv::openFailure(0, st.st_mode)).c_str(), url->path());

  SkyvaneThumbnailProvider provider;
  // Preferences and fonts first, and OUTPUT opened: once confined, only INPUT can be opened,
  // and no file can be made or removed.
  provider.prepareNextRequest();
  sv::hosts::OutputFile out;
  if (!out.open(output)) return fail("cannot write", output);
  if (!out.created()) return thumbnail(provider, *url, size, out, verbose);
  // An OUTPUT this run made is removed again when there is no picture for it, which the
  // confined process cannot do: it runs in a child, and this side waits for it.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) _exit(thumbnail(provider, *url, size, out, verbose));
  if (child < 0) {
    out.removeIfMade();
    return fail("cannot start", std::strerror(errno));
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  if (code != 0) out.removeIfMade();
  if (WIFSIGNALED(status))
    return fail(("the decode ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
                 strsignal(WTERMSIG(status)) + ")")
                    .c_str(),
                url->path());
  return code;
}
