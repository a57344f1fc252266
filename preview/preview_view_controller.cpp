/*
 * Shows a file as a picture with a details sidebar, as a text listing or as a plain message. A
 * request runs the decoder on a pool thread and posts the answer to the main thread, where the
 * widgets and the shown state are touched; star measures follow by the same route, tagged with the
 * request's number so that late ones are dropped. Visibility is set first and relayout() then
 * places what is not hidden. Rings are drawn on a copy of the kept picture and redrawn when its
 * shown size changes enough.
 */
#include "preview/preview_view_controller.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QKeySequence>
#include <QLabel>
#include <QMetaObject>
#include <QPalette>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStringDecoder>
#include <QThread>
#include <QThreadPool>
#include <QVBoxLayout>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "decoder/decoder_client.h"
#include "measure_store/measure_store.h"
#include "preview/preview_measures.h"
#include "preview/sidebar_rows.h"
#include "render/star_circles.h"

namespace sv::mac {

namespace {

constexpr double kSidebarMinWidth = 90;
constexpr double kSidebarMaxWidth = 220;
constexpr double kSidebarMinViewWidth = 484;  // narrower views leave the picture the room
constexpr double kMessageMaxWidth = 440;
constexpr int kGroupGap = 14;  // between the details and the Measures group
// The rings as the eye sees them, in points: thin enough to leave the stars visible, large
// enough to be seen round the smallest star.
constexpr double kRingWidthPt = 1.5;
constexpr double kRingMinRadiusPt = 5.0;

// Takes 0 for black to 1 for white: 0.11 gives about 28 of 255 in each channel.
QColor grey(double white) {
  return QColor::fromRgbF(float(white), float(white), float(white), 1.0f);
}

// Sizes are in points, and a point is one device-independent pixel.
QFont systemFont(int points, QFont::Weight weight = QFont::Normal) {
  QFont font = QApplication::font();
  font.setPixelSize(points);
  font.setWeight(weight);
  return font;
}

QFont monospacedSystemFont(int points) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPixelSize(points);
  font.setWeight(QFont::Normal);
  return font;
}

// Sets both roles because labels and check boxes paint with WindowText while text edits paint with
// Text.
void setTextColor(QWidget* w, const QColor& color) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, color);
  p.setColor(QPalette::Text, color);
  w->setPalette(p);
}

// A child widget does not paint its Window colour by itself; without the auto-fill the palette
// change would not show.
void setBackground(QWidget* w, const QColor& color) {
  QPalette p = w->palette();
  p.setColor(QPalette::Window, color);
  w->setPalette(p);
  w->setAutoFillBackground(true);
}

// Thin scrollers that take little room from the text beside them.
void styleScroller(QScrollBar* bar, const QColor& knob) {
  bar->setStyleSheet(
      QStringLiteral("QScrollBar:vertical { width: 8px; background: transparent; margin: 0; }"
                     "QScrollBar:horizontal { height: 8px; background: transparent; margin: 0; }"
                     "QScrollBar::handle { background: %1; border-radius: 3px; margin: 1px;"
                     " min-height: 24px; min-width: 24px; }"
                     "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }"
                     "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }")
          .arg(knob.name()));
}

// Plain text is forced because QLabel otherwise guesses the format, and text from a file that
// looks like markup would be rendered as such.
QLabel* makeLabel(QWidget* parent, bool wrapping) {
  auto* label = new QLabel(parent);
  label->setWordWrap(wrapping);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// Valid UTF-8 decoded, else empty.
QString utf8OrEmpty(const std::string& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // The decoder converts only when its result becomes a QString, so the type must be spelled out
  // here: with auto, hasError() would be asked before anything was decoded.
  QString text = decoder(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
  if (decoder.hasError()) return QString();
  return text;
}

// The decoder's arguments: the settings that change the picture.
std::vector<std::string> previewArgs(const Preferences& prefs) {
  // Out-of-range settings are pulled to the nearest end, so a cfa of 5 is passed as "2" and a
  // negative one as "0".
  return {"preview", prefs.autoStretch ? "1" : "0",
          std::to_string(std::clamp(static_cast<int32_t>(prefs.brightness), 0, 2)),
          std::to_string(std::clamp(prefs.cfa, 0, 2))};
}

// The file for the decoder: a regular file, opened without blocking on a FIFO. -1 with
// errno set.
int openForDecoder(const std::string& path) {
  // The caller owns the descriptor and closes it. The type is checked on the open descriptor, not
  // on the path, so the file checked is the file the decoder gets.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // If fstat itself failed, st is still zeroed and the reason comes out as EINVAL. It is kept in
    // a variable because close() may overwrite errno.
    const int why = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd);
    errno = why;
    return -1;
  }
  return fd;
}

