// Shared by the header targets: observation details are read from header values, so every
// header a reader accepts is also run through them.
#pragma once

#include <cmath>
#include <string>

#include "core/details/metadata.h"

namespace sv::fuzz {

inline void checkMetadata(const ImageDesc& desc) {
  Metadata m = extractMetadata(desc);
  if (m.ra.has && !(m.ra.value >= 0 && m.ra.value <= 360)) __builtin_trap();  // NaN fails too
  if (m.dec.has && !(m.dec.value >= -90 && m.dec.value <= 90)) __builtin_trap();
  if (m.session.has && m.session.value.size() != 10) __builtin_trap();  // YYYY-MM-DD
  std::string texts = m.raText() + m.decText() + m.dimensions() + m.binningText();
  if (texts.size() > 256) __builtin_trap();  // fixed-width fields only
}

}  // namespace sv::fuzz
