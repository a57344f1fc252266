// Lumora project container: locates the embedded XISF image.
#pragma once

#include <cstdint>
#include <string>

#include "core/reader.h"
#include "core/status.h"

namespace sv {

struct LmProjImage {
  uint64_t offset = 0;  // absolute offset of the chosen image's XISF bytes
  uint64_t size = 0;
  uint32_t index = 0;
  uint32_t count = 0;  // written as soon as the image count is known
};

bool isLmProj(Reader& r);
Status findLmProjImage(Reader& r, LmProjImage& out);

}  // namespace sv
