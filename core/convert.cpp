#include "core/convert.h"

namespace sv {

bool convertRow(const uint8_t*, size_t, SampleFormat, bool, float, float, float*) { return false; }

}  // namespace sv
