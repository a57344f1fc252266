// Thumbnails through the real desktop clients, installed as a user installs them:
// GNOME's thumbnail factory (GNOME Files, Nemo) runs the thumbnailer in its bubblewrap
// sandbox, tumbler (Thunar) runs it over D-Bus and reads OUTPUT through its own
// descriptor, KIO (Dolphin) loads the plugin into its thumbnail worker. Each client gets
// generated FITS, XISF and project files, a damaged file, and every real sample that the
// thumbnailer accepts; its picture must be the thumbnailer's own.
//
// Normally each test stages a `cmake --install` of the build. With SV_DESKTOP_INSTALLED=1
// (scripts/package_test.sh, once the packages are installed) nothing is staged and no
// variable points the clients anywhere: they find what the packages put in /usr.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fits_writer.h"
#include "tests/support/lmproj_writer.h"
#include "tests/support/png_reader.h"
#include "tests/support/run_program.h"
#include "tests/support/ser_planet.h"
#include "tests/support/ser_writer.h"
#include "tests/support/synthetic_sky.h"
#include "tests/support/tiled_fits_writer.h"
#include "tests/support/xisf_writer.h"

namespace {

namespace fs = std::filesystem;
using sv::test::EnvChange;
using sv::test::Png;
using sv::test::ProgramRun;
using sv::test::TempDir;

constexpr const char* kPython = "/usr/bin/python3";  // the one Debian's python3-gi serves
constexpr const char* kDbusRunSession = "/usr/bin/dbus-run-session";
constexpr const char* kTumblerd = "/usr/lib/x86_64-linux-gnu/tumbler-1/tumblerd";
constexpr const char* kBwrap = "/usr/bin/bwrap";
constexpr const char* kHurriedNote = "the time budget shaped this picture";

bool testsInstalledPackages() {
  const char* v = std::getenv("SV_DESKTOP_INSTALLED");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

bool executable(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

std::string script(const char* name) {
  return std::string(SV_DESKTOP_SCRIPTS) + "/" + name;
}

// Empty when python3 can import what the code names, else what it said.
std::string pythonLacks(const std::string& code) {
  if (!executable(kPython)) return std::string(kPython) + " is not installed";
  const ProgramRun run = sv::test::runProgram(kPython, {"-c", code});
  return run.exited && run.exitCode == 0 ? "" : run.err;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One client's answer for one file: a tab-separated line "kind<TAB>file<TAB>rest...".
struct Answer {
  std::string kind;
  std::vector<std::string> fields;  // after the file
};

std::map<std::string, Answer> answersOf(const std::string& out) {
  std::map<std::string, Answer> answers;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> parts;
    std::istringstream cols(line);
    for (std::string col; std::getline(cols, col, '\t');) parts.push_back(col);
    if (parts.size() < 2) continue;
    answers[parts[1]] = {parts[0], std::vector<std::string>(parts.begin() + 2, parts.end())};
  }
  return answers;
}

// A `cmake --install` of the build into a fresh folder under root, removed afterwards
// whatever happens in the test; nothing at all when the installed packages are tested.
class StagingInstall {
 public:
  // noteLog: where the clients' thumbnailer runs append their stderr, for a client that
  // keeps none of it (empty: left to the client).
  explicit StagingInstall(const std::string& root, const std::string& noteLog = "") {
    if (testsInstalledPackages()) return;
    std::string tmpl = root + "/skyvane-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      error_ = "cannot make a folder in " + root + ": " + std::strerror(errno);
      return;
    }
    prefix_ = tmpl;
    chmod(prefix_.c_str(), 0755);  // the sandbox and the thumbnailer read it as anyone
    const ProgramRun run =
        sv::test::runProgram(SV_CMAKE_COMMAND, {"--install", SV_BUILD_DIR, "--prefix", prefix_});
    if (!run.exited || run.exitCode != 0) {
      error_ = "cmake --install failed: " + run.err;
      return;
    }
    // The clients' runs say on stderr when the clock shaped a picture, as the reference
    // runs do: only such a picture may differ.
    const std::string entry = prefix_ + "/share/thumbnailers/skyvane.thumbnailer";
    std::string text = readAll(entry);
    const std::string plain = "Exec=skyvane-thumbnailer -s %s %u %o";
    const size_t at = text.find(plain);
    if (at == std::string::npos) {
      error_ = "no " + plain + " in " + entry;
      return;
    }
    text.replace(at, plain.size(),
                 noteLog.empty()
                     ? "Exec=skyvane-thumbnailer --verbose -s %s %u %o"
                     : "Exec=sh -c 'exec skyvane-thumbnailer --verbose -s \"$0\" \"$1\" "
                       "\"$2\" 2>>" +
                           noteLog + "' %s %u %o");
    if (!sv::test::writeFile(entry, text)) error_ = "cannot write " + entry;
  }
  ~StagingInstall() {
    std::error_code ec;
    if (!prefix_.empty()) fs::remove_all(prefix_, ec);
  }
  StagingInstall(const StagingInstall&) = delete;
  StagingInstall& operator=(const StagingInstall&) = delete;

  const std::string& error() const { return error_; }
  const std::string& prefix() const { return prefix_; }
  // The variables that make a desktop program find this install first.
  std::vector<EnvChange> env() const {
    // The packages must need none of them: the clients look in /usr by themselves.
    if (testsInstalledPackages())
      return {{"XDG_DATA_DIRS", "", true},
              {"QT_PLUGIN_PATH", "", true},
              {"GDK_PIXBUF_MODULE_FILE", "", true}};
    const char* path = std::getenv("PATH");
    return {{"XDG_DATA_DIRS", prefix_ + "/share:/usr/local/share:/usr/share"},
            {"PATH", prefix_ + "/bin:" + (path ? path : "/usr/bin:/bin")}};
  }

 private:
  std::string prefix_;
  std::string error_;
};

// The files every client is asked about: generated ones, plus the real samples that the
// thumbnailer gives a picture of. `good` files must get the thumbnailer's picture, the
// others none.
struct Inputs {
  TempDir dir;
  std::vector<std::string> good;
  std::vector<std::string> bad;
  std::map<std::string, Png> reference;  // the thumbnailer's picture at 256
  std::map<std::string, bool> hurried;   // whether that run says the clock shaped it
  std::string error;

  Inputs() {
    sv::test::SkyModel scene;
    scene.seed = 5;
    scene.blobPeak = 0.05f;
    scene.blobSigma = 60.0f;
    scene.stars = {{300.0f, 200.0f, 0.8f, 1.5f}, {900.0f, 600.0f, 0.6f, 2.0f}};
    const sv::test::Frame sky = sv::test::linearSky(1200, 800, scene);
    sv::test::XisfWriter xw;
    xw.image(sky.width, sky.height, 1, "UInt16")
        .pixels(sv::test::encodeFrame(sky, sv::SampleFormat::UInt16, false))
        .codec("zstd", true);
    const std::vector<uint8_t> xisf = xw.bytes();
    const std::vector<uint8_t> fits = sv::test::fitsU16(sky);
    // The same frame tile-compressed as fpack does by default: Rice, one tile a row.
    sv::test::TiledFits tiled;
    tiled.zbitpix = 16;
    tiled.width = sky.width;
    tiled.height = sky.height;
    tiled.bzero = true;
    for (uint32_t y = 0; y < sky.height; ++y) {
      std::vector<int64_t> row(sky.width);
      for (uint32_t x = 0; x < sky.width; ++x)
        row[x] = int64_t{sv::test::toU16(sky.at(0, x, y))} - 32768;
      tiled.tiles.push_back(sv::test::riceEncode(row, 2));
    }
    // A planetary capture whose frames the seeing blurs but one, not the middle one: every
    // client must show that sharp frame as the thumbnailer does.
    const sv::test::SerWriter ser =
        sv::test::SerWriter(320, 240, 8)
            .frames(9)
            .samples([](uint64_t f, uint32_t x, uint32_t y, uint32_t) -> uint32_t {
              sv::test::PlanetLook look;
              look.blur = f == 6 ? 0.0 : 2.0 + static_cast<double>(f % 3);
              return sv::test::planetSample(look, x, y, 320, 240, 255);
            });
    const std::vector<uint8_t> capture = ser.bytes();
    // A space in the name: every client must hand over a properly encoded URI.
    good = {
        dir.write("M 42 u16.fits", fits), dir.write("M 42 rice.fits.fz", tiled.bytes()),
        dir.write("sky.xisf", xisf),
        dir.write(
            "orion.lmproj",
            sv::test::LmProjWriter().manifest("role.source=a\nimage.0.id=a\n").image(xisf).bytes()),
        dir.write("jupiter night 1.ser", capture)};
    bad = {
        dir.write("cut.fits", std::vector<uint8_t>(fits.begin(), fits.begin() + 2880 + 5000)),
        dir.write("notes.xisf", "XISF0100 but nothing after it\n"),
        dir.write("cut.ser", std::vector<uint8_t>(capture.begin(), capture.begin() + 178 + 1000))};
    const std::string samples = SV_SHARED_SAMPLES;
    for (const char* kind : {"fits", "xisf"}) {
      std::error_code ec;
      std::vector<std::string> names;
      // Normalised as the clients print them (the folder is named relative to the repo).
      for (const auto& e : fs::directory_iterator(samples + "/" + kind, ec))
        names.push_back(e.path().lexically_normal().string());
      std::sort(names.begin(), names.end());
      sampleCandidates.insert(sampleCandidates.end(), names.begin(), names.end());
    }
    for (const std::string& f : good) {
      if (!render(f)) error += "the thumbnailer gave no picture of " + f + "\n";
    }
    // A sample counts when the thumbnailer accepts it; the clients must then agree.
    for (const std::string& f : sampleCandidates) {
      if (render(f)) good.push_back(f);
    }
    for (const std::string& f : bad) {
      if (render(f)) error += "the thumbnailer drew a damaged file: " + f + "\n";
    }
  }

  std::vector<std::string> all() const {
    std::vector<std::string> files = good;
    files.insert(files.end(), bad.begin(), bad.end());
    return files;
  }

 private:
  std::vector<std::string> sampleCandidates;

  bool render(const std::string& file) {
    const std::string out = dir / ("reference-" + std::to_string(reference.size()) + ".png");
    const ProgramRun run =
        sv::test::runProgram(SV_THUMBNAILER_PATH, {"--verbose", "-s", "256", file, out});
    Png png;
    if (!run.exited || run.exitCode != 0 || !sv::test::readPng(out, png)) return false;
    reference[file] = png;
    hurried[file] = run.err.find(kHurriedNote) != std::string::npos;
    return true;
  }
};

void expectSamePicture(const Png& got, const Png& want) {
  ASSERT_EQ(got.width, want.width);
  ASSERT_EQ(got.height, want.height);
  size_t differing = 0;
  for (size_t i = 0; i < got.rgb.size(); ++i) differing += got.rgb[i] != want.rgb[i];
  EXPECT_EQ(differing, 0u) << "of " << got.rgb.size() << " samples";
}

// Private XDG folders, so that nothing of the user's cache or settings takes part.
struct Home {
  TempDir dir;
  std::vector<EnvChange> env() const {
    return {{"XDG_CACHE_HOME", dir / "cache"},
            {"XDG_CONFIG_HOME", dir / "config"},
            {"XDG_DATA_HOME", dir / "data"},
            {"XDG_RUNTIME_DIR", dir / "runtime"}};
  }
  Home() {
    for (const char* sub : {"cache", "config", "data", "runtime", "out"})
      fs::create_directories(dir / sub);
    chmod((dir / "runtime").c_str(), 0700);
  }
};

std::vector<EnvChange> joined(std::vector<EnvChange> a, const std::vector<EnvChange>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// How a client words its answers, and what more to check of a picture it stored.
struct Expected {
  std::string picture = "picture";  // the kind of answer a good file gets
  std::string noPicture = "none";   // the kind of answer a bad file gets
  bool pixels = true;               // false: only the size can be compared
  // A frame smaller than the size asked may come at its own size, of the thumbnailer's shape.
  uint32_t neverEnlargedPast = 0;
  std::function<void(const std::string& stored)> alsoCheck;
};

// Whether a client's log says the clock shaped its picture of file (the thumbnailer's note
// under tumbler, the plugin's under KIO, each naming the file). GNOME's factory keeps no
// stderr: its client reads the same word from the thumbnailer's PNG.
bool clientSaysHurried(const std::string& log, const std::string& file) {
  const std::string name = fs::path(file).filename().string();
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (line.find(kHurriedNote) != std::string::npos && line.find(name) != std::string::npos)
      return true;
  return false;
}

// Each good file answered with the thumbnailer's own picture, each bad file with none; a
// picture either run says the clock shaped may differ in its pixels.
void expectAnswers(const ProgramRun& run, const Inputs& in, const std::vector<std::string>& good,
                   const std::vector<std::string>& bad, const Expected& expected = {}) {
  const std::map<std::string, Answer> answers = answersOf(run.out);
  for (const std::string& f : good) {
    SCOPED_TRACE(f);
    auto it = answers.find(f);
    ASSERT_NE(it, answers.end()) << run.out << run.err;
    ASSERT_EQ(it->second.kind, expected.picture)
        << (it->second.fields.empty() ? "" : it->second.fields[0]);
    const std::string stored = it->second.fields.at(0);
    Png png;
    ASSERT_TRUE(sv::test::readPng(stored, png)) << stored;
    const Png& want = in.reference.at(f);
    if (png.width < want.width && png.height < want.height &&
        std::max(png.width, png.height) < expected.neverEnlargedPast) {
      // The same shape, to a pixel's rounding.
      const int64_t cross = int64_t{png.width} * want.height - int64_t{png.height} * want.width;
      EXPECT_LE(std::abs(cross), int64_t{std::max(want.width, want.height)})
          << png.width << " x " << png.height << " against " << want.width << " x " << want.height;
    } else if (expected.pixels && !in.hurried.at(f) && !clientSaysHurried(run.err, f) &&
               std::find(it->second.fields.begin(), it->second.fields.end(), "hurried") ==
                   it->second.fields.end()) {
      expectSamePicture(png, want);
    } else {
      EXPECT_EQ(png.width, want.width);
      EXPECT_EQ(png.height, want.height);
    }
    if (expected.alsoCheck) expected.alsoCheck(stored);
  }
  for (const std::string& f : bad) {
    SCOPED_TRACE(f);
    auto it = answers.find(f);
    ASSERT_NE(it, answers.end()) << run.out << run.err;
    EXPECT_EQ(it->second.kind, expected.noPicture);
  }
}

// What a freedesktop cache may hold once its client is done: a picture named by the MD5 of
// the file's URI in a size folder, or under fail/ the client's record of a file it could
// not thumbnail. Anything else (a temporary name left behind) is listed.
std::string strayCacheEntries(const fs::path& cache) {
  const auto isEntry = [](const std::string& name) {
    if (name.size() != 36 || name.compare(32, 4, ".png") != 0) return false;
    return std::all_of(name.begin(), name.begin() + 32,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  std::string stray;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(cache, ec); it != fs::end(it); it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(cache);
    const std::string first = rel.begin()->string();
    const size_t depth = static_cast<size_t>(std::distance(rel.begin(), rel.end()));
    if (it->is_directory()) {
      const bool sizeFolder = depth == 1 && (first == "normal" || first == "large" ||
                                             first == "x-large" || first == "xx-large");
      if (!sizeFolder && first != "fail") stray += rel.string() + "\n";
      continue;
    }
    const bool inSize = depth == 2 && first != "fail";
    const bool inFail = depth == 3 && first == "fail";
    if (!((inSize || inFail) && isEntry(rel.filename().string()))) stray += rel.string() + "\n";
  }
  return stray;
}

TEST(Tumbler, StoresTheThumbnailersPictureAndReportsDamagedFiles) {
  if (!executable(kTumblerd)) GTEST_SKIP() << "tumbler is not installed (" << kTumblerd << ")";
  if (!executable(kDbusRunSession))
    GTEST_SKIP() << "dbus is not installed (" << kDbusRunSession << ")";
  if (const std::string why = pythonLacks("from gi.repository import Gio"); !why.empty())
    GTEST_SKIP() << "python3-gi is missing: " << why;
  const Inputs in;
  ASSERT_EQ(in.error, "");
  TempDir root;
  // tumbler keeps none of the thumbnailer's stderr: the staged entry sends it here.
  const std::string notes = root / "thumbnailer-notes.log";
  const StagingInstall install(root.path(), notes);
  ASSERT_EQ(install.error(), "");
  const Home home;
  std::vector<std::string> args = {"--", kPython, script("tumbler_client.py"), kTumblerd, "large"};
  const std::vector<std::string> files = in.all();
  args.insert(args.end(), files.begin(), files.end());
  ProgramRun run = sv::test::runProgram(kDbusRunSession, args, joined(home.env(), install.env()));
  run.err += readAll(notes);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  Expected tumbler;
  tumbler.picture = "ready";
  tumbler.noPicture = "error";
  // The freedesktop cache names the source, so it can tell when the picture is stale.
  tumbler.alsoCheck = [](const std::string& stored) {
    EXPECT_NE(readAll(stored).find("Thumb::URI"), std::string::npos);
  };
  // With the gdk-pixbuf loader installed, tumbler ranks its own gdk-pixbuf thumbnailer above
  // thumbnailer entries, and that one shrinks a frame to the size asked but never enlarges it.
  if (testsInstalledPackages()) tumbler.neverEnlargedPast = 256;
  ASSERT_NO_FATAL_FAILURE(expectAnswers(run, in, in.good, in.bad, tumbler));
  EXPECT_EQ(strayCacheEntries(fs::path(home.dir / "cache") / "thumbnails"), "");
}

TEST(GnomeThumbnailFactory, GivesTheThumbnailersPictureFromInsideItsSandbox) {
  if (!executable(kBwrap)) GTEST_SKIP() << "bubblewrap is not installed (" << kBwrap << ")";
  if (const std::string why = pythonLacks("import gi; gi.require_version('GnomeDesktop', '3.0'); "
                                          "from gi.repository import GnomeDesktop");
      !why.empty())
    GTEST_SKIP() << "python3-gi or gir1.2-gnomedesktop-3.0 is missing: " << why;
  // The sandbox sees the system folders only: the install must live under /usr.
  if (!testsInstalledPackages() && access("/usr/local", W_OK) != 0)
    GTEST_SKIP() << "/usr/local is not writable here; run as root";
  const Inputs in;
  ASSERT_EQ(in.error, "");
  const StagingInstall install("/usr/local");
  ASSERT_EQ(install.error(), "");
  const Home home;
  std::vector<std::string> args = {script("gnome_factory_client.py"), "large"};
  const std::vector<std::string> files = in.all();
  args.insert(args.end(), files.begin(), files.end());
  std::vector<EnvChange> env = joined(home.env(), install.env());
#ifdef __SANITIZE_ADDRESS__
  // LeakSanitizer stops itself under the sandbox's seccomp filter (no ptrace there); the
  // address checks stay on.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back({"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"});
#endif
  const ProgramRun run = sv::test::runProgram(kPython, args, env);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The sandbox hides the home folder, so the thumbnailer there reads default settings, as
  // this test's own config home gives.
  ASSERT_NO_FATAL_FAILURE(expectAnswers(run, in, in.good, in.bad, Expected()));
}

#ifdef SV_KIO_PROBE_PATH
constexpr const char* kKioSkip = "";
#else
#ifdef SV_KIO_SKIP_REASON
constexpr const char* kKioSkip = SV_KIO_SKIP_REASON;
#else
constexpr const char* kKioSkip =
    "the KIO development files (libkf6kio-dev or libkf5kio-dev) were not found when this was "
    "built";
#endif
#define SV_KIO_PROBE_PATH ""
#define SV_KIO_PLUGIN_PATH ""
#define SV_KIO_WORKER_PATH ""
#endif

// Dolphin's way: KIO::PreviewJob with the plugins kdeglobals enables.
ProgramRun kioPreviews(const Home& home, const StagingInstall& install,
                       const std::vector<std::string>& files,
                       const std::vector<std::string>& size = {"256"}) {
  std::vector<std::string> args = {"--", SV_KIO_PROBE_PATH};
  args.insert(args.end(), size.begin(), size.end());
  args.push_back(home.dir / "out");
  args.insert(args.end(), files.begin(), files.end());
  std::vector<EnvChange> env = joined(home.env(), install.env());
  env.push_back({"QT_QPA_PLATFORM", "offscreen"});
  if (!testsInstalledPackages()) env.push_back({"QT_PLUGIN_PATH", SV_KIO_PLUGIN_PATH});
  return sv::test::runProgram(kDbusRunSession, args, env);
}

class Kio : public ::testing::Test {
 protected:
  void SetUp() override {
    if (*kKioSkip) GTEST_SKIP() << kKioSkip;
    if (!executable(kDbusRunSession))
      GTEST_SKIP() << "dbus is not installed (" << kDbusRunSession << ")";
    if (access(SV_KIO_WORKER_PATH, R_OK) != 0)
      GTEST_SKIP() << "KIO's thumbnail worker (kio-extras) is not installed: "
                   << SV_KIO_WORKER_PATH;
    inputs = std::make_unique<Inputs>();
    ASSERT_EQ(inputs->error, "");
    install = std::make_unique<StagingInstall>(root.path());  // MIME types of XISF and projects
    ASSERT_EQ(install->error(), "");
    // A home that has had thumbnails before: KIO 6 stores previews only on the file system
    // that it found the thumbnail folder on when the job began, and finds none where there
    // is no such folder yet.
    fs::create_directories(home.dir / "cache/thumbnails");
  }

  std::unique_ptr<Inputs> inputs;
  TempDir root;
  std::unique_ptr<StagingInstall> install;
  const Home home;
};

TEST_F(Kio, PreviewJobGetsThePluginsPictureEqualToTheThumbnailers) {
  const Inputs& in = *inputs;
  const ProgramRun run = kioPreviews(home, *install, in.all());
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  ASSERT_NO_FATAL_FAILURE(expectAnswers(run, in, in.good, in.bad));
  // KIO keeps what it got in the freedesktop cache, one picture a good file; KIO 6.30 keeps
  // those of another file system than the cache's only where Solid knows that file system
  // (not in a root without a disks service): the samples' folder may be one.
  std::error_code ec;
  size_t stored = 0;
  const fs::path cache = home.dir / "cache/thumbnails/large";
  for (const auto& e : fs::directory_iterator(cache, ec)) stored += e.is_regular_file();
  struct stat cacheSt {};
  ASSERT_EQ(stat(cache.c_str(), &cacheSt), 0);
  size_t beside = 0;
  for (const std::string& f : in.good) {
    struct stat st {};
    beside += stat(f.c_str(), &st) == 0 && st.st_dev == cacheSt.st_dev;
  }
  ASSERT_GT(beside, 0u);
  EXPECT_GE(stored, beside);
  EXPECT_LE(stored, in.good.size());
}

// On a screen of two device pixels a point, 128 points are the thumbnailer's 256 pixels.
TEST_F(Kio, DrawsForTheDevicePixelRatio) {
  const Inputs& in = *inputs;
  const std::vector<std::string> files(in.good.begin(), in.good.begin() + 3);
  const ProgramRun run = kioPreviews(home, *install, files, {"--dpr", "2", "128"});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  expectAnswers(run, in, files, {});
}

// Frames are far larger than the limit Dolphin puts on previews; the plugin lifts it.
TEST_F(Kio, ASizeLimitForPreviewsDoesNotStopIt) {
  const Inputs& in = *inputs;
  ASSERT_TRUE(
      sv::test::writeFile(home.dir / "config/kdeglobals", "[PreviewSettings]\nMaximumSize=1024\n"));
  const std::vector<std::string> files(in.good.begin(), in.good.begin() + 3);
  const ProgramRun run = kioPreviews(home, *install, files);
  ASSERT_TRUE(run.exited);
  const std::map<std::string, Answer> answers = answersOf(run.out);
  ASSERT_EQ(answers.size(), 3u) << run.out << run.err;
  for (const auto& [file, answer] : answers) EXPECT_EQ(answer.kind, "picture") << file;
}

TEST_F(Kio, AKdeglobalsListWithoutThePluginTurnsItOff) {
  const Inputs& in = *inputs;
  // KIO's image plugin reads through QImageReader, which reads XISF (image/x-xisf) once the
  // image plugin of KIO's Qt is installed (or, in the build tree, beside KIO's plugin, as the
  // install puts it): there it would draw the frame instead of this plugin.
  ASSERT_TRUE(sv::test::writeFile(home.dir / "config/kdeglobals",
                                  "[PreviewSettings]\nPlugins=jpegthumbnail\n"));
  const ProgramRun run = kioPreviews(home, *install, {in.good.begin(), in.good.begin() + 3});
  ASSERT_TRUE(run.exited);
  const std::map<std::string, Answer> answers = answersOf(run.out);
  ASSERT_EQ(answers.size(), 3u) << run.out << run.err;
  for (const auto& [file, answer] : answers) EXPECT_EQ(answer.kind, "none") << file;
}

}  // namespace
