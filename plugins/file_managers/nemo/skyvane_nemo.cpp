// Nemo's list-view columns and an "Observation" page in its Properties window. Nemo loads
// this module into its own process, so headers are read on the module's own reader threads,
// never on the window's, through the bounded read every file manager's module shares; the
// columns are GNOME Files' (file_manager_module.h), the page is Thunar's (gtk3_page.h).

#include <gtk/gtk.h>
#include <libnemo-extension/nemo-column-provider.h>
#include <libnemo-extension/nemo-extension-types.h>
#include <libnemo-extension/nemo-file-info.h>
#include <libnemo-extension/nemo-info-provider.h>
#include <libnemo-extension/nemo-property-page-provider.h>

#include <string>
#include <utility>

#include "plugins/file_managers/common/file_manager_module.h"
#include "plugins/file_managers/common/gtk3_page.h"

namespace {

SV_EXTENSION_API(Nemo, nemo, NEMO);
using Module = sv::plugins::ColumnsModule<NemoApi>;

GList* getPages(NemoPropertyPageProvider*, GList* files) {
  std::string path = Module::Files::selectedFrame(files);
  if (path.empty()) return nullptr;
  GtkWidget* grid = sv::plugins::newPage(std::move(path));
  NemoPropertyPage* page =
      nemo_property_page_new("Skyvane::observation", gtk_label_new("Observation"), grid);
  return g_list_append(nullptr, page);
}

void initPropertiesProvider(gpointer iface, gpointer) {
  static_cast<NemoPropertyPageProviderInterface*>(iface)->get_pages = getPages;
}

}  // namespace

SV_EXPORT void nemo_module_initialize(GTypeModule* module) {
  Module::registerType(module, "SkyvaneNemoProvider", nemo_property_page_provider_get_type(),
                       initPropertiesProvider);
}

SV_EXPORT void nemo_module_shutdown(void) {}

SV_EXPORT void nemo_module_list_types(const GType** types, int* count) {
  Module::listTypes(types, count);
}
