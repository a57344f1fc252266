#include "core/decode.h"

namespace sv {

// Interim body so that the library links while the driver is written.
Status decodeThumbnail(Reader&, const ImageDesc&, const DecodeOptions&, Budget&, Rgb8Image&,
                       DecodeInfo*) {
  return Status::Unsupported;
}

}  // namespace sv
