// Stored samples of any supported format to single-precision floats on the display
// scale (0 black, 1 white): the one place that knows byte orders and integer ranges.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/image/image_desc.h"

namespace sv {

// Converts count packed samples at src (bytesPerSample(format) bytes each) into out as
// raw * scale + offset. False, with nothing written, when src or out is null or the
// format is not one of the ten supported ones; true (nothing written) for count 0.
// Integer results are never NaN or infinite; non-finite floating samples become 0.
// src and out must not overlap.
bool convertRow(const uint8_t* src, size_t count, SampleFormat format, bool bigEndian, float scale,
                float offset, float* out);

}  // namespace sv
