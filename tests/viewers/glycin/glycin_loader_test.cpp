// skyvane-glycin-loader against a peer that does what glycin's client does: it starts the
// loader with one end of a socket pair (standard input for protocol 1, --dbus-fd for 2),
// serves D-Bus on the other end with ANONYMOUS authentication only, hands the file over as
// a stream on a socket of its own, and maps and seals the memory file of the frame. The
// pictures must be the gdk-pixbuf loader's (renderViewerImage with the default settings,
// computed here), and the failures one line of ours under glycin's error names. The loader
// also runs under a filter like glycin 1's (an allow-list that traps every other call).
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/io/reader.h"
#include "plugins/viewers/glycin/glycin_wire.h"
#include "render/preferences.h"
#include "render/viewer_header.h"
#include "render/viewer_render.h"
#include "tests/support/fits_writer.h"
#include "tests/support/lmproj_writer.h"
#include "tests/support/ser_writer.h"
#include "tests/support/synthetic_sky.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiled_fits_writer.h"
#include "tests/support/xisf_writer.h"

namespace {

using sv::glycin::Protocol;
using Bytes = std::vector<uint8_t>;

// The calls glycin 1.x allows its loaders; every other one is trapped (SIGSYS).
const char* const kGlycin1Allowed[] = {"access",
                                       "arch_prctl",
                                       "brk",
                                       "capget",
                                       "capset",
                                       "chdir",
                                       "clock_getres",
                                       "clock_gettime",
                                       "clone",
                                       "clone3",
                                       "close",
                                       "connect",
                                       "creat",
                                       "dup",
                                       "epoll_create",
                                       "epoll_create1",
                                       "epoll_ctl",
                                       "epoll_pwait",
                                       "epoll_wait",
                                       "eventfd",
                                       "eventfd2",
                                       "execve",
                                       "exit",
                                       "faccessat",
                                       "fadvise64",
                                       "fchdir",
                                       "fcntl",
                                       "fstat",
                                       "fstatfs",
                                       "ftruncate",
                                       "futex",
                                       "get_mempolicy",
                                       "getcwd",
                                       "getdents64",
                                       "getegid",
                                       "geteuid",
                                       "getgid",
                                       "getpid",
                                       "getppid",
                                       "getrandom",
                                       "gettid",
                                       "gettimeofday",
                                       "getuid",
                                       "ioctl",
                                       "madvise",
                                       "membarrier",
                                       "memfd_create",
                                       "mmap",
                                       "mprotect",
                                       "mremap",
                                       "munmap",
                                       "newfstatat",
                                       "open",
                                       "openat",
                                       "pipe",
                                       "pipe2",
                                       "pivot_root",
                                       "poll",
                                       "ppoll",
                                       "prctl",
                                       "pread64",
                                       "prlimit64",
                                       "read",
                                       "readlink",
                                       "readlinkat",
                                       "recvfrom",
                                       "recvmsg",
                                       "rseq",
                                       "rt_sigaction",
                                       "rt_sigprocmask",
                                       "rt_sigreturn",
                                       "sched_getaffinity",
                                       "sched_yield",
                                       "sendmsg",
                                       "sendto",
                                       "set_mempolicy",
                                       "set_robust_list",
                                       "set_tid_address",
                                       "sigaltstack",
                                       "signalfd4",
                                       "socket",
                                       "stat",
                                       "statfs",
                                       "statx",
                                       "sysinfo",
                                       "timerfd_create",
                                       "timerfd_settime",
                                       "tgkill",
                                       "unshare",
                                       "wait4",
                                       "write",
                                       "writev"};

// One kind of file for the picture test: a label for failure traces, the function that builds the
// bytes, and the depth that the frame's details must report. make is called inside the test and
// not at start-up, so a writer that goes wrong fails under the fixture's own name.
struct Fixture {
  const char* name;
  Bytes (*make)();
  unsigned bitDepth;  // of the samples written, which the viewer's properties show
};

// The one source picture behind the plain FITS and SER files. Its 96 x 64 size matters further
// down: the limit of 50 x 50 and the scale box of 48 x 48 only test something because both are
// smaller than this frame. It must give the same values at each call, since a test may build a
// file once to send and again to compute the expected picture.
sv::test::Frame sky() {
  return sv::test::starrySky(96, 64, 12, 5, 0.02f, 6.0f);
}

// The three cards come back in CarriesTheObservationRowsAsKeyValues as the rows Object, Filter and
// Exposure, where EXPTIME 120 is expected as "120.0 s". Changing a card here means changing that
// test too.
Bytes fits() {
  return sv::test::fitsU16(sky(), [](sv::test::FitsWriter& w) {
    w.str("OBJECT", "M 42").cardDouble("EXPTIME", 120).str("FILTER", "Ha");
  });
}

Bytes xisfBytes() {
  sv::test::XisfWriter x;
  x.image(96, 64) = sv::test::XisfImage().geometry(96, 64, 1).sky(3);
  x.image(96, 64).codec("zstd", true);
  return x.bytes();
}

Bytes tiled() {
  return sv::test::tiledFrame("RICE_1", 16, 80, 40).bytes();
}

Bytes ser() {
  const sv::test::Frame f = sky();
  return sv::test::SerWriter(f.width, f.height, 16)
      .frames(3)
      .samples([f](uint64_t n, uint32_t x, uint32_t y, uint32_t) {
        // The frame number is added to each sample, so the three frames are not identical: a
        // sample of 1000 becomes 1000, 1001 and 1002.
        return static_cast<uint32_t>(sv::test::toU16(f.values[size_t{y} * f.width + x]) + n);
      })
      .bytes();
}

// Wraps the XISF file in a project whose manifest gives image 0 the id a and names that same id as
// the source, so the picture to show has to be found through the manifest.
Bytes lumora() {
  return sv::test::LmProjWriter()
      .manifest("role.source=a\nimage.0.id=a\n")
      .image(xisfBytes())
      .bytes();
}

// The cut falls inside the samples. The header is one block of 2880 bytes and the samples alone
// take 96 * 64 * 2 = 12288, so half of the file is at least 7584 bytes: the header is whole and
// rows are missing. This makes it a damaged file of a known kind, unlike notAnImage, and the two
// are expected under different error names.
Bytes truncatedFits() {
  Bytes b = fits();
  b.resize(b.size() / 2);
  return b;
}

Bytes notAnImage() {
  const std::string text = "just some text, not a picture";
  return Bytes(text.begin(), text.end());
}

// The gdk-pixbuf loader's picture of bytes at box (0 x 0: the frame): its rows, or its reason.
struct Expected {
  // With ok set, rgb holds the rows and reason is empty; otherwise reason holds the exact line
  // that the loader's error message must equal.
  bool ok = false;
  uint32_t width = 0, height = 0;
  Bytes rgb;
  std::string reason;
};

// Calls the viewer code directly in the test process, header first and then the picture, each with
// a reader of its own so that the second starts at the first byte. A file refused at the header
// never reaches the renderer, and its reason is the header's. The tests compare the loader's
// answer with this one and not with stored pictures, so a change in rendering moves both sides
// together.
Expected expectedPicture(const Bytes& bytes, uint32_t boxW = 0, uint32_t boxH = 0) {
  Expected e;
  sv::MemoryReader header(bytes.data(), bytes.size());
  sv::mac::ViewerHeader h;
  if (const sv::Status s = sv::mac::readViewerHeader(header, h, nullptr); s != sv::Status::Ok) {
    e.reason = sv::mac::viewerErrorText(s);
    return e;
  }
  const sv::mac::Preferences prefs;  // what a home without settings gives
  sv::mac::ViewerRequest request;
  request.boxWidth = boxW;
  request.boxHeight = boxH;
  request.prefs = &prefs;
  sv::MemoryReader reader(bytes.data(), bytes.size());
  sv::mac::ViewerResult result;
  e.ok = sv::mac::renderViewerImage(
      reader, request,
      [&](uint32_t w, uint32_t h2, size_t& stride) {
        // Rows are packed without padding, for example 96 * 3 = 288 bytes, because pictureOf also
        // strips the padding and the tests compare the two buffers byte for byte.
        stride = size_t{w} * 3;
        e.rgb.assign(stride * h2, 0);
        return e.rgb.data();
      },
      result);
  if (!e.ok) e.reason = sv::mac::viewerErrorText(result.status);
  e.width = result.width;
  e.height = result.height;
  return e;
}

// glycin's side of one loader process.
class Peer {
 public:
  // callLimitMs: the loader's own limit on a call, shortened through its environment.
  Peer(Protocol protocol, bool glycin1Filter, const char* callLimitMs = nullptr)
      : protocol_(protocol) {
    int pair[2];
    // On failure pid_ stays -1 and connection_ null, so connected() is false and the destructor
    // has nothing to release or kill. Tests must check connected() before any call.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    const std::string home = home_.path();
    pid_ = fork();
    if (pid_ == 0) {
      // The loader's end as glycin passes it; nothing else of ours.
      const int target = protocol == Protocol::V1 ? STDIN_FILENO : 3;
      // The copy made by dup2 does not inherit close-on-exec, while both original ends have it, so
      // the loader starts with its own end at the target number and never holds glycin's end. The
      // number 3 must agree with the --dbus-fd argument below.
      dup2(pair[1], target);
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_CONFIG_HOME", home.c_str(), 1);
      if (callLimitMs) setenv("SKYVANE_GLYCIN_CALL_LIMIT_MS", callLimitMs, 1);
      if (glycin1Filter) {
        // The filter is loaded before the exec and survives it, which is why execve itself has to
        // be in the allow-list. Anything unlisted raises SIGSYS, so the loader has to work within
        // the list from its first instruction, the dynamic linker included.
        scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_TRAP);
        for (const char* call : kGlycin1Allowed) {
          const int nr = seccomp_syscall_resolve_name(call);
          // Names that this libseccomp does not know are skipped; they could not be turned into a
          // rule.
          if (nr != __NR_SCMP_ERROR) seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0);
        }
        // Leaves by _exit, here and after a failed exec, so that the forked copy of the test
        // program does not run its exit handlers or flush gtest's buffered output a second time.
        if (!ctx || seccomp_load(ctx) != 0) _exit(126);
      }
      if (protocol == Protocol::V1)
        execl(SV_GLYCIN_LOADER, SV_GLYCIN_LOADER, static_cast<char*>(nullptr));
      else
        execl(SV_GLYCIN_LOADER, SV_GLYCIN_LOADER, "--dbus-fd", "3", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent must give up the loader's end. If it kept a copy, the socket would stay open
    // after the loader died and calls would wait for their timeout instead of failing at once.
    close(pair[1]);
    GError* error = nullptr;
    // On success the GSocket owns pair[0] and closes it with its last reference, so there is no
    // separate close.
    GSocket* socket = g_socket_new_from_fd(pair[0], &error);
    GSocketConnection* stream =
        socket ? g_socket_connection_factory_create_connection(socket) : nullptr;
    GDBusAuthObserver* observer = g_dbus_auth_observer_new();
    // Refuses each mechanism but ANONYMOUS, so a loader that offers only EXTERNAL, the usual
    // choice on a session bus, fails to connect here.
    g_signal_connect(observer, "allow-mechanism",
                     G_CALLBACK(+[](GDBusAuthObserver*, const gchar* mechanism, gpointer) {
                       return std::strcmp(mechanism, "ANONYMOUS") == 0 ? TRUE : FALSE;
                     }),
                     nullptr);
    gchar* guid = g_dbus_generate_guid();
    // The test is the authenticating server although it also makes the calls. The function blocks
    // until the handshake is over, so a non-null connection_ means that the loader has started,
    // found its descriptor and authenticated.
    if (stream)
      connection_ = g_dbus_connection_new_sync(
          G_IO_STREAM(stream), guid,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER |
                                            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_ALLOW_ANONYMOUS),
          observer, nullptr, &error);
    g_free(guid);
    g_object_unref(observer);
    // The connection holds its own references to the stream and, through it, to the socket; these
    // only drop ours.
    if (stream) g_object_unref(stream);
    if (socket) g_object_unref(socket);
    if (error) connectError_ = error->message;
    g_clear_error(&error);
  }
  ~Peer() {
    if (connection_) g_object_unref(connection_);
    // Covers tests that stop early at an ASSERT as well as those that leave the loader running.
    // endsByItself and hangUpAndWait set pid_ to -1 once they have reaped the process, because its
    // number may by then belong to another one.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return connection_ != nullptr; }
  const std::string& connectError() const { return connectError_; }
  pid_t pid() const { return pid_; }

  // Outcome of one call: value is set on success, errorName and message on failure. It owns its
  // two pointers and call() overwrites them without releasing, so use a new Reply for each call
  // and hand it on by reference.
  struct Reply {
    GVariant* value = nullptr;
    GUnixFDList* fds = nullptr;
    std::string errorName, message;
    ~Reply() {
      if (value) g_variant_unref(value);
      if (fds) g_object_unref(fds);
    }
  };

  // Init with bytes written into a stream socket as glycin's file worker writes them; a
  // stalled stream is left open after them until Init has answered, as a file on a network
  // share that stops answering would be. 2+ says how long it waits (glycin's default 60 s).
  // An endless stream goes on with zeros after the bytes until the loader stops reading;
  // written counts what went into the stream.
  void init(const Bytes& bytes, Reply& reply, uint32_t maxW = 0, uint32_t maxH = 0,
            uint64_t timeoutMs = 60000, bool stalled = false, bool endless = false,
            uint64_t* written = nullptr) {
    int stream[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream), 0);
    // The writing needs a thread of its own: the call below blocks until Init answers, and a file
    // larger than the socket's buffer can only be written while the loader reads it.
    std::thread writer([&] {
      uint64_t done = 0;
      const Bytes zeros(1 << 16, 0);
      // Sends the file from where the last send stopped, since a send may take only part of it,
      // then zeros when endless. It ends when all is sent or when the loader has closed its end.
      for (;;) {
        const bool head = done < bytes.size();
        if (!head && !endless) break;
        const uint8_t* from = head ? bytes.data() + done : zeros.data();
        const size_t length = head ? bytes.size() - done : zeros.size();
        // MSG_NOSIGNAL turns a closed reader into a failed send. Without it the SIGPIPE would kill
        // the whole test program when the loader refuses a file half way.
        const ssize_t n = send(stream[1], from, length, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<uint64_t>(n);
      }
      if (written) *written = done;
      // Closing is how the loader learns that the file is complete. A stalled stream skips it, so
      // the loader goes on waiting for bytes.
      if (!stalled) close(stream[1]);
    });
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE("a{sv}"));
    // Only protocol 2 carries limits, so under protocol 1 the arguments maxW, maxH and timeoutMs
    // have no effect. A zero size means 65535, which none of the pictures here reaches.
    if (protocol_ == Protocol::V2) {
      GVariantBuilder limits;
      g_variant_builder_init(&limits, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&limits, "{sv}", "max_dimensions",
                            g_variant_new("(uu)", maxW ? maxW : 65535, maxH ? maxH : 65535));
      // Seconds and nanoseconds: 360 ms is sent as (0, 360000000) and the default 60000 ms as (60,
      // 0).
      g_variant_builder_add(&limits, "{sv}", "timeout",
                            g_variant_new("(tu)", guint64{timeoutMs / 1000},
                                          static_cast<guint32>(timeoutMs % 1000 * 1000000)));
      g_variant_builder_add(&details, "{sv}", "limits", g_variant_builder_end(&limits));
    }
    // The list takes over stream[0]. The 0 in the parameters below is the index into this list,
    // not a descriptor number.
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&stream[0], 1);
    call(sv::glycin::kLoaderPath, sv::glycin::kLoaderInterface, "Init",
         g_variant_new("((hsa{sv}))", 0, "application/fits", &details),
         protocol_ == Protocol::V1 ? "((uua{sv}))" : "((oa{sv}))", fds, reply);
    // Must come before the join. It closes our copy of the reading end, so that once the loader
    // drops its copy too the writer's send fails; with our copy still open, a writer blocked on a
    // full socket would never return.
    g_object_unref(fds);
    // After the join *written is final, and the caller may read it without further locking.
    writer.join();
    if (stalled) close(stream[1]);
  }

  // Protocol 1 has one image per loader, so Frame goes to the loader object and imagePath is
  // ignored; protocol 2 asks the image object whose path Init returned. A scaleW of 0 leaves the
  // scale out, which asks for the full frame.
  void frame(const std::string& imagePath, Reply& reply, uint32_t scaleW = 0, uint32_t scaleH = 0) {
    GVariantBuilder request;
    g_variant_builder_init(&request, G_VARIANT_TYPE("a{sv}"));
    if (scaleW)
      g_variant_builder_add(&request, "{sv}", "scale", g_variant_new("(uu)", scaleW, scaleH));
    if (protocol_ == Protocol::V2)
      g_variant_builder_add(&request, "{sv}", "loop_animation", g_variant_new_boolean(TRUE));
    const bool v1 = protocol_ == Protocol::V1;
    call(v1 ? sv::glycin::kLoaderPath : imagePath.c_str(),
         v1 ? sv::glycin::kLoaderInterface : sv::glycin::kImageInterface, "Frame",
         g_variant_new("(a{sv})", &request), "((uuuuh(tu)a{sv}))", nullptr, reply);
  }

  // For protocol 2 only: it needs the image path from Init, and imagePathOf gives an empty one for
  // protocol 1.
  void done(const std::string& imagePath, Reply& reply) {
    call(imagePath.c_str(), sv::glycin::kImageInterface, "Done", nullptr, "()", nullptr, reply);
  }

  // True when the loader ends with the connection still open (by a code of its own, or by
  // SIGKILL where glycin 1's filter refuses exit_group).
  bool endsByItself() {
    // Blocks until the process is gone, with the connection left open so that a hang-up cannot be
    // what ended it. An exit code of 0 does not count here, unlike in hangUpAndWait, since a
    // loader stopped by its limit has to end with a failure.
    int status = 0;
    const bool ended = pid_ > 0 && waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return ended && ((WIFEXITED(status) && WEXITSTATUS(status) != 0) ||
                     (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL));
  }

  // Drops the connection as glycin does when the image is let go; true when the loader
  // then ends by itself, with no signal of ours.
  bool hangUpAndWait() {
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
      connection_ = nullptr;
    }
    int status = 0;
    const bool ended = pid_ > 0 && waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return ended && (WIFEXITED(status) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL));
  }

 private:
  void call(const char* path, const char* interface, const char* method, GVariant* params,
            const char* replyType, GUnixFDList* fds, Reply& reply) {
    GError* error = nullptr;
    // The bus name is null because the two ends talk directly, with no bus daemon between them.
    // The 120 s are longer than any limit the tests give the loader, so its own limit passes
    // first. An answer whose type differs from replyType arrives as an error, and so value, when
    // set, can be unpacked without checking its type.
    reply.value = g_dbus_connection_call_with_unix_fd_list_sync(
        connection_, nullptr, path, interface, method, params, G_VARIANT_TYPE(replyType),
        G_DBUS_CALL_FLAGS_NONE, 120000, fds, &reply.fds, nullptr, &error);
    if (error) {
      gchar* remote = g_dbus_error_get_remote_error(error);
      // A local failure, such as a closed connection or a wrong reply type, has no remote name and
      // leaves errorName empty, so it cannot pass for one of glycin's errors.
      reply.errorName = remote ? remote : "";
      g_free(remote);
      // GDBus puts the remote error's name in front of the message. Stripping it leaves the
      // loader's own line, which the tests compare whole.
      g_dbus_error_strip_remote_error(error);
      reply.message = error->message;
      g_error_free(error);
    }
  }

  Protocol protocol_;
  // The loader's HOME and configuration directory, so the settings of whoever runs the tests
  // cannot change the picture. As a member it outlives the destructor's body, where the loader is
  // killed.
  sv::test::TempDir home_;
  pid_t pid_ = -1;
  GDBusConnection* connection_ = nullptr;
  std::string connectError_;
};

