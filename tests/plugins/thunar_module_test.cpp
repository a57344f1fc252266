// The built Thunar module through Thunar's own entry points and interfaces
// (file_manager_module_tests.h): its "Observation" page holds every row of the sidebar,
// filled once the header is read, and a read that hangs leaves no page waiting.
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "tests/plugins/file_manager_module_tests.h"
#include "tests/support/gtk3_pages.h"
#include "tests/support/thunar_host.h"

struct Thunar : sv::test::ThunarHost, sv::test::Gtk3Pages {
  static GType propertiesType() { return thunarx_property_page_provider_get_type(); }
  // The pages come floating, as Thunar's window takes them; this test holds them instead.
  static GList* getPages(GObject* p, GList* files) {
    GList* pages = thunarx_property_page_provider_get_pages(
        reinterpret_cast<ThunarxPropertyPageProvider*>(p), files);
    for (GList* l = pages; l; l = l->next) g_object_ref_sink(l->data);
    return pages;
  }
  static void releasePages(GList* pages) {
    for (GList* l = pages; l; l = l->next) {
      gtk_widget_destroy(static_cast<GtkWidget*>(l->data));
      g_object_unref(l->data);
    }
    g_list_free(pages);
  }
  static std::string title(gpointer page) {
    return thunarx_property_page_get_label(static_cast<ThunarxPropertyPage*>(page));
  }
  static std::vector<std::string> texts(gpointer page) {
    return gridTexts(gtk_bin_get_child(static_cast<GtkBin*>(page)));
  }
};

namespace sv::test {

INSTANTIATE_TYPED_TEST_SUITE_P(ThunarModule, Properties, Thunar);
// Thunar's modules give no columns.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Columns);

}  // namespace sv::test
