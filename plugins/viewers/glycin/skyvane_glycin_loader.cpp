// skyvane-glycin-loader: the image loader that glycin (GNOME's Image Viewer, and gdk-pixbuf
// from 2.44) starts for XISF, FITS, SER and Lumora project files. glycin hands it one end
// of a socket, as its standard input (glycin 1.x) or as --dbus-fd N (glycin 2.x), and asks
// over D-Bus for the image's size and then its picture; the file arrives as a stream on a
// descriptor of its own. The picture is the one the gdk-pixbuf loader shows: the whole
// frame, stretched, in a memory file that glycin seals and maps.
//
// The settings (and the label's fonts) are read first; then the process confines itself
// (glycin runs it in a sandbox of its own, or, in a thumbnailer that is one, none) and only
// then reads a byte of any file. Protocol: plugins/viewers/glycin/glycin_wire.h.

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/base/status.h"
#include "core/details/metadata.h"
#include "core/details/rows.h"
#include "core/image/image_desc.h"
#include "core/io/reader.h"
#include "core/open/header_only.h"
#include "plugins/viewers/glycin/glycin_wire.h"
#include "render/preferences.h"
#include "render/thumbnail_render.h"
#include "render/viewer_header.h"
#include "render/viewer_render.h"
#include "sandbox/confine.h"

namespace {

using sv::glycin::Protocol;

constexpr size_t kChunk = size_t{1} << 20;
// The most of a stream that is read (it all goes into memory): a frame at the viewer's
// largest, 64 Mpx of three 32-bit samples, with room for its headers. The sparse hostile
// files claim 20 GB, all of which glycin would stream.
constexpr uint64_t kMaxFileBytes = uint64_t{1} << 30;
constexpr uint64_t kFirstLook = 65536;  // bytes before the header is first looked at

// The file's bytes in a memory file, mapped for reading once all are in. Written with
// write() alone: glycin 1's allow-list has neither pwrite nor lseek.
class FileBytes {
 public:
  FileBytes() = default;
  ~FileBytes() {
    if (data_) munmap(data_, size_);
    if (fd_ >= 0) close(fd_);
  }
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

  // The stream fd, as far as the picture can need it: the header is looked at as the bytes
  // come, and a file it refuses is read no further; a file longer than kMaxFileBytes is
  // refused (ResourceLimit). status says why not.
  bool readAll(int fd, sv::Status& status) {
    status = sv::Status::ResourceLimit;
    fd_ = memfd_create("skyvane-file", MFD_CLOEXEC);
    std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[kChunk]);
    if (fd_ < 0 || !chunk) return false;
    uint64_t look = kFirstLook;  // 0: the header was read
    while (size_ < kMaxFileBytes) {
      if (look && size_ >= look && !headerSays(look, status)) return false;
      const ssize_t n = read(fd, chunk.get(), std::min<uint64_t>(kChunk, kMaxFileBytes - size_));
      if (n == 0) break;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p{fd, POLLIN, 0};
        (void)poll(&p, 1, -1);
        continue;
      }
      if (n < 0) {
        status = sv::Status::ReadError;
        return false;
      }
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = write(fd_, chunk.get() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += w;
      }
      size_ += static_cast<size_t>(n);
    }
    // Past the most that is read: refused, rather than cut short and called truncated.
    if (size_ >= kMaxFileBytes && read(fd, chunk.get(), 1) > 0) return false;
    if (size_ == 0) return true;
    void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<uint8_t*>(p);
    return true;
  }

 private:
  // The header read from the bytes so far: false, with its status, when it refuses the
  // file whatever follows; else look is where to look again (0: no more).
  bool headerSays(uint64_t& look, sv::Status& status) {
    void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) return false;
    sv::MemoryReader reader(static_cast<const uint8_t*>(p), size_);
    sv::mac::ViewerHeader header;
    uint64_t needed = 0;
    const sv::Status s = sv::mac::readViewerHeader(reader, header, &needed);
    munmap(p, size_);
    if (s == sv::Status::Ok) {
      look = 0;
      return true;
    }
    if (needed == 0 && s != sv::Status::Truncated && s != sv::Status::Malformed) {
      status = s;
      return false;
    }

    // More bytes may tell more; the next look waits for half as many again at least, so
    // that a header of many parts (64 HDUs) is not walked anew for every read.
    look = std::max<uint64_t>(needed, size_ + size_ / 2);
    return true;
  }

  int fd_ = -1;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// How long one call of glycin's may take: a whole frame of the largest file takes seconds;
