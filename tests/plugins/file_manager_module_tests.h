// The checks of every file manager's module, through the host's own entry points and
// interfaces, written once: each module's test instantiates them over its Module, a Host of
// file_manager_host.h with its Properties calls. Columns: the list-view columns, the values
// filled in through the asynchronous path, a cancelled request and a read that hangs.
// Measures: the star measures' cells, from the decoder and from the store, and the Quality
// column's judgement against the folder.
// Properties: the "Observation" page (GNOME Files' section), the measures at its end, and a
// read that hangs under it.
//
// The test's build names the module to load: SV_MODULE, unless the environment variable
// SV_MODULE_VARIABLE names another build of it (the installed one, for the checks of the
// installed packages).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/details/rows.h"
#include "core/measure/flags.h"
#include "core/measure/measure.h"
#include "core/measure/rows.h"
#include "measure_store/measure_store.h"
#include "plugins/file_managers/common/details_task.h"
#include "plugins/file_managers/common/measure_columns.h"
#include "tests/support/detail_frames.h"
#include "tests/support/file_manager_host.h"
#include "tests/support/main_loop.h"
#include "tests/support/star_field.h"
#include "tests/support/temp_dir.h"

namespace sv::test {

using namespace std::chrono_literals;
// The longest an awaited answer may take: far beyond a loaded machine under the sanitizers,
// so that only a hang fails.
constexpr auto kNoHang = 60s;

// The store of measures the module writes: a cache home of the test program's own, set
// before the module is loaded.
inline const std::string& testCacheHome() {
  static TempDir home;
  static const bool set = setenv("XDG_CACHE_HOME", home.path().c_str(), 1) == 0;
  EXPECT_TRUE(set);
  return home.path();
}

template <typename Module>
GObject* provider() {
  static GObject* instance = [] {
    EXPECT_FALSE(testCacheHome().empty());
    const char* path = std::getenv(SV_MODULE_VARIABLE);
    static LoadedModule<typename Module::Host> module(path && *path ? path : SV_MODULE);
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

inline std::vector<uint8_t> cutFits() {
  std::vector<uint8_t> cut = capturedFits();
  cut.resize(1000);
  return cut;
}

// The tag characters (U+E0000 + ascii, drawn as nothing) that mirror an ascii key.
inline std::string tagged(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    const unsigned u = 0xE0000u + static_cast<unsigned char>(c);
    out += {static_cast<char>(0xF0 | (u >> 18)), static_cast<char>(0x80 | ((u >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((u >> 6) & 0x3F)), static_cast<char>(0x80 | (u & 0x3F))};
  }
  return out;
}

inline double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The loaded module's provider object, and a folder for the test's files.
template <typename Module>
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p = provider<Module>();
    ASSERT_NE(p, nullptr);
    ASSERT_FALSE(dir.path().empty());
  }

  // The path of a new file name in the folder, holding bytes.
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir.path() + "/" + name;
    EXPECT_TRUE(writeFile(path, bytes));
    return path;
  }

  GObject* p = nullptr;
  TempDir dir;
};

// --- Columns -----------------------------------------------------------------------------

template <typename Module>
class Columns : public ModuleTest<Module> {
 protected:
  // One update_file_info call, and the references the test holds for it.
  struct UpdateRequest {
    typename Module::Host::FileInfo* file = nullptr;
    Completion<typename Module::Host> done;
    GClosure* closure = nullptr;
    typename Module::Host::OperationHandle* handle = nullptr;
    typename Module::Host::OperationResult started = Module::Host::kFailed;
    ~UpdateRequest() {
      if (closure) g_closure_unref(closure);
      if (file) g_object_unref(file);
    }
  };

  // Asks for the columns of the file at path, as the host does when it lists it.
  void update(UpdateRequest& r, const std::string& path, const char* mime) {
    using Host = typename Module::Host;
    r.file = newHostFile<Host>(path, mime);
    r.closure = completionClosure(&r.done);
    r.started = Host::updateFileInfo(as<typename Host::InfoProvider>(this->p), r.file, r.closure,
                                     &r.handle);
  }

  void cancel(const UpdateRequest& r) {
    Module::Host::cancelUpdate(as<typename Module::Host::InfoProvider>(this->p), r.handle);
  }

