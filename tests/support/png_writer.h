// PNG files built chunk by chunk, the way thumbnailers store their cache entries: for
// the cache cleaner's tests and the seeds of its chunk reader.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

namespace sv::test {

// A real 1 x 1 RGB PNG with text chunks, the way thumbnailers store their cache entries.
class PngWriter {
 public:
  PngWriter() {
    bytes_ = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
    const std::string ihdr("\0\0\0\1\0\0\0\1\x08\x02\0\0\0", 13);
    chunk("IHDR", ihdr);
  }
  PngWriter& text(const std::string& key, const std::string& value) {
    return chunk("tEXt", key + std::string(1, '\0') + value);
  }
  // Uncompressed international text, no language tag.
  PngWriter& intlText(const std::string& key, const std::string& value) {
    return chunk("iTXt", key + std::string("\0\0\0\0\0", 5) + value);
  }
  PngWriter& pixels() {
    const unsigned char row[4] = {0, 200, 100, 50};  // filter byte, R, G, B
    unsigned char packed[64];
    uLongf packedSize = sizeof packed;
    compress(packed, &packedSize, row, sizeof row);
    return chunk("IDAT", std::string(reinterpret_cast<const char*>(packed), packedSize));
  }
  PngWriter& end() { return chunk("IEND", ""); }
  std::string bytes() const { return bytes_; }

  // Any chunk, its length and CRC computed.
  PngWriter& chunk(const char* type, const std::string& data) {
    const uint32_t n = static_cast<uint32_t>(data.size());
    const char length[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                            static_cast<char>(n >> 8), static_cast<char>(n)};
    bytes_.append(length, 4);
    const std::string body = std::string(type, 4) + data;
    bytes_ += body;
    const uLong crc =
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    const char crcBytes[4] = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16),
                              static_cast<char>(crc >> 8), static_cast<char>(crc)};
    bytes_.append(crcBytes, 4);
    return *this;
  }

 private:
  std::string bytes_;
};

}  // namespace sv::test
