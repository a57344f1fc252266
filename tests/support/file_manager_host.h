// A stand-in for a file manager around one of Skyvane's extension modules, written once for
// GNOME Files, Nemo and Thunar over the host's calls (Host: nautilus_host.h, nemo_host.h,
// thunar_host.h): its file objects (location, type and, where the host has them, string
// attributes), the type module that loads the module through its entry points, the closure
// an info provider answers through, and reads a test can hold. The module is the built one.
#pragma once

#include <gio/gio.h>
#include <glib-object.h>
#include <gmodule.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/details/rows.h"
#include "plugins/file_managers/common/details_task.h"
#include "plugins/file_managers/common/extension_api.h"
#include "tests/support/held_reads.h"
#include "tests/support/main_loop.h"

namespace sv::test {

// GNOME Files or Nemo, from its SV_EXTENSION_API: modules need nothing more of the type
// module they are handed.
template <typename Api>
struct HostOf : Api {
  using Host = HostOf;
  static void addModuleInterfaces(GType) {}
};

struct HostFile {
  GObject parent;
  GFile* location;
  char* mime;
  std::map<std::string, std::string>* attributes;
};

inline HostFile* asHostFile(gpointer p) {
  return static_cast<HostFile*>(p);
}

// The host's file-info interface, whichever of its members the host has.
template <typename Interface>
void hostFileIface(gpointer g_iface, gpointer) {
  auto* iface = static_cast<Interface*>(g_iface);
  iface->get_location = [](auto* f) -> GFile* {
    return G_FILE(g_object_ref(asHostFile(f)->location));
  };
  iface->get_uri = [](auto* f) { return g_file_get_uri(asHostFile(f)->location); };
  iface->get_name = [](auto* f) { return g_file_get_basename(asHostFile(f)->location); };
  iface->get_uri_scheme = [](auto* f) { return g_file_get_uri_scheme(asHostFile(f)->location); };
  iface->get_mime_type = [](auto* f) { return g_strdup(asHostFile(f)->mime); };
  // As the file managers' own files answer: through the MIME database, aliases and parents
  // included.
  constexpr auto isA = [](auto* f, const char* mime) -> gboolean {
    return g_content_type_is_a(asHostFile(f)->mime, mime);
  };
  if constexpr (requires { iface->is_mime_type; })
    iface->is_mime_type = isA;
  else
    iface->has_mime_type = isA;
  iface->is_directory = [](auto*) -> gboolean { return FALSE; };
  if constexpr (requires { iface->is_gone; }) {
    iface->is_gone = [](auto*) -> gboolean { return FALSE; };
    iface->get_file_type = [](auto*) { return G_FILE_TYPE_REGULAR; };
    iface->add_string_attribute = [](auto* f, const char* name, const char* value) {
      (*asHostFile(f)->attributes)[name] = value;
    };
    iface->get_string_attribute = [](auto* f, const char* name) -> char* {
      auto it = asHostFile(f)->attributes->find(name);
      return it == asHostFile(f)->attributes->end() ? nullptr : g_strdup(it->second.c_str());
    };
  }
}

template <typename Host>
GType hostFileType() {
  static GType type = [] {
    const std::string name = std::string("Sv") + Host::kName + "HostFile";
    GType t = g_type_register_static_simple(
        G_TYPE_OBJECT, g_intern_string(name.c_str()), sizeof(GObjectClass),
        [](gpointer klass, gpointer) {
          G_OBJECT_CLASS(klass)->finalize = [](GObject* o) {
            HostFile* f = asHostFile(o);
            g_object_unref(f->location);
            g_free(f->mime);
            delete f->attributes;
            G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(o)))->finalize(o);
          };
        },
        sizeof(HostFile),
        [](GTypeInstance* instance, gpointer) {
          asHostFile(instance)->attributes = new std::map<std::string, std::string>();
        },
        static_cast<GTypeFlags>(0));
    const GInterfaceInfo info{hostFileIface<typename Host::FileInfoInterface>, nullptr, nullptr};
    g_type_add_interface_static(t, Host::fileInfoType(), &info);
    return t;
  }();
  return type;
}

