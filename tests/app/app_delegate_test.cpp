/*
 * Tests the settings window of AppDelegate: its texts and layout, the preferences it shows and
 * writes, the file managers' size limits, and its refresh, help and close actions. The layout,
 * limits and preference tests build a Window, which launches a delegate on a preferences file in a
 * temporary folder, and then read or click its controls in this process. Refresh, help and close
 * run a copy of a probe program instead, and the tests compare the key=value lines it prints. The
 * widgets made in this process share one QApplication, which a global test environment creates
 * before the first test and destroys after the last.
 */
#include "app/app_delegate.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "app/window_texts.h"
#include "render/preferences.h"
#include "tests/app/limit_places.h"
#include "tests/support/run_program.h"

namespace sv::mac {
namespace {

using test::ProgramCopy;
using test::ProgramRun;
using test::runProgram;
using test::TempDir;
using test::writeFile;

const QColor kRed(255, 59, 48);

// The texts this build's window shows.
struct Texts {
  // kShown fills these by position, and all are QString, so a changed order would still compile
  // and put the wrong text in each comparison.
  QString about, previewHeading, saved, cleared, cleanerFailed;
};
// Taken from the table this build selects, so the same expectations hold on either platform. As
// QString the texts can also be filled in with arg(), as the cleaner's exit code is.
const Texts kShown = {kWindowTexts.about, kWindowTexts.previewHeading, kWindowTexts.saved,
                      kWindowTexts.cleared, kWindowTexts.cleanerFailed};

// A QWidget cannot be made without a QApplication, and a process may hold one at a time, so the
// tests share this one rather than each making its own.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // QApplication keeps references to argc and argv for as long as it lives, so they are static:
    // locals would be gone once SetUp returns.
    static int argc = 1;
    static char name[] = "sv_app_tests";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
  }
  // Destroyed here, while the test program is still running, rather than with the static objects
  // at its exit.
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QApplication> app_;
};
// The variable exists so that the registration runs during static initialisation, before any test
// starts. GoogleTest takes ownership of the environment and deletes it.
const auto* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// The colour expected of descriptions and of messages that report no failure. It is read from the
// palette at every call because it depends on the running application, so it must not be called
// before the environment is set up.
QColor secondary() {
  return QApplication::palette().color(QPalette::PlaceholderText);
}
QColor textColor(const QWidget* w) {
  return w->palette().color(QPalette::WindowText);
}

// The entries go in as they are, without escaping, so callers pass finished key and value
// elements.
std::string plistDict(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>" + entries +
         "</dict>\n</plist>\n";
}

// The wrapped text's height at the label's width and font is within its frame.
bool textFits(const QLabel* l) {
  // The height of 100000 leaves the text free to wrap downwards, so the result's height is what it
  // really needs. The width can still exceed the label's when a single word is too long to wrap,
  // which is why both are checked: in a 500 by 40 label, a text needing 41 pixels of height fails,
  // and so does a word 501 wide.
  const QRect needed = QFontMetrics(l->font()).boundingRect(
      QRect(0, 0, l->width(), 100000), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, l->text());
  return needed.height() <= l->height() && needed.width() <= l->width();
}

// Clicks the box where a user would: on its indicator, not the middle of a wide box.
void clickIndicator(QCheckBox* box) {
  QStyleOptionButton opt;
  // The style places the indicator from the box's own rectangle, state and font, so the option has
  // to be filled from the box before the style is asked.
  opt.initFrom(box);
  const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, box);
  QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, indicator.center());
}

// Members are destroyed in reverse order, so the delegate goes first, while the folder and the
// private places it was given still exist. Keep it declared last.
struct Window {
  TempDir dir;
  // The file managers' settings and the frames the window looks at: private ones.
  test::PrivateLimitPlaces limits;
  std::string prefsPath;
  std::unique_ptr<AppDelegate> delegate;

