// Asks KIO for previews the way Dolphin does (KIO::PreviewJob with the plugins enabled in
// kdeglobals' [PreviewSettings], stored in the thumbnail cache) and reports each file's
// answer on a tab-separated line of its own:
//   picture  FILE  OUT.png  SECONDS   (the preview as KIO handed it over, saved as PNG;
//                                      seconds from the start of the job)
//   none     FILE
// Exit status 0 when every file got an answer, 1 otherwise.
//
//   sv_kio_preview_probe [--dpr RATIO] SIZE OUTDIR FILE...   (SIZE in device-independent pixels)

#include <KConfigGroup>
#include <KFileItem>
#include <KIO/PreviewJob>
#include <KSharedConfig>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QTextStream>
#include <QTimer>
#include <QUrl>
#include <cstdio>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QStringList args = QCoreApplication::arguments();
  qreal dpr = 1.0;
  if (args.size() > 2 && args[1] == QLatin1String("--dpr")) {
    dpr = args[2].toDouble();
    args.erase(args.begin() + 1, args.begin() + 3);
  }
  bool sizeOk = false;
  const int size = args.size() > 3 ? args[1].toInt(&sizeOk) : 0;
  if (!sizeOk || size <= 0 || !(dpr > 0)) {
    std::fprintf(stderr, "usage: sv_kio_preview_probe [--dpr RATIO] SIZE OUTDIR FILE...\n");
    return 2;
  }
  const QDir outDir(args[2]);
  KFileItemList items;
  for (int i = 3; i < args.size(); ++i)
    items.append(KFileItem(QUrl::fromLocalFile(QFileInfo(args[i]).absoluteFilePath())));

  QTextStream out(stdout);
  QElapsedTimer clock;
  clock.start();
  int answered = 0;
  // Dolphin's choice: the list in kdeglobals, or every plugin KIO enables by default.
  const QStringList plugins = KConfigGroup(KSharedConfig::openConfig(), "PreviewSettings")
                                  .readEntry("Plugins", KIO::PreviewJob::defaultPlugins());
  auto* job = new KIO::PreviewJob(items, QSize(size, size), &plugins);
  job->setDevicePixelRatio(dpr);
  job->setIgnoreMaximumSize(false);  // the plugin's own metadata must lift the limit
  QObject::connect(
      job, &KIO::PreviewJob::gotPreview, [&](const KFileItem& item, const QPixmap& preview) {
        const QString png = outDir.filePath(QString::number(answered) + ".png");
        preview.toImage().convertToFormat(QImage::Format_RGB888).save(png, "PNG");
        out << "picture\t" << item.localPath() << '\t' << png << '\t'
            << QString::number(static_cast<double>(clock.elapsed()) / 1000.0, 'f', 3) << Qt::endl;
        ++answered;
      });
  QObject::connect(job, &KIO::PreviewJob::failed, [&](const KFileItem& item) {
    out << "none\t" << item.localPath() << Qt::endl;
    ++answered;
  });
  QObject::connect(job, &KJob::result, &app,
                   [&](KJob*) { app.exit(answered == items.size() ? 0 : 1); });
  // Only a hang comes near it: two busy cores under the sanitizers take minutes for the lot.
  QTimer::singleShot(1200000, &app, [&] {
    std::fprintf(stderr, "sv_kio_preview_probe: no answer within twenty minutes\n");
    app.exit(1);
  });
  return app.exec();
}
