// Waiting for a module's asynchronous answers the way a file manager gets them: in the
// default main context.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace sv::test {

// Runs the default main loop until done() holds or timeout passes; false on the timeout.
inline bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(200);
  }
  return true;
}

}  // namespace sv::test
