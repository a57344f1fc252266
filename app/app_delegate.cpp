/*
 * Builds the settings window from fixed pixel frames and ties its buttons to the preferences,
 * size-limit and cleaner functions. Launch creates the controls, fills them from the preferences
 * file and starts a count of the frames under the root folder; after that, signals drive the work.
 * The count and the cleaner run on the global thread pool and post their results to the
 * application object as queued calls, so widgets are touched only on the GUI thread. The
 * size-limit text is rebuilt whole from fresh readings and the last finished count.
 */
#include "app/app_delegate.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QThreadPool>
#include <QUrl>

#include <cerrno>
#include <cstdlib>

#include "app/window_texts.h"
#include "core/base/version.h"
#include "render/preferences.h"

extern char** environ;

namespace sv::mac {
namespace {

constexpr int kWindowWidth = 540;
// The settings of the design take 432; the file managers' size limits follow below them.
constexpr int kWindowHeight = 600;
// Bounds the directory entries visited, not the frames found, so in a larger tree the count is
// partial.
constexpr size_t kMostEntriesLooked = 200000;  // a home of any size is counted in seconds
const QColor kSystemRed(255, 59, 48);

// Labels and plain frame lines draw with WindowText, so this colors separators as well as text.
void setTextColor(QWidget* w, const QColor& color) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, color);
  p.setColor(QPalette::Text, color);
  w->setPalette(p);
}

QColor secondaryLabelColor() {
  return QApplication::palette().color(QPalette::PlaceholderText);
}

// The system font size of the design, in points; one point is one device-independent pixel.
constexpr int kSystemFontPixels = 13;
// The floor of the shrinking: from 13 there are at most four steps, and a text too long even at 9
// is left at 9.
constexpr int kSmallestWrappedPixels = 9;

// Keeps the application's font family but replaces its size with pixels, so the text stays in
// scale with the fixed frames whatever size the desktop sets.
QFont systemFont(bool bold) {
  QFont f = QApplication::font();
  f.setPixelSize(kSystemFontPixels);
  f.setWeight(bold ? QFont::Bold : QFont::Normal);
  return f;
}

// The frames were laid out for a narrower system font than most desktops have: a wrapped
// text that would overflow its frame is set a pixel smaller at a time instead of being cut off.
void fitWrappedText(QLabel* l) {
  // Each call starts again at the full size, so a short message following a long one is not left
  // small. The label's text and geometry must be set before the call, since both are measured.
  QFont f = systemFont(false);
  const int flags = Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop;
  auto fits = [&](const QFont& font) {
    // The huge height leaves the wrapped text unbounded downwards: the result is the height it
    // needs at the label's width, which is then compared with the height it has.
    return QFontMetrics(font)
               .boundingRect(QRect(0, 0, l->width(), 100000), flags, l->text())
               .height() <= l->height();
  };
  while (f.pixelSize() > kSmallestWrappedPixels && !fits(f)) f.setPixelSize(f.pixelSize() - 1);
  l->setFont(f);
}

QPushButton* button(const QString& title, const QRect& frame, QWidget* in) {
  auto* b = new QPushButton(title, in);
  b->setFont(systemFont(false));
  b->setGeometry(frame);
  return b;
}

}  // namespace

QLabel* label(const QString& text, const QRect& frame, bool bold, QWidget* in) {
  auto* l = new QLabel(text, in);
  l->setFont(systemFont(bold));
  l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  l->setGeometry(frame);
  return l;
}

QLabel* wrapping(const QString& text, const QRect& frame, QWidget* in) {
  auto* l = new QLabel(text, in);
  l->setWordWrap(true);
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  l->setGeometry(frame);
  fitWrappedText(l);
  return l;
}

QWidget* separatorAt(int y, QWidget* in) {
  auto* line = new QFrame(in);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setLineWidth(1);
  setTextColor(line, QApplication::palette().color(QPalette::Mid));
  // A margin of 20 on both sides of the 540 wide window leaves 500.
  line->setGeometry(20, y, 500, 1);
  return line;
}

QCheckBox* check(const QString& title, const QRect& frame, QWidget* in) {
  auto* c = new QCheckBox(title, in);
  c->setFont(systemFont(false));
  c->setGeometry(frame);
  return c;
}

QComboBox* popup(const QStringList& items, const QRect& frame, QWidget* in) {
  auto* p = new QComboBox(in);
  p->setFont(systemFont(false));
  p->setEditable(false);
  p->addItems(items);
  p->setGeometry(frame);
  return p;
}

