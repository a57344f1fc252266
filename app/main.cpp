// skyvane: the settings application.
#include <QApplication>

#include "app/app_delegate.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Skyvane"));
  QGuiApplication::setDesktopFileName(QStringLiteral("skyvane"));
  // Declared after app, so its window is destroyed while the QApplication that widgets need still
  // exists.
  sv::mac::AppDelegate delegate;
  return sv::mac::runSettingsApplication(delegate);
}
