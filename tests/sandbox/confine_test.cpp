// The confinement of the programs that parse files they did not write. Each confinement
// is applied in a child process of its own (it cannot be undone), which then tries what a
// hijacked decoder would try and reports what the kernel answered. The thumbnailer itself
// is run over the shared samples and the crafted hostile files, and must make the same
// pictures as the same code unconfined.
#include "sandbox/confine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/cg_image.h"
#include "platform/quicklook.h"
#include "render/preferences.h"
#include "render/thumbnail_render.h"
#include "tests/sandbox/landlock_probe.h"
#include "tests/support/hostile_files.h"
#include "tests/support/png_reader.h"
#include "tests/support/run_program.h"
#include "tests/support/sample_files.h"
#include "tests/support/strace_log.h"
#include "tests/support/synthetic_sky.h"
#include "tests/support/xisf_writer.h"
#include "thumbnail/skyvane_thumbnail_provider.h"

namespace {

namespace fs = std::filesystem;
using sv::hosts::ConfineReport;
using sv::hosts::ConfineRules;
using sv::test::kernelHasLandlock;
using sv::test::Png;
using sv::test::readPng;
using sv::test::TempDir;

#define SKIP_WITHOUT_LANDLOCK() \
  if (!kernelHasLandlock())     \
  GTEST_SKIP() << "this kernel offers no Landlock: the programs run unconfined here"

// What the child reports: errno of each attempt (0 when it succeeded), and its results.
struct Attempts {
  int landlock = 0, seccomp = 0;
  int readOther = -1, writeOther = -1, createNew = -1, inetSocket = -1, unixSocket = -1, exec = -1,
      ptrace = -1, signalParent = -1, newNamespace = -1, threadOpened = -1;
  int threadRan = 0, rendered = 0, written = 0, labelDrawn = 0;
};

// Runs body in a forked child; false when the child did not report in full and exit 0.
template <class Body>
bool inChild(Body body, Attempts& got) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Attempts a;
    body(a);
    const bool sent = write(fds[1], &a, sizeof a) == static_cast<ssize_t>(sizeof a);
    _exit(sent ? 0 : 3);
  }
  close(fds[1]);
  const bool read = pid > 0 && ::read(fds[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got);
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  return read && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int errnoOf(int rc) {
  return rc >= 0 ? 0 : errno;
}

int openErrno(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// A zstd-compressed sky, so that decompression runs under the filter too.
std::vector<uint8_t> skyFile(uint32_t w, uint32_t h) {
  sv::test::XisfWriter x;
  x.image(w, h) = sv::test::XisfImage().geometry(w, h, 1).pixels16(sv::test::skyU16(w, h, 1, 5));
  x.image(w, h).codec("zstd", true);
  return x.bytes();
}

// Renders path and writes the picture into output, which the rules leave writable.
void renderInto(const std::string& path, const std::string& output,
                const sv::mac::Preferences* prefs, Attempts& a) {
  sv::mac::RenderResult r;
  a.rendered =
      sv::mac::renderThumbnailFromFile(path.c_str(), sv::mac::thumbnailOptions(256, prefs), r) ? 1
                                                                                               : 0;
  a.labelDrawn = r.labelDrawn ? 1 : 0;
  if (!r.image) return;
  const int fd = open(output.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (f) {
    a.written = sv::platform::writePng(r.image, f) ? 1 : 0;
    if (fclose(f) != 0) a.written = 0;
  } else if (fd >= 0) {
    close(fd);
  }
  CGImageRelease(r.image);
}

// The picture the same code makes unconfined, read back as the test reads the child's.
bool unconfinedPicture(const std::string& path, const sv::mac::Preferences* prefs,
                       const std::string& scratch, Png& png) {
  sv::mac::RenderResult r;
  if (!sv::mac::renderThumbnailFromFile(path.c_str(), sv::mac::thumbnailOptions(256, prefs), r))
    return false;
  const bool written = sv::platform::writePng(r.image, scratch.c_str());
  CGImageRelease(r.image);
  return written && readPng(scratch, png);
}

TEST(Confine, ChildOpensNothingButItsTwoFilesAndStillWritesItsPicture) {
  SKIP_WITHOUT_LANDLOCK();
  TempDir dir;
  const std::string input = dir / "sky.xisf", output = dir / "out.png", other = dir / "other.txt";
  writeBytes(input, skyFile(300, 200));
  writeBytes(output, {});
  writeBytes(other, {'s', 'e', 'c', 'r', 'e', 't'});

  Attempts a;
  ASSERT_TRUE(inChild(
      [&](Attempts& r) {
        ConfineRules rules;
        rules.readFiles = {input};
        rules.writeFiles = {output};
        const ConfineReport report = sv::hosts::confineProcess(rules);
        r.landlock = report.landlock;
        r.seccomp = report.seccomp;
        r.readOther = openErrno(other, O_RDONLY);
        r.writeOther = openErrno(other, O_WRONLY);
        r.createNew = openErrno(dir / "new.txt", O_WRONLY | O_CREAT | O_EXCL);
        r.inetSocket = errnoOf(socket(AF_INET, SOCK_STREAM, 0));
        r.unixSocket = errnoOf(socket(AF_UNIX, SOCK_STREAM, 0));
        char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
        r.exec = errnoOf(execve("/bin/true", argv, environ));
        r.ptrace = errnoOf(static_cast<int>(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)));
        r.signalParent = errnoOf(kill(getppid(), 0));
        r.newNamespace = errnoOf(unshare(CLONE_NEWUSER));
        // Threads started later (a decode's workers) can be made, and are confined too.
        std::thread worker([&] {
          r.threadRan = 1;
          r.threadOpened = openErrno(other, O_RDONLY);
        });
        worker.join();
        renderInto(input, output, nullptr, r);
      },
      a));
  EXPECT_TRUE(a.landlock);
  EXPECT_TRUE(a.seccomp);
  EXPECT_EQ(a.readOther, EACCES) << "another file opened for reading";
  EXPECT_EQ(a.writeOther, EACCES) << "another file opened for writing";
  EXPECT_EQ(a.createNew, EACCES) << "a new file created";
  EXPECT_EQ(a.inetSocket, EPERM) << "a network socket made";
  EXPECT_EQ(a.unixSocket, EPERM) << "a local socket made";
  EXPECT_EQ(a.exec, EPERM) << "/bin/true run";
  EXPECT_EQ(a.signalParent, EPERM) << "another process signalled";
  EXPECT_EQ(a.newNamespace, EPERM) << "a user namespace made";
#if !defined(__SANITIZE_ADDRESS__)  // a sanitizer build keeps ptrace for its leak check
  EXPECT_EQ(a.ptrace, EPERM) << "ptrace allowed";
#endif
  EXPECT_TRUE(a.threadRan);
  EXPECT_EQ(a.threadOpened, EACCES) << "a later thread opened another file";
  EXPECT_TRUE(a.rendered);
  ASSERT_TRUE(a.written);

  Png confined, unconfined;
  ASSERT_TRUE(readPng(output, confined));
  ASSERT_TRUE(unconfinedPicture(input, nullptr, dir / "unconfined.png", unconfined));
  EXPECT_EQ(confined.width, unconfined.width);
  EXPECT_EQ(confined.height, unconfined.height);
  EXPECT_EQ(confined.rgb, unconfined.rgb);
  std::ifstream secret(other);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "secret");
}

// A filter the process was started with (another program's sandbox) that refuses the calls
// the confinement makes: by a signal, as glycin 1's allow-list does, or by an error. The
// process must go on, leave out what it cannot have, and still load its own filter.
struct InheritedFilter {
  const char* name;
  uint32_t action;
  std::vector<const char*> refused;
  bool landlockLeftOut;
};

class ConfineUnderInheritedFilter : public testing::TestWithParam<InheritedFilter> {};

TEST_P(ConfineUnderInheritedFilter, GoesOnAndStillLoadsItsOwnFilter) {
  const InheritedFilter& f = GetParam();
  if (!f.landlockLeftOut) SKIP_WITHOUT_LANDLOCK();
  Attempts a;
  ASSERT_TRUE(inChild(
      [&](Attempts& r) {
        scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
        for (const char* call : f.refused)
          seccomp_rule_add(ctx, f.action, seccomp_syscall_resolve_name(call), 0);
        const bool inherited = ctx && seccomp_load(ctx) == 0;
        seccomp_release(ctx);
        if (!inherited) return;
        const ConfineReport report = sv::hosts::confineProcess({});
        r.landlock = report.landlock;
        r.seccomp = report.seccomp;
        char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
        r.exec = errnoOf(execve("/bin/true", argv, environ));
        r.unixSocket = errnoOf(socket(AF_UNIX, SOCK_STREAM, 0));
        r.threadRan = 1;
      },
      a))
      << "the confinement ended the process";
  ASSERT_TRUE(a.threadRan) << "the inherited filter could not be loaded";
  EXPECT_EQ(a.landlock, f.landlockLeftOut ? 0 : 1);
  EXPECT_TRUE(a.seccomp);
  EXPECT_EQ(a.exec, EPERM) << "its own filter is not in force";
  EXPECT_EQ(a.unixSocket, EPERM);
}

INSTANTIATE_TEST_SUITE_P(
    Confine, ConfineUnderInheritedFilter,
    testing::Values(InheritedFilter{"LandlockAndSeccompTrapped",
                                    SCMP_ACT_TRAP,
                                    {"landlock_create_ruleset", "landlock_add_rule",
                                     "landlock_restrict_self", "seccomp"},
                                    true},
                    InheritedFilter{"SeccompCallTrapped", SCMP_ACT_TRAP, {"seccomp"}, false},
                    InheritedFilter{"LandlockRefused",
                                    SCMP_ACT_ERRNO(EPERM),
                                    {"landlock_create_ruleset", "seccomp"},
                                    true}),
    [](const testing::TestParamInfo<InheritedFilter>& p) { return p.param.name; });

// A process that answers over a connection it was handed keeps that traffic, and only that.
TEST(Confine, OpenSocketsKeepTheirTrafficOnlyWhenAsked) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "open sockets kept" : "no socket traffic");
    Attempts a;
    ASSERT_TRUE(inChild(
        [&](Attempts& r) {
          int pair[2];
          if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return;
          ConfineRules rules;
          rules.openSockets = keep;
          r.seccomp = sv::hosts::confineProcess(rules).seccomp;
          const char byte = 'x';
          r.written = errnoOf(static_cast<int>(send(pair[0], &byte, 1, 0)));
          char got = 0;
          r.rendered = errnoOf(static_cast<int>(recv(pair[1], &got, 1, MSG_DONTWAIT)));
          r.unixSocket = errnoOf(socket(AF_UNIX, SOCK_STREAM, 0));
          int more[2];
          r.inetSocket = errnoOf(socketpair(AF_UNIX, SOCK_STREAM, 0, more));
        },
        a));
    ASSERT_TRUE(a.seccomp);
    EXPECT_EQ(a.written, keep ? 0 : EPERM) << "send on the open socket";
    EXPECT_EQ(a.rendered, keep ? 0 : EPERM) << "receive on the open socket";
    EXPECT_EQ(a.unixSocket, EPERM) << "a new socket made";
    EXPECT_EQ(a.inetSocket, EPERM) << "a new socket pair made";
  }
}

