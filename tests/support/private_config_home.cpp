// Linked into every test program: the settings it and the programs it starts read come from
// a config home of the build's that holds none, never from the developer's own. A config
// home given from outside (a test that wants one of its own) is kept.
#include <cstdlib>

namespace {

const bool kConfigHomeSet = [] {
  return ::setenv("XDG_CONFIG_HOME", SV_TEST_CONFIG_HOME, 0) == 0;
}();

}  // namespace
