// GNOME Files' list-view columns and the "Observation" section of its Properties window.
// Nautilus loads this module into its own process, so headers are read on GLib's worker
// threads, never on the window's, through the bounded read every file manager's module
// shares; the texts are core's, the same words as the preview's sidebar.

#include <gio/gio.h>
#include <glib-object.h>
// The extension header declares the module's entry points without C linkage of its own.
extern "C" {
#include <nautilus-extension.h>
}

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/details/rows.h"
#include "plugins/details_task.h"
#include "skyvane_nautilus_mime.h"

namespace {

constexpr const char* kMimeTypes[] = {SV_NAUTILUS_MIME_LIST};

GType gProviderType = 0;

bool isFrame(NautilusFileInfo* file) {
  for (const char* mime : kMimeTypes)
    if (nautilus_file_info_is_mime_type(file, mime)) return true;
  return false;
}

std::string localPath(NautilusFileInfo* file) {
  GFile* location = nautilus_file_info_get_location(file);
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

GList* getColumns(NautilusColumnProvider*) {
  GList* columns = nullptr;
  for (const sv::ColumnInfo& c : sv::detailColumns()) {
    NautilusColumn* column =
        nautilus_column_new(columnName(c).c_str(), c.attribute, c.label, c.description);
    // Numbers line up on the right, where the padding that makes them sort is out of sight.
    // The property is a float; through the varargs it travels as a double.
    if (c.numeric) g_object_set(column, "xalign", 1.0, nullptr);
    columns = g_list_append(columns, column);
  }
  return columns;
}

// One request of update_file_info: the handle Nautilus holds until the closure runs or it
// cancels.
struct Update {
  NautilusInfoProvider* provider;
  NautilusFileInfo* file;  // a reference of ours
  GClosure* closure;       // a reference of ours
  GCancellable* cancellable;
  std::atomic<bool> canceled{false};
};

void setColumns(NautilusFileInfo* file, const Found* found) {
  for (const sv::ColumnInfo& c : sv::detailColumns()) {
    const std::string text =
        found && found->ok ? sv::columnText(found->details.metadata, c.column) : std::string();
    nautilus_file_info_add_string_attribute(file, c.attribute, text.c_str());
  }
}

void updateDone(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Update> update(static_cast<Update*>(data));
  std::unique_ptr<Found> found = takeFound(result);
  // After cancel_update Nautilus has forgotten the handle: nothing may reach it.
  if (!update->canceled.load()) {
    setColumns(update->file, found.get());
    nautilus_info_provider_update_complete_invoke(
        update->closure, update->provider, reinterpret_cast<NautilusOperationHandle*>(update.get()),
        NAUTILUS_OPERATION_COMPLETE);
  }
  g_closure_unref(update->closure);
  g_object_unref(update->file);
  g_object_unref(update->cancellable);
}

NautilusOperationResult updateFileInfo(NautilusInfoProvider* provider, NautilusFileInfo* file,
                                       GClosure* closure, NautilusOperationHandle** handle) {
  if (!isFrame(file)) return NAUTILUS_OPERATION_COMPLETE;
  std::string path = localPath(file);
  if (path.empty()) {
    setColumns(file, nullptr);
    return NAUTILUS_OPERATION_COMPLETE;
  }
  auto* update = new Update{provider, file, closure, g_cancellable_new()};
  g_object_ref(file);
  g_closure_ref(closure);
  *handle = reinterpret_cast<NautilusOperationHandle*>(update);
  startRead(std::move(path), update->cancellable, updateDone, update);
  return NAUTILUS_OPERATION_IN_PROGRESS;
}

void cancelUpdate(NautilusInfoProvider*, NautilusOperationHandle* handle) {
  auto* update = reinterpret_cast<Update*>(handle);
  update->canceled.store(true);
  g_cancellable_cancel(update->cancellable);
}

// --- the Properties section ------------------------------------------------------------

void propertiesDone(GObject*, GAsyncResult* result, gpointer data) {
  GListStore* store = static_cast<GListStore*>(data);
  std::unique_ptr<Found> found = takeFound(result);
  std::vector<sv::DetailRow> rows;
  if (found && found->ok) rows = sv::detailRows(found->details.metadata);
  // A section that stays empty would look like one still waiting.
  if (rows.empty()) rows.push_back({sv::Detail::Object, "Header", "could not be read"});
  for (const sv::DetailRow& row : rows) {
    NautilusPropertiesItem* item = nautilus_properties_item_new(row.label, row.value.c_str());
    g_list_store_append(store, item);
    g_object_unref(item);
  }
  g_object_unref(store);
}

GList* getModels(NautilusPropertiesModelProvider*, GList* files) {
  if (!files || files->next) return nullptr;  // the details of one frame, not of a selection
  NautilusFileInfo* file = static_cast<NautilusFileInfo*>(files->data);
  if (!isFrame(file)) return nullptr;
  std::string path = localPath(file);
  if (path.empty()) return nullptr;
  GListStore* store = g_list_store_new(nautilus_properties_item_get_type());
  NautilusPropertiesModel* model =
      nautilus_properties_model_new("Observation", reinterpret_cast<GListModel*>(store));
  // The rows arrive when the header is read; the window is not kept waiting for them.
  startRead(std::move(path), nullptr, propertiesDone, store);
  return g_list_append(nullptr, model);
}

// --- the type ---------------------------------------------------------------------------

void initColumnProvider(gpointer iface, gpointer) {
  static_cast<NautilusColumnProviderInterface*>(iface)->get_columns = getColumns;
}

void initInfoProvider(gpointer iface, gpointer) {
  auto* info = static_cast<NautilusInfoProviderInterface*>(iface);
  info->update_file_info = updateFileInfo;
  info->cancel_update = cancelUpdate;
}

void initPropertiesProvider(gpointer iface, gpointer) {
  static_cast<NautilusPropertiesModelProviderInterface*>(iface)->get_models = getModels;
}

void registerProvider(GTypeModule* module) {
  GTypeInfo info{};
  info.class_size = sizeof(GObjectClass);
  info.instance_size = sizeof(GObject);
  gProviderType = g_type_module_register_type(module, G_TYPE_OBJECT, "SkyvaneNautilusProvider",
                                              &info, static_cast<GTypeFlags>(0));
  const GInterfaceInfo columns{initColumnProvider, nullptr, nullptr};
  const GInterfaceInfo infos{initInfoProvider, nullptr, nullptr};
  const GInterfaceInfo properties{initPropertiesProvider, nullptr, nullptr};
  g_type_module_add_interface(module, gProviderType, nautilus_column_provider_get_type(), &columns);
  g_type_module_add_interface(module, gProviderType, nautilus_info_provider_get_type(), &infos);
  g_type_module_add_interface(module, gProviderType, nautilus_properties_model_provider_get_type(),
                              &properties);
}

}  // namespace

// The module's entry points, which Nautilus looks up by name.
extern "C" {

__attribute__((visibility("default"))) void nautilus_module_initialize(GTypeModule* module) {
  registerProvider(module);
}

__attribute__((visibility("default"))) void nautilus_module_shutdown(void) {}

__attribute__((visibility("default"))) void nautilus_module_list_types(const GType** types,
                                                                       int* count) {
  *types = &gProviderType;
  *count = 1;
}
}
