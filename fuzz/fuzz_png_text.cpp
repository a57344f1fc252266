// The cache cleaner's PNG text reader: files in the thumbnail cache that other programs
// wrote. Tight limits first, so that every limit is reached, then the cleaner's own.
#include <string>

#include "core/io/reader.h"
#include "programs/png_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sv::hosts::PngTextLimits tight;
  tight.maxChunks = 16;
  tight.maxChunkBytes = 4096;
  tight.maxTextBytes = 256;
  for (const sv::hosts::PngTextLimits& limits : {tight, sv::hosts::PngTextLimits()}) {
    sv::MemoryReader reader(data, size);
    std::string value = "stale";
    const sv::Status s = sv::hosts::pngTextValue(reader, "Thumb::URI", value, limits);
    // A value only with success, never longer than the text limit allows.
    if (!value.empty() && (s != sv::Status::Ok || value.size() >= limits.maxTextBytes))
      __builtin_trap();
  }
  return 0;
}
