// The installed programs read the user's real settings, which shape their pictures: tests
// that check a picture's levels, or compare it with one drawn with default settings, hold
// only when those settings are the defaults.
#pragma once

#include "render/preferences.h"

namespace sv::test {

inline bool userPrefsAreDefaults() {
  const sv::mac::Preferences p = sv::mac::loadPreferences();
  const sv::mac::Preferences d;
  return p.autoStretch == d.autoStretch && p.labelFormat == d.labelFormat &&
         p.brightness == d.brightness && p.cfa == d.cfa;
}

}  // namespace sv::test
