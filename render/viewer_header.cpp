/*
 * Reads a frame's header without decoding pixels, works out the size of the picture a viewer would
 * get, and decides when a box calls for the frame itself rather than a thumbnail decode.
 */
#include "render/viewer_header.h"

#include <algorithm>

#include "core/base/failure.h"
#include "core/base/status.h"
#include "core/decode/full_frame.h"
#include "core/open/header_only.h"

namespace sv::mac {

uint32_t fittedLongestSide(uint64_t w, uint64_t h, uint32_t boxW, uint32_t boxH) {
  const uint64_t bw = boxW ? boxW : UINT32_MAX, bh = boxH ? boxH : UINT32_MAX;
  uint64_t tw = bw, th = bh;
  // Cross-multiplying compares w / h with bw / bh without rounding. For 6000 x 4000 in a box of 0
  // x 300 the height binds, and tw = 6000 * 300 / 4000 = 450 is the result.
  if (Wide{w} * bh >= Wide{h} * bw)
    th = std::max<uint64_t>(1, static_cast<uint64_t>((Wide{h} * bw + w / 2) / w));
  else
    tw = std::max<uint64_t>(1, static_cast<uint64_t>((Wide{w} * bh + h / 2) / h));
  return static_cast<uint32_t>(std::min<uint64_t>(std::max(tw, th), UINT32_MAX));
}

bool viewerShowsWholeFrame(uint64_t w, uint64_t h, uint32_t boxWidth, uint32_t boxHeight) {
  if (!boxWidth && !boxHeight) return true;
  const bool holdsFrame = (!boxWidth || w <= boxWidth) && (!boxHeight || h <= boxHeight);
  // The fitted side can exceed the frame's own: 3000 x 2000 in a 6000 x 6000 box is tested as
  // 6000.
  return holdsFrame && fittedLongestSide(w, h, boxWidth, boxHeight) > kAtSizeMaxSide;
}

Status readViewerHeader(Reader& reader, ViewerHeader& out, uint64_t* needed, uint64_t maxPixels) {
  out = ViewerHeader();
  clearFailure();
  ImageDesc desc;
  if (Status s = openImageHeader(reader, desc, needed); s != Status::Ok) return s;
  FullFrameOptions options;
  options.maxPixels = maxPixels;
  FullFramePlan plan;
  if (Status s = planFullFrame(desc, options, plan); s != Status::Ok) {
    // The header has been read by now, so more bytes would not change a refused plan.
    if (needed) *needed = 0;
    return s;
  }
  out.container = desc.container;
  out.srcWidth = plan.srcWidth;
  out.srcHeight = plan.srcHeight;
  out.width = plan.width;
  out.height = plan.height;
  // A block that is not an attachment, or an end past 64 bits, leaves dataEnd at 0.
  if (desc.image.location == Location::Attachment &&
      desc.image.size <= UINT64_MAX - desc.image.position)
    out.dataEnd = desc.image.position + desc.image.size;
  return Status::Ok;
}

std::string viewerErrorText(Status status) {
  return std::string("Cannot show this file: ") + failureReason(status);
}

}  // namespace sv::mac
