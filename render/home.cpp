#include "render/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace sv::mac {
namespace {

constexpr size_t kMaxPasswdBuffer = 1u << 20;  // getpwuid_r retries up to this much

}  // namespace

std::string passwordHome() {
  // The reentrant lookup: thumbnail requests arrive on several threads at once.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = hint > 0 ? static_cast<size_t>(hint) : 4096u;
  std::vector<char> buffer;
  struct passwd entry {};
  struct passwd* found = nullptr;
  for (;;) {
    buffer.resize(size);
    const int err = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (err != ERANGE || size >= kMaxPasswdBuffer) break;
    size *= 2;
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::string();
  return found->pw_dir;
}

}  // namespace sv::mac
