// The extractor through KFileMetaData itself: ExtractorCollection finds the built plugin on
// QT_PLUGIN_PATH by the kinds its metadata names, as Dolphin and Baloo do, and the
// properties it gives are KDE's nearest words for each detail; the description ends with the
// star measures the user's store holds for the file as it is now, and nothing is measured.
#include <gtest/gtest.h>

#include <KFileMetaData/ExtractorCollection>
#include <KFileMetaData/SimpleExtractionResult>
#include <QDateTime>
#include <QFile>
#include <QString>
#include <QTimeZone>
#include <fcntl.h>
#include <kfilemetadata_version.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "measure_store/measure_store.h"

#include "tests/support/detail_frames.h"
#include "tests/support/sample_files.h"
#include "tests/support/star_field.h"
#include "tests/support/temp_dir.h"

// Readable failure messages.
void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

namespace {

using KFileMetaData::Property::Property;
namespace P = KFileMetaData::Property;

// The first extractor the collection offers for mime that names it; null when none does.
KFileMetaData::Extractor* skyvaneExtractor(const KFileMetaData::ExtractorCollection& all,
                                           const QString& mime) {
  for (KFileMetaData::Extractor* e : all.fetchExtractors(mime))
    if (e->mimetypes().contains(mime)) return e;
  return nullptr;
}

KFileMetaData::SimpleExtractionResult extract(KFileMetaData::Extractor* e, const std::string& path,
                                              const QString& mime) {
  KFileMetaData::SimpleExtractionResult result(QFile::decodeName(path.c_str()), mime);
  e->extract(&result);
  return result;
}

// Every property given, each as often as it was given: KF5 names that kind of map, KF6 has
// no other.
KFileMetaData::PropertyMultiMap propertiesOf(const KFileMetaData::SimpleExtractionResult& r) {
#if KFILEMETADATA_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  return r.properties();
#else
  return r.properties(KFileMetaData::PropertiesMapType::MultiMap);
#endif
}

QVariant one(const KFileMetaData::SimpleExtractionResult& r, Property p) {
  const auto values = propertiesOf(r).values(p);
  return values.size() == 1 ? values.first() : QVariant();
}

// The store of measures the extractor reads: a cache home of this program's own, so that
// the user's measures never reach a test.
const std::string& privateCacheHome() {
  static sv::test::TempDir home;
  static const bool set = setenv("XDG_CACHE_HOME", home.path().c_str(), 1) == 0;
  EXPECT_TRUE(set);
  return home.path();
}

class KFileMetaDataExtractor : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(privateCacheHome().empty());
    ASSERT_EQ(sv::defaultMeasureStorePath().rfind(privateCacheHome(), 0), 0u);
    ASSERT_FALSE(dir.path().empty());
  }
  sv::test::TempDir dir;
};

const QString kDetails = QStringLiteral(
    "Type: Light; Filter: Ha; Telescope: RedCat 51; Sensor: -10.0 \u00B0C; Gain: 100; "
    "Binning: 2x2");

TEST_F(KFileMetaDataExtractor, PropertiesOfEveryKind) {
  KFileMetaData::ExtractorCollection collection;
  for (const sv::test::DetailFrame& f : sv::test::detailFrames()) {
    SCOPED_TRACE(f.name);
    const std::string path = dir.path() + "/" + f.name;
    ASSERT_TRUE(sv::test::writeFile(path, f.bytes));
    const QString mime = QString::fromLatin1(f.mime);
    KFileMetaData::Extractor* e = skyvaneExtractor(collection, mime);
    ASSERT_NE(e, nullptr) << "no extractor for " << f.mime;
    const auto r = extract(e, path, mime);
    EXPECT_EQ(one(r, P::Title).toString(), QString::fromLatin1(f.object));
    EXPECT_EQ(one(r, P::Model).toString(), QStringLiteral("ZWO ASI2600MM Pro"));
    EXPECT_DOUBLE_EQ(one(r, P::PhotoExposureTime).toDouble(), 300.0);
    EXPECT_EQ(one(r, P::Width).toInt(), 8);
    EXPECT_EQ(one(r, P::Height).toInt(), 6);
    const QDateTime t = one(r, P::ImageDateTime).toDateTime();
    EXPECT_EQ(t.toUTC(), QDateTime(QDate(2024, 7, 30), QTime(22, 44, 36, 118), QTimeZone::utc()));
    EXPECT_DOUBLE_EQ(one(r, P::PhotoGpsLatitude).toDouble(), 48.25);
    EXPECT_DOUBLE_EQ(one(r, P::PhotoGpsLongitude).toDouble(), 8.5);
    EXPECT_EQ(one(r, P::Description).toString(), kDetails);
    EXPECT_TRUE(r.types().contains(KFileMetaData::Type::Image));
  }
}

