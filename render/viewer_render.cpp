#include "render/viewer_render.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/base/failure.h"
#include "core/base/status.h"
#include "core/decode/decode.h"
#include "core/decode/full_frame.h"
#include "core/image/rgb8_image.h"
#include "core/open/header_only.h"
#include "core/open/open_image.h"
#include "render/preferences.h"
#include "render/thumbnail_render.h"

namespace sv::mac {

namespace {

// The caller's buffer for a width x height picture; null, with ResourceLimit, when allocate
// gave none or rows too short for the picture.
uint8_t* roomFor(uint32_t width, uint32_t height, const ViewerAllocate& allocate, size_t& stride,
                 ViewerResult& result) {
  stride = 0;
  uint8_t* dst = allocate(width, height, stride);
  if (dst && stride >= size_t{width} * 3) return dst;
  result.status = Status::ResourceLimit;
  return nullptr;
}

bool copyOut(const Rgb8Image& image, const ViewerAllocate& allocate, ViewerResult& result) {
  size_t stride = 0;
  uint8_t* dst = roomFor(image.width, image.height, allocate, stride, result);
  if (!dst) return false;
  const size_t rowBytes = size_t{image.width} * 3;
  for (uint32_t y = 0; y < image.height; ++y)
    std::memcpy(dst + y * stride, image.pixels.data() + y * rowBytes, rowBytes);
  result.width = image.width;
  result.height = image.height;
  return true;
}

// The thumbnail's own decode at longest side maxSize, label included when asked for.
bool renderAtSize(Reader& reader, const ImageDesc& desc, uint32_t maxSize, const Preferences& prefs,
                  const ViewerRequest& request, const ViewerAllocate& allocate,
                  ViewerResult& result) {
  DecodeOptions options;
  options.maxSize = maxSize;
  // A viewer asked for the frame's own shape within its box; it scales it itself.
  options.minShortSide = 0;
  applyPreferences(options, prefs);
  options.blockByteLimit = request.blockByteLimit;
  options.completePartial = true;
  Budget budget;
  budget.timeMs = kThumbnailTimeMs;
  budget.maxBytes = kThumbnailMaxBytes;
  budget.cancel = request.cancel;
  budget.start = std::chrono::steady_clock::now();
  Rgb8Image image;
  DecodeInfo info;
  const Status s = decodeThumbnail(reader, desc, options, budget, image, &info);
  if (s != Status::Ok && s != Status::TimeBudget) {
    result.status = s;
    return false;
  }
  if (image.width == 0 || image.height == 0 || image.pixels.empty()) {
    result.status = Status::ResourceLimit;
    return false;
  }
  result.cfa = info.cfa;
  result.hurried = info.hurried;
  if (prefs.labelFormat)
    result.labelDrawn = drawFormatLabel(image, desc.container, prefs.labelCorner);
  return copyOut(image, allocate, result);
}

}  // namespace

bool renderViewerImage(Reader& reader, const ViewerRequest& request, const ViewerAllocate& allocate,
                       ViewerResult& result) {
  result = ViewerResult();
  clearFailure();
  ImageDesc desc;
  if (Status s = openImage(reader, desc, -1); s != Status::Ok) {
    result.status = s;
    return false;
  }
  result.container = desc.container;
  const Preferences prefs = request.prefs ? *request.prefs : loadPreferences();
  const std::atomic<bool>* cancel = request.cancel;

  // A size asked is the thumbnail's picture at that size (an embedded thumbnail included,
  // never enlarged), unless the box holds the whole frame and is large: then, as with no
  // size asked, the frame itself, which the caller may scale.
  const uint64_t w = desc.image.width, h = desc.image.height;
  if (!viewerShowsWholeFrame(w, h, request.boxWidth, request.boxHeight))
    return renderAtSize(reader, desc, fittedLongestSide(w, h, request.boxWidth, request.boxHeight),
                        prefs, request, allocate, result);

  if (!fullFrameReadable(desc.image)) {
    // A block kind the full-size reader does not know: the thumbnail decode's picture at
    // the frame's longest side (smaller when its accumulator would not fit) stands in.
    const uint32_t longest = static_cast<uint32_t>(
        std::min<uint64_t>(std::max(desc.image.width, desc.image.height), UINT32_MAX));
    return renderAtSize(reader, desc, longest, prefs, request, allocate, result);
  }
  FullFrameOptions options;
  applyPreferences(options.decode, prefs);
  options.maxPixels = request.maxPixels;
  options.decode.blockByteLimit = request.blockByteLimit;
  options.cancel = cancel;
  FullFramePlan plan;
  if (Status s = planFullFrame(desc, options, plan); s != Status::Ok) {
    result.status = s;
    return false;
  }
  size_t stride = 0;
  uint8_t* dst = roomFor(plan.width, plan.height, allocate, stride, result);
  if (!dst) return false;
  const Status s = decodeFullFrame(reader, desc, options, plan, dst, stride);
  if (s != Status::Ok) {
    result.status = s;
    return false;
  }
  result.width = plan.width;
  result.height = plan.height;
  result.fullFrame = true;
  result.factor = plan.factor;
  result.cfa = plan.cfa;
  return true;
}

}  // namespace sv::mac
