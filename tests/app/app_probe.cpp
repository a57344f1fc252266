// Drives the settings window from where it was started, so that tests can place it
// beside a stand-in cleaner or help page (the window finds both through its own
// executable's folder). Prints what the window shows, one "name=value" line each.
//
//   sv_app_probe PREFS refresh | help | close | snapshot OUT.png [apply|raise]
//
// "snapshot OUT.png apply" presses Apply settings first, so the grab shows its message;
// "snapshot OUT.png raise" presses Raise the limits once the frames are counted.
#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QLabel>
#include <QObject>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/app_delegate.h"

namespace {

// Stands in for the desktop's browser: records the page the window asked to open.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QString opened;
 public slots:
  void open(const QUrl& url) { opened = url.toString(); }
};

void printMessage(const sv::mac::AppDelegate& d, const char* name) {
  const QLabel* m = d.prefsResult();
  std::printf("%s=%s\n", name, m->text().toUtf8().constData());
  std::printf("%s-color=%s\n", name,
              m->palette().color(QPalette::WindowText).name(QColor::HexArgb).toUtf8().constData());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs(
        "usage: sv_app_probe PREFS refresh | help | close | snapshot OUT.png [apply|raise]\n",
        stderr);
    return 2;
  }
  QApplication app(argc, argv);
  // Nothing here may wait for ever, whatever the window does.
  QTimer watchdog;
  QObject::connect(&watchdog, &QTimer::timeout, [] {
    std::fputs("sv_app_probe: timed out\n", stderr);
    std::_Exit(3);
  });
  watchdog.start(120000);  // far beyond a loaded machine under the sanitizers

  sv::mac::AppDelegate delegate(argv[1]);
  const char* action = argv[2];
  std::printf("secondary-color=%s\n", QApplication::palette()
                                          .color(QPalette::PlaceholderText)
                                          .name(QColor::HexArgb)
                                          .toUtf8()
                                          .constData());

  if (std::strcmp(action, "close") == 0) {
    QTimer::singleShot(100, [&delegate] { delegate.window()->close(); });
    const int rc = sv::mac::runSettingsApplication(delegate);
    std::printf("closed=%d\n", rc);
    return 0;
  }

  delegate.applicationDidFinishLaunching();
  if (std::strcmp(action, "refresh") == 0) {
    delegate.refreshButton()->click();
    printMessage(delegate, "first");
    const QString clearing = delegate.prefsResult()->text();
    while (delegate.prefsResult()->text() == clearing)
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    printMessage(delegate, "final");
    return 0;
  }
  if (std::strcmp(action, "help") == 0) {
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
    delegate.helpButton()->click();
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    printMessage(delegate, "final");
    std::printf("opened=%s\n", catcher.opened.toUtf8().constData());
    return 0;
  }
  if (std::strcmp(action, "snapshot") == 0 && argc >= 4) {
    if (argc >= 5 && std::strcmp(argv[4], "apply") == 0) delegate.applyButton()->click();
    // The grab shows the file managers' limits with the frames counted.
    while (!delegate.framesCounted())
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (argc >= 5 && std::strcmp(argv[4], "raise") == 0) delegate.raiseLimitsButton()->click();
    QCoreApplication::processEvents();
    const bool saved = delegate.window()->grab().save(QString::fromLocal8Bit(argv[3]), "PNG");
    std::printf("saved=%d\n", saved ? 1 : 0);
    return saved ? 0 : 1;
  }
  std::fprintf(stderr, "sv_app_probe: unknown action %s\n", action);
  return 2;
}

#include "app_probe.moc"
