// Dolphin's thumbnails: KIO's thumbnail worker loads this plugin and asks it for a picture
// of one file. It answers through the thumbnail extension, as skyvane-thumbnailer does, so
// both give the same picture for the same size and settings.

#include <KIO/ThumbnailCreator>
#include <KPluginFactory>
#include <QFile>
#include <QImage>
#include <QUrl>
#include <QtGlobal>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "platform/cg_image.h"
#include "platform/quicklook.h"
#include "thumbnail/skyvane_thumbnail_provider.h"

namespace {

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
using BytesPerLine = qsizetype;
#else
using BytesPerLine = int;
#endif

// KIO's target size is in device pixels already; the extension takes points and a scale.
// The points are nudged up where dividing lost a bit, so that points x scale gives back
// the whole pixel count.
CGFloat pointsFor(int pixels, CGFloat scale) {
  CGFloat points = static_cast<CGFloat>(pixels) / scale;
  if (points * scale < static_cast<CGFloat>(pixels)) points = std::nextafter(points, HUGE_VAL);
  return points;
}

QImage imageOf(CGContextRef ctx) {
  if (CGBitmapContextGetAlphaInfo(ctx) != kCGImageAlphaNone) return {};
  const QImage view(static_cast<const uchar*>(CGBitmapContextGetData(ctx)),
                    static_cast<int>(CGBitmapContextGetWidth(ctx)),
                    static_cast<int>(CGBitmapContextGetHeight(ctx)),
                    static_cast<BytesPerLine>(CGBitmapContextGetBytesPerRow(ctx)),
                    QImage::Format_RGB888);
  return view.copy();  // the context's pixels go with it
}

QImage thumbnailOf(const std::string& path, QSize target, CGFloat scale) {
  std::optional<NSURL> url = NSURL::fileURLWithPath(path);
  if (!url) return {};
  const QLFileThumbnailRequest request(
      url, CGSizeMake(pointsFor(target.width(), scale), pointsFor(target.height(), scale)), scale);
  std::shared_ptr<QLThumbnailReply> reply;
  SkyvaneThumbnailProvider provider;  // reads the settings anew, as for every request
  provider.provideThumbnailForFileRequest(
      request, [&reply](std::shared_ptr<QLThumbnailReply> r, std::optional<NSError>) {
        reply = std::move(r);
      });
  // The thumbnail worker's log is where a user or a bug report finds why.
  if (!reply && !provider.lastRefusal().empty())
    qWarning("skyvane: no thumbnail: %s: %s", provider.lastRefusal().c_str(), path.c_str());
  if (!reply) return {};
  CGContextRef ctx = reply->createDrawnContext(scale);
  if (!ctx) return {};
  QImage image = imageOf(ctx);
  CGContextRelease(ctx);
  return image;
}

}  // namespace

class SkyvaneThumbnailCreator : public KIO::ThumbnailCreator {
  Q_OBJECT

 public:
  SkyvaneThumbnailCreator(QObject* parent, const QVariantList& args)
      : KIO::ThumbnailCreator(parent, args) {}

  KIO::ThumbnailResult create(const KIO::ThumbnailRequest& request) override {
    const QUrl url = request.url();
    if (!url.isLocalFile()) return KIO::ThumbnailResult::fail();
    const qreal dpr = request.devicePixelRatio();
    const CGFloat scale = dpr > 0 && std::isfinite(dpr) ? dpr : 1.0;
    const QImage image = thumbnailOf(QFile::encodeName(url.toLocalFile()).toStdString(),
                                     request.targetSize(), scale);
    if (image.isNull()) return KIO::ThumbnailResult::fail();
    return KIO::ThumbnailResult::pass(image);
  }
};

K_PLUGIN_CLASS_WITH_JSON(SkyvaneThumbnailCreator, "skyvanethumbnail.json")

#include "skyvane_thumbnail_creator.moc"
