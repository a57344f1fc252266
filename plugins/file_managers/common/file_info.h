// What every file manager's module asks of the host's file objects, written once over the
// host's two calls: whether a file is a frame of a kind Skyvane reads (the kinds of the
// freedesktop thumbnailer entry, which the module's build writes to skyvane_mime.h), and
// the local path to read it at.
#pragma once

#include <gio/gio.h>

#include <string>

#include "plugins/file_managers/common/details_task.h"
#include "skyvane_mime.h"

// A module's entry points, which its host looks up by name.
#define SV_EXPORT extern "C" __attribute__((visibility("default")))

namespace sv::plugins {

template <typename File, GFile* (*location)(File*), gboolean (*isA)(File*, const char*)>
struct FileCalls {
  static bool isFrame(File* file) {
    for (const char* mime : {SV_MIME_LIST})
      if (isA(file, mime)) return true;
    return false;
  }

  static std::string localPath(File* file) {
    GFile* at = location(file);
    std::string path = sv::plugins::localPath(at);
    if (at) g_object_unref(at);
    return path;
  }

  // The path of the one frame of a selection, for a properties page; empty for a selection
  // of several, a file of another kind or one that is not local: those get no page.
  static std::string selectedFrame(GList* files) {
    if (!files || files->next) return std::string();
    File* file = static_cast<File*>(files->data);
    return isFrame(file) ? localPath(file) : std::string();
  }
};

}  // namespace sv::plugins
