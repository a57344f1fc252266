// The pictures that the desktop's image loaders (gdk-pixbuf, Qt image formats) hand to
// viewers: at a size the viewer asks for, the thumbnail's picture; with no size asked,
// the whole frame at its own size. Preferences are read anew for every call unless the
// caller passes them. Touches no global state.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/base/status.h"
#include "core/image/image_desc.h"
#include "core/io/reader.h"
#include "render/viewer_header.h"

namespace sv::mac {

struct Preferences;

struct ViewerRequest {
  // The box the picture should fit, aspect ratio kept; a zero side is no bound. 0 x 0 is
  // the frame at its own size. Any other box gets the thumbnail decode's picture at the
  // longest side that fits (never enlarged; an embedded thumbnail when it is large
  // enough), except that a box holding the whole frame with a longest side over 1024
  // gets the frame itself.
  uint32_t boxWidth = 0;
  uint32_t boxHeight = 0;
  const Preferences* prefs = nullptr;         // null: the user's file, read now
  const std::atomic<bool>* cancel = nullptr;  // may be null
  uint64_t maxPixels = kViewerMaxPixels;
  uint64_t blockByteLimit = Limits().maxBlockBytes;  // largest compressed block held in memory
};

struct ViewerResult {
  Status status = Status::Ok;
  Container container = Container::Unknown;
  uint32_t width = 0;  // of the picture written
  uint32_t height = 0;
  bool fullFrame = false;  // decoded at (a whole fraction of) the frame's own size
  uint32_t factor = 1;     // pixels averaged along each side in a full-frame decode
  bool cfa = false;
  bool labelDrawn = false;
  bool hurried = false;  // the time budget of a picture at a size shaped it
};

// Decodes the image reader holds into a buffer from allocate (R, G, B bytes a pixel, top
// row first). True on success; else result.status says why (ResourceLimit also when
// allocate gave nothing).
bool renderViewerImage(Reader& reader, const ViewerRequest& request, const ViewerAllocate& allocate,
                       ViewerResult& result);

}  // namespace sv::mac
