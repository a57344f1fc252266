/*
 * Runs the program at SV_QLMANAGE_PATH as a child process on thumbnail caches built in temporary
 * folders, and checks which entries are left. An entry is a small PNG whose Thumb::URI text names
 * the source file, so a test picks the URI and the place in the cache and compares existence after
 * the run. The folder to clear is passed through the environment, never as an argument, so each
 * run must get variables that lead into its own TempDir. One test takes its extensions from the
 * installed MIME and thumbnailer data instead of a fixed list, which ties the program to what the
 * desktop is told.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/png_writer.h"
#include "tests/support/run_program.h"

namespace {

namespace fs = std::filesystem;
using sv::test::PngWriter;
using sv::test::ProgramRun;
using sv::test::runProgram;
using sv::test::TempDir;
using sv::test::writeFile;

// The text chunks come before the pixels; cases that need another order build their own PNG. The
// modification time is the same for all entries, so the URI and the path in the cache are what
// tell them apart.
std::string thumbnailFor(const std::string& uri) {
  return PngWriter()
      .text("Thumb::URI", uri)
      .text("Thumb::MTime", "1700000000")
      .pixels()
      .end()
      .bytes();
}

// The arguments name no folder: env alone decides which cache is cleared, so callers pass
// variables that point into their temporary folder.
ProgramRun clearCache(const std::vector<sv::test::EnvChange>& env) {
  return runProgram(SV_QLMANAGE_PATH, {"-r", "cache"}, env);
}

// Many of the kept entries differ from a removed one in a single respect, such as where in the URI
// the extension stands. Loosening the match therefore shows up as an entry wrongly gone.
TEST(Qlmanage, RemovesExactlySkyvaneEntries) {
  TempDir tmp;
  const fs::path cache = fs::path(tmp.path()) / "cache" / "thumbnails";
  struct Entry {
    const char* what;
    const char* file;  // relative to the cache folder
    std::string bytes;
    bool removed;
  };
  // The extension counts after decoding and at the end of the path: m1%2Efits decodes to m1.fits
  // and goes, while m31.fits.png ends in png and stays. The cut PNG keeps 30 bytes, less than the
  // 33 that signature and IHDR chunk take, so no text chunk is reached.
  const Entry entries[] = {
      {"FITS, normal", "normal/a1.png", thumbnailFor("file:///data/m31.fits"), true},
      {"FIT in upper case, large", "large/a2.png", thumbnailFor("file:///data/FLAT_001.FIT"), true},
      {"FTS, x-large", "x-large/a3.png", thumbnailFor("file:///data/dark.fts"), true},
      {"XISF with encoded blanks, xx-large", "xx-large/a4.png",
       thumbnailFor("file:///home/u/Light%20frames/M42%20stack.xisf"), true},
      {"project", "normal/a5.png", thumbnailFor("file:///p/session.lmproj"), true},
      {"process icons", "normal/a6.png", thumbnailFor("file:///p/icons.xpsm"), true},
      {"sequence", "normal/a7.png", thumbnailFor("file:///p/lights_.seq"), true},
      {"tile-compressed FITS", "normal/a8.png", thumbnailFor("file:///p/m31.fits.fz"), true},
      {"gzipped FITS in upper case", "large/a14.png", thumbnailFor("file:///p/M31.FITS.GZ"), true},
      {"gzipped FIT", "normal/a15.png", thumbnailFor("file:///p/flat.fit.gz"), true},
      {"SER capture", "large/a16.png", thumbnailFor("file:///p/Jupiter_2026-08-15.ser"), true},
      // tumbler names its temporary file after the URI and the second; two jobs of one file
      // in the same second (Thunar asks for the visible files twice) leave one behind.
      {"tumbler's leftover temporary file",
       "normal/4c67f2d0d1cd359981cd0c3271564b3d-1799112376.png", thumbnailFor("file:///p/m42.fits"),
       true},
      {"failure entry", "fail/gnome-thumbnail-factory/a9.png",
       thumbnailFor("file:///bad/broken.fits"), true},
      {"failure entry of another program", "fail/tumbler/a10.png",
       thumbnailFor("file:///bad/x.xisf"), true},
      {"URI after the picture data", "normal/a11.png",
       PngWriter().pixels().text("Thumb::URI", "file:///late/frame.fits").end().bytes(), true},
      {"URI in an international text chunk", "normal/a12.png",
       PngWriter()
           .text("Software", "GNOME")
           .intlText("Thumb::URI", "file:///i/frame.xisf")
           .pixels()
           .end()
           .bytes(),
       true},
      {"extension spelled with an encoded dot", "normal/a13.png",
       thumbnailFor("file:///e/m1%2Efits"), true},
      {"JPEG", "normal/b1.png", thumbnailFor("file:///photos/cat.jpg"), false},
      {"gzip of something else", "normal/b12.png", thumbnailFor("file:///logs/night.tar.gz"),
       false},
      {"PNG whose name ends in .fits.png", "normal/b2.png",
       thumbnailFor("file:///photos/m31.fits.png"), false},
      {"text file in a folder named fits", "normal/b3.png",
       thumbnailFor("file:///data/fits/readme.txt"), false},
      {"file without extension", "normal/b4.png", thumbnailFor("file:///data/xisf"), false},
      {"failure entry of another kind", "fail/gnome-thumbnail-factory/b5.png",
       thumbnailFor("file:///d/x.pdf"), false},
      {"FITS named only in a fragment", "normal/b6.png",
       thumbnailFor("file:///d/page.html#m31.fits"), false},
      {"entry without URI", "normal/b7.png",
       PngWriter().text("Software", "x.fits").pixels().end().bytes(), false},
      {"not a PNG", "normal/b8.png", "Thumb::URI file:///x.fits\n", false},
      {"PNG cut before its text", "normal/b9.png", thumbnailFor("file:///x/cut.fits").substr(0, 30),
       false},
      {"Skyvane URI in a file that is not a .png", "normal/b10.txt",
       thumbnailFor("file:///x/keep.fits"), false},
      {"Skyvane URI in an unknown folder", "other/b11.png", thumbnailFor("file:///x/keep.fits"),
       false},
  };
  // All entries are in place before the single run, so one that stops the scan early leaves later
  // ones behind and fails their check.
  for (const Entry& e : entries) writeFile(cache / e.file, e.bytes);

  // HOME names a folder that is never created: a program that looked there instead of in
  // XDG_CACHE_HOME would remove nothing and fail below.
  const ProgramRun run = clearCache({{"XDG_CACHE_HOME", tmp / "cache"}, {"HOME", tmp / "home"}});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.what);
    EXPECT_EQ(fs::exists(cache / e.file), !e.removed);
  }
}

// A file that cannot be opened reads as an empty string, without an error, so callers test the
// result or what they find in it.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The "*.ext" globs of every mime-type element of a MIME package that is one of the
// given types (or an alias of one); every element when types is empty.
std::set<std::string> globExtensions(const std::string& package,
                                     const std::set<std::string>& types) {
  std::set<std::string> found;
  // [\s\S] also matches line breaks, which a dot does not, and the lazy *? stops at the nearest
  // closing tag; a greedy match would swallow all elements up to the last one.
  static const std::regex kElement(R"re(<mime-type type="([^"]+)">([\s\S]*?)</mime-type>)re");
  static const std::regex kGlob(R"re(<glob pattern="\*\.([^"]+)")re");
  static const std::regex kAlias(R"re(<alias type="([^"]+)")re");
  for (std::sregex_iterator e(package.begin(), package.end(), kElement), end; e != end; ++e) {
    // The inner iterators point into this string, so it has to be a named copy that outlives both
    // loops.
    const std::string body = (*e)[2];
    bool wanted = types.empty() || types.count((*e)[1]) != 0;
    // A served type may be listed under another main name: for types {a/b}, an element of type a/c
    // with an alias a/b is wanted too.
    for (std::sregex_iterator a(body.begin(), body.end(), kAlias); a != end && !wanted; ++a)
      wanted = types.count((*a)[1]) != 0;
    if (!wanted) continue;
    // The pattern "*.fits.fz" yields "fits.fz", with inner dots kept; a glob that does not start
    // with "*." is passed over.
    for (std::sregex_iterator g(body.begin(), body.end(), kGlob); g != end; ++g)
      found.insert((*g)[1]);
  }
  return found;
}

TEST(Qlmanage, KnowsEveryFileKindTheDesktopFilesName) {
  const std::string package = readText(SV_MIME_PACKAGE);
  // An empty set of types selects every element of the package.
  std::set<std::string> extensions = globExtensions(package, {});
  ASSERT_FALSE(extensions.empty()) << "no globs in " << SV_MIME_PACKAGE;

  // The thumbnailer also serves types the system database defines (FITS).
  const std::string entry = readText(SV_THUMBNAILER_ENTRY);
  // "MimeType=" is 9 characters long, hence the 9 below. With the key at 20 and the line break at
  // 60, the value is the 60 - 20 - 9 = 31 characters from 29 on. Without a line break the count is
  // huge and substr stops at the end of the text.
  const size_t line = entry.find("MimeType=");
  ASSERT_NE(line, std::string::npos);
  std::set<std::string> served;
  std::stringstream types(entry.substr(line + 9, entry.find('\n', line) - line - 9));
  for (std::string type; std::getline(types, type, ';');)
    if (!type.empty()) served.insert(type);
  // A machine without this database gives an empty string, and the test goes on with the package's
  // own globs.
  const std::string system = readText(SV_SYSTEM_MIME_PACKAGE);
  if (!system.empty()) {
    const std::set<std::string> systemGlobs = globExtensions(system, served);
    EXPECT_FALSE(systemGlobs.empty()) << "none of the served types is in the system database";
    extensions.insert(systemGlobs.begin(), systemGlobs.end());
  }

  TempDir tmp;
  const fs::path normal = fs::path(tmp.path()) / "cache/thumbnails/normal";
  for (const std::string& ext : extensions)
    writeFile(normal / (ext + ".png"), thumbnailFor("file:///k/frame." + ext));
  // The control entry must survive, or a program that empties the whole folder would pass.
  writeFile(normal / "control.png", thumbnailFor("file:///k/frame.jpg"));
  const ProgramRun run = clearCache({{"XDG_CACHE_HOME", tmp / "cache"}});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, 0);
  for (const std::string& ext : extensions)
    EXPECT_FALSE(fs::exists(normal / (ext + ".png"))) << "*." << ext;
  EXPECT_TRUE(fs::exists(normal / "control.png"));
}

TEST(Qlmanage, FindsTheCacheFromHomeWhenXdgCacheHomeIsUnusable) {
  struct Case {
    const char* what;
    bool setXdg;
    const char* xdg;
  };
  // The XDG base directory rules call for absolute paths and have relative ones ignored, so both
  // cases must end in .cache under HOME.
  const Case cases[] = {{"no XDG_CACHE_HOME", false, ""},
                        {"relative XDG_CACHE_HOME", true, "relative/cache"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path entry = fs::path(tmp.path()) / ".cache/thumbnails/normal/x.png";
    writeFile(entry, thumbnailFor("file:///d/m31.fits"));
    // The third field is the negation of setXdg: true for the case that runs with no
    // XDG_CACHE_HOME.
    const ProgramRun run = clearCache({{"XDG_CACHE_HOME", c.xdg, !c.setXdg}, {"HOME", tmp.path()}});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_FALSE(fs::exists(entry));
  }
}

TEST(Qlmanage, SucceedsWithNothingToRemove) {
  TempDir tmp;
  fs::create_directories(fs::path(tmp.path()) / "empty/thumbnails/normal");
  fs::create_directories(fs::path(tmp.path()) / "empty/thumbnails/fail");
  // "empty" has the cache folders but no entries, "missing" was never created; neither is an
  // error, and neither prints a word.
  const char* caches[] = {"empty", "missing"};
  for (const char* cache : caches) {
    SCOPED_TRACE(cache);
    const ProgramRun run = clearCache({{"XDG_CACHE_HOME", tmp / cache}});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
}

TEST(Qlmanage, RejectsOtherArguments) {
  TempDir tmp;
  const fs::path entry = fs::path(tmp.path()) / "thumbnails/normal/x.png";
  // An entry that the correct command would remove, so that its survival at the end shows that no
  // rejected call did any clearing.
  writeFile(entry, thumbnailFor("file:///d/m31.fits"));
  // Covers too few words, a wrong word, the right words in the wrong order and one word too many.
  const std::vector<std::string> argLists[] = {
      {}, {"-r"}, {"-r", "all"}, {"cache", "-r"}, {"-r", "cache", "x"}};
  for (const auto& args : argLists) {
    const ProgramRun run = runProgram(SV_QLMANAGE_PATH, args, {{"XDG_CACHE_HOME", tmp.path()}});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, "usage: skyvane-qlmanage -r cache\n");
  }
  EXPECT_TRUE(fs::exists(entry));
}

}  // namespace
