// A small non-validating XML pull parser over a caller-owned byte range. It allocates
// nothing: every name, value and text is a Span into the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/base/status.h"

namespace sv {

enum class XmlEvent : uint32_t {
  None = 0,          // nothing read yet
  StartElement = 1,  // start tag or empty-element tag
  EndElement = 2,    // end tag, or the end of the empty-element tag just reported
  Text = 3,          // character data or CDATA content (raw, entities not decoded)
  EndDocument = 4,   // input ended with no element open
  Error = 5,         // input not acceptable; message says why
};

struct XmlAttr {
  Span name;
  Span value;  // raw, between the quotes
};

class XmlPull {
 public:
  static constexpr size_t kMaxNameBytes = 256;
  static constexpr size_t kMaxValueBytes = 65536;
  static constexpr int kMaxAttrs = 64;  // further attributes are checked but not stored
  static constexpr int kMaxDepth = 32;

  // A null pointer or a reversed range gives Error "invalid buffer".
  XmlPull(const char* begin, const char* end);

  // After EndDocument or Error, returns that event again without reading.
  XmlEvent next();

  Span attrName(int i) const;
  Span attrRaw(int i) const;
  // First stored attribute named exactly `name`; out untouched when not found.
  bool attr(const char* name, Span& out) const;
  // Entity-decoded value into out (always terminated when cap > 0); false when not found.
  bool attrDecoded(const char* name, char* out, size_t cap, size_t* outLen) const;

  const char* cur = nullptr;
  const char* end = nullptr;
  XmlEvent event = XmlEvent::None;
  Span name;
  Span text;
  XmlAttr attrs[kMaxAttrs];
  int32_t attrCount = 0;
  int32_t depth = 0;
  int32_t eventDepth = 0;
  bool selfClosing = false;
  bool pendingEnd = false;
  const char* message = nullptr;  // first error, a static text

  // Steps of the parser, public for the readers built on it.
  void fail(const char* msg);
  void skipSpace();
  bool parseName(Span& out);
  bool skipUntil(const char* s, size_t n);
  bool parseAttributes();
  XmlEvent parseMarkup();  // None for a skipped comment, PI or declaration

 private:
  // The kinds of markup, each called with cur at its '<'.
  XmlEvent parseBangMarkup();  // comment, CDATA section or declaration
  XmlEvent parseProcessingInstruction();
  XmlEvent parseEndTag();
  XmlEvent parseStartTag();
};

// Decodes the predefined entities and numeric references of src into dst as UTF-8.
// Always terminates dst when cap > 0; returns the bytes written before the terminator.
size_t decodeEntities(Span src, char* dst, size_t cap);

}  // namespace sv
