// The user's settings: one property-list file that the settings application writes
// and the extensions and the tool read anew for every request.
#pragma once

#include <cstdint>
#include <string>

namespace sv {
struct DecodeOptions;
}

namespace sv::mac {

enum class LabelCorner : int32_t { TopLeft = 0, TopRight = 1, BottomLeft = 2, BottomRight = 3 };
enum class Brightness : int32_t { Darker = 0, Standard = 1, Brighter = 2 };

// Defaults are what a missing or unreadable file gives.
struct Preferences {
  bool autoStretch = true;                             // "AutoStretch"
  bool labelFormat = false;                            // "LabelFormat"
  LabelCorner labelCorner = LabelCorner::BottomRight;  // "LabelCorner", 0..3
  Brightness brightness = Brightness::Standard;        // "Brightness", 0..2
  int32_t cfa = 0;             // "CfaMode": 0 automatic, 1 always colour, 2 always mono
  bool previewDark = true;     // "PreviewDarkBackground"
  bool previewSidebar = true;  // "PreviewSidebar"

  bool operator==(const Preferences&) const = default;
};

// HOME when it is absolute, else the password-database home of the current user when
// that is absolute, else "".
std::string realHome();

// $XDG_CONFIG_HOME (when absolute), else realHome() + "/.config", followed by
// "/org.skyvane.Skyvane.preferences.plist"; "" when no home is known.
std::string preferencesPath();

// Where earlier versions kept the file: under the password-database home, whatever HOME
// and XDG_CONFIG_HOME say.
std::string earlierPreferencesPath();

// The file loadPreferences() reads: chosen, unless it does not exist and no XDG_CONFIG_HOME
// was set, when the earlier file is (settings saved by earlier versions, or seen from a
// sandbox with a HOME of its own, stay in force until the next save). A config home that
// is set is the one place read, so a private one never sees the user's own settings.
std::string preferencesToRead(const std::string& chosen, const std::string& earlier,
                              bool configHomeSet);

// Never fails: defaults for anything missing, unreadable or out of range.
Preferences loadPreferences();

// True when the file was replaced. On false the previous file is untouched
// (a temporary file beside it may be left behind).
bool savePreferences(const Preferences& prefs);

// 0 -> 0.15, 2 -> 0.35, anything else -> 0.25.
float targetBackgroundFor(Brightness brightness);

// Sets stretch.enabled, stretch.targetBackground and cfaMode; nothing else.
void applyPreferences(DecodeOptions& opts, const Preferences& prefs);

// Exposed for testing, and for callers that are handed the file to use: the same
// operations on an explicit path, and the choice realHome() makes from its two inputs
// (either may be null).
std::string realHomeFrom(const char* passwdDir, const char* homeEnv);
std::string configHomeFrom(const char* xdgConfigHome, const std::string& home);
Preferences loadPreferencesFrom(const std::string& path);
bool savePreferencesTo(const std::string& path, const Preferences& prefs);

}  // namespace sv::mac
