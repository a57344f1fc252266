// gdk-pixbuf loader for XISF, FITS, Lumora project and SER files: GNOME's space-bar preview, Eye
// of GNOME, Ristretto, GTK file choosers and tumbler load them through it. A size asked
// through size_func is decoded at that size; with none the frame comes at its own size.
// Only the header is read here; the pixels come from skyvane-decode, a confined process of
// their own, so that a damaged or hostile file cannot take the viewer down with it.
// No state outside the load context; one load never sees another.

#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/io/reader.h"
#include "decoder/decoder_client.h"
#include "render/viewer_header.h"
#include "skyvane_kinds.h"

extern "C" G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);

namespace {

constexpr uint64_t kMaxReserve = uint64_t{1} << 30;  // bytes set aside up front at most

// The FILE that gdk-pixbuf opened, read by offset without moving its position.
class StreamReader final : public sv::Reader {
 public:
  explicit StreamReader(FILE* f) : fd_(f ? fileno(f) : -1) {
    struct stat st {};
    if (fd_ >= 0 && fstat(fd_, &st) == 0 && st.st_size > 0)
      size_ = static_cast<uint64_t>(st.st_size);
  }
  uint64_t size() const override { return size_; }
  bool read(uint64_t offset, void* dst, size_t len) override {
    if (fd_ < 0 || offset > size_ || len > size_ - offset) return false;
    return sv::preadFully(fd_, offset, dst, len);
  }

 private:
  int fd_;
  uint64_t size_ = 0;
};

GdkPixbufError errorCode(sv::Status s) {
  switch (s) {
    case sv::Status::NotRecognized: return GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
    case sv::Status::Unsupported: return GDK_PIXBUF_ERROR_UNSUPPORTED_OPERATION;
    case sv::Status::ResourceLimit: return GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
    case sv::Status::Canceled: return GDK_PIXBUF_ERROR_FAILED;
    default: return GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
  }
}

void setError(GError** error, sv::Status s) {
  g_set_error_literal(error, GDK_PIXBUF_ERROR, errorCode(s), sv::mac::viewerErrorText(s).c_str());
}

void setError(GError** error, const sv::hosts::DecoderAnswer& answer) {
  g_set_error_literal(error, GDK_PIXBUF_ERROR, errorCode(answer.status), answer.reason.c_str());
}

// Decodes fd (the file, or a sealed memory file of its bytes) in skyvane-decode into a new
// pixbuf over the decoder's sealed answer, mapped privately: the rows are not copied, and a
// program that draws on the pixbuf changes its own pages only. Null with error set on failure.
GdkPixbuf* decode(int fd, const sv::mac::ViewerHeader& header, uint32_t boxWidth,
                  uint32_t boxHeight, GError** error) {
  sv::hosts::DecoderCall call;
  call.decoder =
      sv::hosts::decoderBeside(reinterpret_cast<const void*>(&fill_vtable), SV_DECODER_FROM_PLUGIN);
  call.fd = fd;
  call.prefix = "Cannot show this file: ";
  sv::hosts::limitViewerCall(header, boxWidth, boxHeight, call);
  sv::hosts::DecoderAnswer answer;
  sv::hosts::MappedPicture mapped;
  if (!sv::hosts::runDecoderMapped(call, mapped, answer)) {
    setError(error, answer);
    return nullptr;
  }
  if (answer.width > G_MAXINT || answer.height > G_MAXINT || mapped.stride > G_MAXINT) {
    sv::hosts::unmapPicture(mapped);
    setError(error, sv::Status::ResourceLimit);
    return nullptr;
  }
  auto* owner = new sv::hosts::MappedPicture(mapped);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      mapped.rows, GDK_COLORSPACE_RGB, FALSE, 8, static_cast<int>(answer.width),
      static_cast<int>(answer.height), static_cast<int>(mapped.stride),
      [](guchar*, gpointer p) {
        auto* picture = static_cast<sv::hosts::MappedPicture*>(p);
        sv::hosts::unmapPicture(*picture);
        delete picture;
      },
      owner);
  if (!pixbuf) {
    sv::hosts::unmapPicture(*owner);
    delete owner;
    setError(error, sv::Status::ResourceLimit);
  } else if (answer.flags & sv::hosts::kPictureHurried) {
    // For a caller that compares pictures: this one may differ from another run's.
    gdk_pixbuf_set_option(pixbuf, "x-skyvane-hurried", "true");
  }
  return pixbuf;
}