AppDelegate::AppDelegate(std::string prefsPath)
    : prefsPath_(prefsPath.empty() ? preferencesPath() : std::move(prefsPath)),
      limitPlaces_(LimitPlaces::fromEnvironment()) {
  // Without HOME the root stays empty, and countFrames then reports no frames without scanning
  // anything.
  if (const char* home = std::getenv("HOME")) framesRoot_ = home;
}

// Only stores the values: a count already started keeps the root it copied, so call this before
// launch.
void AppDelegate::setSizeLimitPlaces(LimitPlaces places, std::string framesRoot) {
  limitPlaces_ = std::move(places);
  framesRoot_ = std::move(framesRoot);
}

// The window has no parent widget, so the delegate owns it; deleting it also deletes the controls
// inside.
AppDelegate::~AppDelegate() {
  delete window_;
}

void AppDelegate::applicationDidFinishLaunching() {
  // A second call keeps the existing window and its controls.
  if (window_ != nullptr) return;
  // Titled, closable and miniaturizable, but not resizable.
  window_ = new QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                     Qt::WindowMinimizeButtonHint);
  window_->setWindowTitle(QStringLiteral("Skyvane"));
  window_->setFixedSize(kWindowWidth, kWindowHeight);
  auto* content = new SVFlippedView(window_);
  content->setFont(systemFont(false));
  content->setGeometry(0, 0, kWindowWidth, kWindowHeight);

  label(QStringLiteral("Skyvane %1").arg(QLatin1String(sv::kVersion)), QRect(20, 16, 500, 20), true,
        content);
  QLabel* about = wrapping(QString::fromUtf8(kWindowTexts.about), QRect(20, 40, 500, 34), content);
  setTextColor(about, secondaryLabelColor());
  separatorAt(84, content);
  label(QStringLiteral("Thumbnails"), QRect(20, 94, 500, 18), true, content);
  autoStretch_ = check(QStringLiteral("Auto-stretch images"), QRect(20, 120, 500, 20), content);
  labelFormat_ = check(QStringLiteral("Label thumbnails with the file format, at the"),
                       QRect(20, 148, 316, 20), content);
  QObject::connect(labelFormat_, &QCheckBox::toggled, this, [this] { labelFormatChanged(); });
  // The order of the items is part of the data: the index is cast to LabelCorner and back, so a
  // reordered list would change the meaning of saved settings. The same holds for Brightness, and
  // for cfa, which is stored as the index itself.
  labelCorner_ = popup({QStringLiteral("Top left"), QStringLiteral("Top right"),
                        QStringLiteral("Bottom left"), QStringLiteral("Bottom right")},
                       QRect(340, 144, 150, 26), content);
  label(QStringLiteral("Brightness"), QRect(20, 182, 170, 18), false, content);
  brightness_ =
      popup({QStringLiteral("Darker"), QStringLiteral("Standard"), QStringLiteral("Brighter")},
            QRect(196, 178, 160, 26), content);
  label(QStringLiteral("Color from Bayer data"), QRect(20, 214, 170, 18), false, content);
  cfa_ = popup(
      {QStringLiteral("Automatic"), QStringLiteral("Always color"), QStringLiteral("Always mono")},
      QRect(196, 210, 160, 26), content);
  label(QString::fromUtf8(kWindowTexts.previewHeading), QRect(20, 250, 500, 18), true, content);
  previewDark_ =
      check(QStringLiteral("Always use a dark background"), QRect(20, 274, 500, 20), content);
  previewSidebar_ = check(QStringLiteral("Show image details beside the picture"),
                          QRect(20, 300, 500, 20), content);
  refresh_ = button(QStringLiteral("Refresh thumbnails"), QRect(20, 338, 160, 28), content);
  QObject::connect(refresh_, &QPushButton::clicked, this, [this] { refreshClicked(); });
  help_ = button(QStringLiteral("Help"), QRect(196, 338, 90, 28), content);
  QObject::connect(help_, &QPushButton::clicked, this, [this] { helpClicked(); });
  apply_ = button(QStringLiteral("Apply settings"), QRect(380, 338, 140, 28), content);
  QObject::connect(apply_, &QPushButton::clicked, this, [this] { applySettingsClicked(); });
  prefsResult_ = wrapping(QString(), QRect(20, 374, 500, 40), content);

  separatorAt(424, content);
  label(QStringLiteral("File managers' size limits"), QRect(20, 434, 500, 18), true, content);
  sizeLimits_ = wrapping(QString(), QRect(20, 456, 500, 96), content);
  raiseLimits_ = button(QStringLiteral("Raise the limits"), QRect(20, 558, 160, 28), content);
  QObject::connect(raiseLimits_, &QPushButton::clicked, this, [this] { raiseLimitsClicked(); });
  limitsResult_ = wrapping(QString(), QRect(196, 556, 324, 36), content);

  // Both calls use the controls without checking each one, so they come after the last control is
  // made.
  loadPreferencesIntoControls();
  countFrames();

  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // For an available area of 1920 by 1080 at the origin, the center is (959, 539) and the window
    // goes to (689, 239).
    window_->move(area.center() - QPoint(kWindowWidth / 2, kWindowHeight / 2));
  }
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void AppDelegate::loadPreferencesIntoControls() {
  const Preferences prefs = loadPreferencesFrom(prefsPath_);
  autoStretch_->setChecked(prefs.autoStretch);
  labelFormat_->setChecked(prefs.labelFormat);
  labelCorner_->setCurrentIndex(static_cast<int>(prefs.labelCorner));
  brightness_->setCurrentIndex(static_cast<int>(prefs.brightness));
  cfa_->setCurrentIndex(prefs.cfa);
  previewDark_->setChecked(prefs.previewDark);
  previewSidebar_->setChecked(prefs.previewSidebar);
  // setChecked emits toggled only when the state changes. With labelFormat false on a fresh,
  // unchecked box nothing is emitted, so the popup has to be disabled here.
  labelFormatChanged();
}

