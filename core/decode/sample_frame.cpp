/*
 * Averages square cells of an image's stored samples into one plane of floats. readSampleFrame
 * resets the result but keeps its buffer, then hands readRows the reader itself or a gzip stream
 * wrapped round it. There the block's rows are opened before the mosaic choice, which is given
 * their source; the cell side, the buffer and the output rows follow in that order. The size
 * fields must be set before any row is written, because SampleFrame::row uses width as its stride.
 */
#include "core/decode/sample_frame.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "core/base/alloc.h"
#include "core/base/failure.h"
#include "core/decode/block_rows.h"
#include "core/decode/stages.h"
#include "core/io/gzip_reader.h"

namespace sv {

namespace {

// The display-scale value of the format's largest stored sample.
float fullScaleOf(const PixelBlock& b) {
  double top = 0.0;
  switch (b.sampleFormat) {
    case SampleFormat::UInt8: top = 255.0; break;
    case SampleFormat::UInt16: top = 65535.0; break;
    case SampleFormat::UInt32: top = 4294967295.0; break;
    case SampleFormat::UInt64: top = 18446744073709551615.0; break;
    case SampleFormat::Int8: top = 127.0; break;
    case SampleFormat::Int16: top = 32767.0; break;
    case SampleFormat::Int32: top = 2147483647.0; break;
    case SampleFormat::Int64: top = 9223372036854775807.0; break;
    // Zero tells the caller there is no clipping level.
    default: return 0.0f;
  }
  return static_cast<float>(top * static_cast<double>(b.scale) + static_cast<double>(b.offset));
}

Status readRows(Reader& reader, const ImageDesc& desc, const SampleFrameOptions& opts,
                SampleFrame& out) {
  const PixelBlock& b = desc.image;
  uint64_t pixelBytes = 0;
  if (b.expectedBytes(pixelBytes) && pixelBytes > opts.maxPixelBytes)
    return failWith(Status::ResourceLimit, "the frame's pixels are more than the %llu MiB measured",
                    static_cast<unsigned long long>(opts.maxPixelBytes >> 20));
  BlockRows rows;
  if (Status s = rows.open(reader, b, opts.blockByteLimit, opts.cancel); s != Status::Ok) return s;
  bool cfa = false;
  int map[4] = {0, 1, 1, 2};
  if (b.channels == 1 && !opts.forceMono) {
    if (Status s = chooseCfa(desc, opts.cfaMode, rows.source(), rows.position(), cfa, map);
        s != Status::Ok)
      return s;
  }
  // Colour images are averaged over red, green and blue; other many-channel images (Lab,
  // grey with alpha) show their first channel, as the picture does.
  const uint32_t channels = (b.channels >= 3 && b.colorSpace == ColorSpace::RGB) ? 3 : 1;
  const uint64_t base = cfa ? 2 : 1;
  const uint64_t limit = std::max<uint64_t>(opts.maxSamples, 1);
  // Growing by base keeps a mosaic's 2x2 groups whole. With the default limit of 29360128 samples,
  // a 12000 x 10000 mosaic gives 6000 x 5000 = 30000000 at f = 2, too many, so f = 4 and the plane
  // is 3000 x 2500. The loop ends because the product falls to 0 once f passes a side.
  uint64_t f = base;
  while (Wide{b.width / f} * (b.height / f) > limit) f += base;
  const uint64_t w = b.width / f, h = b.height / f;
  if (w == 0 || h == 0) {
    // Too small for one cell: read as plain pixels.
    f = 1;
    cfa = false;
  }
  const uint64_t width = b.width / f, height = b.height / f;
  if (width > UINT32_MAX || height > UINT32_MAX) return Status::ResourceLimit;
  uint64_t bytes = 0;
  // Both sides fit 32 bits by now, so width * height cannot wrap. A kept buffer may be larger than
  // this frame needs.
  if (mulOverflows(width * height, uint64_t{sizeof(float)}, bytes) ||
      bytes > std::numeric_limits<size_t>::max() ||
      (out.buffer.size() < bytes && !out.buffer.allocate(bytes)))
    return Status::ResourceLimit;
  out.width = static_cast<uint32_t>(width);
  out.height = static_cast<uint32_t>(height);
  out.cell = static_cast<uint32_t>(f);
  out.cfa = cfa;
  out.fullScale = fullScaleOf(b);

  std::vector<float> line, sums;
  if (!tryResize(line, b.width) || (f > 1 && !tryResize(sums, width))) return Status::ResourceLimit;
  // Samples summed per output value: 4 for a mosaic at f = 2, 12 for a colour image at f = 2.
  const float norm = 1.0f / static_cast<float>(f * f * channels);
  for (uint64_t oy = 0; oy < height; ++oy) {
    if (opts.cancel && opts.cancel->load(std::memory_order_acquire)) return Status::Canceled;
    float* dst = out.row(static_cast<uint32_t>(desc.bottomUp ? height - 1 - oy : oy));
    if (f == 1 && channels == 1) {
      if (Status s = rows.channelRow(0, oy, dst); s != Status::Ok) return s;
      continue;
    }
    // Without binning the sums build up in the output row itself, so sums stays empty and the
    // final scaling works in place.
    float* acc = f == 1 ? dst : sums.data();
    std::fill(acc, acc + width, 0.0f);
    for (uint64_t y = oy * f; y < oy * f + f; ++y)
      for (uint32_t c = 0; c < channels; ++c) {
        if (Status s = rows.channelRow(c, y, line.data()); s != Status::Ok) return s;
        if (f == 1) {
          for (uint64_t x = 0; x < width; ++x) acc[x] += line[x];
        } else if (f == 2) {
          // Columns beyond width * f are left out: a row 7 wide gives 3 sums, and its last sample
          // is not used.
          for (uint64_t x = 0; x < width; ++x) acc[x] += line[2 * x] + line[2 * x + 1];
        } else {
          for (uint64_t x = 0; x < width; ++x) {
            float s = 0.0f;
            for (uint64_t k = 0; k < f; ++k) s += line[x * f + k];
            acc[x] += s;
          }
        }
      }
    for (uint64_t x = 0; x < width; ++x) dst[x] = acc[x] * norm;
  }
  // Floating-point samples near the type's limit can sum to infinity; the measures take
  // only finite values.
  if (b.sampleFormat == SampleFormat::Float32 || b.sampleFormat == SampleFormat::Float64)
    for (uint64_t y = 0; y < height; ++y) {
      float* row = out.row(static_cast<uint32_t>(y));
      for (uint64_t x = 0; x < width; ++x)
        if (!std::isfinite(row[x])) row[x] = 0.0f;
    }
  return Status::Ok;
}

}  // namespace

// After a failure or a cancel, out may have its size set and only some rows written, so its
// samples count only when the status is Ok.
Status readSampleFrame(Reader& reader, const ImageDesc& desc, const SampleFrameOptions& opts,
                       SampleFrame& out) {
  // The plane's memory is kept when it is large enough: a program measuring frame after
  // frame then pays for its pages once.
  LargeBuffer kept = std::move(out.buffer);
  out = SampleFrame();
  out.buffer = std::move(kept);
  if (!isBlockReadable(desc.image)) return Status::Malformed;
  if (opts.cancel && opts.cancel->load(std::memory_order_acquire)) return Status::Canceled;
  if (!desc.gzipped) return readRows(reader, desc, opts, out);
  // Rows are read in file order, so the stream inflates once (after the mosaic probe).
  GzipStreamReader gz(reader);
  if (Status s = gz.init(); s != Status::Ok) return s;
  // The copy describes the stream as gz delivers it, already inflated; the caller's desc stays
  // unchanged.
  ImageDesc inflated = desc;
  inflated.gzipped = false;
  return readRows(gz, inflated, opts, out);
}

}  // namespace sv
