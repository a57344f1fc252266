#include "core/xisf/lmproj.h"

#include <cstring>
#include <vector>

#include "core/base/alloc.h"
#include "core/base/byte_order.h"

namespace sv {

namespace {

constexpr uint32_t kMaxManifestBytes = 4194304;  // a text manifest; bounds the copy we keep
constexpr uint32_t kMaxImages = 4096;

bool readU32(Reader& r, uint64_t offset, uint32_t& out) {
  unsigned char b[4];
  if (r.readChecked(offset, b, sizeof b) != Status::Ok) return false;
  out = loadLE32(b);
  return true;
}

bool isKeyBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Walks the manifest's lines, handing each trimmed key and raw value to fn until it
// returns false.
template <typename Fn>
void forEachEntry(const std::string& manifest, Fn fn) {
  size_t lineStart = 0;
  while (lineStart < manifest.size()) {
    size_t lineEnd = manifest.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = manifest.size();
    // Only within the line: a search past it would make lines without '=' quadratic.
    const void* hit = std::memchr(manifest.data() + lineStart, '=', lineEnd - lineStart);
    if (hit != nullptr) {
      const auto eq = static_cast<size_t>(static_cast<const char*>(hit) - manifest.data());
      size_t keyStart = lineStart, keyEnd = eq;
      while (keyStart < keyEnd && isKeyBlank(manifest[keyStart])) ++keyStart;
      while (keyEnd > keyStart && isKeyBlank(manifest[keyEnd - 1])) --keyEnd;
      size_t valueEnd = lineEnd;
      while (valueEnd > eq + 1 && manifest[valueEnd - 1] == '\r') --valueEnd;
      if (!fn(Span(manifest.data() + keyStart, keyEnd - keyStart),
              Span(manifest.data() + eq + 1, valueEnd - eq - 1)))
        return;
    }
    lineStart = lineEnd + 1;
  }
}

// n of a key written as "image.<n>.id" (decimal, no leading zeros); false otherwise.
bool imageIdKey(Span key, uint32_t& n) {
  constexpr size_t kPrefix = 6;  // "image."
  constexpr size_t kSuffix = 3;  // ".id"
  if (key.size <= kPrefix + kSuffix || std::memcmp(key.data, "image.", kPrefix) != 0 ||
      std::memcmp(key.data + key.size - kSuffix, ".id", kSuffix) != 0)
    return false;
  const Span digits(key.data + kPrefix, key.size - kPrefix - kSuffix);
  if (digits.size > 10 || (digits.size > 1 && digits.data[0] == '0')) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < digits.size; ++i) {
    if (digits.data[i] < '0' || digits.data[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(digits.data[i] - '0');
  }
  if (v > UINT32_MAX) return false;
  n = static_cast<uint32_t>(v);
  return true;
}

// Index of the first section whose identifier is `wanted`: one pass over the manifest,
// where only the first line for each image.<n>.id counts.
uint32_t chooseSection(const std::string& manifest, const std::string& wanted, uint32_t count) {
  if (wanted.empty()) return 0;
  std::vector<bool> seen(count, false);
  uint32_t best = count;
  forEachEntry(manifest, [&](Span key, Span value) {
    uint32_t n = 0;
    if (!imageIdKey(key, n) || n >= count || seen[n]) return true;
    seen[n] = true;
    if (n < best && value.size == wanted.size() &&
        std::memcmp(value.data, wanted.data(), value.size) == 0)
      best = n;
    return true;
  });
  return best < count ? best : 0;
}

}  // namespace

bool isLmProj(Reader& r) {
  char sig[8];
  return r.readChecked(0, sig, sizeof sig) == Status::Ok && std::memcmp(sig, "LMPROJ01", 8) == 0;
}

bool skipSection(Reader& r, uint64_t& pos) {
  uint32_t len = 0;
  if (!readU32(r, pos, len)) return false;
  if (len > r.size() - (pos + 4)) return false;
  pos += 4 + static_cast<uint64_t>(len);
  return true;
}

std::string manifestValue(const std::string& manifest, const char* key) {
  std::string result;
  if (key == nullptr) return result;
  const size_t keyLen = std::strlen(key);
  forEachEntry(manifest, [&](Span k, Span value) {
    if (k.size != keyLen || std::memcmp(k.data, key, keyLen) != 0) return true;
    result.assign(value.data, value.size);
    return false;
  });
  return result;
}

Status findLmProjImage(Reader& r, LmProjImage& out) {
  if (!isLmProj(r)) return Status::Malformed;
  const uint64_t fileSize = r.size();
  uint32_t manifestLen = 0;
  if (!readU32(r, 8, manifestLen)) return Status::Malformed;
  if (manifestLen > kMaxManifestBytes) return Status::ResourceLimit;
  if (manifestLen > fileSize - 12) return Status::Malformed;

  std::string manifest;
  if (!tryResize(manifest, manifestLen)) return Status::ResourceLimit;
  if (r.readChecked(12, manifest.data(), manifestLen) != Status::Ok) return Status::ReadError;

  uint32_t secondLen = 0;
  if (!readU32(r, 12 + static_cast<uint64_t>(manifestLen), secondLen)) return Status::Malformed;
  if (secondLen > fileSize - (16 + static_cast<uint64_t>(manifestLen))) return Status::Malformed;
  uint64_t pos = 16 + static_cast<uint64_t>(manifestLen) + secondLen;
  if (!skipSection(r, pos)) return Status::Malformed;

  uint32_t count = 0;
  if (!readU32(r, pos, count)) return Status::Malformed;
  if (count < 1 || count > kMaxImages) return Status::Malformed;
  out.count = count;

  std::string wanted = manifestValue(manifest, "role.source");
  if (wanted.empty()) wanted = manifestValue(manifest, "role.starless");
  const uint32_t chosen = chooseSection(manifest, wanted, count);

  pos += 4;
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t len = 0;
    if (!readU32(r, pos, len)) return Status::Malformed;
    if (len > fileSize - (pos + 4)) return Status::Malformed;
    if (k == chosen) {
      if (len == 0) return Status::Malformed;
      out.offset = pos + 4;
      out.size = len;
      out.index = chosen;
      return Status::Ok;
    }
    pos += 4 + static_cast<uint64_t>(len);
  }
  return Status::Malformed;
}

}  // namespace sv
