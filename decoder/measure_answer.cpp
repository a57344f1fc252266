/*
 * Turns a FrameMeasures into name, value text pairs and back, with both directions going through
 * the one table kFields, so the two sides agree on the names. Writing sorts and packs the stars
 * first, because the count this yields is itself one of the figures. Reading takes the pairs in
 * any order, checks each value by its kind, and compares figures with one another only after the
 * last pair. A failed read leaves the caller an empty result.
 */
#include "decoder/measure_answer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decoder/decoder_answer.h"

namespace sv::hosts {
namespace {

// Picks the range check in parseInto; Scale and Listed also tell measurePairs where the value
// comes from.
enum class Kind { Count, Flag, Size, Level, Scale, Listed };

// Each figure: its name, how it is bounded, and where it lives.
struct Field {
  const char* name;
  Kind kind;
  // At most one of these two pointers is set; with both null, kind and name decide where the value
  // lives.
  uint32_t FrameMeasures::*count;
  float FrameMeasures::*value;
};

constexpr uint32_t kMaxSide = 1u << 20;

const Field kFields[] = {
    {"width", Kind::Count, &FrameMeasures::width, nullptr},
    {"height", Kind::Count, &FrameMeasures::height, nullptr},
    {"cell", Kind::Count, &FrameMeasures::cell, nullptr},
    {"cfa", Kind::Flag, nullptr, nullptr},
    {"detections", Kind::Count, &FrameMeasures::detections, nullptr},
    {"measured", Kind::Count, &FrameMeasures::measured, nullptr},
    {"stars", Kind::Count, &FrameMeasures::stars, nullptr},
    {"saturated", Kind::Count, &FrameMeasures::saturated, nullptr},
    {"blended", Kind::Count, &FrameMeasures::blended, nullptr},
    {"edge", Kind::Count, &FrameMeasures::edge, nullptr},
    {"crowded", Kind::Flag, nullptr, nullptr},
    {"hfr", Kind::Size, nullptr, &FrameMeasures::hfr},
    {"fwhm", Kind::Size, nullptr, &FrameMeasures::fwhm},
    {"eccentricity", Kind::Size, nullptr, &FrameMeasures::eccentricity},
    {"background", Kind::Level, nullptr, &FrameMeasures::background},
    {"noise", Kind::Level, nullptr, &FrameMeasures::noise},
    {"scale", Kind::Scale, nullptr, nullptr},
    {"listed", Kind::Listed, nullptr, nullptr},
};
constexpr size_t kFieldCount = sizeof kFields / sizeof kFields[0];

constexpr char kStarList[] = "starlist";
// The pairs left for the star list once the figures have theirs.
constexpr size_t kMaxStarBlocks = kMaxDetailRows - kFieldCount;
static_assert(kMaxDetailRows > kFieldCount, "room for the figures and a star list");

std::string number(double v) {
  // 17 significant digits bring any finite double back unchanged; the longest, such as
  // -1.2345678901234567e-308, takes 24 characters, inside the 40 that parseNumber accepts.
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// A float exactly as it reads back into a float.
std::string floatText(float v) {
  char text[24];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
  return text;
}

// The brightest kept stars of m, as starlist values that each fit a detail block.
std::vector<std::string> starBlocks(const FrameMeasures& m, uint32_t& listed) {
  listed = 0;
  std::vector<uint32_t> kept;
  for (uint32_t i = 0; i < m.starList.size(); ++i)
    if (m.starList[i].fate == StarFate::Kept) kept.push_back(i);
  // Brightest first, so that the limits below cut off the faintest; equal fluxes keep their list
  // order.
  std::stable_sort(kept.begin(), kept.end(),
                   [&](uint32_t a, uint32_t b) { return m.starList[a].flux > m.starList[b].flux; });
  std::vector<std::string> blocks;
  std::string block;
  for (uint32_t i : kept) {
    if (listed == kMaxListedStars) break;
    const Star& s = m.starList[i];
    const std::string triple = floatText(s.x) + ',' + floatText(s.y) + ',' + floatText(s.hfr);
    // The 1 is the ';' that joins the triple: a block of 100 bytes and a triple of 20 need 121.
    if (!block.empty() && block.size() + 1 + triple.size() > kMaxDetailBytes) {
      // The block in hand is the last one allowed, so it is left for the push after the loop, and
      // the star that did not fit is not counted in listed.
      if (blocks.size() + 1 == kMaxStarBlocks) break;
      blocks.push_back(std::move(block));
      block.clear();
    }
    if (!block.empty()) block += ';';
    block += triple;
    ++listed;
  }
  if (!block.empty()) blocks.push_back(std::move(block));
  return blocks;
}

// One starlist value into out; false at the first triple that is not three finite numbers.
bool parseStarBlock(const std::string& text, std::vector<Star>& out) {
  if (text.empty() || text.size() > kMaxDetailBytes) return false;
  size_t at = 0;
  while (true) {
    // Without a further ';' find gives npos, and min turns that into the end of the text.
    const size_t end = std::min(text.find(';', at), text.size());
    float v[3] = {};
    size_t from = at;
    for (int k = 0; k < 3; ++k) {
      // The third number runs to the triple's end: in "1,2,3,4" it is "3,4", where strtod stops at
      // the comma and the tail check refuses. In "1,2;3,4,5" the second comma lies past end, so
      // that is refused too.
      const size_t stop = k < 2 ? text.find(',', from) : end;
      if (stop == std::string::npos || stop > end) return false;
      const std::string item = text.substr(from, stop - from);
      char* tail = nullptr;
      // strtod on an empty item would leave tail at the item's end, and it would pass as 0.
      if (item.empty() || item.size() > 24) return false;
      const double d = std::strtod(item.c_str(), &tail);
      if (tail != item.c_str() + item.size() || !std::isfinite(d) || std::fabs(d) > 1e9)
        return false;
      v[k] = static_cast<float>(d);
      from = stop + 1;
    }
    // out gathers the stars of all blocks, so the limit holds for the whole list.
    if (out.size() == kMaxListedStars) return false;
    Star s;
    s.x = v[0];
    s.y = v[1];
    s.hfr = v[2];
    out.push_back(s);
    // A trailing ';' does not end here: the next round finds no comma and returns false.
    if (end == text.size()) return true;
    at = end + 1;
  }
}

bool parseNumber(const std::string& text, double& v) {
  if (text.empty() || text.size() > 40) return false;
  char* end = nullptr;
  v = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && std::isfinite(v);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> measurePairs(const FrameMeasures& m) {
  uint32_t listed = 0;
  std::vector<std::string> stars = starBlocks(m, listed);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const Field& f : kFields) {
    double v = 0;
    if (f.count)
      v = m.*(f.count);
    else if (f.value)
      v = m.*(f.value);
    else if (f.kind == Kind::Scale)
      v = m.pixelScale;
    else if (f.kind == Kind::Listed)
      v = listed;
    else
      v = std::strcmp(f.name, "cfa") == 0 ? m.cfa : m.crowded;
    pairs.emplace_back(f.name, number(v));
  }
  for (std::string& block : stars) pairs.emplace_back(kStarList, std::move(block));
  return pairs;
}

namespace {

bool parseInto(const std::vector<std::string>& blocks, FrameMeasures& out) {
  if (blocks.size() % 2 != 0 || blocks.size() < 2 * kFieldCount ||
      blocks.size() > 2 * (kFieldCount + kMaxStarBlocks))
    return false;
  bool seen[kFieldCount] = {};
  double listed = 0;
  for (size_t i = 0; i < blocks.size(); i += 2) {
    // Star blocks may repeat, so they are taken before the check for repeated names.
    if (blocks[i] == kStarList) {
      if (!parseStarBlock(blocks[i + 1], out.starList)) return false;
      continue;
    }
    size_t k = 0;
    while (k < kFieldCount && blocks[i] != kFields[k].name) ++k;
    if (k == kFieldCount || seen[k]) return false;
    seen[k] = true;
    const Field& f = kFields[k];
    double v = 0;
    if (!parseNumber(blocks[i + 1], v)) return false;
    switch (f.kind) {
      case Kind::Count:
        // Checked before the cast, which is undefined for a value out of range: 4294967295 passes,
        // 4294967296 and 2.5 do not.
        if (v < 0 || v > UINT32_MAX || v != std::floor(v)) return false;
        if ((f.count == &FrameMeasures::width || f.count == &FrameMeasures::height) && v > kMaxSide)
          return false;
        out.*(f.count) = static_cast<uint32_t>(v);
        break;
      case Kind::Flag:
        if (v != 0 && v != 1) return false;
        (std::strcmp(f.name, "cfa") == 0 ? out.cfa : out.crowded) = v != 0;
        break;
      case Kind::Size:
        if (v < 0 || v > kMaxSide) return false;
        out.*(f.value) = static_cast<float>(v);
        break;
      case Kind::Level:
        // The display scale: 0 black, 1 white; a float frame may lie a little outside it.
        if (std::fabs(v) > 1e6) return false;
        out.*(f.value) = static_cast<float>(v);
        break;
      case Kind::Scale:
        if (v < 0 || v > 1e6) return false;
        out.pixelScale = v;
        break;
      case Kind::Listed:
        if (v < 0 || v > kMaxListedStars || v != std::floor(v)) return false;
        listed = v;
        break;
    }
  }
  for (bool named : seen)
    if (!named) return false;
  // A listed of 3 with two triples read is refused, and so are two triples when stars is 1.
  if (out.cell < 1 || out.eccentricity > 1.0f ||
      static_cast<double>(out.starList.size()) != listed || out.starList.size() > out.stars)
    return false;
  // A centroid lies on the frame, a radius is a size.
  for (const Star& s : out.starList)
    if (!(s.x >= 0 && s.x <= static_cast<float>(out.width) && s.y >= 0 &&
          s.y <= static_cast<float>(out.height) && s.hfr >= 0 &&
          s.hfr <= static_cast<float>(kMaxSide)))
      return false;
  return true;
}

}  // namespace

bool parseMeasurePairs(const std::vector<std::string>& blocks, FrameMeasures& out) {
  // parseStarBlock appends, so the list must start empty.
  out = FrameMeasures();
  if (parseInto(blocks, out)) return true;
  out = FrameMeasures();
  return false;
}

}  // namespace sv::hosts
