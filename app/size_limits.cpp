#include "app/size_limits.h"

#include <gio/gio.h>
#include <glib.h>
#include <unistd.h>

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

std::string programPath(const LimitPlaces& places, const char* name) {
  for (const std::string& dir : places.programDirs) {
    const std::string path = dir + "/" + name;
    if (!dir.empty() && access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

bool hasProgram(const LimitPlaces& places, const char* name) {
  return !programPath(places, name).empty();
}

// A key file read from where its program looks: keys null when there is none to read.
struct Config {
  KeyFile keys;
  std::string unreadable;  // the user's own file is there but could not be read: why
};

Config loadKeyFile(const std::string& path) {
  Config c;
  KeyFile k(g_key_file_new());
  GError* error = nullptr;
  if (g_key_file_load_from_file(k.get(), path.c_str(), GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS),
                                &error)) {
    c.keys = std::move(k);
  } else if (access(path.c_str(), F_OK) == 0) {
    c.unreadable = path + ": " + (error ? error->message : "unreadable");
  }
  if (error) g_error_free(error);
  return c;
}

// The user's file if it is there, else the first system one that is.
Config loadConfig(const LimitPlaces& places, const std::string& relative) {
  Config user = loadKeyFile(places.configHome + "/" + relative);
  if (user.keys) return user;
  for (const std::string& dir : places.configDirs) {
    Config system = loadKeyFile(dir + "/" + relative);
    if (system.keys) {
      system.unreadable = user.unreadable;
      return system;
    }
  }
  return user;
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

int64_t keyInt(GKeyFile* k, const char* group, const char* key, int64_t fallback) {
  if (!k || !g_key_file_has_key(k, group, key, nullptr)) return fallback;
  GError* error = nullptr;
  const gint64 v = g_key_file_get_int64(k, group, key, &error);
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

// The smaller of two limits, 0 being none.
uint64_t smallerLimit(uint64_t a, uint64_t b) {
  return a == 0 ? b : b == 0 ? a : std::min(a, b);
}

uint64_t tumblerLimit(const LimitPlaces& places) {
  const Config c = loadConfig(places, kTumblerFile);
  uint64_t smallest = 0;
  for (const char* group : kTumblerGroups)
    smallest = smallerLimit(smallest, keyValue(c.keys.get(), group, "MaxFileSize", 0));
  return smallest;
}

uint64_t libfmLimit(const LimitPlaces& places) {
  const Config c = loadConfig(places, kLibfmFile);
  return keyValue(c.keys.get(), "config", "thumbnail_max", kLibfmDefaultKiB) * kKiB;
}

// Thunar 4.18 and later skip files above a limit of their own before asking tumbler: the
// thunar channel's misc-thumbnail-max-file-size (bytes, 0: none, the default), kept by
// xfconfd in the user's channel file over the system's.
const char* const kThunarChannelFile = "xfce4/xfconf/xfce-perchannel-xml/thunar.xml";
const char* const kThunarLimitProperty = "misc-thumbnail-max-file-size";

struct ChannelSearch {
  const char* property;
  int depth = 0;
  bool found = false;
  uint64_t value = 0;
};

void channelElement(GMarkupParseContext*, const gchar* element, const gchar** names,
                    const gchar** values, gpointer data, GError**) {
  auto* search = static_cast<ChannelSearch*>(data);
  // The channel's own properties only: depth 1 under <channel>.
  if (++search->depth != 2 || std::strcmp(element, "property") != 0) return;
  const char* name = nullptr;
  const char* value = nullptr;
  for (size_t i = 0; names[i]; ++i) {
    if (std::strcmp(names[i], "name") == 0) name = values[i];
    if (std::strcmp(names[i], "value") == 0) value = values[i];
  }
  guint64 v = 0;
  if (name && value && std::strcmp(name, search->property) == 0 &&
      g_ascii_string_to_unsigned(value, 10, 0, G_MAXUINT64, &v, nullptr)) {
    search->found = true;
    search->value = v;
  }
}

void channelElementEnd(GMarkupParseContext*, const gchar*, gpointer data, GError**) {
  --static_cast<ChannelSearch*>(data)->depth;
}

// A property of an xfconf channel file; false when the file or the property is not there.
bool channelValue(const std::string& path, const char* property, uint64_t& value) {
  gchar* text = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &text, &length, nullptr)) return false;
  static const GMarkupParser kParser = {channelElement, channelElementEnd, nullptr, nullptr,
                                        nullptr};
  ChannelSearch search{property};
  GMarkupParseContext* context =
      g_markup_parse_context_new(&kParser, GMarkupParseFlags(0), &search, nullptr);
  const bool parsed = g_markup_parse_context_parse(context, text, gssize(length), nullptr) &&
                      g_markup_parse_context_end_parse(context, nullptr);
  g_markup_parse_context_free(context);
  g_free(text);
  if (!parsed || !search.found) return false;
  value = search.value;
  return true;
}

// Runs xfconf-query with args after the channel's name; its output, false when it fails.
bool askXfconf(const std::string& query, std::vector<std::string> args, std::string& out,
               std::string& why) {
  args.insert(args.begin(), {query, "-c", "thunar", "-p", std::string("/") + kThunarLimitProperty});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  gchar* text = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const bool ok = g_spawn_sync(nullptr, argv.data(), nullptr, GSpawnFlags(0), nullptr, nullptr,
                               &text, &err, &status, &error) &&
                  g_spawn_check_wait_status(status, nullptr);
  if (ok) {
    out = text ? text : "";
  } else {
    why = error ? error->message : err && err[0] ? g_strstrip(err) : "it failed";
  }
  if (error) g_error_free(error);
  g_free(text);
  g_free(err);
  return ok;
}

uint64_t thunarOwnLimit(const LimitPlaces& places) {
  uint64_t v = 0;
  // xfconfd keeps what was set in memory and writes its files later: ask it first.
  if (const std::string query = programPath(places, "xfconf-query"); !query.empty()) {
    std::string out, why;
    guint64 asked = 0;
    if (askXfconf(query, {}, out, why) &&
        g_ascii_string_to_unsigned(g_strstrip(out.data()), 10, 0, G_MAXUINT64, &asked, nullptr))
      return asked;
  }
  if (channelValue(places.configHome + "/" + kThunarChannelFile, kThunarLimitProperty, v)) return v;
  for (const std::string& dir : places.configDirs)
    if (channelValue(dir + "/" + kThunarChannelFile, kThunarLimitProperty, v)) return v;
  return 0;
}

// PCManFM-Qt keeps a settings.conf per profile ("default", or "lxqt" in LXQt's session) in
// ~/.config/pcmanfm-qt/PROFILE/, or, when the user has no such folder, in the first system
// folder that has it. Two limits in KiB: MaxThumbnailFileSize (4096 when not set) for the
// pictures it reads itself through Qt's image plugins, FITS and XISF among them once Skyvane's
// Qt plugin is installed, and MaxExternalThumbnailFileSize (negative, the default: none) for
// the thumbnailer entries. Its preferences show the first up to 1024 MiB, the second up to 2048.
const char* const kPcManFmQtDir = "pcmanfm-qt";
const char* const kPcManFmQtGroup = "Thumbnail";
const char* const kPcManFmQtOwnKey = "MaxThumbnailFileSize";
const char* const kPcManFmQtExternalKey = "MaxExternalThumbnailFileSize";
constexpr int64_t kPcManFmQtOwnDefaultKiB = 4096;
constexpr int64_t kPcManFmQtOwnMostKiB = 1024 * 1024;
constexpr int64_t kPcManFmQtExternalMostKiB = 2048 * 1024;

std::vector<std::string> pcManFmQtProfiles(const LimitPlaces& places) {
  std::vector<std::string> profiles = {"default"};
  std::vector<std::string> roots = {places.configHome};
  roots.insert(roots.end(), places.configDirs.begin(), places.configDirs.end());
  for (const std::string& root : roots) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(root) / kPcManFmQtDir, ec)) {
      std::error_code typeError;
      const std::string name = e.path().filename().string();
      if (e.is_directory(typeError) &&
          std::find(profiles.begin(), profiles.end(), name) == profiles.end())
        profiles.push_back(name);
    }
  }
  return profiles;
}

