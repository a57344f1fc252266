// The SER header and trailer reader, then the whole description of the shown frame.
#include <cmath>

#include "core/open/open_image.h"
#include "core/ser/ser.h"
#include "fuzz/metadata_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sv::MemoryReader r(data, size);
  sv::Limits limits;
  limits.maxImageSide = 4096;  // keeps the sample check of one frame small
  sv::SerHeader header;
  sv::SerLayout layout;
  if (sv::readSerLayout(r, limits, header, layout) == sv::Status::Ok) {
    // Whole frames only, within the file, and never more than declared.
    if (layout.frames == 0 || layout.frameBytes == 0) __builtin_trap();
    if (layout.frames > (size - sv::kSerHeaderBytes) / layout.frameBytes) __builtin_trap();
    if (header.frameCount != 0 && layout.frames > header.frameCount) __builtin_trap();
    for (uint32_t n : {1u, 16u, 64u})
      for (uint32_t k = 0; k < n; ++k)
        if (sv::serSampledFrame(layout.frames, n, k) >= layout.frames) __builtin_trap();
    if (layout.hasTrailer && layout.cutShort) __builtin_trap();
  }
  sv::ImageDesc desc;
  if (sv::openImage(r, desc, -1, limits) == sv::Status::Ok &&
      desc.container == sv::Container::Ser) {
    const sv::PixelBlock& b = desc.image;
    if (b.position > size || b.size > size - b.position) __builtin_trap();  // the frame is there
    if (desc.frames.shown >= desc.frames.count) __builtin_trap();
    if (desc.frames.ranked > desc.frames.sampled) __builtin_trap();
    if (desc.frames.depth < 1 || desc.frames.depth > 16) __builtin_trap();
    if (!(b.scale > 0.0f) || !std::isfinite(b.scale)) __builtin_trap();
    sv::fuzz::checkMetadata(desc);
    const sv::Metadata m = sv::extractMetadata(desc);
    if (m.frameRate.has && !(m.frameRate.value > 0)) __builtin_trap();
  }
  return 0;
}
