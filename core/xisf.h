// XISF: recognition and header reader.
#pragma once

#include "core/image_desc.h"

namespace sv {

bool looksLikeXisf(Reader& r);  // size >= 16 and "XISF0100" at 0
// imageIndex >= 0 picks that Image element; negative chooses automatically.
Status readXisfHeader(Reader& r, ImageDesc& desc, int imageIndex);

}  // namespace sv