  explicit Window(const std::string& prefsFile = std::string()) {
    prefsPath = dir / "config/prefs.plist";
    // Without a text no file is written, and the window starts from the defaults.
    if (!prefsFile.empty()) writeFile(prefsPath, prefsFile);
    launch();
  }
  // May be called again to start afresh on the same preferences file. The new delegate is made
  // before the assignment destroys the old one, so reset delegate first where the two must not
  // exist together.
  void launch() {
    delegate = std::make_unique<AppDelegate>(prefsPath);
    // Set before the launch finishes, so that limits and frames looked up from then on are those
    // of the private folder and not the real user's.
    delegate->setSizeLimitPlaces(limits.places, limits.dir / "home");
    delegate->applicationDidFinishLaunching();
  }
  AppDelegate& operator*() const { return *delegate; }
  // Looks the delegate up at every use, so w-> stays right after a relaunch; a pointer to the
  // delegate kept from before does not.
  AppDelegate* operator->() const { return delegate.get(); }
};

// The Linux texts name nothing of the original platform, and each keeps the place of the
// status its line reports.
TEST(SettingsWindowTexts, LinuxNamesNothingOfTheOriginalPlatform) {
  // Both tables are compiled on every platform, so the Linux texts are checked on a Mac too.
  struct Row {
    const char* what;
    const char* mac;
    const char* onLinux;
  };
  const Row rows[] = {
      {"about", kMacWindowTexts.about, kLinuxWindowTexts.about},
      {"preview heading", kMacWindowTexts.previewHeading, kLinuxWindowTexts.previewHeading},
      {"saved", kMacWindowTexts.saved, kLinuxWindowTexts.saved},
      {"cleared", kMacWindowTexts.cleared, kLinuxWindowTexts.cleared},
      {"cleaner failed", kMacWindowTexts.cleanerFailed, kLinuxWindowTexts.cleanerFailed},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const QString onLinux = QString::fromUtf8(r.onLinux);
    EXPECT_FALSE(onLinux.isEmpty());
    for (const char* foreign : {"Finder", "macOS", "Quick Look", "Applications folder"})
      EXPECT_FALSE(onLinux.contains(QLatin1String(foreign))) << foreign;
    // The window fills in a status where %1 stands, as cleanerFailed.arg(3) does for exit code 3.
    // A text with fewer places than its counterpart would lose the status.
    EXPECT_EQ(QString::fromUtf8(r.mac).count(QLatin1String("%1")),
              onLinux.count(QLatin1String("%1")));
  }
#ifdef __APPLE__
  EXPECT_EQ(&kWindowTexts, &kMacWindowTexts);
#else
  // Comparing addresses shows that kWindowTexts is the platform's table itself and not a copy with
  // equal contents.
  EXPECT_EQ(&kWindowTexts, &kLinuxWindowTexts);
#endif
}

