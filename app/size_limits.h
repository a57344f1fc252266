// The file managers' own size limits for thumbnails: a frame larger than its file manager's
// limit never reaches Skyvane's thumbnailer and keeps a generic icon. Reads each installed
// file manager's limit where it keeps it, counts the user's frames above it, and raises the
// limits for this user only when asked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct _GSettingsSchemaSource GSettingsSchemaSource;
typedef struct _GSettingsBackend GSettingsBackend;

namespace sv::mac {

enum class FileManager { GnomeFiles, Nemo, Caja, Thunar, PcManFm, PcManFmQt, Dolphin };

struct SizeLimit {
  FileManager manager;
  const char* name;        // "GNOME Files", …
  bool installed = false;  // the file manager's settings or program are there
  bool applies = true;     // false: the limit does not reach Skyvane's thumbnails
  uint64_t bytes = 0;      // files above it get no thumbnail; 0: no limit
};

// Where the limits are kept: the user's and the system's config folders, the folders
// programs are found in (also where xfconf-query, which changes Thunar's settings, is looked
// for), and GSettings (null: the system's schemas and the user's settings).
struct LimitPlaces {
  std::string configHome;
  std::vector<std::string> configDirs;
  std::vector<std::string> programDirs;
  GSettingsSchemaSource* schemas = nullptr;
  GSettingsBackend* backend = nullptr;

  // $XDG_CONFIG_HOME (else ~/.config), $XDG_CONFIG_DIRS (else /etc/xdg), $PATH.
  static LimitPlaces fromEnvironment();
};

// One entry for each file manager, in a fixed order; installed or not.
std::vector<SizeLimit> readSizeLimits(const LimitPlaces& places);

// Raises every installed file manager's limit that is below atLeast to atLeast (GNOME Files
// takes no more than 5000 MiB, PCManFM-Qt 1024 MiB: what their preferences can show), in the
// user's own settings; a limit already high enough, or none, is left as it is. A user's file
// that cannot be read is left alone rather than replaced. False, with why, when one could not
// be written.
bool raiseSizeLimits(const LimitPlaces& places, uint64_t atLeast, std::string& why);

// Sizes of the frames Skyvane draws (by their names' extensions) under root and its
// folders, hidden folders left out, after looking at no more than maxEntries entries.
std::vector<uint64_t> frameSizes(const std::string& root, size_t maxEntries);

// How many of sizes the limit keeps from being thumbnailed.
size_t framesOverLimit(const std::vector<uint64_t>& sizes, const SizeLimit& limit);

// The limit that lets every one of sizes through: the largest, and at least 1 GiB, in
// whole MiB.
uint64_t limitFor(const std::vector<uint64_t>& sizes);

// "50 MB", "1.5 GB", "no limit".
std::string limitText(uint64_t bytes);

}  // namespace sv::mac
