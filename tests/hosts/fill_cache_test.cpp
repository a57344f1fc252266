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
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "hosts/fill_cache.h"
#include "tests/support/fits_writer.h"
#include "tests/support/png_reader.h"
#include "tests/support/run_program.h"
#include "tests/support/synthetic_sky.h"
#include "tests/support/xisf_writer.h"

namespace {

namespace fs = std::filesystem;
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
    for (int i = 0; i < count; ++i) out[text[i].key] = std::string(text[i].text, text[i].text_length);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return out;
}

struct Cache {
  TempDir dir;
  std::string root() const { return dir / "cache/thumbnails"; }
  std::string entry(const std::string& size, const std::string& file) const {
    return root() + "/" + size + "/" + sv::hosts::md5Hex(sv::hosts::fileUri(file)) + ".png";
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
  w.image(f.width, f.height, 1, "UInt16").pixels(sv::test::encodeFrame(f, sv::SampleFormat::UInt16, false));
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
  for (const auto& [text, want] : md5s) EXPECT_EQ(sv::hosts::md5Hex(text), want) << '"' << text << '"';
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
  const ProgramRun run = cache.fill({"--jobs", "2", folder.dir.path()});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // Not a terminal: one summary line.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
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
      struct stat st {}, src {};
      ASSERT_EQ(stat(entry.c_str(), &st), 0);
      ASSERT_EQ(stat(image.c_str(), &src), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      const auto text = pngText(entry);
      EXPECT_EQ(text.count("Thumb::URI") ? text.at("Thumb::URI") : "", sv::hosts::fileUri(image));
      EXPECT_EQ(text.count("Thumb::MTime") ? text.at("Thumb::MTime") : "", std::to_string(src.st_mtime));
      EXPECT_EQ(text.count("Thumb::Size") ? text.at("Thumb::Size") : "", std::to_string(src.st_size));
      EXPECT_EQ(text.count("Software") ? text.at("Software").substr(0, 8) : "", "Skyvane ");
      // The very picture the thumbnailer gives the file manager at this size.
      const std::string alone = folder.dir / "alone.png";
      const ProgramRun single = sv::test::runProgram(
          SV_THUMBNAILER_PATH, {"-s", std::string(size) == "normal" ? "128" : "256", image, alone});
      ASSERT_EQ(single.exitCode, 0) << single.err;
      sv::test::Png a, b;
      ASSERT_TRUE(sv::test::readPng(entry, a));
      ASSERT_TRUE(sv::test::readPng(alone, b));
      EXPECT_EQ(a.width, b.width);
      EXPECT_EQ(a.height, b.height);
      EXPECT_TRUE(a.rgb == b.rgb);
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
  ASSERT_EQ(utimes(changed.c_str(), std::array<timeval, 2>{{{newTime, 0}, {newTime, 0}}}.data()), 0);
  const ProgramRun redo = cache.fill({folder.dir.path()});
  EXPECT_EQ(redo.exitCode, 0);
  EXPECT_NE(redo.out.find("1 thumbnailed, 2 already current"), std::string::npos) << redo.out;
  for (const auto& [f, inode] : inodes) {
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    const bool ofChanged = f == cache.entry("normal", changed) || f == cache.entry("large", changed);
    EXPECT_EQ(st.st_ino != inode, ofChanged) << f;
  }
  EXPECT_EQ(pngText(cache.entry("large", changed))["Thumb::MTime"], std::to_string(newTime));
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
      "        if factory.lookup(uri, int(os.stat(path).st_mtime) + 1): missing += 1; print('stale found:', uri)\n"
      "sys.exit(1 if missing else 0)\n";
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  std::vector<std::string> args = {"-c", script};
  args.insert(args.end(), folder.images.begin(), folder.images.end());
  const ProgramRun run = sv::test::runProgram(python, args, {{"XDG_CACHE_HOME", cache.dir / "cache"}});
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

}  // namespace