// The profile's settings as PCManFM-Qt reads them: the user's folder decides, even empty.
Config pcManFmQtSettings(const LimitPlaces& places, const std::string& profile) {
  const std::string relative = std::string(kPcManFmQtDir) + "/" + profile;
  std::error_code ec;
  if (fs::is_directory(places.configHome + "/" + relative, ec))
    return loadKeyFile(places.configHome + "/" + relative + "/settings.conf");
  for (const std::string& dir : places.configDirs)
    if (fs::is_directory(dir + "/" + relative, ec))
      return loadKeyFile(dir + "/" + relative + "/settings.conf");
  return {};
}

// A limit of n KiB in bytes; PCManFM-Qt skips every file above 0 KiB, so 0 is one byte here.
uint64_t pcManFmQtBytes(int64_t kib) {
  return kib <= 0 ? 1 : static_cast<uint64_t>(kib) * kKiB;
}

uint64_t pcManFmQtLimit(const LimitPlaces& places) {
  uint64_t smallest = 0;
  for (const std::string& profile : pcManFmQtProfiles(places)) {
    const Config c = pcManFmQtSettings(places, profile);
    GKeyFile* k = c.keys.get();
    const int64_t own = keyInt(k, kPcManFmQtGroup, kPcManFmQtOwnKey, kPcManFmQtOwnDefaultKiB);
    const int64_t external = keyInt(k, kPcManFmQtGroup, kPcManFmQtExternalKey, -1);
    uint64_t limit = pcManFmQtBytes(own);
    if (external >= 0) limit = std::min(limit, pcManFmQtBytes(external));
    smallest = smallerLimit(smallest, limit);
  }
  return smallest;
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

// A user's file that is there but unreadable stays as it is: written anew, it would lose
// whatever else the user set in it.
bool readableForWriting(const Config& c, std::string& why) {
  if (c.unreadable.empty()) return true;
  why = "could not read " + c.unreadable;
  return false;
}

bool raiseTumbler(const LimitPlaces& places, uint64_t atLeast, std::string& why) {
  Config c = loadConfig(places, kTumblerFile);
  if (!readableForWriting(c, why)) return false;
  KeyFile k = c.keys ? std::move(c.keys) : KeyFile(g_key_file_new());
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
  Config c = loadConfig(places, kLibfmFile);
  if (!readableForWriting(c, why)) return false;
  KeyFile k = c.keys ? std::move(c.keys) : KeyFile(g_key_file_new());
  const uint64_t current = keyValue(k.get(), "config", "thumbnail_max", kLibfmDefaultKiB);
  const uint64_t wanted = ceilDiv(atLeast, kKiB);
  if (current >= wanted) return true;
  g_key_file_set_uint64(k.get(), "config", "thumbnail_max", wanted);
  return saveConfig(places, kLibfmFile, k.get(), why);
}

// Through xfconf-query, so that a running xfconfd (which owns the channel file and writes it
// whole) takes the change instead of overwriting it.
bool raiseThunarOwn(const LimitPlaces& places, uint64_t atLeast, std::string& why) {
  const uint64_t current = thunarOwnLimit(places);
  if (current == 0 || current >= atLeast) return true;
  const std::string query = programPath(places, "xfconf-query");
  if (query.empty()) {
    why = std::string("xfconf-query is missing: Thunar's own limit (") + kThunarLimitProperty +
          ") could not be raised";
    return false;
  }
  std::string out, failure;
  if (!askXfconf(query, {"-n", "-t", "uint64", "-s", std::to_string(atLeast)}, out, failure)) {
    why = std::string("xfconf-query could not raise Thunar's /") + kThunarLimitProperty + ": " +
          failure;
    return false;
  }
  return true;
}

bool raisePcManFmQt(const LimitPlaces& places, uint64_t atLeast, std::string& why) {
  const int64_t wanted =
      static_cast<int64_t>(std::min<uint64_t>(ceilDiv(atLeast, kKiB), INT64_MAX));
  bool ok = true;
  for (const std::string& profile : pcManFmQtProfiles(places)) {
    Config c = pcManFmQtSettings(places, profile);
    if (!readableForWriting(c, why)) {
      ok = false;
      continue;
    }
    KeyFile k = c.keys ? std::move(c.keys) : KeyFile(g_key_file_new());
    bool changed = false;
    const int64_t own = keyInt(k.get(), kPcManFmQtGroup, kPcManFmQtOwnKey, kPcManFmQtOwnDefaultKiB);
    if (own < std::min(wanted, kPcManFmQtOwnMostKiB)) {
      g_key_file_set_int64(k.get(), kPcManFmQtGroup, kPcManFmQtOwnKey,
                           std::min(wanted, kPcManFmQtOwnMostKiB));
      changed = true;
    }
    const int64_t external = keyInt(k.get(), kPcManFmQtGroup, kPcManFmQtExternalKey, -1);
    if (external >= 0 && external < std::min(wanted, kPcManFmQtExternalMostKiB)) {
      g_key_file_set_int64(k.get(), kPcManFmQtGroup, kPcManFmQtExternalKey,
                           std::min(wanted, kPcManFmQtExternalMostKiB));
      changed = true;
    }
    const std::string relative = std::string(kPcManFmQtDir) + "/" + profile + "/settings.conf";
    if (changed) ok = saveConfig(places, relative, k.get(), why) && ok;
  }
  return ok;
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
  // Only then is xfconfd asked: the question starts it.
  thunar.bytes = tumblerLimit(places);
  if (thunar.installed) thunar.bytes = smallerLimit(thunar.bytes, thunarOwnLimit(places));
  limits.push_back(thunar);
  SizeLimit pcmanfm{FileManager::PcManFm, "PCManFM"};
  pcmanfm.installed = hasProgram(places, "pcmanfm");
  pcmanfm.bytes = libfmLimit(places);
  limits.push_back(pcmanfm);
  SizeLimit pcmanfmQt{FileManager::PcManFmQt, "PCManFM-Qt"};
  pcmanfmQt.installed = hasProgram(places, "pcmanfm-qt");
  pcmanfmQt.bytes = pcManFmQtLimit(places);
  limits.push_back(pcmanfmQt);
  // Skyvane's KIO plugin declares that Dolphin's preview size limit (kdeglobals'
  // [PreviewSettings] MaximumSize) does not apply to it: KIO's preview job keeps it only for
  // plugins without IgnoreMaximumSize. Folders on network mounts get MaximumRemoteSize, which
  // no plugin can lift.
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
  if (hasProgram(places, "thunar")) {
    ok = raiseTumbler(places, atLeast, why) && ok;
    ok = raiseThunarOwn(places, atLeast, why) && ok;
  }
  if (hasProgram(places, "pcmanfm")) ok = raiseLibfm(places, atLeast, why) && ok;
  if (hasProgram(places, "pcmanfm-qt")) ok = raisePcManFmQt(places, atLeast, why) && ok;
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
