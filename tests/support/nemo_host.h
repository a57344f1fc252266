// A stand-in for Nemo around an extension module: its file objects (enough of
// NemoFileInfo for an info provider: location, type, string attributes), the type module
// that loads the module through its entry points, and the main loop that waits for the
// module's asynchronous answers. The module itself is the built one.
#pragma once

#include <gio/gio.h>
#include <glib-object.h>
#include <gmodule.h>
#include <libnemo-extension/nemo-column-provider.h>
#include <libnemo-extension/nemo-extension-types.h>
#include <libnemo-extension/nemo-file-info.h>
#include <libnemo-extension/nemo-info-provider.h>
#include <libnemo-extension/nemo-property-page-provider.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/main_loop.h"

namespace sv::test {

struct HostFile {
  GObject parent;
  GFile* location;
  char* mime;
  std::map<std::string, std::string>* attributes;
};

struct HostFileClass {
  GObjectClass parent;
};

inline HostFile* asHostFile(gpointer p) {
  return static_cast<HostFile*>(p);
}

inline void hostFileIface(gpointer g_iface, gpointer) {
  auto* iface = static_cast<NemoFileInfoInterface*>(g_iface);
  iface->is_gone = [](NemoFileInfo*) -> gboolean { return FALSE; };
  iface->get_location = [](NemoFileInfo* f) -> GFile* {
    return G_FILE(g_object_ref(asHostFile(f)->location));
  };
  iface->get_uri = [](NemoFileInfo* f) { return g_file_get_uri(asHostFile(f)->location); };
  iface->get_name = [](NemoFileInfo* f) { return g_file_get_basename(asHostFile(f)->location); };
  iface->get_uri_scheme = [](NemoFileInfo* f) {
    return g_file_get_uri_scheme(asHostFile(f)->location);
  };
  iface->get_mime_type = [](NemoFileInfo* f) { return g_strdup(asHostFile(f)->mime); };
  // As Nemo's own files answer: through the MIME database, aliases and parents included.
  iface->is_mime_type = [](NemoFileInfo* f, const char* mime) -> gboolean {
    return g_content_type_is_a(asHostFile(f)->mime, mime);
  };
  iface->is_directory = [](NemoFileInfo*) -> gboolean { return FALSE; };
  iface->get_file_type = [](NemoFileInfo*) { return G_FILE_TYPE_REGULAR; };
  iface->add_string_attribute = [](NemoFileInfo* f, const char* name, const char* value) {
    (*asHostFile(f)->attributes)[name] = value;
  };
  iface->get_string_attribute = [](NemoFileInfo* f, const char* name) -> char* {
    auto it = asHostFile(f)->attributes->find(name);
    return it == asHostFile(f)->attributes->end() ? nullptr : g_strdup(it->second.c_str());
  };
}

inline GType hostFileType() {
  static GType type = [] {
    GType t = g_type_register_static_simple(
        G_TYPE_OBJECT, "SvNemoHostFile", sizeof(HostFileClass),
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
    const GInterfaceInfo info{hostFileIface, nullptr, nullptr};
    g_type_add_interface_static(t, nemo_file_info_get_type(), &info);
    return t;
  }();
  return type;
}

// A file at path that the desktop types as mime; the caller owns the reference.
inline NemoFileInfo* newHostFile(const std::string& path, const char* mime) {
  HostFile* f = asHostFile(g_object_new(hostFileType(), nullptr));
  f->location = g_file_new_for_path(path.c_str());
  f->mime = g_strdup(mime);
  return reinterpret_cast<NemoFileInfo*>(f);
}

inline const std::map<std::string, std::string>& hostAttributes(NemoFileInfo* file) {
  return *asHostFile(file)->attributes;
}

// The built module, loaded as Nemo loads its extensions: g_module_open, then
// nemo_module_initialize on a GTypeModule and nemo_module_list_types.
class LoadedModule {
 public:
  explicit LoadedModule(const char* path) {
    module_ = g_module_open(path, G_MODULE_BIND_LOCAL);
    if (!module_) {
      error_ = g_module_error();
      return;
    }
    gpointer init = nullptr, list = nullptr;
    if (!g_module_symbol(module_, "nemo_module_initialize", &init) ||
        !g_module_symbol(module_, "nemo_module_list_types", &list)) {
      error_ = "an entry point is missing";
      return;
    }
    initialize_ = reinterpret_cast<void (*)(GTypeModule*)>(init);
    typeModule_ = G_TYPE_MODULE(g_object_new(typeModuleType(), nullptr));
    currentInit() = initialize_;
    if (!g_type_module_use(typeModule_)) {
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
  static void (*&currentInit())(GTypeModule*) {
    static void (*init)(GTypeModule*) = nullptr;
    return init;
  }
  static GType typeModuleType() {
    static GType type = g_type_register_static_simple(
        G_TYPE_TYPE_MODULE, "SvNemoHostTypeModule", sizeof(GTypeModuleClass),
        [](gpointer klass, gpointer) {
          G_TYPE_MODULE_CLASS(klass)->load = [](GTypeModule* m) -> gboolean {
            currentInit()(m);
            return TRUE;
          };
          G_TYPE_MODULE_CLASS(klass)->unload = [](GTypeModule*) {};
        },
        sizeof(GTypeModule), nullptr, static_cast<GTypeFlags>(0));
    return type;
  }

  GModule* module_ = nullptr;
  GTypeModule* typeModule_ = nullptr;
  void (*initialize_)(GTypeModule*) = nullptr;
  std::vector<GType> types_;
  std::string error_;
};

// One update_file_info call's answer through its closure.
struct Completion {
  int calls = 0;
  NemoOperationResult result = NEMO_OPERATION_FAILED;
};

inline GClosure* completionClosure(Completion* c) {
  GClosure* closure = g_cclosure_new(G_CALLBACK(+[](NemoInfoProvider*, NemoOperationHandle*,
                                                    NemoOperationResult r, gpointer data) {
                                       auto* done = static_cast<Completion*>(data);
                                       ++done->calls;
                                       done->result = r;
                                     }),
                                     c, nullptr);
  g_closure_set_marshal(closure, g_cclosure_marshal_generic);
  g_closure_ref(closure);
  g_closure_sink(closure);
  return closure;
}

}  // namespace sv::test
