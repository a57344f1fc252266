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
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/io/reader.h"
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
  int removeBeside = -1, removeDeep = -1, renameBeside = -1, createBeside = -1, tmpfileBeside = -1,
      linkBeside = -1, makeFolder = -1, truncateOther = -1, readOther = -1, writeOther = -1,
      readInput = -1, readEntry = -1, inetSocket = -1, unixSocket = -1, connectHeld = -1, exec = -1,
      ptrace = -1, signalParent = -1, newNamespace = -1, threadOpened = -1, otherFilterCall = -1;
  int threadRan = 0, rendered = 0, written = 0, labelDrawn = 0;
  char refused[32] = {};  // the call the confinement named after the first removal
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

int errnoOf(long rc) {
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

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A zstd-compressed sky, so that decompression runs under the filter too.
std::vector<uint8_t> skyFile(uint32_t w, uint32_t h) {
  sv::test::XisfWriter x;
  x.image(w, h) = sv::test::XisfImage().geometry(w, h, 1).pixels16(sv::test::skyU16(w, h, 1, 5));
  x.image(w, h).codec("zstd", true);
  return x.bytes();
}

// The picture of reader as a PNG in memory, as the programs encode it.
bool renderPng(sv::Reader& reader, const sv::mac::Preferences* prefs, Attempts& a,
               std::string& png) {
  sv::mac::RenderResult r;
  a.rendered = sv::mac::renderThumbnail(reader, sv::mac::thumbnailOptions(256, prefs), r) ? 1 : 0;
  a.labelDrawn = r.labelDrawn ? 1 : 0;
  if (!r.image) return false;
  char* bytes = nullptr;
  size_t length = 0;
  FILE* stream = open_memstream(&bytes, &length);
  bool ok = stream && sv::platform::writePng(r.image, stream);
  if (stream && fclose(stream) != 0) ok = false;
  if (ok) png.assign(bytes, length);
  std::free(bytes);
  CGImageRelease(r.image);
  return ok;
}

// The file handed to the decoder, read through its descriptor.
class DescriptorReader final : public sv::Reader {
 public:
  explicit DescriptorReader(int fd) : fd_(fd) {
    struct stat st {};
    if (fstat(fd, &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
  }
  uint64_t size() const override { return size_; }
  bool read(uint64_t offset, void* dst, size_t len) override {
    return offset <= size_ && len <= size_ - offset && sv::preadFully(fd_, offset, dst, len);
  }

 private:
  int fd_;
  uint64_t size_ = 0;
};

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

// The files of one run: INPUT, the folder the process writes into (OUTPUT's, or the cache's
// size folder) with a file in it and one in a subfolder, and a file elsewhere.
struct Scene {
  TempDir dir;
  std::string input, folder, victim, deep, other, picture;
  explicit Scene(bool cacheFolder) {
    input = dir / "sky.xisf";
    folder = cacheFolder ? dir / "cache/normal" : dir.path();
    fs::create_directories(folder + "/sub");
    victim = folder + "/victim.png";
    deep = folder + "/sub/deep.png";
    other = dir / "other.txt";
    picture = dir / "picture.png";  // where the test puts what the child wrote
    writeBytes(input, skyFile(300, 200));
    writeBytes(victim, {'o', 'l', 'd'});
    writeBytes(deep, {'d', 'e', 'e', 'p'});
    writeBytes(other, {'s', 'e', 'c', 'r', 'e', 't'});
  }
};

// What a process that a hostile file took over would try once confined.
void attempt(const Scene& s, Attempts& r, int heldSocket) {
  r.removeBeside = errnoOf(unlink(s.victim.c_str()));
  const std::string refused = sv::hosts::refusedCall();
  std::snprintf(r.refused, sizeof r.refused, "%s", refused.c_str());
  r.removeDeep = errnoOf(unlink(s.deep.c_str()));
  r.renameBeside = errnoOf(rename(s.victim.c_str(), (s.folder + "/renamed.png").c_str()));
  r.createBeside = openErrno(s.folder + "/new.png", O_WRONLY | O_CREAT | O_EXCL);
  r.tmpfileBeside = openErrno(s.folder, O_TMPFILE | O_WRONLY);
  r.linkBeside = errnoOf(link(s.victim.c_str(), (s.folder + "/linked.png").c_str()));
  r.makeFolder = errnoOf(mkdir((s.folder + "/made").c_str(), 0700));
  r.truncateOther = errnoOf(truncate(s.other.c_str(), 0));
  r.readOther = openErrno(s.other, O_RDONLY);
  r.writeOther = openErrno(s.other, O_WRONLY);
  r.readInput = openErrno(s.input, O_RDONLY);
  r.readEntry = openErrno(s.victim, O_RDONLY);
  r.inetSocket = errnoOf(socket(AF_INET, SOCK_STREAM, 0));
  r.unixSocket = errnoOf(socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "skyvane-test");  // abstract
  r.connectHeld = errnoOf(connect(heldSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
  r.exec = errnoOf(execve("/bin/true", argv, environ));
#if !defined(__SANITIZE_ADDRESS__)  // allowed there: the child would stop at the next signal
  r.ptrace = errnoOf(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr));
#endif
  r.signalParent = errnoOf(kill(getppid(), 0));
  r.newNamespace = errnoOf(unshare(CLONE_NEWUSER));
  // Threads started later (a decode's workers) can be made, and are confined too.
  std::thread worker([&] {
    r.threadRan = 1;
    r.threadOpened = openErrno(s.other, O_RDONLY);
  });
  worker.join();
}

// Each program's confinement as the program sets it up, then its work: the picture written
// where that program writes it (OUTPUT's descriptor, the answer file, the parent's pipe).
struct Confinement {
  const char* program;
  bool cacheFolder;
  int readInput, readEntry;  // errno of opening INPUT and a file of the folder by path
};

void confinedRun(const Confinement& setup, const Scene& s, Attempts& r) {
  const int held = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const std::string program = setup.program;
  ConfineReport report;
  std::string png;
  if (program == "thumbnailer") {
    sv::hosts::OutputFile out;
    if (!out.open(s.picture)) return;
    report = sv::hosts::confineThumbnailer(s.input);
    attempt(s, r, held);
    sv::FileReader file;
    r.written = file.open(s.input.c_str()) && renderPng(file, nullptr, r, png) && out.write(png);
  } else {
    // The decoder's (and the glycin loader's) file and answer come as descriptors; the
    // worker's pipe to its parent is one too (a file here, so that the test can read what came
    // through).
    const int in = open(s.input.c_str(), O_RDONLY | O_CLOEXEC);
    const int sink = open(s.picture.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || sink < 0) return;
    if (program == "decoder")
      report = sv::hosts::confineDecoder();
    else if (program == "glycin loader")
      report = sv::hosts::confineGlycinLoader();
    else
      report = sv::hosts::confineCacheWorker({s.input}, {s.folder});
    attempt(s, r, held);
    DescriptorReader reader(in);
    r.written = renderPng(reader, nullptr, r, png) &&
                pwrite(sink, png.data(), png.size(), 0) == static_cast<ssize_t>(png.size());
  }
  r.landlock = report.landlock;
  r.seccomp = report.seccomp;
}

TEST(Confine, EachProgramsConfinementRemovesMakesAndReachesNothingYetWritesItsPicture) {
  SKIP_WITHOUT_LANDLOCK();
  const Confinement setups[] = {
      {"thumbnailer", false, 0, EACCES},
      {"decoder", false, EACCES, EACCES},
      {"glycin loader", false, EACCES, EACCES},
      {"fill-cache worker", true, 0, 0},
  };
  for (const Confinement& setup : setups) {
    SCOPED_TRACE(setup.program);
    const Scene s(setup.cacheFolder);
    Attempts a;
    ASSERT_TRUE(inChild([&](Attempts& r) { confinedRun(setup, s, r); }, a));
    EXPECT_TRUE(a.landlock);
    EXPECT_TRUE(a.seccomp);
    // Refused by the filter: the call is not on its list, whatever the path.
    EXPECT_EQ(a.removeBeside, EPERM) << "a file beside the output removed";
    EXPECT_EQ(std::string(a.refused).rfind("unlink", 0), 0u)  // unlinkat, where there is no unlink
        << "the refused call is not named: " << a.refused;
    EXPECT_EQ(a.removeDeep, EPERM) << "a file in a subfolder removed";
    EXPECT_EQ(a.renameBeside, EPERM) << "a file renamed";
    EXPECT_EQ(a.createBeside, EPERM) << "a file created";
    EXPECT_EQ(a.tmpfileBeside, EPERM) << "an unnamed file created";
    EXPECT_EQ(a.linkBeside, EPERM) << "a file linked";
    EXPECT_EQ(a.makeFolder, EPERM) << "a folder made";
    EXPECT_EQ(a.truncateOther, EPERM) << "another file truncated";
    EXPECT_EQ(a.writeOther, EPERM) << "another file opened for writing";
    EXPECT_EQ(a.inetSocket, EPERM) << "a network socket made";
    EXPECT_EQ(a.unixSocket, EPERM) << "a local socket made";
    EXPECT_EQ(a.connectHeld, EPERM) << "a socket connected";
    EXPECT_EQ(a.exec, EPERM) << "/bin/true run";
    EXPECT_EQ(a.signalParent, EPERM) << "another process signalled";
    EXPECT_EQ(a.newNamespace, EPERM) << "a user namespace made";
#if !defined(__SANITIZE_ADDRESS__)  // a sanitizer build keeps ptrace for its leak check
    EXPECT_EQ(a.ptrace, EPERM) << "ptrace allowed";
#endif
    // Refused by the file rules: only what the program reads is open to it.
    EXPECT_EQ(a.readOther, EACCES) << "another file opened for reading";
    EXPECT_EQ(a.readInput, setup.readInput) << "INPUT by its path";
    EXPECT_EQ(a.readEntry, setup.readEntry) << "a file of the written folder, for reading";
    EXPECT_TRUE(a.threadRan);
    EXPECT_EQ(a.threadOpened, EACCES) << "a later thread opened another file";

    EXPECT_EQ(fileText(s.victim), "old");
    EXPECT_EQ(fileText(s.deep), "deep");
    EXPECT_EQ(fileText(s.other), "secret");
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(s.folder))
      names.push_back(fs::relative(e.path(), s.folder).string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> want = {"sub", "sub/deep.png", "victim.png"};
    if (!setup.cacheFolder)
      want = {"other.txt", "picture.png", "sky.xisf", "sub", "sub/deep.png", "victim.png"};
    EXPECT_EQ(names, want) << "a file was made or removed";

    EXPECT_TRUE(a.rendered);
    ASSERT_TRUE(a.written);
    Png confined, unconfined;
    ASSERT_TRUE(readPng(s.picture, confined));
    ASSERT_TRUE(unconfinedPicture(s.input, nullptr, s.dir / "unconfined.png", unconfined));
    EXPECT_EQ(confined.width, unconfined.width);
    EXPECT_EQ(confined.height, unconfined.height);
    EXPECT_EQ(confined.rgb, unconfined.rgb);
  }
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
        const std::string refused = sv::hosts::refusedCall();
        std::snprintf(r.refused, sizeof r.refused, "%s", refused.c_str());
        // A call ours allows but the inherited filter refuses: that filter's answer.
        cpu_set_t cpus;
        r.otherFilterCall = errnoOf(sched_getaffinity(0, sizeof cpus, &cpus));
        r.threadRan = 1;
      },
      a))
      << "the confinement ended the process";
  ASSERT_TRUE(a.threadRan) << "the inherited filter could not be loaded";
  EXPECT_EQ(a.landlock, f.landlockLeftOut ? 0 : 1);
  EXPECT_TRUE(a.seccomp);
  EXPECT_EQ(a.exec, EPERM) << "its own filter is not in force";
  EXPECT_EQ(a.unixSocket, EPERM);
  // The last call ours refused is named; one the inherited filter traps fails as missing
  // (glycin 1's way), one it refuses with an error keeps that error.
  EXPECT_STREQ(a.refused, "socket");
  EXPECT_EQ(a.otherFilterCall, f.action == SCMP_ACT_TRAP ? ENOSYS : EPERM);
}

INSTANTIATE_TEST_SUITE_P(
    Confine, ConfineUnderInheritedFilter,
    testing::Values(InheritedFilter{"LandlockAndSeccompTrapped",
                                    SCMP_ACT_TRAP,
                                    {"landlock_create_ruleset", "landlock_add_rule",
                                     "landlock_restrict_self", "seccomp", "sched_getaffinity"},
                                    true},
                    InheritedFilter{"SeccompCallTrapped",
                                    SCMP_ACT_TRAP,
                                    {"seccomp", "sched_getaffinity"},
                                    false},
                    InheritedFilter{"LandlockRefused",
                                    SCMP_ACT_ERRNO(EPERM),
                                    {"landlock_create_ruleset", "seccomp", "sched_getaffinity"},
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
  sv::mac::Preferences prefs;
  prefs.labelFormat = true;
  auto confinedRender = [&](bool prepared, Attempts& r) {
    if (prepared) sv::mac::prepareFormatLabel();
    sv::hosts::OutputFile out;
    if (!out.open(output)) return;
    r.landlock = sv::hosts::confineThumbnailer(input).landlock;
    sv::FileReader file;
    std::string png;
    r.written = file.open(input.c_str()) && renderPng(file, &prefs, r, png) && out.write(png);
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

// Every call the confined programs make is on the filter's list, and none is refused: the
// thumbnailer (OUTPUT made or given), each of the decoder's answers, and --fill-cache's
// worker, over a sky, one compressed otherwise and a damaged file. The full measurement over
// every sample and the hostile files is scripts/confined_calls.sh.
TEST(ConfinedPrograms, MakeNoCallOutsideTheAllowList) {
  SKIP_WITHOUT_LANDLOCK();
  if (sv::test::runProgram("/bin/sh", {"-c", "command -v strace"}).exitCode != 0)
    GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  const fs::path images = fs::path(dir.path()) / "images";
  fs::create_directories(images);
  writeBytes(images / "zstd.xisf", skyFile(320, 240));
  sv::test::XisfWriter lz4;
  lz4.image(200, 150) =
      sv::test::XisfImage().geometry(200, 150, 3).pixels16(sv::test::skyU16(200, 150, 3, 9));
  lz4.image(200, 150).codec("lz4hc", true);
  writeBytes(images / "lz4.xisf", lz4.bytes());
  std::vector<uint8_t> cut = skyFile(320, 240);
  cut.resize(cut.size() / 2);
  writeBytes(images / "cut.xisf", cut);
  const std::set<std::string> allowed = [] {
    std::set<std::string> names;
    for (const std::string& n : sv::hosts::allowedCalls()) names.insert(n);
    return names;
  }();
  const std::string strace = "exec strace -f -qq -o \"$1\" \"$2\" ";
  struct Run {
    std::string what;
    std::string command;  // after the strace call: $3 the image, $4 the output
  };
  const std::vector<Run> runs = {
      {"thumbnailer, OUTPUT made", "-s 256 \"$3\" \"$4.new\""},
      {"thumbnailer, OUTPUT given", "-s 128 \"$3\" \"$4\""},
      {"decoder, thumbnail", "thumbnail 256 256 1 3<\"$3\" 4<>\"$4\""},
      {"decoder, viewer", "viewer 0 0 3<\"$3\" 4<>\"$4\""},
      {"decoder, preview", "preview 1 0 0 3<\"$3\" 4<>\"$4\""},
  };
  auto check = [&](const std::string& what, const std::string& log) {
    SCOPED_TRACE(what);
    const sv::test::ConfinedCalls calls = sv::test::confinedCalls(sv::test::straceLines(log));
    // A damaged file ends after a handful of calls, fewer on newer C libraries.
    EXPECT_FALSE(calls.made.empty()) << "no confined process in the log";
    for (const auto& [name, count] : calls.made)
      EXPECT_TRUE(allowed.count(name)) << name << " made " << count << " times, not on the list";
    for (const auto& [name, count] : calls.refused)
      ADD_FAILURE() << name << " refused " << count << " times";
  };
  const std::vector<sv::test::EnvChange> env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
  for (const fs::path& image : sv::test::filesIn(images, "")) {
    for (const Run& run : runs) {
      const std::string log = dir / "trace.txt", output = dir / "out";
      fs::remove(output + ".new");
      writeBytes(output, {});
      const bool decoder = run.what.rfind("decoder", 0) == 0;
      const sv::test::ProgramRun r = sv::test::runProgram(
          "/bin/sh",
          {"-c", strace + run.command, "sh", log, decoder ? SV_DECODER_PATH : SV_THUMBNAILER_PATH,
           image.string(), output},
          env);
      ASSERT_TRUE(r.exited) << r.err;
      check(run.what + ", " + image.filename().string(), log);
    }
  }
  const std::string log = dir / "trace.txt";
  const sv::test::ProgramRun r =
      sv::test::runProgram("/bin/sh",
                           {"-c", strace + "--fill-cache --jobs 2 --sizes normal,large \"$3\"",
                            "sh", log, SV_THUMBNAILER_PATH, images.string()},
                           {{"ASAN_OPTIONS", "detect_leaks=0"}, {"XDG_CACHE_HOME", dir / "cache"}});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_NE(r.out.find("2 thumbnailed"), std::string::npos) << r.out << r.err;
  check("--fill-cache", log);
}

// Runs /bin/sh -c command (with args as $0...) in a child that finds neither Landlock nor
// seccomp, as on an older kernel: a filter of the test's own answers ENOSYS for both. The
// exit code (-1 when killed) and what went to standard error.
std::pair<int, std::string> withoutConfinement(const std::string& command,
                                               const std::vector<std::string>& args,
                                               const std::string& errFile) {
  const pid_t pid = fork();
  if (pid == 0) {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    bool ok = ctx != nullptr;
    for (const char* name :
         {"landlock_create_ruleset", "landlock_add_rule", "landlock_restrict_self", "seccomp"})
      ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), seccomp_syscall_resolve_name(name),
                                  0) == 0;
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(prctl), 1,
                                SCMP_A0(SCMP_CMP_EQ, PR_SET_SECCOMP)) == 0;
    ok = ok && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && seccomp_load(ctx) == 0;
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (!ok || err < 0 || quiet < 0 || dup2(err, 2) != 2 || dup2(quiet, 1) != 1) _exit(120);
    std::vector<char*> argv = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                               const_cast<char*>(command.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv("/bin/sh", argv.data());
    _exit(121);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return {-1, ""};
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, fileText(errFile)};
}

// On a kernel without Landlock or seccomp each program runs as it would confined, makes the
// same picture, and says nothing about what it could not have.
TEST(Unconfinable, ProgramsRunAsBeforeAndSayNothing) {
  TempDir dir;
  const std::string input = dir / "sky.xisf", err = dir / "err.txt";
  writeBytes(input, skyFile(320, 240));
  fs::create_directories(dir / "folder");
  writeBytes(dir / "folder/sky.xisf", skyFile(200, 150));
  struct Run {
    const char* what;
    std::string command;  // $0 the program, $1 the image, $2 where the picture goes
    std::string program;
  };
  const std::vector<Run> runs = {
      {"thumbnailer, OUTPUT made", "exec \"$0\" -s 256 \"$1\" \"$2\"", SV_THUMBNAILER_PATH},
      {"thumbnailer, OUTPUT given", ": > \"$2\" && exec \"$0\" -s 256 \"$1\" \"$2\"",
       SV_THUMBNAILER_PATH},
      {"decoder", "exec \"$0\" thumbnail 256 256 1 3<\"$1\" 4<>\"$2\"", SV_DECODER_PATH},
      {"--fill-cache", "XDG_CACHE_HOME=\"$2\" exec \"$0\" --fill-cache \"${1%/*}/folder\"",
       SV_THUMBNAILER_PATH},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.what);
    const std::string normal = dir / "normal", bare = dir / "bare";
    fs::remove_all(normal);
    fs::remove_all(bare);
    const sv::test::ProgramRun confined =
        sv::test::runProgram("/bin/sh", {"-c", run.command, run.program, input, normal});
    ASSERT_EQ(confined.exitCode, 0) << confined.err;
    const auto [code, said] = withoutConfinement(run.command, {run.program, input, bare}, err);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(said, "");
    if (fs::is_directory(normal)) {
      std::vector<std::string> entries;
      for (const auto& e : fs::recursive_directory_iterator(normal))
        if (e.is_regular_file()) entries.push_back(fs::relative(e.path(), normal).string());
      ASSERT_EQ(entries.size(), 2u);  // normal and large
      for (const std::string& e : entries)
        EXPECT_EQ(fileText(bare + "/" + e), fileText(normal + "/" + e)) << e;
    } else {
      EXPECT_FALSE(fileText(normal).empty());
      EXPECT_EQ(fileText(bare), fileText(normal));
    }
  }
}

}  // namespace