GdkPixbuf* loadFile(FILE* f, GError** error) {
  // Looked at before a byte is read: a FIFO or socket would block the viewer, a device
  // never end.
  struct stat st {};
  if (f && fstat(fileno(f), &st) == 0 && sv::specialFileKind(st.st_mode)) {
    const std::string reason = "Cannot show this file: the file " + sv::openFailure(0, st.st_mode);
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED, reason.c_str());
    return nullptr;
  }
  StreamReader reader(f);
  sv::mac::ViewerHeader header;
  if (sv::Status s = sv::mac::readViewerHeader(reader, header, nullptr); s != sv::Status::Ok) {
    setError(error, s);
    return nullptr;
  }
  return decode(fileno(f), header, 0, 0, error);
}

// One incremental load: the bytes so far, and what size_func asked for.
struct Context {
  GdkPixbufModuleSizeFunc sizeFunc = nullptr;
  GdkPixbufModulePreparedFunc preparedFunc = nullptr;
  GdkPixbufModuleUpdatedFunc updatedFunc = nullptr;
  gpointer userData = nullptr;
  sv::hosts::GrowingMemoryFile bytes;  // handed to the decoder, sealed, at the end
  uint64_t retryAt = 1;  // header parsing is tried again once this many bytes are here
  bool sized = false;
  sv::mac::ViewerHeader header;
  uint32_t ownWidth = 0, ownHeight = 0;  // of the picture with no size asked
  int width = 0, height = 0;             // as size_func left them
};

// Tells size_func the picture's size once the header is complete. False (error set)
// when the caller wants no picture (size 0, as gdk_pixbuf_get_file_info asks).
bool announceSize(Context& c, const sv::mac::ViewerHeader& header, GError** error) {
  c.sized = true;
  c.header = header;
  c.ownWidth = header.width;
  c.ownHeight = header.height;
  c.width = static_cast<int>(std::min<uint32_t>(header.width, G_MAXINT));
  c.height = static_cast<int>(std::min<uint32_t>(header.height, G_MAXINT));
  if (c.sizeFunc) c.sizeFunc(&c.width, &c.height, c.userData);
  if (c.width <= 0 || c.height <= 0) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                        "No picture asked for (size 0)");
    return false;
  }
  return true;
}

gpointer beginLoad(GdkPixbufModuleSizeFunc sizeFunc, GdkPixbufModulePreparedFunc preparedFunc,
                   GdkPixbufModuleUpdatedFunc updatedFunc, gpointer userData, GError** error) {
  auto* c = new (std::nothrow) Context;
  if (!c) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                        "Not enough memory to load the image");
    return nullptr;
  }
  c->sizeFunc = sizeFunc;
  c->preparedFunc = preparedFunc;
  c->updatedFunc = updatedFunc;
  c->userData = userData;
  return c;
}

gboolean loadIncrement(gpointer context, const guchar* buf, guint size, GError** error) {
  auto* c = static_cast<Context*>(context);
  if (!c->bytes.append(buf, size)) {
    setError(error, sv::Status::ResourceLimit);
    return FALSE;
  }
  if (c->sized || c->bytes.size() < c->retryAt) return TRUE;
  sv::MemoryReader reader(c->bytes.data(), c->bytes.size());
  sv::mac::ViewerHeader header;
  uint64_t needed = 0;
  if (sv::mac::readViewerHeader(reader, header, &needed) != sv::Status::Ok) {
    // Not complete yet, or damaged: stop_load decides with the whole file.
    c->retryAt = needed ? needed : UINT64_MAX;
    return TRUE;
  }
  if (header.dataEnd > c->bytes.size())
    c->bytes.reserve(static_cast<size_t>(std::min(header.dataEnd, kMaxReserve)));
  return announceSize(*c, header, error) ? TRUE : FALSE;
}

