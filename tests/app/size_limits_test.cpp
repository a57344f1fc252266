#include "app/size_limits.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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
      {FileManager::Thunar, true, 100 * kMiB},  // the smaller of tumbler's two plugins
      {FileManager::PcManFm, true, 2 * kMiB},   // libfm's 2048 KiB when not set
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
