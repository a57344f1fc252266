#include "core/reader.h"
#include "core/xisf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sv::MemoryReader r(data, size);
  sv::ImageDesc desc;
  (void)sv::looksLikeXisf(r);
  if (sv::readXisfHeader(r, desc, -1) == sv::Status::Ok &&
      desc.image.location == sv::Location::Attachment &&
      (desc.image.position > size || desc.image.size > size - desc.image.position))
    __builtin_trap();  // an accepted attachment must lie within the file
  (void)sv::readXisfHeader(r, desc, 1);
  return 0;
}