// glycin 1 waits for ever, glycin 2 gives up after its own timeout (60 s), so ours comes
// first and carries our reason. Five times as long in a sanitizer build.
#if defined(__SANITIZE_ADDRESS__)
constexpr int64_t kCallLimitMs = 5 * 50000;
#else
constexpr int64_t kCallLimitMs = 50000;
#endif

// The time limit of the call being answered, kept by a thread of its own: once it passes, the
// call gets glycin's error with our reason and the process ends (the thread that decodes is
// stuck, and nothing else of it can be trusted). A loader that is stopped (SIGSTOP) stops this
// thread too; it answers at once when the process goes on.
class CallLimit {
 public:
  void start(GDBusConnection* connection) {
    connection_ = connection;
    std::thread([this] { watch(); }).detach();
  }
  // A call began; invocation is answered by whichever side claims it first.
  void arm(GDBusMethodInvocation* invocation, int64_t limitMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    invocation_ = invocation;
    limitMs_ = limitMs;
    deadline_ = Clock::now() + Ms(limitMs);
    changed_.notify_one();
  }
  // A shorter limit for the call under way (glycin's own, learnt from the call).
  void tighten(int64_t limitMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!invocation_ || limitMs >= limitMs_) return;
    deadline_ -= Ms(limitMs_ - limitMs);
    limitMs_ = limitMs;
    changed_.notify_one();
  }
  // True when the call is still this side's to answer.
  bool claim() {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool ours = invocation_ != nullptr;
    invocation_ = nullptr;
    return ours;
  }

 private:
  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!invocation_) {
        changed_.wait(lock);
        continue;
      }
      if (Clock::now() < deadline_) {
        changed_.wait_until(lock, deadline_);
        continue;
      }
      GDBusMethodInvocation* late = invocation_;
      invocation_ = nullptr;
      const std::string reason =
          "Cannot show this file: the loader was stopped after " + std::to_string(limitMs_) + " ms";
      lock.unlock();
      g_dbus_method_invocation_return_dbus_error(
          late, sv::glycin::errorName(sv::Status::TimeBudget), reason.c_str());
      g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
      sv::hosts::exitProcess(3);
    }
  }

  GDBusConnection* connection_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  GDBusMethodInvocation* invocation_ = nullptr;
  int64_t limitMs_ = 0;
  Clock::time_point deadline_;
};

// One image glycin asked about: the file's bytes and what its header said.
struct Image {
  FileBytes bytes;
  sv::mac::ViewerHeader header;
  uint32_t maxWidth = 0, maxHeight = 0;
  uint8_t bitDepth = 8;            // of the file's samples, which the viewer's properties show
  int64_t limitMs = kCallLimitMs;  // of each call about it
  guint registration = 0;          // 2+: its object on the connection
};

struct Loader {
  Protocol protocol = Protocol::V1;
  sv::mac::Preferences prefs;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* loaderInfo = nullptr;
  GDBusNodeInfo* imageInfo = nullptr;
  uint64_t nextId = 0;
  int64_t limitMs = kCallLimitMs;  // ours, or shorter where the environment says so
  CallLimit limit;
  std::unique_ptr<Image> only;                           // 1+: the one image of the process
  std::map<std::string, std::unique_ptr<Image>> images;  // 2+: by object path
};

// Every answer goes through these: once the time limit has answered, the call is not ours.
void refuse(Loader& loader, GDBusMethodInvocation* invocation, sv::Status status,
            const std::string& reason) {
  if (loader.limit.claim())
    g_dbus_method_invocation_return_dbus_error(invocation, sv::glycin::errorName(status),
                                               reason.c_str());
}

void answer(Loader& loader, GDBusMethodInvocation* invocation, GVariant* value,
            GUnixFDList* fds = nullptr) {
  if (loader.limit.claim()) {
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, value, fds);
  } else if (value) {
    g_variant_unref(g_variant_ref_sink(value));
  }
}

std::string sizeText(uint64_t w, uint64_t h) {
  return std::to_string(w) + " \u00d7 " + std::to_string(h);
}

