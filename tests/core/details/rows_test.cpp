/*
 * Pins the wording a user sees for an image's metadata: the labelled rows of detailRows, the
 * one-line summary of detailLine, the cells of columnText, and what readFileDetails takes from a
 * file on disk. The formatting tests fill a Metadata by hand, turn it into rows or cells and
 * compare exact strings, so a change of label, unit or number of decimals fails here. everyDetail
 * and capturedFrame supply well-filled inputs, valueOf picks out one row, and readText removes the
 * hidden sort key so that a cell can be compared with its row. The file tests write real bytes
 * into a temporary directory and check both the returned status and the details left in the
 * output.
 */
#include "core/details/rows.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fits_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xisf_writer.h"

namespace sv {
namespace {

// What a user reads of a column text: every byte but the characters of Unicode's tag
// block (U+E0000..U+E007F, default ignorable: Pango neither draws them nor gives them
// width). A blank or any other invisible character shows as a difference.
std::string readText(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // Reads relative to the current i, which the lambda captures by reference. The cast matters
    // where char is signed: 0xF3 would otherwise be negative and match none of the constants
    // below.
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    // In UTF-8 the tag block runs from F3 A0 80 80 to F3 A0 81 BF, so the third byte alone tells
    // it apart. The length test comes first and keeps b(1) and b(2) inside the string.
    if (i + 4 <= s.size() && b(0) == 0xF3 && b(1) == 0xA0 && (b(2) == 0x80 || b(2) == 0x81)) {
      i += 4;
      continue;
    }
    out += s[i++];
  }
  return out;
}

// A single frame with a value for each row such a frame can show. The frame count stays unset,
// since setting it makes detailRows give a capture's rows instead; tests change single fields on
// their own copy.
Metadata everyDetail() {
  Metadata m;
  m.object.set("NGC 7023");
  m.imageType.set("Light");
  m.filter.set("Ha");
  m.exposure.set(300);
  m.session.set("2024-07-30");
  m.camera.set("ZWO ASI2600MM Pro");
  m.telescope.set("RedCat 51");
  m.sensorTemp.set(-10);
  m.gain.set(100);
  // Only the X factor is set, yet the Binning row is expected to read "2x2".
  m.binningX.set(2);
  m.imageScale.set(2.9);
  m.hfr.set(1.9);
  m.fwhm.set(3.3);
  m.ra.set(315.4);
  m.dec.set(68.2);
  m.width = 6248;
  m.height = 4176;
  m.sampleFormat = "UInt16";
  // Gives a single frame no row of its own: the date shows there through the session, and the
  // Observed column is what uses this value.
  m.dateObs.set("2024-07-30T22:44:36.5");
  return m;
}

// Checks the order of the rows as well as their labels, because the table is compared index by
// index.
TEST(DetailRows, EachRowNamesItsDetail) {
  const std::vector<DetailRow> rows = detailRows(everyDetail());
  struct Want {
    Detail detail;
    const char* label;
  };
  const Want want[] = {
      {Detail::Object, "Object"},
      {Detail::FrameType, "Type"},
      {Detail::Filter, "Filter"},
      {Detail::Exposure, "Exposure"},
      {Detail::Session, "Session"},
      {Detail::Camera, "Camera"},
      {Detail::Telescope, "Telescope"},
      {Detail::SensorTemp, "Sensor"},
      {Detail::Gain, "Gain"},
      {Detail::Binning, "Binning"},
      {Detail::Scale, "Scale"},
      {Detail::Hfr, "HFR"},
      {Detail::Fwhm, "FWHM"},
      {Detail::Ra, "RA"},
      {Detail::Dec, "Dec"},
      {Detail::Size, "Size"},
      {Detail::Format, "Format"},
  };
  // Has to stop the test on a mismatch: the loop uses the row index on the table too, and a
  // surplus row would read past its end.
  ASSERT_EQ(rows.size(), std::size(want));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(want[i].label);
    EXPECT_EQ(rows[i].detail, want[i].detail);
    // Labels are C strings, so EXPECT_EQ would compare addresses instead of characters.
    EXPECT_STREQ(rows[i].label, want[i].label);
    EXPECT_FALSE(rows[i].value.empty());
  }
}