void AppDelegate::labelFormatChanged() {
  labelCorner_->setEnabled(labelFormat_->isChecked());
}

void AppDelegate::applySettingsClicked() {
  // No selection counts as the first item.
  auto index = [](const QComboBox* p) { return p->currentIndex() < 0 ? 0 : p->currentIndex(); };
  // The settings are built anew from the controls, not from the file: a field added to Preferences
  // without a line here would be saved with its default.
  Preferences prefs;
  prefs.autoStretch = autoStretch_->checkState() == Qt::Checked;
  prefs.labelFormat = labelFormat_->checkState() == Qt::Checked;
  prefs.labelCorner = static_cast<LabelCorner>(index(labelCorner_));
  prefs.brightness = static_cast<Brightness>(index(brightness_));
  prefs.cfa = index(cfa_);
  prefs.previewDark = previewDark_->checkState() == Qt::Checked;
  prefs.previewSidebar = previewSidebar_->checkState() == Qt::Checked;
  if (savePreferencesTo(prefsPath_, prefs)) {
    setMessage(QString::fromUtf8(kWindowTexts.saved), true);
  } else {
    setMessage(QStringLiteral("The settings could not be saved to %1.")
                   .arg(QString::fromStdString(prefsPath_)),
               false);
  }
}

void AppDelegate::refreshClicked() {
  setMessage(QStringLiteral("Clearing stored thumbnails..."), true);
  const QString program = cleanerProgramPath();
  // The result comes back through the application object, so a window closed
  // meanwhile is never touched from the pool thread.
  QPointer<AppDelegate> self(this);
  // runCleaner blocks until the child ends, which would freeze the window if it ran on the GUI
  // thread.
  QThreadPool::globalInstance()->start([program, self] {
    const int status = runCleaner(program);
    QMetaObject::invokeMethod(
        qApp,
        [self, status] {
          if (self) self->showCleanerStatus(status);
        },
        Qt::QueuedConnection);
  });
}

void AppDelegate::showCleanerStatus(int status) {
  // The result label does not exist before launch.
  if (prefsResult_ == nullptr) return;
  if (status == 0) {
    setMessage(QString::fromUtf8(kWindowTexts.cleared), true);
  } else {
    setMessage(QString::fromUtf8(kWindowTexts.cleanerFailed).arg(status), false);
  }
}

void AppDelegate::countFrames() {
  // Reset before the first display, so that the lines say the count is running and the raise
  // button is disabled until the new sizes arrive.
  framesCounted_ = false;
  showSizeLimits();
  QPointer<AppDelegate> self(this);
  const std::string root = framesRoot_;
  // Only the latest count is shown: an earlier one may finish after it.
  const uint64_t count = ++framesCount_;
  QThreadPool::globalInstance()->start([root, self, count] {
    std::vector<uint64_t> sizes =
        root.empty() ? std::vector<uint64_t>() : frameSizes(root, kMostEntriesLooked);
    QMetaObject::invokeMethod(
        qApp,
        [self, count, sizes = std::move(sizes)] {
          // The pointer is tested first, since the counter is read through it.
          if (!self || count != self->framesCount_) return;
          self->frameSizes_ = sizes;
          self->framesCounted_ = true;
          self->showSizeLimits();
        },
        Qt::QueuedConnection);
  });
}

