// The preview's Measures group and star rings: figures from the store when it knows the file,
// else from the confined decoder (then stored), rings that land on the stars and only there,
// and the toggle's key, check box and state.
#include "preview/preview_measures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QLabel>
#include <QScrollArea>
#include <QTest>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "measure_store/measure_store.h"
#include "preview/preview_view_controller.h"
#include "preview/sidebar_rows.h"
#include "tests/preview/preview_request.h"
#include "tests/preview/qt_test_support.h"
#include "tests/support/star_field.h"
#include "tests/support/temp_dir.h"

namespace sv::mac {
namespace {

using Controller = SkyvanePreviewViewController;
using test::request;
using test::runUntil;
using test::TempDir;

test::StarField starField(uint32_t seed) {
  test::FieldSpec spec;
  spec.width = 900;
  spec.height = 600;
  spec.stars = 70;
  spec.psf.fwhm = 3.5;
  spec.minSnr = 30;
  spec.maxSnr = 400;
  spec.margin = 40;
  spec.seed = seed;
  return test::makeStarField(spec);
}

// The reference the other figures are compared with: measured in the test's own process with
// default options, through neither the decoder program nor a store. A failed measure is reported
// but does not stop the caller.
FrameMeasures measuredHere(const std::string& path) {
  FrameMeasures m;
  EXPECT_EQ(measureFile(path.c_str(), MeasureOptions(), m), Status::Ok);
  return m;
}

// Every report of one measureForPreview call.
std::vector<PreviewMeasures> reports(const PreviewMeasureCall& call) {
  std::vector<PreviewMeasures> got;
  // The callback holds got by reference, so each report has to arrive before measureForPreview
  // returns.
  measureForPreview(call, [&](PreviewMeasures m) { got.push_back(std::move(m)); });
  return got;
}

TEST(PreviewMeasures, FromTheStoreWhenItKnowsTheFileElseFromTheDecoderAndStored) {
  TempDir dir;
  const std::string path = dir.write("field.fits", test::starFieldFits(starField(3)));
  const std::string storePath = dir.path() + "/cache/measures.sqlite3";
  const FrameMeasures here = measuredHere(path);
  // Makes sure the field gives a real count, so that the equalities below cannot hold merely
  // because nothing was found on either side.
  ASSERT_GT(here.stars, 30u);
  PreviewMeasureCall call{path, SV_DECODER_PATH, storePath, false, nullptr};

  // Unknown: measured in the decoder, with its stars, and stored.
  std::vector<PreviewMeasures> got = reports(call);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ok) << got[0].reason;
  EXPECT_FALSE(got[0].fromStore);
  EXPECT_TRUE(got[0].withStars);
  EXPECT_EQ(got[0].measures.stars, here.stars);
  // The star list is capped at 2000 entries while the count is not; this field is far below the
  // cap, so every counted star is listed.
  EXPECT_EQ(got[0].measures.starList.size(), std::min<size_t>(here.stars, 2000));

  // Known: the stored figures alone; planted ones show they are the store's.
  FileIdentity id;
  ASSERT_TRUE(identifyFile(path, id));
  {
    // The inner scope closes this store before the next call opens the same path.
    MeasureStore store;
    ASSERT_TRUE(store.open(storePath));
    FrameMeasures stored;
    ASSERT_TRUE(store.lookup(id, stored));
    EXPECT_EQ(stored.stars, here.stars);
    // The field was made with 70 stars, so a count of 4242 can only have come from the store,
    // never from a new measure.
    stored.stars = 4242;
    ASSERT_TRUE(store.store(id, stored));
  }
  got = reports(call);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].fromStore);
  EXPECT_FALSE(got[0].withStars);
  EXPECT_EQ(got[0].measures.stars, 4242u);
  EXPECT_TRUE(got[0].measures.starList.empty());

  // Stars wanted: the stored figures first, then the decoder's, which replace them.
  call.wantStars = true;
  got = reports(call);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].measures.stars, 4242u);
  EXPECT_TRUE(got[1].withStars);
  EXPECT_EQ(got[1].measures.stars, here.stars);
  {
    MeasureStore store;
    ASSERT_TRUE(store.open(storePath));
    // The second report was also written back: the planted 4242 is gone and the measured count
    // stands under the same identity.
    FrameMeasures stored;
    ASSERT_TRUE(store.lookup(id, stored));
    EXPECT_EQ(stored.stars, here.stars);
  }

  // The file changed since: its old entry is not its measures.
  call.wantStars = false;
  // The same path gets another field of the same width and height, so neither the name nor the
  // frame size can tell the two apart. A failed write gives an empty string, which the assertion
  // below catches.
  const std::string other =
      test::writeFile(path, test::starFieldFits(starField(4))) ? path : std::string();
  ASSERT_FALSE(other.empty());
  got = reports(call);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].fromStore);
  EXPECT_EQ(got[0].measures.stars, measuredHere(path).stars);
}

