#include "measure_store/measure_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace sv {

namespace {

constexpr int kBusyMs = 5000;      // a writer waits this long for another to finish
constexpr int kSetupRetryMs = 20;  // between tries at setting the database up

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS measures ("
    " path TEXT PRIMARY KEY, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL,"
    " version INTEGER NOT NULL, width INTEGER, height INTEGER, cell INTEGER, cfa INTEGER,"
    " detections INTEGER, measured INTEGER, stars INTEGER, saturated INTEGER, blended INTEGER,"
    " edge INTEGER, crowded INTEGER, hfr REAL, fwhm REAL, eccentricity REAL, background REAL,"
    " noise REAL, pixel_scale REAL)";

constexpr const char* kSelect =
    "SELECT width, height, cell, cfa, detections, measured, stars, saturated, blended, edge,"
    " crowded, hfr, fwhm, eccentricity, background, noise, pixel_scale FROM measures"
    " WHERE path = ?1 AND size = ?2 AND mtime_ns = ?3 AND version = ?4";

constexpr const char* kInsert =
    "INSERT OR REPLACE INTO measures (path, size, mtime_ns, version, width, height, cell, cfa,"
    " detections, measured, stars, saturated, blended, edge, crowded, hfr, fwhm, eccentricity,"
    " background, noise, pixel_scale)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18,"
    " ?19, ?20, ?21)";

// One prepared statement, finalised on every way out.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    code_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  int code() const { return code_; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int code_ = SQLITE_ERROR;
};

uint32_t column32(sqlite3_stmt* s, int i) {
  const sqlite3_int64 v = sqlite3_column_int64(s, i);
  return v < 0 ? 0 : v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

float columnFloat(sqlite3_stmt* s, int i) {
  return static_cast<float>(sqlite3_column_double(s, i));
}

// The folder of the database, made for its owner alone where it is new.
bool makeFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.empty() || std::filesystem::is_directory(folder, ec)) return !folder.empty();
  if (!makeFolder(folder.parent_path())) return false;
  return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

bool identifyFile(const std::string& path, FileIdentity& out) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return false;
  out.path = absolute.lexically_normal().string();
  out.size = static_cast<uint64_t>(st.st_size);
  out.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

std::string defaultMeasureStorePath() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && cache[0] == '/') return std::string(cache) + "/skyvane/measures.sqlite3";
  const char* home = std::getenv("HOME");
  std::string base = home && home[0] == '/' ? home : "";
  if (base.empty()) {
    if (const struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
      base = pw->pw_dir;
  }
  return base.empty() ? std::string() : base + "/.cache/skyvane/measures.sqlite3";
}

MeasureStore::~MeasureStore() {
  close();
}

void MeasureStore::close() {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

bool MeasureStore::damaged(int code) const {
  return (code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB;
}

bool MeasureStore::open(const std::string& path) {
  close();
  path_ = path;
  readOnly_ = false;
  if (path.empty() || !makeFolder(std::filesystem::path(path).parent_path())) return false;
  const int code = openDatabase();
  if (code == SQLITE_OK) return true;
  // Only a file that is no database, or a damaged one, is replaced: another program may be
  // using a database that is merely busy.
  return damaged(code) && rebuild();
}

bool MeasureStore::openExisting(const std::string& path) {
  close();
  path_ = path;
  readOnly_ = true;
  // Read and write, for WAL's shared index, but never created.
  if (path.empty() ||
      sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) !=
          SQLITE_OK) {
    close();
    return false;
  }
  sqlite3_busy_timeout(db_, kBusyMs);
  return true;
}

int MeasureStore::openDatabase() {
  close();
  // Made here with the owner's mode, so that SQLite gives its journal files the same.
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return SQLITE_CANTOPEN;
  const bool owned = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  if (!owned) return SQLITE_PERM;
  int code =
      sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (code != SQLITE_OK) {
    close();
    return code;
  }
  sqlite3_busy_timeout(db_, kBusyMs);
  // Setting WAL mode and making the table take locks for which SQLite may answer busy
  // at once, without waiting (two programs creating the file together): tried again.
  for (int waited = 0; waited <= kBusyMs; waited += kSetupRetryMs) {
    Statement wal(db_, "PRAGMA journal_mode=WAL");
    code = wal.code() == SQLITE_OK ? sqlite3_step(wal.get()) : wal.code();
    if (code == SQLITE_ROW) code = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
    if (code != SQLITE_BUSY && code != SQLITE_LOCKED) break;
    ::usleep(kSetupRetryMs * 1000);
  }
  if (code != SQLITE_OK) close();
  return code;
}

// A damaged database goes, with its journal, and an empty one takes its place.
bool MeasureStore::rebuild() {
  close();
  if (readOnly_) return false;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path_ + suffix).c_str());
  return openDatabase() == SQLITE_OK;
}

