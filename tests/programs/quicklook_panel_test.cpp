#include "programs/quicklook_panel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QHideEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>
#include <QtTest/qtestspontaneevent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "preview/preview_view_controller.h"
#include "tests/preview/qt_test_support.h"
#include "tests/support/child_processes.h"
#include "tests/support/large_frames.h"
#include "tests/support/temp_dir.h"

namespace sv::hosts {
namespace {

namespace fs = std::filesystem;
using test::qtApp;
using test::runUntil;

constexpr uint32_t kWidth = 6000, kHeight = 4000;  // a full-size frame: a decode that takes a while
constexpr uint32_t kThumbWidth = 400, kThumbHeight = 267;

// Bytes the decoders this process started have read so far; -1 when none runs.
long long decoderBytesRead() {
  long long total = -1;
  for (const pid_t pid : test::childProcesses()) {
    const long long n = test::bytesRead(pid);
    if (n >= 0) total = std::max(total, 0LL) + n;
  }
  return total;
}

// Opens path in a panel, closes the panel while the full pass reads the main image, and
// waits for the answer.
std::optional<NSError> closeDuringFullPass(QuickLookPanel& panel, const std::string& path,
                                           const test::LargeFrame& frame) {
  bool answered = false;
  std::optional<NSError> error;
  panel.resize(800, 600);
  panel.show();
  panel.open(path, [&](const std::optional<NSError>& e) {
    answered = true;
    error = e;
  });
  // Past the first few percent of the main image, and not yet at its end: reading rows.
  // Once the decoder has read past the quick pass's share, the full pass is under way; the
  // answer cannot arrive before the window closes, since it comes through this thread's
  // event loop, which runUntil stops running as soon as this holds.
  const long long from = static_cast<long long>(frame.dataBytes / 20);
  EXPECT_TRUE(runUntil([&] { return answered || decoderBytesRead() > from; }));
  EXPECT_FALSE(answered) << "the decode ended before the panel could be closed";
  panel.close();
  EXPECT_TRUE(runUntil([&] { return answered; }));
  return error;
}

// Shows the panel and opens path in it; false when no answer came.
bool showAndOpen(QuickLookPanel& panel, const std::string& path) {
  panel.resize(800, 600);
  panel.show();
  // Shared with the callback: it may still come after a timed-out wait.
  const auto answered = std::make_shared<bool>(false);
  panel.open(path, [answered](const std::optional<NSError>&) { *answered = true; });
  return runUntil([&] { return *answered; });
}

constexpr const char* kSequence = "S 'light_' 1 1 1 5 -1 4\nI 1 1\n";

TEST(QuickLookPanel, ClosingDuringADecodeCancelsIt) {
  qtApp();
  test::TempDir dir;
  const std::string path = dir.write("large.fits", std::string());
  test::LargeFrame frame;
  ASSERT_TRUE(test::writeLargeFits(path, kWidth, kHeight, 16, frame));
  QuickLookPanel panel(SV_DECODER_PATH);
  const std::optional<NSError> error = closeDuringFullPass(panel, path, frame);
  // The file is sound (see the end): only a cancelled decode ends without a picture.
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain, NSCocoaErrorDomain);
  EXPECT_EQ(error->code, NSFileReadCorruptFileError);
  EXPECT_TRUE(panel.controller().imageView()->image().isNull());
  mac::PreviewResult uncancelled;
  EXPECT_TRUE(mac::renderPreviewFromFile(path.c_str(), nullptr, uncancelled, nullptr));
}

TEST(QuickLookPanel, ClosingDuringTheFullPassKeepsTheEmbeddedThumbnail) {
  qtApp();
  test::TempDir dir;
  const std::string path = dir.write("large.xisf", std::string());
  test::LargeFrame frame;
  ASSERT_TRUE(test::writeLargeXisf(path, kWidth, kHeight, kThumbWidth, kThumbHeight, frame));
  QuickLookPanel panel(SV_DECODER_PATH);
  const std::optional<NSError> error = closeDuringFullPass(panel, path, frame);
  EXPECT_FALSE(error.has_value());
  EXPECT_EQ(panel.controller().imageView()->image().size(), QSize(kThumbWidth, kThumbHeight));
}

TEST(QuickLookPanel, MinimisingDoesNotCancel) {
  qtApp();
  test::TempDir dir;
  const std::string path = dir.write("large.fits", std::string());
  test::LargeFrame frame;
  ASSERT_TRUE(test::writeLargeFits(path, kWidth, kHeight, 16, frame));
  QuickLookPanel panel(SV_DECODER_PATH);
  panel.resize(800, 600);
  panel.show();
  bool answered = false;
  std::optional<NSError> error;
  panel.open(path, [&](const std::optional<NSError>& e) {
    answered = true;
    error = e;
  });
  // The window system hides the window while the decode runs (delivered as it delivers
  // it: sendEvent would clear the flag).
  QHideEvent hidden;
  QSpontaneKeyEvent::setSpontaneous(&hidden);
  static_cast<QObject&>(panel).event(&hidden);
  ASSERT_TRUE(runUntil([&] { return answered; }));
  EXPECT_FALSE(error.has_value()) << (error ? error->code : 0);
  EXPECT_EQ(panel.controller().imageView()->image().width(), 1400);
}

TEST(QuickLookPanel, RefusedFileShowsItsNameUntilTheNextFile) {
  qtApp();
  test::TempDir dir;
  const std::string path = dir.write("notes.fits", "not an image\n");
  QuickLookPanel panel(SV_DECODER_PATH);
  ASSERT_TRUE(showAndOpen(panel, path));
  ASSERT_TRUE(panel.error().has_value());
  EXPECT_EQ(panel.error()->code, NSFileReadCorruptFileError);
  EXPECT_EQ(panel.windowTitle(), QStringLiteral("notes.fits"));
  bool nameShown = false;
  for (const QLabel* label : panel.findChildren<QLabel*>())
    if (label->isVisible() && label->text() == QStringLiteral("notes.fits")) nameShown = true;
  EXPECT_TRUE(nameShown);
  EXPECT_FALSE(panel.controller().view()->isVisible());

  // The next file the panel is given is previewed again.
  ASSERT_TRUE(showAndOpen(panel, dir.write("light_.seq", kSequence)));
  EXPECT_FALSE(panel.error().has_value());
  EXPECT_TRUE(panel.controller().view()->isVisible());
  EXPECT_TRUE(panel.controller().xpsmText()->isVisible());
}

TEST(QuickLookPanel, EscapeClosesThePanelFromTheListing) {
  qtApp();
  test::TempDir dir;
  QuickLookPanel panel(SV_DECODER_PATH);
  ASSERT_TRUE(showAndOpen(panel, dir.write("light_.seq", kSequence)));
  panel.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&panel));
  QPlainTextEdit* listing = panel.controller().xpsmText();
  listing->setFocus();
  QTest::keyClick(listing, Qt::Key_Escape);
  EXPECT_FALSE(panel.isVisible());
}

}  // namespace
}  // namespace sv::hosts
