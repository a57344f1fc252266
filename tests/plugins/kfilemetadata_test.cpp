// The extractor through KFileMetaData itself: ExtractorCollection finds the built plugin on
// QT_PLUGIN_PATH by the kinds its metadata names, as Dolphin and Baloo do, and the
// properties it gives are KDE's nearest words for each detail.
#include <gtest/gtest.h>

#include <KFileMetaData/ExtractorCollection>
#include <KFileMetaData/SimpleExtractionResult>
#include <QDateTime>
#include <QFile>
#include <QString>
#include <ostream>
#include <string>

#include "tests/support/detail_frames.h"
#include "tests/support/sample_files.h"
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

QVariant one(const KFileMetaData::SimpleExtractionResult& r, Property p) {
  const auto values = r.properties(KFileMetaData::PropertiesMapType::MultiMap).values(p);
  return values.size() == 1 ? values.first() : QVariant();
}

TEST(KFileMetaDataExtractor, PropertiesOfEveryKind) {
  sv::test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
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
    EXPECT_EQ(t.toUTC(), QDateTime(QDate(2024, 7, 30), QTime(22, 44, 36, 118), Qt::UTC));
    EXPECT_DOUBLE_EQ(one(r, P::PhotoGpsLatitude).toDouble(), 48.25);
    EXPECT_DOUBLE_EQ(one(r, P::PhotoGpsLongitude).toDouble(), 8.5);
    EXPECT_EQ(
        one(r, P::Description).toString(),
        QStringLiteral(
            "Type: Light; Filter: Ha; Telescope: RedCat 51; Sensor: -10.0 \u00B0C; Gain: 100; "
            "Binning: 2x2"));
    EXPECT_TRUE(r.types().contains(KFileMetaData::Type::Image));
  }
}

TEST(KFileMetaDataExtractor, UnreadableFramesGiveNoProperties) {
  sv::test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  KFileMetaData::ExtractorCollection collection;
  std::vector<uint8_t> cut = sv::test::capturedFits();
  cut.resize(2000);  // the header block is not whole
  const std::string path = dir.path() + "/cut.fits";
  ASSERT_TRUE(sv::test::writeFile(path, cut));
  KFileMetaData::Extractor* e = skyvaneExtractor(collection, QStringLiteral("image/fits"));
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(extract(e, path, QStringLiteral("image/fits"))
                  .properties(KFileMetaData::PropertiesMapType::MultiMap)
                  .isEmpty());
  EXPECT_TRUE(extract(e, dir.path() + "/missing.fits", QStringLiteral("image/fits"))
                  .properties(KFileMetaData::PropertiesMapType::MultiMap)
                  .isEmpty());
}

// A real capture: the Seestar's header through Dolphin's path.
TEST(KFileMetaDataExtractor, SeestarFrame) {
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
            QDateTime(QDate(2024, 7, 31), QTime(2, 44, 22, 706), Qt::UTC));
  EXPECT_EQ(
      one(r, P::Description).toString(),
      QStringLiteral(
          "Type: Light; Filter: IRCUT; Telescope: Seestar S50; Sensor: 32.6 \u00B0C; Gain: 80; "
          "Binning: 1x1"));
}

}  // namespace
