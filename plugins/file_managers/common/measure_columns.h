// The star measures' list-view columns of GNOME Files and Nemo: their names and texts. The
// hosts sort extension columns by strcmp of the texts, so each number is written with a
// fixed count of decimals, right-aligned in a common width: for numbers of one sign, byte
// order is then number order (blanks sort before digits).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/measure/flags.h"
#include "core/measure/measure.h"

namespace sv::plugins {

enum class MeasureFigure { Stars, Hfr, Fwhm, Eccentricity, Background, Quality };

struct MeasureColumn {
  MeasureFigure figure;
  const char* attribute;
  const char* label;
  const char* description;
  bool numeric;
};

inline const std::vector<MeasureColumn>& measureColumns() {
  static const std::vector<MeasureColumn> kColumns = {
      {MeasureFigure::Stars, "skyvane_stars", "Stars", "Stars measured in the frame", true},
      {MeasureFigure::Hfr, "skyvane_hfr", "HFR", "Median half-flux radius of the stars, pixels",
       true},
      {MeasureFigure::Fwhm, "skyvane_fwhm", "FWHM", "Median full width at half maximum, pixels",
       true},
      {MeasureFigure::Eccentricity, "skyvane_eccentricity", "Eccentricity",
       "Median eccentricity of the stars: 0 round", true},
      {MeasureFigure::Background, "skyvane_background", "Background",
       "Sky level, in percent of the format's white", true},
      {MeasureFigure::Quality, "skyvane_quality", "Quality",
       "Clouds, trailed or soft against the rest of the folder", false},
  };
  return kColumns;
}

inline std::string measureNumber(double value, int decimals, const char* unit) {
  char text[48];
  std::snprintf(text, sizeof text, "%*.*f%s", 8 + (decimals ? decimals + 1 : 0), decimals, value,
                unit);
  return text;
}

// The figure's text for m; sizes are empty for a frame without stars, as the quality is
// (it comes from the folder: qualityText).
inline std::string measureText(const FrameMeasures& m, MeasureFigure figure) {
  const bool sized = m.stars > 0;
  switch (figure) {
    case MeasureFigure::Stars: return measureNumber(m.stars, 0, "");
    case MeasureFigure::Hfr: return sized ? measureNumber(m.hfr, 2, " px") : std::string();
    case MeasureFigure::Fwhm: return sized ? measureNumber(m.fwhm, 2, " px") : std::string();
    case MeasureFigure::Eccentricity:
      return sized ? measureNumber(m.eccentricity, 2, "") : std::string();
    case MeasureFigure::Background:
      return measureNumber(100.0 * static_cast<double>(m.background), 3, " %");
    case MeasureFigure::Quality: return std::string();
  }
  return std::string();
}

// The flags as words ("clouds, soft"), "good" for a frame the folder judged and found none
// of them in, empty while the folder sets no standard.
inline std::string qualityText(uint32_t flags, bool judged) {
  if (!judged) return std::string();
  if (!flags) return "good";
  std::string text = flagText(flags);
  for (size_t at = text.find(';'); at != std::string::npos; at = text.find(';', at))
    text.replace(at, 1, ", ");
  return text;
}

}  // namespace sv::plugins
