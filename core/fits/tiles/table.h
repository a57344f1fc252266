// The binary table that holds a tiled image: the values of its header cards, its column
// forms (TFORM), and the values a row's columns hold. Big-endian throughout, as FITS stores.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/byte_order.h"
#include "core/fits/tiles/fits_tiles.h"

namespace sv {

constexpr uint32_t kMaxFields = 999;  // columns of a table at most, as FITS allows

// ---- header values ----

// The card of that name, or null.
const TableCard* findCard(const std::vector<TableCard>& cards, const std::string& name);
// The text of a string value (see fitsStringValue), upper-cased: names and codes compare in
// capitals. "" for no card.
std::string stringValue(const TableCard* c);
// An integer, also written as an integral real. False (out untouched) for no card or any
// other value.
bool intValue(const TableCard* c, int64_t& out);
// A finite real; false (out untouched) for no card or any other value.
bool doubleValue(const TableCard* c, double& out);
// T (or t); false for no card.
bool logicalTrue(const TableCard* c);

// ---- columns ----

// A TFORM: repeat, type, and for descriptors the element type.
struct Form {
  uint64_t repeat = 1;
  char type = 0;
  char element = 0;
  uint64_t width = 0;  // bytes in a row
};

// False for a text that is no form we know; f is then partly set.
bool parseForm(const std::string& text, Form& f);

// Bytes of one element of type B I J K E D; 0 for any other type.
inline unsigned elementBytes(char type) {
  switch (type) {
    case 'B': return 1;
    case 'I': return 2;
    case 'J':
    case 'E': return 4;
    case 'K':
    case 'D': return 8;
    default: return 0;
  }
}

// The element at p of a big-endian array of the given type (B I J K E; D for any other), as
// a double. Inline: the tile decoder converts whole tiles with it.
inline double elementValue(const uint8_t* p, char type) {
  switch (type) {
    case 'B': return p[0];
    case 'I': return static_cast<int16_t>(loadBE(p, 2));
    case 'J': return static_cast<int32_t>(loadBE(p, 4));
    case 'K': return static_cast<double>(static_cast<int64_t>(loadBE(p, 8)));
    case 'E': {
      uint32_t b = static_cast<uint32_t>(loadBE(p, 4));
      float f;
      memcpy(&f, &b, 4);
      return static_cast<double>(f);
    }
    default: {
      uint64_t b = loadBE(p, 8);
      double d;
      memcpy(&d, &b, 8);
      return d;
    }
  }
}

// The element type of an image of that ZBITPIX.
char imageElement(int32_t zbitpix);

// A scalar column value of the row as a double (integers exactly up to 2^53); false (out
// untouched) for a column of no element type.
bool scalarValue(const uint8_t* row, const TileColumn& c, double& out);
// The same as an integer; false also for a real that no int64_t holds.
bool intScalar(const uint8_t* row, const TileColumn& c, int64_t& out);
// A descriptor of the row: element count and heap offset. False for a 32-bit one that is
// negative.
bool descriptor(const uint8_t* row, const TileColumn& c, uint64_t& count, uint64_t& offset);

}  // namespace sv
