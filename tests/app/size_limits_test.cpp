#include "app/size_limits.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/app/limit_places.h"

namespace sv::mac {
namespace {

using test::PrivateLimitPlaces;
constexpr uint64_t kMiB = 1048576;

const SizeLimit& limitOf(const std::vector<SizeLimit>& limits, FileManager m) {
  for (const SizeLimit& l : limits)
    if (l.manager == m) return l;
  static const SizeLimit none{m, "missing"};
  return none;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every file under the folder, so a test can see that nothing was written.
std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path().lexically_relative(dir).string());
  return files;
}

// The system's tumbler.rc, as tumbler ships it, with a limit set for its gdk-pixbuf plugin.
const char* const kSystemTumbler =
    "# tumbler's plugins\n"
    "[JPEGThumbnailer]\nDisabled=false\nMaxFileSize=0\n\n"
    "[PixbufThumbnailer]\nDisabled=false\nPriority=2\nMaxFileSize=104857600\n\n"
    "[DesktopThumbnailer]\nDisabled=false\nPriority=0\nMaxFileSize=0\n";

TEST(SizeLimits, EachFileManagersLimitWhereItKeepsIt) {
  PrivateLimitPlaces p;
  ASSERT_NE(p.places.schemas, nullptr) << SV_TEST_SCHEMA_DIR;
  p.install("thunar");
  p.install("pcmanfm");
  p.install("pcmanfm-qt");
  p.install("dolphin");
  std::filesystem::create_directories(p.dir / "etc/tumbler");
  test::writeFile(p.dir / "etc/tumbler/tumbler.rc", std::string(kSystemTumbler));
  const std::vector<SizeLimit> limits = readSizeLimits(p.places);
  struct Want {
    FileManager manager;
    bool applies;
    uint64_t bytes;
  };
  const Want want[] = {
      {FileManager::GnomeFiles, true, 50 * kMiB},  // its schema counts in MiB
      {FileManager::Nemo, true, kMiB},             // bytes
      {FileManager::Caja, true, 10 * kMiB},
      {FileManager::Thunar, true, 100 * kMiB},   // the smaller of tumbler's two plugins
      {FileManager::PcManFm, true, 2 * kMiB},    // libfm's 2048 KiB when not set
      {FileManager::PcManFmQt, true, 4 * kMiB},  // its own 4096 KiB when not set
      {FileManager::Dolphin, false, 0},
  };
  ASSERT_EQ(limits.size(), std::size(want));
  for (const Want& w : want) {
    const SizeLimit& l = limitOf(limits, w.manager);
    SCOPED_TRACE(l.name);
    EXPECT_TRUE(l.installed);
    EXPECT_EQ(l.applies, w.applies);
    EXPECT_EQ(l.bytes, w.bytes);
  }
  // Reading writes nothing.
  EXPECT_EQ(filesUnder(p.dir / "config-home"), std::vector<std::string>());
  EXPECT_FALSE(std::filesystem::exists(p.dir / "settings.keyfile"));

  // Without their schemas or programs, none counts as installed.
  PrivateLimitPlaces bare;
  bare.withoutFileManagersSchemas();
  ASSERT_NE(bare.places.schemas, nullptr);
  for (const SizeLimit& l : readSizeLimits(bare.places)) EXPECT_FALSE(l.installed) << l.name;
}

TEST(SizeLimits, RaisingWritesOnlyTheUsersSettingsOfInstalledFileManagers) {
  PrivateLimitPlaces p;
  ASSERT_NE(p.places.schemas, nullptr);
  p.install("thunar");
  std::filesystem::create_directories(p.dir / "etc/tumbler");
  test::writeFile(p.dir / "etc/tumbler/tumbler.rc", std::string(kSystemTumbler));
  std::string why;
  ASSERT_TRUE(raiseSizeLimits(p.places, 2048 * kMiB, why)) << why;
  const std::vector<SizeLimit> limits = readSizeLimits(p.places);
  EXPECT_EQ(limitOf(limits, FileManager::GnomeFiles).bytes, 2048 * kMiB);
  EXPECT_EQ(limitOf(limits, FileManager::Nemo).bytes, 2048 * kMiB);
  EXPECT_EQ(limitOf(limits, FileManager::Caja).bytes, 2048 * kMiB);
  EXPECT_EQ(limitOf(limits, FileManager::Thunar).bytes, 2048 * kMiB);
  // tumbler's own file for the user: the system's, with the limit raised and the rest kept.
  const std::string user = readAll(p.dir / "config-home/tumbler/tumbler.rc");
  EXPECT_NE(user.find("[JPEGThumbnailer]"), std::string::npos) << user;
  EXPECT_NE(user.find("MaxFileSize=2147483648"), std::string::npos) << user;
  EXPECT_EQ(readAll(p.dir / "etc/tumbler/tumbler.rc"), kSystemTumbler);
  // PCManFM is not installed: no libfm file of the user's appears.
  EXPECT_FALSE(std::filesystem::exists(p.dir / "config-home/libfm/libfm.conf"));

  // A limit already high enough stays; GNOME Files takes no more than its schema's 5000 MiB.
  ASSERT_TRUE(raiseSizeLimits(p.places, 1024 * kMiB, why)) << why;
  EXPECT_EQ(limitOf(readSizeLimits(p.places), FileManager::Nemo).bytes, 2048 * kMiB);
  ASSERT_TRUE(raiseSizeLimits(p.places, 40000 * kMiB, why)) << why;
  const std::vector<SizeLimit> huge = readSizeLimits(p.places);
  EXPECT_EQ(limitOf(huge, FileManager::GnomeFiles).bytes, 5000 * kMiB);
  EXPECT_EQ(limitOf(huge, FileManager::Nemo).bytes, 40000 * kMiB);
}

TEST(SizeLimits, PcManFmsLimitInItsOwnUnits) {
  PrivateLimitPlaces p;
  p.install("pcmanfm");
  std::filesystem::create_directories(p.dir / "config-home/libfm");
  test::writeFile(p.dir / "config-home/libfm/libfm.conf",
                  std::string("[config]\nsingle_click=1\nthumbnail_max=4096\n"));
  EXPECT_EQ(limitOf(readSizeLimits(p.places), FileManager::PcManFm).bytes, 4 * kMiB);
  std::string why;
  ASSERT_TRUE(raiseSizeLimits(p.places, 1024 * kMiB, why)) << why;
  const std::string conf = readAll(p.dir / "config-home/libfm/libfm.conf");
  EXPECT_NE(conf.find("thumbnail_max=1048576"), std::string::npos) << conf;
  EXPECT_NE(conf.find("single_click=1"), std::string::npos) << conf;
}

void writeIn(const test::TempDir& dir, const std::string& relative, const std::string& text) {
  const std::filesystem::path path = dir / relative;
  std::filesystem::create_directories(path.parent_path());
  test::writeFile(path, text);
}

std::string thunarChannel(const std::string& properties) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<channel name=\"thunar\" version=\"1.0\">\n" +
         properties + "</channel>\n";
}

