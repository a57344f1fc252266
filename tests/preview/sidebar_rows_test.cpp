/*
 * Checks how metadata and star measures become the labelled lines of the sidebar: which rows
 * appear, in which order and with what rounding and units. Each test fills a plain structure,
 * passes it to the formatting functions and compares the resulting strings, with no controller or
 * widget involved. Values set to zero and values never set are kept apart throughout.
 */
#include "preview/sidebar_rows.h"

#include <gtest/gtest.h>

namespace sv::mac {
namespace {

// Labels are compared apart from values, so a failure tells a wrong order or a missing row from a
// wrong format.
QStringList labelsOf(const QList<Row>& rows) {
  QStringList labels;
  for (const Row& r : rows) labels << r.label;
  return labels;
}

TEST(SidebarRows, EveryDetailInDisplayOrder) {
  Metadata m;
  m.object.set("M 31");
  m.imageType.set("Light");
  m.filter.set("L");
  m.exposure.set(120);
  m.session.set("2024-02-29");
  m.camera.set("ZWO ASI2600MM Pro");
  m.telescope.set("RedCat 51");
  m.sensorTemp.set(-10.04);
  m.gain.set(100.4);
  // Only the horizontal binning is set, and the row still reads 2x2: the missing vertical one is
  // taken to be equal.
  m.binningX.set(2);
  m.imageScale.set(2.9265);
  m.hfr.set(1.875);
  m.fwhm.set(3.3333);
  // Right ascension is given in degrees and shown in hours: 161.265 / 15 = 10.751 h, which is 10
  // h, 45 min and 3.6 s. Declination stays in degrees, so -59.5 becomes -59 30 00.0.
  m.ra.set(161.265);
  m.dec.set(-59.5);
  m.width = 6248;
  m.height = 4176;
  m.sampleFormat = "UInt16";
  const QList<Row> rows = sidebarRows(m);
  EXPECT_EQ(labelsOf(rows), (QStringList{"Object", "Type", "Filter", "Exposure", "Session",
                                         "Camera", "Telescope", "Sensor", "Gain", "Binning",
                                         "Scale", "HFR", "FWHM", "RA", "Dec", "Size", "Format"}));
  QStringList values;
  for (const Row& r : rows) values << r.value;
  EXPECT_EQ(values, (QStringList{"M 31", "Light", "L", "120.0 s", "night of 2024-02-29",
                                 "ZWO ASI2600MM Pro", "RedCat 51", "-10.0 \u00B0C", "100", "2x2",
                                 "2.93\"/px", "1.88", "3.33", "10 45 03.60", "-59 30 00.0",
                                 "6248 x 4176", "unsigned 16-bit"}));
}

TEST(SidebarRows, ACaptureListsItsFramesTimingAndLayout) {
  Metadata m;
  // Having a frame count makes this a capture, with its own set of rows; the object set below must
  // not appear. Counts get thousands separators, the start time loses its fraction and gains UTC,
  // and a mosaic pattern such as RGGB gets the word Bayer in front.
  m.frames.set(12000);
  m.shownFrame.set(6001);
  m.sharpestOf.set(16);
  m.sampledFrames = 16;
  m.duration.set(119.98);
  m.frameRate.set(100.0);
  m.dateObs.set("2026-08-15T21:30:00.000");
  m.camera.set("ZWO ASI462MC");
  m.telescope.set("C11");
  m.observer.set("A. Observer");
  m.width = 1936;
  m.height = 1096;
  m.depth.set(12);
  m.colour.set("RGGB");
  m.object.set("ignored");  // the rows of a capture are its own
  QStringList values;
  const QList<Row> rows = sidebarRows(m);
  for (const Row& r : rows) values << r.value;
  EXPECT_EQ(labelsOf(rows), (QStringList{"Frame", "Duration", "Frame rate", "Start", "Camera",
                                         "Telescope", "Observer", "Size", "Depth", "Colour"}));
  EXPECT_EQ(values, (QStringList{"6,001 of 12,000 (sharpest of 16)", "120.0 s", "100.0 fps",
                                 "2026-08-15 21:30:00 UTC", "ZWO ASI462MC", "C11", "A. Observer",
                                 "1936 x 1096", "12 bits", "Bayer RGGB"}));

  // Little is known here: no size, no timing and no sharpest-frame search, so two rows remain. BGR
  // is a plain channel order and is shown without the word Bayer.
  Metadata cut;
  cut.frames.set(40);
  cut.shownFrame.set(21);
  cut.cutShort = true;
  cut.colour.set("BGR");
  const QList<Row> cutRows = sidebarRows(cut);
  ASSERT_EQ(cutRows.size(), 2);
  EXPECT_EQ(cutRows[0].value, "21 of 40 (cut short)");
  EXPECT_EQ(cutRows[1].value, "BGR");
}

TEST(SidebarRows, AbsentDetailsLeaveNoRow) {
  Metadata m;
  m.object.set("");  // present but empty says nothing
  // Zero is a real gain and keeps its row; only an unset gain would have none.
  m.gain.set(0);
  m.sampleFormat = "Float32";
  EXPECT_EQ(labelsOf(sidebarRows(m)), (QStringList{"Gain", "Format"}));
  EXPECT_TRUE(sidebarRows(Metadata()).isEmpty());
}

TEST(SidebarRows, ShortExposuresKeepThreeSignificantDigits) {
  struct Case {
    double seconds;
    const char* text;
  };
  // From one second up there is one decimal; below that, enough decimals for three significant
  // digits, so 0.005 needs five. The choice is made after rounding: 0.99996 would read 1.000 and
  // is shown as 1.0. Decimals stop at twelve, which turns 1e-300 into zeros, and a negative value
  // is treated by its magnitude.
  const Case cases[] = {
      {300, "300.0 s"},
      {1, "1.0 s"},
      {0.005, "0.00500 s"},
      {0.25, "0.250 s"},
      {0.1234, "0.123 s"},
      {0.99996, "1.0 s"},
      {0, "0.0 s"},
      {1e-300, "0.000000000000 s"},
      // Rounding up to the next power of ten takes one decimal fewer.
      {0.09996, "0.100 s"},
      {0.0009996, "0.00100 s"},
      {-0.005, "-0.00500 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(exposureText(c.seconds), QString::fromUtf8(c.text));
  }
}

TEST(SidebarRows, MeasuresAsEverySurfaceWritesThem) {
  FrameMeasures m;
  m.stars = 160;
  m.hfr = 1.874f;
  m.fwhm = 2.33f;
  m.eccentricity = 0.58f;
  m.background = 0.00867f;
  m.noise = 0.00025f;
  // The scale in arcseconds per pixel adds the second figure: 1.874 * 1.24 = 2.32, shown as 2.3,
  // and 2.33 * 1.24 = 2.89, shown as 2.9. Background and noise are fractions shown as percentages,
  // so 0.00867 reads 0.867 %.
  m.pixelScale = 1.24;
  QList<Row> rows = measureSidebarRows(m);
  EXPECT_EQ(labelsOf(rows),
            (QStringList{"Stars", "HFR", "FWHM", "Eccentricity", "Background", "Noise"}));
  QStringList values;
  for (const Row& r : rows) values << r.value;
  // The arcseconds' double prime survives the conversion from UTF-8.
  EXPECT_EQ(values,
            (QStringList{"160", QStringLiteral("1.87 px (2.3\u2033)"),
                         QStringLiteral("2.33 px (2.9\u2033)"), "0.58", "0.867 %", "0.025 %"}));
  // No stars kept: no sizes to show.
  m.stars = 0;
  // The size fields still hold their earlier numbers; the star count alone decides that HFR, FWHM
  // and eccentricity are left out.
  rows = measureSidebarRows(m);
  EXPECT_EQ(labelsOf(rows), (QStringList{"Stars", "Background", "Noise"}));
  EXPECT_EQ(rows[0].value, QStringLiteral("0"));
}

// The blank line follows the last pair too, so the text ends in two line breaks; no rows at all
// give an empty string.
TEST(SidebarText, LabelLineValueLineBlankLine) {
  EXPECT_EQ(sidebarText({Row{"Object", "M 31"}, Row{"Filter", "Ha"}}),
            QStringLiteral("Object\nM 31\n\nFilter\nHa\n\n"));
  EXPECT_TRUE(sidebarText({}).isEmpty());
}

}  // namespace
}  // namespace sv::mac
