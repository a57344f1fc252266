#include "core/fits/tiles/table.h"

#include <cmath>

#include "core/base/status.h"

namespace sv {

const TableCard* findCard(const std::vector<TableCard>& cards, const std::string& name) {
  for (const TableCard& c : cards)
    if (c.name == name) return &c;
  return nullptr;
}

std::string stringValue(const TableCard* c) {
  if (!c) return "";
  std::string s = fitsStringValue(Span(c->value.data(), c->value.size()));
  for (char& ch : s)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return s;
}

bool intValue(const TableCard* c, int64_t& out) {
  if (!c) return false;
  Span v(c->value.data(), c->value.size());
  if (parseI64(v, out)) return true;
  // Some writers put integral values as reals.
  double d = 0.0;
  if (!parseDouble(v, d) || !std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e18)
    return false;
  out = static_cast<int64_t>(d);
  return true;
}

bool doubleValue(const TableCard* c, double& out) {
  if (!c) return false;
  double d = 0.0;
  if (!parseDouble(Span(c->value.data(), c->value.size()), d) || !std::isfinite(d)) return false;
  out = d;
  return true;
}

bool logicalTrue(const TableCard* c) {
  if (!c) return false;
  Span v = trim(Span(c->value.data(), c->value.size()));
  return v.size == 1 && (v.data[0] == 'T' || v.data[0] == 't');
}

bool parseForm(const std::string& text, Form& f) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  uint64_t repeat = 0;
  bool digits = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (repeat > 1000000000ull) return false;
    repeat = repeat * 10 + static_cast<uint64_t>(text[i] - '0');
    digits = true;
    ++i;
  }
  if (i >= text.size()) return false;
  f.repeat = digits ? repeat : 1;
  f.type = text[i++];
  uint64_t size = 0;
  switch (f.type) {
    case 'L':
    case 'B':
    case 'A': size = 1; break;
    case 'I': size = 2; break;
    case 'J':
    case 'E': size = 4; break;
    case 'K':
    case 'D':
    case 'C': size = 8; break;
    case 'M': size = 16; break;
    case 'X': f.width = (f.repeat + 7) / 8; return true;
    case 'P':
    case 'Q':
      if (i >= text.size()) return false;
      f.element = text[i];
      if (f.repeat > 1) return false;
      f.width = f.repeat * (f.type == 'P' ? 8 : 16);
      return true;
    default: return false;
  }
  f.width = f.repeat * size;
  return true;
}

bool scalarValue(const uint8_t* row, const TileColumn& c, double& out) {
  if (elementBytes(c.type) == 0) return false;
  out = elementValue(row + c.offset, c.type);
  return true;
}

bool intScalar(const uint8_t* row, const TileColumn& c, int64_t& out) {
  if (c.type == 'K') {
    out = static_cast<int64_t>(loadBE(row + c.offset, 8));
    return true;
  }
  double d = 0.0;
  if (!scalarValue(row, c, d) || !std::isfinite(d) || std::fabs(d) > 9.0e18) return false;
  out = static_cast<int64_t>(d);
  return true;
}

char imageElement(int32_t zbitpix) {
  switch (zbitpix) {
    case 8: return 'B';
    case 16: return 'I';
    case 32: return 'J';
    case 64: return 'K';
    case -32: return 'E';
    default: return 'D';
  }
}

bool descriptor(const uint8_t* row, const TileColumn& c, uint64_t& count, uint64_t& offset) {
  const uint8_t* p = row + c.offset;
  if (c.wide) {
    count = loadBE(p, 8);
    offset = loadBE(p + 8, 8);
  } else {
    count = loadBE(p, 4);
    offset = loadBE(p + 4, 4);
    if ((count >> 31) || (offset >> 31)) return false;  // negative 32-bit values
  }
  return true;
}

}  // namespace sv
