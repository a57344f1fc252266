// Qt image-format plugin for XISF, FITS and Lumora project files, built once for Qt 6 and
// once for Qt 5 from this source (Gwenview on Debian 12 is Qt 5). Qt keeps one MIME type
// per key, so the FITS types sit on the three usual FITS suffixes.
#pragma once

#include <QImageIOHandler>
#include <QImageIOPlugin>
#include <QSize>

class SVImageIOHandler final : public QImageIOHandler {
 public:
  SVImageIOHandler() = default;

  bool canRead() const override;
  bool read(QImage* image) override;
  QVariant option(ImageOption option) const override;
  void setOption(ImageOption option, const QVariant& value) override;
  bool supportsOption(ImageOption option) const override;

  // By content: the first bytes, without consuming them.
  static bool canRead(QIODevice* device);

 private:
  QSize scaledSize_;
};

class SVImageIOPlugin final : public QImageIOPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "skyvane.json")

 public:
  Capabilities capabilities(QIODevice* device, const QByteArray& format) const override;
  QImageIOHandler* create(QIODevice* device, const QByteArray& format) const override;
};
