/*
 * Checks how extractMetadata turns the keywords, properties and image data of an ImageDesc into a
 * Metadata, and how the parsers and formatters around it behave on their own. Header tests run
 * from tables: runCases builds a fresh ImageDesc for a row, lets the row fill the expected
 * Metadata and compares the two field by field. Other tests call the coordinate, session date and
 * text functions directly. Two tests go through openImage first, one with FITS bytes built in
 * memory and one with sample files on disk. Tables are local to their tests, so cases share no
 * state and can be reordered.
 */
#include "core/details/metadata.h"

#include <gtest/gtest.h>

#include "tests/support/sample_files.h"

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/image/image_desc.h"
#include "core/io/reader.h"
#include "core/open/open_image.h"
#include "tests/support/fits_writer.h"

namespace sv {
namespace {

// A card as the capture program writes it: strings keep their quotes and padding.
Keyword kw(const char* name, const char* value) {
  // The third member stays empty, so no expectation here can depend on a card's comment text.
  return Keyword{name, value, ""};
}
// Numbers are given the type "String" as well, so the extractor has to parse them from text, just
// as it does for keywords.
Property prop(const char* id, const char* value) {
  return Property{id, "String", value};
}

// Compares presence before value, so a field that is absent when it should be set fails even if
// its stored default happens to match. Floating-point values get a tolerance of 1e-6 times the
// larger of 1 and the wanted size: 3e-4 for an exposure of 300, but a plain 1e-6 for a guiding
// error of 0.61.
template <typename T>
void expectOpt(const char* field, const Opt<T>& want, const Opt<T>& got) {
  SCOPED_TRACE(field);
  // ASSERT_EQ returns from this helper only, so the caller still goes on to the remaining fields
  // and one run reports all mismatches.
  ASSERT_EQ(want.has, got.has);
  if (!want.has) return;
  // Has to be decided at compile time, because the tolerance arithmetic would not compile for the
  // string fields.
  if constexpr (std::is_floating_point_v<T>)
    EXPECT_NEAR(want.value, got.value, 1e-6 * std::max(1.0, std::fabs(want.value)));
  else
    EXPECT_EQ(want.value, got.value);
}

// Every optional field, so that a value landing in the wrong field is caught too.
void expectSameDetails(const Metadata& want, const Metadata& got) {
  // A new optional field in Metadata needs a line here, or the header tests will not notice it
  // being wrong or wrongly filled. The plain fields, such as width and compression, are not
  // compared here and have their own test.
  expectOpt("object", want.object, got.object);
  expectOpt("imageType", want.imageType, got.imageType);
  expectOpt("filter", want.filter, got.filter);
  expectOpt("telescope", want.telescope, got.telescope);
  expectOpt("camera", want.camera, got.camera);
  expectOpt("observer", want.observer, got.observer);
  expectOpt("author", want.author, got.author);
  expectOpt("dateObs", want.dateObs, got.dateObs);
  expectOpt("session", want.session, got.session);
  expectOpt("bayerPattern", want.bayerPattern, got.bayerPattern);
  expectOpt("exposure", want.exposure, got.exposure);
  expectOpt("sensorTemp", want.sensorTemp, got.sensorTemp);
  expectOpt("setTemp", want.setTemp, got.setTemp);
  expectOpt("gain", want.gain, got.gain);
  expectOpt("iso", want.iso, got.iso);
  expectOpt("pixelSizeX", want.pixelSizeX, got.pixelSizeX);
  expectOpt("pixelSizeY", want.pixelSizeY, got.pixelSizeY);
  expectOpt("focalLength", want.focalLength, got.focalLength);
  expectOpt("aperture", want.aperture, got.aperture);
  expectOpt("imageScale", want.imageScale, got.imageScale);
  expectOpt("binningX", want.binningX, got.binningX);
  expectOpt("binningY", want.binningY, got.binningY);
  expectOpt("offset", want.offset, got.offset);
  expectOpt("ra", want.ra, got.ra);
  expectOpt("dec", want.dec, got.dec);
  expectOpt("airmass", want.airmass, got.airmass);
  expectOpt("hfr", want.hfr, got.hfr);
  expectOpt("fwhm", want.fwhm, got.fwhm);
  expectOpt("rmsArcsec", want.rmsArcsec, got.rmsArcsec);
}

// One table row: a header as input and a function that sets the fields it should give. Whatever
// the function leaves unset is expected to be absent, so a row also states what must not be
// extracted.
struct HeaderCase {
  const char* what;
  std::vector<Keyword> keywords;
  std::vector<Property> properties;
  std::function<void(Metadata&)> expect;
};

void runCases(const std::vector<HeaderCase>& cases) {
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Container and image stay at their defaults, so the result depends on the row's keywords and
    // properties alone.
    ImageDesc desc;
    desc.keywords = c.keywords;
    desc.properties = c.properties;
    Metadata want;
    c.expect(want);
    expectSameDetails(want, extractMetadata(desc));
  }
}

// Rows are whole headers rather than single cards, because the point is which of several competing
// cards wins. Expected image scales follow 206.265 * pixel size in um / focal length in mm, and
// sessions follow the noon rule tested further down.
TEST(Metadata, ReadsHeadersOfCapturePrograms) {
  const std::vector<HeaderCase> cases = {
      {"N.I.N.A., cooled mono camera: gain is the setting, not EGAIN",
       {kw("IMAGETYP", "'LIGHT'"),
        kw("EXPOSURE", "300.0"),
        kw("EXPTIME", "300.0"),
        kw("DATE-LOC", "'2024-03-10T22:15:42.123'"),
        kw("DATE-OBS", "'2024-03-10T21:15:42.123'"),
        kw("XBINNING", "1"),
        kw("YBINNING", "1"),
        kw("GAIN", "100"),
        kw("OFFSET", "50"),
        kw("EGAIN", "0.25"),
        kw("XPIXSZ", "3.76"),
        kw("YPIXSZ", "3.76"),
        kw("INSTRUME", "'ZWO ASI2600MM Pro'"),
        kw("SET-TEMP", "-10.0"),
        kw("CCD-TEMP", "-9.8"),
        kw("TELESCOP", "'RedCat 51'"),
        kw("FOCALLEN", "250.0"),
        kw("RA", "83.82208"),
        kw("DEC", "-5.39111"),
        kw("OBJCTRA", "'05 35 17.300'"),
        kw("OBJCTDEC", "'-05 23 28.00'"),
        kw("OBJECT", "'M 42    '"),
        kw("FILTER", "'Ha      '"),
        kw("AIRMASS", "1.284"),
        kw("SWCREATE", "'N.I.N.A. 3.0.0.2017 (x64)'")},
       {},
       [](Metadata& m) {
         // The card reads 'M 42    ' with padding inside the quotes; both the quotes and the
         // trailing blanks have to go.
         m.object.set("M 42");
         m.imageType.set("Light");
         m.filter.set("Ha");
         m.telescope.set("RedCat 51");
         m.camera.set("ZWO ASI2600MM Pro");
         // DATE-LOC is listed first in the header but DATE-OBS is the one taken, so the position
         // of a card does not decide.
         m.dateObs.set("2024-03-10T21:15:42.123");
         m.session.set("2024-03-10");
         m.exposure.set(300);
         m.sensorTemp.set(-9.8);
         m.setTemp.set(-10);
         m.gain.set(100);
         m.pixelSizeX.set(3.76);
         m.pixelSizeY.set(3.76);
         m.focalLength.set(250);
         // 206.265 * 3.76 / 250 = 3.1022256 arcseconds per pixel.
         m.imageScale.set(3.1022256);
         m.binningX.set(1);
         m.binningY.set(1);
         m.offset.set(50);
         m.ra.set(83.82208);
         m.dec.set(-5.39111);
         m.airmass.set(1.284);
       }},
      {"SharpCap, colour camera binned 2x2, seven fractional digits",
       {kw("SWCREATE", "'SharpCap v4.0.9268.0, 64 bit'"), kw("EXPTIME", "2.000000E+01"),
        kw("DATE-OBS", "'2023-12-31T23:59:59.1234567'"), kw("XBINNING", "2"), kw("YBINNING", "2"),
        kw("XPIXSZ", "9.26"), kw("YPIXSZ", "9.26"), kw("GAIN", "300"), kw("CCD-TEMP", "5.3"),
        kw("INSTRUME", "'ZWO ASI294MC Pro'"), kw("BAYERPAT", "'rggb'"), kw("FOCALLEN", "1000")},
       {},
       [](Metadata& m) {
         m.camera.set("ZWO ASI294MC Pro");
         // The text is kept as written, with all seven fractional digits; nothing is cut to
         // milliseconds.
         m.dateObs.set("2023-12-31T23:59:59.1234567");
         m.session.set("2023-12-31");
         // The card holds 'rggb' in lower case, so the pattern is expected to be put into
         // capitals.
         m.bayerPattern.set("RGGB");
         m.exposure.set(20);
         m.sensorTemp.set(5.3);
         m.gain.set(300);
         m.pixelSizeX.set(9.26);
         m.pixelSizeY.set(9.26);
         m.focalLength.set(1000);
         // 206.265 * 9.26 / 1000 = 1.9100139. The binning of 2 does not enter, as 9.26 is already
         // the size of the binned pixel.
         m.imageScale.set(1.9100139);
         m.binningX.set(2);
         m.binningY.set(2);
       }},
      {"ASIAIR, after midnight on New Year's night",
       {kw("IMAGETYP", "'Light   '"), kw("DATE-OBS", "'2024-01-01T02:30:00'"),
        kw("EXPTIME", "180.0"), kw("XBINNING", "1"), kw("YBINNING", "1"), kw("GAIN", "120"),
        kw("CCD-TEMP", "-10.1"), kw("BAYERPAT", "'RGGB    '"), kw("XPIXSZ", "4.63"),
        kw("YPIXSZ", "4.63"), kw("FOCALLEN", "360"), kw("INSTRUME", "'ZWO ASI533MC Pro'"),
        kw("OBJECT", "'NGC 5128'"), kw("RA", "201.365"), kw("DEC", "-43.0191")},
       {},
       [](Metadata& m) {
         m.object.set("NGC 5128");
         m.imageType.set("Light");
         m.camera.set("ZWO ASI533MC Pro");
         m.dateObs.set("2024-01-01T02:30:00");
         // 02:30 is before noon, so the frame belongs to the evening before, which here changes
         // day, month and year at once.
         m.session.set("2023-12-31");
         m.bayerPattern.set("RGGB");
         m.exposure.set(180);
         m.sensorTemp.set(-10.1);
         m.gain.set(120);
         m.pixelSizeX.set(4.63);
         m.pixelSizeY.set(4.63);
         m.focalLength.set(360);
         m.imageScale.set(2.6527971);
         m.binningX.set(1);
         m.binningY.set(1);
         m.ra.set(201.365);
         m.dec.set(-43.0191);
       }},
      {"KStars/Ekos, coordinates only as OBJCTRA/OBJCTDEC",
       {kw("OBJECT", "'M 31'"),
        kw("TELESCOP", "'Celestron C8'"),
        kw("INSTRUME", "'ZWO CCD ASI1600MM Pro'"),
        kw("OBSERVER", "'Jasem Mutlaq'"),
        kw("FRAME", "'Light'"),
        kw("IMAGETYP", "'Light Frame'"),
        kw("FILTER", "'Lum'"),
        kw("EXPTIME", "1.200000000000E+02"),
        kw("PIXSIZE1", "3.800000000000E+00"),
        kw("XPIXSZ", "3.800000000000E+00"),
        kw("YPIXSZ", "3.800000000000E+00"),
        kw("XBINNING", "1"),
        kw("YBINNING", "1"),
        kw("FOCALLEN", "1.000000000000E+03"),
        kw("APTDIA", "2.000000000000E+02"),
        kw("CCD-TEMP", "-2.000000000000E+01"),
        kw("OBJCTRA", "' 0 42 44.30'"),
        kw("OBJCTDEC", "'41 16 09.00'"),
        kw("DATE-OBS", "'2023-10-15T23:01:37.123'"),
        kw("GAIN", "139"),
        kw("OFFSET", "21"),
        kw("AIRMASS", "1.0312")},
       {},
       [](Metadata& m) {
         m.object.set("M 31");
         m.imageType.set("Light");
         m.filter.set("Lum");
         m.telescope.set("Celestron C8");
         m.camera.set("ZWO CCD ASI1600MM Pro");
         m.observer.set("Jasem Mutlaq");
         m.dateObs.set("2023-10-15T23:01:37.123");
         m.session.set("2023-10-15");
         m.exposure.set(120);
         m.sensorTemp.set(-20);
         m.gain.set(139);
         m.pixelSizeX.set(3.8);
         m.pixelSizeY.set(3.8);
         m.focalLength.set(1000);
         m.aperture.set(200);
         m.imageScale.set(0.783807);
         m.binningX.set(1);
         m.binningY.set(1);
         m.offset.set(21);
         // '0 42 44.30' is in hours, with a leading blank to skip: (42/60 + 44.30/3600) * 15 =
         // 10.6845833 degrees.
         m.ra.set(10.6845833);
         // Declination is already in degrees, so there is no factor of 15: 41 + 16/60 + 9/3600 =
         // 41.2691667.
         m.dec.set(41.2691667);
         m.airmass.set(1.0312);
       }},
      {"Siril stack, session across a month end",
       {kw("PROGRAM", "'Siril 1.2.1'"),
        kw("OBJECT", "'NGC 7000'"),
        kw("DATE-OBS", "'2024-06-01T00:12:30'"),
        kw("EXPTIME", "3600."),
        kw("STACKCNT", "60"),
        kw("INSTRUME", "'QHY268M '"),
        kw("TELESCOP", "'RASA11  '"),
        kw("FOCALLEN", "620."),
        kw("XPIXSZ", "3.76"),
        kw("YPIXSZ", "3.76"),
        kw("XBINNING", "1"),
        kw("YBINNING", "1"),
        kw("FILTER", "'L       '"),
        kw("OBJCTRA", "'20 59 17.1'"),
        kw("OBJCTDEC", "'+44 31 44'"),
        kw("CCD-TEMP", "-10."),
        kw("SET-TEMP", "-10."),
        kw("GAIN", "56"),
        kw("OFFSET", "25"),
        kw("ROWORDER", "'TOP-DOWN'")},
       {},
       [](Metadata& m) {
         m.object.set("NGC 7000");
         m.filter.set("L");
         m.telescope.set("RASA11");
         m.camera.set("QHY268M");
         m.dateObs.set("2024-06-01T00:12:30");
         // 00:12 on 1 June goes back to 31 May, so the step back needs the length of the previous
         // month.
         m.session.set("2024-05-31");
         m.exposure.set(3600);
         m.sensorTemp.set(-10);
         m.setTemp.set(-10);
         m.gain.set(56);
         m.pixelSizeX.set(3.76);
         m.pixelSizeY.set(3.76);
         m.focalLength.set(620);
         m.imageScale.set(1.2508974);
         m.binningX.set(1);
         m.binningY.set(1);
         m.offset.set(25);
         // (20 + 59/60 + 17.1/3600) * 15 = 314.82125.
         m.ra.set(314.82125);
         m.dec.set(44.5288889);
       }},
      {"PixInsight master dark, binned, no optics",
       {kw("IMAGETYP", "'Master Dark'"), kw("EXPTIME", "300."), kw("XBINNING", "2"),
        kw("YBINNING", "2"), kw("CCD-TEMP", "-10.0"), kw("INSTRUME", "'ASI2600MM'"),
        kw("GAIN", "100"), kw("OFFSET", "50"), kw("EGAIN", "0.2498"), kw("XPIXSZ", "7.52"),
        kw("YPIXSZ", "7.52"), kw("DATE-OBS", "'2024-02-15T19:04:11.52'"), kw("AUTHOR", "'J. Doe'")},
       {},
       [](Metadata& m) {
         // The word "Master" is dropped, leaving the same type as for a single dark. Without a
         // FOCALLEN card there is no image scale either, although the pixel size is known.
         m.imageType.set("Dark");
         m.camera.set("ASI2600MM");
         m.author.set("J. Doe");
         m.dateObs.set("2024-02-15T19:04:11.52");
         m.session.set("2024-02-15");
         m.exposure.set(300);
         m.sensorTemp.set(-10);
         m.gain.set(100);
         m.pixelSizeX.set(7.52);
         m.pixelSizeY.set(7.52);
         m.binningX.set(2);
         m.binningY.set(2);
         m.offset.set(50);
       }},
      {"older program: OBJNAME, DATE-BEG, FRAME, PIXSIZE, BINNING, INSFLNAM, BLKLEVEL",
       {kw("OBJNAME", "'Sh2-155'"), kw("OBJECT", "'Cave Nebula'"), kw("FRAME", "'Flat Dark'"),
        kw("DATE-BEG", "'2022-11-05T18:00:00'"), kw("DATE-OBS", "'2022-11-06T03:00:00'"),
        kw("EXPOSURE", "0.5"), kw("PIXSIZE", "5.4"), kw("BINNING", "2"), kw("INSFLNAM", "'OIII'"),
        kw("BLKLEVEL", "100"), kw("HFR", "2.31"), kw("FWHM", "3.05"), kw("RMSARCSEC", "0.61"),
        kw("FOCALLEN", "540")},
       {},
       [](Metadata& m) {
         // OBJNAME is preferred to OBJECT when both are filled.
         m.object.set("Sh2-155");
         m.imageType.set("DarkFlat");
         m.filter.set("OIII");
         // DATE-BEG is preferred to DATE-OBS. The session would be 2022-11-05 with either date, so
         // this line is the one that proves the choice.
         m.dateObs.set("2022-11-05T18:00:00");
         m.session.set("2022-11-05");
         m.exposure.set(0.5);
         m.pixelSizeX.set(5.4);
         // A single PIXSIZE card serves both axes.
         m.pixelSizeY.set(5.4);
         m.focalLength.set(540);
         m.imageScale.set(2.062650);
         // BINNING fills only the X field, unlike PIXSIZE, and binningY is expected to stay
         // absent. binningText() makes up for that when it writes the pair.
         m.binningX.set(2);
         m.offset.set(100);
         m.hfr.set(2.31);
         m.fwhm.set(3.05);
         m.rmsArcsec.set(0.61);
       }},
      {"DSLR frame with ISO and a blank before the time",
       {kw("IMAGETYP", "'Light Frame'"), kw("EXPTIME", "30"), kw("ISOSPEED", "800"),
        kw("BAYERPAT", "'RGGB'"), kw("INSTRUME", "'Canon EOS 6D'"),
        kw("DATE-OBS", "'2024-08-12 23:30:15'")},
       {},
       [](Metadata& m) {
         m.imageType.set("Light");
         m.camera.set("Canon EOS 6D");
         // The blank between date and time is kept in the text; only the session parser has to
         // cope with it.
         m.dateObs.set("2024-08-12 23:30:15");
         m.session.set("2024-08-12");
         m.bayerPattern.set("RGGB");
         m.exposure.set(30);
         // ISO has its own field and must not also appear as gain, which this row leaves unset.
         m.iso.set(800);
       }},
  };
  runCases(cases);
}

// Where a property and a keyword describe the same thing, their values differ in the first row, so
// the wrong order of sources shows up. Keywords still fill what the properties leave open or give
// in an unusable form. In the last row a centre RA of -10 becomes 350, while a declination of -91
// is refused and, with no keyword behind it, stays absent.
TEST(Metadata, XisfPropertiesComeBeforeKeywords) {
  const std::vector<HeaderCase> cases = {
      {"PixInsight properties: metres, binned pixel size, gain in e-/ADU left out",
       {kw("OBJECT", "'Andromeda'"), kw("GAIN", "100"), kw("EGAIN", "0.25"), kw("FOCALLEN", "550"),
        kw("SET-TEMP", "-10"), kw("RA", "11.0"), kw("XBINNING", "1")},
       {prop("Observation:Object:Name", "M 31"),
        prop("Image:Type", "MasterFlat"),
        prop("Instrument:Filter:Name", "Ha"),
        prop("Instrument:Telescope:Name", "Esprit 100"),
        prop("Instrument:Camera:Name", "ASI6200MM"),
        prop("Observer:Name", "A. Observer"),
        prop("Observation:Authors", "A. Observer, B. Helper"),
        prop("Observation:Time:Start", "2024-09-01T01:15:00Z"),
        prop("Instrument:ExposureTime", "300"),
        prop("Instrument:Sensor:Temperature", "-10.2"),
        prop("Instrument:Camera:Gain", "0.25"),
        prop("Instrument:Camera:ISOSpeed", "400"),
        prop("Instrument:Sensor:XPixelSize", "7.52"),
        prop("Instrument:Sensor:YPixelSize", "7.52"),
        prop("Instrument:Telescope:FocalLength", "0.53"),
        prop("Instrument:Telescope:Aperture", "0.1"),
        prop("Observation:Center:RA", "10.684708"),
        prop("Observation:Center:Dec", "41.26875"),
        prop("Instrument:Camera:XBinning", "2"),
        prop("Instrument:Camera:YBinning", "2")},
       [](Metadata& m) {
         m.object.set("M 31");
         // "MasterFlat" is one word here, so the type has to be recognised without a separator.
         m.imageType.set("Flat");
         m.filter.set("Ha");
         m.telescope.set("Esprit 100");
         m.camera.set("ASI6200MM");
         m.observer.set("A. Observer");
         m.author.set("A. Observer, B. Helper");
         m.dateObs.set("2024-09-01T01:15:00Z");
         // 01:15 on 1 September falls to the evening of 31 August; the trailing Z does not disturb
         // the parsing.
         m.session.set("2024-08-31");
         m.exposure.set(300);
         m.sensorTemp.set(-10.2);
         // No property in this row gives the set temperature, so SET-TEMP supplies it.
         m.setTemp.set(-10);
         // Comes from the GAIN keyword. The camera gain property holds 0.25, a conversion factor
         // and not the setting, and must not win even though properties normally come first.
         m.gain.set(100);
         m.iso.set(400);
         m.pixelSizeX.set(7.52);
         m.pixelSizeY.set(7.52);
         // The property is in metres and the field in millimetres: 0.53 becomes 530. The FOCALLEN
         // of 550 would show that the keyword had been taken instead.
         m.focalLength.set(530);
         m.aperture.set(100);
         // Uses the converted focal length: 206.265 * 7.52 / 530 = 2.9266279.
         m.imageScale.set(2.9266279);
         m.binningX.set(2);
         m.binningY.set(2);
         m.ra.set(10.684708);
         m.dec.set(41.26875);
       }},
      {"centre outside the sky or not finite: the keywords are used",
       {kw("RA", "10.5"), kw("DEC", "41.0")},
       {prop("Observation:Center:RA", "400"), prop("Observation:Center:Dec", "nan"),
        prop("Instrument:Camera:Gain", "0.25"), prop("Observation:Object:Name", "")},
       [](Metadata& m) {
         // An RA of 400 and a declination of nan are each passed over in favour of their keyword.
         // The gain property and the empty object name have no keyword behind them, so both fields
         // stay absent.
         m.ra.set(10.5);
         m.dec.set(41.0);
       }},
      {"a negative centre RA wraps like the keyword",
       {},
       {prop("Observation:Center:RA", "-10"), prop("Observation:Center:Dec", "-91")},
       [](Metadata& m) { m.ra.set(350); }},
  };
  runCases(cases);
}

// An unusable value counts as missing, and the search goes on to the next card for the same field.
// In the second row RA 400 and the negative hours in OBJCTRA are both refused, so no RA remains,
// while OBJCTDEC '+12 30' still gives 12 + 30/60 = 12.5.
TEST(Metadata, UnusableValuesFallThroughToLaterSources) {
  const std::vector<HeaderCase> cases = {
      {"non-finite numbers are passed over",
       {kw("EXPTIME", "'NaN'"), kw("EXPOSURE", "30"), kw("RA", "'nan'"), kw("DEC", "inf"),
        kw("OBJCTRA", "'10 45 03.6'"), kw("OBJCTDEC", "'-59 41 04'"), kw("XBINNING", "nan"),
        kw("CCD-TEMP", "1e400")},
       {},
       [](Metadata& m) {
         // EXPTIME is passed over and EXPOSURE used. XBINNING and CCD-TEMP have no second source
         // here, so both stay absent; 1e400 is beyond the range of a double.
         m.exposure.set(30);
         // (10 + 45/60 + 3.6/3600) * 15 = 161.265, taken from OBJCTRA after RA proved to be nan.
         m.ra.set(161.265);
         // The sign covers all three parts: -(59 + 41/60 + 4/3600) = -59.6844444.
         m.dec.set(-59.6844444);
       }},
      {"out-of-range coordinates are refused, not clamped",
       {kw("RA", "400"), kw("DEC", "91"), kw("OBJCTRA", "'-01 00 00'"), kw("OBJCTDEC", "'+12 30'")},
       {},
       [](Metadata& m) { m.dec.set(12.5); }},
      {"unsigned rule: negative, too large and fractional values",
       {kw("XBINNING", "-1"), kw("CCDBINX", "2.6"), kw("YBINNING", "4294967295"),
        kw("CCDBINY", "3"), kw("OFFSET", "'  50 '")},
       {},
       [](Metadata& m) {
         // -1 is refused rather than wrapped to a huge unsigned number, and 2.6 from CCDBINX is
         // rounded to 3, not cut to 2.
         m.binningX.set(3);
         // 4294967295 fits 32 unsigned bits but is still refused, so CCDBINY decides.
         m.binningY.set(3);
         // A number written as a padded string is still read.
         m.offset.set(50);
       }},
      {"empty and unparsable texts",
       {kw("OBJNAME", "''"), kw("OBJECT", "'   '"), kw("IMAGETYP", "''"), kw("FRAME", "'Tricolor'"),
        kw("EXPTIME", "'10 s'"), kw("FOCALLEN", "0"), kw("XPIXSZ", "3.76"), kw("BAYERPAT", "''")},
       {},
       [](Metadata& m) {
         // The empty IMAGETYP gives way to FRAME, and a type that is not recognised is kept as
         // written. The blank object names, the exposure '10 s' and the empty Bayer pattern leave
         // their fields absent.
         m.imageType.set("Tricolor");
         m.pixelSizeX.set(3.76);
         // Zero is kept as a value, but no image scale may be derived from it, since that would
         // divide by zero.
         m.focalLength.set(0);
       }},
  };
  runCases(cases);
}

// Upper and lower case, separators and the word "Master" must not matter. Texts with both "dark"
// and "flat" mean DarkFlat in either order, so that pair has to be tried before the single words,
// or "Flat Dark" would end up as Flat or Dark.
TEST(Metadata, NormalisesFrameTypes) {
  const struct {
    const char* written;
    const char* want;
  } cases[] = {
      {"LIGHT", "Light"},
      {"Light Frame", "Light"},
      {"Science", "Light"},
      {"object", "Light"},
      {"Master Dark", "Dark"},
      {"DARK", "Dark"},
      {"MASTER FLATDARK", "DarkFlat"},
      {"Flat Dark", "DarkFlat"},
      {"DARK_FLAT", "DarkFlat"},
      {"dark-flat", "DarkFlat"},
      {"Flat Field", "Flat"},
      {"Zero", "Bias"},
      {"Bias Frame", "Bias"},
      {"Tricolor", "Tricolor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    ImageDesc desc;
    desc.keywords = {kw("IMAGETYP", ("'" + std::string(c.written) + "'").c_str())};
    Metadata m = extractMetadata(desc);
    // Stops here when the field is absent, so the next line does not compare a value that was
    // never set.
    ASSERT_TRUE(m.imageType.has);
    EXPECT_EQ(m.imageType.value, c.want);
  }
}

// These fields come from the image description instead of the header cards. The codec rows show
// that "+sh" is added only to a real codec: byte shuffling with Codec::None still gives "none".
TEST(Metadata, CopiesImageGeometryAndCompression) {
  const struct {
    Codec codec;
    bool shuffle;
    const char* want;
  } codecs[] = {
      {Codec::None, false, "none"}, {Codec::None, true, "none"},    {Codec::Zstd, true, "zstd+sh"},
      {Codec::LZ4, false, "lz4"},   {Codec::Zlib, true, "zlib+sh"},
  };
  for (const auto& c : codecs) {
    SCOPED_TRACE(c.want);
    ImageDesc desc;
    desc.container = Container::LumoraProject;
    desc.imageCount = 3;
    desc.image.width = 6248;
    desc.image.height = 4176;
    desc.image.channels = 3;
    desc.image.sampleFormat = SampleFormat::Float32;
    desc.image.colorSpace = ColorSpace::RGB;
    desc.image.codec = c.codec;
    desc.image.byteShuffle = c.shuffle;
    desc.cfaPattern = "GBRG";
    desc.keywords = {kw("BAYERPAT", "'RGGB'")};
    Metadata m = extractMetadata(desc);
    EXPECT_EQ(m.compression, c.want);
    EXPECT_EQ(m.width, 6248u);
    EXPECT_EQ(m.height, 4176u);
    EXPECT_EQ(m.channels, 3u);
    // Derived from the sample format; the description sets no bit count of its own.
    EXPECT_EQ(m.bitsPerSample, 32u);
    EXPECT_EQ(m.sampleFormat, "Float32");
    EXPECT_EQ(m.colorSpace, "RGB");
    EXPECT_EQ(m.container, "Lumora project");
    EXPECT_EQ(m.imageCount, 3);
    EXPECT_EQ(m.dimensions(), "6248 x 4176");
    ASSERT_TRUE(m.bayerPattern.has);
    EXPECT_EQ(m.bayerPattern.value, "GBRG");  // the reader's pattern beats BAYERPAT
  }
  // A default description must give usable texts as well. Dimensions are then an empty string and
  // not "0 x 0", so a caller can tell that there is nothing to show.
  Metadata none = extractMetadata(ImageDesc());
  EXPECT_EQ(none.bitsPerSample, 0u);
  EXPECT_EQ(none.sampleFormat, "Unknown");
  EXPECT_EQ(none.container, "unknown");
  EXPECT_EQ(none.dimensions(), "");
}

// FITS stores a camera's unsigned samples as signed ones shifted back by BZERO: the
// details name what the camera wrote, read through the real header walk.
TEST(Metadata, SampleFormatAsTheCameraWroteIt) {
  struct Case {
    const char* what;
    // As in a FITS header, a negative value means floating-point samples of that many bits.
    int bitpix;
    const char* bzero;   // null: no BZERO card
    const char* bscale;  // null: no BSCALE card
    const char* want;
  };
  // The unsigned name applies only when the offset is exactly half the range of the sample width:
  // 32768 for 16 bits, 2147483648 for 32, 2^63 for 64. For 8 bits it works the other way round, as
  // FITS bytes are unsigned and -128 makes them signed. The same 32768 on 32-bit data, or a BSCALE
  // of 2, leaves the stored format's name. 2^63 is one more than a signed 64-bit integer can hold,
  // so the value must not be read as one.
  const Case cases[] = {
      {"16-bit camera frame", 16, "32768", nullptr, "UInt16"},
      {"BZERO written as a float", 16, "32768.0", "1.0", "UInt16"},
      {"signed 16-bit data", 16, nullptr, nullptr, "Int16"},
      {"another offset", 16, "1000", nullptr, "Int16"},
      {"a scale as well", 16, "32768", "2", "Int16"},
      {"signed bytes", 8, "-128", nullptr, "Int8"},
      {"bytes", 8, nullptr, nullptr, "UInt8"},
      {"unsigned 32-bit", 32, "2147483648", nullptr, "UInt32"},
      {"signed 32-bit", 32, "32768", nullptr, "Int32"},
      {"unsigned 64-bit", 64, "9223372036854775808", nullptr, "UInt64"},
      {"floats keep their name", -32, "32768", nullptr, "Float32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::FitsWriter w;
    w.primary(c.bitpix, {2, 2});
    if (c.bzero) w.card("BZERO", c.bzero);
    if (c.bscale) w.card("BSCALE", c.bscale);
    // The header has to be closed before the data. The size must match the 2 x 2 image, with the
    // sign of BITPIX dropped: -32 gives 4 samples of 4 bytes, 16 in all.
    w.end().zeros(2 * 2 * static_cast<size_t>(std::abs(c.bitpix) / 8));
    const std::vector<uint8_t> bytes = w.bytes();
    // The reader is given a bare pointer and size, so the bytes are held in a local that lives
    // through the rest of the loop body.
    MemoryReader r(bytes.data(), bytes.size());
    ImageDesc desc;
    ASSERT_EQ(openImage(r, desc, -1), Status::Ok);
    const Metadata m = extractMetadata(desc);
    EXPECT_EQ(m.sampleFormat, c.want);
    EXPECT_EQ(m.bitsPerSample, static_cast<uint32_t>(std::abs(c.bitpix)));
  }
  // Only FITS shifts its samples: an XISF file's keywords copied from FITS change nothing.
  ImageDesc xisf;
  // Same offset and stored format as the 16-bit camera case above, so the container is what makes
  // the difference.
  xisf.container = Container::Xisf;
  xisf.image.sampleFormat = SampleFormat::Int16;
  xisf.keywords = {kw("BZERO", "32768")};
  EXPECT_EQ(extractMetadata(xisf).sampleFormat, "Int16");
}

TEST(Metadata, ImageScaleLeavesBinningToThePixelSize) {
  // XPIXSZ is written after binning: 3.76 um at 530 mm is 1.463"/px whatever the binning.
  ImageDesc desc;
  desc.keywords = {kw("XPIXSZ", "3.76"), kw("FOCALLEN", "530"), kw("XBINNING", "2")};
  Metadata m = extractMetadata(desc);
  ASSERT_TRUE(m.imageScale.has);
  // 206.265 * 3.76 / 530 = 1.463314. Multiplying by the binning as well would give 2.926628.
  EXPECT_NEAR(m.imageScale.value, 1.463314, 1e-6);

  // A negative focal length would give a negative scale, so the field must stay absent.
  desc.keywords = {kw("XPIXSZ", "3.76"), kw("FOCALLEN", "-530")};
  EXPECT_FALSE(extractMetadata(desc).imageScale.has);
  // Both inputs are finite and positive, but their quotient is about 1e600 and overflows to
  // infinity. The result has to be checked too, not only the inputs.
  desc.keywords = {kw("XPIXSZ", "1e300"), kw("FOCALLEN", "1e-300")};
  EXPECT_FALSE(extractMetadata(desc).imageScale.has);
}

TEST(Metadata, ParsesCoordinateTexts) {
  // Selects the parser for a row. Plain sexagesimal text keeps its own unit. The RA parser reads a
  // lone number as degrees but several parts as hours, so "+05:30" is 5.5 * 15 = 82.5. It wraps
  // -10 to 350, keeps 360 and refuses 400 and -400. The declination parser refuses anything beyond
  // 90 degrees.
  enum Rule { Sexagesimal, RaKeyword, DecKeyword };
  // "-0 30" must give -0.5, so the sign has to be taken from the text: as a number, -0 compares
  // equal to 0 and the minus would be lost. Repeated separators count as one, making "1 :: 30"
  // equal to 1.5, and text after the third part is ignored. A sign without digits is a failure.
  const struct {
    Rule rule;
    const char* text;
    bool ok;
    double want;
  } cases[] = {
      {RaKeyword, "10:45:03.6", true, 161.265},
      {RaKeyword, "10 45 03.6", true, 161.265},
      {RaKeyword, "161.265", true, 161.265},
      {RaKeyword, "-10.0", true, 350.0},
      {RaKeyword, "+05:30", true, 82.5},
      {RaKeyword, "360", true, 360.0},
      {RaKeyword, "400", false, 0},
      {RaKeyword, "-400", false, 0},
      {RaKeyword, "nan", false, 0},
      {RaKeyword, "1e400", false, 0},
      {RaKeyword, "12:ab:00", false, 0},
      {DecKeyword, "-59 41 04", true, -59.6844444},
      {DecKeyword, "+89:52:16.56", true, 89.8712667},
      {DecKeyword, "91", false, 0},
      {DecKeyword, "-inf", false, 0},
      {Sexagesimal, "  -0 30  ", true, -0.5},
      {Sexagesimal, "1:2:3:junk", true, 1.0 + 2.0 / 60 + 3.0 / 3600},
      {Sexagesimal, "1 :: 30", true, 1.5},
      {Sexagesimal, "", false, 0},
      {Sexagesimal, "-", false, 0},
      {Sexagesimal, "+ : ", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A value that no row expects. On failure it must still be there, because the parsers promise
    // to leave the output alone when they return false.
    double v = -12345;
    bool ok = c.rule == Sexagesimal ? parseSexagesimal(c.text, v)
              : c.rule == RaKeyword ? parseRaKeyword(c.text, v)
                                    : parseDecKeyword(c.text, v);
    EXPECT_EQ(ok, c.ok);
    if (c.ok)
      EXPECT_NEAR(v, c.want, 1e-6);
    else
      EXPECT_EQ(v, -12345);
  }
}

TEST(Metadata, FormatsCoordinatesRoundedToTheirPrecision) {
  const struct {
    double ra;
    const char* want;
  } ras[] = {
      {0.5, "00 02 00.00"},   {161.265, "10 45 03.60"},      {15.25, "01 01 00.00"},
      {360.0, "00 00 00.00"}, {359.99999999, "00 00 00.00"}, {14.999999999, "01 00 00.00"},
      {-15.0, "23 00 00.00"},
  };
  for (const auto& c : ras) {
    SCOPED_TRACE(c.want);
    Metadata m;
    // Set directly, without the range checks of the parser, so raText() has to wrap by itself: -15
    // becomes 345, which is 23 hours, and 360 becomes 0.
    m.ra.set(c.ra);
    EXPECT_EQ(m.raText(), c.want);
  }
  // The parsed value of 01:01:00 is the classic case for cutting instead of rounding.
  double ra = 0;
  // One hour and one minute is 15.25 degrees, but 1/60 has no exact binary form. A result a hair
  // too small would print as 01 00 59.99 if digits were cut.
  ASSERT_TRUE(parseRaKeyword("01:01:00", ra));
  Metadata parsed;
  parsed.ra.set(ra);
  EXPECT_EQ(parsed.raText(), "01 01 00.00");

  // For -0.5 the degrees part is zero, so the minus has to be written separately from the number.
  // Zero itself gets a plus, and 89.99999999 carries all the way to +90.
  const struct {
    double dec;
    const char* want;
  } decs[] = {
      {-0.5, "-00 30 00.0"},          {-59.6844444444, "-59 41 04.0"},
      {41.2691666667, "+41 16 09.0"}, {10.0 + 1.0 / 60, "+10 01 00.0"},
      {89.99999999, "+90 00 00.0"},   {0.0, "+00 00 00.0"},
  };
  for (const auto& c : decs) {
    SCOPED_TRACE(c.want);
    Metadata m;
    m.dec.set(c.dec);
    EXPECT_EQ(m.decText(), c.want);
  }
  // Unset coordinates give empty text, which keeps them apart from a real position at zero.
  Metadata empty;
  EXPECT_EQ(empty.raText(), "");
  EXPECT_EQ(empty.decText(), "");
}

// An hour below 12 moves the date back one day, so one night keeps one session date. The rows
// cover both century cases of the leap rule (2000 has a 29 February, 1900 does not) and both sides
// of noon. A missing or unreadable hour counts as before noon. The date part is strict: four, two
// and two digits with hyphens, so signs, blanks and exponents that a general number parser would
// accept are refused.
TEST(Metadata, SessionDateChangesAtNoon) {
  const struct {
    const char* time;
    const char* want;  // null: no session
  } cases[] = {
      {"2024-03-01T03:12:00", "2024-02-29"},  // leap day
      {"2023-03-01T03:12:00", "2023-02-28"},
      {"2000-03-01T05:00:00", "2000-02-29"},
      {"1900-03-01T05:00:00", "1900-02-28"},
      {"2024-03-01T21:00:00", "2024-03-01"},
      {"2024-01-01", "2023-12-31"},  // no time part
      {"2024-01-01T12:00:00", "2024-01-01"},
      {"2024-01-01T11:59:59.999", "2023-12-31"},
      {"2024-05-01 23:00:00", "2024-05-01"},
      {"2024-05-01Tab:00:00", "2024-04-30"},  // unreadable hour
      {"0001-01-01T22:00:00", "0001-01-01"},
      {"9999-12-31T01:00:00", "9999-12-30"},
      {"2024-13-01T22:00:00", nullptr},
      {"2024-00-10T22:00:00", nullptr},
      {"2024-01-32T22:00:00", nullptr},
      {"0000-06-01T22:00:00", nullptr},
      {"9e99-01-01T22:00:00", nullptr},
      {"+024-01-01T22:00:00", nullptr},
      {" 202-01-01T22:00:00", nullptr},
      {"2024/01/01T22:00:00", nullptr},
      {"2024-1-1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    std::string out = "unchanged";
    bool ok = sessionDateFrom(c.time, out);
    // A null expectation means the text must be refused; otherwise both the return value and the
    // date count.
    if (c.want) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(out, c.want);
    } else {
      EXPECT_FALSE(ok);
    }
  }
}

// The missing axis is filled in differently on each side: without Y the X value is repeated, so
// BINNING 2 gives "2x2", but without X a 1 is assumed, so YBINNING 2 gives "1x2". With neither,
// the text is empty.
TEST(Metadata, FormatsBinning) {
  const struct {
    std::vector<Keyword> keywords;
    const char* want;
  } cases[] = {
      {{kw("BINNING", "2")}, "2x2"},
      {{kw("YBINNING", "2")}, "1x2"},
      {{kw("XBINNING", "2"), kw("YBINNING", "1")}, "2x1"},
      {{kw("CCDBINX", "3"), kw("CCDBINY", "3")}, "3x3"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ImageDesc desc;
    desc.keywords = c.keywords;
    EXPECT_EQ(extractMetadata(desc).binningText(), c.want);
  }
}

// Real files: what their headers plainly say.
TEST(MetadataSamples, RealFilesGiveTheirDetails) {
  const std::filesystem::path root = SV_SHARED_SAMPLES;
  SV_SKIP_WITHOUT_SAMPLES(!std::filesystem::is_directory(root), "no sample folder at " << root);
  // Each row carries its own checks instead of a full expected Metadata, so fields that are not
  // mentioned may hold anything.
  const struct {
    const char* file;
    std::function<void(const Metadata&)> check;
  } cases[] = {
      {"fits/seestar-s50_ngc7023_10s_bayer-grbg_u16.fit",
       [](const Metadata& m) {
         EXPECT_EQ(m.object.value, "NGC 7023");
         EXPECT_EQ(m.imageType.value, "Light");
         EXPECT_EQ(m.filter.value, "IRCUT");
         EXPECT_EQ(m.telescope.value, "Seestar S50");
         EXPECT_EQ(m.camera.value, "Seestar S50");
         EXPECT_EQ(m.session.value, "2024-07-30");  // 02:44 UT belongs to the night before
         EXPECT_EQ(m.bayerPattern.value, "GRBG");
         EXPECT_DOUBLE_EQ(m.exposure.value, 10);
         EXPECT_DOUBLE_EQ(m.gain.value, 80);
         EXPECT_DOUBLE_EQ(m.sensorTemp.value, 32.5625);
         EXPECT_NEAR(m.ra.value, 315.499995, 1e-9);
         EXPECT_NEAR(m.dec.value, 68.215556, 1e-9);
         EXPECT_NEAR(m.imageScale.value, 2.3926741, 1e-6);
         EXPECT_EQ(m.binningText(), "1x1");
         EXPECT_EQ(m.dimensions(), "1080 x 1920");
         EXPECT_EQ(m.bitsPerSample, 16u);
         EXPECT_EQ(m.container, "FITS");
         // 315.499995 degrees is 21h 01m 59.9988s, so this only comes out right if rounding to
         // hundredths carries into the minutes.
         EXPECT_EQ(m.raText(), "21 02 00.00");
         // 0.215556 * 60 = 12.93336 minutes, and 0.93336 * 60 = 56.0016 seconds, shown as 56.0.
         EXPECT_EQ(m.decText(), "+68 12 56.0");
       }},
      {"fits/maximdl410_apogee_mono_u16_sip-wcs.fits",
       [](const Metadata& m) {
         EXPECT_EQ(m.camera.value, "Apogee Alta");
         EXPECT_EQ(m.observer.value, "Matt Craig");
         EXPECT_EQ(m.filter.value, "B");
         EXPECT_EQ(m.imageType.value, "Light");
         EXPECT_EQ(m.session.value, "2011-08-31");
         EXPECT_NEAR(m.setTemp.value, -18.9, 1e-6);
         EXPECT_NEAR(m.sensorTemp.value, -19.01545425, 1e-9);
         EXPECT_DOUBLE_EQ(m.pixelSizeX.value, 9.0);
         EXPECT_FALSE(m.imageScale.has);  // FOCALLEN 0
         EXPECT_EQ(m.dimensions(), "100 x 50");
       }},
      {"fits/siril132_qhy268m_mono_u16_funpacked.fit",
       [](const Metadata& m) {
         EXPECT_EQ(m.object.value, "57e1be98-a708-4f27-ba81-c12f34453024");
         EXPECT_EQ(m.camera.value, "QHY268M");
         EXPECT_EQ(m.telescope.value, "RASA11");
         EXPECT_EQ(m.session.value, "2024-09-12");
         EXPECT_DOUBLE_EQ(m.gain.value, 56);
         EXPECT_EQ(m.offset.value, 30u);
         EXPECT_NEAR(m.ra.value, 39.7004454337851, 1e-9);  // RA in degrees before OBJCTRA
         EXPECT_NEAR(m.dec.value, 39.1446947009004, 1e-9);
         EXPECT_NEAR(m.airmass.value, 1.10997715458476, 1e-12);
         EXPECT_NEAR(m.imageScale.value, 1.2372182, 1e-6);
         EXPECT_EQ(m.dimensions(), "931 x 568");
       }},
      {"xisf/libxisf0213_seestar_cfa-grbg_u16_zstd-sh.xisf",
       [](const Metadata& m) {
         EXPECT_EQ(m.object.value, "NGC 7023");
         EXPECT_EQ(m.bayerPattern.value, "GRBG");
         EXPECT_EQ(m.compression, "zstd+sh");
         EXPECT_EQ(m.container, "XISF");
         EXPECT_EQ(m.session.value, "2024-07-30");
         EXPECT_EQ(m.dimensions(), "1080 x 1920");
         EXPECT_EQ(m.sampleFormat, "UInt16");
       }},
      {"xisf/pi_libxisf-test_8x10_lz4-sh-embedded.xisf",
       [](const Metadata& m) {
         EXPECT_EQ(m.camera.value, "CCD Simulator");
         EXPECT_EQ(m.telescope.value, "Telescope Simulator");
         EXPECT_EQ(m.object.value, "Unknown");
         EXPECT_EQ(m.imageType.value, "Light");  // "Light Frame"
         EXPECT_EQ(m.filter.value, "Red");
         EXPECT_EQ(m.session.value, "2023-01-25");
         EXPECT_DOUBLE_EQ(m.gain.value, 90);
         EXPECT_NEAR(m.ra.value, 359.3318, 1e-9);
         EXPECT_NEAR(m.dec.value, 89.87127, 1e-9);
         EXPECT_NEAR(m.imageScale.value, 1.3407225, 1e-6);  // the file's SCALE says 1.34095
         EXPECT_DOUBLE_EQ(m.aperture.value, 200);
         EXPECT_EQ(m.compression, "lz4+sh");
         EXPECT_EQ(m.dimensions(), "8 x 10");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::filesystem::path path = root / c.file;
    // Samples may be present only in part: a missing file passes over its row without a failure,
    // so a misspelt file name would go unnoticed.
    if (!std::filesystem::exists(path)) continue;
    FileReader r;
    ASSERT_TRUE(r.open(path.c_str()));
    ImageDesc desc;
    // Ends the whole test on failure, as there would be no valid description to check, and later
    // files are then not tried.
    ASSERT_EQ(openImage(r, desc, -1), Status::Ok);
    c.check(extractMetadata(desc));
  }
}

}  // namespace
}  // namespace sv
