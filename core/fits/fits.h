// FITS: recognition and header walk.
#pragma once

#include "core/base/limits.h"
#include "core/base/status.h"
#include "core/image/image_desc.h"

namespace sv {

// True only for a file of at least one block whose first card is SIMPLE = T.
bool looksLikeFits(Reader& r);  // cheap: reads only the first card
// The first card of a FITS file, SIMPLE = T, at the start of card (size bytes of it): the
// same test for a prefix a plugin peeked at.
bool isFitsPrimaryCard(const char* card, size_t size);

// Walks the header-and-data units in 2880-byte blocks and describes the largest usable
// image. Never reads the data area. On failure desc holds whatever the walk reached and
// its pixel block must not be used. Without limits, the defaults of Limits.
Status readFitsHeader(Reader& r, ImageDesc& desc);
Status readFitsHeader(Reader& r, ImageDesc& desc, const Limits& limits);

// One 80-byte card split into its fields; the spans point into the card.
// Exposed for testing.
struct Card {
  Span keyword;  // bytes 0..7 up to the last non-blank; leading blanks kept
  Span value;    // trimmed, quotes and doubled quotes left as written
  Span comment;  // trimmed text after the '/' that ends the value
};

// False for a card with a blank keyword field or without "= " at bytes 8 and 9; out is
// written only on success. Exposed for testing.
bool parseCard(const char* card, Card& out);

}  // namespace sv
