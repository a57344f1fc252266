// skyvane-thumbnailer --fill-cache run as a user runs it: the cache entries it leaves, as
// the thumbnail standard names and marks them, what a second run skips and redoes, and
// GNOME's own factory finding them.

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/md5.h"
#include "platform/cg_image.h"
#include "platform/quicklook.h"
#include "programs/fill_cache.h"
#include "tests/sandbox/landlock_probe.h"
#include "tests/support/fits_writer.h"
#include "tests/support/png_reader.h"
#include "tests/support/run_program.h"
#include "tests/support/strace_log.h"
#include "tests/support/synthetic_sky.h"
#include "tests/support/xisf_writer.h"
#include "thumbnail/skyvane_thumbnail_provider.h"

namespace {

namespace fs = std::filesystem;
using sv::test::kernelHasLandlock;
using sv::test::ProgramRun;
using sv::test::TempDir;
using sv::test::writeFile;

constexpr int kSkip = 77;  // the ctest skip code of the GNOME script

// The tEXt keys of a PNG, through libpng (which checks the chunks' CRCs); empty when the
// file is no readable PNG.
std::map<std::string, std::string> pngText(const std::string& path) {
  std::map<std::string, std::string> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (png && info && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, f);
    png_read_info(png, info);
    png_textp text = nullptr;
    int count = 0;
    png_get_text(png, info, &text, &count);
    for (int i = 0; i < count; ++i)
      out[text[i].key] = std::string(text[i].text, text[i].text_length);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return out;
}

constexpr const char* kHurriedNote = ": the time budget shaped this picture";

// The files a --verbose run says the clock shaped the pictures of, from its lines after the
// summary; every other line after it goes to others.
std::set<std::string> hurriedFiles(const std::string& out, std::vector<std::string>& others) {
  std::set<std::string> files;
  std::istringstream lines(out);
  std::string line;
  std::getline(lines, line);  // the summary
  while (std::getline(lines, line)) {
    const size_t at = line.rfind(kHurriedNote);
    if (at != std::string::npos && at + std::strlen(kHurriedNote) == line.size())
      files.insert(line.substr(0, at));
    else
      others.push_back(line);
  }
  return files;
}

struct Cache {
  TempDir dir;
  std::string root() const { return dir / "cache/thumbnails"; }
  std::string entry(const std::string& size, const std::string& file) const {
    return root() + "/" + size + "/" + sv::md5Hex(sv::hosts::fileUri(file)) + ".png";
  }
  ProgramRun fill(std::vector<std::string> args) const {
    args.insert(args.begin(), "--fill-cache");
    return sv::test::runProgram(SV_THUMBNAILER_PATH, args, {{"XDG_CACHE_HOME", dir / "cache"}});
  }
  // Every file in the cache's size folders.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root(), ec))
      if (e.is_regular_file()) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

sv::test::Frame sky(uint32_t w, uint32_t h) {
  sv::test::SkyModel model;
  model.stars = {{static_cast<float>(w) * 0.3f, static_cast<float>(h) * 0.4f, 0.8f, 1.5f}};
  return sv::test::linearSky(w, h, model);
}

std::vector<uint8_t> xisfOf(const sv::test::Frame& f) {
  sv::test::XisfWriter w;
  w.image(f.width, f.height, 1, "UInt16")
      .pixels(sv::test::encodeFrame(f, sv::SampleFormat::UInt16, false));
  return w.bytes();
}

// A folder of images Skyvane reads, files it does not, and a subfolder.
struct Folder {
  TempDir dir;
  std::vector<std::string> images;  // absolute paths
  std::vector<std::string> others;
  std::string nested;
  Folder() {
    const std::vector<uint8_t> fits = sv::test::fitsU16(sky(600, 400));
    images = {dir.write("m42 #1.fits", fits), dir.write("m42.xisf", xisfOf(sky(500, 300))),
              dir.write("100%_crop.fits", sv::test::fitsU16(sky(90, 60)))};
    others = {dir.write("notes.txt", std::string("clear skies\n")),
              dir.write("damaged.fits", std::vector<uint8_t>(fits.begin(), fits.begin() + 4000))};
    nested = dir.write("night2/m31.fits", fits);
  }
};

int64_t mtimeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

TEST(FillCache, NamesAreTheMd5OfTheUriAsGLibWritesIt) {
  const std::pair<const char*, const char*> md5s[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, want] : md5s) EXPECT_EQ(sv::md5Hex(text), want) << '"' << text << '"';
  const std::pair<const char*, const char*> uris[] = {
      {"/tmp/m42 #1.fits", "file:///tmp/m42%20%231.fits"},
      {"/a/100%_crop;v2?.fits", "file:///a/100%25_crop%3Bv2%3F.fits"},
      {"/a/+$&'()*,=:@!~-_.", "file:///a/+$&'()*,=:@!~-_."},
      {"/a/\xC3\xA9toile[1]{x}", "file:///a/%C3%A9toile%5B1%5D%7Bx%7D"},
  };
  for (const auto& [path, want] : uris) EXPECT_EQ(sv::hosts::fileUri(path), want);
}

TEST(FillCache, EveryImageGetsEntriesWithTheRightMetadata) {
  Folder folder;
  Cache cache;
  const ProgramRun run = cache.fill({"--verbose", "--jobs", "2", folder.dir.path()});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // Not a terminal: the summary line, the files not read, and the notes of pictures the
  // clock shaped.
  std::vector<std::string> others;
  const std::set<std::string> hurried = hurriedFiles(run.out, others);
  EXPECT_EQ(others.size(), 2u) << run.out;
  for (const std::string& line : others) EXPECT_EQ(line.rfind("not read: ", 0), 0u) << line;
  EXPECT_NE(run.out.find("5 files"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("3 thumbnailed"), std::string::npos) << run.out;

  std::vector<std::string> want;
  for (const char* size : {"normal", "large"}) {
    struct stat dirStat {};
    ASSERT_EQ(stat((cache.root() + "/" + size).c_str(), &dirStat), 0);
    EXPECT_EQ(dirStat.st_mode & 0777, 0700u);
    for (const std::string& image : folder.images) {
      SCOPED_TRACE(image + " " + size);
      const std::string entry = cache.entry(size, image);
      want.push_back(entry);
      struct stat st {
      }, src{};
      ASSERT_EQ(stat(entry.c_str(), &st), 0);
      ASSERT_EQ(stat(image.c_str(), &src), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      const auto text = pngText(entry);
      EXPECT_EQ(text.count("Thumb::URI") ? text.at("Thumb::URI") : "", sv::hosts::fileUri(image));
      EXPECT_EQ(text.count("Thumb::MTime") ? text.at("Thumb::MTime") : "",
                std::to_string(src.st_mtime));
      EXPECT_EQ(text.count("Thumb::Size") ? text.at("Thumb::Size") : "",
                std::to_string(src.st_size));
      EXPECT_EQ(text.count("Software") ? text.at("Software").substr(0, 8) : "", "Skyvane ");
      // The very picture the thumbnailer gives the file manager at this size.
      const std::string alone = folder.dir / "alone.png";
      const ProgramRun single = sv::test::runProgram(
          SV_THUMBNAILER_PATH,
          {"--verbose", "-s", std::string(size) == "normal" ? "128" : "256", image, alone});
      ASSERT_EQ(single.exitCode, 0) << single.err;
      sv::test::Png a, b;
      ASSERT_TRUE(sv::test::readPng(entry, a));
      ASSERT_TRUE(sv::test::readPng(alone, b));
      EXPECT_EQ(a.width, b.width);
      EXPECT_EQ(a.height, b.height);
      // Either run may say that the clock shaped its picture: then it may differ.
      if (!hurried.count(image) && single.err.find(kHurriedNote) == std::string::npos) {
        EXPECT_TRUE(a.rgb == b.rgb);
      }
      fs::remove(alone);
    }
  }
  // Nothing for the files it cannot read, none for the subfolder, no temporary files.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(cache.files(), want);

  const ProgramRun deep = cache.fill({"--recursive", "--sizes", "normal", folder.dir.path()});
  EXPECT_EQ(deep.exitCode, 0) << deep.err;
  EXPECT_TRUE(fs::exists(cache.entry("normal", folder.nested)));
  EXPECT_FALSE(fs::exists(cache.entry("large", folder.nested)));
}

TEST(FillCache, VerboseNamesTheFilesNotReadWithTheirReasons) {
  Folder folder;
  Cache cache;
  const ProgramRun quiet = cache.fill({"--sizes", "normal", folder.dir.path()});
  // Not a terminal: one summary line.
  EXPECT_EQ(std::count(quiet.out.begin(), quiet.out.end(), '\n'), 1) << quiet.out;
  const ProgramRun run = cache.fill({"--verbose", "--sizes", "normal", folder.dir.path()});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // After the summary, in the order of their paths.
  const std::string tail = "not read: " + folder.others[1] +
                           ": the file ends at byte 4000, but the image's data run to byte " +
                           std::to_string(2880 + 600 * 400 * 2) +
                           "\nnot read: " + folder.others[0] +
                           ": not a FITS, XISF, SER or project file\n";
  ASSERT_GE(run.out.size(), tail.size()) << run.out;
  EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail) << run.out;
}

TEST(FillCache, CurrentEntriesAreSkippedAndChangedFilesRedone) {
  Folder folder;
  Cache cache;
  ASSERT_EQ(cache.fill({folder.dir.path()}).exitCode, 0);
  std::map<std::string, ino_t> inodes;
  for (const std::string& f : cache.files()) {
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    inodes[f] = st.st_ino;
  }
  ASSERT_EQ(inodes.size(), 6u);

  const ProgramRun again = cache.fill({folder.dir.path()});
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_NE(again.out.find("0 thumbnailed, 3 already current"), std::string::npos) << again.out;

  // A new modification time: that file's entries are made anew, the others stay.
  const std::string changed = folder.images[1];
  const int64_t newTime = mtimeOf(changed) - 3600;
  ASSERT_EQ(utimes(changed.c_str(), std::array<timeval, 2>{{{newTime, 0}, {newTime, 0}}}.data()),
            0);
  const ProgramRun redo = cache.fill({folder.dir.path()});
  EXPECT_EQ(redo.exitCode, 0);
  EXPECT_NE(redo.out.find("1 thumbnailed, 2 already current"), std::string::npos) << redo.out;
  for (const auto& [f, inode] : inodes) {
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    const bool ofChanged =
        f == cache.entry("normal", changed) || f == cache.entry("large", changed);
    EXPECT_EQ(st.st_ino != inode, ofChanged) << f;
  }
  EXPECT_EQ(pngText(cache.entry("large", changed))["Thumb::MTime"], std::to_string(newTime));
}

// Anybody may have put something at an entry's name. A FIFO there must not stall the run
// (opening it for reading waits for a writer): it is no current entry, and one takes its place.
TEST(FillCache, AFifoAtAnEntrysNameIsReplacedWithoutWaitingOnIt) {
  Folder folder;
  Cache cache;
  ASSERT_EQ(cache.fill({"--sizes", "normal", folder.dir.path()}).exitCode, 0);
  const std::string entry = cache.entry("normal", folder.images[0]);
  ASSERT_TRUE(fs::remove(entry));
  ASSERT_EQ(mkfifo(entry.c_str(), 0600), 0);
  const ProgramRun run = sv::test::runProgram(
      "/usr/bin/timeout",
      {"60", SV_THUMBNAILER_PATH, "--fill-cache", "--sizes", "normal", folder.dir.path()},
      {{"XDG_CACHE_HOME", cache.dir / "cache"}});
  ASSERT_TRUE(run.exited);
  ASSERT_NE(run.exitCode, 124) << "the run waited on the FIFO";
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("1 thumbnailed, 2 already current"), std::string::npos) << run.out;
  sv::test::Png png;
  EXPECT_TRUE(sv::test::readPng(entry, png));
}

TEST(FillCache, GnomeFactoryFindsEveryEntryCurrent) {
  Folder folder;
  Cache cache;
  ASSERT_EQ(cache.fill({"--sizes", "normal,large,x-large", folder.dir.path()}).exitCode, 0);
  // GLib makes the URI from the path and GNOME's factory looks the entry up by it.
  std::string script =
      "import os, sys\n"
      "try:\n"
      "    import gi\n"
      "    gi.require_version('GnomeDesktop', '3.0')\n"
      "    from gi.repository import GnomeDesktop, GLib\n"
      "except Exception as e:\n"
      "    print('no GnomeDesktop 3.0 for Python:', e); sys.exit(77)\n"
      "S = GnomeDesktop.DesktopThumbnailSize\n"
      "missing = 0\n"
      "for size in (S.NORMAL, S.LARGE, S.XLARGE):\n"
      "    factory = GnomeDesktop.DesktopThumbnailFactory.new(size)\n"
      "    for path in sys.argv[1:]:\n"
      "        uri = GLib.filename_to_uri(path, None)\n"
      "        found = factory.lookup(uri, int(os.stat(path).st_mtime))\n"
      "        if not found: missing += 1; print('not found:', size, uri)\n"
      "        # a changed file is not current\n"
      "        if factory.lookup(uri, int(os.stat(path).st_mtime) + 1): missing += 1; print('stale "
      "found:', uri)\n"
      "sys.exit(1 if missing else 0)\n";
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  std::vector<std::string> args = {"-c", script};
  args.insert(args.end(), folder.images.begin(), folder.images.end());
  const ProgramRun run =
      sv::test::runProgram(python, args, {{"XDG_CACHE_HOME", cache.dir / "cache"}});
  ASSERT_TRUE(run.exited) << "python3 did not run";
  if (run.exitCode == kSkip) GTEST_SKIP() << run.out;
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
}

TEST(FillCache, WrongUseIsReported) {
  Folder folder;
  Cache cache;
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  };
  const Case cases[] = {
      {{}, 2},
      {{"--sizes", "huge", folder.dir.path()}, 2},
      {{"--jobs", "0", folder.dir.path()}, 2},
      {{"--frobnicate", folder.dir.path()}, 2},
      {{folder.dir / "no such folder"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProgramRun run = cache.fill(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_FALSE(run.err.empty());
  }
  EXPECT_TRUE(cache.files().empty());
}

// The picture the provider draws in this process, unconfined, read back as the entries are.
// hurried: whether the provider says the clock shaped the picture.
bool unconfinedPicture(const std::string& path, uint32_t pixels, const std::string& scratch,
                       sv::test::Png& png, bool& hurried) {
  QLFileThumbnailRequest request(NSURL::fileURLWithPath(path), CGSizeMake(pixels, pixels), 1.0);
  std::shared_ptr<QLThumbnailReply> reply;
  SkyvaneThumbnailProvider provider;
  provider.provideThumbnailForFileRequest(
      request, [&reply](std::shared_ptr<QLThumbnailReply> r, std::optional<NSError>) {
        reply = std::move(r);
      });
  hurried = provider.lastHurried();
  if (!reply) return false;
  CGContextRef ctx = reply->createDrawnContext(1.0);
  if (!ctx) return false;
  const bool written = sv::platform::writePng(ctx, scratch.c_str());
  CGContextRelease(ctx);
  return written && sv::test::readPng(scratch, png);
}

// Confined to the files it collected and the cache's size folders, the run still reads
// every image (one that is a symlink to another folder too), checks and replaces entries,
// and draws what the same code draws unconfined.
TEST(FillCache, ConfinedRunDrawsTheUnconfinedPicturesOfEveryImageEvenThroughASymlink) {
  if (!kernelHasLandlock())
    std::printf("this kernel offers no Landlock: --fill-cache runs unconfined here\n");
  Folder folder;
  TempDir elsewhere;
  const std::string target = elsewhere.write("m33.xisf", xisfOf(sky(320, 240)));
  const std::string link = folder.dir / "m33 link.xisf";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  std::vector<std::string> images = folder.images;
  images.push_back(link);
  Cache cache;
  const ProgramRun run = cache.fill({"--verbose", "--jobs", "3", folder.dir.path()});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> others;
  const std::set<std::string> hurried = hurriedFiles(run.out, others);
  EXPECT_NE(run.out.find("6 files"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("4 thumbnailed"), std::string::npos) << run.out;

  const struct {
    const char* name;
    uint32_t pixels;
  } sizes[] = {{"normal", 128}, {"large", 256}};
  for (const auto& size : sizes)
    for (const std::string& image : images) {
      SCOPED_TRACE(image + " " + size.name);
      sv::test::Png entry, want;
      ASSERT_TRUE(sv::test::readPng(cache.entry(size.name, image), entry));
      bool wantHurried = false;
      ASSERT_TRUE(
          unconfinedPicture(image, size.pixels, cache.dir / "unconfined.png", want, wantHurried));
      EXPECT_EQ(entry.width, want.width);
      EXPECT_EQ(entry.height, want.height);
      if (!hurried.count(image) && !wantHurried) {
        EXPECT_TRUE(entry.rgb == want.rgb) << "the confined run drew another picture";
      }
    }
  EXPECT_EQ(pngText(cache.entry("normal", link))["Thumb::URI"], sv::hosts::fileUri(link));

  // Confined again: the entries are read and found current ...
  const ProgramRun again = cache.fill({folder.dir.path()});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_NE(again.out.find("0 thumbnailed, 4 already current"), std::string::npos) << again.out;
  // ... and an entry renamed over in place when the file behind the symlink changes.
  const int64_t newTime = mtimeOf(target) - 7200;
  ASSERT_EQ(utimes(target.c_str(), std::array<timeval, 2>{{{newTime, 0}, {newTime, 0}}}.data()), 0);
  const ProgramRun redo = cache.fill({folder.dir.path()});
  EXPECT_EQ(redo.exitCode, 0) << redo.err;
  EXPECT_NE(redo.out.find("1 thumbnailed, 3 already current"), std::string::npos) << redo.out;
  EXPECT_EQ(pngText(cache.entry("large", link))["Thumb::MTime"], std::to_string(newTime));
  for (const std::string& f : cache.files())
    EXPECT_EQ(f.substr(f.size() - 4), ".png") << "a temporary file left";
}

// strace shows the order of events: confinement first, then the first read of an image.
TEST(FillCache, ConfinesItselfBeforeReadingTheFirstImage) {
  if (!kernelHasLandlock())
    GTEST_SKIP() << "this kernel offers no Landlock: --fill-cache runs unconfined here";
  if (sv::test::runProgram("/bin/sh", {"-c", "command -v strace"}).exitCode != 0)
    GTEST_SKIP() << "strace is not installed";
  Folder folder;
  Cache cache;
  const std::string trace = cache.dir / "trace.txt";
  const ProgramRun run = sv::test::runProgram(
      "/bin/sh",
      {"-c", std::string(sv::test::kStraceConfinement) + "\"$2\" --fill-cache --jobs 2 \"$3\"",
       "sh", trace, SV_THUMBNAILER_PATH, folder.dir.path()},
      {{"XDG_CACHE_HOME", cache.dir / "cache"},
       {"ASAN_OPTIONS", "detect_leaks=0"}});  // no leak check under ptrace
  const std::vector<std::string> lines = sv::test::straceLines(trace);
  if (run.exitCode != 0 && lines.size() < 3)
    GTEST_SKIP() << "strace cannot trace here: " << run.err;
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const sv::test::StraceEvents e = sv::test::straceEvents(lines, folder.images);
  ASSERT_GE(e.restricted, 0) << "no successful landlock_restrict_self";
  ASSERT_GE(e.filtered, 0) << "no seccomp filter loaded";
  ASSERT_GE(e.opened, 0) << "no image was opened";
  ASSERT_GE(e.firstRead, 0) << "no image was read";
  EXPECT_LT(e.restricted, e.opened);
  EXPECT_LT(e.filtered, e.opened);
  EXPECT_LT(e.opened, e.firstRead);
}

}  // namespace