std::string thunarLimit(const char* value) {
  return std::string("  <property name=\"misc-thumbnail-max-file-size\" type=\"uint64\" value=\"") +
         value + "\"/>\n";
}

const char* const kThunarChannel = "xfce4/xfconf/xfce-perchannel-xml/thunar.xml";

// Thunar 4.18 and later skip files above a limit of their own before tumbler is asked.
TEST(SizeLimits, ThunarsOwnLimitBesideTumblers) {
  const struct {
    const char* name;
    std::string user, system;  // the channel files; empty: none
    uint64_t bytes;
  } cases[] = {
      {"none of its own", "", "", 100 * kMiB},
      {"the smaller of Thunar's and tumbler's", thunarChannel(thunarLimit("20971520")), "",
       20 * kMiB},
      {"tumbler's when Thunar's is larger", thunarChannel(thunarLimit("209715200")), "",
       100 * kMiB},
      {"the system's when the user's has none",
       thunarChannel("  <property name=\"last-view\" type=\"string\" value=\"ThunarIconView\"/>\n"),
       thunarChannel(thunarLimit("5242880")), 5 * kMiB},
      {"the user's over the system's", thunarChannel(thunarLimit("0")),
       thunarChannel(thunarLimit("5242880")), 100 * kMiB},
      {"a nested property of that name is another one",
       thunarChannel("  <property name=\"other\" type=\"empty\">\n  " + thunarLimit("1024") +
                     "  </property>\n"),
       "", 100 * kMiB},
      {"a damaged file is none", thunarChannel(thunarLimit("1024")).substr(0, 90), "", 100 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateLimitPlaces p;
    p.install("thunar");
    writeIn(p.dir, "etc/tumbler/tumbler.rc", kSystemTumbler);
    if (!c.user.empty()) writeIn(p.dir, std::string("config-home/") + kThunarChannel, c.user);
    if (!c.system.empty()) writeIn(p.dir, std::string("etc/") + kThunarChannel, c.system);
    EXPECT_EQ(limitOf(readSizeLimits(p.places), FileManager::Thunar).bytes, c.bytes);
  }
}

// A stand-in for xfconf-query that keeps the one property in a file beside it, as xfconfd
// keeps it in memory, and writes down what it was asked to set.
void installXfconf(const PrivateLimitPlaces& p, const std::string& fault) {
  const std::string query = p.dir / "bin/xfconf-query";
  test::writeFile(query, "#!/bin/sh\n" + fault +
                             "case \" $* \" in\n"
                             "  *\" -s \"*) echo \"$@\" >>\"$0.asked\"; eval \"v=\\${$#}\";"
                             " echo \"$v\" >\"$0.value\" ;;\n"
                             "  *) echo \"$@\" >>\"$0.read\"; [ -f \"$0.value\" ] || exit 1;"
                             " cat \"$0.value\" ;;\n"
                             "esac\n");
  chmod(query.c_str(), 0755);
}

// xfconfd owns Thunar's channel file and writes it when it likes: the limit is read from it
// and raised through xfconf-query, the file being what is read without it.
TEST(SizeLimits, ReadsAndRaisesThunarsOwnLimitThroughXfconf) {
  const struct {
    const char* name;
    const char* file;    // Thunar's limit in the user's channel file
    const char* xfconf;  // what xfconfd holds; null: no such property
    const char* fault;   // the stand-in's lines before it answers; null: no xfconf-query
    uint64_t before;     // Thunar's limit as read
    bool ok;
    const char* asked;  // what it was asked to set, one a line
    const char* why;    // part of the reason given when not ok
  } cases[] = {
      {"raised", "20971520", "20971520", "", 20 * kMiB, true,
       "-c thunar -p /misc-thumbnail-max-file-size -n -t uint64 -s 2147483648\n", ""},
      {"xfconfd's value over its file's", "0", "20971520", "", 20 * kMiB, true,
       "-c thunar -p /misc-thumbnail-max-file-size -n -t uint64 -s 2147483648\n", ""},
      {"no limit of its own", "0", nullptr, "", 100 * kMiB, true, "", ""},
      {"already high enough", "4294967296", "4294967296", "", 100 * kMiB, true, "", ""},
      {"xfconf-query fails: the file's", "20971520", "1024",
       "echo 'Property cannot be set' >&2; exit 1\n", 20 * kMiB, false, "",
       "Property cannot be set"},
      {"no xfconf-query: the file's", "20971520", nullptr, nullptr, 20 * kMiB, false, "",
       "xfconf-query is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateLimitPlaces p;
    p.install("thunar");
    writeIn(p.dir, "etc/tumbler/tumbler.rc", kSystemTumbler);
    writeIn(p.dir, std::string("config-home/") + kThunarChannel,
            thunarChannel(thunarLimit(c.file)));
    const std::string query = p.dir / "bin/xfconf-query";
    if (c.fault) installXfconf(p, c.fault);
    if (c.xfconf) test::writeFile(query + ".value", std::string(c.xfconf) + "\n");
    EXPECT_EQ(limitOf(readSizeLimits(p.places), FileManager::Thunar).bytes, c.before);
    std::string why;
    EXPECT_EQ(raiseSizeLimits(p.places, 2048 * kMiB, why), c.ok) << why;
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_EQ(readAll(query + ".asked"), c.asked);
    // Read again before xfconfd has written its file: the raised limit.
    if (c.ok) {
      EXPECT_EQ(limitOf(readSizeLimits(p.places), FileManager::Thunar).bytes, 2048 * kMiB);
    }
  }

  // Without Thunar, xfconfd is not asked (asking would start it) nor anything set.
  PrivateLimitPlaces p;
  installXfconf(p, "");
  writeIn(p.dir, std::string("config-home/") + kThunarChannel, thunarChannel(thunarLimit("1024")));
  std::string why;
  EXPECT_TRUE(raiseSizeLimits(p.places, 2048 * kMiB, why)) << why;
  EXPECT_FALSE(limitOf(readSizeLimits(p.places), FileManager::Thunar).installed);
  EXPECT_FALSE(std::filesystem::exists(p.dir / "bin/xfconf-query.read"));
  EXPECT_FALSE(std::filesystem::exists(p.dir / "bin/xfconf-query.asked"));
}

// What PCManFM-Qt's preferences write, in Qt's INI form.
const char* const kPcManFmQtSettings =
    "[Behavior]\nSingleClick=true\n\n"
    "[Desktop]\nDesktopCellMargins=@Size(3 1)\nFont=\"Sans Serif,10,-1,5,50,0,0,0,0,0\"\n\n"
    "[Thumbnail]\nMaxExternalThumbnailFileSize=%s\nMaxThumbnailFileSize=%s\nShowThumbnails=true\n";

std::string pcManFmQtSettings(const char* external, const char* own) {
  char text[512];
  std::snprintf(text, sizeof text, kPcManFmQtSettings, external, own);
  return text;
}

TEST(SizeLimits, PcManFmQtsLimitsInEachProfile) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, text
    uint64_t bytes;
  } cases[] = {
      {"its default", {}, 4 * kMiB},
      {"its own limit",
       {{"config-home/pcmanfm-qt/default/settings.conf", pcManFmQtSettings("-1", "10240")}},
       10 * kMiB},
      {"the thumbnailers' when smaller",
       {{"config-home/pcmanfm-qt/default/settings.conf", pcManFmQtSettings("2048", "10240")}},
       2 * kMiB},
      {"nothing above 0 KiB",
       {{"config-home/pcmanfm-qt/default/settings.conf", pcManFmQtSettings("-1", "0")}},
       1},
      {"the smallest of the profiles, the system's lxqt among them",
       {{"config-home/pcmanfm-qt/default/settings.conf", pcManFmQtSettings("-1", "10240")},
        {"etc/pcmanfm-qt/lxqt/settings.conf", pcManFmQtSettings("-1", "1024")}},
       kMiB},
      {"the user's profile folder, even empty, over the system's",
       {{"config-home/pcmanfm-qt/default/settings.conf", pcManFmQtSettings("-1", "10240")},
        {"config-home/pcmanfm-qt/lxqt/other.conf", "x"},
        {"etc/pcmanfm-qt/lxqt/settings.conf", pcManFmQtSettings("-1", "1024")}},
       4 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateLimitPlaces p;
    p.install("pcmanfm-qt");
    for (const auto& [path, text] : c.files) writeIn(p.dir, path, text);
    EXPECT_EQ(limitOf(readSizeLimits(p.places), FileManager::PcManFmQt).bytes, c.bytes);
  }
}

TEST(SizeLimits, RaisesPcManFmQtsLimitsInTheUsersProfiles) {
  PrivateLimitPlaces p;
  p.install("pcmanfm-qt");
  const std::string system = pcManFmQtSettings("4096", "1024");
  writeIn(p.dir, "etc/pcmanfm-qt/lxqt/settings.conf", system);
  writeIn(p.dir, "config-home/pcmanfm-qt/default/settings.conf", pcManFmQtSettings("-1", "8192"));
  std::string why;
  ASSERT_TRUE(raiseSizeLimits(p.places, 1536 * kMiB, why)) << why;
  // Its own limit up to what its preferences show (1024 MiB), the thumbnailers' to the need;
  // a thumbnailers' limit of none stays none, and the rest of each file is kept.
  const std::string lxqt = readAll(p.dir / "config-home/pcmanfm-qt/lxqt/settings.conf");
  EXPECT_NE(lxqt.find("MaxThumbnailFileSize=1048576\n"), std::string::npos) << lxqt;
  EXPECT_NE(lxqt.find("MaxExternalThumbnailFileSize=1572864\n"), std::string::npos) << lxqt;
  EXPECT_NE(lxqt.find("DesktopCellMargins=@Size(3 1)\n"), std::string::npos) << lxqt;
  EXPECT_NE(lxqt.find("Font=\"Sans Serif,10,-1,5,50,0,0,0,0,0\"\n"), std::string::npos) << lxqt;
  EXPECT_EQ(readAll(p.dir / "etc/pcmanfm-qt/lxqt/settings.conf"), system);
  const std::string own = readAll(p.dir / "config-home/pcmanfm-qt/default/settings.conf");
  EXPECT_NE(own.find("MaxThumbnailFileSize=1048576\n"), std::string::npos) << own;
  EXPECT_NE(own.find("MaxExternalThumbnailFileSize=-1\n"), std::string::npos) << own;
  EXPECT_NE(own.find("SingleClick=true\n"), std::string::npos) << own;
  EXPECT_EQ(limitOf(readSizeLimits(p.places), FileManager::PcManFmQt).bytes, 1024 * kMiB);
}

// A user's own file that does not read as a key file is left as it is, not replaced by one
// that has the limit alone (or the system's copy), and the click says why.
TEST(SizeLimits, AUsersFileThatCannotBeReadIsNotReplaced) {
  const struct {
    const char* program;
    std::string userFile;
  } cases[] = {
      {"thunar", "tumbler/tumbler.rc"},
      {"pcmanfm", "libfm/libfm.conf"},
      {"pcmanfm-qt", "pcmanfm-qt/default/settings.conf"},
  };
  const std::string damaged = "[config\nthumbnail_max=10\nnot a line of a key file\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    PrivateLimitPlaces p;
    p.install(c.program);
    writeIn(p.dir, "etc/tumbler/tumbler.rc", kSystemTumbler);
    writeIn(p.dir, "config-home/" + c.userFile, damaged);
    std::string why;
    EXPECT_FALSE(raiseSizeLimits(p.places, 1024 * kMiB, why));
    EXPECT_NE(why.find(c.userFile), std::string::npos) << why;
    EXPECT_EQ(readAll(p.dir / ("config-home/" + c.userFile)), damaged);
  }
}

