#include "core/pixels/classify.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "core/base/alloc.h"
#include "core/pixels/convert.h"

namespace sv {

namespace {

constexpr const char* kCalibrationKinds[] = {"dark", "bias", "zero", "darkflat", "flatdark"};
constexpr const char* kNonPictorialKinds[] = {"dark", "bias", "zero", "flat"};

// Lower-case letters with word separators dropped, so "Flat_Dark" reads "flatdark".
std::string foldFrameType(const std::string& value) {
  std::string folded;
  folded.reserve(value.size());
  for (char c : value) {
    if (c == ' ' || c == '_' || c == '-') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    folded += c;
  }
  return folded;
}

bool containsAny(const std::string& folded, const char* const* words, size_t count) {
  if (folded.empty() || !words) return false;
  for (size_t i = 0; i < count; ++i)
    if (words[i] && *words[i] && folded.find(words[i]) != std::string::npos) return true;
  return false;
}

constexpr unsigned kProbeRows = 8;  // row pairs sampled across the height
constexpr double kMosaicContrast = 0.02;

}  // namespace

bool frameTypeContainsAny(const ImageDesc& desc, const char* const* words, size_t count) {
  // An IMAGETYP without any of the words leaves the question to FRAME.
  if (containsAny(foldFrameType(desc.keywordValue("IMAGETYP", "")), words, count)) return true;
  return containsAny(foldFrameType(desc.keywordValue("FRAME", "")), words, count);
}

bool isCalibrationFrame(const ImageDesc& desc) {
  return frameTypeContainsAny(desc, kCalibrationKinds, std::size(kCalibrationKinds));
}

bool declaredNonPictorialFrame(const ImageDesc& desc) {
  return frameTypeContainsAny(desc, kNonPictorialKinds, std::size(kNonPictorialKinds));
}

bool cfaChannels(const std::string& pattern, int map[4]) {
  if (pattern.size() != 4) return false;
  int counts[3] = {0, 0, 0};
  for (size_t i = 0; i < 4; ++i) {
    int c = -1;
    switch (pattern[i]) {
      case 'R': c = 0; break;
      case 'G': c = 1; break;
      case 'B': c = 2; break;
      default: return false;
    }
    map[i] = c;
    ++counts[c];
  }
  return counts[0] == 1 && counts[1] == 2 && counts[2] == 1;
}

Status looksLikeMosaic(Reader& src, uint64_t position, const PixelBlock& block, bool& mosaic) {
  mosaic = false;
  const uint64_t width = block.width, height = block.height;
  const unsigned bps = bytesPerSample(block.sampleFormat);
  if (width < 2 || height < 2 || bps == 0) return Status::Ok;
  uint64_t rowBytes = 0;
  if (mulOverflows(width, bps, rowBytes) || rowBytes > src.size()) return Status::Ok;

  std::vector<uint8_t> raw;
  std::vector<float> values;
  if (!tryResize(raw, rowBytes) || !tryResize(values, width)) return Status::ResourceLimit;

  // sums[row parity][column parity]
  double sums[2][2] = {{0, 0}, {0, 0}};
  uint64_t pairs = 0;
  for (uint64_t k = 0; k < kProbeRows; ++k) {
    uint64_t r = ((2 * k + 1) * height) >> 4;
    if ((r | 1) >= height) break;
    const uint64_t rows[2] = {r & ~uint64_t{1}, r | 1};
    for (int parity = 0; parity < 2; ++parity) {
      uint64_t offset = 0;
      if (mulOverflows(rows[parity], rowBytes, offset) || offset > UINT64_MAX - position)
        return Status::Truncated;  // the row lies beyond any file
      if (Status s = src.readChecked(position + offset, raw.data(), raw.size()); s != Status::Ok)
        return s;
      if (!convertRow(raw.data(), values.size(), block.sampleFormat, block.byteOrder == 1,
                      block.scale, block.offset, values.data()))
        return Status::Unsupported;
      for (uint64_t j = 0; 2 * j + 1 < width; ++j) {
        sums[parity][0] += static_cast<double>(values[2 * j]);
        sums[parity][1] += static_cast<double>(values[2 * j + 1]);
      }
    }
    pairs += width / 2;  // column pairs per row; both rows of the pair add as many
  }
  if (pairs == 0) return Status::Ok;
  const double n = static_cast<double>(pairs);
  double means[4] = {sums[0][0] / n, sums[0][1] / n, sums[1][0] / n, sums[1][1] / n};
  double avg = (means[0] + means[1] + means[2] + means[3]) / 4.0;
  if (!(avg > 0)) return Status::Ok;
  double lo = 1e300, hi = -1e300;
  for (double m : means) {
    lo = std::min(lo, m);
    hi = std::max(hi, m);
  }
  mosaic = (hi - lo) / avg > kMosaicContrast;
  return Status::Ok;
}

Status chooseCfa(const ImageDesc& desc, CfaMode mode, Reader& src, uint64_t position, bool& cfa,
                 int map[4]) {
  cfa = false;
  const PixelBlock& image = desc.image;
  const bool declared = desc.cfaWidth == 2 && desc.cfaHeight == 2 && desc.cfaPattern.size() == 4;
  std::string pattern;
  switch (mode) {
    case CfaMode::Declared:
      if (!declared || isCalibrationFrame(desc)) return Status::Ok;
      pattern = desc.cfaPattern;
      break;
    case CfaMode::DeclaredOrDetected:
      if (declared) {
        pattern = desc.cfaPattern;
      } else if (image.width >= 4 && image.height >= 8) {
        bool mosaic = false;
        if (Status s = looksLikeMosaic(src, position, image, mosaic); s != Status::Ok) return s;
        if (!mosaic) return Status::Ok;
        pattern = "RGGB";
      } else {
        return Status::Ok;
      }
      break;
    default: return Status::Ok;  // Never, and any value past the modes
  }
  if (image.width < 2 || image.height < 2) return Status::Ok;
  cfa = cfaChannels(pattern, map);
  return Status::Ok;
}

}  // namespace sv
