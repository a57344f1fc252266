// The built Nemo module through Nemo's own entry points and interfaces: its
// columns, the values it fills in through the asynchronous path, a cancelled request, and
// its Properties page.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/details/rows.h"
#include "tests/support/detail_frames.h"
#include "tests/support/nemo_host.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

GObject* provider() {
  static GObject* instance = [] {
    // SV_NEMO_MODULE names another build of the module: the installed one, for the
    // checks of the installed packages.
    const char* path = std::getenv("SV_NEMO_MODULE");
    static sv::test::LoadedModule module(path && *path ? path : SV_NEMO_MODULE);
    EXPECT_EQ(module.error(), "");
    EXPECT_EQ(module.types().size(), 1u);
    return module.types().empty() ? nullptr : G_OBJECT(g_object_new(module.types()[0], nullptr));
  }();
  return instance;
}

template <typename T>
T* as(GObject* o) {
  return reinterpret_cast<T*>(o);
}

TEST(NemoModule, ProvidesColumnsInfoAndPropertiesThroughItsEntryPoints) {
  GObject* p = provider();
  ASSERT_NE(p, nullptr);
  const GType type = G_OBJECT_TYPE(p);
  EXPECT_TRUE(g_type_is_a(type, nemo_column_provider_get_type()));
  EXPECT_TRUE(g_type_is_a(type, nemo_info_provider_get_type()));
  EXPECT_TRUE(g_type_is_a(type, nemo_property_page_provider_get_type()));

  struct Want {
    const char* label;
    const char* attribute;
    float xalign;
  };
  const Want want[] = {
      {"Object", "skyvane_object", 0.0f},       {"Frame type", "skyvane_frame_type", 0.0f},
      {"Filter", "skyvane_filter", 0.0f},       {"Exposure", "skyvane_exposure", 1.0f},
      {"Gain", "skyvane_gain", 1.0f},           {"Sensor temperature", "skyvane_sensor_temp", 1.0f},
      {"Observed", "skyvane_observed", 0.0f},   {"Camera", "skyvane_camera", 0.0f},
      {"Telescope", "skyvane_telescope", 0.0f},
  };
  GList* columns = nemo_column_provider_get_columns(as<NemoColumnProvider>(p));
  ASSERT_EQ(g_list_length(columns), std::size(want));
  size_t i = 0;
  for (GList* l = columns; l; l = l->next, ++i) {
    SCOPED_TRACE(want[i].label);
    char *name = nullptr, *attribute = nullptr, *label = nullptr, *description = nullptr;
    float xalign = -1;
    g_object_get(l->data, "name", &name, "attribute", &attribute, "label", &label, "description",
                 &description, "xalign", &xalign, nullptr);
    EXPECT_STREQ(label, want[i].label);
    EXPECT_STREQ(attribute, want[i].attribute);
    EXPECT_EQ(std::string(name), std::string("Skyvane::") + want[i].attribute);
    EXPECT_GT(strlen(description), 0u);
    EXPECT_EQ(xalign, want[i].xalign);
    g_free(name);
    g_free(attribute);
    g_free(label);
    g_free(description);
  }
  // Kept for the life of the program, as Nemo keeps its columns: NemoColumn of Nemo 5.6 frees
  // memory it does not own when it is finalized.
  static GList* kept = nullptr;
  kept = g_list_concat(kept, columns);
}

struct Request {
  NemoFileInfo* file;
  sv::test::Completion done;
  GClosure* closure;
  NemoOperationHandle* handle = nullptr;
  NemoOperationResult started = NEMO_OPERATION_FAILED;
};

