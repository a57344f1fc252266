// The last stage of the thumbnail decode: what the passes folded becomes the stretched
// picture, rebuilt from its rows when partly read, and turned upright.
#include <cstring>
#include <vector>

#include "core/decode/stages.h"
#include "core/pixels/classify.h"
#include "core/pixels/row_fill.h"

namespace sv {

namespace {

constexpr uint32_t kMinRebuildRows = 24;  // fewer rows make no picture worth rebuilding

// Mean noise of the channels that had samples; 0 when none had.
float meanNoise(const ImageStats& stats) {
  float noise = 0.0f;
  unsigned valid = 0;
  for (unsigned c = 0; c < stats.channels && c < 4; ++c) {
    if (!stats.channel[c].valid) continue;
    noise += stats.channel[c].sigma;
    ++valid;
  }
  return valid ? noise / static_cast<float>(valid) : noise;
}

// A picture read in part, from enough rows but fewer than nine in ten: the rows that
// received data stay, every other row is weighted between the rows that bracket it, at
// their true positions. True when it was rebuilt.
bool rebuildFromRows(const Reducer& reducer, Rgb8Image& image) {
  std::vector<uint32_t> populated;
  const uint32_t height = reducer.populatedRows(populated);
  const uint64_t done = populated.size();
  if (done >= height || done < kMinRebuildRows || done * 10 >= uint64_t{height} * 9 ||
      height != image.height)
    return false;
  fillEmptyRows(image.pixels.data(), size_t{image.width} * 3, image.height, populated.data(),
                populated.size(), RowWeight::Float);
  return true;
}

// BGR frames are read in stored order; the picture is put right once it is 8-bit.
void swapRedBlue(Rgb8Image& image) {
  uint8_t* p = image.pixels.data();
  for (size_t i = 0, n = size_t{image.width} * image.height; i < n; ++i, p += 3) {
    const uint8_t red = p[2];
    p[2] = p[0];
    p[0] = red;
  }
}

void flipVertically(Rgb8Image& image) {
  const size_t rowBytes = size_t{image.width} * 3;
  std::vector<uint8_t> scratch(rowBytes);
  for (uint32_t top = 0, bottom = image.height ? image.height - 1 : 0; top < bottom;
       ++top, --bottom) {
    uint8_t* a = image.pixels.data() + size_t{top} * rowBytes;
    uint8_t* b = image.pixels.data() + size_t{bottom} * rowBytes;
    memcpy(scratch.data(), a, rowBytes);
    memcpy(a, b, rowBytes);
    memcpy(b, scratch.data(), rowBytes);
  }
}

}  // namespace

Status resolvePicture(const ImageDesc& desc, bool useThumbnail, const DecodeOptions& opts,
                      const DecodePlan& plan, const Reducer& reducer, const StatCollector& stats,
                      WorkerPool* pool, Rgb8Image& out, StretchParams& params, bool& completed) {
  completed = false;
  if (!stats.anySamples()) return Status::Malformed;

  const ImageStats imageStats = stats.finish();
  StretchOptions stretch = opts.stretch;
  // Each colour of the main image gets its own stretch, which brings the sky's glow to a
  // neutral grey: a mosaic and the same frame debayered into three planes look alike. An
  // embedded thumbnail was drawn for display already.
  if (plan.cfa || (!useThumbnail && plan.outCh == 3)) stretch.linked = false;
  if (declaredNonPictorialFrame(desc)) stretch.attenuation = 0.0f;
  if (desc.displayLinear && !useThumbnail) stretch.enabled = false;
  params = computeAutoStretch(imageStats, stretch);
  reducer.resolve(params, opts.peakBlend, meanNoise(imageStats), opts.lowFactor, opts.highFactor,
                  out, pool);
  if (out.width == 0 || out.height == 0 || out.pixels.empty()) return Status::ResourceLimit;

  if (!useThumbnail && desc.image.reversedChannels && desc.image.channels == 3 && !opts.forceMono)
    swapRedBlue(out);
  if (opts.completePartial) completed = rebuildFromRows(reducer, out);
  if (!useThumbnail && desc.bottomUp) flipVertically(out);
  return Status::Ok;
}

}  // namespace sv