TEST(Confine, FormatLabelIsDrawnWhenItsFontsWereLoadedFirst) {
  SKIP_WITHOUT_LANDLOCK();
  TempDir dir;
  const std::string input = dir / "sky.xisf", output = dir / "out.png";
  writeBytes(input, skyFile(300, 200));
  writeBytes(output, {});
  sv::mac::Preferences prefs;
  prefs.labelFormat = true;
  auto confinedRender = [&](bool prepared, Attempts& r) {
    if (prepared) sv::mac::prepareFormatLabel();
    ConfineRules rules;
    rules.readFiles = {input};
    rules.writeFiles = {output};
    r.landlock = sv::hosts::confineProcess(rules).landlock;
    renderInto(input, output, &prefs, r);
  };
  // Unprepared first: the fonts are loaded in the children only, never in this process.
  Attempts unprepared, prepared;
  ASSERT_TRUE(inChild([&](Attempts& r) { confinedRender(false, r); }, unprepared));
  EXPECT_TRUE(unprepared.landlock);
  EXPECT_TRUE(unprepared.rendered);
  EXPECT_FALSE(unprepared.labelDrawn) << "the font files were open to the confined process";

  ASSERT_TRUE(inChild([&](Attempts& r) { confinedRender(true, r); }, prepared));
  EXPECT_TRUE(prepared.rendered);
  ASSERT_TRUE(prepared.written);
  Png confined, unconfined;
  ASSERT_TRUE(readPng(output, confined));
  ASSERT_TRUE(unconfinedPicture(input, &prefs, dir / "unconfined.png", unconfined));
  sv::mac::RenderResult check;
  ASSERT_TRUE(sv::mac::renderThumbnailFromFile(input.c_str(),
                                               sv::mac::thumbnailOptions(256, &prefs), check));
  CGImageRelease(check.image);
  if (!check.labelDrawn) GTEST_SKIP() << "no system font here: no label to compare";
  EXPECT_TRUE(prepared.labelDrawn);
  EXPECT_EQ(confined.rgb, unconfined.rgb);
}

