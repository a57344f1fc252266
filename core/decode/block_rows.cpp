#include "core/decode/block_rows.h"

#include "core/base/alloc.h"
#include "core/base/worker_pool.h"
#include "core/fits/tiles/fits_tiles.h"

namespace sv {

Status BlockRows::open(Reader& reader, const PixelBlock& block, uint64_t blockLimit,
                       const std::atomic<bool>* cancel) {
  block_ = &block;
  if (bytesPerSample(block.sampleFormat) == 0) return Status::Unsupported;
  if (Status s = openPixelSource(reader, block, blockLimit, nullptr, source_); s != Status::Ok)
    return s;
  if (source_.tiled) {
    // Every row is read: the tiles are decoded at once, on several threads.
    WorkerPool pool(source_.tiled->threads());
    if (Status s = source_.tiled->decodeAll(pool, cancel);
        s != Status::Ok && s != Status::ResourceLimit)
      return s;
  }
  interleaved_ = block.interleaved && block.channels > 1;
  RowLayout layout;
  if (Status s =
          layOutRows(block, interleaved_, block.channels, source_.position, source_.size, layout);
      s != Status::Ok)
    return s;
  rowBytes_ = layout.rowBytes;
  planeBytes_ = layout.planeBytes;
  if (!tryResize(raw_, rowBytes_)) return Status::ResourceLimit;
  if (interleaved_ && !tryResize(all_, block.width * block.channels)) return Status::ResourceLimit;
  return Status::Ok;
}

Status BlockRows::channelRow(uint32_t channel, uint64_t y, float* out) {
  const PixelBlock& b = *block_;
  const uint64_t offset = interleaved_ ? y * rowBytes_ : channel * planeBytes_ + y * rowBytes_;
  if (Status s = source_.src->readChecked(source_.position + offset, raw_.data(), raw_.size());
      s != Status::Ok)
    return s == Status::Truncated ? Status::Truncated : Status::ReadError;
  if (!interleaved_)
    return convertStoredRow(b, raw_.data(), b.width, out) ? Status::Ok : Status::Unsupported;
  if (!convertStoredRow(b, raw_.data(), b.width * b.channels, all_.data()))
    return Status::Unsupported;
  pickChannel(all_.data() + channel, b.channels, b.width, out);
  return Status::Ok;
}

}  // namespace sv
