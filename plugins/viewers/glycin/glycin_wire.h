// The messages of glycin's loader protocol, as the two versions that desktops install speak
// them: compat "1+" (glycin 1.x, loaders listed in glycin-loaders/1+/conf.d) and "2+"
// (glycin 2.x). Both are D-Bus method calls on a peer-to-peer connection that glycin opens;
// the loader is the client side of it, glycin the server, with ANONYMOUS authentication.
//
//   1+: /org/gnome/glycin org.gnome.glycin.Loader
//         Init((h s a{sv})) -> (u u a{sv})              file stream, MIME type; size, details
//         Frame(a{sv}) -> (u u u u h (t u) a{sv})       the picture in a memory file
//   2+: /org/gnome/glycin org.gnome.glycin.Loader
//         Init((h s a{sv})) -> (o a{sv})                an object for the image, its details
//       <that object> org.gnome.glycin.Image
//         Frame(a{sv}) -> (u u u u h (t u) a{sv})
//         Done()                                        the image is let go
//
// Errors are D-Bus errors named org.gnome.glycin.Error.<kind> whose message is the text
// glycin shows. Only GLib's GVariant is used here, so that both sides can be tested alone.
#pragma once

#include <glib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/base/status.h"

namespace sv::glycin {

enum class Protocol { V1 = 1, V2 = 2 };

inline constexpr char kLoaderPath[] = "/org/gnome/glycin";
inline constexpr char kLoaderInterface[] = "org.gnome.glycin.Loader";
inline constexpr char kImageInterface[] = "org.gnome.glycin.Image";
inline constexpr char kImagePathPrefix[] = "/org/gnome/glycin/image/";
// glycin's memory formats are numbered; this is R, G, B bytes a pixel.
inline constexpr uint32_t kMemoryFormatR8g8b8 = 7;

// The introspection of the loader's objects for a version (the image object's is empty
// for 1+, whose frames are asked of the loader object itself).
const char* loaderIntrospection(Protocol protocol);
const char* imageIntrospection();

struct InitRequest {
  int32_t fdIndex = -1;  // into the message's descriptors: the file's bytes, as a stream
  std::string mimeType;
  uint32_t maxWidth = 0;  // 2+: the largest picture the caller takes; 0 is no bound
  uint32_t maxHeight = 0;
  uint64_t timeoutMs = 0;  // 2+: how long the caller waits for a call; 0: not said
};

// Parameters of Init, "((hsa{sv}))". False when they are not that.
bool parseInit(GVariant* parameters, InitRequest& out);

struct FrameRequest {
  uint32_t scaleWidth = 0;  // the size the caller would like; 0 x 0: none asked
  uint32_t scaleHeight = 0;
};

// Parameters of Frame, "(a{sv})"; a key of the wrong type is an error, an unknown one is not.
bool parseFrame(GVariant* parameters, FrameRequest& out);

struct ImageFacts {
  uint32_t width = 0;  // of the picture a frame with no size asked gives
  uint32_t height = 0;
  std::string formatName;      // "FITS", "XISF", ...
  std::string dimensionsText;  // empty unless the picture is not the frame's own size
  // Shown by 2+ clients as the image's metadata; 1+ has no place for them.
  std::vector<std::pair<std::string, std::string>> keyValues;
};

// The reply of Init: "((uua{sv}))" for 1+, "((oa{sv}))" with the image's object for 2+.
GVariant* initReply(Protocol protocol, const ImageFacts& facts, const std::string& imagePath);

struct FrameFacts {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  uint32_t memoryFormat = kMemoryFormatR8g8b8;
  int32_t fdIndex = 0;   // of the memory file, in the reply's descriptors
  uint8_t bitDepth = 8;  // of the file's samples (the picture's are 8-bit)
};

// The reply of Frame, "((uuuuh(tu)a{sv}))": no delay (a still image).
GVariant* frameReply(Protocol protocol, const FrameFacts& facts);

// The error kind glycin knows for a status: "org.gnome.glycin.Error.LoadingError", ...
const char* errorName(Status status);

}  // namespace sv::glycin