gboolean stopLoad(gpointer context, GError** error) {
  auto* c = static_cast<Context*>(context);
  gboolean ok = FALSE;
  sv::MemoryReader reader(c->bytes.data(), c->bytes.size());
  bool ready = true;
  if (!c->sized) {
    sv::mac::ViewerHeader header;
    if (sv::Status s = sv::mac::readViewerHeader(reader, header, nullptr); s != sv::Status::Ok) {
      setError(error, s);
      ready = false;
    } else {
      ready = announceSize(*c, header, error);
    }
  }
  if (ready) {
    // The size as announced means no size asked: the frame itself.
    const bool own = static_cast<uint32_t>(c->width) == c->ownWidth &&
                     static_cast<uint32_t>(c->height) == c->ownHeight;
    const int fd = c->bytes.seal();
    GdkPixbuf* pixbuf = nullptr;
    if (fd < 0)
      setError(error, sv::Status::ResourceLimit);
    else
      pixbuf = decode(fd, c->header, own ? 0 : static_cast<uint32_t>(c->width),
                      own ? 0 : static_cast<uint32_t>(c->height), error);
    if (pixbuf) {
      if (c->preparedFunc) c->preparedFunc(pixbuf, nullptr, c->userData);
      if (c->updatedFunc)
        c->updatedFunc(pixbuf, 0, 0, gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf),
                       c->userData);
      g_object_unref(pixbuf);
      ok = TRUE;
    }
  }
  delete c;
  return ok;
}

}  // namespace

extern "C" {

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);

void fill_vtable(GdkPixbufModule* module) {
  module->load = loadFile;
  module->begin_load = beginLoad;
  module->stop_load = stopLoad;
  module->load_increment = loadIncrement;
}

// gdk-pixbuf registers one format a module, and viewers and GNOME Files' Properties show
// its name: each kind is a module of its own, built from this file with SV_PIXBUF_KIND, its
// types and extensions those of its format in data/kinds.cmake.
void fill_info(GdkPixbufFormat* info) {
  // gdk-pixbuf keeps these for the life of the process and never frees them.
#if SV_PIXBUF_KIND == 1
  // application/x-compressed-fits (.fits.gz) goes by its name: its bytes are gzip's.
  static GdkPixbufModulePattern signature[] = {
      {const_cast<char*>("SIMPLE  ="), nullptr, 80},
      {nullptr, nullptr, 0},
  };
  info->name = const_cast<gchar*>("FITS");
  info->description = const_cast<gchar*>("FITS image");
#elif SV_PIXBUF_KIND == 2
  // A project file holds an XISF image.
  static GdkPixbufModulePattern signature[] = {
      {const_cast<char*>("XISF0100"), nullptr, 100},
      {const_cast<char*>("LMPROJ01"), nullptr, 100},
      {nullptr, nullptr, 0},
  };
  info->name = const_cast<gchar*>("XISF");
  info->description = const_cast<gchar*>("XISF image");
#elif SV_PIXBUF_KIND == 3
  static GdkPixbufModulePattern signature[] = {
      {const_cast<char*>("LUCAM-RECORDER"), nullptr, 100},
      {nullptr, nullptr, 0},
  };
  info->name = const_cast<gchar*>("SER");
  info->description = const_cast<gchar*>("SER planetary capture");
#else
#error "SV_PIXBUF_KIND names the kind of the module: 1 FITS, 2 XISF, 3 SER"
#endif
  static const gchar* mimeTypes[] = {SV_IMAGE_MIME_TYPES, nullptr};
  static const gchar* extensions[] = {SV_IMAGE_EXTENSIONS, nullptr};
  info->signature = signature;
  info->mime_types = const_cast<gchar**>(mimeTypes);
  info->extensions = const_cast<gchar**>(extensions);
  info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
  info->license = const_cast<gchar*>("other");
}

}  // extern "C"
