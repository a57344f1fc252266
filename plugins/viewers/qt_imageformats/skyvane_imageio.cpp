#include "plugins/viewers/qt_imageformats/skyvane_imageio.h"

#include <QFile>
#include <QFileDevice>
#include <QIODevice>
#include <QImage>
#include <QImageReader>
#include <QVariant>
#include <QtGlobal>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/base/alloc.h"
#include "core/fits/fits.h"
#include "core/io/gzip_reader.h"
#include "core/io/reader.h"
#include "decoder/decoder_client.h"
#include "render/viewer_header.h"
#include "skyvane_kinds.h"

namespace {

constexpr qint64 kGzipPeek = 4096;  // packed bytes looked at for the first inflated card

// Offsets from where the handler was given the device. Only random-access devices are
// read in place; a sequential one is read whole into memory first.
class DeviceReader final : public sv::Reader {
 public:
  DeviceReader(QIODevice* device) : device_(device), base_(device->pos()) {
    const qint64 total = device->size();
    size_ = total > base_ ? static_cast<uint64_t>(total - base_) : 0;
  }
  uint64_t size() const override { return size_; }
  bool read(uint64_t offset, void* dst, size_t len) override {
    if (offset > size_ || len > size_ - offset) return false;
    if (!device_->seek(base_ + static_cast<qint64>(offset))) return false;
    auto* out = static_cast<char*>(dst);
    while (len > 0) {
      const qint64 n = device_->read(out, static_cast<qint64>(len));
      if (n <= 0) return false;
      out += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }
  qint64 base() const { return base_; }
  // Puts the device back where the handler found it (Qt expects header queries to leave
  // it there).
  void rewind() { device_->seek(base_); }

 private:
  QIODevice* device_;
  qint64 base_;
  uint64_t size_ = 0;
};

// One source of bytes for a call: the device itself, or its whole content.
struct Source {
  std::unique_ptr<DeviceReader> device;
  QByteArray whole;
  std::unique_ptr<sv::MemoryReader> memory;

  explicit Source(QIODevice* d) {
    if (!d->isSequential()) {
      device = std::make_unique<DeviceReader>(d);
    } else {
      whole = d->readAll();
      memory =
          std::make_unique<sv::MemoryReader>(whole.constData(), static_cast<size_t>(whole.size()));
    }
  }
  ~Source() {
    if (device) device->rewind();
  }
  sv::Reader& reader() { return device ? static_cast<sv::Reader&>(*device) : *memory; }