// Builds the rows anew and returns the first one for the detail. A missing row gives a visible
// placeholder, so a failed comparison shows that the row was absent and not merely empty.
std::string valueOf(const Metadata& m, Detail detail) {
  for (const DetailRow& row : detailRows(m))
    if (row.detail == detail) return row.value;
  return "(no row)";
}

TEST(DetailRows, ValuesInTheirUnits) {
  Metadata frame = everyDetail();
  frame.sensorTemp.set(-20.5);
  Metadata capture = everyDetail();
  // Setting the frame count is what turns this into a capture, and only then is there a Start row
  // to look up.
  capture.frames.set(40);
  capture.dateObs.set("2024-11-20T23:15:30.000");
  struct Case {
    const char* what;
    // A reference, so both Metadata objects must be complete before the table is built and must
    // outlive it.
    const Metadata& m;
    Detail detail;
    const char* want;
  };
  const Case cases[] = {
      {"degrees Celsius", frame, Detail::SensorTemp, "-20.5 \u00B0C"},
      {"the session is the night's date", frame, Detail::Session, "night of 2024-07-30"},
      {"a capture's start as the column writes it", capture, Detail::Start,
       "2024-11-20 23:15:30 UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(valueOf(c.m, c.detail), c.want);
  }
  // Ties the Start row to the function behind the Observed column, so the two cannot drift apart
  // in format.
  EXPECT_EQ(valueOf(capture, Detail::Start), observedText(capture));
}

// The Format row says what the camera wrote in words, whatever the container calls it.
TEST(DetailRows, SampleFormatInWords) {
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"UInt16", "unsigned 16-bit"}, {"Int16", "signed 16-bit"},  {"UInt8", "unsigned 8-bit"},
      {"Int32", "signed 32-bit"},    {"Float32", "32-bit float"}, {"Float64", "64-bit float"},
      {"Unknown", "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metadata m = everyDetail();
    m.sampleFormat = c.name;
    EXPECT_EQ(valueOf(m, Detail::Format), c.want);
  }
}

// Starts from the full single frame on purpose: the object, filter, gain and other values are
// still set, but a capture's rows must leave them out.
TEST(DetailRows, ACaptureHasRowsOfItsOwn) {
  Metadata m = everyDetail();
  m.frames.set(40);
  m.shownFrame.set(21);
  m.cutShort = true;
  m.frameRate.set(25);
  m.colour.set("RGGB");
  std::vector<Detail> details;
  for (const DetailRow& row : detailRows(m)) details.push_back(row.detail);
  // Compares whole vectors, so an extra row or a changed order fails as well as a missing one.
  EXPECT_EQ(details,
            (std::vector<Detail>{Detail::Frames, Detail::FrameRate, Detail::Start, Detail::Camera,
                                 Detail::Telescope, Detail::Size, Detail::Colour}));
  EXPECT_EQ(detailLine(detailRows(m), {Detail::Frames, Detail::Colour}),
            "Frame: 21 of 40 (cut short); Colour: Bayer RGGB");
}

// Which frame a capture shows, of how many, and what it was chosen from.
TEST(DetailRows, ACaptureSaysWhichFrameItShows) {
  struct Case {
    const char* what;
    uint64_t frames, shown;
    uint32_t scored, sampled;  // 0 scored: not ranked
    bool cutShort;
    const char* want;
  };
  // The wording depends on how many sampled frames were scored. All of them, 16 of 16, gives
  // "sharpest of 16"; some, 9 of 16, gives "sharpest of the first 9 of 16 sampled"; one of 16 had
  // nothing to be compared with, so it is just "the first". Thousands are grouped from 1,000 on,
  // and 999 stays plain.
  const Case cases[] = {
      {"the sharpest of 16", 20000, 7412, 16, 16, false, "7,412 of 20,000 (sharpest of 16)"},
      {"two frames", 2, 2, 2, 2, false, "2 of 2 (sharpest of 2)"},
      {"one frame", 1, 1, 0, 0, false, "1 of 1"},
      {"the time ran out", 1234567, 40001, 9, 16, false,
       "40,001 of 1,234,567 (sharpest of the first 9 of 16 sampled)"},
      {"no time for a second", 999, 32, 1, 16, false, "32 of 999 (the first of 16 sampled)"},
      {"cut short", 40, 21, 16, 16, true, "21 of 40 (sharpest of 16; cut short)"},
      {"cut short, not ranked", 4, 3, 0, 0, true, "3 of 4 (cut short)"},
      {"a thousand", 1000, 100, 16, 16, false, "100 of 1,000 (sharpest of 16)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Metadata m;
    m.frames.set(c.frames);
    m.shownFrame.set(c.shown);
    // Left unset for 0, so that "not ranked" is an absent value and not a ranking among zero
    // frames.
    if (c.scored) m.sharpestOf.set(c.scored);
    m.sampledFrames = c.sampled;
    m.cutShort = c.cutShort;
    const std::vector<DetailRow> rows = detailRows(m);
    // Guards the rows[0] accesses that follow.
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].detail, Detail::Frames);
    EXPECT_STREQ(rows[0].label, "Frame");
    EXPECT_EQ(rows[0].value, c.want);
  }
}

