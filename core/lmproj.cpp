// Placeholder until the project locator lands: recognises nothing.
#include "core/lmproj.h"

namespace sv {
bool isLmProj(Reader&) { return false; }
Status findLmProjImage(Reader&, LmProjImage&) { return Status::NotRecognized; }
}  // namespace sv
