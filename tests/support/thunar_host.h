// A stand-in for Thunar around an extension module: its file objects (enough of
// ThunarxFileInfo for a page provider: location and type), and the provider plugin through
// which Thunar's module loader registers a module's types. The module itself is the built one.
#pragma once

#include <gio/gio.h>
#include <gmodule.h>
#include <gtk/gtk.h>
extern "C" {
#include <thunarx/thunarx.h>
}

#include <string>
#include <vector>

namespace sv::test {

struct ThunarHostFile {
  GObject parent;
  GFile* location;
  char* mime;
};

inline ThunarHostFile* asThunarFile(gpointer p) {
  return static_cast<ThunarHostFile*>(p);
}

inline void thunarFileIface(gpointer g_iface, gpointer) {
  auto* iface = static_cast<ThunarxFileInfoIface*>(g_iface);
  iface->get_name = [](ThunarxFileInfo* f) {
    return g_file_get_basename(asThunarFile(f)->location);
  };
  iface->get_uri = [](ThunarxFileInfo* f) { return g_file_get_uri(asThunarFile(f)->location); };
  iface->get_uri_scheme = [](ThunarxFileInfo* f) {
    return g_file_get_uri_scheme(asThunarFile(f)->location);
  };
  iface->get_mime_type = [](ThunarxFileInfo* f) { return g_strdup(asThunarFile(f)->mime); };
  // As Thunar's own files answer: through the MIME database, aliases and parents included.
  iface->has_mime_type = [](ThunarxFileInfo* f, const char* mime) -> gboolean {
    return g_content_type_is_a(asThunarFile(f)->mime, mime);
  };
  iface->is_directory = [](ThunarxFileInfo*) -> gboolean { return FALSE; };
  iface->get_location = [](ThunarxFileInfo* f) -> GFile* {
    return G_FILE(g_object_ref(asThunarFile(f)->location));
  };
}

inline GType thunarHostFileType() {
  static GType type = [] {
    GType t = g_type_register_static_simple(
        G_TYPE_OBJECT, "SvThunarHostFile", sizeof(GObjectClass),
        [](gpointer klass, gpointer) {
          G_OBJECT_CLASS(klass)->finalize = [](GObject* o) {
            g_object_unref(asThunarFile(o)->location);
            g_free(asThunarFile(o)->mime);
            G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(o)))->finalize(o);
          };
        },
        sizeof(ThunarHostFile), nullptr, static_cast<GTypeFlags>(0));
    const GInterfaceInfo info{thunarFileIface, nullptr, nullptr};
    g_type_add_interface_static(t, thunarx_file_info_get_type(), &info);
    return t;
  }();
  return type;
}

// A file at path that the desktop types as mime; the caller owns the reference.
inline ThunarxFileInfo* newThunarFile(const std::string& path, const char* mime) {
  ThunarHostFile* f = asThunarFile(g_object_new(thunarHostFileType(), nullptr));
  f->location = g_file_new_for_path(path.c_str());
  f->mime = g_strdup(mime);
  return reinterpret_cast<ThunarxFileInfo*>(f);
}

// Thunar's side of a module: a type module that is also the provider plugin the module's
// thunar_extension_initialize registers its types with.
inline void thunarPluginIface(gpointer g_iface, gpointer) {
  auto* iface = static_cast<ThunarxProviderPluginIface*>(g_iface);
  iface->get_resident = [](const ThunarxProviderPlugin*) -> gboolean { return TRUE; };
  iface->set_resident = [](ThunarxProviderPlugin*, gboolean) {};
  iface->register_type = [](ThunarxProviderPlugin* p, GType parent, const gchar* name,
                            const GTypeInfo* info, GTypeFlags flags) {
    return g_type_module_register_type(G_TYPE_MODULE(p), parent, name, info, flags);
  };
  iface->add_interface = [](ThunarxProviderPlugin* p, GType instance, GType interface,
                            const GInterfaceInfo* info) {
    g_type_module_add_interface(G_TYPE_MODULE(p), instance, interface, info);
  };
  iface->register_enum = [](ThunarxProviderPlugin* p, const gchar* name, const GEnumValue* values) {
    return g_type_module_register_enum(G_TYPE_MODULE(p), name, values);
  };
  iface->register_flags = [](ThunarxProviderPlugin* p, const gchar* name,
                             const GFlagsValue* values) {
    return g_type_module_register_flags(G_TYPE_MODULE(p), name, values);
  };
}

// The built module, loaded as Thunar loads its extensions: g_module_open, then
// thunar_extension_initialize on the plugin and thunar_extension_list_types.
class LoadedThunarModule {
 public:
  explicit LoadedThunarModule(const char* path) {
    module_ = g_module_open(path, G_MODULE_BIND_LOCAL);
    gpointer init = nullptr, list = nullptr;
    if (!module_ || !g_module_symbol(module_, "thunar_extension_initialize", &init) ||
        !g_module_symbol(module_, "thunar_extension_list_types", &list)) {
      error_ = module_ ? "an entry point is missing" : g_module_error();
      return;
    }
    initialize() = reinterpret_cast<void (*)(ThunarxProviderPlugin*)>(init);
    GTypeModule* plugin = G_TYPE_MODULE(g_object_new(pluginType(), nullptr));
    if (!g_type_module_use(plugin)) {
      error_ = "the type module did not load";
      return;
    }
    const GType* types = nullptr;
    gint count = 0;
    reinterpret_cast<void (*)(const GType**, gint*)>(list)(&types, &count);
    types_.assign(types, types + count);
  }
  const std::string& error() const { return error_; }
  const std::vector<GType>& types() const { return types_; }

 private:
  static void (*&initialize())(ThunarxProviderPlugin*) {
    static void (*init)(ThunarxProviderPlugin*) = nullptr;
    return init;
  }
  static GType pluginType() {
    static GType type = [] {
      GType t = g_type_register_static_simple(
          G_TYPE_TYPE_MODULE, "SvThunarHostPlugin", sizeof(GTypeModuleClass),
          [](gpointer klass, gpointer) {
            G_TYPE_MODULE_CLASS(klass)->load = [](GTypeModule* m) -> gboolean {
              initialize()(reinterpret_cast<ThunarxProviderPlugin*>(m));
              return TRUE;
            };
            G_TYPE_MODULE_CLASS(klass)->unload = [](GTypeModule*) {};
          },
          sizeof(GTypeModule), nullptr, static_cast<GTypeFlags>(0));
      const GInterfaceInfo info{thunarPluginIface, nullptr, nullptr};
      g_type_add_interface_static(t, thunarx_provider_plugin_get_type(), &info);
      return t;
    }();
    return type;
  }

  GModule* module_ = nullptr;
  std::vector<GType> types_;
  std::string error_;
};

}  // namespace sv::test
