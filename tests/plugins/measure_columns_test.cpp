// The measures' column texts sort as their numbers do under the hosts' strcmp, and the
// Quality column says what the folder found.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "plugins/file_managers/common/measure_columns.h"

namespace sv::plugins {
namespace {

// Stars is set to 10 before the figure itself, because a frame without stars gets no text for its
// sizes and the HFR, FWHM and eccentricity cases would have nothing to sort. The Stars case then
// overwrites the 10, even with 0.
void setFigure(FrameMeasures& m, MeasureFigure figure, double v) {
  m.stars = 10;
  switch (figure) {
    case MeasureFigure::Stars: m.stars = static_cast<uint32_t>(v); break;
    case MeasureFigure::Hfr: m.hfr = static_cast<float>(v); break;
    case MeasureFigure::Fwhm: m.fwhm = static_cast<float>(v); break;
    case MeasureFigure::Eccentricity: m.eccentricity = static_cast<float>(v); break;
    case MeasureFigure::Background: m.background = static_cast<float>(v); break;
    case MeasureFigure::Noise: m.noise = static_cast<float>(v); break;
    // Quality has no number to set: its words come from a FrameQuality through qualityText, which
    // has its own test below.
    case MeasureFigure::Quality: break;
  }
}

TEST(MeasureColumns, TextsSortAsTheirNumbers) {
  struct Case {
    MeasureFigure figure;
    std::vector<double> values;  // in no order
  };
  // Bare digits would fail here, since strcmp decides at the first byte that differs: "120" would
  // go before "9", and "10.5" before "2.41".
  const Case cases[] = {
      {MeasureFigure::Stars, {120, 9, 2000, 0, 45, 100000, 1}},
      {MeasureFigure::Hfr, {2.41, 10.5, 1.99, 2.4, 0.8, 123.25}},
      {MeasureFigure::Fwhm, {4.8, 12.0, 3.95, 100.5}},
      {MeasureFigure::Eccentricity, {0.42, 0.05, 0.9, 0.3}},
      {MeasureFigure::Background, {0.0123, 0.5, 0.00045, 1.0, 0.1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.figure));
    std::vector<std::pair<std::string, double>> texts;
    for (double v : c.values) {
      FrameMeasures m;
      setFigure(m, c.figure, v);
      texts.emplace_back(measureText(m, c.figure), v);
    }
    std::sort(texts.begin(), texts.end(), [](const auto& a, const auto& b) {
      return std::strcmp(a.first.c_str(), b.first.c_str()) < 0;
    });
    // Comparing neighbours is enough, as a rise at each step makes the whole list rise. The
    // numbers within a case all differ, so the comparison can be strict.
    for (size_t i = 1; i < texts.size(); ++i)
      EXPECT_LT(texts[i - 1].second, texts[i].second)
          << '"' << texts[i - 1].first << "\" before \"" << texts[i].first << '"';
  }
}

TEST(MeasureColumns, SizesOfAFrameWithoutStarsAreEmpty) {
  FrameMeasures m;
  m.background = 0.02f;
  for (MeasureFigure f : {MeasureFigure::Hfr, MeasureFigure::Fwhm, MeasureFigure::Eccentricity})
    EXPECT_EQ(measureText(m, f), "");
  EXPECT_NE(measureText(m, MeasureFigure::Stars).find('0'), std::string::npos);
  // The background is held as a fraction and written as a percentage, so 0.02 reads 2.000 %.
  EXPECT_NE(measureText(m, MeasureFigure::Background).find("2.000 %"), std::string::npos);
}

TEST(MeasureColumns, QualitySaysWhatTheFolderFound) {
  struct Case {
    uint32_t flags;
    bool judged;
    const char* text;
  };
  // The words keep one order however the flags are combined: soft and trailed give "trailed,
  // soft", and clouds come before both.
  const Case cases[] = {
      {0, false, ""},
      {kFlagSoft, false, ""},
      {0, true, "good"},
      {kFlagClouds, true, "clouds"},
      {kFlagSoft | kFlagTrailed, true, "trailed, soft"},
      {kFlagClouds | kFlagTrailed | kFlagSoft, true, "clouds, trailed, soft"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qualityText(FrameQuality{c.flags, c.judged}), c.text) << c.flags;
}

}  // namespace
}  // namespace sv::plugins
