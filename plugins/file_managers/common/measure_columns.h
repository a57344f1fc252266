// The star measures' list-view columns of GNOME Files and Nemo: their names and texts, which
// are the figures of core/measure/rows.h. The hosts sort extension columns by strcmp of the
// texts, so each number is led by the details' unseen sort key (core/details/rows.h), as
// the observation columns are: no blanks that would widen the column and squeeze the name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/measure/measure.h"
#include "core/measure/rows.h"

namespace sv::plugins {

using ::sv::MeasureFigure;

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

// The figure's cell for m: the rows' text, sort-keyed so that strcmp orders it by number.
inline std::string measureText(const FrameMeasures& m, MeasureFigure figure) {
  return measureFigureText(m, figure, true);
}

}  // namespace sv::plugins