TEST(DetailLine, LabelsAndValuesOfTheDetailsAskedFor) {
  const std::vector<DetailRow> rows = detailRows(everyDetail());
  // The details are asked for as Gain, Filter, Binning but come out in the order of the rows: the
  // list selects and does not sort.
  EXPECT_EQ(detailLine(rows, {Detail::Gain, Detail::Filter, Detail::Binning}),
            "Filter: Ha; Gain: 100; Binning: 2x2");
  // A detail without a row adds neither a label nor a separator.
  EXPECT_EQ(detailLine(detailRows(Metadata()), {Detail::Filter}), "");
}

TEST(ObservedText, IsoDateAndTimeOrAsWritten) {
  struct Case {
    const char* written;
    const char* shown;
  };
  // Either a T or a blank may separate date and time, and a fraction of a second is dropped. "UTC"
  // appears only with a time, so an incomplete one such as "T2" leaves the bare date. Text that
  // does not begin with a zero-padded ISO date is passed through unchanged.
  const Case cases[] = {
      {"2024-07-30T22:44:36.123", "2024-07-30 22:44:36 UTC"},
      {"2024-07-30 22:44:36", "2024-07-30 22:44:36 UTC"},
      {"2024-07-30T22:44", "2024-07-30 22:44 UTC"},
      {"2024-07-30", "2024-07-30"},
      {"2024-07-30T2", "2024-07-30"},
      {"30/07/2024", "30/07/2024"},
      {"2024-7-30", "2024-7-30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    Metadata m;
    m.dateObs.set(c.written);
    EXPECT_EQ(observedText(m), c.shown);
  }
  EXPECT_EQ(observedText(Metadata()), "");
}

// Nautilus 43 and Nemo order an extension column with strcmp of the two texts
// (nautilus_file_compare_for_sort_by_attribute_q, nemo_file_compare_for_sort_by_attribute_q),
// not by collation, so the locale does not matter: byte order must be value order, and the
// words those of the sidebar.
TEST(ColumnText, ByteOrderIsValueOrder) {
  struct Case {
    Column column;
    std::vector<double> values;  // ascending
  };
  // Plain number texts would fail here: "100" sorts before "9", and "-1" before "-9". Neighbours
  // must also differ, even -0.04 and 0, which are both zero at the one decimal a temperature
  // shows.
  const Case cases[] = {
      {Column::Exposure,
       {-30, -1, -0.5, -0.05, 0.001, 0.005, 0.0123, 0.25, 1, 2.5, 10, 30, 120, 300, 3600, 36000}},
      {Column::Gain, {-120, -25, -9, -1, 0, 1, 9, 56, 100, 120, 1600, 25000}},
      {Column::SensorTemp,
       {-273.1, -25.5, -20, -10, -9.8, -5.5, -5, -0.5, -0.04, 0, 0.5, 4, 5, 10, 12, 25.3, 30, 31}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> texts;
    for (double v : c.values) {
      // A fresh Metadata with a single field set, so that the row compared below is the only one.
      Metadata m;
      if (c.column == Column::Exposure) m.exposure.set(v);
      if (c.column == Column::Gain) m.gain.set(v);
      if (c.column == Column::SensorTemp) m.sensorTemp.set(v);
      texts.push_back(columnText(m, c.column));
      // The same words as the sidebar's row: only the unseen key added.
      const std::vector<DetailRow> rows = detailRows(m);
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(readText(texts.back()), rows[0].value);
    }
    for (size_t i = 1; i < texts.size(); ++i) {
      SCOPED_TRACE(readText(texts[i - 1]) + " | " + readText(texts[i]));
      // strcmp compares bytes as unsigned values, so the lead byte 0xF3 of the key characters
      // orders the same on every platform.
      EXPECT_LT(std::strcmp(texts[i - 1].c_str(), texts[i].c_str()), 0);
    }
  }

  // These texts sort by value without a key, since ISO dates are zero-padded from year to second.
  // A date without a time is a prefix of the same date with one, and so comes first.
  const char* times[] = {"2023-12-31T23:59:59", "2024-01-01",          "2024-01-01T00:00:01",
                         "2024-01-01T09:30:00", "2024-01-01T21:05:00", "2024-10-02T01:00:00"};
  for (size_t i = 1; i < std::size(times); ++i) {
    Metadata a, b;
    a.dateObs.set(times[i - 1]);
    b.dateObs.set(times[i]);
    EXPECT_LT(columnText(a, Column::Observed), columnText(b, Column::Observed)) << times[i];
  }
}

// The key: '0' for a negative number, '1' otherwise, seven integer digits (a negative
// number's as nines' complements), the fraction's digits and an end mark, in tag characters
// (U+E0000 + ascii), before the sidebar's text.
TEST(ColumnText, ExactTexts) {
  struct Case {
    Column column;
    double value;
    const char* text;
  };
  // For -10 the digits 0000010 and the fraction 0 become 9999989 and 9, so a larger magnitude
  // gives a smaller key. The end mark is a tag blank, below the digits, for values from zero up
  // and U+E007F, above them, for negative ones. When one key is the beginning of another, the
  // shorter thus sorts first among the former and last among the latter.
  const Case cases[] = {
      {Column::SensorTemp, 12,
       "\U000E0031\U000E0030\U000E0030\U000E0030\U000E0030\U000E0030\U000E0031\U000E0032"
       "\U000E0030\U000E002012.0 \u00B0C"},
      {Column::Gain, 120,
       "\U000E0031\U000E0030\U000E0030\U000E0030\U000E0030\U000E0031\U000E0032\U000E0030"
       "\U000E0020120"},
      {Column::Exposure, 0.5,
       "\U000E0031\U000E0030\U000E0030\U000E0030\U000E0030\U000E0030\U000E0030\U000E0030"
       "\U000E0035\U000E0030\U000E0030\U000E00200.500 s"},
      {Column::SensorTemp, -10,
       "\U000E0030\U000E0039\U000E0039\U000E0039\U000E0039\U000E0039\U000E0038\U000E0039"
       "\U000E0039\U000E007F-10.0 \u00B0C"},
      {Column::Gain, -3,
       "\U000E0030\U000E0039\U000E0039\U000E0039\U000E0039\U000E0039\U000E0039\U000E0036"
       "\U000E007F-3"},
  };
  for (const Case& c : cases) {
    Metadata m;
    if (c.column == Column::Exposure) m.exposure.set(c.value);
    if (c.column == Column::Gain) m.gain.set(c.value);
    if (c.column == Column::SensorTemp) m.sensorTemp.set(c.value);
    EXPECT_EQ(columnText(m, c.column), c.text) << c.value;
  }
}

// Each heading widens its column as much as its widest cell does: the file name is what a
// list of long headings squeezes.
// One long header value must not take the file names' room: a text cell keeps 24
// characters at most, the last an ellipsis, and is never cut inside a UTF-8 character.
TEST(ColumnText, LongTextsAreCut) {
  // Thirty characters but sixty bytes, so a limit counted in bytes would cut at a different place.
  std::string accents;
  for (int i = 0; i < 30; ++i) accents += "\u00E9";
  std::string accentsCut;
  for (int i = 0; i < 23; ++i) accentsCut += "\u00E9";
  accentsCut += "\u2026";
  // A text of exactly 24 characters stays whole; the one of 36 keeps its first 23 and gains the
  // ellipsis as the 24th.
  const struct {
    std::string text, want;
  } cases[] = {
      {"NGC 7023", "NGC 7023"},
      {"abcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvwx"},
      {"57e1be98-a708-4f27-ba81-c12f34453024", "57e1be98-a708-4f27-ba81\u2026"},
      {accents, accentsCut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Metadata m;
    m.object.set(c.text);
    m.imageType.set(c.text);
    m.filter.set(c.text);
    m.camera.set(c.text);
    m.telescope.set(c.text);
    for (Column column :
         {Column::Object, Column::FrameType, Column::Filter, Column::Camera, Column::Telescope})
      EXPECT_EQ(columnText(m, column), c.want);
  }
}

TEST(ColumnText, HeadingsAreShort) {
  for (const ColumnInfo& c : detailColumns()) {
    SCOPED_TRACE(c.label);
    // strlen counts bytes, which equals characters only while the headings are ASCII.
    EXPECT_LE(std::strlen(c.label), 10u);
    EXPECT_GT(std::strlen(c.description), std::strlen(c.label));
  }
}

TEST(ColumnText, EveryColumnOnceAndEmptyWhenAbsent) {
  const Metadata m = everyDetail();
  std::vector<std::string> attributes;
  for (const ColumnInfo& c : detailColumns()) {
    SCOPED_TRACE(c.label);
    attributes.push_back(c.attribute);
    EXPECT_FALSE(columnText(m, c.column).empty());
    // Holds for the numeric columns too: without a value there must be no lone sort key, which
    // would look blank but not be empty.
    EXPECT_EQ(columnText(Metadata(), c.column), "");
  }
  // adjacent_find sees only neighbours, so the sort has to come first for it to find any attribute
  // used twice.
  std::sort(attributes.begin(), attributes.end());
  EXPECT_EQ(std::adjacent_find(attributes.begin(), attributes.end()), attributes.end());
  EXPECT_EQ(columnText(m, Column::Object), "NGC 7023");
  EXPECT_EQ(columnText(m, Column::Observed), "2024-07-30 22:44:36 UTC");
}

// A small but complete FITS file: one header and 4 x 3 pixels of two bytes, 24 bytes of data. The
// site is written in two notations, latitude as a decimal number and longitude as degrees, minutes
// and seconds, so that both get parsed.
std::vector<uint8_t> capturedFrame() {
  test::FitsWriter w;
  w.primary(16, {4, 3})
      .card("BZERO", 32768)
      .str("OBJECT", "NGC 7023")
      .str("IMAGETYP", "LIGHT")
      .str("FILTER", "Ha")
      .cardDouble("EXPTIME", 10)
      .cardDouble("GAIN", 80)
      .cardDouble("CCD-TEMP", 31.5)
      .str("DATE-OBS", "2024-07-30T22:44:36.118")
      .str("INSTRUME", "Seestar S50")
      .cardDouble("SITELAT", 48.25)
      .str("SITELONG", "-71 30 00")
      .end()
      .zeros(4 * 3 * 2);
  return w.bytes();
}

// A FITS camera frame (BITPIX 16 with BZERO 32768) reads as unsigned through the whole walk.
TEST(ReadFileDetails, CameraFrameIsUnsigned16Bit) {
  test::TempDir dir;
  // With an empty path the file name below would point into the root directory, so the test stops
  // here.
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/camera.fits";
  ASSERT_TRUE(test::writeFile(path, capturedFrame()));
  FileDetails d;
  ASSERT_EQ(readFileDetails(path.c_str(), d), Status::Ok);
  EXPECT_EQ(valueOf(d.metadata, Detail::Format), "unsigned 16-bit");
}

TEST(ReadFileDetails, HeaderDetailsAndSiteOfEachKind) {
  test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string fits = dir.path() + "/frame.fits";
  ASSERT_TRUE(test::writeFile(fits, capturedFrame()));

  test::XisfWriter xw;
  xw.image(4, 3)
      .sky()
      .property("Observation:Object:Name", "String", "M 31")
      .property("Instrument:ExposureTime", "Float32", "120")
      .property("Observation:Location:Latitude", "Float64", "-33.5")
      .property("Observation:Location:Longitude", "Float64", "151.25");
  const std::string xisf = dir.path() + "/frame.xisf";
  ASSERT_TRUE(test::writeFile(xisf, xw.bytes()));

  // Used for both reads without a reset, so the second must replace what the first left behind.
  FileDetails d;
  ASSERT_EQ(readFileDetails(fits.c_str(), d), Status::Ok);
  EXPECT_EQ(d.metadata.object.value, "NGC 7023");
  // The header says "LIGHT"; the details carry the normalised spelling.
  EXPECT_EQ(d.metadata.imageType.value, "Light");
  EXPECT_EQ(columnText(d.metadata, Column::Observed), "2024-07-30 22:44:36 UTC");
  ASSERT_TRUE(d.siteLatitude.has && d.siteLongitude.has);
  EXPECT_DOUBLE_EQ(d.siteLatitude.value, 48.25);
  // "-71 30 00" is -(71 + 30/60) = -71.5: the sign covers the minutes too, where adding them to
  // -71 would give -70.5.
  EXPECT_DOUBLE_EQ(d.siteLongitude.value, -71.5);
  EXPECT_EQ(d.metadata.width, 4u);

  ASSERT_EQ(readFileDetails(xisf.c_str(), d), Status::Ok);
  EXPECT_EQ(d.metadata.object.value, "M 31");
  EXPECT_EQ(readText(columnText(d.metadata, Column::Exposure)), "120.0 s");
  ASSERT_TRUE(d.siteLatitude.has && d.siteLongitude.has);
  EXPECT_DOUBLE_EQ(d.siteLatitude.value, -33.5);
  EXPECT_DOUBLE_EQ(d.siteLongitude.value, 151.25);
}

TEST(ReadFileDetails, UnreadableFilesGiveEmptyDetails) {
  test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string fifo = dir.path() + "/pipe.fits";
  // Nothing ever writes to this pipe, so a plain blocking open for reading would wait forever.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string text = dir.path() + "/notes.fits";
  ASSERT_TRUE(test::writeFile(text, std::string("observing notes, not a frame\n")));
  // A header of 40 blocks with no END: more than the byte bound below lets the walk read.
  test::FitsWriter endless;
  endless.primary(16, {4, 3});
  // 40 * 36 cards of 80 bytes are 115,200 bytes, well over the bound of 16 * 2880 = 46,080 passed
  // below.
  for (int i = 0; i < 40 * 36; ++i) endless.str("HISTORY", "x");
  const std::string huge = dir.path() + "/endless.fits";
  ASSERT_TRUE(test::writeFile(huge, endless.bytes()));

  struct Case {
    const char* what;
    std::string path;
    Status want;
  };
  const Case cases[] = {
      {"no such file", dir.path() + "/missing.fits", Status::ReadError},
      {"a FIFO: refused before any read, no hang", fifo, Status::ReadError},
      {"a folder", dir.path(), Status::ReadError},
      {"not an image", text, Status::NotRecognized},
      {"a header longer than the byte bound", huge, Status::ResourceLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileDetails d;
    // Planted so that the checks below prove a failed read clears the output instead of leaving
    // earlier details in it.
    d.metadata.object.set("left over");
    EXPECT_EQ(readFileDetails(c.path.c_str(), 16 * 2880, 2000, d), c.want);
    EXPECT_FALSE(d.metadata.object.has);
    // Covers the remaining fields in one go: a leftover size or sample format would show up as a
    // row.
    EXPECT_TRUE(detailRows(d.metadata).empty());
  }
}

TEST(ReadFileDetails, CutAtAnyLengthFailsCleanlyOrReadsTheHeader) {
  test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::vector<uint8_t> whole = capturedFrame();
  const std::string path = dir.path() + "/cut.fits";
  // 61 shares no factor with the 80 bytes of a header card, so the cuts land at changing places
  // within the cards: 0, 61, 42, 23 and so on. Length 0 tests an empty file, and the complete file
  // is never written.
  for (size_t len = 0; len < whole.size(); len += 61) {
    SCOPED_TRACE(len);
    ASSERT_TRUE(
        test::writeFile(path, std::vector<uint8_t>(whole.begin(), whole.begin() + long(len))));
    FileDetails d;
    const Status s = readFileDetails(path.c_str(), d);
    if (len < 2880) {
      EXPECT_NE(s, Status::Ok);  // the header block is not whole
    }
    // Past the header either outcome is accepted, but it must be consistent: Ok comes with the
    // header's values, and a failure with none.
    if (s == Status::Ok) {
      EXPECT_EQ(d.metadata.object.value, "NGC 7023");
    } else {
      EXPECT_FALSE(d.metadata.object.has);
    }
  }
}

}  // namespace
}  // namespace sv