TEST_F(KFileMetaDataExtractor, UnreadableFramesGiveNoProperties) {
  KFileMetaData::ExtractorCollection collection;
  std::vector<uint8_t> cut = sv::test::capturedFits();
  cut.resize(2000);  // the header block is not whole
  const std::string path = dir.path() + "/cut.fits";
  ASSERT_TRUE(sv::test::writeFile(path, cut));
  KFileMetaData::Extractor* e = skyvaneExtractor(collection, QStringLiteral("image/fits"));
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(propertiesOf(extract(e, path, QStringLiteral("image/fits"))).isEmpty());
  EXPECT_TRUE(propertiesOf(extract(e, dir.path() + "/missing.fits", QStringLiteral("image/fits")))
                  .isEmpty());
}

// A real capture: the Seestar's header through Dolphin's path.
TEST_F(KFileMetaDataExtractor, SeestarFrame) {
  const std::string path =
      std::string(SV_SHARED_SAMPLES) + "/fits/seestar-s50_ngc7023_10s_bayer-grbg_u16.fit";
  SV_SKIP_WITHOUT_SAMPLES(!QFile::exists(QString::fromStdString(path)),
                          "the shared samples are not there: " << path);
  KFileMetaData::ExtractorCollection collection;
  KFileMetaData::Extractor* e = skyvaneExtractor(collection, QStringLiteral("image/fits"));
  ASSERT_NE(e, nullptr);
  const auto r = extract(e, path, QStringLiteral("image/fits"));
  EXPECT_EQ(one(r, P::Title).toString(), QStringLiteral("NGC 7023"));
  EXPECT_EQ(one(r, P::Model).toString(), QStringLiteral("Seestar S50"));
  EXPECT_DOUBLE_EQ(one(r, P::PhotoExposureTime).toDouble(), 10.0);
  EXPECT_EQ(one(r, P::Width).toInt(), 1080);
  EXPECT_EQ(one(r, P::Height).toInt(), 1920);
  EXPECT_DOUBLE_EQ(one(r, P::PhotoGpsLatitude).toDouble(), 32.8965);
  EXPECT_DOUBLE_EQ(one(r, P::PhotoGpsLongitude).toDouble(), -79.7625);
  EXPECT_EQ(one(r, P::ImageDateTime).toDateTime().toUTC(),
            QDateTime(QDate(2024, 7, 31), QTime(2, 44, 22, 706), QTimeZone::utc()));
  EXPECT_EQ(
      one(r, P::Description).toString(),
      QStringLiteral(
          "Type: Light; Filter: IRCUT; Telescope: Seestar S50; Sensor: 32.6 \u00B0C; Gain: 80; "
          "Binning: 1x1"));
}

sv::FrameMeasures storedNight(uint32_t stars, float hfr) {
  sv::FrameMeasures m;
  m.width = 8;
  m.height = 6;
  m.detections = m.measured = stars + 12;
  m.stars = stars;
  m.hfr = hfr;
  m.fwhm = 4.5f;
  m.eccentricity = 0.412f;
  m.background = 0.0125f;
  m.noise = 0.0012f;
  m.pixelScale = 0.8;
  return m;
}

