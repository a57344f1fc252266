/*
 * Finds one keyword's text in a PNG by walking the chunk list, without decoding any pixels.
 * pngTextValue reads each 8-byte chunk head and checks its length against the limits and the file
 * size. It then steps over the body or hands a small enough text chunk to textOf, which splits
 * keyword from text. The walk ends at the first non-empty match, at IEND, or at the first error or
 * limit.
 */
#include "programs/png_text.h"

#include <cstring>

namespace sv::hosts {
namespace {

const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

uint32_t bigEndian32(const uint8_t* b) {
  // Each byte is widened before its shift, because 0x80 or more shifted by 24 would overflow an
  // int.
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// The text of one chunk's body when its keyword matches: tEXt is keyword NUL text; iTXt is
// keyword NUL, compression flag, method, language NUL, translated keyword NUL, text.
bool textOf(const std::string& chunk, bool international, const std::string& keyword,
            std::string& text) {
  const size_t keyEnd = chunk.find('\0');
  if (keyEnd == std::string::npos || chunk.compare(0, keyEnd, keyword) != 0) return false;
  if (!international) {
    text = chunk.substr(keyEnd + 1);
    return true;
  }
  const size_t flag = keyEnd + 1;
  // Both the flag and the method byte must be present: with keyEnd 5 they are bytes 6 and 7, and
  // the language starts at 8.
  if (flag + 1 >= chunk.size() || chunk[flag] != 0) return false;  // compressed text is not read
  const size_t language = chunk.find('\0', flag + 2);
  if (language == std::string::npos) return false;
  const size_t translated = chunk.find('\0', language + 1);
  if (translated == std::string::npos) return false;
  text = chunk.substr(translated + 1);
  return true;
}

}  // namespace

Status pngTextValue(Reader& reader, const std::string& keyword, std::string& value,
                    const PngTextLimits& limits) {
  value.clear();
  uint8_t signature[8];
  if (Status s = reader.readChecked(0, signature, sizeof signature); s != Status::Ok)
    return s == Status::Truncated ? Status::NotRecognized : s;
  if (std::memcmp(signature, kSignature, sizeof signature) != 0) return Status::NotRecognized;

  std::string chunk;
  uint64_t at = sizeof signature;
  for (uint32_t n = 0;; ++n) {
    if (n >= limits.maxChunks) return Status::ResourceLimit;
    uint8_t head[8];  // length, type
    if (Status s = reader.readChecked(at, head, sizeof head); s != Status::Ok) return s;
    const uint32_t length = bigEndian32(head);
    if (length > 0x7fffffffu || length > limits.maxChunkBytes) return Status::Malformed;
    const uint64_t body = at + sizeof head;  // within the file: the head was read
    if (uint64_t{length} + 4 > reader.size() - body) return Status::Truncated;  // body and CRC
    if (std::memcmp(head + 4, "IEND", 4) == 0) return Status::Ok;
    const bool text = std::memcmp(head + 4, "tEXt", 4) == 0;
    const bool international = std::memcmp(head + 4, "iTXt", 4) == 0;
    if ((text || international) && length <= limits.maxTextBytes) {
      chunk.resize(length);
      if (Status s = reader.readChecked(body, chunk.data(), length); s != Status::Ok) return s;
      std::string found;
      // An empty text does not end the search, as a later chunk may repeat the keyword with a
      // value.
      if (textOf(chunk, international, keyword, found) && !found.empty()) {
        value = std::move(found);
        return Status::Ok;
      }
    }
    // For example, a 13-byte chunk at 8 has its body at 16 and the next head at 33.
    at = body + length + 4;
  }
}

}  // namespace sv::hosts
