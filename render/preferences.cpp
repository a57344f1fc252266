#include "render/preferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/decode/decode.h"
#include "core/io/reader.h"
#include "platform/plist.h"
#include "render/home.h"

namespace sv::mac {
namespace {

constexpr const char* kPreferencesFolder = "/.config";
constexpr const char* kPreferencesFile = "/org.skyvane.Skyvane.preferences.plist";
constexpr size_t kMaxPreferencesBytes = 1u << 20;  // the real file is well under 1 KiB

constexpr const char* kAutoStretch = "AutoStretch";
constexpr const char* kLabelFormat = "LabelFormat";
constexpr const char* kLabelCorner = "LabelCorner";
constexpr const char* kBrightness = "Brightness";
constexpr const char* kCfaMode = "CfaMode";
constexpr const char* kPreviewDark = "PreviewDarkBackground";
constexpr const char* kPreviewSidebar = "PreviewSidebar";

// Booleans and integers both count; 0 is false, anything else true.
bool readBool(const platform::PlistDict& dict, const char* key, bool fallback) {
  const platform::PlistEntry* e = dict.find(key);
  if (e == nullptr || e->kind == platform::PlistEntry::Kind::Other) return fallback;
  return e->value != 0;
}

// Tested as unsigned so that negative numbers fall outside the range.
int32_t readRanged(const platform::PlistDict& dict, const char* key, uint64_t max,
                   int32_t fallback) {
  const platform::PlistEntry* e = dict.find(key);
  if (e == nullptr || e->kind == platform::PlistEntry::Kind::Other) return fallback;
  const uint64_t v = static_cast<uint64_t>(e->value);
  return v <= max ? static_cast<int32_t>(v) : fallback;
}

// The decoder's mode for the stored number; anything else is automatic, as it always was.
CfaMode cfaModeFor(int32_t stored) {
  switch (stored) {
    case 1: return CfaMode::DeclaredOrDetected;  // always colour
    case 2: return CfaMode::Never;               // always mono
    default: return CfaMode::Declared;           // automatic
  }
}

// The folder exists on any desktop account, but not always on a fresh one, and a chosen
// XDG_CONFIG_HOME may not exist yet at all.
void ensureParentFolder(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1))
    (void)::mkdir(path.substr(0, slash).c_str(), 0700);  // failure shows as the open failing
}

}  // namespace

std::string realHomeFrom(const char* passwdDir, const char* homeEnv) {
  if (homeEnv != nullptr && homeEnv[0] == '/') return homeEnv;
  if (passwdDir != nullptr && passwdDir[0] == '/') return passwdDir;
  return std::string();
}

std::string realHome() {
  const std::string passwd = passwordHome();
  return realHomeFrom(passwd.empty() ? nullptr : passwd.c_str(), std::getenv("HOME"));
}

std::string configHomeFrom(const char* xdgConfigHome, const std::string& home) {
  // A relative value is invalid and ignored, as the base-directory rules say.
  if (xdgConfigHome != nullptr && xdgConfigHome[0] == '/') return xdgConfigHome;
  return home.empty() ? std::string() : home + kPreferencesFolder;
}

std::string preferencesPath() {
  const std::string config = configHomeFrom(std::getenv("XDG_CONFIG_HOME"), realHome());
  return config.empty() ? std::string() : config + kPreferencesFile;
}

std::string earlierPreferencesPath() {
  const std::string passwd = passwordHome();
  return passwd.empty() ? std::string() : passwd + kPreferencesFolder + kPreferencesFile;
}

std::string preferencesToRead(const std::string& chosen, const std::string& earlier,
                              bool configHomeSet) {
  struct stat st {};
  if (configHomeSet || earlier.empty() || earlier == chosen) return chosen;
  if (::stat(chosen.c_str(), &st) == 0 || errno != ENOENT) return chosen;
  return earlier;
}

Preferences loadPreferences() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  return loadPreferencesFrom(preferencesToRead(preferencesPath(), earlierPreferencesPath(),
                                               xdg != nullptr && xdg[0] == '/'));
}

bool savePreferences(const Preferences& prefs) {
  return savePreferencesTo(preferencesPath(), prefs);
}

Preferences loadPreferencesFrom(const std::string& path) {
  Preferences prefs;
  FileReader file;
  std::vector<char> bytes;
  if (!file.open(path.c_str()) || readWhole(file, kMaxPreferencesBytes, bytes) != Status::Ok)
    return prefs;
  platform::PlistDict dict;
  if (!platform::parsePlist(bytes.data(), bytes.size(), dict)) return prefs;

  const Preferences d;
  prefs.autoStretch = readBool(dict, kAutoStretch, d.autoStretch);
  prefs.labelFormat = readBool(dict, kLabelFormat, d.labelFormat);
  prefs.labelCorner = static_cast<LabelCorner>(
      readRanged(dict, kLabelCorner, 3, static_cast<int32_t>(d.labelCorner)));
  prefs.brightness =
      static_cast<Brightness>(readRanged(dict, kBrightness, 2, static_cast<int32_t>(d.brightness)));
  prefs.cfa = readRanged(dict, kCfaMode, 2, d.cfa);
  prefs.previewDark = readBool(dict, kPreviewDark, d.previewDark);
  prefs.previewSidebar = readBool(dict, kPreviewSidebar, d.previewSidebar);
  return prefs;
}

bool savePreferencesTo(const std::string& path, const Preferences& prefs) {
  platform::PlistDict dict;
  dict.setInteger(kAutoStretch, prefs.autoStretch ? 1 : 0);
  dict.setInteger(kLabelFormat, prefs.labelFormat ? 1 : 0);
  dict.setInteger(kLabelCorner, static_cast<int32_t>(prefs.labelCorner));
  dict.setInteger(kPreviewDark, prefs.previewDark ? 1 : 0);
  dict.setInteger(kPreviewSidebar, prefs.previewSidebar ? 1 : 0);
  dict.setInteger(kBrightness, static_cast<int32_t>(prefs.brightness));
  dict.setInteger(kCfaMode, prefs.cfa);
  std::string xml;
  if (!platform::writeXmlPlist(dict, xml)) return false;

  ensureParentFolder(path);
  const std::string tmp = path + ".tmp";
  // Created private from the start; fchmod below covers a temporary file left by an earlier run.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    ::close(fd);
    return false;
  }
  // The bytes may still sit in the stdio buffer after fwrite: only a successful
  // flush, sync and close prove they reached the file, so only then is it renamed
  // over good settings (a full disk must not leave an empty file in their place).
  bool ok = std::fwrite(xml.data(), 1, xml.size(), f) == xml.size();
  ok = ok && std::fflush(f) == 0;
  ok = ok && ::fsync(fd) == 0;
  ok = ok && ::fchmod(fd, 0600) == 0;
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) return false;
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

float targetBackgroundFor(Brightness brightness) {
  switch (brightness) {
    case Brightness::Darker: return 0.15f;
    case Brightness::Brighter: return 0.35f;
    default: return 0.25f;
  }
}

void applyPreferences(DecodeOptions& opts, const Preferences& prefs) {
  opts.stretch.enabled = prefs.autoStretch;
  opts.stretch.targetBackground = targetBackgroundFor(prefs.brightness);
  opts.cfaMode = cfaModeFor(prefs.cfa);
}

}  // namespace sv::mac
