#include "app/size_limits.h"

#include <gio/gio.h>
#include <glib.h>
#include <unistd.h>

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

namespace sv::mac {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kKiB = 1024;
constexpr uint64_t kSmallestRaise = 1024 * kMiB;  // room for the frames still to come
constexpr uint64_t kGnomeFilesMostMiB = 5000;     // the range its schema allows

struct GObjectUnref {
  void operator()(void* p) const { g_object_unref(p); }
};
struct KeyFileFree {
  void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
using Settings = std::unique_ptr<GSettings, GObjectUnref>;
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

// A GSettings key of a file manager: its schema, and how many bytes one unit is.
struct SettingsKey {
  FileManager manager;
  const char* schema;
  uint64_t unit;
};
constexpr SettingsKey kSettingsKeys[] = {
    {FileManager::GnomeFiles, "org.gnome.nautilus.preferences", kMiB},
    {FileManager::Nemo, "org.nemo.preferences", 1},
    {FileManager::Caja, "org.mate.caja.preferences", 1},
};
constexpr const char* kLimitKey = "thumbnail-limit";

// The settings of schema, or null when that file manager's schema is not installed (or has
// no such key): GSettings would abort on an unknown schema.
Settings settingsOf(const LimitPlaces& places, const char* schema) {
  GSettingsSchemaSource* source =
      places.schemas ? places.schemas : g_settings_schema_source_get_default();
  if (!source) return nullptr;
  GSettingsSchema* found = g_settings_schema_source_lookup(source, schema, TRUE);
  if (!found) return nullptr;
  const bool hasKey = g_settings_schema_has_key(found, kLimitKey);
  Settings s(hasKey ? g_settings_new_full(found, places.backend, nullptr) : nullptr);
  g_settings_schema_unref(found);
  return s;
}

bool hasProgram(const LimitPlaces& places, const char* name) {
  for (const std::string& dir : places.programDirs) {
    const std::string path = dir + "/" + name;
    if (!dir.empty() && access(path.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The user's file if it is there, else the first system one; null when neither is.
KeyFile loadConfig(const LimitPlaces& places, const std::string& relative, bool* fromUser) {
  std::vector<std::string> candidates = {places.configHome + "/" + relative};
  for (const std::string& dir : places.configDirs) candidates.push_back(dir + "/" + relative);
  for (size_t i = 0; i < candidates.size(); ++i) {
    KeyFile k(g_key_file_new());
    if (g_key_file_load_from_file(k.get(), candidates[i].c_str(),
                                  GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS), nullptr)) {
      if (fromUser) *fromUser = i == 0;
      return k;
    }
  }
  return nullptr;
}

uint64_t keyValue(GKeyFile* k, const char* group, const char* key, uint64_t fallback) {
  if (!k || !g_key_file_has_key(k, group, key, nullptr)) return fallback;
  GError* error = nullptr;
  const guint64 v = g_key_file_get_uint64(k, group, key, &error);
  if (error) {
    g_error_free(error);
    return fallback;
  }
  return v;
}

bool saveConfig(const LimitPlaces& places, const std::string& relative, GKeyFile* k,
                std::string& why) {
  const fs::path path = fs::path(places.configHome) / relative;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  GError* error = nullptr;
  if (!g_key_file_save_to_file(k, path.c_str(), &error)) {
    why = "could not write " + path.string() + ": " + (error ? error->message : "");
    if (error) g_error_free(error);
    return false;
  }
  return true;
}

// tumbler draws Skyvane's frames through its gdk-pixbuf plugin when Skyvane's loader is
// installed, else through the thumbnailer entries: each has a limit of its own in bytes.
const char* const kTumblerGroups[] = {"PixbufThumbnailer", "DesktopThumbnailer"};
const char* const kTumblerFile = "tumbler/tumbler.rc";
// libfm's (PCManFM's) limit is in KiB, 2048 when not set.
const char* const kLibfmFile = "libfm/libfm.conf";
constexpr uint64_t kLibfmDefaultKiB = 2048;

uint64_t tumblerLimit(const LimitPlaces& places) {
  const KeyFile k = loadConfig(places, kTumblerFile, nullptr);
  uint64_t smallest = 0;
  for (const char* group : kTumblerGroups) {
    const uint64_t v = keyValue(k.get(), group, "MaxFileSize", 0);
    if (v != 0 && (smallest == 0 || v < smallest)) smallest = v;
  }
  return smallest;
}

uint64_t libfmLimit(const LimitPlaces& places) {
  const KeyFile k = loadConfig(places, kLibfmFile, nullptr);
  return keyValue(k.get(), "config", "thumbnail_max", kLibfmDefaultKiB) * kKiB;
}

uint64_t ceilDiv(uint64_t a, uint64_t b) {
  return a / b + (a % b != 0);
}

bool raiseSettingsKey(const LimitPlaces& places, const SettingsKey& key, uint64_t atLeast,
                      std::string& why) {
  const Settings s = settingsOf(places, key.schema);
  if (!s) return true;
  const uint64_t current = g_settings_get_uint64(s.get(), kLimitKey);
  uint64_t wanted = ceilDiv(atLeast, key.unit);
  if (key.manager == FileManager::GnomeFiles) wanted = std::min(wanted, kGnomeFilesMostMiB);
  if (current >= wanted) return true;
  if (!g_settings_set_uint64(s.get(), kLimitKey, wanted)) {
    why = std::string("could not change ") + key.schema + " " + kLimitKey;
    return false;
  }
  g_settings_sync();
  return true;
}

bool raiseTumbler(const LimitPlaces& places, uint64_t atLeast, std::string& why) {
  KeyFile k = loadConfig(places, kTumblerFile, nullptr);
  if (!k) k.reset(g_key_file_new());
  bool changed = false;
  for (const char* group : kTumblerGroups) {
    const uint64_t v = keyValue(k.get(), group, "MaxFileSize", 0);
    if (v == 0 || v >= atLeast) continue;
    g_key_file_set_uint64(k.get(), group, "MaxFileSize", atLeast);
    changed = true;
  }
  // Written whole, the system's file taken as the start: tumbler reads one file.
  return !changed || saveConfig(places, kTumblerFile, k.get(), why);
}

bool raiseLibfm(const LimitPlaces& places, uint64_t atLeast, std::string& why) {
  KeyFile k = loadConfig(places, kLibfmFile, nullptr);
  if (!k) k.reset(g_key_file_new());
  const uint64_t current = keyValue(k.get(), "config", "thumbnail_max", kLibfmDefaultKiB);
  const uint64_t wanted = ceilDiv(atLeast, kKiB);
  if (current >= wanted) return true;
  g_key_file_set_uint64(k.get(), "config", "thumbnail_max", wanted);
  return saveConfig(places, kLibfmFile, k.get(), why);
}

std::vector<std::string> splitList(const char* value) {
  std::vector<std::string> out;
  if (!value) return out;
  std::string item;
  for (const char* p = value;; ++p) {
    if (*p == ':' || *p == '\0') {
      if (!item.empty()) out.push_back(item);
      item.clear();
      if (*p == '\0') break;
    } else {
      item += *p;
    }
  }
  return out;
}

// Frame kinds the thumbnailer draws, by the ends of their names (lower case).
bool isFrameName(std::string name) {
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static const char* const kEnds[] = {".xisf",   ".fits", ".fit",     ".fts",    ".fz",
                                      ".lmproj", ".ser",  ".fits.gz", ".fit.gz", ".fts.gz"};
  for (const char* end : kEnds) {
    const std::string e(end);
    if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0)
      return true;
  }
  return false;
}

}  // namespace

LimitPlaces LimitPlaces::fromEnvironment() {
  LimitPlaces p;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (config && config[0] == '/')
    p.configHome = config;
  else if (home && home[0] == '/')
    p.configHome = std::string(home) + "/.config";
  p.configDirs = splitList(std::getenv("XDG_CONFIG_DIRS"));
  if (p.configDirs.empty()) p.configDirs = {"/etc/xdg"};
  p.programDirs = splitList(std::getenv("PATH"));
  return p;
}

std::vector<SizeLimit> readSizeLimits(const LimitPlaces& places) {
  std::vector<SizeLimit> limits;
  const char* const names[] = {"GNOME Files", "Nemo", "Caja"};
  for (size_t i = 0; i < std::size(kSettingsKeys); ++i) {
    SizeLimit l{kSettingsKeys[i].manager, names[i]};
    if (const Settings s = settingsOf(places, kSettingsKeys[i].schema)) {
      l.installed = true;
      l.bytes = g_settings_get_uint64(s.get(), kLimitKey) * kSettingsKeys[i].unit;
    }
    limits.push_back(l);
  }
  SizeLimit thunar{FileManager::Thunar, "Thunar"};
  thunar.installed = hasProgram(places, "thunar");
  thunar.bytes = tumblerLimit(places);
  limits.push_back(thunar);
  SizeLimit pcmanfm{FileManager::PcManFm, "PCManFM"};
  pcmanfm.installed = hasProgram(places, "pcmanfm");
  pcmanfm.bytes = libfmLimit(places);
  limits.push_back(pcmanfm);
  // Skyvane's KIO plugin declares that Dolphin's preview size limit does not apply to it.
  SizeLimit dolphin{FileManager::Dolphin, "Dolphin"};
  dolphin.installed = hasProgram(places, "dolphin");
  dolphin.applies = false;
  limits.push_back(dolphin);
  return limits;
}

bool raiseSizeLimits(const LimitPlaces& places, uint64_t atLeast, std::string& why) {
  bool ok = true;
  for (const SettingsKey& key : kSettingsKeys)
    ok = raiseSettingsKey(places, key, atLeast, why) && ok;
  if (hasProgram(places, "thunar")) ok = raiseTumbler(places, atLeast, why) && ok;
  if (hasProgram(places, "pcmanfm")) ok = raiseLibfm(places, atLeast, why) && ok;
  return ok;
}

std::vector<uint64_t> frameSizes(const std::string& root, size_t maxEntries) {
  std::vector<uint64_t> sizes;
  std::error_code ec;
  size_t seen = 0;
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::end(it) && seen < maxEntries; it.increment(ec), ++seen) {
    const std::string name = it->path().filename().string();
    std::error_code typeError;
    if (it->is_directory(typeError)) {
      if (name.size() > 1 && name[0] == '.') it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(typeError) || !isFrameName(name)) continue;
    const uintmax_t size = it->file_size(typeError);
    if (!typeError) sizes.push_back(size);
  }
  return sizes;
}

size_t framesOverLimit(const std::vector<uint64_t>& sizes, const SizeLimit& limit) {
  if (!limit.applies || limit.bytes == 0) return 0;
  return static_cast<size_t>(
      std::count_if(sizes.begin(), sizes.end(), [&](uint64_t s) { return s > limit.bytes; }));
}

uint64_t limitFor(const std::vector<uint64_t>& sizes) {
  uint64_t largest = kSmallestRaise;
  for (uint64_t s : sizes) largest = std::max(largest, s);
  return ceilDiv(largest, kMiB) * kMiB;
}

std::string limitText(uint64_t bytes) {
  if (bytes == 0) return "no limit";
  char text[64];
  if (bytes < 1024 * kMiB) {
    const double mib = static_cast<double>(bytes) / static_cast<double>(kMiB);
    std::snprintf(
        text, sizeof text,
        mib < 10 && mib != static_cast<double>(static_cast<uint64_t>(mib)) ? "%.1f MB" : "%.0f MB",
        mib);
  } else {
    std::snprintf(text, sizeof text, "%.1f GB",
                  static_cast<double>(bytes) / static_cast<double>(1024 * kMiB));
  }
  return text;
}

}  // namespace sv::mac