QString fromUtf8(const std::string& text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The part of the root that is really on screen, as a host may clip it. Before the view is shown,
// or when a point or less is left in either direction, the full bounds stand in, so the layout
// never works with a sliver.
Frame visibleBounds(const QWidget* root) {
  const double width = root->width(), height = root->height();
  Frame r{0, 0, width, height};
  if (root->isVisible()) {
    const QRect visible = root->visibleRegion().boundingRect();
    if (!visible.isEmpty()) {
      const Frame v = fromQtGeometry(visible, height);
      const double x0 = std::max(r.x, v.x), y0 = std::max(r.y, v.y);
      const double x1 = std::min(r.x + r.width, v.x + v.width);
      const double y1 = std::min(r.y + r.height, v.y + v.height);
      if (x1 - x0 > 1 && y1 - y0 > 1) r = Frame{x0, y0, x1 - x0, y1 - y0};
    }
  }
  return r;
}

// The task's last reference to the controller goes on the main thread, as every other.
void letGoOnMainThread(QObject* context, std::shared_ptr<SkyvanePreviewViewController> self) {
  // The empty lambda exists only to own the reference: it is released when the queued call is
  // destroyed on the context's thread, not where the worker ends.
  QMetaObject::invokeMethod(
      context, [self = std::move(self)] {}, Qt::QueuedConnection);
}

}  // namespace

// What the decoder answered, carried to the main thread.
struct SkyvanePreviewViewController::Answer {
  // Filled by the worker, then handed over whole by the queued call, so it needs no lock. The path
  // and the store path travel along because the stars may be asked for later, when the request's
  // own variables are gone.
  hosts::DecoderAnswer decoded;
  bool ok = false;
  QImage picture;
  uint64_t request = 0;
  std::string path;
  std::string storePath;
  bool wantStars = false;  // the request measures the stars even when the store knows the file
};

// The way to make a controller: requests take their owning reference from self_, which only this
// function sets. self_ is a weak reference, so the controller does not keep itself alive.
std::shared_ptr<SkyvanePreviewViewController> SkyvanePreviewViewController::create(
    std::string decoder) {
  // Widgets die on the main thread only, even if a stray last reference goes elsewhere.
  std::shared_ptr<SkyvanePreviewViewController> controller(
      new SkyvanePreviewViewController(std::move(decoder)), [](SkyvanePreviewViewController* c) {
        if (QThread::currentThread() == c->thread())
          delete c;
        else
          c->deleteLater();
      });
  controller->self_ = controller;
  return controller;
}

SkyvanePreviewViewController::SkyvanePreviewViewController(std::string decoder)
    : prefsSource_(loadPreferences), decoder_(std::move(decoder)) {}

SkyvanePreviewViewController::~SkyvanePreviewViewController() {
  // The root may outlive this object when a host has taken it as a child, so it must stop calling
  // back here first. Without a parent nobody else would delete it.
  if (root_) {
    root_->setLayoutTarget(nullptr);
    if (!root_->parentWidget()) delete root_.data();
  }
}

// Builds the widgets on first use, so code that touches them calls this first or checks root_.
QWidget* SkyvanePreviewViewController::view() {
  if (!root_) loadView();
  return root_;
}

