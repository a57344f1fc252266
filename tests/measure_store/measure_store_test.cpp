/*
 * Checks a store that keeps the measures of image frames in a SQLite database, keyed by the path,
 * size and modification time of a file. The tests write made-up measures through one connection
 * and read them back through the same or another one. Then they change the ground underneath:
 * damaged bytes, six writing processes, a read-only connection, files altered on disk. The end
 * covers the judgement of a frame against its folder and the default path. Databases live in a
 * temporary folder of each test, so tests share no entries.
 */
#include "measure_store/measure_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace sv {
namespace {

// Measures that hang together: stars, saturated, blended and edge add up to the detections, as 812
// + 3 + 20 + 17 = 852 for 812 stars. The star count is what tells entries apart, so callers pass a
// number they can recognise later.
FrameMeasures sampleMeasures(uint32_t stars) {
  FrameMeasures m;
  m.width = 6000;
  m.height = 4000;
  m.cell = 2;
  m.cfa = true;
  m.detections = stars + 40;
  m.measured = stars + 40;
  m.stars = stars;
  m.saturated = 3;
  m.blended = 20;
  m.edge = 17;
  m.crowded = true;
  m.hfr = 2.25f;
  m.fwhm = 4.5f;
  m.eccentricity = 0.41f;
  m.background = 0.0123f;
  m.noise = 0.00042f;
  m.pixelScale = 1.23;
  return m;
}

// Size and time are fixed, so two calls with one path give equal identities and the path alone
// tells entries apart. Nothing needs to exist on disk. The time has more digits than a double can
// hold, so a store that passed it through floating point would confuse neighbouring nanoseconds.
FileIdentity identity(const std::string& path) {
  FileIdentity id;
  id.path = path;
  id.size = 12345678;
  id.mtimeNs = 1767225600123456789;
  return id;
}

// Returns the permission bits, or 0 when stat fails, so a file that is not there fails a
// comparison with 0600 or 0700 instead of slipping through.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(MeasureStore, KeepsWhatItWasGiven) {
  test::TempDir dir;
  MeasureStore store;
  ASSERT_TRUE(store.open(dir.path() + "/cache/skyvane/measures.sqlite3"));
  const FrameMeasures m = sampleMeasures(812);
  ASSERT_TRUE(store.store(identity("/night/light_001.fits"), m));
  FrameMeasures back;
  ASSERT_TRUE(store.lookup(identity("/night/light_001.fits"), back));
  EXPECT_EQ(back.width, m.width);
  EXPECT_EQ(back.height, m.height);
  EXPECT_EQ(back.cell, m.cell);
  EXPECT_EQ(back.cfa, m.cfa);
  EXPECT_EQ(back.detections, m.detections);
  EXPECT_EQ(back.measured, m.measured);
  EXPECT_EQ(back.stars, m.stars);
  EXPECT_EQ(back.saturated, m.saturated);
  EXPECT_EQ(back.blended, m.blended);
  EXPECT_EQ(back.edge, m.edge);
  EXPECT_EQ(back.crowded, m.crowded);
  // Floats are compared exactly. SQLite keeps reals as 8-byte doubles, and every float fits in a
  // double unchanged, so no tolerance is needed.
  EXPECT_EQ(back.hfr, m.hfr);
  EXPECT_EQ(back.fwhm, m.fwhm);
  EXPECT_EQ(back.eccentricity, m.eccentricity);
  EXPECT_EQ(back.background, m.background);
  EXPECT_EQ(back.noise, m.noise);
  EXPECT_EQ(back.pixelScale, m.pixelScale);
  // A second store replaces the first.
  ASSERT_TRUE(store.store(identity("/night/light_001.fits"), sampleMeasures(5)));
  ASSERT_TRUE(store.lookup(identity("/night/light_001.fits"), back));
  EXPECT_EQ(back.stars, 5u);
}

