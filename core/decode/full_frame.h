// The picture at the image's own size, for viewers that zoom to 100 %: two passes over the
// rows, the first taking the statistics from a sample of rows, the second converting and
// stretching every row straight into the caller's 8-bit buffer. A colour-filter mosaic is
// demosaiced bilinearly. Memory is the output (3 bytes a pixel) and a few rows, plus the
// decoded block when the pixels are compressed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/base/status.h"
#include "core/decode/decode.h"
#include "core/image/image_desc.h"
#include "core/io/reader.h"
#include "core/pixels/reducer.h"
#include "core/pixels/stretch.h"

namespace sv {

struct FullFrameOptions {
  // stretch, forceMono, cfaMode and blockByteLimit are used as the thumbnail decode uses
  // them; the fields about sizes, passes and thumbnails are not.
  DecodeOptions decode;
  // Largest output in pixels. A larger frame is shown averaged over f x f pixels with the
  // smallest f that fits: 64 Mpx, 192 MiB of RGB.
  uint64_t maxPixels = uint64_t{1} << 26;
  const std::atomic<bool>* cancel = nullptr;  // read before every output row; may be null
};

struct FullFramePlan {
  uint64_t srcWidth = 0;  // of the main image
  uint64_t srcHeight = 0;
  uint32_t factor = 1;  // source pixels averaged per output pixel, along each side
  uint32_t width = 0;   // output
  uint32_t height = 0;
  bool cfa = false;       // demosaiced from a colour-filter mosaic
  uint32_t channels = 1;  // 1 grey, 3 colour
  StretchParams stretch;  // filled by decodeFullFrame
};

// Whether decodeFullFrame knows where this block's bytes are (file rows, a compressed
// attachment, inline or embedded data). Others are left to the thumbnail decode.
bool fullFrameReadable(const PixelBlock& block);

// Output size of the main image: Malformed for zero geometry, ResourceLimit when no factor
// brings it within maxPixels or a side beyond 32 bits. Reads nothing.
Status planFullFrame(const ImageDesc& desc, const FullFrameOptions& opts, FullFramePlan& plan);

// Writes plan.height rows of plan.width RGB pixels, row y at pixels + y * stride (stride
// at least 3 * width). The mosaic decision is made here (it may read rows), so plan.cfa
// and plan.channels are final only afterwards; the size never changes. Errors: those of
// the block source (Malformed, Unsupported for a block kind it does not read,
// ResourceLimit, Truncated, ReadError), Canceled; the buffer is then partly written.
Status decodeFullFrame(Reader& reader, const ImageDesc& desc, const FullFrameOptions& opts,
                       FullFramePlan& plan, uint8_t* pixels, size_t stride);

}  // namespace sv
