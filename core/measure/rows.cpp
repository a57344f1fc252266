#include "core/measure/rows.h"

#include <cstdio>

#include "core/details/rows.h"

namespace sv {

namespace {

std::string number(double value, int decimals, const char* unit, bool sortKeyed) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f%s", decimals, value, unit);
  return sortKeyed ? sortable(text) : std::string(text);
}

// " (1.9″)" for a size in pixels when the scale is known, else nothing.
std::string arcsec(const FrameMeasures& m, float pixels) {
  const double a = toArcsec(m, pixels);
  return a > 0.0 ? " (" + number(a, 1, "\u2033", false) + ")" : std::string();
}

}  // namespace

std::string measureFigureText(const FrameMeasures& m, MeasureFigure figure, bool sortKeyed) {
  const bool sized = m.stars > 0;
  switch (figure) {
    case MeasureFigure::Stars: return number(m.stars, 0, "", sortKeyed);
    case MeasureFigure::Hfr: return sized ? number(m.hfr, 2, " px", sortKeyed) : std::string();
    case MeasureFigure::Fwhm: return sized ? number(m.fwhm, 2, " px", sortKeyed) : std::string();
    case MeasureFigure::Eccentricity:
      return sized ? number(m.eccentricity, 2, "", sortKeyed) : std::string();
    case MeasureFigure::Background:
      return number(100.0 * static_cast<double>(m.background), 3, " %", sortKeyed);
    case MeasureFigure::Noise:
      return number(100.0 * static_cast<double>(m.noise), 3, " %", sortKeyed);
    case MeasureFigure::Quality: return std::string();
  }
  return std::string();
}

FrameQuality judgeFrame(const FrameMeasures& m, const FolderMedians& folder) {
  return FrameQuality{frameFlags(m, folder), folder.frames >= kFolderFrames};
}

std::string qualityText(const FrameQuality& q) {
  if (!q.judged) return std::string();
  if (!q.flags) return "good";
  std::string text = flagText(q.flags);
  for (size_t at = text.find(';'); at != std::string::npos; at = text.find(';', at))
    text.replace(at, 1, ", ");
  return text;
}

std::vector<MeasureRow> measureRows(const FrameMeasures& m, const FrameQuality& q) {
  std::vector<MeasureRow> rows;
  rows.push_back({MeasureFigure::Stars, "Stars", measureFigureText(m, MeasureFigure::Stars)});
  if (m.stars > 0) {
    rows.push_back(
        {MeasureFigure::Hfr, "HFR", measureFigureText(m, MeasureFigure::Hfr) + arcsec(m, m.hfr)});
    rows.push_back({MeasureFigure::Fwhm, "FWHM",
                    measureFigureText(m, MeasureFigure::Fwhm) + arcsec(m, m.fwhm)});
    rows.push_back({MeasureFigure::Eccentricity, "Eccentricity",
                    measureFigureText(m, MeasureFigure::Eccentricity)});
  }
  rows.push_back(
      {MeasureFigure::Background, "Background", measureFigureText(m, MeasureFigure::Background)});
  rows.push_back({MeasureFigure::Noise, "Noise", measureFigureText(m, MeasureFigure::Noise)});
  if (q.judged) rows.push_back({MeasureFigure::Quality, "Quality", qualityText(q)});
  return rows;
}

std::string measureLine(const FrameMeasures& m, const FrameQuality& q) {
  std::string line =
      measureFigureText(m, MeasureFigure::Stars) + (m.stars == 1 ? " star" : " stars");
  for (const MeasureRow& row : measureRows(m, q)) {
    switch (row.figure) {
      case MeasureFigure::Hfr: line += " \u00B7 HFR " + row.value; break;
      case MeasureFigure::Fwhm: line += " \u00B7 FWHM " + row.value; break;
      case MeasureFigure::Eccentricity: line += " \u00B7 ecc " + row.value; break;
      case MeasureFigure::Quality: line += " \u00B7 " + row.value; break;
      // The sky's figures make the line long and say little at a glance.
      case MeasureFigure::Stars:
      case MeasureFigure::Background:
      case MeasureFigure::Noise: break;
    }
  }
  return line;
}

}  // namespace sv