// A file at path that the desktop types as mime; the caller owns the reference.
template <typename Host>
typename Host::FileInfo* newHostFile(const std::string& path, const char* mime) {
  HostFile* f = asHostFile(g_object_new(hostFileType<Host>(), nullptr));
  f->location = g_file_new_for_path(path.c_str());
  f->mime = g_strdup(mime);
  return reinterpret_cast<typename Host::FileInfo*>(f);
}

// The string attributes a module has added to file.
inline const std::map<std::string, std::string>& hostAttributes(gpointer file) {
  return *asHostFile(file)->attributes;
}

// The built module, loaded as the host loads its extensions: g_module_open, then its
// initialize entry point on a GTypeModule (which is also whatever the host's modules are
// handed, Host::addModuleInterfaces), and its list_types.
template <typename Host>
class LoadedModule {
 public:
  explicit LoadedModule(const char* path) {
    module_ = g_module_open(path, G_MODULE_BIND_LOCAL);
    gpointer init = nullptr, list = nullptr;
    if (!module_ || !g_module_symbol(module_, Host::kInitialize, &init) ||
        !g_module_symbol(module_, Host::kListTypes, &list)) {
      error_ = module_ ? "an entry point is missing" : g_module_error();
      return;
    }
    initialize() = reinterpret_cast<void (*)(GTypeModule*)>(init);
    GTypeModule* typeModule = G_TYPE_MODULE(g_object_new(typeModuleType(), nullptr));
    if (!g_type_module_use(typeModule)) {
      error_ = "the type module did not load";
      return;
    }
    const GType* types = nullptr;
    int count = 0;
    reinterpret_cast<void (*)(const GType**, int*)>(list)(&types, &count);
    types_.assign(types, types + count);
  }
  const std::string& error() const { return error_; }
  const std::vector<GType>& types() const { return types_; }

 private:
  static void (*&initialize())(GTypeModule*) {
    static void (*init)(GTypeModule*) = nullptr;
    return init;
  }
  static GType typeModuleType() {
    static GType type = [] {
      const std::string name = std::string("Sv") + Host::kName + "HostTypeModule";
      GType t = g_type_register_static_simple(
          G_TYPE_TYPE_MODULE, g_intern_string(name.c_str()), sizeof(GTypeModuleClass),
          [](gpointer klass, gpointer) {
            G_TYPE_MODULE_CLASS(klass)->load = [](GTypeModule* m) -> gboolean {
              initialize()(m);
              return TRUE;
            };
            G_TYPE_MODULE_CLASS(klass)->unload = [](GTypeModule*) {};
          },
          sizeof(GTypeModule), nullptr, static_cast<GTypeFlags>(0));
      Host::addModuleInterfaces(t);
      return t;
    }();
    return type;
  }

  GModule* module_ = nullptr;
  std::vector<GType> types_;
  std::string error_;
};

// One update_file_info call's answer through its closure.
template <typename Host>
struct Completion {
  int calls = 0;
  typename Host::OperationResult result = Host::kFailed;
};

template <typename Host>
GClosure* completionClosure(Completion<Host>* c) {
  GClosure* closure =
      g_cclosure_new(G_CALLBACK(+[](typename Host::InfoProvider*, typename Host::OperationHandle*,
                                    typename Host::OperationResult r, gpointer data) {
                       auto* done = static_cast<Completion<Host>*>(data);
                       ++done->calls;
                       done->result = r;
                     }),
                     c, nullptr);
  g_closure_set_marshal(closure, g_cclosure_marshal_generic);
  g_closure_ref(closure);
  g_closure_sink(closure);
  return closure;
}

// While one lives, the module's reads of files whose names begin "held" wait, as a pread
// on a dead network mount does, until release(); then they read the file as usual. The wait
// is in the test program's own pread (tests/support/held_reads.cpp), which the module's
// calls reach before the C library's: the module itself is the one the desktop loads.
class HeldReads {
 public:
  HeldReads() { heldReadsSet(false); }
  ~HeldReads() {
    release();
    waitUntilHeld(0, std::chrono::seconds(10));
  }
  HeldReads(const HeldReads&) = delete;
  HeldReads& operator=(const HeldReads&) = delete;

  void release() { heldReadsSet(true); }
  // Until count reads are held; false when timeout passes first.
  bool waitUntilHeld(int count, std::chrono::milliseconds timeout) {
    return heldReadsWait(count, timeout);
  }
};

}  // namespace sv::test
