// PLIO_1: IRAF's PLIO line lists (D. Tody): a pixel mask's runs and values in 16-bit words.
#include "core/fits/tiles/plio.h"

#include <algorithm>

#include "core/base/byte_order.h"

namespace sv {

bool plioDecode(const uint8_t* words, size_t count, int64_t* out, size_t n) {
  auto word = [words](size_t i) { return static_cast<int16_t>(loadBE(words + 2 * i, 2)); };
  if (count < 7) return false;
  size_t length = 0, first = 0;
  if (word(2) > 0) {
    length = static_cast<size_t>(word(2));
    first = 3;
  } else {
    length = (static_cast<size_t>(static_cast<uint16_t>(word(4))) << 15) +
             static_cast<size_t>(static_cast<uint16_t>(word(3)));
    if (word(1) < 0) return false;
    first = static_cast<size_t>(word(1));  // the header's length
  }
  if (length > count) return false;
  size_t op = 0;  // next output pixel
  int64_t pv = 1;
  for (size_t ip = first; ip < length && op < n; ++ip) {
    const int16_t w = word(ip);
    if (w < 0) continue;
    const int opcode = w / 4096;
    const int64_t data = w & 4095;
    switch (opcode) {
      case 0:
      case 4:
      case 5: {  // runs of zeros or of the high value
        const size_t run = std::min<size_t>(static_cast<size_t>(data), n - op);
        const int64_t v = opcode == 4 ? pv : 0;
        for (size_t k = 0; k < run; ++k) out[op + k] = v;
        if (opcode == 5 && run == static_cast<size_t>(data) && run > 0) out[op + run - 1] = pv;
        op += run;
        break;
      }
      case 1:
        if (ip + 1 >= length) return false;
        pv = (int64_t{word(ip + 1)} << 12) + data;
        ++ip;
        break;
      case 2: pv += data; break;
      case 3: pv -= data; break;
      case 6:
        pv += data;
        out[op++] = pv;
        break;
      case 7:
        pv -= data;
        out[op++] = pv;
        break;
      default: break;
    }
  }
  for (; op < n; ++op) out[op] = 0;
  return true;
}

}  // namespace sv