  // The cells core gives the file at path.
  static std::map<std::string, std::string> cellsOf(const std::string& path) {
    FileDetails details;
    EXPECT_EQ(readFileDetails(path.c_str(), details), Status::Ok);
    std::map<std::string, std::string> cells;
    for (const ColumnInfo& c : detailColumns())
      cells[c.attribute] = columnText(details.metadata, c.column);
    return cells;
  }

  // Of the cells, those of the header's details.
  static std::map<std::string, std::string> detailCells(
      const std::map<std::string, std::string>& got) {
    std::map<std::string, std::string> out;
    for (const ColumnInfo& c : detailColumns())
      if (auto it = got.find(c.attribute); it != got.end()) out.insert(*it);
    return out;
  }

  // Empty cells, one for each column, the measures' too.
  static bool emptyCells(const std::map<std::string, std::string>& got) {
    if (got.size() != detailColumns().size() + plugins::measureColumns().size()) return false;
    for (const auto& [attribute, value] : got)
      if (!value.empty()) return false;
    return true;
  }
};
TYPED_TEST_SUITE_P(Columns);

TYPED_TEST_P(Columns, ProvidesColumnsInfoAndPropertiesThroughItsEntryPoints) {
  using Host = typename TypeParam::Host;
  const GType type = G_OBJECT_TYPE(this->p);
  EXPECT_TRUE(g_type_is_a(type, Host::columnProviderType()));
  EXPECT_TRUE(g_type_is_a(type, Host::infoProviderType()));
  EXPECT_TRUE(g_type_is_a(type, TypeParam::propertiesType()));

  struct Want {
    const char* label;
    const char* attribute;
    float xalign;
  };
  const Want want[] = {
      {"Object", "skyvane_object", 0.0f},
      {"Frame type", "skyvane_frame_type", 0.0f},
      {"Filter", "skyvane_filter", 0.0f},
      {"Exposure", "skyvane_exposure", 1.0f},
      {"Gain", "skyvane_gain", 1.0f},
      {"Sensor", "skyvane_sensor_temp", 1.0f},
      {"Observed", "skyvane_observed", 0.0f},
      {"Camera", "skyvane_camera", 0.0f},
      {"Telescope", "skyvane_telescope", 0.0f},
      {"Stars", "skyvane_stars", 1.0f},
      {"HFR", "skyvane_hfr", 1.0f},
      {"FWHM", "skyvane_fwhm", 1.0f},
      {"Eccentricity", "skyvane_eccentricity", 1.0f},
      {"Background", "skyvane_background", 1.0f},
      {"Quality", "skyvane_quality", 0.0f},
  };
  GList* columns = Host::getColumns(as<typename Host::ColumnProvider>(this->p));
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
  TypeParam::releaseColumns(columns);
}

TYPED_TEST_P(Columns, FillsTheColumnsOfEveryKindOffTheMainThread) {
  using Host = typename TypeParam::Host;

  struct Case {
    std::string name;
    const char* mime;
    std::vector<uint8_t> bytes;
    std::string object;
    bool frame;     // of a kind the module reads
    bool readable;  // its header reads
  };
  std::vector<Case> cases;
  for (const DetailFrame& f : detailFrames())
    cases.push_back({f.name, f.mime, f.bytes, f.object, true, true});
  cases.push_back({"cut.fits", "image/fits", cutFits(), "", true, false});
  cases.push_back({"notes.txt", "text/plain", {'h', 'i', '\n'}, "", false, false});

  std::vector<typename TestFixture::UpdateRequest> requests(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    this->update(requests[i], this->write(cases[i].name, cases[i].bytes), cases[i].mime);
  }
  // Nothing is answered before the main loop runs: the reads are on other threads.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(requests[i].started, cases[i].frame ? Host::kInProgress : Host::kComplete);
    EXPECT_EQ(requests[i].done.calls, 0);
    EXPECT_TRUE(hostAttributes(requests[i].file).empty());
  }
  ASSERT_TRUE(spinUntil(
      [&] {
        for (size_t i = 0; i < cases.size(); ++i)
          if (cases[i].frame && requests[i].done.calls == 0) return false;
        return true;
      },
      kNoHang));