// Any change of identity is another file: measured again.
TEST(MeasureStore, IdentityIsPathSizeAndTime) {
  test::TempDir dir;
  MeasureStore store;
  ASSERT_TRUE(store.open(dir.path() + "/measures.sqlite3"));
  const FileIdentity stored = identity("/night/light_001.fits");
  ASSERT_TRUE(store.store(stored, sampleMeasures(812)));
  FileIdentity renamed = stored, resized = stored, touched = stored, quoted = stored;
  renamed.path = "/night/light_002.fits";
  resized.size += 1;
  touched.mtimeNs += 1;
  // Pasted into the text of a query, the quote would end the string and the rest could make the
  // condition true for other rows. Taken as a plain value it matches nothing until it is stored
  // itself.
  quoted.path = "/night/light_001.fits' OR '1'='1";
  const struct {
    const char* name;
    FileIdentity id;
  } cases[] = {
      {"renamed", renamed}, {"resized", resized}, {"touched", touched}, {"quoted", quoted}};
  for (const auto& c : cases) {
    FrameMeasures out;
    EXPECT_FALSE(store.lookup(c.id, out)) << c.name;
  }
  // A name with quotes and semicolons is a name like any other.
  ASSERT_TRUE(store.store(quoted, sampleMeasures(7)));
  FrameMeasures out;
  ASSERT_TRUE(store.lookup(quoted, out));
  EXPECT_EQ(out.stars, 7u);
  ASSERT_TRUE(store.lookup(stored, out));
  EXPECT_EQ(out.stars, 812u);
}

// The database and its journal belong to the user alone, whatever the umask.
TEST(MeasureStore, OwnerOnly) {
  test::TempDir dir;
  // With an empty mask, files get exactly the mode they are created with, so the checks see the
  // store's own choice and no help from the environment. The mask belongs to the whole process and
  // is put back at the end.
  const mode_t before = ::umask(0);
  const std::string folder = dir.path() + "/fresh/skyvane";
  const std::string path = folder + "/measures.sqlite3";
  {
    MeasureStore store;
    ASSERT_TRUE(store.open(path));
    ASSERT_TRUE(store.store(identity("/a.fits"), sampleMeasures(1)));
    EXPECT_EQ(modeOf(path), 0600u);
    // Checked while the store is open, because SQLite normally deletes the -wal file when the last
    // connection closes.
    EXPECT_EQ(modeOf(path + "-wal"), 0600u);
    EXPECT_EQ(modeOf(folder), 0700u);
  }
  ::umask(before);
}

// Whatever is in the file, the store opens, forgets and works again.
TEST(MeasureStore, DamagedDatabaseIsRebuilt) {
  const struct {
    const char* name;
    bool keepHead;  // the damage leaves the SQLite header and hits the pages
    std::string bytes;
  } cases[] = {
      {"not a database", false, std::string(4096, 'x')},
      {"a text file", false, "light_001.fits,812,2.25\n"},
      {"pages overwritten", true, std::string(8192, '\xff')},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const std::string path = dir.path() + "/measures.sqlite3";
    {
      // The scope closes the store before the damage is done: closing the last connection moves
      // the journal into the main file, so the 200 entries are there to be hit.
      MeasureStore store;
      ASSERT_TRUE(store.open(path)) << c.name;
      for (uint32_t i = 0; i < 200; ++i)
        ASSERT_TRUE(
            store.store(identity("/night/" + std::to_string(i) + ".fits"), sampleMeasures(i)));
    }
    {
      // Damage the checkpointed file, with no journal left to repair it.
      std::error_code ec;
      std::filesystem::remove(path + "-wal", ec);
      std::filesystem::remove(path + "-shm", ec);
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      ASSERT_TRUE(f) << c.name;
      if (c.keepHead) {
        // The SQLite header takes the first 100 bytes, so the 8192 bytes of damage cover offsets
        // 100 to 8291 and the file still looks like a database from its start.
        f.seekp(100);
      } else {
        f.close();
        f.open(path, std::ios::out | std::ios::binary | std::ios::trunc);
      }
      f.write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));
    }
    MeasureStore store;
    ASSERT_TRUE(store.open(path)) << c.name;
    FrameMeasures out;
    // A file that is no database is forgotten; damaged pages are forgotten once seen, and
    // an entry they did not reach is still right.
    if (store.lookup(identity("/night/150.fits"), out)) {
      EXPECT_TRUE(c.keepHead) << c.name;
      EXPECT_EQ(out.stars, 150u) << c.name;
    }
    ASSERT_TRUE(store.store(identity("/night/new.fits"), sampleMeasures(42))) << c.name;
    ASSERT_TRUE(store.lookup(identity("/night/new.fits"), out)) << c.name;
    EXPECT_EQ(out.stars, 42u) << c.name;
    EXPECT_EQ(modeOf(path), 0600u) << c.name;
  }
}

