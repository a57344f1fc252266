// GNOME Files' list-view columns and the "Observation" section of its Properties window.
// Nautilus loads this module into its own process, so headers are read on the module's own
// reader threads, never on the window's, through the bounded read every file manager's
// module shares; the columns are the ones Nemo's module has too (file_manager_module.h). The
// section ends with the frame's star measures once known, as Nemo's and Thunar's pages do.

#include <gio/gio.h>
#include <glib-object.h>
// The extension header declares the module's entry points without C linkage of its own.
extern "C" {
#include <nautilus-extension.h>
}

#include <string>
#include <utility>
#include <vector>

#include "core/details/rows.h"
#include "core/measure/rows.h"
#include "plugins/file_managers/common/details_task.h"
#include "plugins/file_managers/common/file_manager_module.h"

namespace {

SV_EXTENSION_API(Nautilus, nautilus, NAUTILUS);
using Module = sv::plugins::ColumnsModule<NautilusApi>;

// --- the Properties section ------------------------------------------------------------

void appendItem(GListStore* store, const char* label, const std::string& value) {
  NautilusPropertiesItem* item = nautilus_properties_item_new(label, value.c_str());
  g_list_store_append(store, item);
  g_object_unref(item);
}

void measuresAnswered(sv::plugins::MeasureJob& job) {
  if (!job.ok) return;
  GListStore* store = reinterpret_cast<GListStore*>(job.file);
  for (const sv::MeasureRow& row :
       sv::measureRows(job.measures, sv::judgeFrame(job.measures, job.standard)))
    appendItem(store, row.label, row.value);
}

void sectionAnswered(const sv::plugins::Found* found, gpointer data) {
  GListStore* store = static_cast<GListStore*>(data);
  std::vector<sv::DetailRow> rows;
  if (found && found->ok) rows = sv::detailRows(found->details.metadata);
  const bool read = !rows.empty();
  // A section that stays empty would look like one still waiting.
  if (!read) rows.push_back({sv::Detail::Object, "Header", "could not be read"});
  for (const sv::DetailRow& row : rows) appendItem(store, row.label, row.value);
  // The measures off the window's thread, with the folder's standard for the quality.
  if (read) {
    const char* path = static_cast<const char*>(g_object_get_data(G_OBJECT(store), "skyvane-path"));
    sv::plugins::startMeasure(path, G_OBJECT(store), measuresAnswered, true);
  }
  g_object_unref(store);
}

GList* getModels(NautilusPropertiesModelProvider*, GList* files) {
  std::string path = Module::Files::selectedFrame(files);
  if (path.empty()) return nullptr;
  GListStore* store = g_list_store_new(nautilus_properties_item_get_type());
  g_object_set_data_full(G_OBJECT(store), "skyvane-path", g_strdup(path.c_str()), g_free);
  NautilusPropertiesModel* model =
      nautilus_properties_model_new("Observation", reinterpret_cast<GListModel*>(store));
  // The rows arrive when the header is read; the window is not kept waiting for them.
  if (!sv::plugins::startRead(std::move(path), sectionAnswered, store))
    sectionAnswered(nullptr, store);
  return g_list_append(nullptr, model);
}

void initPropertiesProvider(gpointer iface, gpointer) {
  static_cast<NautilusPropertiesModelProviderInterface*>(iface)->get_models = getModels;
}

}  // namespace

SV_EXPORT void nautilus_module_initialize(GTypeModule* module) {
  Module::registerType(module, "SkyvaneNautilusProvider",
                       nautilus_properties_model_provider_get_type(), initPropertiesProvider);
}

SV_EXPORT void nautilus_module_shutdown(void) {}

SV_EXPORT void nautilus_module_list_types(const GType** types, int* count) {
  Module::listTypes(types, count);
}