TEST(SizeLimits, CountsTheFramesOverEachLimit) {
  test::TempDir dir;
  namespace fs = std::filesystem;
  fs::create_directories(dir / "Astro/night");
  fs::create_directories(dir / ".cache/thumbnails");
  const struct {
    const char* name;
    size_t bytes;
  } files[] = {
      {"Astro/night/light_001.fits", 3000}, {"Astro/night/LIGHT_002.FIT", 1000},
      {"Astro/night/m31.xisf", 500},        {"Astro/jupiter.ser", 5000},
      {"Astro/stack.fits.gz", 200},         {"Astro/notes.txt", 9000},
      {"Astro/light_.seq", 9000},           {".cache/thumbnails/hidden.fits", 9000},
  };
  for (const auto& f : files) test::writeFile(dir / f.name, std::string(f.bytes, 'x'));
  std::vector<uint64_t> sizes = frameSizes(dir.path(), 1000);
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<uint64_t>{200, 500, 1000, 3000, 5000}));

  const struct {
    SizeLimit limit;
    size_t over;
  } cases[] = {
      {{FileManager::Nemo, "Nemo", true, true, 999}, 3},
      {{FileManager::Nemo, "Nemo", true, true, 1000}, 2},
      {{FileManager::Nemo, "Nemo", true, true, 0}, 0},         // no limit
      {{FileManager::Dolphin, "Dolphin", true, false, 1}, 0},  // not Skyvane's
  };
  for (const auto& c : cases) EXPECT_EQ(framesOverLimit(sizes, c.limit), c.over) << c.limit.bytes;

  EXPECT_EQ(limitFor(sizes), 1024 * kMiB);
  EXPECT_EQ(limitFor({122 * kMiB, 3 * 1024 * kMiB + 1}), 3 * 1024 * kMiB + kMiB);
}

TEST(SizeLimits, LimitTexts) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "no limit"},      {kMiB, "1 MB"},          {kMiB + kMiB / 2, "1.5 MB"},
      {50 * kMiB, "50 MB"}, {1536 * kMiB, "1.5 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(limitText(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace sv::mac
