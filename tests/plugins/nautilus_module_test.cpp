// The built GNOME Files module through Nautilus's own entry points and interfaces
// (file_manager_module_tests.h): its columns, the values it fills in through the
// asynchronous path, a cancelled request, a read that hangs, and its Properties section.
#include <string>
#include <vector>

#include "tests/plugins/file_manager_module_tests.h"
#include "tests/support/nautilus_host.h"

// The section is a list model of name and value items.
struct Nautilus : sv::test::NautilusHost {
  static bool ready() { return true; }
  static GType propertiesType() { return nautilus_properties_model_provider_get_type(); }
  static void releaseColumns(GList* columns) { g_list_free_full(columns, g_object_unref); }
  static GList* getPages(GObject* p, GList* files) {
    return nautilus_properties_model_provider_get_models(
        reinterpret_cast<NautilusPropertiesModelProvider*>(p), files);
  }
  static void releasePages(GList* models) { g_list_free_full(models, g_object_unref); }
  static std::string title(gpointer model) {
    return nautilus_properties_model_get_title(static_cast<NautilusPropertiesModel*>(model));
  }
  static std::vector<std::string> texts(gpointer model) {
    GListModel* items =
        nautilus_properties_model_get_model(static_cast<NautilusPropertiesModel*>(model));
    std::vector<std::string> out;
    for (guint i = 0; i < g_list_model_get_n_items(items); ++i) {
      auto* item = static_cast<NautilusPropertiesItem*>(g_list_model_get_item(items, i));
      out.push_back(nautilus_properties_item_get_name(item));
      out.push_back(nautilus_properties_item_get_value(item));
      g_object_unref(item);
    }
    return out;
  }
  static std::vector<std::string> unreadable() { return {"Header", "could not be read"}; }
};

namespace sv::test {

INSTANTIATE_TYPED_TEST_SUITE_P(NautilusModule, Columns, Nautilus);
INSTANTIATE_TYPED_TEST_SUITE_P(NautilusModule, Properties, Nautilus);

}  // namespace sv::test
