/*
 * Checks how settings are saved to a property list, loaded back, located on disk and applied to
 * the decode options. Most tests write a file into a temporary folder, through the saver or as
 * hand-made XML, and compare what the loader returns with an expected Preferences value. The
 * loader reports no error: a missing, damaged or out-of-range input shows up as default values,
 * while the saver returns false on failure. Path rules are tested as plain functions of their
 * inputs. The test that goes through the real environment first points XDG_CONFIG_HOME at a
 * temporary folder, and the variable is put back afterwards.
 */
#include "render/preferences.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/decode/decode.h"
#include "tests/support/temp_dir.h"

namespace sv::mac {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

// Bounded: a broken save could leave the path pointing at an endless device.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads at most 65536 bytes, then shrinks the string to what arrived. A file that can't be
  // opened gives a count of 0 and so an empty string, not an error.
  std::string text(65536, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

std::string plistWith(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         body + "\n</plist>\n";
}

// Entries are key and value elements laid end to end; an empty string gives a valid dictionary
// with no keys.
std::string dictWith(const std::string& entries) {
  return plistWith("<dict>" + entries + "</dict>");
}

// Starts from the defaults, so an expected value names just the fields that a file should alter.
// The parameter is a plain function pointer, so the lambdas passed in can't capture anything.
Preferences withChanges(void (*change)(Preferences&)) {
  Preferences p;
  change(p);
  return p;
}

TEST(Preferences, RoundTripsEveryFieldThroughTheFile) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir / "prefs.plist";
  // The stretch, preview, brightness and cfa values differ from their defaults, so a key lost in
  // saving or loading would come back as its default and fail the comparison.
  Preferences p;
  p.autoStretch = false;
  p.labelFormat = true;
  p.labelCorner = LabelCorner::TopRight;
  p.brightness = Brightness::Brighter;
  p.cfa = 2;
  p.previewDark = false;
  p.previewSidebar = false;
  ASSERT_TRUE(savePreferencesTo(path, p));
  EXPECT_EQ(loadPreferencesFrom(path), p);

  // Saving again over an existing file replaces it.
  Preferences q;
  // Fields not set here are back at their defaults, so anything left over from the first save,
  // such as autoStretch being false, would show.
  q.labelCorner = LabelCorner::BottomLeft;
  q.brightness = Brightness::Darker;
  q.cfa = 1;
  ASSERT_TRUE(savePreferencesTo(path, q));
  EXPECT_EQ(loadPreferencesFrom(path), q);
}

TEST(Preferences, WritesSevenIntegerKeysInOrderToAPrivateFile) {
  TempDir dir;
  const std::string path = dir / "prefs.plist";
  Preferences p;
  p.labelFormat = true;
  p.labelCorner = LabelCorner::TopLeft;
  ASSERT_TRUE(savePreferencesTo(path, p));

  const std::string xml = readText(path);
  EXPECT_NE(xml.find("<plist version=\"1.0\">"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("<true/>"), std::string::npos) << "booleans are stored as 0 or 1";
  EXPECT_EQ(xml.find("<false/>"), std::string::npos);
  const char* keys[] = {"AutoStretch",    "LabelFormat", "LabelCorner", "PreviewDarkBackground",
                        "PreviewSidebar", "Brightness",  "CfaMode"};
  // Runs parallel to keys. The label format and corner come from the two assignments above, with
  // TopLeft stored as 0; the other five are the defaults.
  const char* values[] = {"1", "1", "0", "1", "1", "1", "0"};
  size_t at = 0;
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(keys[i]);
    const std::string entry = std::string("<key>") + keys[i] + "</key>";
    // The search resumes where the previous value ended, so a key written out of order isn't found
    // even if it is elsewhere in the file.
    const size_t found = xml.find(entry, at);
    ASSERT_NE(found, std::string::npos) << xml;
    const size_t valueAt = xml.find("<integer>", found);
    ASSERT_NE(valueAt, std::string::npos);
    const size_t valueEnd = xml.find("</integer>", valueAt);
    // 9 is the length of "<integer>". With the tag at 100 and the closing tag at 110, the value is
    // the 1 character at 109.
    EXPECT_EQ(xml.substr(valueAt + 9, valueEnd - valueAt - 9), values[i]);
    at = valueEnd;
  }
  EXPECT_EQ(xml.find("<key>", at), std::string::npos) << "exactly seven keys";

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must be read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp")) << "the temporary file was renamed";
}

TEST(Preferences, LoadsDefaultsOrRangedValues) {
  struct Case {
    const char* what;
    std::string file;  // empty: no file at all
    Preferences want;
  };
  // A value that is rejected leaves its own field at the default. 4294967296 is 2 to the 32nd,
  // whose low 32 bits are 0, a valid corner: the range must be checked before the number is
  // narrowed. The last case keeps 200 characters, which ends inside the opening integer tag, just
  // before its closing bracket, so the parser never sees a complete dictionary.
  const Case cases[] = {
      {"missing file", "", Preferences{}},
      {"not a property list", "this is not a plist\n", Preferences{}},
      {"root is an array", plistWith("<array><integer>0</integer><integer>0</integer></array>"),
       Preferences{}},
      {"root array holding a lookalike dictionary",
       plistWith("<array><dict><key>AutoStretch</key><integer>0</integer></dict></array>"),
       Preferences{}},
      {"empty dictionary", dictWith(""), Preferences{}},
      {"negative corner", dictWith("<key>LabelCorner</key><integer>-1</integer>"), Preferences{}},
      {"brightness beyond its range", dictWith("<key>Brightness</key><integer>7</integer>"),
       Preferences{}},
      {"corner that truncates to a valid 32-bit value",
       dictWith("<key>LabelCorner</key><integer>4294967296</integer>"), Preferences{}},
      {"most negative 64-bit number",
       dictWith("<key>CfaMode</key><integer>-9223372036854775808</integer>"), Preferences{}},
      {"cfa mode as boolean true", dictWith("<key>CfaMode</key><true/>"),
       withChanges([](Preferences& p) { p.cfa = 1; })},
      {"booleans given as integers",
       dictWith(
           "<key>AutoStretch</key><integer>0</integer><key>LabelFormat</key><integer>-5</integer>"
           "<key>PreviewSidebar</key><integer>0</integer>"),
       withChanges([](Preferences& p) {
         // 0 is false and any other integer is true, so -5 turns the label on; the range check
         // applied to corners and modes has no part here.
         p.autoStretch = false;
         p.labelFormat = true;
         p.previewSidebar = false;
       })},
      {"booleans given as booleans",
       dictWith("<key>PreviewDarkBackground</key><false/><key>LabelFormat</key><true/>"),
       withChanges([](Preferences& p) {
         p.previewDark = false;
         p.labelFormat = true;
       })},
      {"values of other types keep the defaults",
       dictWith("<key>AutoStretch</key><string>0</string><key>LabelCorner</key><string>1</string>"
                "<key>Brightness</key><real>1.5</real><key>PreviewSidebar</key><array/>"),
       Preferences{}},
      {"a whole real number counts as that integer",
       dictWith("<key>Brightness</key><real>2.0</real>"),
       withChanges([](Preferences& p) { p.brightness = Brightness::Brighter; })},
      {"in-range values are taken",
       dictWith(
           "<key>LabelCorner</key><integer>0</integer><key>Brightness</key><integer>0</integer>"
           "<key>CfaMode</key><integer>2</integer>"),
       withChanges([](Preferences& p) {
         // These are the ends of the ranges: 0 is the lowest corner and brightness, 2 the highest
         // cfa mode.
         p.labelCorner = LabelCorner::TopLeft;
         p.brightness = Brightness::Darker;
         p.cfa = 2;
       })},
      {"dictionary cut short",
       dictWith("<key>AutoStretch</key><integer>0</integer>").substr(0, 200), Preferences{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case keeps one case's file from being read by the next, which matters
    // for the case that writes none.
    TempDir dir;
    const std::string path = dir / "prefs.plist";
    if (!c.file.empty()) writeFile(path, c.file);
    EXPECT_EQ(loadPreferencesFrom(path), c.want);
  }
}

TEST(Preferences, EmptyOrSpecialFilesGiveDefaults) {
  TempDir dir;
  const std::string empty = dir / "empty.plist";
  writeFile(empty, "");
  EXPECT_EQ(loadPreferencesFrom(empty), Preferences{});
  EXPECT_EQ(loadPreferencesFrom(dir.path()), Preferences{}) << "a folder";
  const std::string fifo = dir / "fifo.plist";
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. A loader
  // that opened it in the ordinary way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(loadPreferencesFrom(fifo), Preferences{}) << "a FIFO must not block the reader";
}

TEST(Preferences, FailedWriteLeavesGoodSettings) {
  TempDir dir;
  const std::string path = dir / "prefs.plist";
  Preferences good;
  good.brightness = Brightness::Darker;
  good.labelFormat = true;
  ASSERT_TRUE(savePreferencesTo(path, good));
  // Kept as raw text, so the check after the failed save covers the bytes of the file as well as
  // the settings parsed from them.
  const std::string before = readText(path);

  // Every write to the temporary file lands on a full device: the stdio buffer
  // takes the bytes, and only the flush learns that the disk is full.
  ASSERT_EQ(::symlink("/dev/full", (path + ".tmp").c_str()), 0);
  Preferences next;
  next.cfa = 2;
  // The saver must see the flush fail before it renames. Renaming anyway would move the link
  // itself onto the settings path and lose the good file.
  EXPECT_FALSE(savePreferencesTo(path, next));
  EXPECT_EQ(readText(path), before);
  EXPECT_EQ(loadPreferencesFrom(path), good);
}

TEST(Preferences, UnwritableFolderFailsWithoutCreatingAnything) {
  TempDir dir;
  // A regular file where the folder should be stops even a privileged user.
  const std::string notAFolder = dir / "blocker";
  writeFile(notAFolder, "x");
  EXPECT_FALSE(savePreferencesTo(notAFolder + "/prefs.plist", Preferences{}));
  // The blocker still holds its one byte, so the attempt to make a folder there neither replaced
  // nor emptied it.
  EXPECT_EQ(readText(notAFolder), "x");
}

TEST(Preferences, CreatesAMissingSettingsFolder) {
  TempDir dir;
  const std::string path = dir / "config/prefs.plist";
  Preferences p;
  p.cfa = 1;
  ASSERT_TRUE(savePreferencesTo(path, p));
  EXPECT_EQ(loadPreferencesFrom(path), p);
}

TEST(PreferencesLocation, FollowsTheDesktopsRules) {
  struct Case {
    const char* what;
    // In these three inputs a null pointer stands for a value that is not set.
    const char* passwdDir;
    const char* homeEnv;
    const char* xdg;
    std::string home;
    std::string config;
  };
  const Case cases[] = {
      {"HOME before the database", "/home/x", "/tmp/test-home", nullptr, "/tmp/test-home",
       "/tmp/test-home/.config"},
      {"XDG_CONFIG_HOME chosen", "/home/x", "/home/x", "/tmp/conf", "/home/x", "/tmp/conf"},
      {"relative XDG_CONFIG_HOME ignored", "/home/x", "/home/x", "conf", "/home/x",
       "/home/x/.config"},
      {"no HOME: the database", "/home/x", nullptr, nullptr, "/home/x", "/home/x/.config"},
      {"relative HOME: the database", "/home/x", "home/y", nullptr, "/home/x", "/home/x/.config"},
      {"nothing absolute", "home/x", "relative/home", nullptr, "", ""},
      {"nothing known but XDG_CONFIG_HOME", nullptr, nullptr, "/tmp/conf", "", "/tmp/conf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The computed home, not the expected one, feeds the next step, as the two functions are meant
    // to be chained. For a relative HOME, "home/y" is passed over for "/home/x", which then gives
    // "/home/x/.config". With no absolute home and no XDG_CONFIG_HOME both results are empty,
    // rather than a path such as "/.config".
    const std::string home = realHomeFrom(c.passwdDir, c.homeEnv);
    EXPECT_EQ(home, c.home);
    EXPECT_EQ(configHomeFrom(c.xdg, home), c.config);
  }
}

// Sets the variables for one scope and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    // Copied before setenv runs, because the pointer from getenv may no longer be valid once the
    // variable changes.
    if (had_) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_, old_.c_str(), 1);
    else
      ::unsetenv(name_);
  }
  // A copy would restore the variable a second time, possibly after other code had changed it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Not copied: the name must outlive this object, as a string literal does.
  const char* name_;
  // Tells a variable that was unset from one that was set but empty, so the destructor knows
  // whether to remove it or write it back.
  bool had_ = false;
  std::string old_;
};

TEST(PreferencesLocation, SavesAndLoadsUnderTheChosenConfigHome) {
  TempDir dir;
  const std::string config =
      (fs::path(dir.path()) / "deep" / "config").string();  // made on the first save
  // Must come before the calls below, which find the path themselves; otherwise the save would
  // land among the user's own settings.
  ScopedEnv xdg("XDG_CONFIG_HOME", config);
  EXPECT_EQ(preferencesPath(), config + "/org.skyvane.Skyvane.preferences.plist");
  Preferences changed;
  changed.brightness = Brightness::Brighter;
  changed.autoStretch = false;
  ASSERT_TRUE(savePreferences(changed));
  EXPECT_TRUE(fs::exists(preferencesPath()));
  EXPECT_EQ(loadPreferences(), changed);
}

// Settings an earlier version saved under the database's home keep holding while the new
// place has none; a config home that is set is the only place read.
TEST(PreferencesLocation, ReadsTheEarlierFileUntilTheFirstSave) {
  TempDir dir;
  const std::string earlier = dir / "home/.config/org.skyvane.Skyvane.preferences.plist";
  const std::string chosen = dir / "other-home/.config/org.skyvane.Skyvane.preferences.plist";
  Preferences old;
  old.cfa = 2;
  ASSERT_TRUE(savePreferencesTo(earlier, old));
  // The last argument says whether XDG_CONFIG_HOME is set. When it is, the chosen path is returned
  // even though no file exists there yet.
  EXPECT_EQ(preferencesToRead(chosen, earlier, false), earlier) << "nothing at the new place";
  EXPECT_EQ(preferencesToRead(chosen, earlier, true), chosen) << "XDG_CONFIG_HOME set";
  EXPECT_EQ(preferencesToRead(earlier, earlier, false), earlier);
  EXPECT_EQ(loadPreferencesFrom(preferencesToRead(chosen, earlier, false)), old);
  // Default settings are enough: the existence of the new file decides, not its content, and the
  // earlier file with cfa 2 is still in place.
  ASSERT_TRUE(savePreferencesTo(chosen, Preferences()));
  EXPECT_EQ(preferencesToRead(chosen, earlier, false), chosen) << "after the first save";
}

TEST(Preferences, TargetBackgroundFollowsBrightness) {
  // 3 and -1 match no brightness level and must give the middle value, 0.25, the same as level 1.
  const std::pair<int32_t, float> cases[] = {
      {0, 0.15f}, {1, 0.25f}, {2, 0.35f}, {3, 0.25f}, {-1, 0.25f}};
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    EXPECT_FLOAT_EQ(targetBackgroundFor(static_cast<Brightness>(value)), want);
  }
}