TEST(SettingsWindow, HoldsItsControlsInOrderAtTheirFrames) {
  Window w;
  QWidget* window = w->window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), "Skyvane");
  EXPECT_EQ(window->size(), QSize(540, 600));
  EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "not resizable";
  EXPECT_FALSE(window->testAttribute(Qt::WA_DeleteOnClose)) << "kept when closed";
  ASSERT_EQ(window->children().size(), 1);
  auto* content = dynamic_cast<SVFlippedView*>(window->children().front());
  ASSERT_NE(content, nullptr);
  EXPECT_TRUE(content->isFlipped());
  EXPECT_EQ(content->geometry(), QRect(0, 0, 540, 600));

  struct Control {
    const char* kind;
    // An empty text is compared like any other, while a null one (nullptr in the table) leaves the
    // text unchecked.
    QString text;  // a pop-up's items joined by '|'
    QRect frame;
    bool bold;
  };
  // Rows stand in the order of the content view's children, and a frame is x, y, width, height
  // with y growing downwards. The label box, for instance, ends at x 336 (20 + 316), just before
  // its corner pop-up at 340. A control added to the window needs its row at the same place here,
  // and the indices checked after the loop move with it.
  const Control want[] = {
      {"QLabel", "Skyvane 1.3.0", {20, 16, 500, 20}, true},
      {"QLabel", kShown.about, {20, 40, 500, 34}, false},
      {"QFrame", "", {20, 84, 500, 1}, false},
      {"QLabel", "Thumbnails", {20, 94, 500, 18}, true},
      {"QCheckBox", "Auto-stretch images", {20, 120, 500, 20}, false},
      {"QCheckBox", "Label thumbnails with the file format, at the", {20, 148, 316, 20}, false},
      {"QComboBox", "Top left|Top right|Bottom left|Bottom right", {340, 144, 150, 26}, false},
      {"QLabel", "Brightness", {20, 182, 170, 18}, false},
      {"QComboBox", "Darker|Standard|Brighter", {196, 178, 160, 26}, false},
      {"QLabel", "Color from Bayer data", {20, 214, 170, 18}, false},
      {"QComboBox", "Automatic|Always color|Always mono", {196, 210, 160, 26}, false},
      {"QLabel", kShown.previewHeading, {20, 250, 500, 18}, true},
      {"QCheckBox", "Always use a dark background", {20, 274, 500, 20}, false},
      {"QCheckBox", "Show image details beside the picture", {20, 300, 500, 20}, false},
      {"QPushButton", "Refresh thumbnails", {20, 338, 160, 28}, false},
      {"QPushButton", "Help", {196, 338, 90, 28}, false},
      {"QPushButton", "Apply settings", {380, 338, 140, 28}, false},
      {"QLabel", "", {20, 374, 500, 40}, false},
      // The file managers' size limits, below the settings of the design.
      {"QFrame", "", {20, 424, 500, 1}, false},
      {"QLabel", "File managers' size limits", {20, 434, 500, 18}, true},
      {"QLabel", nullptr, {20, 456, 500, 96}, false},  // the limits: the test below
      {"QPushButton", "Raise the limits", {20, 558, 160, 28}, false},
      {"QLabel", "", {196, 556, 324, 36}, false},
  };
  const QObjectList children = content->children();
  // An assertion that stops the test, because the loop below indexes the children by the table's
  // length.
  ASSERT_EQ(children.size(), static_cast<qsizetype>(std::size(want)));
  for (size_t i = 0; i < std::size(want); ++i) {
    const Control& c = want[i];
    SCOPED_TRACE(testing::Message() << "control " << i << ": " << c.text.toStdString());
    auto* widget = qobject_cast<QWidget*>(children[static_cast<qsizetype>(i)]);
    ASSERT_NE(widget, nullptr);
    // The class name must match exactly. A cast would not tell the separators from the labels,
    // since QLabel derives from QFrame.
    EXPECT_STREQ(widget->metaObject()->className(), c.kind);
    EXPECT_EQ(widget->geometry(), c.frame);
    EXPECT_EQ(widget->font().bold(), c.bold);
    QString text;
    // At most one of these casts succeeds. A separator matches none and keeps a null text, which
    // QString holds equal to the table's empty one.
    if (auto* l = qobject_cast<QLabel*>(widget)) text = l->text();
    if (auto* b = qobject_cast<QAbstractButton*>(widget)) text = b->text();
    if (auto* p = qobject_cast<QComboBox*>(widget)) {
      QStringList items;
      for (int k = 0; k < p->count(); ++k) items << p->itemText(k);
      text = items.join('|');
      EXPECT_FALSE(p->isEditable());
    }
    if (!c.text.isNull()) {
      EXPECT_EQ(text, c.text);
    }
  }
  // The named controls are the ones in the table, in its order.
  EXPECT_EQ(children[4], w->autoStretch());
  EXPECT_EQ(children[5], w->labelFormat());
  EXPECT_EQ(children[6], w->labelCorner());
  EXPECT_EQ(children[8], w->brightness());
  EXPECT_EQ(children[10], w->cfa());
  EXPECT_EQ(children[12], w->previewDark());
  EXPECT_EQ(children[13], w->previewSidebar());
  EXPECT_EQ(children[17], w->prefsResult());
  EXPECT_EQ(children[20], w->sizeLimits());
  EXPECT_EQ(children[21], w->raiseLimitsButton());
  EXPECT_EQ(children[22], w->limitsResult());
  EXPECT_TRUE(w->prefsResult()->wordWrap());
  EXPECT_TRUE(qobject_cast<QLabel*>(children[1])->wordWrap());
  EXPECT_EQ(textColor(qobject_cast<QWidget*>(children[1])), secondary());
  EXPECT_TRUE(textFits(qobject_cast<QLabel*>(children[1]))) << "description cut off";
}

