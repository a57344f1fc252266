#include <cmath>

#include "core/fits/fits.h"
#include "core/io/reader.h"
#include "fuzz/metadata_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sv::MemoryReader r(data, size);
  sv::ImageDesc desc;
  (void)sv::looksLikeFits(r);
  // Any status is fine; a crash, leak or over-read is not.
  if (sv::readFitsHeader(r, desc) == sv::Status::Ok) {
    uint64_t bytes = 0;
    if (!desc.image.expectedBytes(bytes)) __builtin_trap();
    // An accepted image lies within the file (a compressed one within its decompressed bytes).
    if (!desc.image.tiles && (desc.image.position > size || bytes > size - desc.image.position))
      __builtin_trap();
    if (!std::isfinite(desc.image.scale) || !std::isfinite(desc.image.offset)) __builtin_trap();
    sv::fuzz::checkMetadata(desc);
  }
  return 0;
}
