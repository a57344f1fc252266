/*
 * Drives a real preview controller through Qt widgets and checks what it shows, where the pieces
 * sit and in which colours. The layout tests put text straight into the widgets and lay them out;
 * most request tests write a file to a temporary folder, ask for its preview and turn the event
 * loop until the handler answers. Expected pictures and details come from calling the same render
 * layer in this process. The tests share one application object, so a change to it, such as a new
 * palette, has to be put back.
 */
#include "preview/preview_view_controller.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "preview/sidebar_rows.h"
#include "tests/preview/preview_request.h"
#include "tests/preview/qt_test_support.h"
#include "tests/support/fits_writer.h"
#include "tests/support/temp_dir.h"

namespace sv::mac {
namespace {

using Controller = SkyvanePreviewViewController;
using test::qtApp;
using test::request;
using test::runUntil;
using test::TempDir;

// Full opacity matters: QColor's equality covers alpha as well, and the result is compared
// directly with palette colours.
QColor grey(double white) {
  return QColor::fromRgbF(float(white), float(white), float(white), 1.0f);
}

// The application object has to exist before the controller makes its first widget, hence qtApp()
// at the start. The preferences are captured by value, so the source stays valid after this
// function returns. The view is sized but not shown; tests therefore ask isHidden(), which looks
// at the widget's own state, since isVisible() is false for a child of an unshown view.
std::shared_ptr<Controller> makeController(int width, int height,
                                           Preferences prefs = Preferences()) {
  qtApp();
  auto c = Controller::create(SV_DECODER_PATH);
  c->setPreferencesSource([prefs] { return prefs; });
  c->view()->resize(width, height);
  return c;
}

// A 16-bit FITS frame with a few details for the sidebar.
std::vector<uint8_t> fitsFrame(uint64_t width, uint64_t height) {
  std::vector<int16_t> stored(width * height);
  // The fixed seed gives the same bytes for the same size on each call, so separate decodes can be
  // compared. The unsigned state wraps by definition. Its top six bits give 0 to 63, so stored
  // values run from -31000 to -30937, which BZERO 32768 turns into 1768 to 1831: a faint
  // background with a little noise.
  uint32_t state = 7;
  for (auto& v : stored) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<int16_t>(-31000 + int32_t(state >> 26));
  }
  test::FitsWriter w;
  w.primary(16, {width, height}).card("BZERO", 32768).str("OBJECT", "M 42").str("FILTER", "Ha");
  w.cardDouble("EXPTIME", 300).end().samples(stored);
  return w.bytes();
}

// Positions are relative to the widget's parent, not to the screen.
QRect frameOf(const QWidget* w) {
  return w->geometry();
}

TEST(PreviewLayout, SidebarWidthIsClampedAndLimitedToAThird) {
  struct Case {
    const char* what;
    int viewWidth;
    QString text;
    int sidebar;
  };
  // The long line asks for more than either upper limit allows. In a 300-point view a third, 100,
  // is the smaller limit; at 1000 points a third would be 333, so the fixed 220 holds. The
  // one-letter lines of the other text fall under the minimum of 90.
  const QString wide =
      QStringLiteral("Telescope\nA telescope with a really rather long name of many words\n\n");
  const Case cases[] = {
      {"a third of a 300-point view", 300, wide, 100},
      {"narrow text still gets 90", 1000, QStringLiteral("A\nB\n\n"), 90},
      {"wide text stops at 220", 1000, wide, 220},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto controller = makeController(c.viewWidth, 400);
    controller->sidebar()->setText(c.text);
    // The layout leaves room for the sidebar only while its frame is not hidden, so show() has to
    // come before relayout().
    controller->sidebarFrame()->show();
    controller->relayout();
    const QRect sidebar = frameOf(controller->sidebarFrame());
    const QRect picture = frameOf(controller->imageView());
    EXPECT_EQ(sidebar.width(), c.sidebar);
    EXPECT_EQ(sidebar.x(), c.viewWidth - c.sidebar - 8);
    EXPECT_EQ(sidebar.y(), 8);
    EXPECT_EQ(sidebar.height(), 400 - 16);
    // Traced for the 300-point view: the sidebar is 100 wide and starts at 300 - 100 - 8 = 192.
    // The picture starts at 8 and is 300 - 16 - 108 = 176 wide, so it ends at 184, again 8 points
    // short of the sidebar.
    EXPECT_EQ(picture, QRect(8, 8, c.viewWidth - 16 - (c.sidebar + 8), 400 - 16));
  }
}

TEST(PreviewLayout, SidebarBetweenTheClampsFitsItsWidestLine) {
  auto controller = makeController(1000, 400);
  const QString text = QStringLiteral("Camera\nZWO ASI2600MM\n\n");
  controller->sidebar()->setText(text);
  controller->sidebarFrame()->show();
  controller->relayout();
  const double widest = widestLine(text, controller->sidebar()->font());
  // The text's width depends on the font at hand. These two guards make sure neither clamp is in
  // play; otherwise the checks below would compare against 90 or 220 and say nothing about
  // fitting.
  ASSERT_GT(widest + 12, 90.0);
  ASSERT_LT(widest + 12, 220.0);
  const int width = controller->sidebarFrame()->width();
  // The sidebar is the widest line plus 12, rounded up to a whole point: never narrower than the
  // text, and less than one point wider than needed.
  EXPECT_GE(width - 12, widest);
  EXPECT_LT(width - 12, widest + 1);
}

TEST(PreviewLayout, LongSidebarValuesWrapWithinTheSidebar) {
  auto controller = makeController(800, 600);
  controller->view()->show();
  // Underscores join most of the name, so breaking at spaces alone could not fit it into the
  // sidebar.
  const QString word = QStringLiteral("Sky-Watcher_EvoStar_ED80_with_0.85x_reducer_flattener");
  controller->sidebar()->setText(
      QStringLiteral("Telescope\n") + word +
      QStringLiteral("\n\nCamera\nA camera with a long name of many words"));
  controller->sidebarFrame()->show();
  controller->relayout();
  // Showing and resizing post layout events, and handling those can post more, so a few rounds run
  // before sizes are read.
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();

  const int width = controller->sidebarFrame()->viewport()->width();
  // A third of 800 is 266, so the 220 cap decides the width here.
  ASSERT_EQ(controller->sidebarFrame()->width(), 220);
  // Not widened to the long word (and so cut off at the sidebar's edge)...
  EXPECT_LE(controller->sidebar()->width(), width);
  // ...but tall enough for the word broken over the lines it needs, and the words after it.
  const QFontMetricsF metrics(controller->sidebar()->font());
  // The advance is a floating-point number, so the division keeps its fraction and ceil counts a
  // partly filled line as a whole one. This is a lower bound: breaking between words can only
  // leave lines emptier.
  const int wordLines = int(std::ceil(metrics.horizontalAdvance(word) / width));
  const int cameraLines = int(std::ceil(
      metrics.horizontalAdvance(QStringLiteral("A camera with a long name of many words")) /
      width));
  // A word that fitted on one line would make the test prove nothing about breaking. The 3 in the
  // height below stands for the two label lines and the blank line between the pairs; with two
  // lines each for word and camera, at least seven line heights are needed.
  ASSERT_GE(wordLines, 2);
  EXPECT_GE(controller->sidebar()->height(), int((3 + wordLines + cameraLines) * metrics.height()));
}

TEST(PreviewLayout, PictureFillsTheViewWithoutSidebar) {
  auto controller = makeController(640, 480);
  controller->relayout();
  // With no sidebar, just the 8-point margins come off: 640 - 16 = 624 and 480 - 16 = 464.
  EXPECT_EQ(frameOf(controller->imageView()), QRect(8, 8, 624, 464));
}

TEST(PreviewLayout, MessageIsCentredAndAtMost440Wide) {
  struct Case {
    int viewWidth;
    int width;
  };
  // The widths fit the view less 40, held between 1 and 440: 100 gives 60, 1000 would give 960 and
  // stops at 440, and 31 would give -9 and becomes 1. The last case keeps a tiny window from
  // producing a negative width.
  for (const Case& c : {Case{100, 60}, Case{1000, 440}, Case{31, 1}}) {
    SCOPED_TRACE(c.viewWidth);
    auto controller = makeController(c.viewWidth, 500);
    controller->showMessage(QStringLiteral("This file could not be read."));
    const QRect message = frameOf(controller->message());
    EXPECT_EQ(message.width(), c.width);
    EXPECT_EQ(message.x(), (c.viewWidth - c.width) / 2);
    EXPECT_GT(message.height(), 0);
    // An odd difference in heights cannot be halved exactly, so one point either way is accepted.
    EXPECT_LE(std::abs(message.y() - (500 - message.height()) / 2), 1);
    // A message replaces the other content, so neither picture nor sidebar may remain beside it.
    EXPECT_TRUE(controller->imageView()->isHidden());
    EXPECT_TRUE(controller->sidebarFrame()->isHidden());
  }
}

TEST(PreviewLayout, ListingStacksHeaderLinesWithoutGaps) {
  for (bool withFootnote : {false, true}) {
    SCOPED_TRACE(withFootnote ? "with footnote" : "without footnote");
    auto controller = makeController(600, 400);
    XpsmPreview p;
    p.headline = "2 process icons";
    p.processes = "Curves, Resample";
    // An empty footnote has to give up its line altogether; the rule and the listing then move up
    // under the processes.
    p.footnote = withFootnote ? "Saved by PixInsight Core 1.9.3 (x64)" : "";
    p.text = "Curves01  (Curves)\n   K = 0.5\n";
    controller->showXpsm(p);

    const QRect headline = frameOf(controller->xpsmHeadline());
    const QRect processes = frameOf(controller->xpsmProcesses());
    const QRect rule = frameOf(controller->xpsmRule());
    const QRect body = frameOf(controller->xpsmText());
    EXPECT_EQ(controller->xpsmFootnote()->isHidden(), !withFootnote);
    EXPECT_EQ(headline.x(), 10);
    EXPECT_EQ(headline.y(), 10);
    EXPECT_EQ(headline.width(), 580);
    EXPECT_EQ(processes.y(), headline.y() + headline.height() + 2);
    // The line the rule is measured from changes with the footnote, so the same checks serve both
    // rounds.
    const QRect last = withFootnote ? frameOf(controller->xpsmFootnote()) : processes;
    if (withFootnote) {
      EXPECT_EQ(last.y(), processes.y() + processes.height() + 2);
    }
    // The rule sits 4 points below the last shown line, whichever it is.
    EXPECT_EQ(rule, QRect(10, last.y() + last.height() + 5, 580, 1));
    // The rule is one point high, which leaves 6 clear points before the listing. The listing
    // takes all the remaining height down to the 10-point margin: 400 - 10 = 390.
    EXPECT_EQ(body.y(), rule.y() + 7);
    EXPECT_EQ(body.y() + body.height(), 390);
    EXPECT_EQ(body.width(), 580);
  }
}

TEST(PreviewLayout, ListingHeaderLinesAreCutAtTheTail) {
  auto controller = makeController(200, 300);
  XpsmPreview p;
  p.headline = "1 process icon";
  p.processes = std::string(300, 'W');
  controller->showXpsm(p);
  // The accessor's type does not offer displayedText(), hence the downcast. It is unchecked, so
  // the controller must go on creating this line as an SVLineLabel.
  auto* processes = static_cast<SVLineLabel*>(controller->xpsmProcesses());
  EXPECT_EQ(processes->width(), 180);
  // The full text stays in the label and only the drawn copy is shortened, ending in the ellipsis
  // U+2026. Losing the original would make it impossible to show more after widening. The room is
  // 200 - 2 * 10 = 180 points.
  EXPECT_EQ(processes->text().size(), 300);
  EXPECT_TRUE(processes->displayedText().endsWith(QChar(0x2026)));
  EXPECT_LE(processes->fontMetrics().horizontalAdvance(processes->displayedText()), 180);
}

TEST(PreviewListing, WrappingAndTextDecoding) {
  auto controller = makeController(600, 400);
  // The header lines and the body treat bad UTF-8 differently. A headline that does not decode is
  // left empty, while the body falls back to Latin-1, where the byte E9 is an e with an acute
  // accent. The processes line is valid UTF-8 and checks that decoding itself works.
  XpsmPreview p;
  p.headline = "bad \xC3";  // cut in the middle of a UTF-8 sequence
  p.processes = "caf\xC3\xA9";
  p.text = "caf\xE9 au lait\n";  // Latin-1
  p.wrapLines = false;
  controller->showXpsm(p);
  QPlainTextEdit* body = controller->xpsmText();
  EXPECT_TRUE(controller->xpsmHeadline()->text().isEmpty());
  EXPECT_EQ(controller->xpsmProcesses()->text(), QStringLiteral("caf\u00e9"));
  EXPECT_EQ(body->toPlainText(), QStringLiteral("caf\u00e9 au lait\n"));
  EXPECT_EQ(body->lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_EQ(body->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);

  // The same controller is used again, so a listing has to set the wrap mode and the scroll bar
  // each time and not inherit them from the one before.
  p.wrapLines = true;
  controller->showXpsm(p);
  EXPECT_EQ(body->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_EQ(body->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

TEST(PreviewListing, FocusedListingShowsNoCaret) {
  auto controller = makeController(400, 300);
  QWidget* root = controller->view();
  root->show();
  root->activateWindow();
  // A widget gets keyboard focus only in the active window, and activation arrives through the
  // event loop. Without real focus the caret would be absent anyway and the test would pass for
  // the wrong reason.
  ASSERT_TRUE(runUntil([&] { return root->isActiveWindow(); }, 5000));
  XpsmPreview p;
  p.headline = "1 process icon";
  controller->showXpsm(p);  // an empty body: whatever is drawn in it is the caret
  QPlainTextEdit* body = controller->xpsmText();
  body->setFocus();
  ASSERT_TRUE(runUntil([&] { return body->hasFocus(); }, 5000));
  const QImage shot = body->viewport()->grab().toImage();
  // The pixel at (2, 2) lies in the 10-point margin around the listing, so it shows the view's
  // bare background. The body must match it exactly: a single differing pixel counts as something
  // drawn.
  const QRgb background = root->grab(QRect(2, 2, 1, 1)).toImage().pixel(0, 0);
  int drawn = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x)
      if (shot.pixel(x, y) != background) ++drawn;
  EXPECT_EQ(drawn, 0);
}

TEST(PreviewAppearance, DarkOrTheSystemPalette) {
  qtApp();
  // The palette belongs to the whole application. It is kept here and restored at the end so that
  // later tests see the colours they started with.
  const QPalette original = QApplication::palette();
  QPalette system = original;
  // Four unusual colours, all different, so that a widget using the wrong role, or a built-in
  // default, cannot match by chance.
  system.setColor(QPalette::Window, QColor(240, 230, 200));
  system.setColor(QPalette::WindowText, QColor(20, 40, 60));
  system.setColor(QPalette::PlaceholderText, QColor(120, 110, 100));
  system.setColor(QPalette::Mid, QColor(150, 160, 170));
  QApplication::setPalette(system);

  for (bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "system");
    Preferences prefs;
    prefs.previewDark = dark;
    auto controller = makeController(600, 400, prefs);
    TempDir dir;
    const std::string path =
        dir.write("light_.seq", std::string("S 'light_' 1 1 1 5 -1 4\nI 1 1\n"));
    // The colours are checked after a request has been answered, with preferences taken from the
    // controller's source. A small sequence file is enough, since the hidden widgets are checked
    // for their colours too.
    EXPECT_FALSE(request(*controller, path).has_value());

    const QColor label = dark ? grey(0.82) : system.color(QPalette::WindowText);
    EXPECT_EQ(controller->view()->palette().color(QPalette::Window),
              dark ? grey(0.11) : system.color(QPalette::Window));
    EXPECT_TRUE(controller->view()->autoFillBackground());
    EXPECT_EQ(controller->sidebar()->palette().color(QPalette::WindowText), label);
    EXPECT_EQ(controller->message()->palette().color(QPalette::WindowText), label);
    EXPECT_EQ(controller->xpsmHeadline()->palette().color(QPalette::WindowText), label);
    EXPECT_EQ(controller->xpsmFootnote()->palette().color(QPalette::WindowText),
              dark ? grey(0.47) : system.color(QPalette::PlaceholderText));
    EXPECT_EQ(controller->xpsmText()->palette().color(QPalette::Text), label);
    EXPECT_EQ(controller->xpsmRule()->palette().color(QPalette::Window),
              dark ? grey(0.47) : system.color(QPalette::Mid));
  }
  QApplication::setPalette(original);
}

// How far the text of a band of rows gets from the background: the colour of its strokes.
double strongestInk(const QImage& shot, int top, int bottom, QRgb background) {
  // Antialiasing blends most pixels of a thin stroke with the background; the strongest pixel
  // comes closest to the real text colour. The distance adds up the three channel differences, so
  // it runs from 0 for an empty band to 765 for black on white. The bottom row is exclusive and
  // rows past the image are skipped.
  double strongest = 0;
  for (int y = top; y < bottom && y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) {
      const QRgb p = shot.pixel(x, y);
      const double d = std::abs(qRed(p) - qRed(background)) +
                       std::abs(qGreen(p) - qGreen(background)) +
                       std::abs(qBlue(p) - qBlue(background));
      strongest = std::max(strongest, d);
    }
  return strongest;
}

TEST(PreviewAppearance, SidebarLabelsAreSetApartFromTheirValues) {
  const QPalette original = QApplication::palette();
  QPalette system = original;
  system.setColor(QPalette::Window, QColor(240, 230, 200));
  system.setColor(QPalette::WindowText, QColor(20, 40, 60));
  system.setColor(QPalette::PlaceholderText, QColor(120, 110, 100));
  QApplication::setPalette(system);
  TempDir dir;
  const std::string path = dir.write("frame.fits", fitsFrame(600, 400));
  for (bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "system");
    Preferences prefs;
    prefs.previewDark = dark;
    auto controller = makeController(700, 400, prefs);
    controller->view()->show();
    ASSERT_FALSE(request(*controller, path).has_value());
    ASSERT_FALSE(controller->sidebarFrame()->isHidden());
    QLabel* sidebar = controller->sidebar();
    // The bands below rely on this start: the first line must be a label and the second its value,
    // each one font height tall from the top of the widget.
    ASSERT_TRUE(sidebar->text().startsWith(QStringLiteral("Object\nM 42\n")));
    const QImage shot = sidebar->grab().toImage();
    const QRgb background = controller->view()->grab(QRect(2, 2, 1, 1)).toImage().pixel(0, 0);
    const int line = QFontMetrics(sidebar->font()).height();
    const double label = strongestInk(shot, 0, line, background);         // "Object"
    const double value = strongestInk(shot, line, 2 * line, background);  // "M 42"
    // An undrawn label would score 0 and pass the next check easily, so some ink is required
    // first.
    EXPECT_GT(label, 0);
    // For scale, in the system palette above WindowText differs from the background by 220 + 190 +
    // 140 = 550 and PlaceholderText by 120 + 120 + 100 = 340, a ratio of about 0.62. The 0.8
    // leaves room for antialiasing while still demanding a visible difference.
    EXPECT_LT(label, 0.8 * value);
  }
  QApplication::setPalette(original);
}

TEST(PreviewRequest, SidebarNeedsMoreThan484PointsAndThePreference) {
  TempDir dir;
  const std::string path = dir.write("frame.fits", fitsFrame(600, 400));
  struct Case {
    const char* what;
    int width;
    bool sidebarPref;
    bool shown;
  };
  // The first two cases sit on either side of the limit, which is exclusive: 484 is still too
  // narrow and 485 is enough. The third shows that width alone does not override the preference.
  const Case cases[] = {
      {"484 points", 484, true, false},
      {"485 points", 485, true, true},
      {"wide, preference off", 1200, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Preferences prefs;
    prefs.previewSidebar = c.sidebarPref;
    auto controller = makeController(c.width, 500, prefs);
    EXPECT_FALSE(request(*controller, path).has_value());
    // The controller holds the picture at the file's own 600 x 400 whatever the view's width;
    // fitting it into the frame must not alter the image.
    EXPECT_EQ(controller->imageView()->image().size(), QSize(600, 400));
    EXPECT_FALSE(controller->imageView()->isHidden());
    EXPECT_EQ(controller->sidebarFrame()->isHidden(), !c.shown);
    if (c.shown) {
      EXPECT_TRUE(controller->sidebar()->text().startsWith(
          QStringLiteral("Object\nM 42\n\nFilter\nHa\n\nExposure\n300.0 s\n\n")))
          << controller->sidebar()->text().toStdString();
    }
    // Widening later does not bring the sidebar of this request back.
    controller->view()->resize(1400, 500);
    EXPECT_EQ(controller->sidebarFrame()->isHidden(), !c.shown);
  }
}

TEST(PreviewRequest, SidebarThatFitsDoesNotScroll) {
  TempDir dir;
  const std::string path = dir.write("frame.fits", fitsFrame(300, 200));
  auto controller = makeController(800, 1000);
  controller->view()->show();
  ASSERT_FALSE(request(*controller, path).has_value());
  ASSERT_FALSE(controller->sidebarFrame()->isHidden());

  // The pairs as they read, one blank line between them and nothing after the last.
  PreviewResult decoded;
  // The file is decoded a second time in this process to get the metadata from which the expected
  // rows are built.
  ASSERT_TRUE(renderPreviewFromFile(path.c_str(), nullptr, decoded, nullptr));
  QStringList pairs;
  for (const Row& row : sidebarRows(decoded.metadata))
    pairs << row.label + QLatin1Char('\n') + row.value;
  // A label of the same class and font, with the text the sidebar should have, tells the height
  // needed. Comparing with a separate label catches a stray blank line at the end, which would
  // make a sidebar scroll that ought to fit.
  SVWrappingLabel reference;
  reference.setText(pairs.join(QStringLiteral("\n\n")));
  reference.setFont(controller->sidebar()->font());
  // Above the details, the Measures group: its heading, 4 points, its rows, 4 points, the
  // star toggle and 14 points to the details.
  ASSERT_TRUE(
      runUntil([&] { return controller->measureState() == Controller::MeasureState::Known; }));
  // The measures can arrive after the handler has answered, so their rows are read only once the
  // state is Known; read earlier, the expected height could be too small.
  QStringList measurePairs;
  for (const Row& row : measureSidebarRows(controller->measures()))
    measurePairs << row.label + QLatin1Char('\n') + row.value;
  SVWrappingLabel measures;
  measures.setText(measurePairs.join(QStringLiteral("\n\n")));
  measures.setFont(controller->measuresLabel()->font());
  const int width = controller->sidebarFrame()->width();
  const int needed =
      reference.heightForWidth(width) + 14 + controller->measuresHeading()->sizeHint().height() +
      4 + measures.heightForWidth(width) + 4 + controller->starToggle()->sizeHint().height();
  const int line = QFontMetrics(reference.font()).lineSpacing();

  struct Case {
    int height;
    bool scrolls;
  };
  // The 16 is the 8-point margin above and below the sidebar. At exactly the needed height nothing
  // may scroll; one text line less must scroll, which shows that the computed height is tight and
  // not merely generous.
  for (const Case& c : {Case{needed + 16, false}, Case{needed + 16 - line, true}}) {
    SCOPED_TRACE(c.height);
    controller->view()->resize(800, c.height);
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(controller->sidebarFrame()->verticalScrollBar()->maximum() > 0, c.scrolls);
  }
}

// RGB rows of a picture the render layer made, without padding.
std::vector<uint8_t> rowsOf(CGImageRef image) {
  // The copied data is owned by this function, so it is released once its bytes are in the vector.
  CFDataRef data = CGDataProviderCopyData(CGImageGetDataProvider(image));
  std::vector<uint8_t> rows;
  if (data) rows.assign(CFDataGetBytePtr(data), CFDataGetBytePtr(data) + CFDataGetLength(data));
  CFDataRelease(data);
  return rows;
}

std::vector<uint8_t> rowsOf(const QImage& image) {
  std::vector<uint8_t> rows;
  // Converting first fixes the byte order to red, green, blue. QImage pads each scan line to a
  // multiple of four bytes, so only 3 * width bytes of a row are taken: a 90-pixel row has 270
  // bytes of colour in a 272-byte line.
  const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
  for (int y = 0; y < rgb.height(); ++y)
    rows.insert(rows.end(), rgb.constScanLine(y), rgb.constScanLine(y) + 3 * rgb.width());
  return rows;
}

// The decoder draws with the request's settings, not the ones in the user's file: each
// picture is the render layer's with the same settings, and they differ from the default.
TEST(PreviewRequest, PictureFollowsTheRequestsSettings) {
  TempDir dir;
  const std::string path = dir.write("frame.fits", fitsFrame(120, 80));
  PreviewResult plain;
  ASSERT_TRUE(renderPreviewFromFile(path.c_str(), nullptr, plain, nullptr));
  struct Case {
    const char* what;
    bool autoStretch;
    Brightness brightness;
  };
  const Case cases[] = {
      {"defaults", true, Brightness::Standard},
      {"no stretch", false, Brightness::Standard},
      {"brighter", true, Brightness::Brighter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Preferences prefs;
    prefs.autoStretch = c.autoStretch;
    prefs.brightness = c.brightness;
    auto controller = makeController(800, 600, prefs);
    ASSERT_FALSE(request(*controller, path).has_value());
    PreviewResult here;
    ASSERT_TRUE(renderPreviewFromFile(path.c_str(), nullptr, here, &prefs));
    const std::vector<uint8_t> shown = rowsOf(controller->imageView()->image());
    EXPECT_EQ(shown, rowsOf(here.image));
    // Equal to the plain picture exactly when the settings are the defaults. Without this, a
    // render layer that ignored its settings would still satisfy the comparison above.
    EXPECT_EQ(shown == rowsOf(plain.image), prefs == Preferences());
  }
}

TEST(PreviewRequest, NextNarrowRequestDropsTheEarlierSidebar) {
  TempDir dir;
  const std::string path = dir.write("frame.fits", fitsFrame(300, 200));
  // One controller serves both requests: 900 points allow the sidebar, 400 do not. The second
  // request has to hide what the first one showed.
  auto controller = makeController(900, 500);
  EXPECT_FALSE(request(*controller, path).has_value());
  EXPECT_FALSE(controller->sidebarFrame()->isHidden());
  controller->view()->resize(400, 500);
  EXPECT_FALSE(request(*controller, path).has_value());
  EXPECT_TRUE(controller->sidebarFrame()->isHidden());
}

TEST(PreviewRequest, WhatEachKindOfFileShows) {
  TempDir dir;
  const std::string icons =
      "<?xml version=\"1.0\"?>\n<xpsm><instance class=\"Curves\" id=\"A\"/><icon id=\"c\" "
      "instance=\"A\"/></xpsm>\n";
  enum Shown { Listing, Message, Picture, Nothing };
  struct Case {
    const char* what;
    std::string path;
    std::optional<int64_t> error;
    Shown shown;
    QString headline;
  };
  const Case cases[] = {
      {"process icons under any name", dir.write("notes.txt", icons), std::nullopt, Listing,
       QStringLiteral("1 process icon")},
      {"sequence", dir.write("light_.seq", std::string("S 'light_' 1 2 1 5 -1 4\nI 1 1\nI 2 0\n")),
       std::nullopt, Listing, QStringLiteral("2 frames, 1 selected")},
      {"sequence that cannot be parsed",
       dir.write("broken.seq", std::string("S 'light_ 1 2 1 5 -1 4\nI 1 1\n")), std::nullopt,
       Message, QString()},
      {"image", dir.write("frame.fits", fitsFrame(64, 48)), std::nullopt, Picture, QString()},
      {"not an image", dir.write("readme.fits", std::string("nothing astronomical here\n")),
       NSFileReadCorruptFileError, Nothing, QString()},
      {"missing file", dir.write("gone.fits", std::string()) + ".missing",
       NSFileReadCorruptFileError, Nothing, QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto controller = makeController(800, 600);
    const std::optional<NSError> error = request(*controller, c.path);
    // Checked with ASSERT because the block below dereferences the expected error, which is set
    // only if both sides agree.
    ASSERT_EQ(error.has_value(), c.error.has_value());
    if (error) {
      EXPECT_EQ(error->domain, NSCocoaErrorDomain);
      EXPECT_EQ(error->code, *c.error);
    }
    EXPECT_EQ(controller->xpsmMode(), c.shown == Listing);
    EXPECT_EQ(!controller->message()->isHidden(), c.shown == Message);
    EXPECT_EQ(!controller->imageView()->image().isNull(), c.shown == Picture);
    if (c.shown == Listing) {
      EXPECT_EQ(controller->xpsmHeadline()->text(), c.headline);
    }
    if (c.shown == Message) {
      EXPECT_EQ(controller->message()->text(), QStringLiteral("This file could not be read."));
    }
  }
}

// A web address is no local file, so there is nothing to decode and the handler runs before the
// call returns. The code is the unknown read error, distinct from the corrupt-file error of an
// image that fails to decode.
TEST(PreviewRequest, UrlWithoutAPathIsAnUnknownReadError) {
  auto controller = makeController(800, 600);
  std::optional<NSError> error;
  bool answered = false;
  controller->preparePreviewOfFileAtURL(*NSURL::URLWithString("https://example.org/m31.fits"),
                                        [&](std::optional<NSError> e) {
                                          answered = true;
                                          error = e;
                                        });
  ASSERT_TRUE(answered);  // at once, on the caller's thread
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, NSFileReadUnknownError);
}

TEST(PreviewRequest, ControllerOutlivesItsLastOwnerUntilTheResultIsShown) {
  TempDir dir;
  const std::string path = dir.write("frame.fits", fitsFrame(800, 600));
  // These live outside the inner block because the handler writes to them by reference after the
  // block has ended.
  bool answered = false;
  std::optional<NSError> error;
  {
    // The only handle here goes away at the end of the block, perhaps with decoding still under
    // way. The pending request has to keep the controller alive by itself; otherwise the handler
    // would never be called or would work on a destroyed object.
    auto controller = makeController(800, 600);
    controller->preparePreviewOfFileAtURL(*NSURL::fileURLWithPath(path),
                                          [&](std::optional<NSError> e) {
                                            answered = true;
                                            error = e;
                                          });
  }
  ASSERT_TRUE(runUntil([&] { return answered; }));
  EXPECT_FALSE(error.has_value());
}

}  // namespace
}  // namespace sv::mac
