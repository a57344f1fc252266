// Placeholder until the XISF reader lands: recognises nothing.
#include "core/xisf.h"

namespace sv {
bool looksLikeXisf(Reader&) { return false; }
Status readXisfHeader(Reader&, ImageDesc& desc, int) {
  desc = ImageDesc();
  desc.container = Container::Xisf;
  return Status::NotRecognized;
}
}  // namespace sv
