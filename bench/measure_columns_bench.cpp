// GNOME Files' star-measure columns for a night's folder: the built module, loaded into a host
// that stands in for Nautilus, fills the Stars ... Quality cells of COUNT frames (hard links to
// four 6000 x 4000 16-bit star fields of 1500 stars each), every request at once as a folder
// opens. Cold: an empty store, every frame measured by the confined decoder. Warm: the store
// that run left, in a new process (as after the file manager restarts).
//
//   measure_columns_bench [COUNT]

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/main_loop.h"
#include "tests/support/nautilus_host.h"
#include "tests/support/star_field.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using Host = sv::test::NautilusHost;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Request {
  NautilusFileInfo* file = nullptr;
  sv::test::Completion<Host> done;
  GClosure* closure = nullptr;
  NautilusOperationHandle* handle = nullptr;
};

bool filled(const Request& r, const char* attribute) {
  const auto& cells = sv::test::hostAttributes(r.file);
  const auto it = cells.find(attribute);
  return it != cells.end() && !it->second.empty();
}

// One run in a process of its own: the module loaded afresh, every frame asked for at once.
int run(const char* label, const std::vector<std::string>& paths) {
  sv::test::LoadedModule<Host> module(SV_NAUTILUS_MODULE);
  if (!module.error().empty() || module.types().size() != 1) {
    std::fprintf(stderr, "measure_columns_bench: the module did not load: %s\n",
                 module.error().c_str());
    return 1;
  }
  GObject* provider = G_OBJECT(g_object_new(module.types()[0], nullptr));
  std::vector<Request> requests(paths.size());
  const Clock::time_point start = Clock::now();
  for (size_t i = 0; i < paths.size(); ++i) {
    Request& r = requests[i];
    r.file = sv::test::newHostFile<Host>(paths[i], "image/fits");
    r.closure = sv::test::completionClosure(&r.done);
    nautilus_info_provider_update_file_info(reinterpret_cast<NautilusInfoProvider*>(provider),
                                            r.file, r.closure, &r.handle);
  }
  double headersMs = 0, starsMs = 0;
  const bool done = sv::test::spinUntil(
      [&] {
        bool headers = true, stars = true, quality = true;
        for (const Request& r : requests) {
          headers = headers && r.done.calls > 0;
          stars = stars && filled(r, "skyvane_stars");
          quality = quality && filled(r, "skyvane_quality");
        }
        if (headers && !headersMs) headersMs = msSince(start);
        if (stars && !starsMs) starsMs = msSince(start);
        return quality;
      },
      std::chrono::minutes(10));
  const double qualityMs = msSince(start);
  if (!done) {
    std::fprintf(stderr, "measure_columns_bench: %s: not every cell filled\n", label);
    return 1;
  }
  std::printf(
      "%-5s header cells %8.1f ms, every Stars cell %8.1f ms, every Quality cell %8.1f ms\n", label,
      headersMs, starsMs, qualityMs);
  return 0;
}

int inChild(const char* label, const std::vector<std::string>& paths) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    const int code = run(label, paths);
    std::fflush(stdout);
    _exit(code);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 300;
  sv::test::TempDir dir, cache;
  // The user's own store is never touched.
  setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  std::vector<std::string> originals;
  for (uint32_t k = 0; k < 4; ++k) {
    sv::test::FieldSpec spec;
    spec.width = 6000;
    spec.height = 4000;
    spec.stars = 1500;
    spec.psf.fwhm = 3.0 + 0.2 * k;
    spec.seed = k + 1;
    originals.push_back(dir.path() + "/original_" + std::to_string(k) + ".fits");
    if (!sv::test::writeFile(originals.back(),
                             sv::test::starFieldFits(sv::test::makeStarField(spec))))
      return 1;
  }
  std::vector<std::string> paths;
  for (size_t i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/night/Light_%05zu.fits", i);
    paths.push_back(dir.path() + name);
    if (i == 0 && !sv::test::writeFile(dir.path() + "/night/.keep", std::string())) return 1;
    if (link(originals[i % originals.size()].c_str(), paths.back().c_str()) != 0) return 1;
  }
  std::printf("frames: %zu (6000x4000 16-bit FITS, 1500 stars), %ld cores online\n", count,
              sysconf(_SC_NPROCESSORS_ONLN));
  if (inChild("cold", paths) != 0) return 1;
  return inChild("warm", paths);
}
