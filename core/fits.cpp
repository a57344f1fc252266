// Placeholder until the FITS reader lands: recognises nothing.
#include "core/fits.h"

namespace sv {
bool looksLikeFits(Reader&) { return false; }
Status readFitsHeader(Reader&, ImageDesc& desc) {
  desc = ImageDesc();
  desc.container = Container::Fits;
  return Status::NotRecognized;
}
}  // namespace sv
