// The built GNOME Files module through Nautilus's own entry points and interfaces: its
// columns, the values it fills in through the asynchronous path, a cancelled request, and
// its Properties section.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/details/rows.h"
#include "tests/support/detail_frames.h"
#include "tests/support/nautilus_host.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

GObject* provider() {
  static GObject* instance = [] {
    // SV_NAUTILUS_MODULE names another build of the module: the installed one, for the
    // checks of the installed packages.
    const char* path = std::getenv("SV_NAUTILUS_MODULE");
    static sv::test::LoadedModule module(path && *path ? path : SV_NAUTILUS_MODULE);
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

TEST(NautilusModule, ProvidesColumnsInfoAndPropertiesThroughItsEntryPoints) {
  GObject* p = provider();
  ASSERT_NE(p, nullptr);
  const GType type = G_OBJECT_TYPE(p);
  EXPECT_TRUE(g_type_is_a(type, nautilus_column_provider_get_type()));
  EXPECT_TRUE(g_type_is_a(type, nautilus_info_provider_get_type()));
  EXPECT_TRUE(g_type_is_a(type, nautilus_properties_model_provider_get_type()));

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
  GList* columns = nautilus_column_provider_get_columns(as<NautilusColumnProvider>(p));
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
  g_list_free_full(columns, g_object_unref);
}

struct Request {
  NautilusFileInfo* file;
  sv::test::Completion done;
  GClosure* closure;
  NautilusOperationHandle* handle = nullptr;
  NautilusOperationResult started = NAUTILUS_OPERATION_FAILED;
};

TEST(NautilusModule, FillsTheColumnsOfEveryKindOffTheMainThread) {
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
    r.started = nautilus_info_provider_update_file_info(as<NautilusInfoProvider>(p), r.file,
                                                        r.closure, &r.handle);
  }
  // Nothing is answered before the main loop runs: the reads are on other threads.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(requests[i].started,
              cases[i].frame ? NAUTILUS_OPERATION_IN_PROGRESS : NAUTILUS_OPERATION_COMPLETE);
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
    EXPECT_EQ(r.done.result, NAUTILUS_OPERATION_COMPLETE);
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

TEST(NautilusModule, ACancelledRequestIsNeverAnswered) {
  GObject* p = provider();
  ASSERT_NE(p, nullptr);
  sv::test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/light.fits";
  ASSERT_TRUE(sv::test::writeFile(path, sv::test::capturedFits()));
  Request r{
      sv::test::newHostFile(path, "image/fits"), {}, nullptr, nullptr, NAUTILUS_OPERATION_FAILED};
  r.closure = sv::test::completionClosure(&r.done);
  ASSERT_EQ(nautilus_info_provider_update_file_info(as<NautilusInfoProvider>(p), r.file, r.closure,
                                                    &r.handle),
            NAUTILUS_OPERATION_IN_PROGRESS);
  nautilus_info_provider_cancel_update(as<NautilusInfoProvider>(p), r.handle);
  // Long enough for the read to finish and its answer to reach the main loop.
  EXPECT_FALSE(sv::test::spinUntil([&] { return r.done.calls > 0; }, 1500ms));
  EXPECT_TRUE(sv::test::hostAttributes(r.file).empty());
  g_closure_unref(r.closure);
  g_object_unref(r.file);
}

TEST(NautilusModule, ObservationSectionHoldsEverySidebarRow) {
  GObject* p = provider();
  ASSERT_NE(p, nullptr);
  sv::test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/light.xisf";
  ASSERT_TRUE(sv::test::writeFile(path, sv::test::capturedXisf()));
  NautilusFileInfo* file = sv::test::newHostFile(path, "image/x-xisf");
  GList* files = g_list_append(nullptr, file);
  GList* models =
      nautilus_properties_model_provider_get_models(as<NautilusPropertiesModelProvider>(p), files);
  ASSERT_EQ(g_list_length(models), 1u);
  auto* model = static_cast<NautilusPropertiesModel*>(models->data);
  EXPECT_STREQ(nautilus_properties_model_get_title(model), "Observation");
  GListModel* items = nautilus_properties_model_get_model(model);

  sv::FileDetails details;
  ASSERT_EQ(sv::readFileDetails(path.c_str(), details), sv::Status::Ok);
  const std::vector<sv::DetailRow> rows = sv::detailRows(details.metadata);
  ASSERT_GE(rows.size(), 10u);
  ASSERT_TRUE(
      sv::test::spinUntil([&] { return g_list_model_get_n_items(items) >= rows.size(); }, 10s));
  ASSERT_EQ(g_list_model_get_n_items(items), rows.size());
  for (guint i = 0; i < rows.size(); ++i) {
    auto* item = static_cast<NautilusPropertiesItem*>(g_list_model_get_item(items, i));
    EXPECT_STREQ(nautilus_properties_item_get_name(item), rows[i].label);
    EXPECT_EQ(nautilus_properties_item_get_value(item), rows[i].value);
    g_object_unref(item);
  }
  // A frame whose header does not read says so rather than leaving the section empty.
  std::vector<uint8_t> cut = sv::test::capturedFits();
  cut.resize(1000);
  const std::string cutPath = dir.path() + "/cut.fits";
  ASSERT_TRUE(sv::test::writeFile(cutPath, cut));
  NautilusFileInfo* cutFile = sv::test::newHostFile(cutPath, "image/fits");
  GList* cutFiles = g_list_append(nullptr, cutFile);
  GList* cutModels = nautilus_properties_model_provider_get_models(
      as<NautilusPropertiesModelProvider>(p), cutFiles);
  ASSERT_EQ(g_list_length(cutModels), 1u);
  GListModel* cutItems =
      nautilus_properties_model_get_model(static_cast<NautilusPropertiesModel*>(cutModels->data));
  ASSERT_TRUE(sv::test::spinUntil([&] { return g_list_model_get_n_items(cutItems) > 0; }, 10s));
  ASSERT_EQ(g_list_model_get_n_items(cutItems), 1u);
  auto* why = static_cast<NautilusPropertiesItem*>(g_list_model_get_item(cutItems, 0));
  EXPECT_STREQ(nautilus_properties_item_get_name(why), "Header");
  EXPECT_STREQ(nautilus_properties_item_get_value(why), "could not be read");
  g_object_unref(why);
  g_list_free_full(cutModels, g_object_unref);
  g_list_free(cutFiles);
  g_object_unref(cutFile);

  // A selection of two, or a file of another kind, gets no section.
  GList* two = g_list_append(g_list_copy(files), file);
  EXPECT_EQ(
      nautilus_properties_model_provider_get_models(as<NautilusPropertiesModelProvider>(p), two),
      nullptr);
  g_list_free(two);
  NautilusFileInfo* notes = sv::test::newHostFile(dir.path() + "/notes.txt", "text/plain");
  GList* other = g_list_append(nullptr, notes);
  EXPECT_EQ(
      nautilus_properties_model_provider_get_models(as<NautilusPropertiesModelProvider>(p), other),
      nullptr);
  g_list_free(other);
  g_object_unref(notes);
  g_list_free_full(models, g_object_unref);
  g_list_free(files);
  g_object_unref(file);
}

}  // namespace
