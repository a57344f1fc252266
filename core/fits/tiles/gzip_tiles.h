// GZIP_1 and GZIP_2: DEFLATE in a zlib or gzip wrapper (IETF; P. Deutsch, J.-L. Gailly).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sv {

// A gzip or zlib stream that inflates to exactly outLen bytes at out; false for any other
// stream (out is then partly written). GZIP_2's byte planes are put back in order by the
// tile decoder.
bool inflateExact(const uint8_t* in, size_t len, uint8_t* out, size_t outLen);
// A whole stream that inflates to at most cap bytes at out; its length in outLen. False for
// a damaged stream or a longer one.
bool inflateWithin(const uint8_t* in, size_t len, uint8_t* out, size_t cap, size_t& outLen);

}  // namespace sv
