#include "hosts/fill_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/md5.h"
#include "core/base/status.h"
#include "core/base/worker_pool.h"
#include "core/io/reader.h"
#include "hosts/confine.h"
#include "hosts/png_text.h"
#include "hosts/thumbnail_cache.h"
#include "mac/preferences.h"
#include "mac/thumbnail_render.h"
#include "platform/cg_image.h"
#include "platform/quicklook.h"
#include "thumbnail/skyvane_thumbnail_provider.h"

#ifndef SV_SOFTWARE
#define SV_SOFTWARE "Skyvane"
#endif

namespace sv::hosts {
namespace {

using Clock = std::chrono::steady_clock;

// The sizes of the freedesktop cache: folder name and longest side.
struct CacheSize {
  const char* name;
  uint32_t pixels;
};
constexpr CacheSize kSizes[] = {
    {"normal", 128}, {"large", 256}, {"x-large", 512}, {"xx-large", 1024}};

void usage() {
  std::fprintf(
      stderr,
      "usage: skyvane-thumbnailer --fill-cache [--jobs N] [--sizes normal,large,x-large,xx-large]\n"
      "                           [--recursive] DIR...\n");
}

// ---- The cache -----------------------------------------------------------------------

bool makeDirs(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    // The cache holds what the user looked at: private, as the thumbnail standard says.
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An entry is current when it names this file and its modification time. The entry is
// read within fixed limits, and only when it is a regular file: anybody may have put it there.
bool entryCurrent(const std::string& entry, const std::string& uri, const std::string& mtime) {
  FileReader reader;
  if (!reader.open(entry.c_str())) return false;
  std::string value;
  return pngTextValue(reader, "Thumb::URI", value) == Status::Ok && value == uri &&
         pngTextValue(reader, "Thumb::MTime", value) == Status::Ok && value == mtime;
}

// Writes the picture to a temporary file in the entry's folder and renames it into place:
// nobody holds the entry's name, and a reader never sees half a file.
bool writeEntry(CGContextRef ctx, const std::string& entry, const platform::PngText& text) {
  std::string temp = entry + ".XXXXXX";
  const int fd = mkstemp(temp.data());  // mode 0600
  if (fd < 0) return false;
  FILE* stream = fdopen(fd, "wb");
  if (!stream) {
    close(fd);
    unlink(temp.c_str());
    return false;
  }
  bool ok = platform::writePng(ctx, stream, text);
  if (std::fflush(stream) != 0) ok = false;
  if (std::fclose(stream) != 0) ok = false;
  if (ok && rename(temp.c_str(), entry.c_str()) != 0) ok = false;
  if (!ok) unlink(temp.c_str());
  return ok;
}

enum class Outcome { Made, Current, LeftAlone, Failed };

struct Job {
  std::string path;  // absolute
  int64_t mtime = 0;
  int64_t size = 0;
};

// The thumbnail of one file at one size, drawn exactly as the thumbnailer draws it; with
// several jobs at once each decode keeps to its own thread.
CGContextRef render(const std::string& path, uint32_t pixels, const mac::Preferences& prefs,
                    uint32_t threads) {
  std::optional<NSURL> url = NSURL::fileURLWithPath(path);
  if (!url) return nullptr;
  QLFileThumbnailRequest request(url, CGSizeMake(pixels, pixels), 1.0);
  std::shared_ptr<QLThumbnailReply> reply;
  SkyvaneThumbnailProvider provider;
  provider.setDecodeThreads(threads);
  provider.prepareNextRequest(prefs);
  provider.provideThumbnailForFileRequest(
      request, [&reply](std::shared_ptr<QLThumbnailReply> r, std::optional<NSError>) {
        reply = std::move(r);
      });
  if (!reply) return nullptr;
  return reply->createDrawnContext(1.0);
}

Outcome fill(const Job& job, const std::string& root, const std::vector<CacheSize>& sizes,
             const mac::Preferences& prefs, uint32_t threads) {
  const std::string uri = fileUri(job.path);
  const std::string name = md5Hex(uri) + ".png";
  const std::string mtime = std::to_string(job.mtime);
  std::vector<const CacheSize*> missing;
  for (const CacheSize& s : sizes)
    if (!entryCurrent(root + "/" + s.name + "/" + name, uri, mtime)) missing.push_back(&s);
  if (missing.empty()) return Outcome::Current;

  const platform::PngText text = {{"Thumb::URI", uri},
                                  {"Thumb::MTime", mtime},
                                  {"Thumb::Size", std::to_string(job.size)},
                                  {"Software", SV_SOFTWARE}};
  for (const CacheSize* s : missing) {
    CGContextRef ctx = render(job.path, s->pixels, prefs, threads);
    // Not an image Skyvane reads, or damaged: left alone, with no failure entry.
    if (!ctx) return Outcome::LeftAlone;
    const bool written = writeEntry(ctx, root + "/" + s->name + "/" + name, text);
    CGContextRelease(ctx);
    if (!written) return Outcome::Failed;
  }
  return Outcome::Made;
}

// Regular files of dir (and of its subfolders with recursive); symbolic links to folders
// are not followed, so no loop can form. False when dir cannot be listed.
bool collect(const std::string& dir, bool recursive, const std::string& skip,
             std::vector<Job>& jobs) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  std::vector<std::string> subdirs;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const std::string path = (dir == "/" ? "" : dir) + "/" + e->d_name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (recursive && path != skip) subdirs.push_back(path);
      continue;
    }
    if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;  // a FIFO or device would block
    jobs.push_back({path, static_cast<int64_t>(st.st_mtime), static_cast<int64_t>(st.st_size)});
  }
  closedir(d);
  bool ok = true;
  for (const std::string& sub : subdirs) ok = collect(sub, recursive, skip, jobs) && ok;
  return ok;
}

