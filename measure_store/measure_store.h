// Frames' measures kept between runs, so that a folder is measured once: one SQLite database
// in the user's cache ($XDG_CACHE_HOME/skyvane/measures.sqlite3, else ~/.cache/skyvane/), in
// WAL mode with a busy timeout so that the file managers and skyvane-measure can write at
// once, readable by its owner alone (0600, the folder 0700). A file is known by its path,
// size and modification time, and by the version of the measures that produced the entry;
// anything else is measured again. A database that is damaged, or not a database, is
// replaced by an empty one without a word. Nothing is written beside the user's files.
#pragma once

#include <cstdint>
#include <string>

#include "core/measure/flags.h"
#include "core/measure/measure.h"
#include "core/measure/rows.h"

struct sqlite3;

namespace sv {

// Raised whenever the measures change what they report for the same pixels.
// 2: a SER capture is measured on its sharpest sampled frame, no longer the middle one.
constexpr int kMeasuresVersion = 2;

// What identifies a file's content without reading it.
struct FileIdentity {
  std::string path;  // absolute, as the caller names it
  uint64_t size = 0;
  int64_t mtimeNs = 0;  // nanoseconds since the epoch
};

// stat of path (following links): false when it is not a regular file. The path is made
// absolute against the current folder, without resolving links.
bool identifyFile(const std::string& path, FileIdentity& out);

// $XDG_CACHE_HOME/skyvane/measures.sqlite3 when XDG_CACHE_HOME is an absolute path, else
// $HOME/.cache/skyvane/measures.sqlite3 (the password database's home without HOME); ""
// when neither is known.
std::string defaultMeasureStorePath();

class MeasureStore {
 public:
  MeasureStore() = default;
  ~MeasureStore();
  MeasureStore(const MeasureStore&) = delete;
  MeasureStore& operator=(const MeasureStore&) = delete;

  // Opens or creates the database at path (its folder too); false when it cannot be had.
  bool open(const std::string& path);
  // Opens the database at path only to read it, for a program that shows what others
  // measured: nothing is made when it is not there, and a damaged one is left for a writer
  // to rebuild. store() then refuses.
  bool openExisting(const std::string& path);
  void close();
  bool isOpen() const { return db_ != nullptr; }

  // The stored measures of the file, when its identity and the measures' version match.
  // The star list is not kept: out.starList is left empty.
  bool lookup(const FileIdentity& file, FrameMeasures& out);
  // Stores (or replaces) the file's measures; false when the database refuses.
  bool store(const FileIdentity& file, const FrameMeasures& m);

 private:
  int openDatabase();  // an SQLite result code
  bool rebuild();
  bool damaged(int code) const;

  std::string path_;
  sqlite3* db_ = nullptr;
  bool readOnly_ = false;
};

// The most entries of a folder looked at for its standard.
inline constexpr size_t kStandardFiles = 10000;

// The folder's standard from the measures stored for the files in it now: each file by its
// current identity, so a frame changed or removed since it was measured does not count.
FolderMedians storedFolderMedians(MeasureStore& store, const std::string& folder);

// What the store holds of the file at path as it is now: its measures, and how its folder's
// stored frames judge it. false when the file has changed since, or was never measured.
bool storedMeasures(MeasureStore& store, const std::string& path, FrameMeasures& measures,
                    FrameQuality& quality);

}  // namespace sv