// Builds all the widgets for all modes once, with everything but the picture view hidden; later
// calls only fill, show and hide them. Widgets made without a parent are adopted by the layout or
// scroll area they are added to.
void SkyvanePreviewViewController::loadView() {
  auto* root = new SVPreviewRootView();
  root->resize(800, 600);
  setBackground(root, grey(0.11));

  imageView_ = new SVImageView(root);

  // The details scroll when a short window cannot hold them all.
  sidebarFrame_ = new QScrollArea(root);
  sidebarFrame_->setFrameShape(QFrame::NoFrame);
  sidebarFrame_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  sidebarFrame_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The column takes the frame's width, so long lines wrap in it instead of running out of sight;
  // that is why no horizontal bar is needed.
  sidebarFrame_->setWidgetResizable(true);
  // The viewport and the column leave their background unpainted so that the root's colour shows
  // through in both appearances.
  sidebarFrame_->viewport()->setAutoFillBackground(false);
  auto* column = new QWidget();
  column->setAutoFillBackground(false);
  auto* stack = new QVBoxLayout(column);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);
  // First the picture's star measures with the star rings' switch, where a short window
  // still shows them; the file's details under them.
  measuresGroup_ = new QWidget(column);
  auto* group = new QVBoxLayout(measuresGroup_);
  group->setContentsMargins(0, 0, 0, 0);
  group->setSpacing(0);
  measuresHeading_ = makeLabel(measuresGroup_, false);
  measuresHeading_->setText(QStringLiteral("Measures"));
  measuresHeading_->setFont(systemFont(12, QFont::DemiBold));
  group->addWidget(measuresHeading_);
  group->addSpacing(4);
  measuresText_ = new SVWrappingLabel();
  measuresText_->setFont(monospacedSystemFont(11));
  measuresText_->setAutoFillBackground(false);
  group->addWidget(measuresText_);
  starToggle_ = new QCheckBox(QStringLiteral("Circle stars (S)"), measuresGroup_);
  starToggle_->setFont(systemFont(11));
  starToggle_->setFocusPolicy(Qt::NoFocus);  // the key S works wherever the focus is
  starToggle_->setToolTip(QStringLiteral("Circle the stars the measures counted (S)"));
  QObject::connect(starToggle_, &QCheckBox::toggled, this, [this](bool on) { setCircleStars(on); });
  group->addSpacing(4);
  group->addWidget(starToggle_);
  group->addSpacing(kGroupGap);
  stack->addWidget(measuresGroup_);
  measuresGroup_->hide();
  sidebar_ = new SVWrappingLabel();
  sidebar_->setFont(monospacedSystemFont(11));
  sidebar_->setAutoFillBackground(false);
  setTextColor(sidebar_, grey(0.82));
  stack->addWidget(sidebar_);
  // Takes up the spare height, keeping the groups at the top of a tall window.
  stack->addStretch(1);
  sidebarFrame_->setWidget(column);
  sidebarFrame_->hide();

  message_ = makeLabel(root, true);
  message_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  message_->setFont(systemFont(14));
  setTextColor(message_, grey(0.82));
  message_->hide();

  xpsmHeadline_ = new SVLineLabel(root);
  xpsmHeadline_->setFont(systemFont(13, QFont::DemiBold));
  xpsmProcesses_ = new SVLineLabel(root);
  xpsmProcesses_->setFont(systemFont(12));
  xpsmFootnote_ = new SVLineLabel(root);
  xpsmFootnote_->setFont(systemFont(12));
  for (QLabel* label : std::initializer_list<QLabel*>{xpsmHeadline_, xpsmProcesses_, xpsmFootnote_})
    label->hide();

  xpsmRule_ = new QWidget(root);
  xpsmRule_->setAutoFillBackground(true);
  xpsmRule_->hide();

  xpsmText_ = new QPlainTextEdit(root);
  xpsmText_->setGeometry(0, 0, 400, 300);
  xpsmText_->setReadOnly(true);
  xpsmText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // Selectable but not editable: no blinking caret in a listing nobody types into.
  xpsmText_->setCursorWidth(0);
  xpsmText_->setFrameShape(QFrame::NoFrame);
  xpsmText_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  xpsmText_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  xpsmText_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  xpsmText_->setFont(monospacedSystemFont(11));
  xpsmText_->document()->setDocumentMargin(0);
  xpsmText_->setContentsMargins(0, 2, 0, 2);  // the text inset
  {
    QPalette p = xpsmText_->palette();
    // The text edit would otherwise fill itself with the palette's base colour and stand out as a
    // box on the root's background.
    p.setColor(QPalette::Base, Qt::transparent);
    xpsmText_->setPalette(p);
    xpsmText_->viewport()->setAutoFillBackground(false);
  }
  xpsmText_->hide();

  starKey_ = new QShortcut(QKeySequence(Qt::Key_S), root);
  starKey_->setContext(Qt::WindowShortcut);
  starKey_->setEnabled(false);  // a picture's: a listing keeps its keys
  QObject::connect(starKey_, &QShortcut::activated, this,
                   [this] { setCircleStars(!circleStars_); });

  // The layout target and root_ come last: relayout() does nothing while root_ is null, and it
  // needs the widgets made above.
  root->setLayoutTarget(this);
  root_ = root;
  relayout();
}

