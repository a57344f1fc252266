// GIO's headers name a field "signals", which Qt defines as a macro: kept apart from Qt's.
#include "tests/app/limit_places.h"

#include <gio/gio.h>
#include <sys/stat.h>

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>

#include <filesystem>
#include <string>

namespace sv::test {

PrivateLimitPlaces::PrivateLimitPlaces() {
  for (const char* sub : {"config-home", "etc", "bin", "home"})
    std::filesystem::create_directories(dir / sub);
  places.configHome = dir / "config-home";
  places.configDirs = {dir / "etc"};
  places.programDirs = {dir / "bin"};
  // The null parent keeps the machine's own installed schemas out of every lookup. A folder
  // without compiled schemas gives null, with no error text, so tests assert on the pointer first.
  places.schemas =
      g_settings_schema_source_new_from_directory(SV_TEST_SCHEMA_DIR, nullptr, TRUE, nullptr);
  // Settings are kept under the root path "/" in this file, which does not exist until a first key
  // is written.
  places.backend = g_keyfile_settings_backend_new((dir / "settings.keyfile").c_str(), "/", nullptr);
}

PrivateLimitPlaces::~PrivateLimitPlaces() {
  // Members are destroyed after this body, so both references are dropped while dir still exists.
  if (places.schemas) g_settings_schema_source_unref(places.schemas);
  if (places.backend) g_object_unref(places.backend);
}

void PrivateLimitPlaces::install(const char* program) const {
  const std::string path = dir / (std::string("bin/") + program);
  writeFile(path, std::string("#!/bin/sh\n"));
  chmod(path.c_str(), 0755);
}

void PrivateLimitPlaces::withoutFileManagersSchemas() {
  // The old reference goes before the pointer is overwritten; the destructor then releases only
  // the new one.
  if (places.schemas) g_settings_schema_source_unref(places.schemas);
  places.schemas = g_settings_schema_source_new_from_directory(SV_TEST_NO_FILE_MANAGER_SCHEMA_DIR,
                                                               nullptr, TRUE, nullptr);
}

}  // namespace sv::test
