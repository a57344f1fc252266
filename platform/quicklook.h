// The Quick Look classes the extensions build on: the thumbnail provider with its
// request and reply, and the previewing-controller interface, plus the file URL and
// error records they pass.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/cg_image.h"

// A URL as the extensions receive it. A file URL keeps its percent-decoded path.
class NSURL {
 public:
  // "file://" URLs (empty or "localhost" host) are decoded; text with another scheme
  // ("name:" followed by "//") is kept as a non-file URL; anything else is a path, made
  // absolute against the working directory. Null for a malformed percent escape or a
  // decoded NUL byte, and for an empty text.
  static std::optional<NSURL> URLWithString(const std::string& text);
  // A file URL of the path (made absolute); null for an empty path or one with a NUL.
  static std::optional<NSURL> fileURLWithPath(const std::string& path);

  bool isFileURL() const { return isFile_; }
  // The decoded path of a file URL; "" otherwise.
  const std::string& path() const { return path_; }
  // The path for file-system calls; null when this is not a file URL.
  const char* fileSystemRepresentation() const { return isFile_ ? path_.c_str() : nullptr; }
  // The last path component ("" for "/").
  std::string lastPathComponent() const;
  // "file://" plus the path with every byte escaped that GLib's g_filename_to_uri escapes
  // (the freedesktop thumbnail cache's names hang on it), or the text as given.
  std::string absoluteString() const;

 private:
  bool isFile_ = false;
  std::string path_;
  std::string text_;
};

inline constexpr const char* NSCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr int64_t NSFileReadUnknownError = 256;
inline constexpr int64_t NSFileReadCorruptFileError = 259;

struct NSError {
  std::string domain;
  int64_t code = 0;
  std::string localizedDescription;  // one line for the user; may be empty
};

class QLFileThumbnailRequest {
 public:
  QLFileThumbnailRequest(std::optional<NSURL> fileURL, CGSize maximumSize, CGFloat scale)
      : fileURL_(std::move(fileURL)), maximumSize_(maximumSize), scale_(scale) {}

  const std::optional<NSURL>& fileURL() const { return fileURL_; }
  CGSize maximumSize() const { return maximumSize_; }  // points
  CGFloat scale() const { return scale_; }             // pixels per point

 private:
  std::optional<NSURL> fileURL_;
  CGSize maximumSize_;
  CGFloat scale_;
};

// What the provider answers with: a context size in points and a block that draws the
// thumbnail into a context of that size times the scale.
class QLThumbnailReply {
 public:
  using DrawingBlock = std::function<bool(CGContextRef)>;

  static std::shared_ptr<QLThumbnailReply> replyWithContextSize(CGSize contextSize,
                                                                DrawingBlock drawingBlock);

  CGSize contextSize() const { return contextSize_; }
  // Runs the drawing block once; later calls (and a missing block) return false.
  bool drawInContext(CGContextRef ctx);
  // The system's side of a reply: an RGB context of the context size times scale (each
  // side rounded, at least 1, at most 32768 pixels), scaled so that the block draws in
  // points, with the drawing block run in it (+1 reference). Null when the context cannot
  // be made or the block fails.
  CGContextRef createDrawnContext(CGFloat scale);

  QLThumbnailReply(CGSize contextSize, DrawingBlock drawingBlock)
      : contextSize_(contextSize), drawingBlock_(std::move(drawingBlock)) {}

 private:
  CGSize contextSize_;
  DrawingBlock drawingBlock_;
};

class QLThumbnailProvider {
 public:
  using CompletionHandler =
      std::function<void(std::shared_ptr<QLThumbnailReply>, std::optional<NSError>)>;

  virtual ~QLThumbnailProvider() = default;
  // Called on a thread of the system's choosing; the handler is called exactly once.
  // The base answers with no reply.
  virtual void provideThumbnailForFileRequest(const QLFileThumbnailRequest& request,
                                              CompletionHandler handler);
};

// The preview extension's controller: asked to prepare a preview of one file, it calls
// the handler once, with no error when the preview is ready.
class QLPreviewingController {
 public:
  using CompletionHandler = std::function<void(std::optional<NSError>)>;

  virtual ~QLPreviewingController() = default;
  virtual void preparePreviewOfFileAtURL(const NSURL& url, CompletionHandler handler) = 0;
};
