/*
 * Answers a preview's request for star measures in up to two steps: figures the store holds under
 * the file's present identity are reported first, and the decoder runs only when there were none
 * or the stars are wanted too. Fresh figures are reported as well and go into the store on the
 * way. It all runs on the caller's thread, which waits for the decoder.
 */
#include "preview/preview_measures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "decoder/measure_call.h"
#include "measure_store/measure_store.h"

namespace sv::mac {

namespace {

// Size and modification time must both match, the time in nanoseconds: 5 s and 20 ns compare as
// 5000000020. Anything but a regular file fails.
bool sameFile(int fd, const FileIdentity& id) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<uint64_t>(st.st_size) == id.size &&
         static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec == id.mtimeNs;
}

}  // namespace

void measureForPreview(const PreviewMeasureCall& call,
                       const std::function<void(PreviewMeasures)>& report) {
  const auto cancelled = [&] { return call.cancel && call.cancel->isSet(); };
  FileIdentity id;
  const bool known = identifyFile(call.path, id);
  MeasureStore store;
  const bool stored = known && !call.storePath.empty() && store.open(call.storePath);
  if (stored) {
    PreviewMeasures found;
    if (store.lookup(id, found.measures)) {
      found.ok = found.fromStore = true;
      report(std::move(found));
      if (!call.wantStars) return;
    }
  }
  if (cancelled()) return;

  PreviewMeasures measured;
  const int fd = open(call.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    measured.reason = std::string("the file could not be opened: ") + std::strerror(errno);
    report(std::move(measured));
    return;
  }
  hosts::DecoderAnswer answer;
  measured.ok =
      hosts::measureInDecoder(call.decoder, fd, call.cancel, measured.measures, answer, true);
  // Kept only under the identity the measured bytes had: a file changed meanwhile is
  // measured again next time.
  if (measured.ok && stored && sameFile(fd, id)) (void)store.store(id, measured.measures);
  close(fd);
  // A cancel during the measuring drops the report, though the store may already have kept the
  // figures.
  if (cancelled()) return;
  measured.withStars = measured.ok;
  if (!measured.ok) measured.reason = answer.reason;
  report(std::move(measured));
}

}  // namespace sv::mac
