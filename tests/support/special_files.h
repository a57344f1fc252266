// Paths that are no regular files, as a hostile or careless caller might hand them over as
// an image: a FIFO, a listening local socket, a device and a folder. Each comes with the
// words its refusal must use, and a descriptor on it for the entry points that are given
// an open file rather than a path.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace sv::test {

struct SpecialFile {
  std::string kind;  // "a FIFO", as the reason has it
  std::string path;
  // Opened for reading the way that would block or never end if it were read: the FIFO
  // with a writer of its own (this one) that never writes, the device endless.
  int fd = -1;
};

class SpecialFiles {
 public:
  // Made in dir; an entry that could not be made is left out (the caller checks the count).
  explicit SpecialFiles(const std::string& dir) {
    const std::string fifo = dir + "/pipe.fits";
    if (mkfifo(fifo.c_str(), 0600) == 0)
      add("a FIFO", fifo, open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    const std::string sock = dir + "/socket.fits";
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (sock.size() < sizeof addr.sun_path) {
      std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
      if (listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          listen(listener_, 1) == 0) {
        // A path to a socket cannot be opened: the descriptor is a connected socket.
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
          add("a socket", sock, pair[0]);
          peer_ = pair[1];
        }
      }
    }
    add("a device", "/dev/zero", open("/dev/zero", O_RDONLY | O_CLOEXEC));
    const std::string folder = dir + "/folder.fits";
    if (mkdir(folder.c_str(), 0700) == 0)
      add("a folder", folder, open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  ~SpecialFiles() {
    for (const SpecialFile& f : files_) close(f.fd);
    if (listener_ >= 0) close(listener_);
    if (peer_ >= 0) close(peer_);
  }
  SpecialFiles(const SpecialFiles&) = delete;
  SpecialFiles& operator=(const SpecialFiles&) = delete;

  const std::vector<SpecialFile>& files() const { return files_; }
  // "is a FIFO, not a file"
  static std::string reason(const SpecialFile& f) { return "is " + f.kind + ", not a file"; }

 private:
  void add(const char* kind, const std::string& path, int fd) {
    if (fd >= 0) files_.push_back({kind, path, fd});
  }
  std::vector<SpecialFile> files_;
  int listener_ = -1, peer_ = -1;
};

}  // namespace sv::test