struct Picture {
  uint32_t width = 0, height = 0, stride = 0, format = 0;
  unsigned bitDepth = 0;  // as the frame's details say
  Bytes rgb;              // rows without padding
  bool sealed = false;
};

// The frame reply's memory file as glycin takes it: mapped, then sealed against writing
// (which fails while the loader still has a writable map of it).
bool pictureOf(const Peer::Reply& reply, Picture& p) {
  if (!reply.value || !reply.fds) return false;
  gint32 index = -1;
  guint64 secs = 0;
  guint32 nanos = 0;
  GVariant* details = nullptr;
  g_variant_get(reply.value, "((uuuuh(tu)@a{sv}))", &p.width, &p.height, &p.stride, &p.format,
                &index, &secs, &nanos, &details);
  guint8 depth = 0;
  // The depth may come under either of two names; with neither present bitDepth stays 0 and the
  // test's comparison fails.
  if (g_variant_lookup(details, "bit_depth", "y", &depth) ||
      g_variant_lookup(details, "info_bit_depth", "y", &depth))
    p.bitDepth = depth;
  g_variant_unref(details);
  // Returns a duplicate of the descriptor, which is why it is closed at the end although the reply
  // keeps its list.
  const int fd = g_unix_fd_list_get(reply.fds, index, nullptr);
  struct stat st {};
  // The file may be larger than the picture but not smaller, as reading a map beyond the file's
  // end raises SIGBUS. For 96 x 64 with a stride of 288 at least 18432 bytes are needed.
  if (fd < 0 || fstat(fd, &st) != 0 ||
      static_cast<uint64_t>(st.st_size) < uint64_t{p.stride} * p.height)
    return false;
  // The result is recorded and not returned, so that the test can report a failed seal apart from
  // a bad frame. The read-only private map that follows is still allowed once the file is sealed
  // against writing.
  p.sealed = fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
  void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return false;
  for (uint32_t y = 0; y < p.height; ++y) {
    const auto* row = static_cast<const uint8_t*>(map) + size_t{y} * p.stride;
    // Takes three bytes a pixel and leaves out what the stride adds, so a loader may pad its rows
    // without failing the comparison. The test checks separately that format is the 8-bit RGB one.
    p.rgb.insert(p.rgb.end(), row, row + size_t{p.width} * 3);
  }
  munmap(map, static_cast<size_t>(st.st_size));
  close(fd);
  return secs == 0 && nanos == 0;  // a still image has no delay
}

