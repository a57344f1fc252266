// Reading a description when the pixel data may not be there yet: a viewer asks for the
// size before (or without) the data, and a streaming loader has only the first bytes.
#pragma once

#include <cstdint>

#include "core/base/status.h"
#include "core/image/image_desc.h"
#include "core/io/reader.h"

namespace sv {

// openImage as if the file went on past its end as far as the header says. Ok: desc is
// what openImage gives for the whole file (positions may lie beyond reader.size()). On
// failure, *needed (may be null) is the size the reader must reach before a retry can
// tell more, or 0 when more bytes would not help.
Status openImageHeader(Reader& reader, ImageDesc& desc, uint64_t* needed);

}  // namespace sv
