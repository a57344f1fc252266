// The header read of one file on one of GLib's worker threads, for the file managers'
// modules, which run inside the window's process: the window's thread starts it and gets the
// answer in its own main loop, so a slow disk never holds the window.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>
#include <utility>

#include "core/details/rows.h"

namespace sv::plugins {

// What a worker found, for the main thread to hand to the file manager.
struct Found {
  FileDetails details;
  bool ok = false;
};

// Starts the bounded header read of path on a worker; done runs on the thread whose main
// context is the default one, with the task as its result.
inline void startRead(std::string path, GCancellable* cancellable, GAsyncReadyCallback done,
                      gpointer doneData) {
  GTask* task = g_task_new(nullptr, cancellable, done, doneData);
  g_task_set_task_data(task, new std::string(std::move(path)),
                       [](gpointer p) { delete static_cast<std::string*>(p); });
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer taskData, GCancellable*) {
    auto found = std::make_unique<Found>();
    found->ok = readFileDetails(static_cast<const std::string*>(taskData)->c_str(),
                                found->details) == Status::Ok;
    g_task_return_pointer(t, found.release(), [](gpointer p) { delete static_cast<Found*>(p); });
  });
  g_object_unref(task);
}

// The answer of a task startRead made; null when it gave none.
inline std::unique_ptr<Found> takeFound(GAsyncResult* result) {
  return std::unique_ptr<Found>(
      static_cast<Found*>(g_task_propagate_pointer(reinterpret_cast<GTask*>(result), nullptr)));
}

// A local path, or empty for a file reached through another scheme (a phone, a network
// share through GVfs): those are not read.
inline std::string localPath(GFile* location) {
  if (!location) return std::string();
  char* path = g_file_get_path(location);
  std::string out = path ? path : "";
  g_free(path);
  return out;
}

}  // namespace sv::plugins