// Texts are set at the design's system font size of 13 points, one point a pixel, and
// each fits its frame: a wrapped text may be set smaller to fit, never larger.
// Each installed file manager's limit and how many of the user's frames it keeps from their
// thumbnails; one click raises them for this user, and nothing is written before it.
TEST(SettingsWindow, SaysTheFileManagersSizeLimitsAndRaisesThemOnTheClick) {
  Window w;
  w.limits.install("dolphin");
  // The sizes fall on different sides of the limits. Above 50 MB there is only the 60 MB file,
  // above 10 MB the same one, and above 1 MB the 3 MB file as well, which gives the counts 1, 1
  // and 2 expected below. The notes are the largest file but no frame, so the total stays 3.
  for (const auto& [name, bytes] :
       std::map<std::string, size_t>{{"home/Astro/m31_001.fits", 3 * 1048576},
                                     {"home/Astro/m31_002.fits", 700000},
                                     {"home/Astro/jupiter.ser", 60 * 1048576},
                                     {"home/notes.txt", 90 * 1048576}}) {
    std::filesystem::create_directories(std::filesystem::path(w.limits.dir / name).parent_path());
    // Writing one byte at the last position gives the file its full size without writing the
    // content before it. The size must be at least 1.
    std::ofstream(w.limits.dir / name).seekp(long(bytes) - 1).put('x');
  }
  w->countFrames();
  // The count ends some time after countFrames returns. qWaitFor keeps the event loop running
  // until it is done, for at most ten seconds, and without a finished count the texts below would
  // mean nothing.
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->framesCounted(); }, 10000));
  EXPECT_EQ(w->sizeLimits()->text().toStdString(),
            "GNOME Files: 50 MB, 1 of your 3 frames is larger and gets no thumbnail\n"
            "Nemo: 1 MB, 2 of your 3 frames are larger and get no thumbnail\n"
            "Caja: 10 MB, 1 of your 3 frames is larger and gets no thumbnail\n"
            "Dolphin: no limit for Skyvane's frames");
  EXPECT_TRUE(textFits(w->sizeLimits()));
  EXPECT_FALSE(std::filesystem::exists(w.limits.dir / "settings.keyfile")) << "written unasked";

  ASSERT_TRUE(w->raiseLimitsButton()->isEnabled());
  // Unlike the count, raising the limits is expected to be complete when click() returns, so the
  // new texts are read without waiting.
  w->raiseLimitsButton()->click();
  EXPECT_EQ(w->sizeLimits()->text().toStdString(),
            "GNOME Files: 1.0 GB, none of your 3 frames is larger\n"
            "Nemo: 1.0 GB, none of your 3 frames is larger\n"
            "Caja: 1.0 GB, none of your 3 frames is larger\n"
            "Dolphin: no limit for Skyvane's frames");
  EXPECT_EQ(w->limitsResult()->text(),
            "Raised to 1.0 GB for you. Restart the file manager to use it.");
  EXPECT_EQ(textColor(w->limitsResult()), secondary());
  EXPECT_FALSE(w->raiseLimitsButton()->isEnabled()) << "nothing left to raise";
}

