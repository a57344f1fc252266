// Thunar's Properties window: an "Observation" page with every row of the preview's
// sidebar. Thunar loads this module into its own process, so the header is read on one of
// GLib's worker threads through the bounded read every file manager's module shares, and
// the rows fill the page when it comes back.

#include <gio/gio.h>
#include <gtk/gtk.h>
// Some of thunarx's headers declare their functions without C linkage of their own.
extern "C" {
#include <thunarx/thunarx.h>
}

#include <memory>
#include <string>
#include <utility>

#include "core/details/rows.h"
#include "plugins/details_task.h"
#include "skyvane_thunar_mime.h"

namespace {

constexpr const char* kMimeTypes[] = {SV_THUNAR_MIME_LIST};

GType gProviderType = 0;

bool isFrame(ThunarxFileInfo* file) {
  for (const char* mime : kMimeTypes)
    if (thunarx_file_info_has_mime_type(file, mime)) return true;
  return false;
}

std::string localPath(ThunarxFileInfo* file) {
  GFile* location = thunarx_file_info_get_location(file);
  std::string path = sv::plugins::localPath(location);
  if (location) g_object_unref(location);
  return path;
}

// The rows as label and value lines of a grid, as Thunar's own pages lay out theirs.
void pageDone(GObject*, GAsyncResult* result, gpointer data) {
  GtkGrid* grid = static_cast<GtkGrid*>(data);
  std::unique_ptr<sv::plugins::Found> found = sv::plugins::takeFound(result);
  int line = 0;
  if (found && found->ok)
    for (const sv::DetailRow& row : sv::detailRows(found->details.metadata)) {
      GtkWidget* label = gtk_label_new(row.label);
      gtk_label_set_xalign(reinterpret_cast<GtkLabel*>(label), 1.0f);
      gtk_style_context_add_class(gtk_widget_get_style_context(label), "dim-label");
      GtkWidget* value = gtk_label_new(row.value.c_str());
      gtk_label_set_xalign(reinterpret_cast<GtkLabel*>(value), 0.0f);
      gtk_label_set_selectable(reinterpret_cast<GtkLabel*>(value), TRUE);
      gtk_grid_attach(grid, label, 0, line, 1, 1);
      gtk_grid_attach(grid, value, 1, line, 1, 1);
      ++line;
    }
  if (line == 0)
    gtk_grid_attach(grid, gtk_label_new("The header of this file could not be read."), 0, 0, 2, 1);
  gtk_widget_show_all(reinterpret_cast<GtkWidget*>(grid));
  g_object_unref(grid);
}

GList* getPages(ThunarxPropertyPageProvider*, GList* files) {
  if (!files || files->next) return nullptr;  // the details of one frame, not of a selection
  ThunarxFileInfo* file = static_cast<ThunarxFileInfo*>(files->data);
  if (!isFrame(file)) return nullptr;
  std::string path = localPath(file);
  if (path.empty()) return nullptr;
  GtkWidget* page = thunarx_property_page_new("Observation");
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(reinterpret_cast<GtkGrid*>(grid), 6);
  gtk_grid_set_column_spacing(reinterpret_cast<GtkGrid*>(grid), 12);
  gtk_container_set_border_width(reinterpret_cast<GtkContainer*>(grid), 12);
  gtk_container_add(reinterpret_cast<GtkContainer*>(page), grid);
  gtk_widget_show(grid);
  // The rows arrive when the header is read; the window is not kept waiting for them.
  sv::plugins::startRead(std::move(path), nullptr, pageDone, g_object_ref(grid));
  return g_list_append(nullptr, page);
}

void initPageProvider(gpointer iface, gpointer) {
  static_cast<ThunarxPropertyPageProviderIface*>(iface)->get_pages = getPages;
}

}  // namespace

// The module's entry points, which Thunar looks up by name.
extern "C" {

__attribute__((visibility("default"))) void thunar_extension_initialize(
    ThunarxProviderPlugin* plugin) {
  GTypeInfo info{};
  info.class_size = sizeof(GObjectClass);
  info.instance_size = sizeof(GObject);
  gProviderType = thunarx_provider_plugin_register_type(
      plugin, G_TYPE_OBJECT, "SkyvaneThunarProvider", &info, static_cast<GTypeFlags>(0));
  const GInterfaceInfo pages{initPageProvider, nullptr, nullptr};
  thunarx_provider_plugin_add_interface(plugin, gProviderType,
                                        thunarx_property_page_provider_get_type(), &pages);
}

__attribute__((visibility("default"))) void thunar_extension_shutdown(void) {}

__attribute__((visibility("default"))) void thunar_extension_list_types(const GType** types,
                                                                        gint* count) {
  *types = &gProviderType;
  *count = 1;
}
}