// Several programs write at once, each through its own connection: nothing is lost.
TEST(MeasureStore, ConcurrentWriters) {
  test::TempDir dir;
  const std::string path = dir.path() + "/measures.sqlite3";
  constexpr int kWriters = 6, kEach = 150;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    // The parent has no store open at this point. A SQLite connection must not be carried across a
    // fork, so each child opens its own, and the parent opens one after the children have ended.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      MeasureStore store;
      // The exit code tells the parent which step failed: 2 for open, 3 for store, 4 for lookup.
      // _exit runs no destructors or exit handlers, so a child never unwinds the parent's
      // temporary folder object or goes on with the test run.
      if (!store.open(path)) ::_exit(2);
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "/night/w" + std::to_string(w) + "_" + std::to_string(i) + ".fits";
        // The star count names its writer and turn: writer 3 at turn 7 stores 3007. With 150 turns
        // the numbers of two writers cannot meet.
        if (!store.store(identity(name), sampleMeasures(static_cast<uint32_t>(w * 1000 + i))))
          ::_exit(3);
        FrameMeasures back;
        if (!store.lookup(identity(name), back)) ::_exit(4);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  MeasureStore store;
  ASSERT_TRUE(store.open(path));
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kEach; ++i) {
      FrameMeasures back;
      const std::string name = "/night/w" + std::to_string(w) + "_" + std::to_string(i) + ".fits";
      ASSERT_TRUE(store.lookup(identity(name), back)) << name;
      EXPECT_EQ(back.stars, static_cast<uint32_t>(w * 1000 + i));
    }
}

TEST(MeasureStore, IdentifiesRegularFilesOnly) {
  test::TempDir dir;
  const std::string file = dir.path() + "/light.fits";
  ASSERT_TRUE(test::writeFile(file, std::string(1000, 'a')));
  FileIdentity id;
  ASSERT_TRUE(identifyFile(file, id));
  EXPECT_EQ(id.size, 1000u);
  EXPECT_GT(id.mtimeNs, 0);
  EXPECT_EQ(id.path, file);
  EXPECT_FALSE(identifyFile(dir.path(), id)) << "a folder";
  EXPECT_FALSE(identifyFile(dir.path() + "/missing.fits", id));
  EXPECT_FALSE(identifyFile("", id));
}

