// Finder thumbnails: open a file, decode it with the thumbnail defaults and the user's
// preferences, stamp the optional format label and hand back a platform image.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/base/status.h"
#include "core/image/image_desc.h"
#include "core/image/rgb8_image.h"
#include "core/io/reader.h"
#include "platform/cg_image.h"
#include "render/limits.h"
#include "render/preferences.h"

namespace sv::mac {

struct RenderOptions {
  uint32_t maxSize = 0;   // longest output side; 0 means kDefaultThumbnailSize
  uint32_t timeMs = 0;    // time budget of the decode
  uint64_t maxBytes = 0;  // byte budget of the decode (0: none)
  bool completePartial = false;
  const std::atomic<bool>* cancel = nullptr;  // may be null
  const Preferences* prefs = nullptr;         // null: no preferences applied, no label
  uint32_t threads = 0;  // threads of the decode; 0: as many as pay for the file's size
};

// A file manager's thumbnail at longest side maxSize: the budget above, and a picture
// completed from the rows read when the budget cuts the decode short.
inline RenderOptions thumbnailOptions(uint32_t maxSize, const Preferences* prefs = nullptr) {
  RenderOptions o;
  o.maxSize = maxSize;
  o.timeMs = kThumbnailTimeMs;
  o.maxBytes = kThumbnailMaxBytes;
  o.completePartial = true;
  o.prefs = prefs;
  return o;
}

// Zeroed at the start of every render.
struct RenderResult {
  CGImageRef image = nullptr;  // +1 reference for the caller; null on failure
  uint64_t srcWidth = 0;       // of the block decoded
  uint64_t srcHeight = 0;
  uint32_t channels = 0;
  uint32_t width = 0;  // of the picture
  uint32_t height = 0;
  uint64_t bytesRead = 0;
  uint32_t rowsRead = 0;
  uint32_t elapsedMs = 0;
  bool exhausted = false;
  bool hurried = false;  // the clock shaped the picture (DecodeInfo::hurried)
  bool completed = false;
  bool usedThumbnail = false;
  float peakBlend = 0.0f;
  Status status = Status::Ok;  // of opening or decoding
  std::string reason;          // on failure: why, in one line for the user
  Container container = Container::Unknown;
  bool labelDrawn = false;
};

// True when result.image is set. On false, status tells why (Ok with no image means the
// picture could not be turned into an image). Never leaves an image in a failed result.
bool renderThumbnail(Reader& reader, const RenderOptions& options, RenderResult& result);
// ReadError for a null path or a file that cannot be opened; else as renderThumbnail.
bool renderThumbnailFromFile(const char* path, const RenderOptions& options, RenderResult& result);

// An opaque 8-bit sRGB image holding a copy of the pixels (+1 reference); null for a
// zero side or fewer than width * height * 3 bytes.
CGImageRef createCGImage(const Rgb8Image& picture);

// "XISF", "FITS" or "LM"; null for any other container.
const char* formatLabelText(Container container);

// Loads the fonts drawFormatLabel uses, so that stamping a label later opens no file (a
// process that confines itself calls it first). False when a font cannot be had; the
// label then fails as it would have.
bool prepareFormatLabel();

// Stamps the container's label, an opaque coloured rectangle with white text, into the
// chosen corner. False (picture untouched) when it does not fit or cannot be drawn.
bool drawFormatLabel(Rgb8Image& picture, Container container, LabelCorner corner);

}  // namespace sv::mac
