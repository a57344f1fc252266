// The preview window and its decoder: the window confines no parser of its own, so the
// child must confine itself before it reads a byte, the window must read none, and whatever
// the child answers (a fake one that goes wrong in every way, the real one over hostile
// files) ends as a picture, a listing, a message or an error, never as a crash.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "preview/preview_view_controller.h"
#include "tests/preview/qt_test_support.h"
#include "tests/sandbox/landlock_probe.h"
#include "tests/support/child_processes.h"
#include "tests/support/fits_writer.h"
#include "tests/support/hostile_files.h"
#include "tests/support/run_program.h"
#include "tests/support/sample_files.h"
#include "tests/support/strace_log.h"
#include "tests/support/temp_dir.h"

namespace sv::hosts {
namespace {

namespace fs = std::filesystem;
using Controller = mac::SkyvanePreviewViewController;

std::vector<uint8_t> smallFits() {
  test::FitsWriter w;
  w.primary(16, {64, 48}).card("BZERO", 32768).str("OBJECT", "M 42");
  w.end().unsigned16(std::vector<uint16_t>(64 * 48, 1000));
  return w.bytes();
}

std::shared_ptr<Controller> makeController(const char* decoder) {
  test::qtApp();
  auto c = Controller::create(decoder);
  c->setPreferencesSource([] { return mac::Preferences(); });
  c->view()->resize(800, 600);
  return c;
}

struct Reply {
  bool answered = false;
  std::optional<NSError> error;
};

// Asks for a preview; cancelWhen, when given, is polled and cancels once it holds.
// Waits for the answer and, unless measures is false, for the picture's measures too.
Reply request(Controller& c, const std::string& path,
              const std::function<bool()>& cancelWhen = nullptr, bool measures = true) {
  auto reply = std::make_shared<Reply>();
  c.preparePreviewOfFileAtURL(*NSURL::fileURLWithPath(path), [reply](std::optional<NSError> e) {
    reply->answered = true;
    reply->error = e;
  });
  bool canceled = false;
  test::runUntil(
      [&] {
        if (cancelWhen && !canceled && cancelWhen()) {
          c.viewWillDisappear();
          canceled = true;
        }
        // A picture's measures follow it, from a decoder of their own.
        return reply->answered && (!measures || !c.measuresPending());
      },
      150000);  // past the decoder's time limit, even a sanitizer build's
  return *reply;
}

// One line of `strace -f -Y`: "PID<COMM> call(...) = result".
struct TraceLine {
  std::string comm;
  std::string call;
};

TraceLine splitTraceLine(const std::string& line) {
  const size_t open = line.find('<'), close = line.find("> ");
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  return {line.substr(open + 1, close - open - 1), line.substr(close + 2)};
}

bool succeeded(const std::string& call) {
  return call.size() > 4 && call.compare(call.size() - 4, 4, " = 0") == 0;
}

TEST(QuickLookDecoder, ChildConfinesItselfBeforeReadingAndTheWindowReadsNothing) {
  if (!test::kernelHasLandlock()) GTEST_SKIP() << "this kernel offers no Landlock";
  if (test::runProgram("/bin/sh", {"-c", "command -v strace"}).exitCode != 0)
    GTEST_SKIP() << "strace is not installed";
  test::TempDir dir;
  const std::string input = dir.write("frame.fits", smallFits());
  const std::string trace = dir / "trace.txt";
  const test::ProgramRun run = test::runProgram(
      "/bin/sh",
      {"-c",
       "strace -f -Y -o \"$1\" -e trace=landlock_restrict_self,seccomp,openat,read,pread64,close "
       "\"$2\" --size 800x600 --snapshot \"$3\" \"$4\"",
       "sh", trace, SV_QUICKLOOK_PATH, dir / "shot.png", input},
      {{"QT_QPA_PLATFORM", "offscreen"}, {"ASAN_OPTIONS", "detect_leaks=0"}});
  const std::vector<std::string> lines = test::straceLines(trace);
  if (run.exitCode != 0 && lines.size() < 3)
    GTEST_SKIP() << "strace cannot trace here: " << run.err;
  ASSERT_EQ(run.exitCode, 0) << run.err;

  long restricted = -1, filtered = -1, childRead = -1, windowOpened = -1, windowRead = -1;
  std::string windowFd;
  for (size_t i = 0; i < lines.size(); ++i) {
    const TraceLine t = splitTraceLine(lines[i]);
    const auto at = static_cast<long>(i);
    if (t.comm == "skyvane-decode") {
      if (restricted < 0 && succeeded(t.call) && t.call.rfind("landlock_restrict_self(", 0) == 0)
        restricted = at;
      if (filtered < 0 && succeeded(t.call) &&
          t.call.rfind("seccomp(SECCOMP_SET_MODE_FILTER", 0) == 0)
        filtered = at;
      if (childRead < 0 && (t.call.rfind("pread64(3,", 0) == 0 || t.call.rfind("read(3,", 0) == 0))
        childRead = at;
      EXPECT_EQ(t.call.find("\"" + input + "\""), std::string::npos) << "the child opened INPUT";
      continue;
    }
    if (windowFd.empty() && t.call.rfind("openat(", 0) == 0 &&
        t.call.find("\"" + input + "\", O_RDONLY") != std::string::npos) {
      const size_t eq = t.call.rfind("= ");
      if (eq != std::string::npos && t.call[eq + 2] != '-') {
        windowOpened = at;
        windowFd = t.call.substr(eq + 2);
      }
      continue;
    }
    if (windowFd.empty()) continue;
    if (t.call.rfind("close(" + windowFd + ")", 0) == 0) {
      windowFd.clear();
      continue;
    }
    if (windowRead < 0 && (t.call.rfind("read(" + windowFd + ",", 0) == 0 ||
                           t.call.rfind("pread64(" + windowFd + ",", 0) == 0))
      windowRead = at;
  }
  ASSERT_GE(windowOpened, 0) << "the window never opened INPUT for its decoder";
  ASSERT_GE(restricted, 0) << "no successful landlock_restrict_self in the decoder";
  ASSERT_GE(filtered, 0) << "no seccomp filter loaded in the decoder";
  ASSERT_GE(childRead, 0) << "the decoder never read INPUT";
  EXPECT_LT(restricted, childRead);
  EXPECT_LT(filtered, childRead);
  EXPECT_EQ(windowRead, -1) << "the window read INPUT itself: " << lines[size_t(windowRead)];
}

// The fake decoder's preview answers (tests/viewers/fake_decoder.cpp): the file's text picks
// the case. One controller for them all: after each failure the window goes on.
TEST(QuickLookDecoder, EveryFaultOfThePreviewAnswerIsAnError) {
  enum Shown { Picture, Listing, Message, Error };
  struct Case {
    int number;
    const char* what;
    Shown shown;
    const char* text;  // the sidebar, the headline, or a part of the error's reason
  };
  const Case cases[] = {
      {201, "a picture with its details", Picture, "Object\nM 42\n\nFilter\nHa"},
      {202, "a listing", Listing, "3 process icons"},
      {203, "a listing that could not be read", Message, ""},
      {204, "a refusal with its reason", Error, "the fake's reason"},
      {101, "abort", Error, "the decoder crashed (signal 6"},
      {102, "killed half-way through its rows", Error, "the decoder crashed (signal 9"},
      {107, "no answer", Error, "the decoder ended without an answer (0 bytes)"},
      {109, "an exit status of its own", Error, "the decoder failed (exit status 3)"},
      {220, "half the rows", Error, "the decoder's picture does not add up (32 x 32"},
      {218, "wider than the preview", Error, "the decoder's picture does not add up (1401 x 1"},
      {210, "a length past the blocks", Error, "the decoder's details do not add up"},
      {211, "bytes the lengths do not fill", Error, "the decoder's details do not add up"},
      {214, "a value beyond its bound", Error, "the decoder's details do not add up"},
      {212, "more rows than allowed", Error, "the decoder's answer does not add up"},
      {213, "a label without a value", Error, "the decoder's answer does not add up"},
      {215, "a listing without its text", Error, "the decoder's answer does not add up"},
      {216, "a listing with rows", Error, "the decoder's answer does not add up"},
      {219, "a kind nobody knows", Error, "the decoder's answer does not add up"},
      {221, "an unreadable listing with blocks", Error, "the decoder's answer does not add up"},
      {217, "listing blocks past the answer", Error, "the decoder's listing does not add up"},
      {103, "waits for ever", Error, "the decoder was stopped after "},
      {201, "a picture again", Picture, "Object\nM 42\n\nFilter\nHa"},
  };
  test::TempDir dir;
  auto controller = makeController(SV_FAKE_DECODER);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.number) + ": " + c.what);
    const std::string path =
        dir.write(std::to_string(c.number) + ".fits", std::to_string(c.number));
    const Reply reply = request(*controller, path);
    ASSERT_TRUE(reply.answered);
    EXPECT_EQ(test::childProcesses(), std::vector<pid_t>());  // nothing left running
    ASSERT_EQ(reply.error.has_value(), c.shown == Error);
    switch (c.shown) {
      case Picture:
        EXPECT_EQ(controller->imageView()->image().size(), QSize(32, 32));
        EXPECT_FALSE(controller->imageView()->isHidden());
        EXPECT_EQ(controller->sidebar()->text().toStdString(), c.text);
        break;
      case Listing:
        EXPECT_TRUE(controller->xpsmMode());
        EXPECT_EQ(controller->xpsmHeadline()->text().toStdString(), c.text);
        EXPECT_EQ(controller->xpsmText()->toPlainText().toStdString(), "line one\nline two\n");
        EXPECT_EQ(controller->xpsmText()->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        break;
      case Message:
        EXPECT_FALSE(controller->message()->isHidden());
        EXPECT_EQ(controller->message()->text(), QStringLiteral("This file could not be read."));
        break;
      case Error:
        EXPECT_EQ(reply.error->code, NSFileReadCorruptFileError);
        EXPECT_NE(reply.error->localizedDescription.find(c.text), std::string::npos)
            << reply.error->localizedDescription;
        break;
    }
  }
}

