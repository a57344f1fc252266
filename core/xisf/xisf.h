// XISF: recognition and header reader.
#pragma once

#include <vector>

#include "core/base/limits.h"
#include "core/image/image_desc.h"
#include "core/io/xml_pull.h"

namespace sv {

bool looksLikeXisf(Reader& r);  // size >= 16 and "XISF0100" at 0
// imageIndex >= 0 picks that Image element; negative chooses automatically.
// desc is reset first; on failure it holds what was filled before the fault was found.
// Embedded and inline pixel bytes are decoded from the header into the block's data.
// Without limits, the defaults of Limits.
Status readXisfHeader(Reader& r, ImageDesc& desc, int imageIndex);
Status readXisfHeader(Reader& r, ImageDesc& desc, int imageIndex, const Limits& limits);

// Exposed for testing. Each returns false at the first attribute it cannot accept;
// b/ref/out are then only partly filled.
bool readPixelBlockAttrs(const XmlPull& x, PixelBlock& b, const Limits& limits = Limits());
bool parseCompression(Span s, BlockRef& ref, const Limits& limits = Limits());
bool parseSubblocks(Span s, std::vector<Subblock>& out, const Limits& limits = Limits());

}  // namespace sv
