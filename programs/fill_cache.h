// skyvane-thumbnailer --fill-cache: the freedesktop thumbnails of every image in some
// folders, made at once on all cores, so that a file manager opening them finds every
// thumbnail ready.
#pragma once

#include <cstdint>
#include <string>

namespace sv::hosts {

// args are the arguments after --fill-cache: [--jobs N] [--sizes normal,large,...]
// [--recursive] DIR...  Returns the exit status: 0 when every file Skyvane reads has its
// entries, 1 when some could not be written or a folder could not be listed, 2 for a
// usage error.
int fillCacheMain(int argc, char** argv);

// Exposed for testing.
// file:// URI of an absolute path, escaped as GLib escapes it (the cache names depend on it).
std::string fileUri(const std::string& absolutePath);

}  // namespace sv::hosts