// Places one mode and returns: a visible message wins over a listing, and a listing over a
// picture. Frames count y upwards from the bottom edge, and place() turns them into Qt's downward
// geometry. The tests use isHidden(), which tells what was asked for even while the window itself
// is not yet shown; isVisible() would be false then.
void SkyvanePreviewViewController::relayout() {
  if (!root_) return;
  const double boundsHeight = root_->height();
  const Frame r = visibleBounds(root_);
  auto place = [boundsHeight](QWidget* w, const Frame& f) {
    w->setGeometry(toQtGeometry(f, boundsHeight));
  };

  if (!message_->isHidden()) {
    const double w = std::max(1.0, std::min(r.width - 40, kMessageMaxWidth));
    int needed = message_->heightForWidth(int(w));
    // heightForWidth() answers a negative number when the label has no height that depends on its
    // width.
    if (needed < 0) needed = message_->sizeHint().height();
    const double h = needed;
    place(message_, Frame{r.x + (r.width - w) / 2, r.y + std::max(0.0, (r.height - h) / 2), w, h});
    return;
  }

  if (xpsmMode_) {
    const double column = std::max(1.0, r.width - 20);
    // Stacks the labels downwards from the top edge. In a view 600 high with a headline 16 high,
    // the headline sits at y 574 and top moves to 572; hidden labels take no room.
    double top = r.y + r.height - 10;
    for (QLabel* label :
         std::initializer_list<QLabel*>{xpsmHeadline_, xpsmProcesses_, xpsmFootnote_}) {
      if (label->isHidden()) continue;
      const double h = std::ceil(double(label->sizeHint().height()));
      place(label, Frame{r.x + 10, top - h, column, h});
      top -= h + 2;
    }
    place(xpsmRule_, Frame{r.x + 10, top - 4, column, 1});
    // The text fills what is left, 6 below the rule and 10 above the bottom edge. With top at 572
    // in that view it is 552 high; the floor of 1 keeps a very short window from giving a negative
    // height.
    place(xpsmText_, Frame{r.x + 10, r.y + 10, column, std::max(1.0, (top - 4) - 6 - (r.y + 10))});
    return;
  }

  if (sidebarFrame_->isHidden()) {
    place(imageView_,
          Frame{r.x + 8, r.y + 8, std::max(1.0, r.width - 16), std::max(1.0, r.height - 16)});
    return;
  }
  double s = 12;
  // The sidebar is as wide as its widest line plus 12, within the limits, but at most a third of
  // the view. In a view 600 wide, content of 150.4 gives 163: the picture gets 413, from 8 to 421,
  // and the sidebar starts at 429. The third is applied last, so it can go below the minimum
  // width.
  if (const double content = sidebarContentWidth(); content > 0) s = std::ceil(content) + 12;
  s = std::clamp(s, kSidebarMinWidth, kSidebarMaxWidth);
  s = std::min(s, std::floor(r.width / 3));
  place(imageView_, Frame{r.x + 8, r.y + 8, std::max(1.0, r.width - 16 - (s + 8)),
                          std::max(1.0, r.height - 16)});
  place(sidebarFrame_, Frame{r.x + r.width - s - 8, r.y + 8, s, r.height - 16});
  // Rings drawn for another size of the picture would look too thick or too thin now.
  if (circleStars_ && starsKnown_ && !picture_.isNull()) {
    const QRect shown = imageView_->imageRect();
    const double scale = shown.isEmpty() ? 1.0 : double(picture_.width()) / shown.width();
    // Small resizes keep the drawn rings: at a ring scale of 5 they are redrawn only above 5.5 or
    // below 4.5. A ring scale of 0 means none are drawn yet, and then any scale passes the test.
    if (std::fabs(scale - ringScale_) > 0.1 * ringScale_) refreshPicture();
  }
}

// The measures count only while their group is shown, so the sidebar can widen when they arrive;
// showMeasures() ends with a relayout for that reason.
double SkyvanePreviewViewController::sidebarContentWidth() const {
  double widest = sidebar_->text().isEmpty() ? 0 : widestLine(sidebar_->text(), sidebar_->font());
  if (!measuresGroup_->isHidden()) {
    widest = std::max(widest, widestLine(measuresHeading_->text(), measuresHeading_->font()));
    widest = std::max(widest, widestLine(measuresText_->text(), measuresText_->font()));
    widest = std::max(widest, double(starToggle_->sizeHint().width()));
  }
  return widest;
}

