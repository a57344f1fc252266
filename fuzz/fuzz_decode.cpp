// The whole thumbnail path on a small budget: recognise, read the header, decode.
#include "core/decode/decode.h"
#include "core/image/image_desc.h"
#include "core/open/open_image.h"
#include "fuzz/metadata_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sv::MemoryReader r(data, size);
  sv::ImageDesc desc;
  if (sv::openImage(r, desc, -1) != sv::Status::Ok) return 0;
  sv::fuzz::checkMetadata(desc);
  sv::DecodeOptions opts;
  opts.maxSize = 64;
  opts.completePartial = (size & 1) != 0;
  opts.cfaMode = static_cast<sv::CfaMode>(size % 3);
  opts.reducerMemoryLimit = 1 << 22;
  opts.blockByteLimit = 1 << 24;
  sv::Budget budget;
  budget.timeMs = 200;
  budget.maxBytes = 1 << 22;
  sv::Rgb8Image out;
  sv::DecodeInfo info;
  sv::Status s = sv::decodeThumbnail(r, desc, opts, budget, out, &info);
  if ((s == sv::Status::Ok || s == sv::Status::TimeBudget) &&
      (out.width == 0 || out.height == 0 || out.width > 64 || out.height > 64 ||
       out.pixels.size() != size_t{out.width} * out.height * 3))
    __builtin_trap();  // a success is a picture of at most the asked size
  return 0;
}
