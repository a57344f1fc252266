// Thunar's calls for the file manager stand-in (file_manager_host.h): ThunarHost, whose
// type module is also the provider plugin that a module's thunar_extension_initialize
// registers its types with.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>
extern "C" {
#include <thunarx/thunarx.h>
}

#include "tests/support/file_manager_host.h"

namespace sv::test {

struct ThunarHost {
  using Host = ThunarHost;
  using FileInfo = ThunarxFileInfo;
  using FileInfoInterface = ThunarxFileInfoIface;
  static constexpr const char* kName = "Thunar";
  static constexpr const char* kInitialize = "thunar_extension_initialize";
  static constexpr const char* kListTypes = "thunar_extension_list_types";
  static GType fileInfoType() { return thunarx_file_info_get_type(); }

  static void addModuleInterfaces(GType typeModule) {
    const GInterfaceInfo info{pluginIface, nullptr, nullptr};
    g_type_add_interface_static(typeModule, thunarx_provider_plugin_get_type(), &info);
  }

 private:
  static void pluginIface(gpointer g_iface, gpointer) {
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
    iface->register_enum = [](ThunarxProviderPlugin* p, const gchar* name,
                              const GEnumValue* values) {
      return g_type_module_register_enum(G_TYPE_MODULE(p), name, values);
    };
    iface->register_flags = [](ThunarxProviderPlugin* p, const gchar* name,
                               const GFlagsValue* values) {
      return g_type_module_register_flags(G_TYPE_MODULE(p), name, values);
    };
  }
};

}  // namespace sv::test