TEST(SettingsWindow, SetsTextAtTheSystemFontSizeWithinItsFrames) {
  Window w;
  // A long message puts the result label to the same test as the fixed texts; it is empty when the
  // window opens.
  w->setMessage(QStringLiteral("The settings could not be saved to /home/someone/.config/"
                               "org.skyvane.Skyvane.preferences.plist."),
                false);
  const QObjectList children = w->window()->children().front()->children();
  for (QObject* child : children) {
    auto* widget = qobject_cast<QWidget*>(child);
    ASSERT_NE(widget, nullptr);
    // QLabel is itself a QFrame, so the second condition is needed to keep the labels in the
    // check.
    if (qobject_cast<QFrame*>(widget) && !qobject_cast<QLabel*>(widget)) continue;  // the separator
    SCOPED_TRACE(testing::Message() << widget->metaObject()->className() << " at " << widget->y());
    const int pixels = widget->font().pixelSize();
    auto* l = qobject_cast<QLabel*>(widget);
    if (l != nullptr && l->wordWrap()) {
      // Wrapped labels may shrink to fit their frame, but not below 9 pixels, where the text would
      // become hard to read.
      EXPECT_LE(pixels, 13);
      EXPECT_GE(pixels, 9);
      EXPECT_TRUE(textFits(l)) << l->text().toStdString();
      continue;
    }
    EXPECT_EQ(pixels, 13);
    // For a plain label the text's own width counts. For buttons, boxes and pop-ups the size hint
    // is used, as it also includes the indicator, arrow or margins around the text.
    const int needed = l != nullptr ? QFontMetrics(l->font()).horizontalAdvance(l->text())
                                    : widget->sizeHint().width();
    EXPECT_LE(needed, widget->width());
  }
}

TEST(SettingsWindow, CornerPopupFollowsTheLabelBox) {
  Window off;  // no file: the label box starts off
  ASSERT_FALSE(off->labelFormat()->isChecked());
  EXPECT_FALSE(off->labelCorner()->isEnabled());
  clickIndicator(off->labelFormat());
  EXPECT_TRUE(off->labelFormat()->isChecked());
  EXPECT_TRUE(off->labelCorner()->isEnabled());
  clickIndicator(off->labelFormat());
  EXPECT_FALSE(off->labelCorner()->isEnabled());

  // Here the box is on from the file, so the pop-up must be enabled by the launch itself, without
  // a click to trigger it.
  Window on(plistDict("<key>LabelFormat</key><integer>1</integer>"));
  EXPECT_TRUE(on->labelFormat()->isChecked());
  EXPECT_TRUE(on->labelCorner()->isEnabled());
}