  std::map<std::string, std::string> want = {
      {"skyvane_object", "NGC 7023"},
      {"skyvane_frame_type", "Light"},
      {"skyvane_filter", "Ha"},
      // Each number behind its unseen sort key: sign class, seven integer digits (a
      // negative number's as nines' complements), fraction, end mark, in tag characters.
      {"skyvane_exposure", tagged("100003000 ") + "300.0 s"},
      {"skyvane_gain", tagged("10000100 ") + "100"},
      {"skyvane_sensor_temp", tagged("099999899\x7f") + "-10.0 \u00B0C"},
      {"skyvane_observed", "2024-07-30 22:44:36 UTC"},
      {"skyvane_camera", "ZWO ASI2600MM Pro"},
      {"skyvane_telescope", "RedCat 51"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& r = requests[i];
    const auto& got = hostAttributes(r.file);
    if (!cases[i].frame) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    EXPECT_EQ(r.done.calls, 1);
    EXPECT_EQ(r.done.result, Host::kComplete);
    if (cases[i].readable) {
      want["skyvane_object"] = cases[i].object;
      EXPECT_EQ(TestFixture::detailCells(got), want);
    } else {
      EXPECT_TRUE(TestFixture::emptyCells(got));
    }
  }
}

TYPED_TEST_P(Columns, ACancelledRequestIsNeverAnswered) {
  using Host = typename TypeParam::Host;
  typename TestFixture::UpdateRequest r;
  this->update(r, this->write("light.fits", capturedFits()), "image/fits");
  ASSERT_EQ(r.started, Host::kInProgress);
  this->cancel(r);
  // Long enough for the read to finish and its answer to reach the main loop.
  EXPECT_FALSE(spinUntil([&] { return r.done.calls > 0; }, 1500ms));
  EXPECT_TRUE(hostAttributes(r.file).empty());
}

// A read that hangs, as a pread on a dead network mount does, holds neither its file's cells
// nor any other file's: the host is answered with empty cells once the read has run for
// kAnswerUs; once kMaxStuck readers hang, a further file gets empty cells at once; and the
// reads' late answers, when they come back, are dropped.
TYPED_TEST_P(Columns, AHangingReadGetsEmptyCellsAndHoldsBackNoOtherFile) {
  using Host = typename TypeParam::Host;
  using Request = typename TestFixture::UpdateRequest;
  const std::string light = this->write("light.fits", capturedFits());
  const std::map<std::string, std::string> cells = TestFixture::cellsOf(light);
  std::vector<std::string> held;
  for (int i = 0; i < plugins::kMaxStuck; ++i)
    held.push_back(this->write("held-" + std::to_string(i) + ".fits", capturedFits()));
  HeldReads holding;
  const auto start = std::chrono::steady_clock::now();

  // One read hangs: a file after it still fills, long before the hanging one gives up.
  std::vector<Request> hanging(held.size());
  this->update(hanging[0], held[0], "image/fits");
  ASSERT_TRUE(holding.waitUntilHeld(1, kNoHang));
  Request fresh;
  this->update(fresh, light, "image/fits");
  EXPECT_EQ(fresh.started, Host::kInProgress);
  ASSERT_TRUE(spinUntil([&] { return fresh.done.calls > 0; }, kNoHang));
  EXPECT_EQ(TestFixture::detailCells(hostAttributes(fresh.file)), cells);
  if (msSince(start) < kDetailTimeMs) {
    EXPECT_EQ(hanging[0].done.calls, 0);
  }

  // kMaxStuck hang, the first of them cancelled: the others are answered as unreadable
  // files once their reads have run for kAnswerUs, the cancelled one never.
  for (size_t i = 1; i < held.size(); ++i) this->update(hanging[i], held[i], "image/fits");
  ASSERT_TRUE(holding.waitUntilHeld(plugins::kMaxStuck, kNoHang));
  this->cancel(hanging[0]);
  for (const Request& r : hanging) EXPECT_EQ(r.started, Host::kInProgress);
  ASSERT_TRUE(spinUntil(
      [&] {
        for (size_t i = 1; i < hanging.size(); ++i)
          if (hanging[i].done.calls == 0) return false;
        return true;
      },
      kNoHang));
  EXPECT_GE(msSince(start), kDetailTimeMs);
  EXPECT_EQ(hanging[0].done.calls, 0);
  EXPECT_TRUE(hostAttributes(hanging[0].file).empty());
  for (size_t i = 1; i < hanging.size(); ++i) {
    SCOPED_TRACE(held[i]);
    EXPECT_EQ(hanging[i].done.calls, 1);
    EXPECT_EQ(hanging[i].done.result, Host::kComplete);
    EXPECT_TRUE(TestFixture::emptyCells(hostAttributes(hanging[i].file)));
  }

  // With kMaxStuck readers hanging, a further file gets empty cells at once.
  Request refused;
  this->update(refused, light, "image/fits");
  EXPECT_EQ(refused.started, Host::kComplete);
  EXPECT_TRUE(TestFixture::emptyCells(hostAttributes(refused.file)));

  // The reads come back: their answers are dropped, the handles long gone.
  holding.release();
  ASSERT_TRUE(holding.waitUntilHeld(0, kNoHang));
  spinUntil([] { return false; }, 300ms);
  EXPECT_EQ(hanging[0].done.calls, 0);
  EXPECT_TRUE(hostAttributes(hanging[0].file).empty());
  for (size_t i = 1; i < hanging.size(); ++i) {
    SCOPED_TRACE(held[i]);
    EXPECT_EQ(hanging[i].done.calls, 1);
    EXPECT_TRUE(TestFixture::emptyCells(hostAttributes(hanging[i].file)));
  }
  EXPECT_EQ(refused.done.calls, 0);

  // And the module reads again.
  Request again;
  this->update(again, light, "image/fits");
  EXPECT_EQ(again.started, Host::kInProgress);
  ASSERT_TRUE(spinUntil([&] { return again.done.calls > 0; }, kNoHang));
  EXPECT_EQ(TestFixture::detailCells(hostAttributes(again.file)), cells);
}

inline std::vector<uint8_t> starFrame(double fwhm, uint32_t seed) {
  FieldSpec spec;
  spec.width = spec.height = 256;
  spec.stars = 60;
  spec.psf.fwhm = fwhm;
  spec.seed = seed;
  return starFieldFits(makeStarField(spec));
}

// The measure cells the module should show for m, judged as quality says.
inline std::map<std::string, std::string> measureCells(const FrameMeasures& m,
                                                       const std::string& quality) {
  std::map<std::string, std::string> cells;
  for (const plugins::MeasureColumn& c : plugins::measureColumns())
    cells[c.attribute] =
        c.figure == plugins::MeasureFigure::Quality ? quality : plugins::measureText(m, c.figure);
  return cells;
}

inline std::map<std::string, std::string> measureCellsOf(
    const std::map<std::string, std::string>& got) {
  std::map<std::string, std::string> out;
  for (const plugins::MeasureColumn& c : plugins::measureColumns())
    if (auto it = got.find(c.attribute); it != got.end()) out.insert(*it);
  return out;
}

// A night's frames, one of them soft: the decoder measures each (the same figures as this
// process gets), the store keeps them, the folder's standard judges the soft one, and a
// frame the store already holds is shown as stored, not measured again.
TYPED_TEST_P(Columns, MeasuresFillFromTheDecoderAndTheStoreAgainstTheFolder) {
  using Request = typename TestFixture::UpdateRequest;
  const double fwhms[] = {3.0, 3.1, 2.9, 4.6};
  std::vector<std::string> paths;
  for (size_t i = 0; i < std::size(fwhms); ++i)
    paths.push_back(this->write("light_" + std::to_string(i) + ".fits",
                                starFrame(fwhms[i], static_cast<uint32_t>(i + 1))));
  std::vector<FrameMeasures> here(paths.size());
  std::vector<const FrameMeasures*> all;
  for (size_t i = 0; i < paths.size(); ++i) {
    ASSERT_EQ(measureFile(paths[i].c_str(), MeasureOptions(), here[i]), Status::Ok);
    all.push_back(&here[i]);
  }
  const std::vector<uint32_t> flags = flagFolder(all);
  ASSERT_EQ(flags.back(), uint32_t{kFlagSoft});
  std::vector<std::map<std::string, std::string>> want;
  for (size_t i = 0; i < paths.size(); ++i)
    want.push_back(measureCells(here[i], qualityText(FrameQuality{flags[i], true})));

  // A frame the store holds, with figures no measure of it gives, alone in its folder.
  const std::string seeded = this->write("elsewhere/seeded.fits", starFrame(3.0, 9));
  FrameMeasures stored = here[0];
  stored.stars = 4242;
  FileIdentity seededId;
  ASSERT_TRUE(identifyFile(seeded, seededId));
  {
    MeasureStore store;
    ASSERT_TRUE(store.open(defaultMeasureStorePath()));
    ASSERT_EQ(defaultMeasureStorePath().rfind(testCacheHome(), 0), 0u);
    ASSERT_TRUE(store.store(seededId, stored));
  }

  std::vector<Request> requests(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) this->update(requests[i], paths[i], "image/fits");
  Request seededRequest;
  this->update(seededRequest, seeded, "image/fits");
  const auto cellsNow = [&] {
    std::vector<std::map<std::string, std::string>> got;
    for (const Request& r : requests) got.push_back(measureCellsOf(hostAttributes(r.file)));
    return got;
  };
  // Generous: a sanitizer build's decoder on a loaded machine.
  EXPECT_TRUE(spinUntil([&] { return cellsNow() == want; }, kNoHang));
  EXPECT_EQ(cellsNow(), want);
  for (const Request& r : requests) EXPECT_EQ(r.done.calls, 1);
  ASSERT_TRUE(spinUntil(
      [&] { return measureCellsOf(hostAttributes(seededRequest.file))["skyvane_stars"] != ""; },
      kNoHang));
  // Alone in its folder: no standard to judge it by.
  EXPECT_EQ(measureCellsOf(hostAttributes(seededRequest.file)), measureCells(stored, ""));

  // The store now holds every frame as measured.
  MeasureStore store;
  ASSERT_TRUE(store.open(defaultMeasureStorePath()));
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    FileIdentity id;
    ASSERT_TRUE(identifyFile(paths[i], id));
    FrameMeasures m;
    ASSERT_TRUE(store.lookup(id, m));
    EXPECT_EQ(measureCells(m, ""), measureCells(here[i], ""));
  }

