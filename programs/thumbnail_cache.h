// Where the freedesktop thumbnail cache lives, for the programs that fill and clear it.
#pragma once

#include <cstdlib>
#include <string>

#include "render/home.h"

namespace sv::hosts {

// XDG_CACHE_HOME/thumbnails when it is absolute (relative values are invalid and ignored),
// else HOME/.cache/thumbnails, else under the password-database home; "" when nothing is
// known.
inline std::string thumbnailCacheFolder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/thumbnails";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache/thumbnails";
  const std::string passwd = sv::mac::passwordHome();
  return passwd.empty() ? std::string() : passwd + "/.cache/thumbnails";
}

}  // namespace sv::hosts
