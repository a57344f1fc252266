// Full-size frames written straight to disk one row at a time, for tests and benchmarks
// that need a decode which takes a while: a noisy linear sky with a star now and then.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fits_writer.h"

namespace sv::test {

struct LargeFrame {
  uint64_t width = 0, height = 0;
  uint64_t dataStart = 0;  // where the main image's pixels begin in the file
  uint64_t dataBytes = 0;
  uint64_t thumbnailStart = 0;  // XISF only; 0 without a thumbnail
};

namespace detail {

// The next sample of the sky, 0..1.
inline float skyValue(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  float v = 0.02f + static_cast<float>(state >> 20) * (0.004f / 4096.0f);
  if ((state >> 7) % 5003 == 0) v = 0.8f;
  return v;
}

inline bool writeRows(std::FILE* out, uint64_t width, uint64_t height, int bitpix, bool bigEndian) {
  const size_t bps = bitpix == 16 ? 2 : 4;
  std::vector<uint8_t> row(width * bps);
  uint32_t state = 12345;
  for (uint64_t y = 0; y < height; ++y) {
    for (uint64_t x = 0; x < width; ++x) {
      const float v = skyValue(state);
      uint8_t* p = row.data() + x * bps;
      uint32_t bits = 0;
      if (bps == 2) {
        // FITS keeps unsigned 16-bit samples as signed ones offset by BZERO 32768.
        const uint32_t u = static_cast<uint32_t>(v * 65535.0f);
        bits = bigEndian ? (u ^ 0x8000u) : u;
      } else {
        std::memcpy(&bits, &v, 4);
      }
      for (size_t i = 0; i < bps; ++i) {
        const size_t shift = 8 * (bigEndian ? bps - 1 - i : i);
        p[i] = static_cast<uint8_t>(bits >> shift);
      }
    }
    if (std::fwrite(row.data(), 1, row.size(), out) != row.size()) return false;
  }
  return true;
}

}  // namespace detail

// A mono FITS frame, BITPIX 16 (with BZERO 32768) or -32; false when it cannot be written.
inline bool writeLargeFits(const std::string& path, uint64_t width, uint64_t height, int bitpix,
                           LargeFrame& frame) {
  FitsWriter w;
  w.primary(bitpix, {width, height});
  if (bitpix == 16) w.card("BZERO", 32768);
  w.str("OBJECT", "NGC 7000").end();
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  const std::vector<uint8_t>& header = w.bytes();
  bool ok = std::fwrite(header.data(), 1, header.size(), out) == header.size();
  const uint64_t bytes = width * height * (bitpix == 16 ? 2 : 4);
  ok = ok && detail::writeRows(out, width, height, bitpix, true);
  const std::vector<uint8_t> padding(
      (FitsWriter::kBlock - bytes % FitsWriter::kBlock) % FitsWriter::kBlock, 0);
  ok = ok && std::fwrite(padding.data(), 1, padding.size(), out) == padding.size();
  ok = std::fclose(out) == 0 && ok;
  frame = LargeFrame{width, height, header.size(), bytes, 0};
  return ok;
}

// A 16-bit mono XISF frame followed by an 8-bit thumbnail (a horizontal ramp).
inline bool writeLargeXisf(const std::string& path, uint64_t width, uint64_t height,
                           uint32_t thumbWidth, uint32_t thumbHeight, LargeFrame& frame) {
  constexpr uint64_t kImageAt = 8192;  // room for the header
  const uint64_t imageBytes = width * height * 2;
  const uint64_t thumbAt = kImageAt + imageBytes;
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<xisf version=\"1.0\" xmlns=\"http://www.pixinsight.com/xisf\">\n<Image geometry=\"" +
      std::to_string(width) + ":" + std::to_string(height) +
      ":1\" sampleFormat=\"UInt16\" colorSpace=\"Gray\" location=\"attachment:" +
      std::to_string(kImageAt) + ":" + std::to_string(imageBytes) + "\">\n" +
      "<Property id=\"Observation:Object:Name\" type=\"String\" value=\"NGC 7000\"/>\n" +
      "<Thumbnail geometry=\"" + std::to_string(thumbWidth) + ":" + std::to_string(thumbHeight) +
      ":1\" sampleFormat=\"UInt8\" colorSpace=\"Gray\" location=\"attachment:" +
      std::to_string(thumbAt) + ":" + std::to_string(uint64_t{thumbWidth} * thumbHeight) +
      "\"/>\n</Image>\n</xisf>\n";
  if (xml.size() > kImageAt - 16) return false;
  xml.resize(kImageAt - 16, ' ');
  std::string head = "XISF0100";
  for (int i = 0; i < 4; ++i) head += static_cast<char>((xml.size() >> (8 * i)) & 0xFF);
  head += std::string(4, '\0');
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  bool ok = std::fwrite(head.data(), 1, head.size(), out) == head.size();
  ok = ok && std::fwrite(xml.data(), 1, xml.size(), out) == xml.size();
  ok = ok && detail::writeRows(out, width, height, 16, false);
  std::vector<uint8_t> thumb(uint64_t{thumbWidth} * thumbHeight);
  for (size_t i = 0; i < thumb.size(); ++i)
    thumb[i] = static_cast<uint8_t>(i % thumbWidth * 255 / thumbWidth);
  ok = ok && std::fwrite(thumb.data(), 1, thumb.size(), out) == thumb.size();
  ok = std::fclose(out) == 0 && ok;
  frame = LargeFrame{width, height, kImageAt, imageBytes, thumbAt};
  return ok;
}

}  // namespace sv::test