// Empty for protocol 1, where Frame does not need a path, and for an Init that failed. The path is
// borrowed from the reply and copied here, so it may outlive the Reply.
std::string imagePathOf(Protocol protocol, const Peer::Reply& init) {
  if (protocol == Protocol::V1 || !init.value) return "";
  const gchar* path = nullptr;
  GVariant* details = nullptr;
  g_variant_get(init.value, "((&o@a{sv}))", &path, &details);
  std::string out = path;
  g_variant_unref(details);
  return out;
}

// Needs an Init that succeeded. Protocol 1 gives the size as the first two values of the reply,
// protocol 2 among the details; a detail that is absent leaves w or h as the caller set it, 0 in
// the test.
void initSize(Protocol protocol, const Peer::Reply& init, uint32_t& w, uint32_t& h) {
  GVariant* details = nullptr;
  if (protocol == Protocol::V1) {
    g_variant_get(init.value, "((uu@a{sv}))", &w, &h, &details);
  } else {
    const gchar* path = nullptr;
    g_variant_get(init.value, "((&o@a{sv}))", &path, &details);
    g_variant_lookup(details, "width", "u", &w);
    g_variant_lookup(details, "height", "u", &h);
  }
  g_variant_unref(details);
}

struct Case {
  const char* name;
  Protocol protocol;
  bool glycin1Filter;
};

