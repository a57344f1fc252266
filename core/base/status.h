// Result codes, byte spans and strict number parsing: the lowest layer of the core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sv {

// 0 is success. TimeBudget is a success too: a usable picture, cut short by the budget.
enum class [[nodiscard]] Status : int32_t{
    Ok = 0,
    NotRecognized = 1,  // not a file of any kind we read
    Malformed = 2,      // the file contradicts itself or its format
    Unsupported = 3,    // a valid variant we do not read
    ResourceLimit = 4,  // a size, count or budget over our fixed limits
    Truncated = 5,      // the file ends before its header says it should
    ReadError = 6,      // the byte source failed
    Canceled = 7,       // the caller's flag was set
    TimeBudget = 8,     // partial picture: the budget ran out
};

const char* statusText(Status s);

// Whitespace here means bytes 9..13 and 32.
inline bool isSpaceByte(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The value of one hex digit of either case, or -1 for any other byte.
inline int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A non-owning view of bytes; never frees.
struct Span {
  const char* data = nullptr;
  size_t size = 0;

  Span() = default;
  Span(const char* d, size_t n) : data(d), size(n) {}

  bool empty() const { return size == 0; }
  bool equals(const char* s) const;
  bool equalsNoCase(const char* s) const;
  // Copies min(size, cap - 1) bytes and a NUL; 0 and nothing written when cap is 0 or dst null.
  size_t copyTo(char* dst, size_t cap) const;
  std::string str() const { return size ? std::string(data, size) : std::string(); }
};

// Span over a NUL-terminated text (null gives an empty span).
Span spanOf(const char* s);

Span trim(Span s);

// The text of a FITS value: a quoted string without its quotes and the blanks at either end
// inside them, a doubled quote inside it read as one quote; any other value trimmed, as
// written.
std::string fitsStringValue(Span raw);

// True when a*b overflows 64 bits (out untouched); else stores the product.
bool mulOverflows(uint64_t a, uint64_t b, uint64_t& out);

// A product of two 64-bit sizes held whole before it is divided (a scale, a rounding).
__extension__ typedef unsigned __int128 Wide;

// Strict conversions of the whole trimmed text; out is written only on success.
bool parseU64(Span s, uint64_t& out);
bool parseU32(Span s, uint32_t& out);
bool parseI64(Span s, int64_t& out);
bool parseDouble(Span s, double& out);

// Replaces dst with the first min(strlen(src), remaining) bytes of src and
// subtracts that count from remaining: bounds the total text a reader keeps.
void appendCapped(std::string& dst, const char* src, size_t& remaining);

}  // namespace sv