  // A frame that changes is measured anew, not shown as it was.
  const std::string changed = paths[0];
  ASSERT_TRUE(writeFile(changed, starFrame(3.8, 77)));
  FrameMeasures now;
  ASSERT_EQ(measureFile(changed.c_str(), MeasureOptions(), now), Status::Ok);
  ASSERT_NE(measureCells(now, ""), measureCells(here[0], ""));
  Request again;
  this->update(again, changed, "image/fits");
  const auto shown = [&] {
    std::map<std::string, std::string> cells = measureCellsOf(hostAttributes(again.file));
    cells.erase("skyvane_quality");
    return cells;
  };
  std::map<std::string, std::string> wantNow = measureCells(now, "");
  wantNow.erase("skyvane_quality");
  EXPECT_TRUE(spinUntil([&] { return shown() == wantNow; }, kNoHang));
  EXPECT_EQ(shown(), wantNow);
  FileIdentity changedId;
  ASSERT_TRUE(identifyFile(changed, changedId));
  FrameMeasures kept;
  ASSERT_TRUE(store.lookup(changedId, kept));
  EXPECT_EQ(measureCells(kept, ""), measureCells(now, ""));
}

REGISTER_TYPED_TEST_SUITE_P(Columns, ProvidesColumnsInfoAndPropertiesThroughItsEntryPoints,
                            FillsTheColumnsOfEveryKindOffTheMainThread,
                            ACancelledRequestIsNeverAnswered,
                            AHangingReadGetsEmptyCellsAndHoldsBackNoOtherFile,
                            MeasuresFillFromTheDecoderAndTheStoreAgainstTheFolder);

