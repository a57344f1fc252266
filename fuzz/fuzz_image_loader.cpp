// The entry that the gdk-pixbuf loader and the Qt image plugin share, as they call it:
// the header read from the first bytes (as a streaming load sees them), then a picture at
// a size or at the frame's own size. They run inside viewers, where a crash takes the
// viewer down, so every input must end in a picture or an error.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/io/reader.h"
#include "render/preferences.h"
#include "render/viewer_render.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The header from a prefix, as load_increment does; more bytes must only help.
  constexpr uint64_t kMaxPixels = 1 << 16;
  sv::mac::ViewerHeader header;
  uint64_t needed = 0;
  sv::MemoryReader prefix(data, size / 2);
  if (sv::mac::readViewerHeader(prefix, header, &needed, kMaxPixels) != sv::Status::Ok &&
      needed != 0 && needed <= size / 2)
    __builtin_trap();  // asked for bytes it already had
  sv::MemoryReader whole(data, size);
  const bool sized =
      sv::mac::readViewerHeader(whole, header, nullptr, kMaxPixels) == sv::Status::Ok;

  sv::mac::Preferences prefs;
  prefs.cfa = static_cast<int32_t>(size % 3);
  prefs.autoStretch = (size & 4) == 0;
  prefs.labelFormat = (size & 8) != 0;
  sv::mac::ViewerRequest request;
  request.prefs = &prefs;
  request.maxPixels = kMaxPixels;
  request.blockByteLimit = 1 << 24;
  const uint32_t boxes[][2] = {{0, 0}, {64, 64}, {48, 0}};
  for (const auto& box : boxes) {
    request.boxWidth = box[0];
    request.boxHeight = box[1];
    std::vector<uint8_t> buffer;
    size_t asked = 0;
    uint32_t askedW = 0, askedH = 0;
    auto allocate = [&](uint32_t w, uint32_t h, size_t& stride) -> uint8_t* {
      if (w == 0 || h == 0 || uint64_t{w} * h > kMaxPixels * 4)
        __builtin_trap();  // beyond the limits asked
      askedW = w;
      askedH = h;
      stride = size_t{w} * 3 + 1;
      asked = stride * h;
      buffer.assign(asked, 0);
      return buffer.data();
    };
    sv::mac::ViewerResult result;
    sv::MemoryReader reader(data, size);
    if (sv::mac::renderViewerImage(reader, request, allocate, result)) {
      if (result.width != askedW || result.height != askedH || !sized) __builtin_trap();
      if (box[0] == 0 && box[1] == 0 &&
          (result.width != header.width || result.height != header.height))
        __builtin_trap();  // the header promised another size
    } else if (result.status == sv::Status::Ok) {
      __builtin_trap();  // a failure must say why
    }
  }
  return 0;
}
