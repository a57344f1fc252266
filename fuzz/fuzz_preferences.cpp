// Preferences parsed from arbitrary bytes: the settings file is the one input the
// extensions read that the user did not pick.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "render/preferences.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("prefs", 0);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  sv::mac::Preferences p = sv::mac::loadPreferencesFrom("/proc/self/fd/" + std::to_string(fd));
  close(fd);
  int corner = static_cast<int>(p.labelCorner), brightness = static_cast<int>(p.brightness);
  if (corner < 0 || corner > 3 || brightness < 0 || brightness > 2 || p.cfa < 0 || p.cfa > 2)
    __builtin_trap();  // out-of-range values must never come through
  return 0;
}