// --- Properties --------------------------------------------------------------------------

// The pages (GNOME Files: models) Module's provider gives for a selection, until it goes
// as the Properties window closes.
template <typename Module>
class Pages {
 public:
  Pages(GObject* provider, GList* files) : list_(Module::getPages(provider, files)) {}
  ~Pages() { Module::releasePages(list_); }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  guint size() const { return g_list_length(list_); }
  std::string title(guint i) const { return Module::title(g_list_nth_data(list_, i)); }
  // Each row's label and value, in order.
  std::vector<std::string> texts(guint i) const { return Module::texts(g_list_nth_data(list_, i)); }

 private:
  GList* list_;
};

// A selection of the one file at path, typed as mime.
template <typename Module>
class Selection {
 public:
  Selection(const std::string& path, const char* mime)
      : file_(newHostFile<typename Module::Host>(path, mime)),
        files_(g_list_append(nullptr, file_)) {}
  ~Selection() {
    g_list_free(files_);
    g_object_unref(file_);
  }
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;
  GList* files() const { return files_; }

 private:
  typename Module::Host::FileInfo* file_;
  GList* files_;
};

template <typename Module>
class Properties : public ModuleTest<Module> {
 protected:
  void SetUp() override {
    if (!Module::ready())
      GTEST_SKIP() << "no display for GTK (a property page is a widget): run under Xvfb";
    ModuleTest<Module>::SetUp();
  }
};
TYPED_TEST_SUITE_P(Properties);