// Frames another program measured: the description ends with what the store holds of the
// file as it is now, judged against its folder; a file changed since, one never measured
// or no store at all add nothing, and the extractor measures nothing, stores nothing and
// makes no store.
TEST_F(KFileMetaDataExtractor, DescriptionEndsWithTheStoredMeasures) {
  KFileMetaData::ExtractorCollection collection;
  const QString fits = QStringLiteral("image/fits");
  KFileMetaData::Extractor* e = skyvaneExtractor(collection, fits);
  ASSERT_NE(e, nullptr);
  std::vector<std::string> night;
  for (int i = 0; i < 4; ++i) {
    night.push_back(dir.path() + "/light_" + std::to_string(i) + ".fits");
    ASSERT_TRUE(sv::test::writeFile(night.back(), sv::test::capturedFits()));
  }
  // A frame the decoder could measure, never measured.
  sv::test::FieldSpec field;
  field.width = field.height = 256;
  field.stars = 60;
  const std::string unmeasured = dir.path() + "/unmeasured.fits";
  ASSERT_TRUE(
      sv::test::writeFile(unmeasured, sv::test::starFieldFits(sv::test::makeStarField(field))));
  const auto description = [&](const std::string& path) {
    return one(extract(e, path, fits), P::Description).toString();
  };

  // No store yet: the details alone, and still no store.
  EXPECT_EQ(description(night[0]), kDetails);
  EXPECT_FALSE(std::filesystem::exists(sv::defaultMeasureStorePath()));

  {
    sv::MeasureStore store;
    ASSERT_TRUE(store.open(sv::defaultMeasureStorePath()));
    for (size_t i = 0; i < night.size(); ++i) {
      sv::FileIdentity id;
      ASSERT_TRUE(sv::identifyFile(night[i], id));
      // The last frame's stars are soft against the others'.
      ASSERT_TRUE(store.store(id, storedNight(i == 1 ? 1 : 412, i == 3 ? 3.6f : 2.314f)));
    }
  }
  struct Case {
    const std::string* path;
    QString want;
  };
  const Case cases[] = {
      {&night[3],
       kDetails + QStringLiteral("; 412 stars \u00B7 HFR 3.60 px (2.9\u2033) \u00B7 FWHM "
                                 "4.50 px (3.6\u2033) \u00B7 ecc 0.41 \u00B7 soft")},
      {&night[0],
       kDetails + QStringLiteral("; 412 stars \u00B7 HFR 2.31 px (1.9\u2033) \u00B7 FWHM "
                                 "4.50 px (3.6\u2033) \u00B7 ecc 0.41 \u00B7 good")},
      {&night[1], kDetails + QStringLiteral("; 1 star \u00B7 HFR 2.31 px (1.9\u2033) \u00B7 FWHM "
                                            "4.50 px (3.6\u2033) \u00B7 ecc 0.41 \u00B7 good")},
      {&unmeasured, QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.path);
    const QString got = description(*c.path);
    if (c.want.isEmpty()) {
      EXPECT_FALSE(got.contains(QStringLiteral("star"))) << got.toStdString();
    } else {
      EXPECT_EQ(got, c.want);
    }
  }

  // Touched, or rewritten as it was, since they were measured: the details alone.
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, night[3].c_str(), times, 0), 0);
  ASSERT_TRUE(sv::test::writeFile(night[2], sv::test::capturedFits()));
  ASSERT_EQ(utimensat(AT_FDCWD, night[2].c_str(), times, 0), 0);
  EXPECT_EQ(description(night[3]), kDetails);
  EXPECT_EQ(description(night[2]), kDetails);
  // Two frames left as measured set no standard: no quality.
  EXPECT_EQ(description(night[0]),
            kDetails + QStringLiteral("; 412 stars \u00B7 HFR 2.31 px (1.9\u2033) \u00B7 FWHM 4.50 "
                                      "px (3.6\u2033) \u00B7 ecc 0.41"));

  // Nothing was measured or stored here.
  sv::MeasureStore store;
  ASSERT_TRUE(store.open(sv::defaultMeasureStorePath()));
  const std::string* untouched[] = {&unmeasured, &night[2], &night[3]};
  for (const std::string* path : untouched) {
    sv::FileIdentity id;
    sv::FrameMeasures m;
    ASSERT_TRUE(sv::identifyFile(*path, id));
    EXPECT_FALSE(store.lookup(id, m)) << *path;
  }
}

}  // namespace