// Runs for each request once the preferences are read. The dark look uses fixed greys; otherwise
// the colours come from the application's palette as it is at that moment.
void SkyvanePreviewViewController::applyAppearance() {
  if (!root_) return;
  const bool dark = prefs_.previewDark;
  const QPalette system = QApplication::palette();
  const QColor label = dark ? grey(0.82) : system.color(QPalette::WindowText);
  const QColor secondary = dark ? grey(0.47) : system.color(QPalette::PlaceholderText);

  setBackground(root_, dark ? grey(0.11) : system.color(QPalette::Window));
  for (QLabel* w : std::initializer_list<QLabel*>{sidebar_, message_, xpsmHeadline_, xpsmProcesses_,
                                                  measuresHeading_, measuresText_})
    setTextColor(w, label);
  setTextColor(starToggle_, label);
  setTextColor(xpsmFootnote_, secondary);
  // Labels in the secondary colour, as the desktop's property pages set them apart.
  sidebar_->setLabelColor(secondary);
  measuresText_->setLabelColor(secondary);
  setTextColor(xpsmText_, label);
  setBackground(xpsmRule_, dark ? grey(0.47) : system.color(QPalette::Mid));

  // A light scroller knob on the dark background; the palette's otherwise.
  const QColor knob = dark ? grey(0.6) : system.color(QPalette::Mid);
  for (QScrollBar* bar : {xpsmText_->verticalScrollBar(), xpsmText_->horizontalScrollBar(),
                          sidebarFrame_->verticalScrollBar()})
    styleScroller(bar, knob);
}

void SkyvanePreviewViewController::setXpsmVisible(bool visible) {
  // The mode is noted even before the widgets exist, since relayout() chooses by it.
  xpsmMode_ = visible;
  if (!root_) return;
  xpsmHeadline_->setHidden(!visible);
  xpsmProcesses_->setHidden(!visible);
  xpsmRule_->setHidden(!visible);
  xpsmText_->setHidden(!visible);
  // The footnote's text must therefore be set before the listing is made visible, as showXpsm()
  // does.
  xpsmFootnote_->setHidden(!visible || xpsmFootnote_->text().isEmpty());
}

void SkyvanePreviewViewController::showMessage(const QString& text) {
  view();
  // Done first so that measures still on their way for the earlier picture find no matching
  // request and cannot bring its group back.
  forgetPicture();
  setXpsmVisible(false);
  message_->setText(text);
  message_->show();
  imageView_->hide();
  sidebarFrame_->hide();
  relayout();
}

// Bytes that are not valid UTF-8 are treated in two ways: a headline, process line or footnote
// becomes empty, while the body is read again as Latin-1, which has a character for each byte, so
// the listing is still shown.
void SkyvanePreviewViewController::showXpsm(const XpsmPreview& preview) {
  view();
  forgetPicture();
  message_->hide();
  imageView_->hide();
  sidebarFrame_->hide();

  xpsmHeadline_->setText(utf8OrEmpty(preview.headline));
  xpsmProcesses_->setText(utf8OrEmpty(preview.processes));
  xpsmFootnote_->setText(utf8OrEmpty(preview.footnote));

  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString body = utf8(QByteArrayView(preview.text.data(), qsizetype(preview.text.size())));
  if (utf8.hasError())
    body = QString::fromLatin1(preview.text.data(), qsizetype(preview.text.size()));
  xpsmText_->setPlainText(body);

  if (preview.wrapLines) {
    xpsmText_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    xpsmText_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  } else {
    // Unwrapped lines can be wider than the view, so the horizontal bar is allowed only in this
    // mode.
    xpsmText_->setLineWrapMode(QPlainTextEdit::NoWrap);
    xpsmText_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  }

  // The widget is reused, so each listing is put back to its start and left edge whatever was
  // scrolled before.
  xpsmText_->moveCursor(QTextCursor::Start);
  xpsmText_->verticalScrollBar()->setValue(0);
  xpsmText_->horizontalScrollBar()->setValue(0);
  setXpsmVisible(true);
  relayout();
}

void SkyvanePreviewViewController::viewWillDisappear() {
  // The worker looks at this flag between its steps, and the decoder call gets it too. A star run
  // started later from the same picture shares it.
  if (cancel_) cancel_->set();
}

void SkyvanePreviewViewController::viewDidLayout() {
  relayout();
}

void SkyvanePreviewViewController::viewDidAppear() {
  relayout();
}