TEST(PreviewMeasures, WhatIsReportedWithoutAStoreAMeasureOrTime) {
  TempDir dir;
  const std::string field = dir.write("field.fits", test::starFieldFits(starField(5)));
  const std::string notes = dir.write("notes.fits", std::string("clear skies\n"));
  hosts::CancelSignal cancelled;
  // Set before any call is made, so the cancelled case never gets as far as a report.
  cancelled.set();
  struct Case {
    const char* what;
    std::string path, store;
    const hosts::CancelSignal* cancel;
    size_t reports;
    bool ok;
    const char* reason;
  };
  const Case cases[] = {
      {"no store: measured, nothing kept", field, "", nullptr, 1, true, ""},
      {"not an image: why", notes, dir.path() + "/s.sqlite3", nullptr, 1, false, "no measures"},
      {"missing: why", dir.path() + "/gone.fits", "", nullptr, 1, false, "could not be opened"},
      {"cancelled: nothing", field, "", &cancelled, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<PreviewMeasures> got =
        reports(PreviewMeasureCall{c.path, SV_DECODER_PATH, c.store, false, c.cancel});
    ASSERT_EQ(got.size(), c.reports);
    // With no report expected, got is empty and got[0] must not be read.
    if (!c.reports) continue;
    EXPECT_EQ(got[0].ok, c.ok);
    EXPECT_NE(got[0].reason.find(c.reason), std::string::npos) << got[0].reason;
  }
  struct stat st {};
  // The condition has to be true: the file exists and has bytes in it. Only the case of the text
  // file named notes.fits uses this store path, and that case yields no measures to keep.
  EXPECT_NE(stat((dir.path() + "/s.sqlite3").c_str(), &st) == 0 && st.st_size > 0, false)
      << "a store opened for a file that cannot be measured is still a store";
}

// The application object has to exist before the controller makes its widgets. Default preferences
// and a store inside the test's folder keep the user's own settings and measures out. The store
// path is the one a test may fill beforehand, and it is set before the first request so that no
// measure goes elsewhere.
std::shared_ptr<Controller> makeController(const TempDir& dir) {
  test::qtApp();
  auto c = Controller::create(SV_DECODER_PATH);
  c->setPreferencesSource([] { return Preferences(); });
  c->setMeasureStorePath(dir.path() + "/cache/measures.sqlite3");
  c->view()->resize(1100, 700);
  c->view()->show();
  return c;
}

// A request can return while the measures are still on their way, so tests wait here before they
// read the state, the label or the rings. False means that the wait ended with measures still
// pending.
bool settled(Controller& c) {
  return runUntil([&] { return !c.measuresPending(); });
}

// A pixel the ring's green covers by a third or more; the stars and the sky are grey.
bool ringAt(const QImage& image, int x, int y) {
  // Points outside the picture count as no ring, which lets countRings probe past the edges
  // without checks of its own.
  if (x < 0 || y < 0 || x >= image.width() || y >= image.height()) return false;
  const QColor p = image.pixelColor(x, y);
  // Grey has equal channels and gives 0 for both differences. A pixel of red 100, green 170, blue
  // 120 gives 70 and 50 and counts; with green at 150 it gives 50 and 30 and does not.
  return p.green() - p.red() >= 60 && p.green() - p.blue() >= 45;
}

// How the rings of image sit on the field's stars, in the picture's pixels: of the
// isolated stars, how many have ring pixels around them and a clear centre; and the ring
// pixels that are near no star at all.
struct RingCount {
  // The first two count stars, the third counts pixels.
  int isolated = 0, ringed = 0, stray = 0;
};

RingCount countRings(const QImage& image, const test::StarField& field) {
  // Factors from the field's pixels to the picture's: if a field 900 wide were shown 450 wide, sx
  // would be 0.5 and a star at x 300 would be looked for at 150.
  const double sx = double(image.width()) / field.width, sy = double(image.height()) / field.height;
  RingCount n;
  std::vector<QPointF> centres;
  for (const test::TrueStar& s : field.stars) centres.emplace_back(s.x * sx, s.y * sy);
  // Rings lie within a few HFRs (or the smallest ring) of a star, never far from every one.
  const double reach = 14.0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      if (!ringAt(image, x, y)) continue;
      bool near = false;
      // The half added to x and y measures from the middle of the pixel, not from its corner.
      for (const QPointF& c : centres)
        near = near || std::hypot(x + 0.5 - c.x(), y + 0.5 - c.y()) < reach;
      n.stray += !near;
    }
  // Stars with a neighbour closer than 40 field pixels are left out, since their rings may run
  // into each other. At full size two reaches of 14 make 28, so the searches around two isolated
  // stars do not meet. Crowded stars still count above, where their rings are not stray.
  for (size_t i = 0; i < field.stars.size(); ++i) {
    bool alone = true;
    for (size_t j = 0; j < field.stars.size(); ++j)
      if (i != j &&
          std::hypot(field.stars[i].x - field.stars[j].x, field.stars[i].y - field.stars[j].y) < 40)
        alone = false;
    if (!alone) continue;
    ++n.isolated;
    const QPointF c = centres[i];
    int around = 0;
    // Looks outwards in eight directions, 45 degrees apart. Starting at 2 keeps off the centre,
    // and half-pixel steps keep a thin ring from being stepped over.
    for (int k = 0; k < 8; ++k) {
      const double t = k * M_PI / 4;
      bool hit = false;
      for (double r = 2; r < reach && !hit; r += 0.5)
        hit = ringAt(image, int(c.x() + r * std::cos(t)), int(c.y() + r * std::sin(t)));
      around += hit;
    }
    // A ring with a gap in one of the directions fails the first condition, and a filled disc
    // fails the second.
    if (around == 8 && !ringAt(image, int(c.x()), int(c.y()))) ++n.ringed;
  }
  return n;
}

