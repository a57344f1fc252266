#include "core/base/status.h"

#include <cstdlib>
#include <cstring>

namespace sv {

const char* statusText(Status s) {
  switch (s) {
    case Status::Ok: return "ok";
    case Status::NotRecognized: return "not a recognized astronomy image file";
    case Status::Malformed: return "malformed file";
    case Status::Unsupported: return "unsupported variant";
    case Status::ResourceLimit: return "exceeds a resource limit";
    case Status::Truncated: return "file ends before the header says it should";
    case Status::ReadError: return "read error";
    case Status::Canceled: return "canceled";
    case Status::TimeBudget: return "time budget exhausted";
  }
  return "unknown";
}

bool Span::equals(const char* s) const {
  if (!s) return false;
  size_t n = strlen(s);
  return n == size && (size == 0 || memcmp(data, s, size) == 0);
}

namespace {
char foldAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

bool Span::equalsNoCase(const char* s) const {
  if (!s) return false;
  for (size_t i = 0; i < size; ++i) {
    if (s[i] == '\0') return false;
    if (foldAscii(data[i]) != foldAscii(s[i])) return false;
  }
  return s[size] == '\0';
}

size_t Span::copyTo(char* dst, size_t cap) const {
  if (cap == 0 || !dst) return 0;
  size_t n = size < cap - 1 ? size : cap - 1;
  if (n) memcpy(dst, data, n);
  dst[n] = '\0';
  return n;
}

Span spanOf(const char* s) {
  return s ? Span(s, strlen(s)) : Span();
}

Span trim(Span s) {
  size_t b = 0, e = s.size;
  while (b < e && isSpaceByte(s.data[b])) ++b;
  while (e > b && isSpaceByte(s.data[e - 1])) --e;
  if (b == e) return Span(s.data ? s.data + b : nullptr, 0);
  return Span(s.data + b, e - b);
}

std::string fitsStringValue(Span raw) {
  Span v = trim(raw);
  if (v.size < 2 || v.data[0] != '\'' || v.data[v.size - 1] != '\'') return v.str();
  v = trim(Span(v.data + 1, v.size - 2));
  // FITS writes a quote inside a string as two quotes.
  std::string out;
  out.reserve(v.size);
  for (size_t i = 0; i < v.size; ++i) {
    out.push_back(v.data[i]);
    if (v.data[i] == '\'' && i + 1 < v.size && v.data[i + 1] == '\'') ++i;
  }
  return out;
}

bool mulOverflows(uint64_t a, uint64_t b, uint64_t& out) {
  uint64_t p = 0;
  if (__builtin_mul_overflow(a, b, &p)) return true;
  out = p;
  return false;
}

namespace {
// Digits only, accumulated with an overflow test before each step.
bool parseDigits(Span t, uint64_t& out) {
  if (t.size == 0) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < t.size; ++i) {
    char c = t.data[i];
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}
}  // namespace

bool parseU64(Span s, uint64_t& out) {
  return parseDigits(trim(s), out);
}

bool parseU32(Span s, uint32_t& out) {
  uint64_t v = 0;
  if (!parseDigits(trim(s), v) || v > UINT32_MAX) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool parseI64(Span s, int64_t& out) {
  Span t = trim(s);
  if (t.size == 0) return false;
  bool negative = false;
  if (t.data[0] == '+' || t.data[0] == '-') {
    negative = t.data[0] == '-';
    t = trim(Span(t.data + 1, t.size - 1));
    if (t.size == 0) return false;
  }
  uint64_t magnitude = 0;
  if (!parseDigits(t, magnitude)) return false;
  constexpr uint64_t kTwo63 = uint64_t{1} << 63;
  if (negative) {
    if (magnitude > kTwo63) return false;
    // Negate in unsigned arithmetic so that -2^63 converts without overflow.
    out = static_cast<int64_t>(uint64_t{0} - magnitude);
  } else {
    if (magnitude >= kTwo63) return false;
    out = static_cast<int64_t>(magnitude);
  }
  return true;
}

bool parseDouble(Span s, double& out) {
  constexpr size_t kMaxNumberText = 512;  // longer texts are no number we would trust
  Span t = trim(s);
  if (t.size == 0 || t.size > kMaxNumberText) return false;
  char buf[kMaxNumberText + 1];
  memcpy(buf, t.data, t.size);
  buf[t.size] = '\0';
  char* end = nullptr;
  double v = strtod(buf, &end);
  if (end != buf + t.size) return false;
  out = v;
  return true;
}

void appendCapped(std::string& dst, const char* src, size_t& remaining) {
  size_t n = src ? strlen(src) : 0;
  if (n > remaining) n = remaining;
  dst.assign(src ? src : "", n);
  remaining -= n;
}

}  // namespace sv
