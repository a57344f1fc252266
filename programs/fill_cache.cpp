#include "programs/fill_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include <utility>
#include <vector>

#include "core/base/md5.h"
#include "core/base/status.h"
#include "core/base/worker_pool.h"
#include "core/io/reader.h"
#include "platform/cg_image.h"
#include "platform/quicklook.h"
#include "programs/png_text.h"
#include "programs/thumbnail_cache.h"
#include "render/preferences.h"
#include "render/thumbnail_render.h"
#include "sandbox/confine.h"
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
      "                           [--recursive] [--verbose] DIR...\n");
}

// ---- The cache -----------------------------------------------------------------------

bool writeAll(int fd, const char* bytes, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, bytes, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    bytes += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool readAll(int fd, char* bytes, size_t n) {
  while (n > 0) {
    const ssize_t r = read(fd, bytes, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    bytes += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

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
// nobody holds the entry's name, and a reader never sees half a file. Done by the
// unconfined parent, with bytes the confined worker encoded.
bool writeEntry(const std::string& png, const std::string& entry) {
  std::string temp = entry + ".XXXXXX";
  const int fd = mkstemp(temp.data());  // mode 0600
  if (fd < 0) return false;
  bool ok = writeAll(fd, png.data(), png.size());
  if (close(fd) != 0) ok = false;
  if (ok && rename(temp.c_str(), entry.c_str()) != 0) ok = false;
  if (!ok) unlink(temp.c_str());
  return ok;
}

// The entry's PNG, encoded in memory.
bool encodeEntry(CGContextRef ctx, const platform::PngText& text, std::string& png) {
  char* bytes = nullptr;
  size_t length = 0;
  FILE* stream = open_memstream(&bytes, &length);
  if (!stream) return false;
  bool ok = platform::writePng(ctx, stream, text);
  if (std::fclose(stream) != 0) ok = false;
  if (ok && bytes) png.assign(bytes, length);
  std::free(bytes);
  return ok && !png.empty();
}

enum class Outcome { Made, Current, LeftAlone, Failed };

struct Job {
  std::string path;  // absolute
  int64_t mtime = 0;
  int64_t size = 0;
};

// The thumbnail of one file at one size, drawn exactly as the thumbnailer draws it; with
// several jobs at once each decode keeps to its own thread. hurried is set when the time
// budget shaped the picture.
CGContextRef render(const std::string& path, uint32_t pixels, const mac::Preferences& prefs,
                    uint32_t threads, std::string& why, bool& hurried) {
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
  why = provider.lastRefusal();
  if (!reply) return nullptr;
  hurried = hurried || provider.lastHurried();
  return reply->createDrawnContext(1.0);
}

// What the worker hands its parent, through a pipe: each entry's picture, then the file's
// outcome. The parent names and writes the entries itself; it trusts no more of a message
// than that the bytes are a picture.
enum class Message : uint8_t { Entry, Done };
struct MessageHead {
  uint32_t job = 0;
  Message kind = Message::Done;
  uint8_t value = 0;   // Entry: the size's index; Done: the Outcome
  uint16_t flags = 0;  // Done: kHurried
  uint32_t bytes = 0;  // the picture, or the reason of a file left alone
};
constexpr uint32_t kMaxMessageBytes = 64u << 20;  // beyond any entry's PNG
constexpr uint16_t kHurried = 1;                  // the time budget shaped a picture

// The worker's end of the pipe, shared by its threads a message at a time.
class Sender {
 public:
  explicit Sender(int fd) : fd_(fd) {}
  bool send(uint32_t job, Message kind, uint8_t value, const std::string& bytes,
            uint16_t flags = 0) {
    MessageHead h;
    h.job = job;
    h.kind = kind;
    h.value = value;
    h.flags = flags;
    h.bytes = static_cast<uint32_t>(std::min<size_t>(bytes.size(), kMaxMessageBytes));
    std::lock_guard<std::mutex> lock(sending_);
    return writeAll(fd_, reinterpret_cast<const char*>(&h), sizeof h) &&
           writeAll(fd_, bytes.data(), h.bytes);
  }

 private:
  int fd_;
  std::mutex sending_;
};

// The entries of one file that are not current, each encoded and sent; why: for a file
// left alone, what was wrong with it; hurried: whether the time budget shaped a picture it
// made.
Outcome fill(uint32_t index, const Job& job, const std::string& root,
             const std::vector<CacheSize>& sizes, const mac::Preferences& prefs, uint32_t threads,
             Sender& sender, std::string& why, bool& hurried) {
  const std::string uri = fileUri(job.path);
  const std::string name = md5Hex(uri) + ".png";
  const std::string mtime = std::to_string(job.mtime);
  std::vector<uint8_t> missing;
  for (size_t i = 0; i < sizes.size(); ++i)
    if (!entryCurrent(root + "/" + sizes[i].name + "/" + name, uri, mtime))
      missing.push_back(static_cast<uint8_t>(i));
  if (missing.empty()) return Outcome::Current;

  const platform::PngText text = {{"Thumb::URI", uri},
                                  {"Thumb::MTime", mtime},
                                  {"Thumb::Size", std::to_string(job.size)},
                                  {"Software", SV_SOFTWARE}};
  for (const uint8_t i : missing) {
    CGContextRef ctx = render(job.path, sizes[i].pixels, prefs, threads, why, hurried);
    // Not an image Skyvane reads, or damaged: left alone, with no failure entry.
    if (!ctx) {
      why = withRefusedCall(why);
      return Outcome::LeftAlone;
    }
    std::string png;
    const bool encoded = encodeEntry(ctx, text, png);
    CGContextRelease(ctx);
    if (!encoded || !sender.send(index, Message::Entry, i, png)) return Outcome::Failed;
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

// ---- The stages of a run ---------------------------------------------------------------

struct FillOptions {
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  std::vector<CacheSize> sizes = {kSizes[0], kSizes[1]};
  bool recursive = false;
  bool verbose = false;  // name the files not read, with their reasons
  std::vector<std::string> dirs;
};

// False on a usage error: an unknown option, a bad value, or no folder.
bool parseArguments(int argc, char** argv, FillOptions& options) {
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--jobs" && i + 1 < argc) {
      uint32_t n = 0;
      if (!parseU32(spanOf(argv[++i]), n) || n == 0 || n > 1024) return false;
      options.jobs = n;
    } else if (arg == "--sizes" && i + 1 < argc) {
      if (!parseSizes(argv[++i], options.sizes)) return false;
    } else if (arg == "--recursive") {
      options.recursive = true;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
      return false;
    } else if (arg != "--") {
      options.dirs.push_back(arg);
    }
  }
  return !options.dirs.empty();
}

struct FillPlan {
  std::string root;        // the cache folder, its size folders made
  std::vector<Job> files;  // what the folders hold
  bool listed = true;      // false when a folder could not be listed
};

// Makes the size folders and lists the files. False (said on standard error) when the cache
// has no place; a folder that cannot be listed is said and left out.
bool prepare(const FillOptions& options, FillPlan& plan) {
  plan.root = thumbnailCacheFolder();
  if (plan.root.empty()) {
    std::fprintf(stderr, "skyvane-thumbnailer: no home folder for the thumbnail cache\n");
    return false;
  }
  for (const CacheSize& s : options.sizes) {
    if (!makeDirs(plan.root + "/" + s.name)) {
      std::fprintf(stderr, "skyvane-thumbnailer: cannot make %s/%s: %s\n", plan.root.c_str(),
                   s.name, std::strerror(errno));
      return false;
    }
  }
  const std::string skip = canonical(plan.root);
  for (const std::string& dir : options.dirs) {
    const std::string real = canonical(dir);
    if (real.empty() || !collect(real, options.recursive, skip, plan.files)) {
      std::fprintf(stderr, "skyvane-thumbnailer: cannot list %s: %s\n", dir.c_str(),
                   std::strerror(errno));
      plan.listed = false;
    }
  }
  return true;
}

// Settings and label fonts first, then confined before the first byte of an image is read:
// from here on only the files collected and the entries of the size folders can be read,
// and nothing made or removed anywhere. The workers started later inherit it. The settings
// are read once for the whole run.
mac::Preferences confine(const FillPlan& plan, const std::vector<CacheSize>& sizes) {
  const mac::Preferences prefs = mac::loadPreferences();
  if (prefs.labelFormat) mac::prepareFormatLabel();
  std::vector<std::string> files, folders;
  files.reserve(plan.files.size());
  for (const Job& job : plan.files) files.push_back(job.path);
  for (const CacheSize& s : sizes) folders.push_back(plan.root + "/" + s.name);
  confineCacheWorker(files, folders);
  return prefs;
}

// The progress line on a terminal: redrawn at most ten times a second, and for the last file.
class ProgressLine {
 public:
  ProgressLine(uint64_t total, Clock::time_point start)
      : total_(total), start_(start), lastShown_(start) {}
  void show(uint64_t finished) {
    std::lock_guard<std::mutex> lock(printing_);
    const Clock::time_point now = Clock::now();
    if (finished != total_ && now - lastShown_ < std::chrono::milliseconds(100)) return;
    lastShown_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const double rate = elapsed > 0 ? static_cast<double>(finished) / elapsed : 0.0;
    const double left = rate > 0 ? static_cast<double>(total_ - finished) / rate : 0.0;
    std::printf("\r%llu/%llu files, %.1f files/s, %s left   ",
                static_cast<unsigned long long>(finished), static_cast<unsigned long long>(total_),
                rate, seconds(left).c_str());
    std::fflush(stdout);
  }

 private:
  const uint64_t total_;
  const Clock::time_point start_;
  std::mutex printing_;
  Clock::time_point lastShown_;
};

struct Tally {
  uint64_t total = 0;
  uint64_t counts[4] = {};  // by Outcome
  double elapsed = 0;       // seconds
  bool terminal = false;    // standard output is a terminal, with a progress line on it
  std::vector<std::pair<std::string, std::string>> notRead;  // with --verbose: path, reason
  std::vector<std::string> hurried;  // with --verbose: files whose pictures the clock shaped
  uint64_t of(Outcome o) const { return counts[static_cast<int>(o)]; }
};

// The confined side: every file on the pool, its pictures and outcomes sent to the parent.
int work(const FillPlan& plan, const FillOptions& options, int fd) {
  const mac::Preferences prefs = confine(plan, options.sizes);
  // The jobs share the cores: each decode keeps to its own thread.
  const uint32_t decodeThreads = options.jobs > 1 ? 1 : 0;
  const uint64_t total = plan.files.size();
  Sender sender(fd);
  std::atomic<bool> lost{false};
  WorkerPool pool(
      static_cast<unsigned>(std::min<uint64_t>(options.jobs, std::max<uint64_t>(total, 1))));
  pool.parallelFor(total, [&](uint64_t i) {
    const auto index = static_cast<uint32_t>(i);
    std::string why;
    bool hurried = false;
    const Outcome o = fill(index, plan.files[i], plan.root, options.sizes, prefs, decodeThreads,
                           sender, why, hurried);
    if (!sender.send(index, Message::Done, static_cast<uint8_t>(o),
                     o == Outcome::LeftAlone ? why : std::string(), hurried ? kHurried : 0))
      lost = true;
  });
  return lost ? 1 : 0;
}

// The unconfined side: writes the entries the worker sends, counts the outcomes and shows
// the progress. Whatever the worker does, it names no file: the parent names each entry.
Tally run(const FillPlan& plan, const FillOptions& options) {
  Tally tally;
  tally.terminal = isatty(STDOUT_FILENO) == 1;
  tally.total = plan.files.size();
  const Clock::time_point start = Clock::now();
  ProgressLine progress(tally.total, start);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "skyvane-thumbnailer: cannot start the workers: %s\n",
                 std::strerror(errno));
    tally.counts[static_cast<int>(Outcome::Failed)] = tally.total;
    return tally;
  }
  std::fflush(nullptr);
  const pid_t worker = fork();
  if (worker == 0) {
    close(fds[0]);
    _exit(work(plan, options, fds[1]));
  }
  close(fds[1]);
  std::vector<bool> failed(tally.total, false), done(tally.total, false);
  uint64_t finished = 0;
  MessageHead h;
  std::string bytes;
  bool sane = worker > 0;
  while (sane && finished < tally.total && readAll(fds[0], reinterpret_cast<char*>(&h), sizeof h)) {
    sane = h.job < tally.total && !done[h.job] && h.bytes <= kMaxMessageBytes &&
           ((h.kind == Message::Entry && h.value < options.sizes.size()) ||
            (h.kind == Message::Done && h.value <= static_cast<uint8_t>(Outcome::Failed)));
    bytes.resize(sane ? h.bytes : 0);
    if (!sane || !readAll(fds[0], bytes.data(), bytes.size())) break;
    const Job& job = plan.files[h.job];
    if (h.kind == Message::Entry) {
      const std::string entry =
          plan.root + "/" + options.sizes[h.value].name + "/" + md5Hex(fileUri(job.path)) + ".png";
      if (!writeEntry(bytes, entry)) failed[h.job] = true;
      continue;
    }
    done[h.job] = true;
    const Outcome o = failed[h.job] ? Outcome::Failed : static_cast<Outcome>(h.value);
    ++tally.counts[static_cast<int>(o)];
    if (o == Outcome::LeftAlone && options.verbose)
      tally.notRead.emplace_back(job.path, bytes.empty() ? "not an image" : bytes);
    if ((h.flags & kHurried) && options.verbose) tally.hurried.push_back(job.path);
    if (o == Outcome::Failed)
      std::fprintf(stderr, "%sskyvane-thumbnailer: cannot write the thumbnails of %s\n",
                   tally.terminal ? "\n" : "", job.path.c_str());
    ++finished;
    if (tally.terminal) progress.show(finished);
  }
  close(fds[0]);
  int status = 0;
  if (worker > 0) {
    if (!sane) kill(worker, SIGKILL);
    while (waitpid(worker, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (finished < tally.total) {
    // The worker ended early (a crash, or it was killed): what it did not finish is said.
    std::string how = worker < 0 ? std::string("could not be started: ") + std::strerror(errno)
                      : WIFSIGNALED(status)
                          ? "ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
                                strsignal(WTERMSIG(status)) + ")"
                          : "ended early";
    if (!sane && worker > 0) how = "sent what does not add up";
    std::fprintf(stderr, "%sskyvane-thumbnailer: the decoding process %s; %llu files not done\n",
                 tally.terminal ? "\n" : "", how.c_str(),
                 static_cast<unsigned long long>(tally.total - finished));
    tally.counts[static_cast<int>(Outcome::Failed)] += tally.total - finished;
  }
  tally.elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(tally.notRead.begin(), tally.notRead.end());
  std::sort(tally.hurried.begin(), tally.hurried.end());
  return tally;
}

// Prints the summary line and returns the exit status.
int report(const Tally& tally, bool listed) {
  const uint64_t failed = tally.of(Outcome::Failed);
  if (tally.terminal && tally.total) std::printf("\n");
  const std::string failures =
      failed ? ", " + std::to_string(failed) + " could not be written" : "";
  std::printf(
      "%llu files in %s: %llu thumbnailed, %llu already current, %llu not read (no image Skyvane "
      "reads)%s\n",
      static_cast<unsigned long long>(tally.total), seconds(tally.elapsed).c_str(),
      static_cast<unsigned long long>(tally.of(Outcome::Made)),
      static_cast<unsigned long long>(tally.of(Outcome::Current)),
      static_cast<unsigned long long>(tally.of(Outcome::LeftAlone)), failures.c_str());
  for (const auto& [path, why] : tally.notRead)
    std::printf("not read: %s: %s\n", path.c_str(), why.c_str());
  for (const std::string& path : tally.hurried)
    std::printf("%s: the time budget shaped this picture\n", path.c_str());
  return failed || !listed ? 1 : 0;
}

}  // namespace

std::string fileUri(const std::string& absolutePath) {
  const std::optional<NSURL> url = NSURL::fileURLWithPath(absolutePath);
  return url ? url->absoluteString() : std::string();
}

int fillCacheMain(int argc, char** argv) {
  FillOptions options;
  if (!parseArguments(argc, argv, options)) {
    usage();
    return 2;
  }
  FillPlan plan;
  if (!prepare(options, plan)) return 1;
  const Tally tally = run(plan, options);
  return report(tally, plan.listed);
}

}  // namespace sv::hosts
