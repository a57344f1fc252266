// The measures as every surface writes them: the rows of a property page or sidebar, the
// one line of Dolphin's description, and the sort-keyed texts of the columns.
#include "core/details/rows.h"
#include "core/measure/rows.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace sv {
namespace {

FrameMeasures night(uint32_t stars, double pixelScale) {
  FrameMeasures m;
  m.stars = stars;
  m.hfr = 2.314f;
  m.fwhm = 4.6f;
  m.eccentricity = 0.4249f;
  m.background = 0.0125f;
  m.noise = 0.00123f;
  m.pixelScale = pixelScale;
  return m;
}

using Rows = std::vector<std::pair<std::string, std::string>>;

Rows pairs(const std::vector<MeasureRow>& rows) {
  Rows out;
  for (const MeasureRow& r : rows) out.emplace_back(r.label, r.value);
  return out;
}

TEST(MeasureRows, RowsAndLineOfEveryKindOfFrame) {
  struct Case {
    const char* what;
    FrameMeasures m;
    FrameQuality q;
    Rows rows;
    std::string line;
  };
  const Case cases[] = {
      {"no scale, no standard",
       night(412, 0.0),
       {},
       {{"Stars", "412"},
        {"HFR", "2.31 px"},
        {"FWHM", "4.60 px"},
        {"Eccentricity", "0.42"},
        {"Background", "1.250 %"},
        {"Noise", "0.123 %"}},
       "412 stars \u00B7 HFR 2.31 px \u00B7 FWHM 4.60 px \u00B7 ecc 0.42"},
      {"scale known, clouds",
       night(412, 0.8),
       {kFlagClouds, true},
       {{"Stars", "412"},
        {"HFR", "2.31 px (1.9\u2033)"},
        {"FWHM", "4.60 px (3.7\u2033)"},
        {"Eccentricity", "0.42"},
        {"Background", "1.250 %"},
        {"Noise", "0.123 %"},
        {"Quality", "clouds"}},
       "412 stars \u00B7 HFR 2.31 px (1.9\u2033) \u00B7 FWHM 4.60 px (3.7\u2033) \u00B7 ecc 0.42 "
       "\u00B7 clouds"},
      {"judged good, one star",
       night(1, 0.0),
       {0, true},
       {{"Stars", "1"},
        {"HFR", "2.31 px"},
        {"FWHM", "4.60 px"},
        {"Eccentricity", "0.42"},
        {"Background", "1.250 %"},
        {"Noise", "0.123 %"},
        {"Quality", "good"}},
       "1 star \u00B7 HFR 2.31 px \u00B7 FWHM 4.60 px \u00B7 ecc 0.42 \u00B7 good"},
      // No star kept: no sizes, whatever the medians hold; the sky still says something.
      {"no stars, trailed and soft",
       night(0, 0.8),
       {kFlagTrailed | kFlagSoft, true},
       {{"Stars", "0"},
        {"Background", "1.250 %"},
        {"Noise", "0.123 %"},
        {"Quality", "trailed, soft"}},
       "0 stars \u00B7 trailed, soft"},
      // Flags without a standard are not shown: the folder judged nothing.
      {"flags not judged",
       night(7, 0.0),
       {kFlagSoft, false},
       {{"Stars", "7"},
        {"HFR", "2.31 px"},
        {"FWHM", "4.60 px"},
        {"Eccentricity", "0.42"},
        {"Background", "1.250 %"},
        {"Noise", "0.123 %"}},
       "7 stars \u00B7 HFR 2.31 px \u00B7 FWHM 4.60 px \u00B7 ecc 0.42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pairs(measureRows(c.m, c.q)), c.rows);
    EXPECT_EQ(measureLine(c.m, c.q), c.line);
  }
}

// The columns' texts are the rows' own figures behind the unseen sort key, nothing visible
// added: blanks would widen every column and squeeze the file names.
TEST(MeasureRows, ColumnFiguresAreTheRowsFiguresSortKeyed) {
  const FrameMeasures m = night(412, 0.0);
  const struct {
    MeasureFigure figure;
    const char* shown;
  } cases[] = {
      {MeasureFigure::Stars, "412"},         {MeasureFigure::Hfr, "2.31 px"},
      {MeasureFigure::Eccentricity, "0.42"}, {MeasureFigure::Background, "1.250 %"},
      {MeasureFigure::Noise, "0.123 %"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.figure));
    EXPECT_EQ(measureFigureText(m, c.figure), c.shown);
    EXPECT_EQ(measureFigureText(m, c.figure, true), sortable(c.shown));
  }
  EXPECT_EQ(measureFigureText(m, MeasureFigure::Quality, true), "");
}

}  // namespace
}  // namespace sv