TEST(PreviewMeasures, SidebarShowsTheMeasuresAndTheToggleCirclesTheStars) {
  TempDir dir;
  const test::StarField field = starField(7);
  const std::string path = dir.write("field.fits", test::starFieldFits(field));
  const FrameMeasures here = measuredHere(path);
  auto controller = makeController(dir);
  ASSERT_FALSE(request(*controller, path).has_value());
  ASSERT_TRUE(settled(*controller));
  ASSERT_EQ(controller->measureState(), Controller::MeasureState::Known);

  // The group under the details, as every surface writes the figures.
  ASSERT_FALSE(controller->sidebarFrame()->isHidden());
  EXPECT_FALSE(controller->measuresHeading()->isHidden());
  EXPECT_EQ(controller->measuresHeading()->text(), QStringLiteral("Measures"));
  QString rows = sidebarText(measureSidebarRows(here));
  // The joined text ends with two characters that the label does not have.
  rows.chop(2);
  EXPECT_EQ(controller->measuresLabel()->text(), rows);
  EXPECT_TRUE(controller->measuresLabel()->text().startsWith(
      QStringLiteral("Stars\n%1\n\nHFR\n").arg(here.stars)));
  EXPECT_GE(controller->sidebarFrame()->width(), controller->starToggle()->sizeHint().width() + 12)
      << "the toggle is not cut off";
  QCheckBox* toggle = controller->starToggle();
  EXPECT_FALSE(toggle->isHidden());
  EXPECT_TRUE(toggle->isEnabled());
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_TRUE(controller->starsKnown()) << "measured in the decoder, the stars came along";
  EXPECT_EQ(controller->imageView()->image(), controller->picture()) << "no rings until asked";

  // The check box: rings on the stars, and nowhere else.
  toggle->click();
  EXPECT_TRUE(controller->circleStars());
  const QImage ringed = controller->imageView()->image();
  // The star positions are scaled by the image's size, so the ringed image and the plain picture
  // must match in size for their counts to be comparable.
  ASSERT_EQ(ringed.size(), controller->picture().size());
  const RingCount n = countRings(ringed, field);
  // Enough isolated stars for the share below to mean something. It asks for nine in ten in whole
  // numbers: of 20 isolated stars, 18 ringed pass with 180 against 180, and 17 fail with 170.
  ASSERT_GE(n.isolated, 15);
  EXPECT_GE(n.ringed * 10, n.isolated * 9) << n.ringed << " of " << n.isolated;
  EXPECT_EQ(n.stray, 0);
  EXPECT_EQ(countRings(controller->picture(), field).ringed, 0)
      << "the decoded picture stays clean";

  // The key S, wherever the focus is: off, then on again.
  QWidget* window = controller->view()->window();
  window->activateWindow();
  // Keys are sent only once the window is active, so a window that never becomes active stops the
  // test here and does not look like a key that fails to work.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  // The key goes to the window, not to the check box, and both the controller's state and the box
  // must follow it.
  QTest::keyClick(window, Qt::Key_S);
  EXPECT_FALSE(controller->circleStars());
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_EQ(controller->imageView()->image(), controller->picture());
  QTest::keyClick(window, Qt::Key_S);
  EXPECT_TRUE(controller->circleStars());
  EXPECT_TRUE(toggle->isChecked());

  // The next file keeps the rings on, and gets its own.
  const test::StarField second = starField(8);
  const std::string secondPath = dir.write("second.fits", test::starFieldFits(second));
  ASSERT_FALSE(request(*controller, secondPath).has_value());
  ASSERT_TRUE(settled(*controller));
  EXPECT_TRUE(toggle->isChecked());
  // Counted against the second field, so rings left over from the first file would show up as
  // stray pixels.
  const RingCount m = countRings(controller->imageView()->image(), second);
  EXPECT_GE(m.ringed * 10, m.isolated * 9) << m.ringed << " of " << m.isolated;
  EXPECT_EQ(m.stray, 0);

  // A listing has no measures, and S is its own again.
  const std::string icons = dir.write(
      "icons.xpsm", std::string("<?xml version=\"1.0\"?>\n<xpsm><instance class=\"Curves\" "
                                "id=\"A\"/><icon id=\"c\" instance=\"A\"/></xpsm>\n"));
  // There is no wait here: the state has to be None as soon as the request is done.
  ASSERT_FALSE(request(*controller, icons).has_value());
  EXPECT_EQ(controller->measureState(), Controller::MeasureState::None);
  EXPECT_TRUE(controller->measuresHeading()->isHidden());
  // The rings were on before this key, so a key that still worked as the toggle would turn
  // circleStars off.
  QTest::keyClick(window, Qt::Key_S);
  EXPECT_TRUE(controller->circleStars());
}

