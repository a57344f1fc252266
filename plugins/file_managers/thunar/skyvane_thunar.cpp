// Thunar's Properties window: an "Observation" page with every row of the preview's
// sidebar and the frame's star measures, the same page as Nemo's (gtk3_page.h). Thunar loads
// this module into its own process, so the header is read on one of the module's own reader
// threads through the bounded read every file manager's module shares, and the rows fill the
// page when it comes back; the measures come from the store or the confined decoder.

#include <gio/gio.h>
#include <gtk/gtk.h>
// Some of thunarx's headers declare their functions without C linkage of their own.
extern "C" {
#include <thunarx/thunarx.h>
}

#include <string>
#include <utility>

#include "plugins/file_managers/common/file_info.h"
#include "plugins/file_managers/common/gtk3_page.h"

namespace {

using Files = sv::plugins::FileCalls<ThunarxFileInfo, thunarx_file_info_get_location,
                                     thunarx_file_info_has_mime_type>;

GType gProviderType = 0;

GList* getPages(ThunarxPropertyPageProvider*, GList* files) {
  std::string path = Files::selectedFrame(files);
  if (path.empty()) return nullptr;
  GtkWidget* page = thunarx_property_page_new("Observation");
  GtkWidget* grid = sv::plugins::newPage(std::move(path));
  gtk_container_add(reinterpret_cast<GtkContainer*>(page), grid);
  gtk_widget_show(grid);
  return g_list_append(nullptr, page);
}

void initPageProvider(gpointer iface, gpointer) {
  static_cast<ThunarxPropertyPageProviderIface*>(iface)->get_pages = getPages;
}

}  // namespace

SV_EXPORT void thunar_extension_initialize(ThunarxProviderPlugin* plugin) {
  GTypeInfo info{};
  info.class_size = sizeof(GObjectClass);
  info.instance_size = sizeof(GObject);
  gProviderType = thunarx_provider_plugin_register_type(
      plugin, G_TYPE_OBJECT, "SkyvaneThunarProvider", &info, static_cast<GTypeFlags>(0));
  const GInterfaceInfo pages{initPageProvider, nullptr, nullptr};
  thunarx_provider_plugin_add_interface(plugin, gProviderType,
                                        thunarx_property_page_provider_get_type(), &pages);
}

SV_EXPORT void thunar_extension_shutdown(void) {}

SV_EXPORT void thunar_extension_list_types(const GType** types, gint* count) {
  *types = &gProviderType;
  *count = 1;
}
