// What the desktop's image loaders need before they ask the decoder for pixels: the
// frame's header, the choice between the thumbnail's picture and the frame itself for a
// box, and the text of an error. Core alone: the plugins that run inside other programs
// link this, never the render stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/base/status.h"
#include "core/image/image_desc.h"
#include "core/io/reader.h"
#include "render/limits.h"

namespace sv::mac {

struct ViewerHeader {
  Container container = Container::Unknown;
  uint64_t srcWidth = 0;  // of the main image
  uint64_t srcHeight = 0;
  uint32_t width = 0;  // of the picture a load with no size gives
  uint32_t height = 0;
  uint64_t dataEnd = 0;  // where the main image's stored bytes end in the file (0: unknown)
};

// What the header alone tells; the pixel data need not be there. On failure *needed
// (may be null) is the size the source must reach before another try can tell more, 0
// when more bytes would not help.
// maxPixels as in ViewerRequest.
Status readViewerHeader(Reader& reader, ViewerHeader& out, uint64_t* needed,
                        uint64_t maxPixels = kViewerMaxPixels);

// Whether a picture of a w x h frame in the box (a zero side is no bound; 0 x 0 no box) is
// the frame itself rather than the thumbnail decode's picture: no box, or a box that holds
// the whole frame when the fitted side would pass kAtSizeMaxSide.
bool viewerShowsWholeFrame(uint64_t w, uint64_t h, uint32_t boxWidth, uint32_t boxHeight);

// Longest side of a w x h frame scaled (up or down) into the box with its aspect ratio
// kept; a zero side of the box is no bound.
uint32_t fittedLongestSide(uint64_t w, uint64_t h, uint32_t boxWidth, uint32_t boxHeight);

// Gives room for a picture: a buffer of height rows of stride bytes (stride at least
// 3 * width) that the caller owns, or null when it cannot be had.
using ViewerAllocate = std::function<uint8_t*(uint32_t width, uint32_t height, size_t& stride)>;

// One line for an error dialog: "Cannot show this file: <what went wrong>", the reason
// recorded on this thread by the call that returned status.
std::string viewerErrorText(Status status);

}  // namespace sv::mac
