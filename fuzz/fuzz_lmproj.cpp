#include "core/image/image_desc.h"
#include "core/open/open_image.h"
#include "core/xisf/lmproj.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sv::MemoryReader r(data, size);
  sv::LmProjImage found;
  if (sv::findLmProjImage(r, found) == sv::Status::Ok &&
      (found.size == 0 || found.offset > size || found.size > size - found.offset))
    __builtin_trap();  // the located image must lie within the container
  sv::ImageDesc desc;
  (void)sv::openImage(r, desc, -1);
  return 0;
}
