// Planning the thumbnail decode before its first row: the block's layout, the output size,
// the reducer that fits the memory limit, and the pacing arithmetic of the first pass.
#include <algorithm>

#include "core/decode/stages.h"
#include "core/pixels/classify.h"

namespace sv {

namespace {

// Output channels and the planes read for them: a mosaic's three cell colours from one
// plane, an RGB image's three planes, otherwise one. Returns the stored rows of one step.
uint32_t chooseChannels(const PixelBlock& block, const DecodeOptions& opts, DecodePlan& plan) {
  if (plan.cfa) {
    plan.outCh = 3;
    plan.planes = 1;
    return 2;
  }
  if (!opts.forceMono && block.channels >= 3 && block.colorSpace == ColorSpace::RGB) {
    plan.outCh = 3;
    plan.planes = 3;
    return 3;
  }
  return 1;
}

// Sides more than this many times longer than the other (spectra, a row of a drift scan)
// would make a sliver of a picture: the short side is drawn at least minShortSide pixels.
constexpr uint64_t kMostAspect = 16;

// The longest side becomes maxSize, keeping the aspect; a smaller image keeps its size. A
// very long image gets the short side minShortSide (at most maxSize), its rows or columns
// repeated.
void outputSize(uint64_t W, uint64_t H, uint32_t maxSize, uint32_t minShortSide, uint64_t& outW,
                uint64_t& outH) {
  const uint64_t M = std::max<uint32_t>(maxSize, 1);
  if (W <= M && H <= M) {
    outW = W;
    outH = H;
  } else if (W >= H) {
    outW = M;
    outH = std::max<uint64_t>(1, static_cast<uint64_t>((Wide{M} * H + W / 2) / W));
  } else {
    outH = M;
    outW = std::max<uint64_t>(1, static_cast<uint64_t>((Wide{W} * M + H / 2) / H));
  }
  const uint64_t shortest = std::min<uint64_t>(minShortSide, M);
  if (W > kMostAspect * H && outH < shortest) outH = shortest;
  if (H > kMostAspect * W && outW < shortest) outW = shortest;
}

}  // namespace

Status layOutRows(const PixelBlock& block, bool interleaved, uint64_t planes, uint64_t position,
                  uint64_t sourceSize, RowLayout& layout) {
  const unsigned bps = bytesPerSample(block.sampleFormat);
  if (bps == 0) return Status::Unsupported;
  layout = RowLayout();
  const uint64_t channelsPerRow = interleaved ? block.channels : 1;
  const uint64_t storedPlanes = interleaved ? 1 : planes;
  uint64_t sampleBytes = 0;
  if (mulOverflows(block.width, bps, sampleBytes) ||
      mulOverflows(sampleBytes, channelsPerRow, layout.rowBytes) ||
      mulOverflows(layout.rowBytes, block.height, layout.planeBytes) ||
      mulOverflows(layout.planeBytes, storedPlanes, layout.totalBytes))
    return Status::ResourceLimit;
  // The source must hold every row we may read.
  if (position > sourceSize || layout.totalBytes > sourceSize - position) return Status::Malformed;
  return Status::Ok;
}

Status planGeometry(const ImageDesc& desc, bool useThumbnail, const DecodeOptions& opts,
                    const PixelSource& source, DecodePlan& plan) {
  const PixelBlock& block = useThumbnail ? desc.thumbnail : desc.image;
  if (bytesPerSample(block.sampleFormat) == 0) return Status::Unsupported;
  plan = DecodePlan();
  plan.block = &block;
  plan.width = block.width;
  plan.src = source.src;
  plan.memory = source.memory;
  plan.position = source.position;

  // Colour-filter mosaic: only for the main image of one channel.
  if (!useThumbnail && block.channels == 1 && !opts.forceMono) {
    if (Status s = chooseCfa(desc, opts.cfaMode, *plan.src, plan.position, plan.cfa, plan.map);
        s != Status::Ok)
      return s;
  }
  plan.W = plan.cfa ? block.width >> 1 : block.width;
  plan.H = plan.cfa ? block.height >> 1 : block.height;
  const uint32_t rowsPerStep = chooseChannels(block, opts, plan);
  plan.interleaved = block.interleaved && block.channels > 1;

  RowLayout rows;
  if (Status s = layOutRows(block, plan.interleaved, plan.planes, plan.position, source.size, rows);
      s != Status::Ok)
    return s;
  plan.rowBytes = rows.rowBytes;
  plan.planeBytes = rows.planeBytes;
  plan.total = rows.totalBytes;
  // At most 3 planes or 2 rows: within the total.
  plan.stepBytes = plan.interleaved ? plan.rowBytes : plan.rowBytes * rowsPerStep;
  plan.unitBytes = plan.cfa ? 2 * plan.rowBytes : plan.rowBytes;
  plan.planeLoops = plan.cfa || plan.interleaved ? 1 : plan.planes;

  uint64_t outW = 0, outH = 0;
  outputSize(plan.W, plan.H, opts.maxSize, opts.minShortSide, outW, outH);
  if (outW == 0 || outH == 0) return Status::ResourceLimit;  // a 1-wide mosaic has no cells
  // Both sides are at most maxSize, itself a 32-bit value.
  plan.outW = static_cast<uint32_t>(outW);
  plan.outH = static_cast<uint32_t>(outH);
  return Status::Ok;
}

Status sizeReducer(const DecodeOptions& opts, DecodePlan& plan, Reducer& reducer) {
  uint64_t outW = plan.outW, outH = plan.outH;
  Reducer::fitToMemory(outW, outH, plan.outCh, opts.reducerMemoryLimit);
  plan.outW = static_cast<uint32_t>(outW);  // never grows
  plan.outH = static_cast<uint32_t>(outH);
  return reducer.init(plan.outW, plan.outH, plan.outCh, plan.W, opts.reducerMemoryLimit);
}

int64_t readingAllowanceMs(uint32_t timeMs, uint32_t setupMs) {
  const int64_t quarter = int64_t{timeMs} / 4;
  const int64_t rest = 17 * (int64_t{timeMs} / 20) - int64_t{setupMs};
  return std::max<int64_t>(0, std::max(quarter, rest));
}

uint32_t firstPassAdvance(const PassPace& pace, uint32_t remaining) {
  if (remaining <= 1) return 1;
  const uint32_t sparse = std::min(remaining - 1, std::max<uint32_t>(1, remaining / 8));
  if (pace.usedUs >= pace.allowanceUs) return sparse;  // the allowance is spent

  uint64_t affordable = UINT64_MAX;  // while no time is measured, every row is affordable
  if (pace.usedUs > 0 && pace.stepsDone > 0) {
    const int64_t perStep = std::max<int64_t>(
        1, pace.usedUs / static_cast<int64_t>(std::min<uint64_t>(pace.stepsDone, INT64_MAX)));
    affordable = static_cast<uint64_t>((pace.allowanceUs - pace.usedUs) / perStep);
  }
  if (pace.byteBudget && pace.bytesPerStep) {
    const uint64_t left = pace.bytesRead >= pace.byteBudget ? 0 : pace.byteBudget - pace.bytesRead;
    affordable = std::min(affordable, left / pace.bytesPerStep);
  }
  if (affordable == 0) return sparse;
  if (affordable >= remaining) return 1;
  const uint64_t spread = (remaining + affordable - 1) / affordable;
  return static_cast<uint32_t>(std::min<uint64_t>(remaining - 1, spread));
}

}  // namespace sv