class GlycinLoader : public testing::TestWithParam<Case> {};

const Fixture kPictures[] = {{"FITS", fits, 16},
                             {"XISF", xisfBytes, 16},
                             {"TiledFits", tiled, 16},
                             {"SER", ser, 16},
                             {"Lumora", lumora, 16}};

TEST_P(GlycinLoader, GivesTheGdkPixbufLoadersPictureOfEachKind) {
  const Case& c = GetParam();
  for (const Fixture& f : kPictures) {
    SCOPED_TRACE(f.name);
    const Bytes bytes = f.make();
    const Expected expected = expectedPicture(bytes);
    ASSERT_TRUE(expected.ok) << expected.reason;
    // A new loader for each file, because the last check of each round hangs up and waits for the
    // process to end.
    Peer peer(c.protocol, c.glycin1Filter);
    ASSERT_TRUE(peer.connected()) << peer.connectError();
    Peer::Reply init;
    peer.init(bytes, init);
    ASSERT_TRUE(init.value) << init.errorName << ": " << init.message;
    uint32_t w = 0, h = 0;
    initSize(c.protocol, init, w, h);
    EXPECT_EQ(w, expected.width);
    EXPECT_EQ(h, expected.height);
    Peer::Reply frame;
    peer.frame(imagePathOf(c.protocol, init), frame);
    ASSERT_TRUE(frame.value) << frame.errorName << ": " << frame.message;
    Picture p;
    ASSERT_TRUE(pictureOf(frame, p));
    EXPECT_TRUE(p.sealed) << "glycin could not seal the frame: the loader kept a writable map";
    EXPECT_EQ(p.format, sv::glycin::kMemoryFormatR8g8b8);
    EXPECT_EQ(p.bitDepth, f.bitDepth);
    EXPECT_EQ(p.width, expected.width);
    EXPECT_EQ(p.height, expected.height);
    // Compared inside EXPECT_TRUE so that a mismatch prints the sentence and not two buffers of
    // thousands of bytes.
    EXPECT_TRUE(p.rgb == expected.rgb) << "the picture differs from the gdk-pixbuf loader's";
    EXPECT_TRUE(peer.hangUpAndWait()) << "the loader did not end when glycin let go";
  }
}