  // A descriptor of these bytes for the decoder: the file itself when the device is a file
  // read from its start, else a sealed memory file of the bytes. -1 on failure.
  int descriptor(QIODevice* d, int& owned) {
    owned = -1;
    auto* file = qobject_cast<QFile*>(d);
    if (device && file && file->handle() >= 0 && device->base() == 0) return file->handle();
    if (device) {
      d->seek(device->base());
      whole = d->read(static_cast<qint64>(device->size()));
    }
    owned = sv::hosts::sealedCopy(whole.constData(), static_cast<size_t>(whole.size()));
    return owned;
  }
};

// An object of this plugin's own, for finding the file the plugin was loaded from.
const char kPluginAnchor = 0;
// The text a picture the time budget shaped carries.
constexpr char kHurriedKey[] = "Skyvane-Hurried";

void releasePicture(void* info) {
  auto* mapped = static_cast<sv::hosts::MappedPicture*>(info);
  sv::hosts::unmapPicture(*mapped);
  delete mapped;
}

// An image over the mapped rows, which it unmaps when its last copy goes; null (the mapping
// gone, the reason logged) when Qt's allocation limit or Qt itself refuses it.
QImage wrapMapped(const sv::hosts::MappedPicture& mapped, uint32_t width, uint32_t height) {
  auto* owner = new sv::hosts::MappedPicture(mapped);
  QImage image;
  const bool sane = width <= 1u << 30 && height <= 1u << 30;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  // The limit QImageReader sets for what a plugin allocates.
  const int limitMiB = QImageReader::allocationLimit();
  const bool allowed =
      limitMiB <= 0 || uint64_t{height} * mapped.stride <= (static_cast<uint64_t>(limitMiB) << 20);
#else
  const bool allowed = true;
#endif
  if (sane && allowed)
    image = QImage(mapped.rows, static_cast<int>(width), static_cast<int>(height),
                   static_cast<decltype(image.bytesPerLine())>(mapped.stride),
                   QImage::Format_RGB888, releasePicture, owner);
  if (image.isNull()) {
    qWarning("skyvane: Cannot show this file: not enough memory for the picture");
    releasePicture(owner);
  }
  return image;
}

// What a file device is when it is no regular file ("a FIFO"), looked at before a byte of it
// is read: a FIFO or socket would block the program, a device never end. Null for a
// regular file and for devices that are no files (buffers, processes).
const char* notAFile(QIODevice* device) {
  auto* file = qobject_cast<QFileDevice*>(device);
  struct stat st {};
  if (!file || file->handle() < 0 || fstat(file->handle(), &st) != 0) return nullptr;
  return sv::specialFileKind(st.st_mode);
}

// The same, said in the program's log (QImageReader has no way to pass a reason on).
bool refusedAsNoFile(QIODevice* device) {
  const char* kind = notAFile(device);
  if (kind) qWarning("skyvane: Cannot show this file: the file is %s, not a file", kind);
  return kind != nullptr;
}

bool startsWith(const QByteArray& head, const char* magic) {
  const size_t n = std::strlen(magic);
  return static_cast<size_t>(head.size()) >= n && std::memcmp(head.constData(), magic, n) == 0;
}

}  // namespace

bool SVImageIOHandler::canRead(QIODevice* device) {
  if (!device || notAFile(device)) return false;
  // Bytes compared as bytes: these headers may hold NULs, where Qt 5's fromLatin1 of a
  // QByteArray stops.
  QByteArray head = device->peek(80);
  if (startsWith(head, "XISF0100") || startsWith(head, "LMPROJ01") ||
      startsWith(head, "LUCAM-RECORDER"))
    return true;
  if (startsWith(head, "\x1f\x8b")) {
    // A gzipped file (.fits.gz): what it holds decides.
    const QByteArray packed = device->peek(kGzipPeek);
    uint8_t card[80];
    const size_t n = sv::inflateGzipStart(reinterpret_cast<const uint8_t*>(packed.constData()),
                                          static_cast<size_t>(packed.size()), card, sizeof card);
    head = QByteArray(reinterpret_cast<const char*>(card), static_cast<int>(n));
  }
  return sv::isFitsPrimaryCard(head.constData(), static_cast<size_t>(head.size()));
}

bool SVImageIOHandler::canRead() const {
  if (refusedAsNoFile(device())) return false;
  if (!canRead(device())) return false;
  const QByteArray head = device()->peek(14);
  setFormat(startsWith(head, "XISF0100")         ? "xisf"
            : startsWith(head, "LMPROJ01")       ? "lmproj"
            : startsWith(head, "LUCAM-RECORDER") ? "ser"
                                                 : "fits");
  return true;
}

bool SVImageIOHandler::read(QImage* image) {
  if (!image || !device()) return false;
  if (refusedAsNoFile(device())) return false;
  Source source(device());
  uint32_t boxWidth = 0, boxHeight = 0;
  if (scaledSize_.isValid() && !scaledSize_.isEmpty()) {
    boxWidth = static_cast<uint32_t>(scaledSize_.width());
    boxHeight = static_cast<uint32_t>(scaledSize_.height());
  }
  // QImageReader sets its own "Unable to read image data" for any handler's failure and
  // offers no way to say more: the reason goes to the program's log.
  sv::mac::ViewerHeader header;
  if (sv::Status s = sv::mac::readViewerHeader(source.reader(), header, nullptr);
      s != sv::Status::Ok) {
    qWarning("skyvane: %s", sv::mac::viewerErrorText(s).c_str());
    return false;
  }
  sv::hosts::DecoderCall call;
  call.decoder = sv::hosts::decoderBeside(&kPluginAnchor, SV_DECODER_FROM_PLUGIN);
  call.prefix = "Cannot show this file: ";
  sv::hosts::limitViewerCall(header, boxWidth, boxHeight, call);
  int owned = -1;
  call.fd = source.descriptor(device(), owned);
  QImage picture;
  sv::hosts::DecoderAnswer answer;
  if (call.fd < 0) {
    qWarning("skyvane: Cannot show this file: its bytes cannot be passed on");
  } else {
    // The picture stays in the decoder's sealed answer, mapped: a whole frame is not copied.
    sv::hosts::MappedPicture mapped;
    if (!sv::hosts::runDecoderMapped(call, mapped, answer))
      qWarning("skyvane: %s", answer.reason.c_str());
    else
      picture = wrapMapped(mapped, answer.width, answer.height);
  }
  if (owned >= 0) close(owned);
  if (picture.isNull()) return false;
  // Qt takes a scaled size as exact: a picture whose rounding differs, or a frame smaller
  // than the size asked, is brought to it.
  if (boxWidth && picture.size() != scaledSize_)
    picture = picture.scaled(scaledSize_, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  // For a caller that compares pictures: this one may differ from another run's.
  if (answer.flags & sv::hosts::kPictureHurried) picture.setText(kHurriedKey, "true");
  *image = picture;
  return !image->isNull();
}

QVariant SVImageIOHandler::option(ImageOption option) const {
  if (option == ImageFormat) return QImage::Format_RGB888;
  if (option == ScaledSize) return scaledSize_;
  if (option != Size || !device() || notAFile(device())) return QVariant();
  Source source(device());
  sv::mac::ViewerHeader header;
  if (sv::mac::readViewerHeader(source.reader(), header, nullptr) != sv::Status::Ok)
    return QVariant();
  if (header.width > 1u << 30 || header.height > 1u << 30) return QVariant();
  return QSize(static_cast<int>(header.width), static_cast<int>(header.height));
}

void SVImageIOHandler::setOption(ImageOption option, const QVariant& value) {
  if (option == ScaledSize) scaledSize_ = value.toSize();
}

bool SVImageIOHandler::supportsOption(ImageOption option) const {
  return option == Size || option == ScaledSize || option == ImageFormat;
}

QImageIOPlugin::Capabilities SVImageIOPlugin::capabilities(QIODevice* device,
                                                           const QByteArray& format) const {
  for (const char* key : {SV_IMAGE_EXTENSIONS})
    if (format == key) return CanRead;
  if (!format.isEmpty() || !device || !device->isOpen()) return {};
  return SVImageIOHandler::canRead(device) ? CanRead : Capabilities();
}

QImageIOHandler* SVImageIOPlugin::create(QIODevice* device, const QByteArray& format) const {
  auto* handler = new SVImageIOHandler;
  handler->setDevice(device);
  handler->setFormat(format);
  return handler;
}