TEST(PreviewMeasures, StoredFiguresShowAtOnceAndTheStarsAreMeasuredWhenAsked) {
  TempDir dir;
  const test::StarField field = starField(9);
  const std::string path = dir.write("field.fits", test::starFieldFits(field));
  FrameMeasures planted = measuredHere(path);
  // The real count is kept before the planted one overwrites it; the end of the test needs both to
  // tell the decoder's figures from the store's.
  const uint32_t real = planted.stars;
  planted.stars = 4242;
  FileIdentity id;
  ASSERT_TRUE(identifyFile(path, id));
  {
    // Filled and closed before the controller is made, at the same path makeController gives it.
    MeasureStore store;
    ASSERT_TRUE(store.open(dir.path() + "/cache/measures.sqlite3"));
    ASSERT_TRUE(store.store(id, planted));
  }
  auto controller = makeController(dir);
  ASSERT_FALSE(request(*controller, path).has_value());
  ASSERT_TRUE(settled(*controller));
  EXPECT_TRUE(controller->measuresLabel()->text().startsWith(QStringLiteral("Stars\n4242\n")))
      << controller->measuresLabel()->text().toStdString();
  EXPECT_FALSE(controller->starsKnown()) << "the store has no stars, and none were asked for";

  // Asking for the rings starts a measure by itself, without a new request, and it is pending as
  // soon as the call returns.
  controller->setCircleStars(true);
  EXPECT_TRUE(controller->measuresPending());
  ASSERT_TRUE(settled(*controller));
  EXPECT_TRUE(controller->starsKnown());
  EXPECT_TRUE(
      controller->measuresLabel()->text().startsWith(QStringLiteral("Stars\n%1\n").arg(real)))
      << "the decoder's figures replace the stored ones";
  const RingCount n = countRings(controller->imageView()->image(), field);
  EXPECT_GE(n.ringed * 10, n.isolated * 9) << n.ringed << " of " << n.isolated;
}

TEST(PreviewMeasures, AFrameTooSmallToMeasureSaysSo) {
  TempDir dir;
  // A flat frame of 36 equal samples, with no star in it and too small to measure.
  std::vector<uint16_t> samples(6 * 6, 1000);
  const std::string path = dir.write("tiny.fits", test::fitsOfU16(6, 6, samples, [](auto&) {}));
  auto controller = makeController(dir);
  // The rings are asked for before the file is, so the failure is met with circling on: the
  // waiting must still end, the toggle is disabled and the picture is shown without rings.
  controller->setCircleStars(true);
  ASSERT_FALSE(request(*controller, path).has_value());
  ASSERT_TRUE(settled(*controller));
  EXPECT_EQ(controller->measureState(), Controller::MeasureState::Failed);
  EXPECT_TRUE(controller->measuresLabel()->text().startsWith(QStringLiteral("Not measured\n")))
      << controller->measuresLabel()->text().toStdString();
  EXPECT_FALSE(controller->starToggle()->isEnabled());
  EXPECT_EQ(controller->imageView()->image(), controller->picture());
}

}  // namespace
}  // namespace sv::mac
