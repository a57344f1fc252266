// The built Nemo module through Nemo's own entry points and interfaces
// (file_manager_module_tests.h): its columns, the values it fills in through the
// asynchronous path, a cancelled request, a read that hangs, and its Properties page.
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "tests/plugins/file_manager_module_tests.h"
#include "tests/support/gtk3_pages.h"
#include "tests/support/nemo_host.h"

struct Nemo : sv::test::NemoHost, sv::test::Gtk3Pages {
  static GType propertiesType() { return nemo_property_page_provider_get_type(); }
  // Kept for the life of the program, as Nemo keeps its columns: NemoColumn of Nemo 5.6 frees
  // memory it does not own when it is finalized.
  static void releaseColumns(GList* columns) {
    static GList* kept = nullptr;
    kept = g_list_concat(kept, columns);
  }
  static GList* getPages(GObject* p, GList* files) {
    return nemo_property_page_provider_get_pages(reinterpret_cast<NemoPropertyPageProvider*>(p),
                                                 files);
  }
  static void releasePages(GList* pages) { g_list_free_full(pages, g_object_unref); }
  static std::string title(gpointer page) {
    GtkWidget* label = nullptr;
    g_object_get(page, "label", &label, nullptr);
    std::string out = gtk_label_get_text(reinterpret_cast<GtkLabel*>(label));
    g_object_unref(label);
    return out;
  }
  static std::vector<std::string> texts(gpointer page) {
    GtkWidget* grid = nullptr;
    g_object_get(page, "page", &grid, nullptr);
    std::vector<std::string> out = gridTexts(grid);
    g_object_unref(grid);
    return out;
  }
};

namespace sv::test {

INSTANTIATE_TYPED_TEST_SUITE_P(NemoModule, Columns, Nemo);
INSTANTIATE_TYPED_TEST_SUITE_P(NemoModule, Properties, Nemo);

}  // namespace sv::test
