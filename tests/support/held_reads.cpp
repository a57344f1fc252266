// The test program's pread: the module it loads binds its calls here, ahead of the C
// library, since the program exports this symbol. Reads of other files, and of held ones
// while the reads are open, go straight on to the C library's.
#include "tests/support/held_reads.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

namespace {

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = true;
  int held = 0;
};

State& state() {
  static State* s = new State;  // a held reader may outlive the test's statics
  return *s;
}

bool namesHeldFile(int fd) {
  char link[64], target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  const char* slash = std::strrchr(target, '/');
  return std::strncmp(slash ? slash + 1 : target, "held", 4) == 0;
}

using Pread = ssize_t (*)(int, void*, size_t, off_t);

}  // namespace

namespace sv::test {

void heldReadsSet(bool open) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().open = open;
  state().changed.notify_all();
}

bool heldReadsWait(int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state().mutex);
  return state().changed.wait_for(lock, timeout, [&] { return state().held == count; });
}

}  // namespace sv::test

extern "C" ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  static const auto next = reinterpret_cast<Pread>(dlsym(RTLD_NEXT, "pread"));
  if (namesHeldFile(fd)) {
    std::unique_lock<std::mutex> lock(state().mutex);
    if (!state().open) {
      ++state().held;
      state().changed.notify_all();
      state().changed.wait(lock, [] { return state().open; });
      --state().held;
      state().changed.notify_all();
    }
  }
  return next(fd, buf, count, offset);
}
