// Tile-compressed FITS through the header walk, every row read through the tiled reader
// (also all at once), then the thumbnail path on a small budget.
#include <vector>

#include "core/base/worker_pool.h"
#include "core/decode/decode.h"
#include "core/fits/fits.h"
#include "core/fits/tiles/fits_tiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sv::MemoryReader r(data, size);
  sv::ImageDesc desc;
  if (sv::readFitsHeader(r, desc) != sv::Status::Ok || !desc.image.tiles) return 0;
  const sv::TiledImage& t = *desc.image.tiles;
  constexpr uint64_t kLimit = 1 << 24;
  {
    sv::TiledImageReader tiles(r, t, nullptr, kLimit);
    if (tiles.init() == sv::Status::Ok && tiles.size() <= kLimit) {
      const uint64_t row = t.naxes[0] * t.sampleBytes();
      std::vector<uint8_t> buf(row);
      for (uint64_t off = 0; off + row <= tiles.size(); off += row)
        if (!tiles.read(off, buf.data(), buf.size())) {
          if (tiles.lastError() == sv::Status::Ok) __builtin_trap();  // a failure says why
          break;
        }
      sv::TiledImageReader whole(r, t, nullptr, kLimit);
      sv::WorkerPool pool(1);
      if (whole.init() == sv::Status::Ok && whole.decodeAll(pool) == sv::Status::Ok) {
        std::vector<uint8_t> all(whole.size());
        if (!whole.read(0, all.data(), all.size())) __builtin_trap();  // decoded means readable
      }
    }
  }
  sv::DecodeOptions opts;
  opts.maxSize = 32;
  opts.reducerMemoryLimit = 1 << 22;
  opts.blockByteLimit = kLimit;
  sv::Budget budget;
  budget.timeMs = 200;
  budget.maxBytes = 1 << 20;
  sv::Rgb8Image out;
  (void)sv::decodeThumbnail(r, desc, opts, budget, out, nullptr);
  return 0;
}
