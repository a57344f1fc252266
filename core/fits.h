// FITS: recognition and header walk.
#pragma once

#include "core/image_desc.h"

namespace sv {

bool looksLikeFits(Reader& r);                      // cheap: reads only the first card
Status readFitsHeader(Reader& r, ImageDesc& desc);  // walks headers; never reads the data area

}  // namespace sv