// Called on the main thread. It answers a bad path at once through the handler; otherwise it
// collects all the worker needs, starts it and returns, and the handler is called later from
// showAnswer().
void SkyvanePreviewViewController::preparePreviewOfFileAtURL(const NSURL& url,
                                                             CompletionHandler handler) {
  const char* fileSystemPath = url.fileSystemRepresentation();
  if (!fileSystemPath || !*fileSystemPath) {
    handler(NSError{NSCocoaErrorDomain, NSFileReadUnknownError, "not a local file"});
    return;
  }
  view();
  prefs_ = prefsSource_ ? prefsSource_() : Preferences();
  applyAppearance();
  // The previous request's flag is only let go: a new request does not cancel an old one.
  cancel_ = std::make_shared<hosts::CancelSignal>();
  std::string path(fileSystemPath);

  // The worker's own reference, so the controller survives until the job ends even if its owner
  // lets go earlier.
  std::shared_ptr<SkyvanePreviewViewController> self = self_.lock();
  auto answer = std::make_shared<Answer>();
  answer->request = ++requests_;
  answer->path = path;
  // A path that was set counts even when empty, which turns the store off instead of falling back
  // to the default.
  answer->storePath = storePathSet_ ? storePath_ : defaultMeasureStorePath();
  answer->wantStars = circleStars_;
  hosts::DecoderCall call;
  call.decoder = decoder_;
  // The settings are copied into the arguments here, so the worker does not read prefs_ while the
  // main thread may change it.
  call.args = previewArgs(prefs_);
  call.maxWidth = call.maxHeight = kPreviewMaxSize;
  call.timeLimitMs = hosts::decoderTimeLimit(kPreviewTimeMs);
  call.previewAnswer = true;
  auto work = [self = std::move(self), handler = std::move(handler), flag = cancel_,
               path = std::move(path), call = std::move(call), answer]() mutable {
    // Kept as a plain pointer because self is moved away in the last call, which still needs the
    // object as its context. The captured flag likewise keeps alive the signal that call.cancel
    // points to.
    SkyvanePreviewViewController* context = self.get();
    call.cancel = flag.get();
    call.fd = openForDecoder(path);
    if (call.fd < 0) {
      answer->decoded.status = Status::ReadError;
      answer->decoded.reason = std::string("the file could not be opened: ") + std::strerror(errno);
    } else {
      QImage& picture = answer->picture;
      auto allocate = [&picture](uint32_t width, uint32_t height, size_t& stride) -> uint8_t* {
        picture = QImage(int(width), int(height), QImage::Format_RGB888);
        if (picture.isNull()) return nullptr;
        // Qt pads each row to a multiple of 4 bytes, so the decoder must be told the stride: a
        // picture 5 wide has 15 bytes of pixels in a row but a stride of 16.
        stride = size_t(picture.bytesPerLine());
        return picture.bits();
      };
      answer->ok = hosts::runDecoder(call, allocate, answer->decoded);
      close(call.fd);
    }
    // Listings, unreadable files and failed runs have no stars to measure, and a view that is
    // going away no longer needs them.
    const bool measure =
        answer->ok && answer->decoded.kind == hosts::AnswerKind::Picture && !flag->isSet();
    // Copied out before the answer is moved into the queued call, after which this thread must not
    // touch it.
    const PreviewMeasureCall measureCall{answer->path, call.decoder, answer->storePath,
                                         answer->wantStars, flag.get()};
    const uint64_t request = answer->request;
    // The answer is the main thread's from here on.
    QMetaObject::invokeMethod(
        context,
        [self, handler = std::move(handler), answer = std::move(answer)]() {
          self->showAnswer(handler, *answer);
        },
        Qt::QueuedConnection);
    // The picture first; its measures follow on this thread, as they come.
    if (measure) {
      measureForPreview(measureCall, [&](PreviewMeasures measured) {
        // Queued calls to one object run in the order they were posted, so showAnswer() has set
        // shownRequest_ before these measures are compared with it.
        postMeasures(self, request, std::move(measured));
      });
    }
    letGoOnMainThread(context, std::move(self));
  };
  QThreadPool::globalInstance()->start(std::move(work));
}

void SkyvanePreviewViewController::measureStars() {
  // Nothing to do without a picture, while a run is under way or once the stars are there. A
  // failed run clears starsPending_, so switching the rings on again tries once more.
  if (shownRequest_ == 0 || starsPending_ || starsKnown_) return;
  starsPending_ = true;
  std::shared_ptr<SkyvanePreviewViewController> self = self_.lock();
  // The cancel pointer is left null here and filled in by the worker, whose captured flag owns the
  // signal.
  PreviewMeasureCall call{shownPath_, decoder_, shownStorePath_, true, nullptr};
  auto work = [self = std::move(self), call, flag = cancel_, request = shownRequest_]() mutable {
    SkyvanePreviewViewController* context = self.get();
    call.cancel = flag.get();
    measureForPreview(call, [&](PreviewMeasures measured) {
      // The stored figures again are no news: only the stars are.
      if (!measured.fromStore) postMeasures(self, request, std::move(measured));
    });
    letGoOnMainThread(context, std::move(self));
  };
  QThreadPool::globalInstance()->start(std::move(work));
}

