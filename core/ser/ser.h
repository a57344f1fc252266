// SER planetary captures: a fixed 178-byte header, then frames of one size back to back,
// then optionally one 64-bit UTC timestamp per frame. A picture shows one frame.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/base/limits.h"
#include "core/base/status.h"
#include "core/image/image_desc.h"
#include "core/io/reader.h"

namespace sv {

constexpr uint64_t kSerHeaderBytes = 178;

// ColorID values of the header.
enum class SerColor : uint32_t {
  Mono = 0,
  BayerRggb = 8,
  BayerGrbg = 9,
  BayerGbrg = 10,
  BayerBggr = 11,
  BayerCyym = 16,
  BayerYcmy = 17,
  BayerYmcy = 18,
  BayerMyyc = 19,
  Rgb = 100,
  Bgr = 101,
};

// The header as written.
struct SerHeader {
  uint32_t luId = 0;
  uint32_t colorId = 0;
  uint32_t littleEndianFlag = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 0;  // PixelDepthPerPlane
  uint32_t frameCount = 0;
  std::string observer, instrument, telescope;  // trailing blanks and NULs dropped
  uint64_t localTicks = 0;                      // 100 ns since 0001-01-01
  uint64_t utcTicks = 0;
};

// What the file holds, checked against its size.
struct SerLayout {
  uint32_t planes = 1;  // 3 for RGB and BGR
  uint32_t bytesPerSample = 1;
  uint64_t frameBytes = 0;
  uint64_t frames = 0;      // whole frames the file holds, at most the declared count
  bool cutShort = false;    // fewer whole frames than declared
  bool hasTrailer = false;  // a timestamp for every declared frame follows the frames
  uint64_t firstStamp = 0;  // of the trailer, when there is one
  uint64_t lastStamp = 0;
};

// "LUCAM-RECORDER" at byte 0: reads 14 bytes.
bool looksLikeSer(Reader& r);

// Parses the header and lays the frames out against r.size(), then reads the trailer's first
// and last timestamps (16 bytes) when the file has one. Refuses, with its reason, a header
// whose sizes are zero, out of limits or overflow, and a file shorter than one frame. Never
// reads the frames.
Status readSerLayout(Reader& r, const Limits& limits, SerHeader& header, SerLayout& layout);

// Frames scored for the picture: the k-th of n (from 0) lies at the middle of the k-th
// n-th of the capture, so one of one is the middle frame.
uint64_t serSampledFrame(uint64_t frames, uint32_t n, uint32_t k);

// Which frame a picture shows: the sharpest of up to limits.serRankFrames frames sampled
// evenly across the whole frames, as planetary stacking programs rank frames. Each is
// scored on a copy averaged over d x d cells (2 x 2, 4 x 4 for frames over 1280 pixels;
// whole mosaic cells, all planes summed): the mean square of the differences between
// neighbouring cells over the square of the mean cell, so a brighter frame does not win by
// brightness. A frame less than half as bright as the brightest one sampled (a cloud, the
// planet drifting out) is passed over, its noise standing out against its dim level. Ties
// go to the frame nearest the middle, then the earlier. The rows scored are bands spread
// over each frame, at most limits.serRankBytes of them in all (whole frames when they fit),
// and frames stop being scored once limits.serRankTimeMs is spent, at least one scored.
struct SerRanking {
  static constexpr uint32_t kMaxFrames = 64;
  uint64_t shown = 0;      // index of the frame to show
  uint32_t sampled = 0;    // frames set out to score; 0: not ranked, the middle frame shown
  uint32_t scored = 0;     // of them, scored before the time ran out
  bool bigEndian = false;  // the byte order the 16-bit samples were scored in
  uint64_t frame[kMaxFrames] = {};  // the sampled frames, the first scored of them
  double score[kMaxFrames] = {};    // their sharpness, in the order scored in
  double level[kMaxFrames] = {};    // their mean cell
  // A frame read whole for its score, kept for the decode: the shown one's, when it was.
  std::shared_ptr<ByteBuffer> held;
};

// Ranks the frames of a laid-out capture. Fails only when a frame's rows cannot be read;
// without the memory to score them, the middle frame is shown unranked.
Status rankSerFrames(Reader& r, const Limits& limits, const SerHeader& header,
                     const SerLayout& layout, SerRanking& out);

// Reads the header and fills desc (reset first) with the frame rankSerFrames chooses as its
// image: CFA pattern for Bayer frames, interleaved channels for RGB and BGR, byte order and
// depth as the frame's own samples show them, and the details the header and trailer give.
// desc.frames carries the frame count, the ranking and timestamps. A frame within
// limits.maxHeldFrameBytes is read once and kept in desc.image.held, where the decode reads
// it; a larger one is read in bounded chunks here and again by the decode. On failure desc
// is not meaningful.
Status readSerHeader(Reader& r, ImageDesc& desc, const Limits& limits);

// The byte order and significant bits of a frame's samples, decided from their values.
// Little-endian, what nearly every writer produces whatever its flag says, unless the
// samples clearly say big-endian: only that order keeps them within a stated depth below 16
// bits, or its neighbouring samples differ far less (the wrong order turns noise in the low
// byte into jumps of hundreds). bits is the depth that holds
// the largest sample: the stated depth unless the samples exceed it, and 12 for a stated
// 16 whose samples all fit in 12 bits (12-bit cameras recorded unshifted).
struct SerSampleVerdict {
  bool bigEndian = false;
  uint32_t bits = 16;
};
class SerSampleJudge {
 public:
  // stride: samples from one to the next of the same colour.
  explicit SerSampleJudge(uint32_t stride) : stride_(stride ? stride : 1) {}
  // One row of samples as stored.
  void addRow16(const uint8_t* row, uint64_t samples);
  void addRow8(const uint8_t* row, uint64_t samples);
  SerSampleVerdict verdict(uint32_t statedDepth, uint32_t bytesPerSample) const;
  // What the verdict is decided from: sums of neighbour differences and the largest sample,
  // either order.
  uint64_t stepLittle() const { return stepLittle_; }
  uint64_t stepBig() const { return stepBig_; }
  uint32_t maxLittle() const { return maxLittle_; }
  uint32_t maxBig() const { return maxBig_; }

 private:
  uint32_t stride_;
  uint64_t stepLittle_ = 0, stepBig_ = 0;  // sums of neighbour differences, either order
  uint32_t maxLittle_ = 0, maxBig_ = 0;
};

}  // namespace sv
