#include "core/seq.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sv::MemoryReader r(data, size);
  (void)sv::isSirilSeq(r);
  sv::SeqDoc doc;
  if (sv::readSirilSeq(r, doc) == sv::Status::Ok) {
    std::string listing = sv::formatSeqListing(doc);
    double v = 0;
    (void)doc.medianFwhm(v);
    (void)doc.medianStars(v);
    (void)doc.typeName();
    (void)listing;
  }
  return 0;
}
