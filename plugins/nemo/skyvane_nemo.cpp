// Nemo's list-view columns and an "Observation" page in its Properties window. Nemo loads
// this module into its own process, so headers are read on GLib's worker
// threads, never on the window's, through the bounded read every file manager's module
// shares; the texts are core's, the same words as the preview's sidebar.

#include <gtk/gtk.h>
#include <libnemo-extension/nemo-column-provider.h>
#include <libnemo-extension/nemo-extension-types.h>
#include <libnemo-extension/nemo-file-info.h>
#include <libnemo-extension/nemo-info-provider.h>
#include <libnemo-extension/nemo-property-page-provider.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/details/rows.h"
#include "plugins/details_task.h"
#include "skyvane_nemo_mime.h"

namespace {

constexpr const char* kMimeTypes[] = {SV_NEMO_MIME_LIST};

GType gProviderType = 0;

bool isFrame(NemoFileInfo* file) {
  for (const char* mime : kMimeTypes)
    if (nemo_file_info_is_mime_type(file, mime)) return true;
  return false;
}

std::string localPath(NemoFileInfo* file) {
  GFile* location = nemo_file_info_get_location(file);
  std::string path = sv::plugins::localPath(location);
  if (location) g_object_unref(location);
  return path;
}

using sv::plugins::Found;
using sv::plugins::startRead;
using sv::plugins::takeFound;

// --- columns ---------------------------------------------------------------------------

std::string columnName(const sv::ColumnInfo& c) {
  return std::string("Skyvane::") + c.attribute;
}

GList* getColumns(NemoColumnProvider*) {
  GList* columns = nullptr;
  for (const sv::ColumnInfo& c : sv::detailColumns()) {
    NemoColumn* column =
        nemo_column_new(columnName(c).c_str(), c.attribute, c.label, c.description);
    // Numbers line up on the right, where the padding that makes them sort is out of sight.
    // The property is a float; through the varargs it travels as a double.
    if (c.numeric) g_object_set(column, "xalign", 1.0, nullptr);
    columns = g_list_append(columns, column);
  }
  return columns;
}

// One request of update_file_info: the handle Nemo holds until the closure runs or it
// cancels.
struct Update {
  NemoInfoProvider* provider;
  NemoFileInfo* file;  // a reference of ours
  GClosure* closure;   // a reference of ours
  GCancellable* cancellable;
  std::atomic<bool> canceled{false};
};

void setColumns(NemoFileInfo* file, const Found* found) {
  for (const sv::ColumnInfo& c : sv::detailColumns()) {
    const std::string text =
        found && found->ok ? sv::columnText(found->details.metadata, c.column) : std::string();
    nemo_file_info_add_string_attribute(file, c.attribute, text.c_str());
  }
}

void updateDone(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Update> update(static_cast<Update*>(data));
  std::unique_ptr<Found> found = takeFound(result);
  // After cancel_update Nemo has forgotten the handle: nothing may reach it.
  if (!update->canceled.load()) {
    setColumns(update->file, found.get());
    nemo_info_provider_update_complete_invoke(update->closure, update->provider,
                                              reinterpret_cast<NemoOperationHandle*>(update.get()),
                                              NEMO_OPERATION_COMPLETE);
  }
  g_closure_unref(update->closure);
  g_object_unref(update->file);
  g_object_unref(update->cancellable);
}

NemoOperationResult updateFileInfo(NemoInfoProvider* provider, NemoFileInfo* file,
                                   GClosure* closure, NemoOperationHandle** handle) {
  if (!isFrame(file)) return NEMO_OPERATION_COMPLETE;
  std::string path = localPath(file);
  if (path.empty()) {
    setColumns(file, nullptr);
    return NEMO_OPERATION_COMPLETE;
  }
  auto* update = new Update{provider, file, closure, g_cancellable_new()};
  g_object_ref(file);
  g_closure_ref(closure);
  *handle = reinterpret_cast<NemoOperationHandle*>(update);
  startRead(std::move(path), update->cancellable, updateDone, update);
  return NEMO_OPERATION_IN_PROGRESS;
}

void cancelUpdate(NemoInfoProvider*, NemoOperationHandle* handle) {
  auto* update = reinterpret_cast<Update*>(handle);
  update->canceled.store(true);
  g_cancellable_cancel(update->cancellable);
}

// --- the Properties page ---------------------------------------------------------------

// The rows as label and value lines of a grid, as Nemo's own pages lay out theirs.
void propertiesDone(GObject*, GAsyncResult* result, gpointer data) {
  GtkGrid* grid = static_cast<GtkGrid*>(data);
  std::unique_ptr<Found> found = takeFound(result);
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

GList* getPages(NemoPropertyPageProvider*, GList* files) {
  if (!files || files->next) return nullptr;  // the details of one frame, not of a selection
  NemoFileInfo* file = static_cast<NemoFileInfo*>(files->data);
  if (!isFrame(file)) return nullptr;
  std::string path = localPath(file);
  if (path.empty()) return nullptr;
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(reinterpret_cast<GtkGrid*>(grid), 6);
  gtk_grid_set_column_spacing(reinterpret_cast<GtkGrid*>(grid), 12);
  gtk_container_set_border_width(reinterpret_cast<GtkContainer*>(grid), 12);
  // The rows arrive when the header is read; the window is not kept waiting for them.
  startRead(std::move(path), nullptr, propertiesDone, g_object_ref(grid));
  NemoPropertyPage* page =
      nemo_property_page_new("Skyvane::observation", gtk_label_new("Observation"), grid);
  return g_list_append(nullptr, page);
}

// --- the type ---------------------------------------------------------------------------

void initColumnProvider(gpointer iface, gpointer) {
  static_cast<NemoColumnProviderInterface*>(iface)->get_columns = getColumns;
}

void initInfoProvider(gpointer iface, gpointer) {
  auto* info = static_cast<NemoInfoProviderInterface*>(iface);
  info->update_file_info = updateFileInfo;
  info->cancel_update = cancelUpdate;
}

void initPropertiesProvider(gpointer iface, gpointer) {
  static_cast<NemoPropertyPageProviderInterface*>(iface)->get_pages = getPages;
}

void registerProvider(GTypeModule* module) {
  GTypeInfo info{};
  info.class_size = sizeof(GObjectClass);
  info.instance_size = sizeof(GObject);
  gProviderType = g_type_module_register_type(module, G_TYPE_OBJECT, "SkyvaneNemoProvider", &info,
                                              static_cast<GTypeFlags>(0));
  const GInterfaceInfo columns{initColumnProvider, nullptr, nullptr};
  const GInterfaceInfo infos{initInfoProvider, nullptr, nullptr};
  const GInterfaceInfo properties{initPropertiesProvider, nullptr, nullptr};
  g_type_module_add_interface(module, gProviderType, nemo_column_provider_get_type(), &columns);
  g_type_module_add_interface(module, gProviderType, nemo_info_provider_get_type(), &infos);
  g_type_module_add_interface(module, gProviderType, nemo_property_page_provider_get_type(),
                              &properties);
}

}  // namespace

// The module's entry points, which Nemo looks up by name.
extern "C" {

__attribute__((visibility("default"))) void nemo_module_initialize(GTypeModule* module) {
  registerProvider(module);
}

__attribute__((visibility("default"))) void nemo_module_shutdown(void) {}

__attribute__((visibility("default"))) void nemo_module_list_types(const GType** types,
                                                                   int* count) {
  *types = &gProviderType;
  *count = 1;
}
}
