#include "core/io/reader.h"
#include "core/xisf/xisf.h"
#include "fuzz/metadata_check.h"

namespace {
// An accepted block must lie within the file, or carry its bytes with it.
void checkBlock(const sv::PixelBlock& b, size_t size) {
  if (b.location == sv::Location::Attachment) {
    if (b.position > size || b.size > size - b.position) __builtin_trap();
  } else if (b.location == sv::Location::Inline || b.location == sv::Location::Embedded) {
    if (b.data.size() > size) __builtin_trap();  // decoded text is never longer than the text
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sv::MemoryReader r(data, size);
  sv::ImageDesc desc;
  (void)sv::looksLikeXisf(r);
  if (sv::readXisfHeader(r, desc, -1) == sv::Status::Ok) {
    checkBlock(desc.image, size);
    if (desc.hasThumbnail) checkBlock(desc.thumbnail, size);
    if (desc.imageCount < 1) __builtin_trap();
    sv::fuzz::checkMetadata(desc);
  }
  (void)sv::readXisfHeader(r, desc, 1);
  return 0;
}