TEST(Preferences, ApplySetsOnlyStretchAndCfaMode) {
  const std::pair<int32_t, CfaMode> cfaCases[] = {{0, CfaMode::Declared},
                                                  {1, CfaMode::DeclaredOrDetected},
                                                  {2, CfaMode::Never},
                                                  {3, CfaMode::Declared},
                                                  {-1, CfaMode::Declared}};
  for (const auto& [cfa, want] : cfaCases) {
    SCOPED_TRACE(cfa);
    DecodeOptions opts;
    // These four values are markers that must come through applyPreferences unchanged; two of them
    // sit in the stretch settings beside the fields it does set.
    opts.maxSize = 777;
    opts.forceMono = true;
    opts.stretch.shadowsClip = -1.5f;
    opts.stretch.linked = false;
    opts.cfaMode = static_cast<CfaMode>(9);  // none of the modes: apply must replace it
    Preferences p;
    p.autoStretch = false;
    p.brightness = Brightness::Darker;
    // Set directly, without the loader's range check, so 3 and -1 reach applyPreferences, which
    // must itself fall back to Declared.
    p.cfa = cfa;
    applyPreferences(opts, p);
    EXPECT_FALSE(opts.stretch.enabled);
    EXPECT_FLOAT_EQ(opts.stretch.targetBackground, 0.15f);
    EXPECT_EQ(opts.cfaMode, want);
    EXPECT_EQ(opts.maxSize, 777u);
    EXPECT_TRUE(opts.forceMono);
    EXPECT_FLOAT_EQ(opts.stretch.shadowsClip, -1.5f);
    EXPECT_FALSE(opts.stretch.linked);
  }
}

}  // namespace
}  // namespace sv::mac
