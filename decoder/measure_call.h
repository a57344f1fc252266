// A frame measured in the confined decoder rather than in the caller's process: the file
// managers' modules ask this for a frame the store does not know.
#pragma once

#include <string>

#include "core/measure/measure.h"
#include "decoder/decoder_client.h"

namespace sv::hosts {

// The longest a frame's measure may take (the largest frames read and measured on a loaded
// machine); the decoder is stopped past it.
inline constexpr uint32_t kMeasureLimitMs = 30000;

// The arguments of a measure.
std::vector<std::string> measureArgs();

// Measures the file open as fd with the decoder at decoder; true with out filled, else
// answer says why. cancel may be null.
bool measureInDecoder(const std::string& decoder, int fd, const CancelSignal* cancel,
                      FrameMeasures& out, DecoderAnswer& answer);

}  // namespace sv::hosts
