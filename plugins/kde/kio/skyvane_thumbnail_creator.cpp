// Dolphin's thumbnails: KIO's thumbnail worker loads this plugin and asks it for a picture
// of one file. The picture is made by skyvane-decode, a confined process of its own, with
// the thumbnail extension's render and drawing, so that it is skyvane-thumbnailer's for the
// same size and settings, and a hostile file cannot take the worker down.

#include <KIO/ThumbnailCreator>
#include <KPluginFactory>
#include <QFile>
#include <QImage>
#include <QUrl>
#include <QtGlobal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "decoder/decoder_client.h"
#include "render/limits.h"

namespace {

// An object of this plugin's own, for finding the file the plugin was loaded from.
const char kPluginAnchor = 0;

QImage thumbnailOf(const std::string& path, QSize target, double scale) {
  // Non-blocking: a FIFO must not hang the worker; only regular files go on.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    qWarning("skyvane: no thumbnail: the file could not be opened: %s", path.c_str());
    return {};
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    qWarning("skyvane: no thumbnail: not a regular file: %s", path.c_str());
    close(fd);
    return {};
  }
  sv::hosts::DecoderCall call;
  call.decoder = sv::hosts::decoderBeside(&kPluginAnchor, SV_DECODER_FROM_PLUGIN);
  call.fd = fd;
  call.prefix = "no thumbnail: ";
  const int width = std::max(target.width(), 0), height = std::max(target.height(), 0);
  char ratio[64];
  std::snprintf(ratio, sizeof ratio, "%a", scale);  // exactly, for the same drawing
  call.args = {"thumbnail", std::to_string(width), std::to_string(height), ratio};
  // The longest side asked (the default size when none), and one more where drawing rounds up.
  const int longest = std::max(width, height);
  const auto side = static_cast<uint32_t>(longest > 0 ? longest : sv::mac::kDefaultThumbnailSize);
  call.maxWidth = call.maxHeight = side + 1;
  call.timeLimitMs = sv::hosts::decoderTimeLimit(sv::mac::kThumbnailTimeMs);
  QImage image;
  auto allocate = [&image](uint32_t w, uint32_t h, size_t& stride) -> uint8_t* {
    image = QImage(static_cast<int>(w), static_cast<int>(h), QImage::Format_RGB888);
    if (image.isNull()) return nullptr;
    stride = static_cast<size_t>(image.bytesPerLine());
    return image.bits();
  };
  sv::hosts::DecoderAnswer answer;
  const bool decoded = sv::hosts::runDecoder(call, allocate, answer);
  close(fd);
  // The thumbnail worker's log is where a user or a bug report finds why.
  if (!decoded) {
    qWarning("skyvane: %s: %s", answer.reason.c_str(), path.c_str());
    return {};
  }
  // A picture another run may draw otherwise; the same words as the thumbnailer's.
  if (answer.flags & sv::hosts::kPictureHurried)
    qInfo("skyvane: %s: the time budget shaped this picture", path.c_str());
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
    const double scale = dpr > 0 && std::isfinite(dpr) ? dpr : 1.0;
    const QImage image = thumbnailOf(QFile::encodeName(url.toLocalFile()).toStdString(),
                                     request.targetSize(), scale);
    if (image.isNull()) return KIO::ThumbnailResult::fail();
    return KIO::ThumbnailResult::pass(image);
  }
};

K_PLUGIN_CLASS_WITH_JSON(SkyvaneThumbnailCreator, "skyvanethumbnail.json")

#include "skyvane_thumbnail_creator.moc"