TEST_P(GlycinLoader, RefusesWithOurOneLineReasonUnderGlycinsErrorNames) {
  const Case& c = GetParam();
  const struct {
    const char* name;
    Bytes (*make)();
    const char* errorName;
  } cases[] = {
      {"Truncated", truncatedFits, "org.gnome.glycin.Error.LoadingError"},
      {"NotAnImage", notAnImage, "org.gnome.glycin.Error.UnsupportedImageFormat"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Bytes bytes = k.make();
    const Expected expected = expectedPicture(bytes);
    ASSERT_FALSE(expected.ok);
    Peer peer(c.protocol, c.glycin1Filter);
    ASSERT_TRUE(peer.connected()) << peer.connectError();
    Peer::Reply init, frame;
    peer.init(bytes, init);
    const Peer::Reply* failed = &init;
    // A file may be refused at Init or, when its header reads well, only at Frame. Either is
    // accepted, as long as the first call that fails carries the right name and reason.
    if (init.value) {
      peer.frame(imagePathOf(c.protocol, init), frame);
      failed = &frame;
    }
    EXPECT_FALSE(failed->value);
    EXPECT_EQ(failed->errorName, k.errorName);
    EXPECT_EQ(failed->message, expected.reason);
    EXPECT_EQ(failed->message.find('\n'), std::string::npos);
  }
}

// Confined although no sandbox of glycin's is around it (glycin-thumbnailer runs it so).
TEST_P(GlycinLoader, ConfinesItselfBeforeItReadsAFile) {
  const Case& c = GetParam();
  Peer peer(c.protocol, c.glycin1Filter);
  ASSERT_TRUE(peer.connected()) << peer.connectError();
  Peer::Reply init;
  peer.init(fits(), init);  // once Init answers, the confinement is behind it
  ASSERT_TRUE(init.value) << init.message;
  std::ifstream status("/proc/" + std::to_string(peer.pid()) + "/status");
  std::map<std::string, std::string> fields;
  // Splits lines such as "Seccomp:", a tab and "2" into name and value. A field the kernel does
  // not report reads as an empty string below and fails its check.
  for (std::string line; std::getline(status, line);)
    if (const size_t colon = line.find(':'); colon != std::string::npos)
      if (const size_t value = line.find_first_not_of(" \t", colon + 1); value != std::string::npos)
        fields[line.substr(0, colon)] = line.substr(value);
  EXPECT_EQ(fields["NoNewPrivs"], "1");
  EXPECT_EQ(fields["Seccomp"], "2");
  // Under glycin 1's filter that is glycin's; the count says ours is there too.
  EXPECT_EQ(fields["Seccomp_filters"], c.glycin1Filter ? "2" : "1");
}

// A call that never ends inside the loader (here a file stream that stops coming) gets
// glycin's error with our reason once the loader's limit has passed, and the loader ends:
// glycin 1 would wait for ever. The limit is glycin 2's own timeout less a sixth, or ours
// (shortened here through the environment).
TEST_P(GlycinLoader, AHungCallGetsOurReasonAndTheLoaderEnds) {
  const Case& c = GetParam();
  const bool v2 = c.protocol == Protocol::V2;
  // Both protocols end up with a limit of 300 ms: protocol 1 from the environment, protocol 2 from
  // the 360 ms sent with Init, less a sixth (360 - 60). That is why one message fits both.
  Peer peer(c.protocol, c.glycin1Filter, v2 ? nullptr : "300");
  ASSERT_TRUE(peer.connected()) << peer.connectError();
  Bytes head = fits();
  head.resize(2880);  // the header, and then nothing more for ever
  Peer::Reply init;
  const auto started = std::chrono::steady_clock::now();
  peer.init(head, init, 0, 0, 360, true);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  EXPECT_FALSE(init.value);
  EXPECT_EQ(init.errorName, "org.gnome.glycin.Error.LoadingError");
  EXPECT_EQ(init.message, "Cannot show this file: the loader was stopped after 300 ms");
  // Guards against a loader that fails at once for some other reason; the clock starts before the
  // call, so the measured time cannot be less than the limit.
  EXPECT_GE(waited.count(), 300);
  EXPECT_TRUE(peer.endsByItself()) << "the loader went on after its limit";
}

INSTANTIATE_TEST_SUITE_P(Protocols, GlycinLoader,
                         testing::Values(Case{"Glycin1", Protocol::V1, false},
                                         Case{"Glycin1UnderItsFilter", Protocol::V1, true},
                                         Case{"Glycin2", Protocol::V2, false}),
                         [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

// Adds the rows of a successful protocol 2 Init to out and returns 1 when the details hold the
// transformation_ignore_exif flag, whatever its value, else 0. The strings are borrowed from the
// variant and copied into the map before it is released.
uint32_t keyValues(const Peer::Reply& init, std::map<std::string, std::string>& out) {
  const gchar* path = nullptr;
  GVariant* details = nullptr;
  g_variant_get(init.value, "((&o@a{sv}))", &path, &details);
  GVariant* rows = g_variant_lookup_value(details, "metadata_key_value", G_VARIANT_TYPE("a{ss}"));
  GVariantIter it;
  const gchar *k = nullptr, *v = nullptr;
  if (rows) {
    g_variant_iter_init(&it, rows);
    while (g_variant_iter_next(&it, "{&s&s}", &k, &v)) out[k] = v;
    g_variant_unref(rows);
  }
  gboolean ignoreExif = FALSE;
  const bool hasFlag = g_variant_lookup(details, "transformation_ignore_exif", "b", &ignoreExif);
  g_variant_unref(details);
  return hasFlag ? 1u : 0u;
}

TEST(GlycinLoader2, CarriesTheObservationRowsAsKeyValues) {
  Peer peer(Protocol::V2, false);
  ASSERT_TRUE(peer.connected()) << peer.connectError();
  Peer::Reply init;
  peer.init(fits(), init);
  ASSERT_TRUE(init.value) << init.message;
  std::map<std::string, std::string> rows;
  EXPECT_EQ(keyValues(init, rows), 1u) << "glycin 2 needs transformation_ignore_exif";
  EXPECT_EQ(rows["Object"], "M 42");
  EXPECT_EQ(rows["Filter"], "Ha");
  EXPECT_EQ(rows["Exposure"], "120.0 s");
}

TEST(GlycinLoader2, AScaleAskedGivesThePictureOfThatBox) {
  const Bytes bytes = fits();
  const Expected expected = expectedPicture(bytes, 48, 48);
  ASSERT_TRUE(expected.ok);
  // The frame is 96 wide, so this shows that the expected picture was really reduced; otherwise a
  // loader that ignored the scale could pass.
  ASSERT_LE(expected.width, 48u);
  Peer peer(Protocol::V2, false);
  ASSERT_TRUE(peer.connected()) << peer.connectError();
  Peer::Reply init, frame;
  peer.init(bytes, init);
  ASSERT_TRUE(init.value) << init.message;
  peer.frame(imagePathOf(Protocol::V2, init), frame, 48, 48);
  Picture p;
  ASSERT_TRUE(pictureOf(frame, p)) << frame.message;
  EXPECT_EQ(p.width, expected.width);
  EXPECT_EQ(p.height, expected.height);
  EXPECT_TRUE(p.rgb == expected.rgb);
}

// A stream longer than the loader ever reads (1 GiB) is refused once that much has come: a
// sparse file that claims a frame of 20 GB is not streamed whole into the loader's memory.
TEST(GlycinLoader2, RefusesAStreamLongerThanItEverReads) {
  Bytes huge = sv::test::fitsU16(sky(), [](sv::test::FitsWriter&) {});
  // Keeps only the header block. The zeros of the endless stream then stand in for the samples.
  huge.resize(2880);
  for (const char* key : {"NAXIS1  =", "NAXIS2  ="}) {
    const std::string k = key;
    auto at = std::search(huge.begin(), huge.end(), k.begin(), k.end());
    ASSERT_NE(at, huge.end());
    // Rewrites the card in place: 9 characters of key, 30 - 9 - 6 = 15 spaces and 6 digits make
    // 30, so the number ends in column 30, where FITS puts a fixed-format integer, and the card
    // keeps its length. Two axes of 100000 at 2 bytes a sample give the 20 GB.
    std::string value = k + std::string(30 - k.size() - 6, ' ') + "100000";
    std::copy(value.begin(), value.end(), at);
  }
  Peer peer(Protocol::V2, false);
  ASSERT_TRUE(peer.connected()) << peer.connectError();
  Peer::Reply init;
  uint64_t written = 0;
  peer.init(huge, init, 0, 0, 60000, false, true, &written);
  EXPECT_FALSE(init.value);
  EXPECT_EQ(init.errorName, "org.gnome.glycin.Error.OutOfMemory");
  EXPECT_EQ(init.message, sv::mac::viewerErrorText(sv::Status::ResourceLimit));
  // The most it reads, and what the socket holds besides.
  EXPECT_LT(written, (uint64_t{1} << 30) + (uint64_t{16} << 20)) << "the loader read on";
}

// glycin 2 keeps a loader for several images and lets each go with Done.
TEST(GlycinLoader2, ServesSeveralImagesAndLetsEachGo) {
  Peer peer(Protocol::V2, false);
  ASSERT_TRUE(peer.connected()) << peer.connectError();
  Peer::Reply first, second;
  peer.init(fits(), first);
  // The second Init comes while the first image is still held, so the two must get different
  // paths. Asking for b after a has been let go then shows that Done releases one image and not
  // the loader's whole state.
  peer.init(ser(), second);
  const std::string a = imagePathOf(Protocol::V2, first), b = imagePathOf(Protocol::V2, second);
  ASSERT_FALSE(a.empty());
  ASSERT_NE(a, b);
  Peer::Reply done, afterDone, other;
  peer.done(a, done);
  EXPECT_TRUE(done.value) << done.message;
  peer.frame(a, afterDone);
  EXPECT_FALSE(afterDone.value) << "a frame of an image already let go";
  peer.frame(b, other);
  Picture p;
  ASSERT_TRUE(pictureOf(other, p)) << other.message;
  const Expected expected = expectedPicture(ser());
  EXPECT_TRUE(p.rgb == expected.rgb);
}

TEST(GlycinLoader2, KeepsToTheCallersLargestPicture) {
  const Bytes bytes = fits();
  Peer peer(Protocol::V2, false);
  ASSERT_TRUE(peer.connected()) << peer.connectError();
  Peer::Reply init, frame;
  peer.init(bytes, init, 50, 50);  // the frame is 96 x 64
  // The limit does not make Init fail: the caller still gets the size and details, and only the
  // Frame call, made here without a scale, is refused.
  ASSERT_TRUE(init.value) << init.message;
  peer.frame(imagePathOf(Protocol::V2, init), frame);
  EXPECT_FALSE(frame.value);
  EXPECT_EQ(frame.errorName, "org.gnome.glycin.Error.OutOfMemory");
}

}  // namespace
