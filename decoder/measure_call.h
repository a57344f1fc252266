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

// The arguments of a measure; with stars, the answer lists the brightest kept stars too
// (decoder/measure_answer.h).
std::vector<std::string> measureArgs(bool stars = false);

// Measures the file open as fd with the decoder at decoder; true with out filled, else
// answer says why (out then empty). cancel may be null. With stars, out.starList holds the
// listed stars: what the preview circles.
bool measureInDecoder(const std::string& decoder, int fd, const CancelSignal* cancel,
                      FrameMeasures& out, DecoderAnswer& answer, bool stars = false);

}  // namespace sv::hosts