void SkyvanePreviewViewController::postMeasures(
    const std::shared_ptr<SkyvanePreviewViewController>& self, uint64_t picture,
    PreviewMeasures measured) {
  // Held by pointer because the lambda's captures are const when it runs, while showMeasures()
  // takes a changeable reference to move the figures out.
  auto carried = std::make_shared<PreviewMeasures>(std::move(measured));
  QMetaObject::invokeMethod(
      self.get(), [self, carried, picture] { self->showMeasures(picture, *carried); },
      Qt::QueuedConnection);
}

// Can run twice for a picture, first with stored figures and then with the decoder's. Measures for
// a request no longer shown are dropped, and after a message or a listing shownRequest_ is 0, so
// none match.
void SkyvanePreviewViewController::showMeasures(uint64_t request, PreviewMeasures& measured) {
  if (!root_ || request != shownRequest_) return;
  if (measured.ok) {
    // Stored figures never replace the decoder's, which come with the stars.
    if (measured.withStars || !starsKnown_) measures_ = std::move(measured.measures);
    if (measured.withStars) {
      starsKnown_ = true;
      starsPending_ = false;
    }
    measureState_ = MeasureState::Known;
  } else {
    starsPending_ = false;
    // The stored figures stay when only the stars could not be had.
    if (measureState_ != MeasureState::Known) {
      measureState_ = MeasureState::Failed;
      measureReason_ = fromUtf8(measured.reason);
    }
  }
  // The rings were switched on after the request had left without asking for stars, and the
  // store's figures carry no star list, so a run for the stars starts now.
  if (measured.ok && measured.fromStore && circleStars_ && !starsPending_) measureStars();
  showMeasuresGroup();
  refreshPicture();
  relayout();
}

// The check box, the key S and callers all come through here. The choice is kept when there is no
// view or picture yet and applies to the next one.
void SkyvanePreviewViewController::setCircleStars(bool on) {
  circleStars_ = on;
  if (!root_) return;
  if (starToggle_->isChecked() != on) {
    // Setting the box would otherwise emit toggled and call this function again.
    const QSignalBlocker quiet(starToggle_);
    starToggle_->setChecked(on);
  }
  // While the first measures are still awaited nothing is started: either they bring the stars, or
  // showMeasures() asks for them.
  if (on && !starsKnown_ && measureState_ == MeasureState::Known) measureStars();
  refreshPicture();
}

// Drops all that belongs to one picture. circleStars_ stays, as it is the user's choice and not
// the picture's. The null picture also makes refreshPicture() do nothing until another is set.
void SkyvanePreviewViewController::forgetPicture() {
  shownRequest_ = 0;
  shownPath_.clear();
  picture_ = QImage();
  measures_ = FrameMeasures();
  measureState_ = MeasureState::None;
  starsKnown_ = starsPending_ = false;
  ringScale_ = 0;
  if (!root_) return;
  starKey_->setEnabled(false);
  showMeasuresGroup();
}

// Rebuilds the group from the state alone, so it can be called after any change. The box is set
// with its signals blocked, which keeps this from starting a measurement.
void SkyvanePreviewViewController::showMeasuresGroup() {
  const bool shown = shownRequest_ != 0 && measureState_ != MeasureState::None;
  for (QWidget* w : std::initializer_list<QWidget*>{measuresGroup_, measuresHeading_, measuresText_,
                                                    starToggle_})
    w->setHidden(!shown);
  QString text;
  switch (measureState_) {
    case MeasureState::None: break;
    case MeasureState::Measuring: text = QStringLiteral("Measuring\u2026"); break;
    case MeasureState::Known: text = sidebarText(measureSidebarRows(measures_)); break;
    case MeasureState::Failed:
      text = sidebarText({Row{QStringLiteral("Not measured"), measureReason_}});
      break;
  }
  while (text.endsWith(QLatin1Char('\n'))) text.chop(1);
  measuresText_->setText(text);
  starToggle_->setEnabled(measureState_ != MeasureState::Failed);
  {
    const QSignalBlocker quiet(starToggle_);
    starToggle_->setChecked(circleStars_);
  }
}

