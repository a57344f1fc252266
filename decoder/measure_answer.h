// A frame's measures as the decoder's answer carries them: name, value pairs of text, one
// for each figure, numbers written so that they read back exactly. The reading side takes
// nothing on trust: every name once, each value a finite number in its figure's range.
#pragma once

#include <string>
#include <vector>

#include "core/measure/measure.h"

namespace sv::hosts {

// The pairs for m (its star list is not sent).
std::vector<std::pair<std::string, std::string>> measurePairs(const FrameMeasures& m);

// The measures from blocks as name, value, name, value...; false when a name is unknown,
// missing or repeated, or a value is not a number in its range.
bool parseMeasurePairs(const std::vector<std::string>& blocks, FrameMeasures& out);

}  // namespace sv::hosts