TEST(Confine, ThumbnailerOutputMadeForTheRunIsRemovedUnlessWritten) {
  SKIP_WITHOUT_LANDLOCK();
  TempDir dir;
  const std::string input = dir / "sky.xisf";
  writeBytes(input, skyFile(64, 48));
  struct Case {
    const char* what;
    bool existed;
    bool write;
    bool remains;
  };
  const Case cases[] = {{"missing, nothing written", false, false, false},
                        {"missing, written", false, true, true},
                        {"existing, nothing written", true, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string output = dir / (std::string(c.what) + ".png");
    if (c.existed) writeBytes(output, {});
    Attempts a;
    ASSERT_TRUE(inChild(
        [&](Attempts& r) {
          sv::hosts::ThumbnailerConfinement confinement(input, output);
          r.landlock = confinement.report().landlock;
          r.writeOther = openErrno(input, O_WRONLY);
          r.createNew = openErrno(dir / "beside.png", O_WRONLY | O_CREAT | O_EXCL);
          if (c.write) {
            const int fd = open(output.c_str(), O_WRONLY | O_CLOEXEC);
            r.written = fd >= 0 && ::write(fd, "png", 3) == 3 ? 1 : 0;
            if (fd >= 0) close(fd);
          }
        },
        a));
    EXPECT_TRUE(a.landlock);
    EXPECT_EQ(a.writeOther, EACCES) << "INPUT opened for writing";
    EXPECT_EQ(a.createNew, EACCES) << "a file created beside OUTPUT";
    EXPECT_EQ(a.written, c.write ? 1 : 0);
    EXPECT_EQ(fs::exists(output), c.remains);
  }
}

// The thumbnailer binary and the provider in this process, over one file, each with its
// own word on whether the clock shaped its picture.
struct Both {
  sv::test::ProgramRun run;
  Png confined;
  bool confinedMade = false;
  bool confinedHurried = false;
  bool unconfinedMade = false;
  bool unconfinedHurried = false;
  Png unconfined;
};

Both thumbnailBoth(const std::string& path, const TempDir& dir) {
  Both b;
  const std::string out = dir / "confined.png";
  fs::remove(out);
  b.run = sv::test::runProgram(SV_THUMBNAILER_PATH, {"--verbose", "-s", "256", path, out});
  b.confinedMade = b.run.exited && b.run.exitCode == 0 && readPng(out, b.confined);
  b.confinedHurried = b.run.err.find("the time budget shaped this picture") != std::string::npos;

  QLFileThumbnailRequest request(NSURL::fileURLWithPath(path), CGSizeMake(256, 256), 1.0);
  std::shared_ptr<QLThumbnailReply> reply;
  SkyvaneThumbnailProvider provider;
  provider.provideThumbnailForFileRequest(
      request, [&reply](std::shared_ptr<QLThumbnailReply> r, std::optional<NSError>) {
        reply = std::move(r);
      });
  b.unconfinedHurried = provider.lastHurried();
  if (reply) {
    CGContextRef ctx = reply->createDrawnContext(1.0);
    const std::string scratch = dir / "unconfined.png";
    b.unconfinedMade =
        ctx && sv::platform::writePng(ctx, scratch.c_str()) && readPng(scratch, b.unconfined);
    if (ctx) CGContextRelease(ctx);
  }
  return b;
}

// Pixels may differ only where the run that drew one of the pictures says the clock shaped
// it (a loaded machine under the sanitizers runs out of time where a quiet one does not).
void expectSamePicture(const Both& b) {
  EXPECT_EQ(b.confinedMade, b.unconfinedMade) << b.run.err;
  if (!b.confinedMade || !b.unconfinedMade) return;
  EXPECT_EQ(b.confined.width, b.unconfined.width);
  EXPECT_EQ(b.confined.height, b.unconfined.height);
  if (b.confined.rgb != b.unconfined.rgb && !b.confinedHurried && !b.unconfinedHurried)
    ADD_FAILURE() << "the confined thumbnailer drew another picture";
}

TEST(ConfinedThumbnailer, MakesTheSamePicturesOfEverySharedSample) {
  SKIP_WITHOUT_LANDLOCK();
  std::vector<fs::path> files;
  for (const char* kind : {"fits", "xisf", "xpsm", "seq"})
    for (const fs::path& p : sv::test::filesIn(sv::test::samplesFolder(kind), ""))
      files.push_back(p);
  SV_SKIP_WITHOUT_SAMPLES(files.empty(), "the shared samples are not here: " << SV_SHARED_SAMPLES);
  TempDir dir;
  int pictures = 0;
  for (const fs::path& f : files) {
    SCOPED_TRACE(f.filename().string());
    const Both b = thumbnailBoth(f.string(), dir);
    ASSERT_TRUE(b.run.exited) << "the thumbnailer was killed";
    expectSamePicture(b);
    pictures += b.confinedMade ? 1 : 0;
  }
  EXPECT_GT(pictures, 20);  // the FITS and XISF samples at least
}

TEST(ConfinedThumbnailer, HandlesTheCraftedHostileFilesAsUnconfined) {
  SKIP_WITHOUT_LANDLOCK();
  TempDir dir;
  const fs::path crafted = fs::path(dir.path()) / "crafted";
  sv::test::makeHostileFiles(crafted);
  const std::vector<fs::path> files = sv::test::filesIn(crafted, "");
  ASSERT_GT(files.size(), 30u);
  for (const fs::path& f : files) {
    SCOPED_TRACE(f.filename().string());
    const Both b = thumbnailBoth(f.string(), dir);
    ASSERT_TRUE(b.run.exited) << "the thumbnailer was killed";
    expectSamePicture(b);
    fs::remove(f);  // sparse, but some are real megabytes
  }
}

// strace shows the order of events: confinement first, then the first read of INPUT.
TEST(ConfinedThumbnailer, ConfinesItselfBeforeReadingInput) {
  SKIP_WITHOUT_LANDLOCK();
  if (sv::test::runProgram("/bin/sh", {"-c", "command -v strace"}).exitCode != 0)
    GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  const std::string input = dir / "sky.xisf", trace = dir / "trace.txt";
  writeBytes(input, skyFile(64, 48));
  const sv::test::ProgramRun run = sv::test::runProgram(
      "/bin/sh",
      {"-c", std::string(sv::test::kStraceConfinement) + "\"$2\" -s 128 \"$3\" \"$4\"", "sh", trace,
       SV_THUMBNAILER_PATH, input, dir / "out.png"},
      {{"ASAN_OPTIONS", "detect_leaks=0"}});  // a leak check cannot run under ptrace
  const std::vector<std::string> lines = sv::test::straceLines(trace);
  if (run.exitCode != 0 && lines.size() < 3)
    GTEST_SKIP() << "strace cannot trace here: " << run.err;
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const sv::test::StraceEvents e = sv::test::straceEvents(lines, {input});
  ASSERT_GE(e.restricted, 0) << "no successful landlock_restrict_self";
  ASSERT_GE(e.filtered, 0) << "no seccomp filter loaded";
  ASSERT_EQ(e.attempted, e.opened) << "the first open of INPUT failed";
  ASSERT_GE(e.firstRead, 0) << "INPUT was never read";
  EXPECT_LT(e.restricted, e.opened);
  EXPECT_LT(e.filtered, e.opened);
  EXPECT_LT(e.opened, e.firstRead);
}

}  // namespace
