// A frame's measures as the decoder's answer carries them: name, value pairs of text, one
// for each figure, numbers written so that they read back exactly. The reading side takes
// nothing on trust: every name once, each value a finite number in its figure's range.
//
// When the frame's star list was kept, the brightest kept stars (at most kMaxListedStars)
// follow as "starlist" pairs, each value a run of "x,y,hfr" triples joined by ';' that
// fits one detail block; the figure "listed" counts them, so a block lost or added on the
// way is told from a short list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/measure/measure.h"

namespace sv::hosts {

// Enough to circle every star a preview shows; a crowded field's faintest are left out.
inline constexpr uint32_t kMaxListedStars = 2000;

// The pairs for m: its figures, then the stars of its list as above (none when the list is
// empty).
std::vector<std::pair<std::string, std::string>> measurePairs(const FrameMeasures& m);

// The measures from blocks as name, value, name, value...; false when a name is unknown,
// missing or repeated, a value is not a number in its range, or the star list is damaged,
// too long or does not match its count. out.starList holds the listed stars (position and
// HFR; the other fields zero, fate Kept).
bool parseMeasurePairs(const std::vector<std::string>& blocks, FrameMeasures& out);

}  // namespace sv::hosts
