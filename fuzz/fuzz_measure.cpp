// The star measures on hostile frames: a file read as readers and the sample frame see it,
// or (first byte 'P') the bytes themselves as a plane of floats, NaNs and infinities
// included. Every answer must be a sane one: counts that add up, sizes finite and >= 0.
#include <cmath>
#include <cstring>

#include "core/measure/measure.h"
#include "core/open/open_image.h"

namespace {

void check(const sv::FrameMeasures& m) {
  const bool counts = m.stars + m.saturated + m.blended + m.edge <= m.measured &&
                      m.measured <= m.detections && m.starList.size() == m.measured;
  const bool sizes = std::isfinite(m.hfr) && std::isfinite(m.fwhm) && m.hfr >= 0.0f &&
                     m.fwhm >= 0.0f && m.eccentricity >= 0.0f && m.eccentricity <= 1.0f;
  if (!counts || !sizes) __builtin_trap();
  for (const sv::Star& s : m.starList)
    if (s.fate == sv::StarFate::Kept &&
        (!std::isfinite(s.hfr) || !std::isfinite(s.fwhm) || !(s.hfr > 0.0f) || !(s.fwhm > 0.0f)))
      __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sv::MeasureOptions opts;
  opts.keepStars = true;
  opts.frame.maxSamples = 1 << 22;
  opts.frame.blockByteLimit = 1 << 24;
  if (size >= 3 && data[0] == 'P') {
    // A plane of width data[1] + 8 (8..263) floats wide, as many rows as the bytes fill.
    const uint32_t width = data[1] + 8u;
    const uint64_t count = (size - 2) / sizeof(float);
    const uint32_t height = static_cast<uint32_t>(count / width);
    if (height == 0) return 0;
    sv::SampleFrame frame;
    frame.width = width;
    frame.height = height;
    frame.fullScale = (data[2] & 1) ? 1.0f : 0.0f;
    if (!frame.buffer.allocate(uint64_t{width} * height * sizeof(float))) return 0;
    std::memcpy(frame.buffer.data(), data + 2, uint64_t{width} * height * sizeof(float));
    sv::FrameMeasures m;
    if (sv::measureSamples(frame, opts, m) == sv::Status::Ok) check(m);
    return 0;
  }
  sv::MemoryReader r(data, size);
  sv::ImageDesc desc;
  if (sv::openImage(r, desc, -1) != sv::Status::Ok) return 0;
  sv::FrameMeasures m;
  if (sv::measureImage(r, desc, opts, m) == sv::Status::Ok) check(m);
  return 0;
}