void AppDelegate::showSizeLimits() {
  if (sizeLimits_ == nullptr) return;
  QStringList lines;
  bool belowNeed = false;
  // At least 1024 MiB, even with small frames or none. With a largest frame of 50 MiB and a limit
  // of 100 MiB, the line says that no frame is larger, yet the limit is below the need and the
  // button is enabled.
  const uint64_t need = limitFor(frameSizes_);
  const int frames = static_cast<int>(frameSizes_.size());
  for (const SizeLimit& l : readSizeLimits(limitPlaces_)) {
    if (!l.installed) continue;
    QString line = QString::fromUtf8(l.name) + QStringLiteral(": ");
    if (!l.applies) {
      lines << line + QStringLiteral("no limit for Skyvane's frames");
      continue;
    }
    line += QString::fromStdString(limitText(l.bytes));
    if (l.bytes != 0 && l.bytes < need) belowNeed = true;
    if (l.bytes == 0) {
      // Nothing to count against.
    } else if (!framesCounted_) {
      // Until the count is done, frameSizes_ is empty or holds the previous count, so no number is
      // given.
      line += QStringLiteral(" (counting your frames...)");
    } else if (const size_t over = framesOverLimit(frameSizes_, l); over > 0) {
      line += (over == 1 ? QStringLiteral(", %1 of your %2 frames is larger and gets no thumbnail")
                         : QStringLiteral(", %1 of your %2 frames are larger and get no thumbnail"))
                  .arg(over)
                  .arg(frames);
    } else if (frames > 0) {
      line += QStringLiteral(", none of your %1 frames is larger").arg(frames);
    }
    lines << line;
  }
  if (lines.isEmpty()) lines << QStringLiteral("No file manager with a size limit is installed.");
  sizeLimits_->setText(lines.join(QLatin1Char('\n')));
  fitWrappedText(sizeLimits_);
  // Before the count ends, the need would come from stale or empty sizes.
  raiseLimits_->setEnabled(framesCounted_ && belowNeed);
}

void AppDelegate::raiseLimitsClicked() {
  const uint64_t need = limitFor(frameSizes_);
  std::string why;
  const bool ok = raiseSizeLimits(limitPlaces_, need, why);
  // Read again even after a failure, because raiseSizeLimits carries on past one that fails and
  // others may have changed.
  showSizeLimits();
  limitsResult_->setText(
      ok ? QStringLiteral("Raised to %1 for you. Restart the file manager to use it.")
               .arg(QString::fromStdString(limitText(need)))
         : QStringLiteral("The limits could not all be raised: %1")
               .arg(QString::fromStdString(why)));
  fitWrappedText(limitsResult_);
  setTextColor(limitsResult_, ok ? secondaryLabelColor() : kSystemRed);
}

void AppDelegate::helpClicked() {
  const QFileInfo page(helpPagePath());
  if (!page.isFile()) {
    setMessage(QStringLiteral("The help page is missing from this copy of Skyvane."), false);
    return;
  }
  QDesktopServices::openUrl(QUrl::fromLocalFile(page.absoluteFilePath()));
}

void AppDelegate::setMessage(const QString& text, bool ok) {
  // The text goes in first, as the fitting measures what the label holds.
  prefsResult_->setText(text);
  fitWrappedText(prefsResult_);
  setTextColor(prefsResult_, ok ? secondaryLabelColor() : kSystemRed);
}

int runSettingsApplication(AppDelegate& delegate) {
  // Set before the loop starts, so that closing the window ends exec.
  QApplication::setQuitOnLastWindowClosed(
      delegate.applicationShouldTerminateAfterLastWindowClosed());
  delegate.applicationDidFinishLaunching();
  return QApplication::exec();
}

QString cleanerProgramPath() {
  return QCoreApplication::applicationDirPath() + QStringLiteral("/skyvane-qlmanage");
}

QString helpPagePath() {
  // An executable in /usr/bin gives /usr/share/skyvane/Help/index.html.
  return QDir::cleanPath(QCoreApplication::applicationDirPath() +
                         QStringLiteral("/../share/skyvane/Help/index.html"));
}

int runCleaner(const QString& program) {
  const QByteArray path = QFile::encodeName(program);
  // argv takes pointers to non-const char, so the arguments are writable arrays, not string
  // literals.
  char arg0[] = "skyvane-qlmanage";
  char arg1[] = "-r";
  char arg2[] = "cache";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  // These opens happen in the child only; the application's own output is unaffected.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, path.constData(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number directly, and without a child there is nothing to wait
  // for.
  if (spawned != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal handled during the wait is no failure: waiting again still collects the child's
    // status.
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return -1;
}

}  // namespace sv::mac
