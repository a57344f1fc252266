// What the preview shows for one file: a stretched picture with its observation details,
// or a text listing of a process-icon or Siril sequence file. Runs on a background thread,
// touches no user-interface object and keeps no state between calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/base/status.h"
#include "core/details/metadata.h"
#include "core/io/reader.h"
#include "platform/cg_image.h"

namespace sv {
struct DecodeInfo;
struct ImageDesc;
struct Rgb8Image;
}  // namespace sv

namespace sv::mac {

struct Preferences;

inline constexpr uint32_t kPreviewMaxSize = 1400;  // longest side of a preview picture
inline constexpr uint32_t kQuickPassMs = 1500;  // a tenth of the full pass: a picture comes early
inline constexpr uint32_t kFullPassMs = 15000;
// Both passes: what a whole preview may spend decoding.
inline constexpr uint32_t kPreviewTimeMs = kQuickPassMs + kFullPassMs;

struct PreviewResult {
  CGImageRef image = nullptr;  // +1 reference for whoever reads the result; null until success
  Metadata metadata;           // filled once the header is read, even when decoding fails
  uint32_t width = 0;          // of image, in pixels
  uint32_t height = 0;
  Status status = Status::Ok;  // Ok when image is set; otherwise why it is not
  std::string reason;          // on failure: why, in one line for the user

  PreviewResult() = default;
  PreviewResult(const PreviewResult&) = delete;
  PreviewResult& operator=(const PreviewResult&) = delete;
  // Releases an image nobody took.
  ~PreviewResult();
  // Releases the image and returns to the empty state.
  void reset();
};

// A text listing (the name serves both listing kinds).
struct XpsmPreview {
  std::string headline;   // counts of icons/instances, or of frames and selected frames
  std::string processes;  // process summary, or sequence kind and registration state
  std::string footnote;   // may stay empty
  std::string text;       // the listing body, LF line ends only
  bool wrapLines = true;  // false: shown unwrapped with horizontal scrolling
};

// Decodes the image reader holds: a quick pass over an embedded thumbnail, then the full
// pass, the quick picture standing in when the full pass fails. cancel and prefs may be
// null. True exactly when out.image is set; otherwise out.status says why (the full pass's
// status when it failed). out.metadata is filled whenever the header could be read.
bool renderPreview(Reader& reader, const std::atomic<bool>* cancel, PreviewResult& out,
                   const Preferences* prefs);
// Resets out, opens path and calls renderPreview; ReadError when it cannot be opened.
bool renderPreviewFromFile(const char* path, const std::atomic<bool>* cancel, PreviewResult& out,
                           const Preferences* prefs);

// 1 when out was filled, 0 when the file is not of that kind (or path is null or cannot be
// opened), -1 when it is of that kind but could not be parsed. out is reset first.
int loadXpsmPreview(const char* path, XpsmPreview& out);
int loadSeqPreview(const char* path, XpsmPreview& out);
// The same on a file already open (a confined decoder's descriptor).
int loadXpsmPreview(Reader& reader, XpsmPreview& out);
int loadSeqPreview(Reader& reader, XpsmPreview& out);

// Exposed for testing: one decode with the settings of the quick or the full pass, each
// with a budget of its own. True when the status was Ok or TimeBudget and image has pixels.
bool decodeOnce(Reader& reader, const ImageDesc& desc, const std::atomic<bool>* cancel,
                bool quickPass, Rgb8Image& image, DecodeInfo& info, const Preferences* prefs);

}  // namespace sv::mac
