// The built Thunar module through Thunar's own entry points and interfaces: its
// "Observation" page holds every row of the sidebar, filled once the header is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/details/rows.h"
#include "tests/support/detail_frames.h"
#include "tests/support/main_loop.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thunar_host.h"

namespace {

using namespace std::chrono_literals;

GObject* provider() {
  static GObject* instance = [] {
    // SV_THUNAR_MODULE names another build of the module: the installed one, for the
    // checks of the installed packages.
    const char* path = std::getenv("SV_THUNAR_MODULE");
    static sv::test::LoadedThunarModule module(path && *path ? path : SV_THUNAR_MODULE);
    EXPECT_EQ(module.error(), "");
    EXPECT_EQ(module.types().size(), 1u);
    return module.types().empty() ? nullptr : G_OBJECT(g_object_new(module.types()[0], nullptr));
  }();
  return instance;
}

ThunarxPropertyPageProvider* pages(GObject* p) {
  return reinterpret_cast<ThunarxPropertyPageProvider*>(p);
}

TEST(ThunarModule, ObservationPageHoldsEverySidebarRow) {
  if (!gtk_init_check(nullptr, nullptr))
    GTEST_SKIP() << "no display for GTK (a property page is a widget): run under Xvfb";
  GObject* p = provider();
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(g_type_is_a(G_OBJECT_TYPE(p), thunarx_property_page_provider_get_type()));
  sv::test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/light.fits";
  ASSERT_TRUE(sv::test::writeFile(path, sv::test::capturedFits()));
  ThunarxFileInfo* file = sv::test::newThunarFile(path, "image/fits");
  GList* files = g_list_append(nullptr, file);
  GList* got = thunarx_property_page_provider_get_pages(pages(p), files);
  ASSERT_EQ(g_list_length(got), 1u);
  auto* page = static_cast<ThunarxPropertyPage*>(got->data);
  g_object_ref_sink(page);
  EXPECT_STREQ(thunarx_property_page_get_label(page), "Observation");
  GtkWidget* grid = gtk_bin_get_child(reinterpret_cast<GtkBin*>(page));
  ASSERT_NE(grid, nullptr);

  sv::FileDetails details;
  ASSERT_EQ(sv::readFileDetails(path.c_str(), details), sv::Status::Ok);
  const std::vector<sv::DetailRow> rows = sv::detailRows(details.metadata);
  auto texts = [&] {
    std::vector<std::string> out;
    GList* children = gtk_container_get_children(reinterpret_cast<GtkContainer*>(grid));
    for (GList* l = children; l; l = l->next)
      out.push_back(gtk_label_get_text(static_cast<GtkLabel*>(l->data)));
    g_list_free(children);
    std::reverse(out.begin(), out.end());  // the grid lists its last child first
    return out;
  };
  ASSERT_TRUE(sv::test::spinUntil([&] { return texts().size() >= 2 * rows.size(); }, 10s));
  std::vector<std::string> want;
  for (const sv::DetailRow& row : rows) {
    want.push_back(row.label);
    want.push_back(row.value);
  }
  EXPECT_EQ(texts(), want);

  // A selection of two, or a file of another kind, gets no page.
  GList* two = g_list_append(g_list_copy(files), file);
  EXPECT_EQ(thunarx_property_page_provider_get_pages(pages(p), two), nullptr);
  g_list_free(two);
  ThunarxFileInfo* notes = sv::test::newThunarFile(dir.path() + "/notes.txt", "text/plain");
  GList* other = g_list_append(nullptr, notes);
  EXPECT_EQ(thunarx_property_page_provider_get_pages(pages(p), other), nullptr);
  g_list_free(other);
  g_object_unref(notes);

  gtk_widget_destroy(reinterpret_cast<GtkWidget*>(page));
  g_object_unref(page);
  g_list_free(got);
  g_list_free(files);
  g_object_unref(file);
}

}  // namespace
