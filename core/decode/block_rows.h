// Every row of a main image, one channel at a time, as floats: for the readers that want
// the whole frame (the full-frame picture, the sample frame) rather than banded passes.
// Internal to core/decode, like stages.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/base/status.h"
#include "core/decode/stages.h"
#include "core/image/image_desc.h"
#include "core/io/reader.h"

namespace sv {

// Where the main image's rows come from, and how to turn one into floats.
class BlockRows {
 public:
  Status open(Reader& reader, const PixelBlock& block, uint64_t blockLimit,
              const std::atomic<bool>* cancel);
  Reader& source() { return *source_.src; }
  uint64_t position() const { return source_.position; }
  // Converted samples of one channel of stored row y (block.width values).
  Status channelRow(uint32_t channel, uint64_t y, float* out);

 private:
  const PixelBlock* block_ = nullptr;
  uint64_t rowBytes_ = 0;
  uint64_t planeBytes_ = 0;
  bool interleaved_ = false;
  PixelSource source_;
  std::vector<uint8_t> raw_;
  std::vector<float> all_;  // every channel of an interleaved row
};

}  // namespace sv
