// skyvane-measure: stars, HFR, FWHM, eccentricity, background and noise of a night's frames,
// with the frames that clouds, trails or soft focus spoiled flagged against their folder.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/base/status.h"
#include "core/base/version.h"
#include "core/image/image_desc.h"
#include "core/io/reader.h"
#include "core/measure/flags.h"
#include "core/measure/measure.h"
#include "core/open/open_image.h"
#include "core/ser/ser.h"
#include "measure_store/measure_store.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: skyvane-measure [--csv] [--recursive] [--jobs N]\n"
    "                       [--sort hfr|fwhm|stars|eccentricity|background|noise|name] PATH...\n"
    "       skyvane-measure --help | --version\n";

enum class SortKey { Name, Hfr, Fwhm, Stars, Eccentricity, Background, Noise };

struct Options {
  bool csv = false;
  bool recursive = false;
  unsigned jobs = 0;  // 0: every core
  SortKey sort = SortKey::Name;
  std::vector<std::string> paths;
};

// One file to measure and its outcome. The path in shown is also the one opened, so it must stay
// usable as a path and not be shortened for display. Either done is true and m holds figures, or
// status says why not; flags stay 0 until flagByFolder has run.
struct Job {
  std::string shown;  // the name as printed: as the user wrote it, or within their folder
  std::string folder;
  sv::Status status = sv::Status::Ok;
  bool done = false;
  sv::FrameMeasures m;
  uint32_t flags = 0;
};

// Exit 2 and the usage for a command line we cannot follow.
[[noreturn]] void usageError(const char* text, const char* arg) {
  std::fprintf(stderr, "skyvane-measure: %s%s%s\n%s", text, arg ? " " : "", arg ? arg : "", kUsage);
  std::exit(2);
}

// Matches the whole word, case included, and leaves key untouched when it returns false.
bool parseSort(const char* text, SortKey& key) {
  const struct {
    const char* name;
    SortKey key;
  } keys[] = {{"name", SortKey::Name},
              {"hfr", SortKey::Hfr},
              {"fwhm", SortKey::Fwhm},
              {"stars", SortKey::Stars},
              {"eccentricity", SortKey::Eccentricity},
              {"background", SortKey::Background},
              {"noise", SortKey::Noise}};
  for (const auto& k : keys)
    if (std::strcmp(text, k.name) == 0) {
      key = k.key;
      return true;
    }
  return false;
}

Options parseOptions(int argc, char** argv) {
  Options o;
  bool onlyPaths = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // A lone "-" is an ordinary path here, not standard input. After "--" everything is a path, so
    // a file called "-x.fits" can still be named.
    if (onlyPaths || a[0] != '-' || std::strcmp(a, "-") == 0) {
      o.paths.push_back(a);
    } else if (std::strcmp(a, "--") == 0) {
      onlyPaths = true;
    } else if (std::strcmp(a, "--help") == 0) {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (std::strcmp(a, "--version") == 0) {
      std::printf("skyvane-measure %s\n", sv::kVersion);
      std::exit(0);
    } else if (std::strcmp(a, "--csv") == 0) {
      o.csv = true;
    } else if (std::strcmp(a, "--recursive") == 0 || std::strcmp(a, "-r") == 0) {
      o.recursive = true;
    } else if (std::strcmp(a, "--jobs") == 0 || std::strcmp(a, "-j") == 0) {
      if (++i >= argc) usageError("--jobs needs a number", nullptr);
      char* end = nullptr;
      // strtol sets errno on overflow but does not clear it on success, so it is reset first. The
      // end pointer rejects "4x", and the range check rejects an empty argument, which parses as
      // 0.
      errno = 0;
      const long n = std::strtol(argv[i], &end, 10);
      if (errno || !end || *end || n < 1 || n > 1024) usageError("not a number of jobs:", argv[i]);
      o.jobs = static_cast<unsigned>(n);
    } else if (std::strcmp(a, "--sort") == 0) {
      if (++i >= argc) usageError("--sort needs a key", nullptr);
      if (!parseSort(argv[i], o.sort)) usageError("no such sort key:", argv[i]);
    } else {
      usageError("unknown option", a);
    }
  }
  if (o.paths.empty()) usageError("no file or folder given", nullptr);
  return o;
}