std::string canonical(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return "";
  std::string out(real);
  std::free(real);
  return out;
}

bool parseSizes(const std::string& list, std::vector<CacheSize>& out) {
  out.clear();
  size_t at = 0;
  while (at <= list.size()) {
    const size_t comma = std::min(list.find(',', at), list.size());
    const std::string name = list.substr(at, comma - at);
    bool known = false;
    for (const CacheSize& s : kSizes)
      if (name == s.name) {
        known = true;
        bool seen = false;
        for (const CacheSize& o : out) seen = seen || o.pixels == s.pixels;
        if (!seen) out.push_back(s);
      }
    if (!known) return false;
    at = comma + 1;
  }
  return !out.empty();
}

std::string seconds(double s) {
  char buf[32];
  if (s < 100)
    std::snprintf(buf, sizeof buf, "%.1f s", s);
  else
    std::snprintf(buf, sizeof buf, "%d min %02d s", static_cast<int>(s) / 60,
                  static_cast<int>(s) % 60);
  return buf;
}

}  // namespace

std::string fileUri(const std::string& absolutePath) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolutePath) {
    // GLib's g_filename_to_uri leaves these as they are.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::strchr("-_.~!$&'()*+,=:@/", c) != nullptr;
    if (plain && c != '\0') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int fillCacheMain(int argc, char** argv) {
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  std::vector<CacheSize> sizes = {kSizes[0], kSizes[1]};
  bool recursive = false;
  std::vector<std::string> dirs;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--jobs" && i + 1 < argc) {
      uint32_t n = 0;
      if (!parseU32(spanOf(argv[++i]), n) || n == 0 || n > 1024) {
        usage();
        return 2;
      }
      jobs = n;
    } else if (arg == "--sizes" && i + 1 < argc) {
      if (!parseSizes(argv[++i], sizes)) {
        usage();
        return 2;
      }
    } else if (arg == "--recursive") {
      recursive = true;
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
      usage();
      return 2;
    } else if (arg != "--") {
      dirs.push_back(arg);
    }
  }
  if (dirs.empty()) {
    usage();
    return 2;
  }

  const std::string root = thumbnailCacheFolder();
  if (root.empty()) {
    std::fprintf(stderr, "skyvane-thumbnailer: no home folder for the thumbnail cache\n");
    return 1;
  }
  for (const CacheSize& s : sizes) {
    if (!makeDirs(root + "/" + s.name)) {
      std::fprintf(stderr, "skyvane-thumbnailer: cannot make %s/%s: %s\n", root.c_str(), s.name,
                   std::strerror(errno));
      return 1;
    }
  }

  int status = 0;
  std::vector<Job> files;
  const std::string skip = canonical(root);
  for (const std::string& dir : dirs) {
    const std::string real = canonical(dir);
    if (real.empty() || !collect(real, recursive, skip, files)) {
      std::fprintf(stderr, "skyvane-thumbnailer: cannot list %s: %s\n", dir.c_str(),
                   std::strerror(errno));
      status = 1;
    }
  }

  // Settings and label fonts first, then confined before the first byte of an image is
  // read: from here on only the files collected can be read, and only entries of the size
  // folders written (temporary file, rename within the folder). The workers started below
  // inherit it. The settings are read once for the whole run.
  const mac::Preferences prefs = mac::loadPreferences();
  if (prefs.labelFormat) mac::prepareFormatLabel();
  ConfineRules rules;
  rules.readFiles.reserve(files.size());
  for (const Job& job : files)
    rules.readFiles.push_back(job.path);  // a symlink's target, wherever it is
  for (const CacheSize& s : sizes) {
    rules.readDirs.push_back(root + "/" +
                             s.name);  // current entries are read, temporary files opened O_RDWR
    rules.writeDirs.push_back(root + "/" + s.name);
  }
  confineProcess(rules);
  rules = ConfineRules();

  // The jobs share the cores: each decode keeps to its own thread.
  const uint32_t decodeThreads = jobs > 1 ? 1 : 0;
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  const Clock::time_point start = Clock::now();
  std::atomic<uint64_t> counts[4] = {};
  std::atomic<uint64_t> done{0};
  std::mutex printing;
  Clock::time_point lastShown = start;
  const uint64_t total = files.size();
  WorkerPool pool(static_cast<unsigned>(std::min<uint64_t>(jobs, std::max<uint64_t>(total, 1))));
  pool.parallelFor(total, [&](uint64_t i) {
    const Outcome o = fill(files[i], root, sizes, prefs, decodeThreads);
    counts[static_cast<int>(o)].fetch_add(1);
    if (o == Outcome::Failed)
      std::fprintf(stderr, "%sskyvane-thumbnailer: cannot write the thumbnails of %s\n",
                   terminal ? "\n" : "", files[i].path.c_str());
    const uint64_t finished = done.fetch_add(1) + 1;
    if (!terminal) return;
    std::lock_guard<std::mutex> lock(printing);
    const Clock::time_point now = Clock::now();
    if (finished != total && now - lastShown < std::chrono::milliseconds(100)) return;
    lastShown = now;
    const double elapsed = std::chrono::duration<double>(now - start).count();
    const double rate = elapsed > 0 ? static_cast<double>(finished) / elapsed : 0.0;
    const double left = rate > 0 ? static_cast<double>(total - finished) / rate : 0.0;
    std::printf("\r%llu/%llu files, %.1f files/s, %s left   ",
                static_cast<unsigned long long>(finished), static_cast<unsigned long long>(total),
                rate, seconds(left).c_str());
    std::fflush(stdout);
  });

  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const uint64_t failed = counts[static_cast<int>(Outcome::Failed)].load();
  if (terminal && total) std::printf("\n");
  const std::string failures =
      failed ? ", " + std::to_string(failed) + " could not be written" : "";
  std::printf(
      "%llu files in %s: %llu thumbnailed, %llu already current, %llu not read (no image Skyvane "
      "reads)%s\n",
      static_cast<unsigned long long>(total), seconds(elapsed).c_str(),
      static_cast<unsigned long long>(counts[static_cast<int>(Outcome::Made)].load()),
      static_cast<unsigned long long>(counts[static_cast<int>(Outcome::Current)].load()),
      static_cast<unsigned long long>(counts[static_cast<int>(Outcome::LeftAlone)].load()),
      failures.c_str());
  return failed ? 1 : status;
}

}  // namespace sv::hosts