void SkyvanePreviewViewController::refreshPicture() {
  if (!root_ || picture_.isNull()) return;
  if (!circleStars_ || !starsKnown_) {
    // Marks that no rings are drawn.
    ringScale_ = 0;
    imageView_->setImage(picture_);
    return;
  }
  // A copy of its own (bits() detaches it): the decoded picture stays clean.
  QImage ringed = picture_.convertToFormat(QImage::Format_RGB888);
  const QRect shown = imageView_->imageRect();
  // Rings are drawn in the picture's pixels but sized for the screen. A picture 3000 wide shown at
  // 600 has a scale of 5, so a ring is 7.5 pixels thick and at least 25 in radius, which the eye
  // sees as 1.5 and 5 points. Enlarged pictures keep a thickness of at least one pixel.
  const double scale = shown.isEmpty() ? 1.0 : double(picture_.width()) / shown.width();
  RingStyle style;
  style.width = float(std::max(1.0, kRingWidthPt * scale));
  style.minRadius = float(kRingMinRadiusPt * scale);
  const auto width = uint32_t(ringed.width()), height = uint32_t(ringed.height());
  drawStarCircles(ringed.bits(), width, height, size_t(ringed.bytesPerLine()),
                  starCircles(measures_, width, height), style);
  ringScale_ = scale;
  imageView_->setImage(std::move(ringed));
}

// A failed run gives the handler an error and leaves the view as it was. A file the decoder
// reports as unreadable is an answer of its own: a message is shown and the handler gets no error.
void SkyvanePreviewViewController::showAnswer(const CompletionHandler& handler, Answer& answer) {
  const hosts::DecoderAnswer& d = answer.decoded;
  if (!answer.ok) {
    handler(NSError{NSCocoaErrorDomain, NSFileReadCorruptFileError, d.reason});
    return;
  }
  switch (d.kind) {
    case hosts::AnswerKind::Listing: {
      XpsmPreview listing;
      listing.headline = d.blocks[0];
      listing.processes = d.blocks[1];
      listing.footnote = d.blocks[2];
      listing.text = d.blocks[3];
      listing.wrapLines = (d.flags & hosts::kListingWraps) != 0;
      showListingResult(handler, listing, 1);
      return;
    }
    case hosts::AnswerKind::Unreadable: showListingResult(handler, XpsmPreview(), -1); return;
    case hosts::AnswerKind::Measures:  // never a preview's: the client refuses it
    case hosts::AnswerKind::Picture: break;
  }
  // The rows as the sidebar's own formatting would make them of the file's details.
  QList<Row> rows;
  // Blocks come in pairs of label and value. Testing i + 1 leaves out an unpaired last block, so
  // five blocks make two rows, and an empty list makes none.
  for (size_t i = 0; i + 1 < d.blocks.size(); i += 2)
    rows.append(Row{fromUtf8(d.blocks[i]), fromUtf8(d.blocks[i + 1])});
  if (root_) {
    // Must come before the fields below are set, since it clears them.
    forgetPicture();
    shownRequest_ = answer.request;
    shownPath_ = answer.path;
    shownStorePath_ = answer.storePath;
    // If this request already wants stars, they are marked as on their way, so stored figures
    // arriving first do not start a second run.
    starsPending_ = answer.wantStars;
    measureState_ = MeasureState::Measuring;
  }
  showPicture(handler, std::move(answer.picture), sidebarText(rows));
}

void SkyvanePreviewViewController::showListingResult(const CompletionHandler& handler,
                                                     const XpsmPreview& preview, int code) {
  if (root_) {
    // Codes below 1 mean there is nothing to list. The handler is called after the view is filled,
    // so the host finds it ready.
    if (code < 1)
      showMessage(QStringLiteral("This file could not be read."));
    else
      showXpsm(preview);
  }
  handler(std::nullopt);
}

void SkyvanePreviewViewController::showPicture(const CompletionHandler& handler, QImage picture,
                                               const QString& details) {
  if (!root_) {
    handler(std::nullopt);
    return;
  }

  setXpsmVisible(false);
  message_->hide();
  imageView_->show();
  picture_ = std::move(picture);
  imageView_->setImage(picture_);
  starKey_->setEnabled(true);
  // The state is Measuring by now, so the group shows that it is waiting until the figures come.
  showMeasuresGroup();

  // The measures sit in the same frame as the details, so a view 484 wide or less, a file without
  // details or the preference hides both. The key S still works then.
  if (root_->width() > kSidebarMinViewWidth && !details.isEmpty() && prefs_.previewSidebar) {
    // The blank line after the last pair would only add scrolling to a sidebar that fits.
    QString shown = details;
    while (shown.endsWith(QLatin1Char('\n'))) shown.chop(1);
    sidebar_->setText(shown);
    sidebarFrame_->show();
  } else {
    // Hidden, not left as it was: an earlier request's details must not stand beside this picture.
    sidebarFrame_->hide();
  }
  relayout();
  refreshPicture();
  handler(std::nullopt);
}

}  // namespace sv::mac
