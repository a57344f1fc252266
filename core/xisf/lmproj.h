// Lumora project container: locates the embedded XISF image.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/status.h"
#include "core/io/reader.h"

namespace sv {

struct LmProjImage {
  uint64_t offset = 0;  // absolute offset of the chosen image's XISF bytes
  uint64_t size = 0;
  uint32_t index = 0;
  uint32_t count = 0;  // written as soon as the image count is known
};

bool isLmProj(Reader& r);
// Ok: offset, size and index describe the source image (or the starless one, or the
// first). On failure only count may have been written.
Status findLmProjImage(Reader& r, LmProjImage& out);

// Exposed for testing.
// Moves pos past a length-prefixed section; false (pos untouched) when the length cannot
// be read or runs past the end.
bool skipSection(Reader& r, uint64_t& pos);
// Value of the first `key=value` line whose trimmed key is `key`; "" when none.
std::string manifestValue(const std::string& manifest, const char* key);

}  // namespace sv