bool MeasureStore::lookup(const FileIdentity& file, FrameMeasures& out) {
  if (!db_) return false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Statement s(db_, kSelect);
    int code = s.code();
    if (code == SQLITE_OK) {
      sqlite3_bind_text(s.get(), 1, file.path.c_str(), static_cast<int>(file.path.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_int64(s.get(), 2, static_cast<sqlite3_int64>(file.size));
      sqlite3_bind_int64(s.get(), 3, file.mtimeNs);
      sqlite3_bind_int(s.get(), 4, kMeasuresVersion);
      code = sqlite3_step(s.get());
    }
    if (code == SQLITE_ROW) {
      sqlite3_stmt* r = s.get();
      out = FrameMeasures();
      out.width = column32(r, 0);
      out.height = column32(r, 1);
      out.cell = column32(r, 2);
      out.cfa = sqlite3_column_int(r, 3) != 0;
      out.detections = column32(r, 4);
      out.measured = column32(r, 5);
      out.stars = column32(r, 6);
      out.saturated = column32(r, 7);
      out.blended = column32(r, 8);
      out.edge = column32(r, 9);
      out.crowded = sqlite3_column_int(r, 10) != 0;
      out.hfr = columnFloat(r, 11);
      out.fwhm = columnFloat(r, 12);
      out.eccentricity = columnFloat(r, 13);
      out.background = columnFloat(r, 14);
      out.noise = columnFloat(r, 15);
      out.pixelScale = sqlite3_column_double(r, 16);
      return true;
    }
    if (!damaged(code) || attempt > 0 || !rebuild()) return false;
  }
  return false;
}

bool MeasureStore::store(const FileIdentity& file, const FrameMeasures& m) {
  if (!db_ || readOnly_) return false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Statement s(db_, kInsert);
    int code = s.code();
    if (code == SQLITE_OK) {
      sqlite3_stmt* w = s.get();
      sqlite3_bind_text(w, 1, file.path.c_str(), static_cast<int>(file.path.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_int64(w, 2, static_cast<sqlite3_int64>(file.size));
      sqlite3_bind_int64(w, 3, file.mtimeNs);
      sqlite3_bind_int(w, 4, kMeasuresVersion);
      const uint32_t counts[] = {
          m.width, m.height,    m.cell,    m.cfa ? 1u : 0u, m.detections,       m.measured,
          m.stars, m.saturated, m.blended, m.edge,          m.crowded ? 1u : 0u};
      int i = 5;
      for (uint32_t c : counts) sqlite3_bind_int64(w, i++, c);
      for (float v : {m.hfr, m.fwhm, m.eccentricity, m.background, m.noise})
        sqlite3_bind_double(w, i++, static_cast<double>(v));
      sqlite3_bind_double(w, i, m.pixelScale);
      code = sqlite3_step(w);
    }
    if (code == SQLITE_DONE) return true;
    if (!damaged(code) || attempt > 0 || !rebuild()) return false;
  }
  return false;
}

FolderMedians storedFolderMedians(MeasureStore& store, const std::string& folder) {
  std::vector<FrameMeasures> known;
  if (DIR* d = ::opendir(folder.c_str())) {
    size_t seen = 0;
    while (const dirent* e = ::readdir(d)) {
      if (++seen > kStandardFiles) break;
      if (e->d_name[0] == '.' ||
          (e->d_type != DT_REG && e->d_type != DT_UNKNOWN && e->d_type != DT_LNK))
        continue;
      FileIdentity id;
      FrameMeasures m;
      if (identifyFile(folder + "/" + e->d_name, id) && store.lookup(id, m))
        known.push_back(std::move(m));
    }
    ::closedir(d);
  }
  std::vector<const FrameMeasures*> frames;
  for (const FrameMeasures& m : known) frames.push_back(&m);
  return folderMedians(frames);
}

bool storedMeasures(MeasureStore& store, const std::string& path, FrameMeasures& measures,
                    FrameQuality& quality) {
  FileIdentity id;
  if (!identifyFile(path, id) || !store.lookup(id, measures)) return false;
  quality = judgeFrame(
      measures, storedFolderMedians(store, std::filesystem::path(id.path).parent_path().string()));
  return true;
}

}  // namespace sv
