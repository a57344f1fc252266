// Builds SER captures in memory for tests, fuzz seeds and benchmarks: the 178-byte header,
// frames drawn by a callback, an optional timestamp trailer, every header field open to
// tampering.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sv::test {

class SerWriter {
 public:
  // Sample of plane p at (x, y) of frame f.
  using Sample = std::function<uint32_t(uint64_t f, uint32_t x, uint32_t y, uint32_t p)>;

  SerWriter(uint32_t width, uint32_t height, uint32_t depth) : w_(width), h_(height), d_(depth) {}
  SerWriter& color(uint32_t id) {
    color_ = id;
    return *this;
  }
  SerWriter& frames(uint32_t n) {
    frames_ = n;
    return *this;
  }
  // FrameCount as written, when it should differ from the frames written.
  SerWriter& declaredFrames(uint32_t n) {
    declared_ = n;
    declaredSet_ = true;
    return *this;
  }
  SerWriter& bigEndianSamples(bool on = true) {
    big_ = on;
    return *this;
  }
  SerWriter& endianFlag(uint32_t v) {
    flag_ = v;
    return *this;
  }
  SerWriter& text(std::string observer, std::string instrument, std::string telescope) {
    observer_ = std::move(observer);
    instrument_ = std::move(instrument);
    telescope_ = std::move(telescope);
    return *this;
  }
  SerWriter& utc(uint64_t ticks) {
    utc_ = ticks;
    return *this;
  }
  // One timestamp per frame: first, then first + step for each frame after it.
  SerWriter& trailer(uint64_t first, uint64_t step) {
    trailer_ = true;
    stampFirst_ = first;
    stampStep_ = step;
    return *this;
  }
  SerWriter& samples(Sample s) {
    sample_ = std::move(s);
    return *this;
  }

  uint32_t planes() const { return color_ == 100 || color_ == 101 ? 3 : 1; }
  uint32_t bytesPerSample() const { return d_ <= 8 ? 1 : 2; }
  uint64_t frameBytes() const { return uint64_t{w_} * h_ * planes() * bytesPerSample(); }

  std::vector<uint8_t> header() const {
    std::vector<uint8_t> out = {'L', 'U', 'C', 'A', 'M', '-', 'R',
                                'E', 'C', 'O', 'R', 'D', 'E', 'R'};
    put(out, 0, 4);  // LuID
    put(out, color_, 4);
    put(out, flag_, 4);
    put(out, w_, 4);
    put(out, h_, 4);
    put(out, d_, 4);
    put(out, declaredSet_ ? declared_ : frames_, 4);
    field(out, observer_);
    field(out, instrument_);
    field(out, telescope_);
    put(out, utc_, 8);  // local time: the same, as a program in UTC writes it
    put(out, utc_, 8);
    return out;
  }

  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out = header();
    out.reserve(out.size() + frames_ * frameBytes() + (trailer_ ? 8 * frames_ : 0));
    for (uint64_t f = 0; f < frames_; ++f)
      for (uint32_t y = 0; y < h_; ++y)
        for (uint32_t x = 0; x < w_; ++x)
          for (uint32_t p = 0; p < planes(); ++p) {
            const uint32_t v = sample_ ? sample_(f, x, y, p) : 0;
            if (bytesPerSample() == 1) {
              out.push_back(static_cast<uint8_t>(v));
            } else if (big_) {
              out.push_back(static_cast<uint8_t>(v >> 8));
              out.push_back(static_cast<uint8_t>(v));
            } else {
              out.push_back(static_cast<uint8_t>(v));
              out.push_back(static_cast<uint8_t>(v >> 8));
            }
          }
    if (trailer_)
      for (uint64_t f = 0; f < frames_; ++f) put(out, stampFirst_ + f * stampStep_, 8);
    return out;
  }

 private:
  static void put(std::vector<uint8_t>& out, uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  static void field(std::vector<uint8_t>& out, const std::string& s) {
    for (size_t i = 0; i < 40; ++i) out.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
  }

  uint32_t w_, h_, d_;
  uint32_t color_ = 0;
  uint32_t frames_ = 1;
  uint32_t declared_ = 0;
  bool declaredSet_ = false;
  bool big_ = false;
  uint32_t flag_ = 0;
  std::string observer_, instrument_, telescope_;
  uint64_t utc_ = 0;
  bool trailer_ = false;
  uint64_t stampFirst_ = 0, stampStep_ = 0;
  Sample sample_;
};

}  // namespace sv::test