TYPED_TEST_P(Properties, ObservationPageHoldsEverySidebarRow) {
  EXPECT_TRUE(g_type_is_a(G_OBJECT_TYPE(this->p), TypeParam::propertiesType()));
  struct Frame {
    const char* name;
    const char* mime;
    std::vector<uint8_t> bytes;
  };
  for (const Frame& frame : {Frame{"light.xisf", "image/x-xisf", capturedXisf()},
                             Frame{"light.fits", "image/fits", capturedFits()}}) {
    SCOPED_TRACE(frame.name);
    const std::string path = this->write(frame.name, frame.bytes);
    Selection<TypeParam> selection(path, frame.mime);
    Pages<TypeParam> pages(this->p, selection.files());
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages.title(0), "Observation");

    FileDetails details;
    ASSERT_EQ(readFileDetails(path.c_str(), details), Status::Ok);
    std::vector<std::string> want;
    for (const DetailRow& row : detailRows(details.metadata)) {
      want.push_back(row.label);
      want.push_back(row.value);
    }
    ASSERT_GE(want.size(), 2 * 10u);
    ASSERT_TRUE(spinUntil([&] { return pages.texts(0).size() >= want.size(); }, kNoHang));
    EXPECT_EQ(pages.texts(0), want);
  }

  // A frame whose header does not read says so rather than leaving the page empty.
  Selection<TypeParam> cutSelection(this->write("cut.fits", cutFits()), "image/fits");
  Pages<TypeParam> cutPages(this->p, cutSelection.files());
  ASSERT_EQ(cutPages.size(), 1u);
  ASSERT_TRUE(spinUntil([&] { return !cutPages.texts(0).empty(); }, kNoHang));
  EXPECT_EQ(cutPages.texts(0), TypeParam::unreadable());

  // A selection of two, or a file of another kind, gets no page.
  GList* two = g_list_append(g_list_copy(cutSelection.files()), cutSelection.files()->data);
  EXPECT_EQ(Pages<TypeParam>(this->p, two).size(), 0u);
  g_list_free(two);
  Selection<TypeParam> notes(this->dir.path() + "/notes.txt", "text/plain");
  EXPECT_EQ(Pages<TypeParam>(this->p, notes.files()).size(), 0u);
}

// A page over a read that hangs says the header could not be read once the read has run for
// kAnswerUs; the late answer is dropped, whether the window is still open or long closed.
TYPED_TEST_P(Properties, AHangingReadLeavesNoPageWaiting) {
  Selection<TypeParam> openSelection(this->write("held-open.fits", capturedFits()), "image/fits");
  Selection<TypeParam> closedSelection(this->write("held-closed.fits", capturedFits()),
                                       "image/fits");
  HeldReads holding;
  const auto start = std::chrono::steady_clock::now();
  Pages<TypeParam> openPages(this->p, openSelection.files());
  auto closedPages = std::make_unique<Pages<TypeParam>>(this->p, closedSelection.files());
  ASSERT_EQ(openPages.size(), 1u);
  ASSERT_EQ(closedPages->size(), 1u);
  ASSERT_TRUE(holding.waitUntilHeld(2, kNoHang));
  EXPECT_TRUE(openPages.texts(0).empty());

  ASSERT_TRUE(spinUntil(
      [&] { return !openPages.texts(0).empty() && !closedPages->texts(0).empty(); }, kNoHang));
  EXPECT_GE(msSince(start), kDetailTimeMs);
  EXPECT_EQ(openPages.texts(0), TypeParam::unreadable());
  EXPECT_EQ(closedPages->texts(0), TypeParam::unreadable());
  closedPages.reset();

  holding.release();
  ASSERT_TRUE(holding.waitUntilHeld(0, kNoHang));
  spinUntil([] { return false; }, 300ms);
  EXPECT_EQ(openPages.texts(0), TypeParam::unreadable());
}

