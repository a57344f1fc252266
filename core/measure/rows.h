// A frame's star measures as a user reads them: one formatter for the file managers' columns
// and property pages, Dolphin's description line and the preview's sidebar, so that every
// surface writes the same figure the same way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/measure/flags.h"
#include "core/measure/measure.h"

namespace sv {

enum class MeasureFigure { Stars, Hfr, Fwhm, Eccentricity, Background, Noise, Quality };

// The figure's number and unit with its fixed count of decimals ("412", "2.31 px",
// "0.42", "1.250 %"; background and noise in percent of the format's white). Sort-keyed, it
// is led by the details' unseen sort key (sortable), so that the file managers' strcmp orders
// texts of one figure as their numbers, and nothing shown widens the column. Sizes are empty
// for a frame without stars, and Quality always is: it comes from the folder (qualityText).
std::string measureFigureText(const FrameMeasures& m, MeasureFigure figure, bool sortKeyed = false);

// What the folder made of a frame: its flags, and whether the folder set a standard at all.
struct FrameQuality {
  uint32_t flags = 0;
  bool judged = false;
};

// The frame against its folder's standard: judged when the folder sets one.
FrameQuality judgeFrame(const FrameMeasures& m, const FolderMedians& folder);

// The flags as words ("clouds, soft"), "good" for a frame the folder judged and found none
// of them in, empty while the folder sets no standard.
std::string qualityText(const FrameQuality& q);

struct MeasureRow {
  MeasureFigure figure;
  const char* label;  // "Stars", "HFR", …
  std::string value;  // "2.31 px (1.9″)": arcseconds too when the header gave the scale
};

// Stars, HFR, FWHM, eccentricity, background and noise, then the quality when judged; the
// sizes only when stars were kept.
std::vector<MeasureRow> measureRows(const FrameMeasures& m, const FrameQuality& q = {});

// The rows in one short line: "412 stars · HFR 2.31 px · FWHM 4.60 px · ecc 0.42 · clouds"
// (arcseconds in brackets when known; the quality only when judged).
std::string measureLine(const FrameMeasures& m, const FrameQuality& q = {});

}  // namespace sv
