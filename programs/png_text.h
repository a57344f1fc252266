// The text chunks of a PNG that another program wrote (the freedesktop thumbnail cache):
// read through a Reader within fixed limits, so a hostile file costs a bounded amount.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/status.h"
#include "core/io/reader.h"

namespace sv::hosts {

struct PngTextLimits {
  uint32_t maxChunks = 4096;          // real thumbnails have a handful
  uint32_t maxChunkBytes = 1u << 30;  // a chunk longer than this ends the walk
  uint32_t maxTextBytes = 65536;      // a longer text chunk is skipped unread
};

// The text of the first tEXt (or uncompressed iTXt) chunk whose keyword is `keyword` and
// whose text is not empty. Ok with value set when found, Ok with value "" when IEND comes
// first; NotRecognized for no PNG; Malformed for a chunk over maxChunkBytes (or the
// format's 2^31 - 1); ResourceLimit after maxChunks chunks; Truncated when the file ends
// inside a chunk or before IEND; ReadError from the reader. value is "" unless found.
Status pngTextValue(Reader& reader, const std::string& keyword, std::string& value,
                    const PngTextLimits& limits = PngTextLimits());

}  // namespace sv::hosts
