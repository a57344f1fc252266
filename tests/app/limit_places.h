// A private set of the places the file managers keep their size limits in: the file managers'
// schemas (compiled from tests/app/schemas), settings in a key file, config folders and a
// folder of stand-in programs, all inside one temporary folder.
#pragma once

#include "app/size_limits.h"
#include "tests/support/temp_dir.h"

namespace sv::test {

struct PrivateLimitPlaces {
  TempDir dir;
  mac::LimitPlaces places;

  PrivateLimitPlaces();
  ~PrivateLimitPlaces();
  PrivateLimitPlaces(const PrivateLimitPlaces&) = delete;
  PrivateLimitPlaces& operator=(const PrivateLimitPlaces&) = delete;

  // A program of that name in the folder of programs: the file manager counts as installed.
  void install(const char* program) const;
  // Schemas of some other program only, as on a system without these file managers.
  void withoutFileManagersSchemas();
};

}  // namespace sv::test
