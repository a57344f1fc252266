/*
 * Turns a file request into a thumbnail reply: the request's file is opened, rendered to an image,
 * and wrapped in a block that draws it later. Both the file route and callers holding an open
 * reader meet in replyForReader, which uses preferences set aside beforehand or else loads them.
 * Prepared preferences and the last outcome are shared between threads under one mutex, which is
 * not held while rendering.
 */
#include "thumbnail/skyvane_thumbnail_provider.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/io/reader.h"

#include "render/preferences.h"
#include "render/thumbnail_render.h"

namespace {

// The longest side in pixels. A side that is not a positive finite number of pixels gives
// 0 (the default size) rather than an undefined conversion.
uint32_t pixelSize(CGSize maximumSize, CGFloat scale) {
  // Sides of 256 and 128 at scale 2 give 512. fmax passes over a NaN side when the other is a
  // number.
  double side = std::fmax(maximumSize.width, maximumSize.height) * scale;
  // Negated so that a NaN, which fails every comparison, also ends here.
  if (!(side >= 1.0)) return 0;
  // Must precede the cast, which is undefined for a double outside the target's range.
  if (side >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(side);
}

// The drawing block's own reference to the picture, dropped with the block even when the
// system never runs it.
struct ImageHold {
  explicit ImageHold(CGImageRef picture) : image(CGImageRetain(picture)) {}
  ~ImageHold() { CGImageRelease(image); }
  ImageHold(const ImageHold&) = delete;
  ImageHold& operator=(const ImageHold&) = delete;
  CGImageRef image;
};

}  // namespace

sv::mac::Preferences SkyvaneThumbnailProvider::loadPreferences() const {
  return preferencesFile_.empty() ? sv::mac::loadPreferences()
                                  : sv::mac::loadPreferencesFrom(preferencesFile_);
}

void SkyvaneThumbnailProvider::prepareNextRequest() {
  const sv::mac::Preferences prefs = loadPreferences();
  if (prefs.labelFormat) sv::mac::prepareFormatLabel();
  // The overload takes the mutex itself, so this one must not hold it: std::mutex is not
  // recursive.
  prepareNextRequest(prefs);
}

std::optional<sv::mac::Preferences> SkyvaneThumbnailProvider::takePrepared() {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::optional<sv::mac::Preferences> taken = std::move(prepared_);
  // A moved-from optional still holds a value; without the reset the next request would find
  // prepared preferences again.
  prepared_.reset();
  return taken;
}

// Sets both fields under one lock, so two requests ending together can't leave a mix of their
// outcomes.
void SkyvaneThumbnailProvider::finish(std::string refusal, bool hurried) {
  const std::lock_guard<std::mutex> lock(mutex_);
  lastRefusal_ = std::move(refusal);
  lastHurried_ = hurried;
}

void SkyvaneThumbnailProvider::provideThumbnailForFileRequest(const QLFileThumbnailRequest& request,
                                                              CompletionHandler handler) {
  if (!handler) return;  // nobody to answer
  const std::optional<NSURL>& url = request.fileURL();
  if (!url || !url->isFileURL()) {
    finish("not a local file", false);
    handler(nullptr, std::nullopt);
    return;
  }
  CGFloat scale = request.scale();
  if (!(scale > 0)) scale = 1.0;

  const char* path = url->fileSystemRepresentation();
  sv::FileReader file;
  if (!path || !file.open(path)) {
    finish(path ? "the file " + file.failure() : "not a local file", false);
    takePrepared();  // they were for this request alone
    handler(nullptr, std::nullopt);
    return;
  }
  std::shared_ptr<QLThumbnailReply> reply =
      replyForReader(file, pixelSize(request.maximumSize(), scale), scale);
  handler(reply, std::nullopt);
}

std::shared_ptr<QLThumbnailReply> SkyvaneThumbnailProvider::replyForReader(sv::Reader& reader,
                                                                           uint32_t size,
                                                                           CGFloat scale) {
  // Repeated here because callers may come without passing through the file request; the scale is
  // a divisor below.
  if (!(scale > 0)) scale = 1.0;
  // Loaded for every request, so a saved change shows in the next thumbnail.
  const std::optional<sv::mac::Preferences> prepared = takePrepared();
  const sv::mac::Preferences prefs = prepared ? *prepared : loadPreferences();
  sv::mac::RenderOptions options =
      sv::mac::thumbnailOptions(size ? size : sv::mac::kDefaultThumbnailSize, &prefs);
  options.threads = decodeThreads_;

  sv::mac::RenderResult result;
  if (!sv::mac::renderThumbnail(reader, options, result)) {
    finish(result.reason, false);
    return nullptr;
  }
  finish(std::string(), result.hurried);

  const auto width = static_cast<CGFloat>(CGImageGetWidth(result.image));
  const auto height = static_cast<CGFloat>(CGImageGetHeight(result.image));
  // Pixels back to points: an image 512 wide at scale 2 draws in a context 256 wide.
  const CGSize contextSize = CGSizeMake(width / scale, height / scale);
  // The hold retains the image before the render's own reference is released; the other order
  // could free it first.
  auto hold = std::make_shared<ImageHold>(result.image);
  CGImageRelease(result.image);
  // Captures by value, since the block may run after this function has returned.
  return QLThumbnailReply::replyWithContextSize(contextSize, [hold, contextSize](CGContextRef ctx) {
    CGContextSetInterpolationQuality(ctx, kCGInterpolationHigh);
    CGContextDrawImage(ctx, CGRectMake(0, 0, contextSize.width, contextSize.height), hold->image);
    return true;
  });
}
