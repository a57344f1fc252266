// The reading side of the decoder's measure answer: blocks a decoder gone wrong could send,
// one a line. Whatever is accepted is a frame's figures with a star list on the frame, and
// writes back as blocks that read the same.
#include <string>
#include <vector>

#include "decoder/measure_answer.h"

namespace {

std::vector<std::string> blocksOf(const sv::FrameMeasures& m) {
  std::vector<std::string> blocks;
  for (auto& [name, value] : sv::hosts::measurePairs(m)) {
    blocks.push_back(name);
    blocks.push_back(value);
  }
  return blocks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> blocks(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n')
      blocks.emplace_back();
    else
      blocks.back() += static_cast<char>(data[i]);
  }
  sv::FrameMeasures m;
  if (!sv::hosts::parseMeasurePairs(blocks, m)) {
    if (m.stars != 0 || !m.starList.empty()) __builtin_trap();  // nothing of a refusal
    return 0;
  }
  if (m.starList.size() > sv::hosts::kMaxListedStars || m.starList.size() > m.stars)
    __builtin_trap();
  for (const sv::Star& s : m.starList)
    if (!(s.x >= 0 && s.x <= static_cast<float>(m.width) && s.y >= 0 &&
          s.y <= static_cast<float>(m.height) && s.hfr >= 0))
      __builtin_trap();
  sv::FrameMeasures back;
  if (!sv::hosts::parseMeasurePairs(blocksOf(m), back) || back.starList.size() != m.starList.size())
    __builtin_trap();
  return 0;
}
