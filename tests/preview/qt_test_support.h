// What the Qt tests share: one application object for the whole test program and an
// event loop that runs until a condition holds.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThreadPool>

#include <functional>

namespace sv::test {

inline QApplication*& qtAppSlot() {
  static QApplication* app = nullptr;
  return app;
}

// Closes the application after the last test, when every widget is gone.
class QtAppEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override {
    // Tasks still measuring hand their last references to the main thread: let them, so
    // that no widget is left to die inside the application's own teardown.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete qtAppSlot();
    qtAppSlot() = nullptr;
  }
};

inline QApplication& qtApp() {
  static int argc = 1;
  static char name[] = "sv_tests";
  static char* argv[] = {name, nullptr};
  if (!qtAppSlot()) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qtAppSlot() = new QApplication(argc, argv);
    ::testing::AddGlobalTestEnvironment(new QtAppEnvironment);
  }
  return *qtAppSlot();
}

// Runs the event loop until done() holds; false when it still does not after limitMs (a
// guard against a hang, not a measurement).
inline bool runUntil(const std::function<bool()>& done, int limitMs = 60000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

}  // namespace sv::test
