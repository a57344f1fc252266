#include "decoder/measure_answer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sv::hosts {
namespace {

enum class Kind { Count, Flag, Size, Level, Scale };

// Each figure: its name, how it is bounded, and where it lives.
struct Field {
  const char* name;
  Kind kind;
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
};
constexpr size_t kFieldCount = sizeof kFields / sizeof kFields[0];

std::string number(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

bool parseNumber(const std::string& text, double& v) {
  if (text.empty() || text.size() > 40) return false;
  char* end = nullptr;
  v = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && std::isfinite(v);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> measurePairs(const FrameMeasures& m) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const Field& f : kFields) {
    double v = 0;
    if (f.count)
      v = m.*(f.count);
    else if (f.value)
      v = m.*(f.value);
    else if (f.kind == Kind::Scale)
      v = m.pixelScale;
    else
      v = std::strcmp(f.name, "cfa") == 0 ? m.cfa : m.crowded;
    pairs.emplace_back(f.name, number(v));
  }
  return pairs;
}

bool parseMeasurePairs(const std::vector<std::string>& blocks, FrameMeasures& out) {
  out = FrameMeasures();
  if (blocks.size() != 2 * kFieldCount) return false;
  bool seen[kFieldCount] = {};
  for (size_t i = 0; i < blocks.size(); i += 2) {
    size_t k = 0;
    while (k < kFieldCount && blocks[i] != kFields[k].name) ++k;
    if (k == kFieldCount || seen[k]) return false;
    seen[k] = true;
    const Field& f = kFields[k];
    double v = 0;
    if (!parseNumber(blocks[i + 1], v)) return false;
    switch (f.kind) {
      case Kind::Count:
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
    }
  }
  return out.cell >= 1 && out.eccentricity <= 1.0f;
}

}  // namespace sv::hosts
