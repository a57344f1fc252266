#include <cmath>

#include "core/listings/seq.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sv::MemoryReader r(data, size);
  (void)sv::isSirilSeq(r);
  sv::SeqDoc doc;
  if (sv::readSirilSeq(r, doc) == sv::Status::Ok) {
    if (doc.frames.size() > 100000) __builtin_trap();
    std::string listing = sv::formatSeqListing(doc);
    // At most 5000 table rows of short, bounded figures besides the name and summary.
    if (listing.size() > doc.name.size() + (1u << 21)) __builtin_trap();
    double v = 0;
    if (doc.medianFwhm(v) && !std::isfinite(v)) __builtin_trap();
    (void)doc.medianStars(v);
    (void)doc.typeName();
  }
  return 0;
}