// A cancel asks the decoder to stop and kills one that does not, long before its time limit.
TEST(QuickLookDecoder, CancelKillsADecoderThatWillNotStop) {
  test::TempDir dir;
  auto controller = makeController(SV_FAKE_DECODER);
  const Reply reply = request(*controller, dir.write("205.fits", std::string("205")),
                              [] { return !test::childProcesses().empty(); });
  ASSERT_TRUE(reply.answered);
  ASSERT_TRUE(reply.error.has_value());
  EXPECT_EQ(reply.error->code, NSFileReadCorruptFileError);
  // Canceled, with no reason: not "stopped after" its full time limit.
  EXPECT_EQ(reply.error->localizedDescription, "");
  EXPECT_EQ(test::childProcesses(), std::vector<pid_t>());
}

TEST(QuickLookDecoder, MissingDecoderIsAnErrorAndNothingIsDecodedHere) {
  test::TempDir dir;
  auto controller = makeController("");
  const Reply reply = request(*controller, dir.write("frame.fits", smallFits()));
  ASSERT_TRUE(reply.error.has_value());
  EXPECT_EQ(reply.error->localizedDescription, "Skyvane's decoder is not installed (no path)");
  EXPECT_TRUE(controller->imageView()->image().isNull());
}

// Each answer is the one the window gave when it decoded in its own process: the same
// picture or the same reason.
TEST(QuickLookDecoder, HostileFilesGiveTheInProcessAnswersNotCrashes) {
  test::TempDir dir;
  const fs::path crafted = fs::path(dir.path()) / "crafted";
  test::makeHostileFiles(crafted);
  auto controller = makeController(SV_DECODER_PATH);
  int errors = 0, files = 0;
  for (const fs::path& f : test::filesIn(crafted, "")) {
    SCOPED_TRACE(f.filename().string());
    // The in-process answer on another thread meanwhile: a sanitizer build is slow at both.
    auto inProcess = std::async(std::launch::async, [&f] {
      auto result = std::make_unique<mac::PreviewResult>();
      const bool ok = mac::renderPreviewFromFile(f.c_str(), nullptr, *result, nullptr);
      return std::make_pair(ok, std::move(result));
    });
    const Reply reply = request(*controller, f.string(), nullptr, false);
    const auto [shown, result] = inProcess.get();
    const mac::PreviewResult& here = *result;
    ASSERT_TRUE(reply.answered);
    ++files;
    // The measures of a frame of 10^10 pixels take their whole time limit: the window
    // closing stops them, as it stops a preview.
    controller->viewWillDisappear();
    EXPECT_TRUE(test::runUntil([] { return test::childProcesses().empty(); }, 150000));
    EXPECT_EQ(!reply.error, shown) << (reply.error ? reply.error->localizedDescription : "");
    if (reply.error) {
      ++errors;
      EXPECT_EQ(reply.error->localizedDescription, here.reason);
    } else if (shown) {
      EXPECT_EQ(controller->imageView()->image().size(), QSize(int(here.width), int(here.height)));
    }
    fs::remove(f);  // sparse, but some are real megabytes
  }
  EXPECT_GT(files, 30);
  EXPECT_GT(errors, 0);
}

}  // namespace
}  // namespace sv::hosts
