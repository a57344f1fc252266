// The main image at its own resolution as one plane of floats on the display scale (0 black,
// 1 white), for measuring rather than showing: a grey frame as stored, a colour image as the
// mean of its three channels, a colour-filter mosaic as the mean of each 2x2 cell (its
// luminance, half the size along each side). Rows run top to bottom as the picture shows
// them, every one finite. A frame beyond maxSamples is averaged over f x f cells with the
// smallest f that fits.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/base/large_buffer.h"
#include "core/base/status.h"
#include "core/image/image_desc.h"
#include "core/io/reader.h"
#include "core/pixels/classify.h"

namespace sv {

struct SampleFrameOptions {
  CfaMode cfaMode = CfaMode::Declared;
  bool forceMono = false;                         // read a mosaic as grey pixels
  uint64_t blockByteLimit = uint64_t{384} << 20;  // a compressed block held in memory
  uint64_t maxSamples = uint64_t{28} << 20;       // 112 MiB of floats
  // Stored pixel bytes read at most: every row is read, and a header can claim a frame of
  // terabytes in a sparse file. 4 GiB holds a 150-megapixel colour frame of 64-bit samples.
  uint64_t maxPixelBytes = uint64_t{4} << 30;
  const std::atomic<bool>* cancel = nullptr;  // read before every row; may be null
};

struct SampleFrame {
  uint32_t width = 0;  // samples
  uint32_t height = 0;
  // Stored pixels along each side that one sample averages: 1, 2 for a mosaic's cells, more
  // for a frame beyond the sample limit.
  uint32_t cell = 1;
  bool cfa = false;  // the cells are those of a colour-filter mosaic
  // The largest value the samples' format can hold, on the display scale (a sample there
  // was clipped by the sensor or the writer); 0 for floating-point samples, which have none.
  float fullScale = 0.0f;
  LargeBuffer buffer;

  const float* row(uint32_t y) const {
    return reinterpret_cast<const float*>(buffer.data()) + uint64_t{y} * width;
  }
  float* row(uint32_t y) { return reinterpret_cast<float*>(buffer.data()) + uint64_t{y} * width; }
};

// Reads every row of desc's main image into out (replaced; its buffer is reused when large
// enough). Malformed for zero geometry,
// ResourceLimit when the plane cannot be had or a side exceeds 32 bits, Canceled, and the
// failures of the pixel source and of the row reads (Truncated, ReadError, Unsupported).
Status readSampleFrame(Reader& reader, const ImageDesc& desc, const SampleFrameOptions& opts,
                       SampleFrame& out);

}  // namespace sv
