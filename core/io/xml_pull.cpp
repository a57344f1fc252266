#include "core/io/xml_pull.h"

#include <cstring>

namespace sv {

namespace {

// XML whitespace only: form feed and vertical tab are not blanks here.
bool isXmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isNameStart(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == ':' || u == '_' || u >= 0x80;
}

bool isNameChar(char c) {
  return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr uint32_t kNoCodePoint = 0xFFFFFFFFu;

// Value of a numeric reference body ("#65", "#x41"); kNoCodePoint when not a usable character.
uint32_t numericReference(const char* body, size_t k) {
  if (k < 2 || body[0] != '#') return kNoCodePoint;
  uint64_t value = 0;
  if ((body[1] == 'x' || body[1] == 'X') && k >= 3) {
    for (size_t i = 2; i < k; ++i) {
      const int d = hexDigit(body[i]);
      if (d < 0) return kNoCodePoint;
      value = value * 16 + static_cast<uint64_t>(d);
      if (value >= 0x110000) return kNoCodePoint;
    }
  } else if (!parseU64(Span(body + 1, k - 1), value) || value >= 0x110000) {
    return kNoCodePoint;
  }
  if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return kNoCodePoint;
  return static_cast<uint32_t>(value);
}

size_t encodeUtf8(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace

XmlPull::XmlPull(const char* begin, const char* endPtr) : cur(begin), end(endPtr) {
  if (begin == nullptr || endPtr == nullptr || endPtr < begin) {
    cur = nullptr;
    end = nullptr;
    message = "invalid buffer";
    event = XmlEvent::Error;
  }
}

void XmlPull::fail(const char* msg) {
  if (message == nullptr) message = msg;
  event = XmlEvent::Error;
}

void XmlPull::skipSpace() {
  while (cur < end && isXmlSpace(*cur)) ++cur;
}

bool XmlPull::parseName(Span& out) {
  if (cur >= end || !isNameStart(*cur)) return false;
  const char* start = cur;
  while (cur < end && isNameChar(*cur)) ++cur;
  const auto len = static_cast<size_t>(cur - start);
  if (len > kMaxNameBytes) return false;
  out = Span(start, len);
  return true;
}

bool XmlPull::skipUntil(const char* s, size_t n) {
  while (static_cast<size_t>(end - cur) >= n) {
    const void* hit = std::memchr(cur, s[0], static_cast<size_t>(end - cur) - n + 1);
    if (hit == nullptr) break;
    cur = static_cast<const char*>(hit);
    if (std::memcmp(cur, s, n) == 0) {
      cur += n;
      return true;
    }
    ++cur;
  }
  cur = end;
  return false;
}

bool XmlPull::parseAttributes() {
  attrCount = 0;
  for (;;) {
    skipSpace();
    if (cur >= end) return false;
    if (*cur == '/' || *cur == '>') return true;
    Span attrNameSpan;
    if (!parseName(attrNameSpan)) return false;
    skipSpace();
    if (cur >= end || *cur != '=') return false;
    ++cur;
    skipSpace();
    if (cur >= end || (*cur != '\'' && *cur != '"')) return false;
    const char quote = *cur++;
    const void* close = std::memchr(cur, quote, static_cast<size_t>(end - cur));
    if (close == nullptr) return false;
    const auto len = static_cast<size_t>(static_cast<const char*>(close) - cur);
    if (len > kMaxValueBytes) return false;
    const Span value(cur, len);
    cur += len + 1;
    if (attrCount < kMaxAttrs) {
      attrs[attrCount].name = attrNameSpan;
      attrs[attrCount].value = value;
      ++attrCount;
    }
  }
}

XmlEvent XmlPull::parseMarkup() {
  if (end - cur < 2) {
    fail("truncated markup");
    return event;
  }
  switch (cur[1]) {
    case '!': return parseBangMarkup();
    case '/': return parseEndTag();
    case '?': return parseProcessingInstruction();
    default: return parseStartTag();
  }
}

XmlEvent XmlPull::parseBangMarkup() {
  const auto n = static_cast<size_t>(end - cur);
  if (n >= 4 && std::memcmp(cur, "<!--", 4) == 0) {
    cur += 4;
    if (skipUntil("-->", 3)) return XmlEvent::None;
    fail("unterminated comment");
    return event;
  }
  if (n >= 9 && std::memcmp(cur, "<![CDATA[", 9) == 0) {
    cur += 9;
    const char* start = cur;
    if (skipUntil("]]>", 3)) {
      text = Span(start, static_cast<size_t>(cur - 3 - start));
      return XmlEvent::Text;
    }
    fail("unterminated CDATA");
    return event;
  }
  // A declaration; an internal subset in brackets may hold '>' of its own.
  cur += 2;
  int brackets = 0;
  while (cur < end) {
    const char c = *cur++;
    if (brackets == 0) {
      if (c == '>') return XmlEvent::None;
      if (c == '[') brackets = 1;
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      --brackets;
    }
  }
  fail("unterminated declaration");
  return event;
}

XmlEvent XmlPull::parseProcessingInstruction() {
  cur += 2;
  if (skipUntil("?>", 2)) return XmlEvent::None;
  fail("unterminated processing instruction");
  return event;
}

XmlEvent XmlPull::parseEndTag() {
  cur += 2;
  Span endName;
  if (!parseName(endName)) {
    fail("bad end tag name");
    return event;
  }
  skipSpace();
  if (cur >= end || *cur != '>') {
    fail("unterminated end tag");
    return event;
  }
  ++cur;
  if (depth == 0) {
    fail("end tag without matching start tag");
    return event;
  }
  --depth;
  name = endName;
  eventDepth = depth;
  attrCount = 0;
  selfClosing = false;
  return XmlEvent::EndElement;
}

XmlEvent XmlPull::parseStartTag() {
  ++cur;
  Span startName;
  if (!parseName(startName)) {
    fail("bad element name");
    return event;
  }
  if (!parseAttributes()) {
    fail("bad attribute list");
    return event;
  }
  if (cur >= end) {
    fail("unterminated start tag");
    return event;
  }
  bool empty = false;
  if (*cur == '/') {
    if (end - cur < 2 || cur[1] != '>') {
      fail("unterminated empty element");
      return event;
    }
    empty = true;
    ++cur;
  } else if (*cur != '>') {
    fail("unterminated start tag");
    return event;
  }
  ++cur;
  if (depth >= kMaxDepth) {
    fail("element nesting too deep");
    return event;
  }
  name = startName;
  eventDepth = depth;
  selfClosing = empty;
  pendingEnd = empty;
  ++depth;
  return XmlEvent::StartElement;
}

XmlEvent XmlPull::next() {
  if (event == XmlEvent::EndDocument || event == XmlEvent::Error) return event;
  if (pendingEnd) {
    --depth;
    eventDepth = depth;
    attrCount = 0;
    selfClosing = false;
    pendingEnd = false;
    event = XmlEvent::EndElement;
    return event;
  }
  for (;;) {
    if (cur >= end) {
      if (depth == 0) {
        event = XmlEvent::EndDocument;
      } else {
        fail("document ends with unclosed elements");
      }
      return event;
    }
    if (*cur == '<') {
      const XmlEvent e = parseMarkup();
      if (e != XmlEvent::None) {
        event = e;
        return event;
      }
      continue;
    }
    const char* start = cur;
    const void* lt = std::memchr(cur, '<', static_cast<size_t>(end - cur));
    cur = lt != nullptr ? static_cast<const char*>(lt) : end;
    const Span run(start, static_cast<size_t>(cur - start));
    if (!trim(run).empty()) {
      text = run;
      event = XmlEvent::Text;
      return event;
    }
  }
}

Span XmlPull::attrName(int i) const {
  if (i < 0 || i >= attrCount) return Span();
  return attrs[i].name;
}

Span XmlPull::attrRaw(int i) const {
  if (i < 0 || i >= attrCount) return Span();
  return attrs[i].value;
}

bool XmlPull::attr(const char* wanted, Span& out) const {
  if (wanted == nullptr) return false;
  const size_t len = std::strlen(wanted);
  for (int i = 0; i < attrCount; ++i) {
    const Span& n = attrs[i].name;
    if (n.size == len && (len == 0 || std::memcmp(n.data, wanted, len) == 0)) {
      out = attrs[i].value;
      return true;
    }
  }
  return false;
}

bool XmlPull::attrDecoded(const char* wanted, char* out, size_t cap, size_t* outLen) const {
  if (out != nullptr && cap != 0) out[0] = 0;
  Span value;
  if (!attr(wanted, value)) return false;
  const size_t written = decodeEntities(value, out, cap);
  if (outLen != nullptr) *outLen = written;
  return true;
}

size_t decodeEntities(Span src, char* dst, size_t cap) {
  if (cap == 0 || dst == nullptr) return 0;
  const size_t room = cap - 1;
  size_t w = 0;
  size_t i = 0;
  while (i < src.size && w < room) {
    const char c = src.data[i];
    if (c != '&') {
      dst[w++] = c;
      ++i;
      continue;
    }
    // The body is at most 10 bytes: ';' at most 11 positions after '&'.
    size_t semi = 0;
    const size_t reach = src.size - i - 1 < 11 ? src.size - i - 1 : 11;
    for (size_t j = 1; j <= reach; ++j) {
      if (src.data[i + j] == ';') {
        semi = i + j;
        break;
      }
    }
    if (semi == 0) {
      dst[w++] = '&';
      ++i;
      continue;
    }
    const char* body = src.data + i + 1;
    const size_t k = semi - i - 1;
    uint32_t cp = kNoCodePoint;
    if (k == 4 && std::memcmp(body, "quot", 4) == 0) {
      cp = '"';
    } else if (k == 4 && std::memcmp(body, "apos", 4) == 0) {
      cp = '\'';
    } else if (k == 3 && std::memcmp(body, "amp", 3) == 0) {
      cp = '&';
    } else if (k == 2 && std::memcmp(body, "lt", 2) == 0) {
      cp = '<';
    } else if (k == 2 && std::memcmp(body, "gt", 2) == 0) {
      cp = '>';
    } else {
      cp = numericReference(body, k);
    }
    if (cp == kNoCodePoint) {
      const size_t refLen = k + 2;
      const size_t copy = refLen < room - w ? refLen : room - w;
      std::memcpy(dst + w, src.data + i, copy);
      w += copy;
    } else {
      char utf8[4];
      const size_t len = encodeUtf8(cp, utf8);
      if (len > room - w) break;
      std::memcpy(dst + w, utf8, len);
      w += len;
    }
    i = semi + 1;
  }
  dst[w] = 0;
  return w;
}

}  // namespace sv