std::string contents(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A program that only shows measures (KFileMetaData's extractor) opens the store to read it:
// it makes nothing, writes nothing and leaves a damaged database as it found it.
TEST(MeasureStore, AReaderOpensOnlyWhatIsThereAndNeverWrites) {
  test::TempDir dir;
  const std::string folder = dir.path() + "/cache/skyvane";
  const std::string path = folder + "/measures.sqlite3";
  MeasureStore reader;
  EXPECT_FALSE(reader.openExisting(path));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/cache"));

  MeasureStore writer;
  ASSERT_TRUE(writer.open(path));
  ASSERT_TRUE(writer.store(identity("/night/a.fits"), sampleMeasures(812)));
  ASSERT_TRUE(reader.openExisting(path));
  FrameMeasures out;
  ASSERT_TRUE(reader.lookup(identity("/night/a.fits"), out));
  EXPECT_EQ(out.stars, 812u);
  // An entry that exists and a new one are both refused; the lookups further down show that a
  // still has 812 stars and b never appeared.
  EXPECT_FALSE(reader.store(identity("/night/a.fits"), sampleMeasures(1)));
  EXPECT_FALSE(reader.store(identity("/night/b.fits"), sampleMeasures(1)));
  // What a writer adds meanwhile is seen.
  ASSERT_TRUE(writer.store(identity("/night/c.fits"), sampleMeasures(33)));
  ASSERT_TRUE(reader.lookup(identity("/night/c.fits"), out));
  EXPECT_EQ(out.stars, 33u);
  EXPECT_FALSE(reader.lookup(identity("/night/b.fits"), out));
  ASSERT_TRUE(writer.lookup(identity("/night/a.fits"), out));
  EXPECT_EQ(out.stars, 812u);
  reader.close();
  writer.close();

  // An empty file is a valid empty database to SQLite, so openExisting may succeed on it. The test
  // accepts either answer, and asks that nothing is found and that the bytes stay as they were.
  for (const std::string& damage : {std::string(4096, 'x'), std::string()}) {
    ASSERT_TRUE(test::writeFile(path, damage));
    std::error_code ec;
    std::filesystem::remove(path + "-wal", ec);
    std::filesystem::remove(path + "-shm", ec);
    if (reader.openExisting(path)) {
      EXPECT_FALSE(reader.lookup(identity("/night/a.fits"), out));
    }
    reader.close();
    EXPECT_EQ(contents(path), damage) << damage.size();
  }
}

// The measures of a file as it is now and its folder's judgement of it, from what the store
// holds of the folder's files as they are now.
TEST(MeasureStore, StoredMeasuresOfAFileJudgedByItsFolder) {
  test::TempDir dir;
  const std::string night = dir.path() + "/night";
  std::filesystem::create_directories(night);
  MeasureStore store;
  ASSERT_TRUE(store.open(dir.path() + "/cache/measures.sqlite3"));
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) {
    files.push_back(night + "/light_" + std::to_string(i) + ".fits");
    ASSERT_TRUE(test::writeFile(files.back(), std::string(2880, char('a' + i))));
    FileIdentity id;
    ASSERT_TRUE(identifyFile(files.back(), id));
    FrameMeasures m = sampleMeasures(300);
    // 2.25 x 1.6 = 3.6, against 2.25 for the other three frames.
    if (i == 3) m.hfr *= 1.6f;  // soft against the others
    ASSERT_TRUE(store.store(id, m));
  }
  // Frames elsewhere set no standard for this folder.
  const std::string alone = dir.path() + "/alone.fits";
  ASSERT_TRUE(test::writeFile(alone, std::string(2880, 'z')));
  FileIdentity aloneId;
  ASSERT_TRUE(identifyFile(alone, aloneId));
  ASSERT_TRUE(store.store(aloneId, sampleMeasures(7)));

  const auto judge = [&](const std::string& path, FrameQuality& q) {
    FrameMeasures m;
    // Starts from a value no case expects, so flags left unwritten would show as 99 and nothing
    // carries over from the call before.
    q = FrameQuality{99, false};
    return storedMeasures(store, path, m, q);
  };
  struct Want {
    const std::string* path;
    bool known;
    uint32_t flags;
    bool judged;
  };
  FrameQuality q;
  for (const Want& w : {Want{&files[3], true, kFlagSoft, true}, Want{&files[0], true, 0, true},
                        Want{&alone, true, 0, false}}) {
    SCOPED_TRACE(*w.path);
    ASSERT_EQ(judge(*w.path, q), w.known);
    EXPECT_EQ(q.flags, w.flags);
    EXPECT_EQ(q.judged, w.judged);
  }
  EXPECT_FALSE(judge(night + "/never.fits", q));

  // Touched since it was measured: unknown, and no longer part of the folder's standard.
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  // The first of the two times is the access time, which UTIME_OMIT leaves alone; the second
  // replaces the modification time. Content and size stay the same, so the time alone makes the
  // entry stale.
  ASSERT_EQ(::utimensat(AT_FDCWD, files[0].c_str(), times, 0), 0);
  EXPECT_FALSE(judge(files[0], q));
  ASSERT_TRUE(judge(files[3], q));
  EXPECT_TRUE(q.judged);  // three frames still stand
  // Resized since: the same. Two frames set no standard.
  ASSERT_TRUE(test::writeFile(files[1], std::string(5760, 'b')));
  EXPECT_FALSE(judge(files[1], q));
  // Of the four frames, 2 and 3 still match their entries. Four and three were enough for a
  // judgement, two are not, and then even the frame that was soft before gets no flag.
  ASSERT_TRUE(judge(files[3], q));
  EXPECT_FALSE(q.judged);
  EXPECT_EQ(q.flags, 0u);
}

// Where the store lives, from the environment.
TEST(MeasureStore, DefaultPath) {
  const char* oldCache = std::getenv("XDG_CACHE_HOME");
  const char* oldHome = std::getenv("HOME");
  // Copied at once, since setenv may invalidate what getenv returned. Later the old pointers are
  // only compared with null, to tell an unset variable from an empty one.
  const std::string savedCache = oldCache ? oldCache : "", savedHome = oldHome ? oldHome : "";
  // An empty or relative cache folder counts as unset, and the path falls back to .cache under
  // HOME.
  const struct {
    const char* cache;  // null: unset
    const char* home;
    const char* expected;
  } cases[] = {
      {"/var/cache/me", "/home/me", "/var/cache/me/skyvane/measures.sqlite3"},
      {nullptr, "/home/me", "/home/me/.cache/skyvane/measures.sqlite3"},
      {"relative/cache", "/home/me", "/home/me/.cache/skyvane/measures.sqlite3"},
      {"", "/home/me", "/home/me/.cache/skyvane/measures.sqlite3"},
  };
  for (const auto& c : cases) {
    if (c.cache)
      ::setenv("XDG_CACHE_HOME", c.cache, 1);
    else
      ::unsetenv("XDG_CACHE_HOME");
    ::setenv("HOME", c.home, 1);
    EXPECT_EQ(defaultMeasureStorePath(), c.expected) << (c.cache ? c.cache : "(unset)");
  }
  if (oldCache)
    ::setenv("XDG_CACHE_HOME", savedCache.c_str(), 1);
  else
    ::unsetenv("XDG_CACHE_HOME");
  if (oldHome) ::setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
}  // namespace sv