// What Init answers: the picture's size, the format, and the observation rows.
sv::glycin::ImageFacts factsOf(Image& image) {
  sv::glycin::ImageFacts facts;
  const sv::mac::ViewerHeader& h = image.header;
  facts.width = h.width;
  facts.height = h.height;
  facts.formatName = sv::containerName(h.container);
  if (h.width != h.srcWidth || h.height != h.srcHeight)
    facts.dimensionsText =
        sizeText(h.srcWidth, h.srcHeight) + ", shown at " + sizeText(h.width, h.height);
  sv::MemoryReader reader(image.bytes.data(), image.bytes.size());
  sv::ImageDesc desc;
  if (sv::openImageHeader(reader, desc, nullptr) == sv::Status::Ok) {
    for (const sv::DetailRow& row : sv::detailRows(sv::extractMetadata(desc)))
      facts.keyValues.emplace_back(row.label, row.value);
    if (const unsigned bytes = sv::bytesPerSample(desc.image.sampleFormat); bytes > 0)
      image.bitDepth = static_cast<uint8_t>(8 * bytes);
  }
  return facts;
}

// The picture of image into a memory file that glycin maps and seals: unsealed here, and
// unmapped before it is handed over (glycin's write seal waits for every writable map).
void frame(Loader& loader, Image& image, GDBusMethodInvocation* invocation, GVariant* parameters) {
  sv::glycin::FrameRequest request;
  if (!sv::glycin::parseFrame(parameters, request)) {
    refuse(loader, invocation, sv::Status::Malformed,
           "Cannot show this file: a request glycin never makes");
    return;
  }
  sv::mac::ViewerRequest viewer;
  viewer.boxWidth = request.scaleWidth;
  viewer.boxHeight = request.scaleHeight;
  viewer.prefs = &loader.prefs;
  int memfd = -1;
  void* map = nullptr;
  size_t bytes = 0;
  auto allocate = [&](uint32_t w, uint32_t h, size_t& stride) -> uint8_t* {
    stride = size_t{w} * 3;
    if (w == 0 || h == 0 || stride > UINT32_MAX || (image.maxWidth && w > image.maxWidth) ||
        (image.maxHeight && h > image.maxHeight))
      return nullptr;
    memfd = memfd_create("skyvane-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    bytes = stride * h;
    if (memfd < 0 || ftruncate(memfd, static_cast<off_t>(bytes)) != 0) return nullptr;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (p == MAP_FAILED) return nullptr;
    map = p;
    return static_cast<uint8_t*>(p);
  };
  sv::MemoryReader reader(image.bytes.data(), image.bytes.size());
  sv::mac::ViewerResult result;
  const bool drawn = sv::mac::renderViewerImage(reader, viewer, allocate, result);
  if (map) munmap(map, bytes);
  if (!drawn) {
    if (memfd >= 0) close(memfd);
    refuse(loader, invocation, result.status, sv::mac::viewerErrorText(result.status));
    return;
  }
  GUnixFDList* out = g_unix_fd_list_new_from_array(&memfd, 1);  // takes memfd
  sv::glycin::FrameFacts facts;
  facts.width = result.width;
  facts.height = result.height;
  facts.stride = result.width * 3;
  facts.fdIndex = 0;
  facts.bitDepth = image.bitDepth;
  answer(loader, invocation, sv::glycin::frameReply(loader.protocol, facts), out);
  g_object_unref(out);
}

void onImageCall(GDBusConnection* connection, const gchar*, const gchar* path, const gchar*,
                 const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                 gpointer data) {
  Loader& loader = *static_cast<Loader*>(data);
  loader.limit.arm(invocation, loader.limitMs);
  const auto found = loader.images.find(path);
  if (found == loader.images.end()) {
    refuse(loader, invocation, sv::Status::Malformed,
           "Cannot show this file: the image was let go");
    return;
  }
  loader.limit.tighten(found->second->limitMs);
  if (std::strcmp(method, "Frame") == 0) {
    frame(loader, *found->second, invocation, parameters);
    return;
  }
  // Done: the object goes, and with it the file's bytes.
  g_dbus_connection_unregister_object(connection, found->second->registration);
  loader.images.erase(found);
  answer(loader, invocation, nullptr);
}

const GDBusInterfaceVTable kImageVTable = {onImageCall, nullptr, nullptr, {}};

void init(Loader& loader, GDBusMethodInvocation* invocation, GVariant* parameters) {
  sv::glycin::InitRequest request;
  GUnixFDList* fds =
      g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(invocation));
  if (!sv::glycin::parseInit(parameters, request) || !fds ||
      request.fdIndex >= g_unix_fd_list_get_length(fds)) {
    refuse(loader, invocation, sv::Status::Malformed,
           "Cannot show this file: no file was handed over");
    return;
  }
  auto image = std::make_unique<Image>();
  // glycin 2 says how long it waits: ours ends a sixth earlier, so that our reason is heard.
  if (request.timeoutMs > 0)
    image->limitMs = std::min<int64_t>(
        loader.limitMs, std::max<int64_t>(1, static_cast<int64_t>(request.timeoutMs) * 5 / 6));
  else
    image->limitMs = loader.limitMs;
  loader.limit.tighten(image->limitMs);
  const int fd = g_unix_fd_list_get(fds, request.fdIndex, nullptr);
  sv::Status status = sv::Status::Ok;
  const bool read = fd >= 0 && image->bytes.readAll(fd, status);
  if (fd >= 0) close(fd);
  if (!read) {
    refuse(loader, invocation, status, sv::mac::viewerErrorText(status));
    return;
  }
  sv::MemoryReader reader(image->bytes.data(), image->bytes.size());
  if (const sv::Status s = sv::mac::readViewerHeader(reader, image->header, nullptr);
      s != sv::Status::Ok) {
    refuse(loader, invocation, s, sv::mac::viewerErrorText(s));
    return;
  }
  image->maxWidth = request.maxWidth;
  image->maxHeight = request.maxHeight;
  const sv::glycin::ImageFacts facts = factsOf(*image);
  if (loader.protocol == Protocol::V1) {
    loader.only = std::move(image);
    answer(loader, invocation, sv::glycin::initReply(Protocol::V1, facts, ""));
    return;
  }
  const std::string path = sv::glycin::kImagePathPrefix + std::to_string(loader.nextId++);
  GError* error = nullptr;
  image->registration = g_dbus_connection_register_object(loader.connection, path.c_str(),
                                                          loader.imageInfo->interfaces[0],
                                                          &kImageVTable, &loader, nullptr, &error);
  if (!image->registration) {
    refuse(loader, invocation, sv::Status::ResourceLimit,
           std::string("Cannot show this file: ") + (error ? error->message : "no image object"));
    g_clear_error(&error);
    return;
  }
  loader.images[path] = std::move(image);
  answer(loader, invocation, sv::glycin::initReply(Protocol::V2, facts, path));
}

void onLoaderCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  Loader& loader = *static_cast<Loader*>(data);
  loader.limit.arm(invocation, loader.limitMs);
  if (std::strcmp(method, "Init") == 0) {
    init(loader, invocation, parameters);
  } else if (std::strcmp(method, "Frame") == 0 && loader.only) {
    loader.limit.tighten(loader.only->limitMs);
    frame(loader, *loader.only, invocation, parameters);
  } else {
    refuse(loader, invocation, sv::Status::Malformed, "Cannot show this file: no image was opened");
  }
}

const GDBusInterfaceVTable kLoaderVTable = {onLoaderCall, nullptr, nullptr, {}};

void onClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
  g_main_loop_quit(static_cast<Loader*>(data)->loop);
}

int usage() {
  std::fprintf(stderr,
               "skyvane-glycin-loader: started by glycin (GNOME's image loading), not by hand\n"
               "usage: skyvane-glycin-loader 0<>SOCKET             (glycin 1.x)\n"
               "       skyvane-glycin-loader --dbus-fd FD           (glycin 2.x)\n");
  return 2;
}

bool isSocket(int fd) {
  struct stat st {};
  return fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

// glycin 1's allow-list lacks the calls with which GLib learns what a socket descriptor is
// (it needs to, to pass descriptors over it). The connection glycin hands over is a
// connected local stream socket; where those calls fail as trapped, that is the answer.
// GLib reaches these through the C library's names, so that the program's own come first.
namespace {
int gConnection = -1;

bool trappedOnConnection(long rc, int fd) {
  return rc < 0 && errno == ENOSYS && fd == gConnection && gConnection >= 0;
}

int localAddress(sockaddr* address, socklen_t* length) {
  if (!address || !length || *length < sizeof(sa_family_t)) return errno = EINVAL, -1;
  address->sa_family = AF_UNIX;
  *length = sizeof(sa_family_t);
  return 0;
}
}  // namespace

extern "C" int getsockopt(int fd, int level, int name, void* value, socklen_t* length) {
  const long rc = syscall(SYS_getsockopt, fd, level, name, value, length);
  if (!trappedOnConnection(rc, fd)) return static_cast<int>(rc);
  if (level != SOL_SOCKET || !value || !length || *length < sizeof(int) ||
      (name != SO_TYPE && name != SO_DOMAIN))
    return errno = ENOPROTOOPT, -1;
  *static_cast<int*>(value) = name == SO_TYPE ? SOCK_STREAM : AF_UNIX;
  *length = sizeof(int);
  return 0;
}

extern "C" int getsockname(int fd, sockaddr* address, socklen_t* length) {
  const long rc = syscall(SYS_getsockname, fd, address, length);
  return trappedOnConnection(rc, fd) ? localAddress(address, length) : static_cast<int>(rc);
}

extern "C" int getpeername(int fd, sockaddr* address, socklen_t* length) {
  const long rc = syscall(SYS_getpeername, fd, address, length);
  return trappedOnConnection(rc, fd) ? localAddress(address, length) : static_cast<int>(rc);
}

int main(int argc, char** argv) {
  // glycin 1 traps calls outside its allow-list; they fail here instead (see below).
  sv::hosts::failTrappedCalls();
  Loader loader;
  int fd = STDIN_FILENO;
  if (argc == 3 && std::strcmp(argv[1], "--dbus-fd") == 0) {
    uint32_t n = 0;
    if (!sv::parseU32(sv::spanOf(argv[2]), n) || n > INT32_MAX) return usage();
    fd = static_cast<int>(n);
    loader.protocol = Protocol::V2;
  } else if (argc != 1) {
    return usage();
  }
  if (!isSocket(fd)) return usage();
  gConnection = fd;

  // A shorter limit for each call may be asked for (the tests do); never a longer one.
  if (const char* limit = g_getenv("SKYVANE_GLYCIN_CALL_LIMIT_MS")) {
    uint32_t ms = 0;
    if (sv::parseU32(sv::spanOf(limit), ms) && ms > 0 && ms < loader.limitMs) loader.limitMs = ms;
  }

  // Settings and fonts first: once confined, nothing can be opened. The socket is looked at
  // here too (what it is, its flags), so that the filter need not allow those calls.
  loader.prefs = sv::mac::loadPreferences();
  if (loader.prefs.labelFormat) sv::mac::prepareFormatLabel();
  GError* error = nullptr;
  GSocket* socket = g_socket_new_from_fd(fd, &error);
  GSocketConnection* stream =
      socket ? g_socket_connection_factory_create_connection(socket) : nullptr;
  const sv::hosts::ConfineReport confined = sv::hosts::confineGlycinLoader();
  if (g_getenv("SKYVANE_GLYCIN_DEBUG"))
    std::fprintf(stderr, "skyvane-glycin-loader: landlock %d, seccomp %d%s%s\n", confined.landlock,
                 confined.seccomp, confined.why.empty() ? "" : ": ", confined.why.c_str());

  if (stream)
    loader.connection = g_dbus_connection_new_sync(
        G_IO_STREAM(stream), nullptr,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_DELAY_MESSAGE_PROCESSING),
        nullptr, nullptr, &error);
  loader.loaderInfo =
      g_dbus_node_info_new_for_xml(sv::glycin::loaderIntrospection(loader.protocol), nullptr);
  loader.imageInfo = g_dbus_node_info_new_for_xml(sv::glycin::imageIntrospection(), nullptr);
  if (!loader.connection || !loader.loaderInfo || !loader.imageInfo ||
      !g_dbus_connection_register_object(loader.connection, sv::glycin::kLoaderPath,
                                         loader.loaderInfo->interfaces[0], &kLoaderVTable, &loader,
                                         nullptr, &error)) {
    std::fprintf(stderr, "skyvane-glycin-loader: no connection to glycin: %s\n",
                 error ? error->message : "no socket");
    sv::hosts::exitProcess(1);
  }
  loader.limit.start(loader.connection);
  loader.loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect(loader.connection, "closed", G_CALLBACK(onClosed), &loader);
  g_dbus_connection_start_message_processing(loader.connection);
  g_main_loop_run(loader.loop);
  // glycin has let go; nothing is left to hand back.
  sv::hosts::exitProcess(0);
}
