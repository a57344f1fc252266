// Sizes and budgets that the hosts, the plugins and the decoder they start must agree on:
// one place, included on both sides of the decoder.
#pragma once

#include <cstdint>

namespace sv::mac {

// The longest side of a thumbnail when none is asked for.
inline constexpr uint32_t kDefaultThumbnailSize = 256;

// The budget of a file manager's thumbnail decode, also that of a viewer's picture asked
// at a size (which is the thumbnail).
inline constexpr uint32_t kThumbnailTimeMs = 4000;
inline constexpr uint64_t kThumbnailMaxBytes = 134217728;  // 128 MiB of pixel rows

// Frames above this many pixels are shown averaged down (see core/decode/full_frame.h).
inline constexpr uint64_t kViewerMaxPixels = uint64_t{1} << 26;

// Above this longest side a size asked that holds the whole frame gets the frame itself:
// the thumbnail decode's accumulator would not fit larger pictures.
inline constexpr uint32_t kAtSizeMaxSide = 1024;

}  // namespace sv::mac
