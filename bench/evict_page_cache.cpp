// evict_page_cache FILE...: drops the files' pages from the page cache, so that the next
// run reads them from the disk (a frame just copied off a camera card or opened from an
// archive disk). The pages are clean, so POSIX_FADV_DONTNEED lets the kernel drop them.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: evict_page_cache FILE...\n");
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const int fd = open(argv[i], O_RDONLY | O_CLOEXEC);
    int err = fd < 0 ? errno : posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (fd >= 0) close(fd);
    if (err != 0) {
      std::fprintf(stderr, "evict_page_cache: %s: %s\n", argv[i], std::strerror(err));
      status = 1;
    }
  }
  return status;
}
