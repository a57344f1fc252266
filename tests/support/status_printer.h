// Lets GoogleTest print a Status by name and text instead of its bytes.
#pragma once

#include <ostream>

#include "core/base/status.h"

namespace sv {

inline void PrintTo(Status s, std::ostream* os) {
  *os << static_cast<int>(s) << " (" << statusText(s) << ")";
}

}  // namespace sv
