// The tile decoders on their own. The first byte picks the decoder and its parameters, the
// next two the tile's width and height (1..64); the rest is the stored tile.
#include <vector>

#include "core/fits/tiles/gzip_tiles.h"
#include "core/fits/tiles/hcompress.h"
#include "core/fits/tiles/plio.h"
#include "core/fits/tiles/rice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const unsigned kind = data[0] & 7, param = data[0] >> 3;
  const uint64_t w = 1 + data[1] % 64, h = 1 + data[2] % 64;
  const uint8_t* in = data + 3;
  const size_t len = size - 3;
  std::vector<int64_t> out(w * h);
  switch (kind) {
    case 0:
    case 1:
    case 2: {
      const unsigned bytes[] = {1, 2, 4};
      (void)sv::riceDecode(in, len, bytes[kind], 1 + param % 64, out.data(), out.size());
      break;
    }
    case 3:
    case 4: (void)sv::hcompressDecode(in, len, kind == 4, w, h, out.data()); break;
    case 5: (void)sv::plioDecode(in, len / 2, out.data(), out.size()); break;
    default: {
      std::vector<uint8_t> raw(w * h * (1u + param % 8));
      (void)sv::inflateExact(in, len, raw.data(), raw.size());
      break;
    }
  }
  return 0;
}
