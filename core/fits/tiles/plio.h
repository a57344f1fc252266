// PLIO_1: IRAF's PLIO line lists (D. Tody): a pixel mask's runs and values in 16-bit words.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sv {

// The n values of a line list of count words (big-endian 16-bit words as stored) into out;
// pixels past the list's end are zero. False on a list whose header or instructions do not
// fit in count words; out is then partly written.
bool plioDecode(const uint8_t* words, size_t count, int64_t* out, size_t n);

}  // namespace sv