// Each measure row's label and value, as a page shows them.
inline std::vector<std::string> measureTexts(const FrameMeasures& m, const FrameQuality& q) {
  std::vector<std::string> out;
  for (const MeasureRow& row : measureRows(m, q)) {
    out.push_back(row.label);
    out.push_back(row.value);
  }
  return out;
}

// The page ends with the frame's measures: those the store holds for the file as it is now,
// judged against the folder's stored frames; for a file changed since it was stored, those
// the decoder gives now (the same figures as this process gets), which the store then keeps.
TYPED_TEST_P(Properties, ObservationPageEndsWithTheMeasuresOnceKnown) {
  std::vector<std::string> night;
  std::vector<FrameMeasures> seeded;
  for (uint32_t i = 0; i < 4; ++i) {
    night.push_back(
        this->write("night/light_" + std::to_string(i) + ".fits", starFrame(3.0, i + 1)));
    // Figures no measure of these frames gives; the last one soft against the others.
    FrameMeasures m;
    m.stars = m.detections = m.measured = 4242 + i;
    m.hfr = i == 3 ? 3.5f : 2.0f;
    m.fwhm = 4.25f;
    m.eccentricity = 0.125f;
    m.background = 0.03125f;
    m.noise = 0.0025f;
    m.pixelScale = i == 2 ? 1.5 : 0.0;
    seeded.push_back(m);
  }
  {
    MeasureStore store;
    ASSERT_TRUE(store.open(defaultMeasureStorePath()));
    ASSERT_EQ(defaultMeasureStorePath().rfind(testCacheHome(), 0), 0u);
    for (size_t i = 0; i < night.size(); ++i) {
      FileIdentity id;
      ASSERT_TRUE(identifyFile(night[i], id));
      if (i == 0) id.mtimeNs -= 1000000000;  // stored before the file last changed
      ASSERT_TRUE(store.store(id, seeded[i]));
    }
  }
  FrameMeasures now;
  ASSERT_EQ(measureFile(night[0].c_str(), MeasureOptions(), now), Status::Ok);
  const std::vector<const FrameMeasures*> folder = {&now, &seeded[1], &seeded[2], &seeded[3]};
  const FolderMedians standard = folderMedians(folder);

  struct Case {
    size_t frame;
    FrameMeasures shown;
    FrameQuality quality;
  };
  const Case cases[] = {
      {3, seeded[3], {kFlagSoft, true}},
      {2, seeded[2], judgeFrame(seeded[2], standard)},
      {0, now, judgeFrame(now, standard)},
  };
  ASSERT_EQ(cases[1].quality.flags, 0u);
  ASSERT_TRUE(cases[1].quality.judged);
  for (const Case& c : cases) {
    SCOPED_TRACE(night[c.frame]);
    FileDetails details;
    ASSERT_EQ(readFileDetails(night[c.frame].c_str(), details), Status::Ok);
    std::vector<std::string> want;
    for (const DetailRow& row : detailRows(details.metadata)) {
      want.push_back(row.label);
      want.push_back(row.value);
    }
    for (const std::string& text : measureTexts(c.shown, c.quality)) want.push_back(text);
    Selection<TypeParam> selection(night[c.frame], "image/fits");
    Pages<TypeParam> pages(this->p, selection.files());
    ASSERT_EQ(pages.size(), 1u);
    // Generous: a sanitizer build's decoder on a loaded machine.
    ASSERT_TRUE(spinUntil([&] { return pages.texts(0).size() >= want.size(); }, kNoHang));
    EXPECT_EQ(pages.texts(0), want);
  }

  // The store keeps what the decoder found.
  MeasureStore store;
  ASSERT_TRUE(store.open(defaultMeasureStorePath()));
  FileIdentity id;
  ASSERT_TRUE(identifyFile(night[0], id));
  FrameMeasures kept;
  ASSERT_TRUE(store.lookup(id, kept));
  EXPECT_EQ(measureTexts(kept, {}), measureTexts(now, {}));
}

REGISTER_TYPED_TEST_SUITE_P(Properties, ObservationPageHoldsEverySidebarRow,
                            ObservationPageEndsWithTheMeasuresOnceKnown,
                            AHangingReadLeavesNoPageWaiting);

}  // namespace sv::test
