// Property lists: a flat dictionary of integers and booleans, parsed from and
// written as XML (binary lists are read too). Nothing else of the format is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sv::platform {

struct PlistEntry {
  enum class Kind : uint8_t {
    Integer,  // an integer, or a real that is exactly an integer within 64 bits
    Boolean,  // value is 0 or 1
    Other,    // any other type, or a number that does not fit a 64-bit signed integer
  };
  std::string key;
  Kind kind = Kind::Other;
  int64_t value = 0;
};

// Entries keep their order; keys are unique (setting a key again replaces its value).
struct PlistDict {
  std::vector<PlistEntry> entries;

  // Null when the key is absent.
  const PlistEntry* find(const char* key) const;
  void setInteger(const char* key, int64_t value);
};

// False when the bytes are no property list or its root is not a dictionary;
// out is then left empty.
bool parsePlist(const void* data, size_t size, PlistDict& out);

// XML property list, version 1.0, keys in entry order. False (out empty) when
// the serialiser fails.
bool writeXmlPlist(const PlistDict& dict, std::string& out);

}  // namespace sv::platform
