#include <cstring>

#include "core/io/xml_pull.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* src = data ? reinterpret_cast<const char*>(data) : "";
  // A small output, so that truncation paths are exercised as well.
  char small[16];
  size_t n = sv::decodeEntities(sv::Span(src, size), small, sizeof small);
  if (n >= sizeof small || small[n] != '\0') __builtin_trap();
  char big[4096];
  n = sv::decodeEntities(sv::Span(src, size), big, sizeof big);
  if (n >= sizeof big || big[n] != '\0') __builtin_trap();
  return 0;
}
