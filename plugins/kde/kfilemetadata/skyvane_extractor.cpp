// Dolphin's Information panel and Baloo's index: KFileMetaData loads this extractor into
// whichever program asks (Dolphin, baloo_file_extractor) and hands it one file. It reads the
// header only, through the same bounded read as every file manager's module, and gives each
// detail as KDE's nearest property; the details KDE has no property for go into one line of
// the description, and so do the frame's star measures when the user's store of measures
// holds them for the file as it is now. Nothing is measured here: the pixels are read only
// by the confined decoder, for the programs that measure (GNOME Files, Nemo, Thunar,
// skyvane-measure); this process reads their store and never writes it.

#include <KFileMetaData/ExtractionResult>
#include <KFileMetaData/ExtractorPlugin>
#include <KFileMetaData/Properties>
#include <QDateTime>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTimeZone>
#include <QVariant>
#include <cstdint>
#include <string>
#include <vector>

#include "core/details/rows.h"
#include "core/measure/rows.h"
#include "measure_store/measure_store.h"
#include "skyvane_extractor_mime.h"

namespace {

QString fromStd(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// The start of the exposure as written: FITS and XISF times are UTC unless they say otherwise.
QDateTime observedAt(const sv::Metadata& m) {
  if (!m.dateObs.has) return {};
  const QString written = fromStd(m.dateObs.value).trimmed();
  QDateTime t = QDateTime::fromString(written, Qt::ISODateWithMs);
  if (!t.isValid()) t = QDateTime::fromString(written, Qt::ISODate);
  if (!t.isValid()) return {};
  if (t.timeSpec() == Qt::LocalTime) t.setTimeZone(QTimeZone::utc());
  return t;
}

}  // namespace

class SkyvaneExtractor : public KFileMetaData::ExtractorPlugin {
  Q_OBJECT
  // KDE Frameworks 6 kept the interface name of 5.
  Q_PLUGIN_METADATA(IID "org.kde.kf5.kfilemetadata.ExtractorPlugin" FILE "skyvane_extractor.json")
  Q_INTERFACES(KFileMetaData::ExtractorPlugin)

 public:
  explicit SkyvaneExtractor(QObject* parent = nullptr) : KFileMetaData::ExtractorPlugin(parent) {}

  QStringList mimetypes() const override { return {SV_KFM_MIME_LIST}; }

  void extract(KFileMetaData::ExtractionResult* result) override {
    result->addType(KFileMetaData::Type::Image);
    if (!(result->inputFlags() & KFileMetaData::ExtractionResult::ExtractMetaData)) return;
    const QByteArray path = QFile::encodeName(result->inputUrl());
    sv::FileDetails details;
    // An unreadable file gives no properties; the reason is not KDE's to show.
    if (sv::readFileDetails(path.constData(), details) != sv::Status::Ok) return;
    const sv::Metadata& m = details.metadata;

    if (m.object.has) result->add(KFileMetaData::Property::Title, fromStd(m.object.value));
    if (m.camera.has) result->add(KFileMetaData::Property::Model, fromStd(m.camera.value));
    if (m.exposure.has) result->add(KFileMetaData::Property::PhotoExposureTime, m.exposure.value);
    if (const QDateTime t = observedAt(m); t.isValid())
      result->add(KFileMetaData::Property::ImageDateTime, t);
    if (m.width > 0 && m.height > 0 && m.width <= INT32_MAX && m.height <= INT32_MAX) {
      result->add(KFileMetaData::Property::Width, static_cast<int>(m.width));
      result->add(KFileMetaData::Property::Height, static_cast<int>(m.height));
    }
    if (details.siteLatitude.has && details.siteLongitude.has) {
      result->add(KFileMetaData::Property::PhotoGpsLatitude, details.siteLatitude.value);
      result->add(KFileMetaData::Property::PhotoGpsLongitude, details.siteLongitude.value);
    }
    // The rest in the sidebar's words, in its order (a capture's: its frames and timing).
    const std::string line = sv::detailLine(
        sv::detailRows(m),
        {sv::Detail::FrameType, sv::Detail::Filter, sv::Detail::Gain, sv::Detail::SensorTemp,
         sv::Detail::Binning, sv::Detail::Telescope, sv::Detail::Frames, sv::Detail::Duration,
         sv::Detail::FrameRate, sv::Detail::Observer, sv::Detail::Depth, sv::Detail::Colour});
    std::string description = line;
    sv::MeasureStore store;
    sv::FrameMeasures measures;
    sv::FrameQuality quality;
    if (store.openExisting(sv::defaultMeasureStorePath()) &&
        sv::storedMeasures(store, path.constData(), measures, quality))
      description += (description.empty() ? "" : "; ") + sv::measureLine(measures, quality);
    if (!description.empty())
      result->add(KFileMetaData::Property::Description, fromStd(description));
  }
};

#include "skyvane_extractor.moc"