// The regular files of a folder (and its subfolders when recursive), by name.
void listFolder(const fs::path& folder, bool recursive, std::vector<Job>& jobs) {
  std::vector<fs::path> files;
  std::error_code ec;
  auto take = [&](const fs::directory_entry& e) {
    // A separate error code keeps one unreadable entry from ending the walk: that entry is
    // skipped, while ec belongs to the iterator and stops the loop.
    std::error_code fe;
    if (e.is_regular_file(fe)) files.push_back(e.path());
  };
  if (recursive) {
    for (auto it = fs::recursive_directory_iterator(
             folder, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      take(*it);
  } else {
    for (auto it =
             fs::directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
      take(*it);
  }
  // Files collected before the error are still sorted and measured.
  if (ec) std::fprintf(stderr, "skyvane-measure: %s: %s\n", folder.c_str(), ec.message().c_str());
  // Directory order is arbitrary; sorting makes the job order, and with it the order of messages
  // and of tied rows, repeatable.
  std::sort(files.begin(), files.end());
  for (const fs::path& p : files) {
    Job j;
    j.shown = p.string();
    j.folder = p.parent_path().string();
    jobs.push_back(std::move(j));
  }
}

// Why a file got no measures, in the user's words.
const char* refusal(sv::Status s) {
  switch (s) {
    case sv::Status::NotRecognized: return "not an image Skyvane reads";
    case sv::Status::ReadError: return "cannot be read";
    case sv::Status::Truncated: return "ends before its pixels do";
    case sv::Status::Malformed: return "damaged, or too small to measure";
    case sv::Status::Unsupported: return "a kind of image Skyvane cannot measure";
    case sv::Status::ResourceLimit: return "too large to measure";
    default: return sv::statusText(s);
  }
}

// The store keeps a capture's figures, not which frame gave them: its header and ranking
// tell again (a few MiB of a SER file's rows, nothing of any other file's).
void recallFrame(Job& job) {
  // Best effort: if the file does not open, is no SER or cannot be parsed, job.m stays as the
  // store returned it and the job still counts as done.
  sv::FileReader reader;
  if (!reader.open(job.shown.c_str()) || !sv::looksLikeSer(reader)) return;
  sv::ImageDesc desc;
  if (sv::openImage(reader, desc, -1) == sv::Status::Ok) sv::describeFrameOf(desc, job.m);
}

// Measures one file, through the store when it is there.
void runJob(Job& job, sv::MeasureStore* store, std::mutex& storeLock, sv::SampleFrame& samples) {
  sv::FileIdentity id;
  // The same identity serves the lookup and the later store call. A file that cannot be identified
  // is simply measured and its figures are not kept.
  const bool known = sv::identifyFile(job.shown, id);
  if (known && store) {
    bool found = false;
    {
      // The lock covers the store call alone. Reading and measuring files happen outside it, or
      // the threads would wait for each other through the slow part.
      std::lock_guard<std::mutex> hold(storeLock);
      found = store->lookup(id, job.m);
    }
    if (found) {
      recallFrame(job);
      job.done = true;
      return;
    }
  }
  job.status = sv::measureFile(job.shown.c_str(), sv::MeasureOptions(), job.m, samples);
  // Failures are not stored, so a refused file is tried again on the next run.
  if (job.status != sv::Status::Ok) return;
  job.done = true;
  if (known && store) {
    std::lock_guard<std::mutex> hold(storeLock);
    (void)store->store(id, job.m);
  }
}

// Fills in every job, using the calling thread as one of the workers. The threads hold references
// to jobs and to the locals here, so all are joined before the function returns and jobs must not
// grow meanwhile.
void runAll(std::vector<Job>& jobs, unsigned threads) {
  sv::MeasureStore store;
  const std::string storePath = sv::defaultMeasureStorePath();
  // Without a store every file is measured; the figures are the same.
  sv::MeasureStore* kept = !storePath.empty() && store.open(storePath) ? &store : nullptr;
  std::mutex storeLock, progressLock;
  const bool progress = ::isatty(STDERR_FILENO) == 1;
  std::atomic<size_t> next{0}, finished{0};
  auto work = [&] {
    sv::SampleFrame samples;  // each thread's plane, kept from frame to frame
    // The atomic counter hands each index to exactly one thread, so a Job needs no lock of its
    // own. A slow file holds up just the thread that took it.
    for (size_t i = next++; i < jobs.size(); i = next++) {
      runJob(jobs[i], kept, storeLock, samples);
      const size_t n = ++finished;
      if (progress) {
        std::lock_guard<std::mutex> hold(progressLock);
        std::fprintf(stderr, "\rmeasured %zu of %zu", n, jobs.size());
        std::fflush(stderr);
      }
    }
  };
  std::vector<std::thread> pool;
  // No more threads than files: 8 threads for 3 files gives n = 3, two in the pool plus this one.
  // With no files n is 1 and work() returns at once.
  const unsigned n = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(jobs.size())));
  for (unsigned t = 1; t < n; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  // Returns to the start of the line and erases the progress text, so that later messages do not
  // run into it.
  if (progress) std::fputs("\r\033[K", stderr);
}

// Compares frames only with measured frames whose folder string is the same. The map holds
// pointers into jobs, and flags[i] belongs to members[i] because frames is built in the order of
// members.
void flagByFolder(std::vector<Job>& jobs) {
  std::map<std::string, std::vector<Job*>> folders;
  for (Job& j : jobs)
    if (j.done) folders[j.folder].push_back(&j);
  for (auto& [name, members] : folders) {
    std::vector<const sv::FrameMeasures*> frames;
    for (Job* j : members) frames.push_back(&j->m);
    const std::vector<uint32_t> flags = sv::flagFolder(frames);
    for (size_t i = 0; i < members.size(); ++i) members[i]->flags = flags[i];
  }
}

float sortValue(const Job& j, SortKey key) {
  switch (key) {
    case SortKey::Hfr: return j.m.hfr;
    case SortKey::Fwhm: return j.m.fwhm;
    case SortKey::Stars: return static_cast<float>(j.m.stars);
    case SortKey::Eccentricity: return j.m.eccentricity;
    case SortKey::Background: return j.m.background;
    case SortKey::Noise: return j.m.noise;
    case SortKey::Name: break;
  }
  // Name has no number; the comparison in main handles it before calling this.
  return 0.0f;
}

// A file name as one CSV field: quoted when it holds a comma, a quote or a line break.
std::string csvField(const std::string& text) {
  // A plain name passes through unchanged. Otherwise the field is wrapped in quotes and inner
  // quotes are doubled: a"b,c.fits becomes "a""b,c.fits".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

void printCsv(const std::vector<const Job*>& rows) {
  std::printf("file,stars,hfr,fwhm,eccentricity,background,noise,flags\n");
  for (const Job* j : rows)
    std::printf("%s,%u,%.3f,%.3f,%.3f,%.6g,%.6g,%s\n", csvField(j->shown).c_str(), j->m.stars,
                static_cast<double>(j->m.hfr), static_cast<double>(j->m.fwhm),
                static_cast<double>(j->m.eccentricity), static_cast<double>(j->m.background),
                static_cast<double>(j->m.noise), sv::flagText(j->flags).c_str());
}

void printTable(const std::vector<const Job*>& rows) {
  // Starts at the width of the heading "file".
  size_t nameWidth = 4;
  bool arcsec = false;
  for (const Job* j : rows) {
    nameWidth = std::max(nameWidth, j->shown.size());
    // One frame with a known pixel scale is enough to add the arcsecond columns; rows without a
    // scale then print "-" there, which keeps the columns aligned.
    arcsec = arcsec || j->m.pixelScale > 0.0;
  }
  // The cap sets padding only. A name longer than 60 bytes is printed whole and pushes its own row
  // to the right.
  nameWidth = std::min<size_t>(nameWidth, 60);
  std::printf("%-*s %6s %6s %6s %5s %9s %9s", static_cast<int>(nameWidth), "file", "stars", "HFR",
              "FWHM", "ecc", "backgr.", "noise");
  if (arcsec) std::printf(" %7s %7s", "HFR\"", "FWHM\"");
  std::printf("  flags\n");
  for (const Job* j : rows) {
    const sv::FrameMeasures& m = j->m;
    std::printf("%-*s %6u %6.2f %6.2f %5.2f %9.5f %9.6f", static_cast<int>(nameWidth),
                j->shown.c_str(), m.stars, static_cast<double>(m.hfr), static_cast<double>(m.fwhm),
                static_cast<double>(m.eccentricity), static_cast<double>(m.background),
                static_cast<double>(m.noise));
    if (arcsec) {
      if (m.pixelScale > 0.0)
        std::printf(" %7.2f %7.2f", sv::toArcsec(m, m.hfr), sv::toArcsec(m, m.fwhm));
      else
        std::printf(" %7s %7s", "-", "-");
    }
    std::printf("  %s\n", sv::flagText(j->flags).c_str());
  }
  // A capture is measured on the one frame its pictures show.
  bool first = true;
  for (const Job* j : rows) {
    const sv::FrameMeasures& m = j->m;
    // Zero series frames marks a file that gets no note. The blank line that sets the notes off
    // from the table is printed before the first note only.
    if (m.seriesFrames == 0) continue;
    if (first) std::printf("\n");
    first = false;
    std::printf("%s: frame %llu of %llu measured", j->shown.c_str(),
                static_cast<unsigned long long>(m.seriesFrame),
                static_cast<unsigned long long>(m.seriesFrames));
    if (m.sharpestOf > 0) std::printf(", the sharpest of %u sampled", m.sharpestOf);
    std::printf("\n");
  }
}

// Every core, but no more frames at once than a quarter of the memory holds at 256 MiB each.
unsigned defaultJobs() {
  // hardware_concurrency may return 0 when the count is unknown. Keeping jobs at 1 or more also
  // keeps the clamp bounds below in order.
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) {
    const uint64_t memory = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
    // With 4 GiB, a quarter is 1 GiB and allows 4 jobs, even on 16 cores. Below 1 GiB the division
    // gives 0 and the clamp raises it to 1. If the memory size is unknown, the core count stands.
    jobs = static_cast<unsigned>(std::clamp<uint64_t>(memory / 4 / (uint64_t{256} << 20), 1, jobs));
  }
  return jobs;
}

}  // namespace

// Runs in a fixed order: collect all jobs, measure them, flag them by folder, then sort and print.
// Flags need every figure of a folder, and the pointers taken later need a jobs vector that no
// longer changes.
int main(int argc, char** argv) {
  const Options opts = parseOptions(argc, argv);
  std::vector<Job> jobs;
  bool missing = false;
  for (const std::string& p : opts.paths) {
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (fs::is_directory(st)) {
      listFolder(p, opts.recursive, jobs);
    } else if (fs::exists(st)) {
      Job j;
      j.shown = p;
      // A bare file name has an empty parent, so such files form one group under the empty string.
      j.folder = fs::path(p).parent_path().string();
      jobs.push_back(std::move(j));
    } else {
      std::fprintf(stderr, "skyvane-measure: %s: no such file or folder\n", p.c_str());
      missing = true;
    }
  }
  // An explicit --jobs bypasses the memory limit in defaultJobs.
  const unsigned threads = opts.jobs ? opts.jobs : defaultJobs();
  runAll(jobs, threads);
  flagByFolder(jobs);

  bool refused = missing;
  std::vector<const Job*> rows;
  for (const Job& j : jobs) {
    if (j.done) {
      rows.push_back(&j);
      continue;
    }
    // Refusals go to stderr, so redirected output holds only the table or the CSV.
    std::fprintf(stderr, "skyvane-measure: %s: %s\n", j.shown.c_str(), refusal(j.status));
    // A file that is no image is told about but not counted against the images.
    if (j.status != sv::Status::NotRecognized) refused = true;
  }
  // Ascending for every key, so --sort stars puts the frame with the fewest stars first. The sort
  // is stable: equal values keep the order in which the files were listed.
  std::stable_sort(rows.begin(), rows.end(), [&](const Job* a, const Job* b) {
    if (opts.sort == SortKey::Name) return a->shown < b->shown;
    return sortValue(*a, opts.sort) < sortValue(*b, opts.sort);
  });
  // CSV prints its header even without rows, so a reader of the output always finds the columns;
  // an empty table prints nothing.
  if (opts.csv)
    printCsv(rows);
  else if (!rows.empty())
    printTable(rows);
  // A folder holding good frames and a text file gives 0; one damaged frame or a missing path
  // gives 1.
  return refused ? 1 : 0;
}