TEST(NemoModule, FillsTheColumnsOfEveryKindOffTheMainThread) {
  GObject* p = provider();
  ASSERT_NE(p, nullptr);
  sv::test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());

  struct Case {
    std::string name;
    const char* mime;
    std::vector<uint8_t> bytes;
    std::string object;
    bool frame;     // of a kind the module reads
    bool readable;  // its header reads
  };
  std::vector<Case> cases;
  for (const sv::test::DetailFrame& f : sv::test::detailFrames())
    cases.push_back({f.name, f.mime, f.bytes, f.object, true, true});
  std::vector<uint8_t> cut = sv::test::capturedFits();
  cut.resize(1000);
  cases.push_back({"cut.fits", "image/fits", cut, "", true, false});
  cases.push_back({"notes.txt", "text/plain", {'h', 'i', '\n'}, "", false, false});

  std::vector<Request> requests(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string path = dir.path() + "/" + cases[i].name;
    ASSERT_TRUE(sv::test::writeFile(path, cases[i].bytes));
    Request& r = requests[i];
    r.file = sv::test::newHostFile(path, cases[i].mime);
    r.closure = sv::test::completionClosure(&r.done);
    r.started =
        nemo_info_provider_update_file_info(as<NemoInfoProvider>(p), r.file, r.closure, &r.handle);
  }
  // Nothing is answered before the main loop runs: the reads are on other threads.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(requests[i].started,
              cases[i].frame ? NEMO_OPERATION_IN_PROGRESS : NEMO_OPERATION_COMPLETE);
    EXPECT_EQ(requests[i].done.calls, 0);
    EXPECT_TRUE(sv::test::hostAttributes(requests[i].file).empty());
  }
  ASSERT_TRUE(sv::test::spinUntil(
      [&] {
        for (size_t i = 0; i < cases.size(); ++i)
          if (cases[i].frame && requests[i].done.calls == 0) return false;
        return true;
      },
      10s));

  std::map<std::string, std::string> want = {
      {"skyvane_object", "NGC 7023"},
      {"skyvane_frame_type", "Light"},
      {"skyvane_filter", "Ha"},
      {"skyvane_exposure", "    300.0 s"},
      {"skyvane_gain", "    100"},
      // -10.0 C behind its unseen sort key: nines' complement 999989.9 in tag digits.
      {"skyvane_sensor_temp",
       "       "
       "\U000E0039\U000E0039\U000E0039\U000E0039\U000E0038\U000E0039\U000E0039\U000E007F-10.0 C"},
      {"skyvane_observed", "2024-07-30 22:44:36"},
      {"skyvane_camera", "ZWO ASI2600MM Pro"},
      {"skyvane_telescope", "RedCat 51"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Request& r = requests[i];
    const auto& got = sv::test::hostAttributes(r.file);
    if (!cases[i].frame) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    EXPECT_EQ(r.done.calls, 1);
    EXPECT_EQ(r.done.result, NEMO_OPERATION_COMPLETE);
    if (cases[i].readable) {
      want["skyvane_object"] = cases[i].object;
      EXPECT_EQ(got, want);
    } else {
      // Empty cells, one for each column.
      ASSERT_EQ(got.size(), want.size());
      for (const auto& [attribute, value] : got) EXPECT_EQ(value, "") << attribute;
    }
  }
  for (Request& r : requests) {
    g_closure_unref(r.closure);
    g_object_unref(r.file);
  }
}

TEST(NemoModule, ACancelledRequestIsNeverAnswered) {
  GObject* p = provider();
  ASSERT_NE(p, nullptr);
  sv::test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/light.fits";
  ASSERT_TRUE(sv::test::writeFile(path, sv::test::capturedFits()));
  Request r{sv::test::newHostFile(path, "image/fits"), {}, nullptr, nullptr, NEMO_OPERATION_FAILED};
  r.closure = sv::test::completionClosure(&r.done);
  ASSERT_EQ(
      nemo_info_provider_update_file_info(as<NemoInfoProvider>(p), r.file, r.closure, &r.handle),
      NEMO_OPERATION_IN_PROGRESS);
  nemo_info_provider_cancel_update(as<NemoInfoProvider>(p), r.handle);
  // Long enough for the read to finish and its answer to reach the main loop.
  EXPECT_FALSE(sv::test::spinUntil([&] { return r.done.calls > 0; }, 1500ms));
  EXPECT_TRUE(sv::test::hostAttributes(r.file).empty());
  g_closure_unref(r.closure);
  g_object_unref(r.file);
}

TEST(NemoModule, ObservationPageHoldsEverySidebarRow) {
  if (!gtk_init_check(nullptr, nullptr))
    GTEST_SKIP() << "no display for GTK (a property page is a widget): run under Xvfb";
  GObject* p = provider();
  ASSERT_NE(p, nullptr);
  sv::test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/light.xisf";
  ASSERT_TRUE(sv::test::writeFile(path, sv::test::capturedXisf()));
  NemoFileInfo* file = sv::test::newHostFile(path, "image/x-xisf");
  GList* files = g_list_append(nullptr, file);
  GList* pages = nemo_property_page_provider_get_pages(as<NemoPropertyPageProvider>(p), files);
  ASSERT_EQ(g_list_length(pages), 1u);
  GtkWidget* page = nullptr;
  GtkWidget* label = nullptr;
  g_object_get(pages->data, "page", &page, "label", &label, nullptr);
  ASSERT_NE(page, nullptr);
  EXPECT_STREQ(gtk_label_get_text(reinterpret_cast<GtkLabel*>(label)), "Observation");

  sv::FileDetails details;
  ASSERT_EQ(sv::readFileDetails(path.c_str(), details), sv::Status::Ok);
  const std::vector<sv::DetailRow> rows = sv::detailRows(details.metadata);
  auto texts = [&] {
    std::vector<std::string> out;
    GList* children = gtk_container_get_children(reinterpret_cast<GtkContainer*>(page));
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
  g_object_unref(page);
  g_object_unref(label);
  g_list_free_full(pages, g_object_unref);
  g_list_free(files);
  g_object_unref(file);
}

}  // namespace
