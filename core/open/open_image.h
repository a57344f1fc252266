// The dispatch that recognises the container and hands the file to its reader.
#pragma once

#include "core/base/limits.h"
#include "core/base/status.h"
#include "core/image/image_desc.h"
#include "core/io/reader.h"

namespace sv {

// Recognises XISF, then FITS, then a Lumora project, then a SER capture, and reads the header into
// desc (reset first). imageIndex selects an XISF image (-1: the reader's choice). Without limits,
// the defaults of Limits.
Status openImage(Reader& reader, ImageDesc& desc, int imageIndex);
Status openImage(Reader& reader, ImageDesc& desc, int imageIndex, const Limits& limits);

}  // namespace sv
