// The settings application: one window in which the user edits the preferences the
// thumbnailer and the preview read, clears the stored thumbnails and opens the help page.
#pragma once

#include <QObject>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <string>
#include <vector>

#include "app/size_limits.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace sv::mac {

// Controls are placed from the top left, which is Qt's own orientation.
class SVFlippedView final : public QWidget {
 public:
  explicit SVFlippedView(QWidget* parent = nullptr) : QWidget(parent) {}
  bool isFlipped() const { return true; }
};

// The builders: each makes a control, sets its frame and adds it to the container.
QLabel* label(const QString& text, const QRect& frame, bool bold, QWidget* in);
QLabel* wrapping(const QString& text, const QRect& frame, QWidget* in);
QWidget* separatorAt(int y, QWidget* in);
QCheckBox* check(const QString& title, const QRect& frame, QWidget* in);
QComboBox* popup(const QStringList& items, const QRect& frame, QWidget* in);

class AppDelegate final : public QObject {
 public:
  // The file the window reads and writes; the user's preferences file unless a test
  // hands in another.
  explicit AppDelegate(std::string prefsPath = std::string());
  ~AppDelegate() override;

  void applicationDidFinishLaunching();
  bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }

  void loadPreferencesIntoControls();
  void labelFormatChanged();
  void applySettingsClicked();
  void refreshClicked();
  void helpClicked();
  void setMessage(const QString& text, bool ok);

  // Where the file managers' limits are read and the frames counted: the user's settings
  // and home folder unless a test hands in others before launch.
  void setSizeLimitPlaces(LimitPlaces places, std::string framesRoot);
  // Counts the frames on a pool thread, then shows each installed file manager's limit.
  void countFrames();
  void showSizeLimits();
  void raiseLimitsClicked();

  // Exposed for testing: the window and its controls, null before launch.
  QWidget* window() const { return window_; }
  QCheckBox* autoStretch() const { return autoStretch_; }
  QCheckBox* labelFormat() const { return labelFormat_; }
  QComboBox* labelCorner() const { return labelCorner_; }
  QComboBox* brightness() const { return brightness_; }
  QComboBox* cfa() const { return cfa_; }
  QCheckBox* previewDark() const { return previewDark_; }
  QCheckBox* previewSidebar() const { return previewSidebar_; }
  QLabel* prefsResult() const { return prefsResult_; }
  QPushButton* refreshButton() const { return refresh_; }
  QPushButton* helpButton() const { return help_; }
  QPushButton* applyButton() const { return apply_; }
  QLabel* sizeLimits() const { return sizeLimits_; }
  QPushButton* raiseLimitsButton() const { return raiseLimits_; }
  QLabel* limitsResult() const { return limitsResult_; }
  bool framesCounted() const { return framesCounted_; }

 private:
  void showCleanerStatus(int status);

  QWidget* window_ = nullptr;
  QCheckBox* autoStretch_ = nullptr;
  QCheckBox* labelFormat_ = nullptr;
  QComboBox* labelCorner_ = nullptr;
  QComboBox* brightness_ = nullptr;
  QComboBox* cfa_ = nullptr;
  QCheckBox* previewDark_ = nullptr;
  QCheckBox* previewSidebar_ = nullptr;
  QLabel* prefsResult_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QPushButton* help_ = nullptr;
  QPushButton* apply_ = nullptr;
  QLabel* sizeLimits_ = nullptr;
  QPushButton* raiseLimits_ = nullptr;
  QLabel* limitsResult_ = nullptr;
  std::string prefsPath_;
  LimitPlaces limitPlaces_;
  std::string framesRoot_;
  std::vector<uint64_t> frameSizes_;
  bool framesCounted_ = false;
  uint64_t framesCount_ = 0;  // counts started
};

// Launches the delegate's window in the running QApplication and runs its event loop
// until the window is closed; returns the loop's exit code.
int runSettingsApplication(AppDelegate& delegate);

// The cleaner's path beside the running executable, and the help page in the install
// tree around it (bin/../share/skyvane/Help/index.html).
QString cleanerProgramPath();
QString helpPagePath();

// Runs the program with "-r cache", its output sent to the null device, and waits:
// its exit status, the signal that ended it, or -1 when it could not be started.
int runCleaner(const QString& program);

}  // namespace sv::mac
