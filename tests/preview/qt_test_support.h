// What the Qt tests share: one application object for the whole test program, an event
// loop that runs until a condition holds, and a temporary folder for generated files.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace sv::test {

inline QApplication*& qtAppSlot() {
  static QApplication* app = nullptr;
  return app;
}

// Closes the application after the last test, when every widget is gone.
class QtAppEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override {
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

class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sv-qt-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  template <typename Bytes>
  std::string write(const char* name, const Bytes& bytes) const {
    const std::string path = path_ + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

 private:
  std::string path_;
};

}  // namespace sv::test
