// Linked into every test program: the settings it and the programs it starts read come from
// a config home of the build's that holds none, never from the developer's own, and what
// they cache goes to the build's cache home. A home given from outside (a test that wants
// one of its own) is kept.
#include <cstdlib>

namespace {

const bool kConfigHomeSet = [] {
  return ::setenv("XDG_CONFIG_HOME", SV_TEST_CONFIG_HOME, 0) == 0 &&
         ::setenv("XDG_CACHE_HOME", SV_TEST_CACHE_HOME, 0) == 0;
}();

}  // namespace
