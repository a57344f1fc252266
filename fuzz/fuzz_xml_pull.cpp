#include "core/io/xml_pull.h"

namespace {
void inside(const sv::Span& s, const char* begin, const char* end) {
  if (s.size && (s.data < begin || s.data + s.size > end)) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* begin = reinterpret_cast<const char*>(data);
  const char* end = begin + size;
  if (!data) begin = end = "";
  sv::XmlPull x(begin, end);
  char buf[4096];
  // Every event consumes input, so a document can yield only so many.
  for (size_t events = 0; events <= 2 * size + 4; ++events) {
    sv::XmlEvent e = x.next();
    if (e == sv::XmlEvent::EndDocument || e == sv::XmlEvent::Error) return 0;
    inside(x.name, begin, end);
    inside(x.text, begin, end);
    for (int i = 0; i < x.attrCount && i < sv::XmlPull::kMaxAttrs; ++i) {
      inside(x.attrName(i), begin, end);
      inside(x.attrRaw(i), begin, end);
    }
    if (x.attrCount > 0) {
      char name[260];
      size_t n = x.attrName(0).copyTo(name, sizeof name);
      (void)n;
      size_t len = 0;
      (void)x.attrDecoded(name, buf, sizeof buf, &len);
    }
    if (e == sv::XmlEvent::Text) (void)sv::decodeEntities(x.text, buf, sizeof buf);
  }
  __builtin_trap();  // the parser stopped making progress
}
