// Whether this kernel offers Landlock, asked of the kernel itself rather than of the code
// under test, so that tests of the confinement skip only where it cannot be had.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

namespace sv::test {

inline bool kernelHasLandlock() {
  return syscall(SYS_landlock_create_ruleset, nullptr, 0, 1 /* LANDLOCK_CREATE_RULESET_VERSION */) >
         0;
}

}  // namespace sv::test