TEST(SettingsWindow, ShowsTheStoredSettingsOrTheirDefaults) {
  struct Case {
    const char* what;
    std::string file;
    Preferences shown;
  };
  // The values the first file spells out as numbers: corner 1 is TopRight and brightness 0 is
  // Darker.
  Preferences stored;
  stored.autoStretch = false;
  stored.labelFormat = true;
  stored.labelCorner = LabelCorner::TopRight;
  stored.brightness = Brightness::Darker;
  stored.cfa = 2;
  stored.previewDark = false;
  stored.previewSidebar = false;
  // The second file holds corner 9, brightness -1 and colour mode 5, outside the four corners and
  // the three choices of the other two, so these show their defaults. Its AutoStretch 0 is valid
  // and must survive, which shows that one bad value does not discard the whole file.
  Preferences offAndDefaults;
  offAndDefaults.autoStretch = false;
  const Case cases[] = {
      {"in-range values",
       plistDict(
           "<key>AutoStretch</key><integer>0</integer><key>LabelFormat</key><integer>1</integer>"
           "<key>LabelCorner</key><integer>1</integer><key>PreviewDarkBackground</key><integer>0</"
           "integer>"
           "<key>PreviewSidebar</key><integer>0</integer><key>Brightness</key><integer>0</integer>"
           "<key>CfaMode</key><integer>2</integer>"),
       stored},
      {"out-of-range values",
       plistDict(
           "<key>AutoStretch</key><integer>0</integer><key>LabelCorner</key><integer>9</integer>"
           "<key>Brightness</key><integer>-1</integer><key>CfaMode</key><integer>5</integer>"),
       offAndDefaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Window w(c.file);
    EXPECT_EQ(w->autoStretch()->isChecked(), c.shown.autoStretch);
    EXPECT_EQ(w->labelFormat()->isChecked(), c.shown.labelFormat);
    // A pop-up's index is the stored number itself, so the order of its items is part of the
    // file's format: reordering them would change what saved settings mean.
    EXPECT_EQ(w->labelCorner()->currentIndex(), static_cast<int>(c.shown.labelCorner));
    EXPECT_EQ(w->brightness()->currentIndex(), static_cast<int>(c.shown.brightness));
    EXPECT_EQ(w->cfa()->currentIndex(), c.shown.cfa);
    EXPECT_EQ(w->previewDark()->isChecked(), c.shown.previewDark);
    EXPECT_EQ(w->previewSidebar()->isChecked(), c.shown.previewSidebar);
    EXPECT_EQ(w->labelCorner()->isEnabled(), c.shown.labelFormat);
  }
}

TEST(SettingsWindow, ApplyWritesExactlyTheControlsValues) {
  const QString saved = kShown.saved;
  Window w;
  // A click toggles, so the values wanted below rest on the defaults: auto-stretch and the details
  // start on, the label off.
  clickIndicator(w->autoStretch());
  clickIndicator(w->labelFormat());
  w->labelCorner()->setCurrentIndex(0);
  w->brightness()->setCurrentIndex(2);
  w->cfa()->setCurrentIndex(1);
  clickIndicator(w->previewSidebar());
  w->applyButton()->click();

  Preferences want;
  want.autoStretch = false;
  want.labelFormat = true;
  want.labelCorner = LabelCorner::TopLeft;
  want.brightness = Brightness::Brighter;
  want.cfa = 1;
  want.previewSidebar = false;
  // The whole struct is compared, so the dark background, which was not touched, must have kept
  // its default as well.
  EXPECT_EQ(loadPreferencesFrom(w.prefsPath), want);
  EXPECT_EQ(w->prefsResult()->text(), saved);
  EXPECT_EQ(textColor(w->prefsResult()), secondary());

  // Unchanged controls of a new window rewrite the same values.
  std::filesystem::remove(w.prefsPath);
  // The first window is gone before the file is written anew, so what the next one shows can come
  // only from that file.
  w.delegate.reset();
  savePreferencesTo(w.prefsPath, want);
  w.launch();
  w->applyButton()->click();
  EXPECT_EQ(loadPreferencesFrom(w.prefsPath), want);
  EXPECT_EQ(w->prefsResult()->text(), saved);

  // A pop-up without a selection counts as its first item.
  w->brightness()->setCurrentIndex(-1);
  w->applyButton()->click();
  // An index of -1 is stored as 0, which is Darker, and not as -1, which would be out of range
  // when read back.
  EXPECT_EQ(loadPreferencesFrom(w.prefsPath).brightness, Brightness::Darker);
}

TEST(SettingsWindow, UnwritableFolderShowsTheFailureInRed) {
  TempDir dir;
  // A file where the folder should be stops even a privileged user.
  writeFile(dir / "blocker", "x");
  // The path leads through a regular file, so its folder cannot be made. The long folder name
  // makes the message wrap, which the fit check at the end needs.
  const std::string path =
      dir / "blocker/a folder with a long name/org.skyvane.Skyvane.preferences.plist";
  AppDelegate d(path);
  d.applicationDidFinishLaunching();
  d.applyButton()->click();
  EXPECT_EQ(d.prefsResult()->text(),
            QString::fromStdString("The settings could not be saved to " + path + "."));
  EXPECT_EQ(textColor(d.prefsResult()), kRed);
  EXPECT_TRUE(textFits(d.prefsResult())) << "message cut off";
}

// A copy of the probe in a folder of its own, where the window looks for its cleaner
// and, one folder up, its help page.
struct ProbeCopy : ProgramCopy {
  ProbeCopy() : ProgramCopy(SV_APP_PROBE_PATH, "bin") {}
  std::map<std::string, std::string> run(const char* action) const {
    // The offscreen platform lets the probe show its window on a machine without a display.
    const ProgramRun r =
        runProgram(program, {dir / "prefs.plist", action}, {{"QT_QPA_PLATFORM", "offscreen"}});
    // These are EXPECT and not ASSERT because GoogleTest's fatal assertions return without a
    // value, which a function returning a map does not allow.
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::map<std::string, std::string> lines;
    size_t at = 0;
    // Splits the output into lines and each line at its first '=', so a value may contain further
    // ones: "final=a=b" gives "a=b" for "final". Lines without '=' are skipped, a last line
    // without a newline still counts, and a repeated key keeps its last value.
    while (at < r.out.size()) {
      size_t end = r.out.find('\n', at);
      if (end == std::string::npos) end = r.out.size();
      const std::string line = r.out.substr(at, end - at);
      const size_t eq = line.find('=');
      if (eq != std::string::npos) lines[line.substr(0, eq)] = line.substr(eq + 1);
      at = end + 1;
    }
    return lines;
  }
};

TEST(SettingsWindow, RefreshReportsTheCleanerOutcome) {
  // The probe prints colours as text, so red is compared in the #AARRGGBB form, here #ffff3b30.
  const std::string red = kRed.name(QColor::HexArgb).toStdString();
  struct Case {
    const char* what;
    int cleanerExit;  // -1: no cleaner beside the program
    std::string message;
    bool ok;
  };
  const Case cases[] = {
      {"cleaner succeeds", 0, kShown.cleared.toStdString(), true},
      {"cleaner exits 3", 3, kShown.cleanerFailed.arg(3).toStdString(), false},
      {"no cleaner", -1, kShown.cleanerFailed.arg(-1).toStdString(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeCopy copy;
    // With -1 no cleaner is added, and the window is expected to report that same -1 in place of
    // an exit code.
    if (c.cleanerExit >= 0) copy.addCleaner(c.cleanerExit);
    auto shown = copy.run("refresh");
    // "first" is the message shown while the cleaner is at work, in the ordinary colour whatever
    // comes of it; "final" is the one that replaces it.
    EXPECT_EQ(shown["first"], "Clearing stored thumbnails...");
    EXPECT_EQ(shown["first-color"], shown["secondary-color"]);
    EXPECT_EQ(shown["final"], c.message);
    EXPECT_EQ(shown["final-color"], c.ok ? shown["secondary-color"] : red);
    if (c.cleanerExit >= 0) {
      // The arguments the cleaner received, one to a line. There is nothing to compare when no
      // cleaner was there to run.
      EXPECT_EQ(copy.cleanerArgs(), "-r\ncache\n");
    }
  }
}

TEST(SettingsWindow, HelpOpensTheBundledPageOrSaysItIsMissing) {
  ProbeCopy missing;
  auto shown = missing.run("help");
  EXPECT_EQ(shown["final"], "The help page is missing from this copy of Skyvane.");
  EXPECT_EQ(shown["final-color"], kRed.name(QColor::HexArgb).toStdString());
  // Indexing the map adds an empty value for an absent key, so this holds both when the probe
  // prints an empty "opened" and when it prints none.
  EXPECT_EQ(shown["opened"], "");

  ProbeCopy bundled;
  // The program lies in bin, so the page belongs in share beside that folder, inside the copy's
  // own directory.
  const std::string page = bundled.dir / "share/skyvane/Help/index.html";
  writeFile(page, "<html></html>");
  shown = bundled.run("help");
  // The folder's path is absolute and begins with a slash, so the address has three slashes after
  // "file:".
  EXPECT_EQ(shown["opened"], "file://" + page);
  EXPECT_EQ(shown["final"], "");
}

TEST(SettingsWindow, ClosingTheWindowEndsTheApplication) {
  // Run in a process of its own, since closing the window ends the application, and the tests in
  // this process share theirs.
  ProbeCopy copy;
  auto shown = copy.run("close");
  EXPECT_EQ(shown["closed"], "0");
}

}  // namespace
}  // namespace sv::mac
