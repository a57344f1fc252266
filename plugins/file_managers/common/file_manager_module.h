// The list-view columns and their asynchronous fill for GNOME Files and Nemo, written once.
// Nemo began as a fork of Nautilus, and their extension interfaces differ only in the prefix
// of their names: ColumnsModule is written over a host's SV_EXTENSION_API (extension_api.h),
// and each module's own source adds its host's Properties provider and entry points. The
// header reads are the bounded ones every file manager's module shares; the texts are core's,
// the same words as the preview's sidebar. The star measures' columns fill in later, once a
// frame whose header has read is measured (measure_task.h): their cells are added to the
// file after its update has completed, as the hosts allow, and each host redraws the row.
#pragma once

#include <gio/gio.h>
#include <glib-object.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/details/rows.h"
#include "plugins/file_managers/common/details_task.h"
#include "plugins/file_managers/common/extension_api.h"
#include "plugins/file_managers/common/file_info.h"
#include "plugins/file_managers/common/measure_columns.h"
#include "plugins/file_managers/common/measure_task.h"

namespace sv::plugins {

template <typename Api>
class ColumnsModule {
 public:
  using File = typename Api::FileInfo;
  using Files = FileCalls<File, Api::location, Api::isMimeType>;

  // The provider type, once registered.
  inline static GType type = 0;

  // Registers the provider type as name, with the columns, the info provider and the host's
  // Properties provider, whose interface initProperties fills.
  static void registerType(GTypeModule* module, const char* name, GType propertiesInterface,
                           GInterfaceInitFunc initProperties) {
    GTypeInfo info{};
    info.class_size = sizeof(GObjectClass);
    info.instance_size = sizeof(GObject);
    type = g_type_module_register_type(module, G_TYPE_OBJECT, name, &info, GTypeFlags(0));
    const GInterfaceInfo columns{initColumnProvider, nullptr, nullptr};
    const GInterfaceInfo infos{initInfoProvider, nullptr, nullptr};
    const GInterfaceInfo properties{initProperties, nullptr, nullptr};
    g_type_module_add_interface(module, type, Api::columnProviderType(), &columns);
    g_type_module_add_interface(module, type, Api::infoProviderType(), &infos);
    g_type_module_add_interface(module, type, propertiesInterface, &properties);
  }

  static void listTypes(const GType** types, int* count) {
    *types = &type;
    *count = 1;
  }

 private:
  using Handle = typename Api::OperationHandle;

  static GList* appendColumn(GList* columns, const char* attribute, const char* label,
                             const char* description, bool numeric) {
    const std::string name = std::string("Skyvane::") + attribute;
    typename Api::Column* column = Api::newColumn(name.c_str(), attribute, label, description);
    // Numbers line up on the right, where the padding that makes them sort is out of sight.
    // The property is a float; through the varargs it travels as a double.
    if (numeric) g_object_set(column, "xalign", 1.0, nullptr);
    return g_list_append(columns, column);
  }

  static GList* getColumns(typename Api::ColumnProvider*) {
    GList* columns = nullptr;
    for (const ColumnInfo& c : detailColumns())
      columns = appendColumn(columns, c.attribute, c.label, c.description, c.numeric);
    for (const MeasureColumn& c : measureColumns())
      columns = appendColumn(columns, c.attribute, c.label, c.description, c.numeric);
    return columns;
  }

  // --- the measures, on the window's thread only ---

  // A frame's measures as known here, and the file objects that show it.
  struct Known {
    bool ok = false;
    FrameMeasures measures;
    std::vector<std::unique_ptr<GWeakRef>> files;
    ~Known() {
      for (auto& w : files) g_weak_ref_clear(w.get());
    }
  };
  struct Folder {
    uint64_t seq = 0;  // of the standard's computation
    FolderMedians standard;
    std::map<std::string, Known> frames;
  };

  static std::map<std::string, Folder>& folders() {
    static auto* known = new std::map<std::string, Folder>;
    return *known;
  }

  // Remembers that file shows path's frame.
  static Known& watch(const std::string& path, File* file) {
    Known& k = folders()[folderOf(path)].frames[path];
    for (auto it = k.files.begin(); it != k.files.end();) {
      GObject* o = static_cast<GObject*>(g_weak_ref_get(it->get()));
      if (o) g_object_unref(o);
      if (o == G_OBJECT(file)) return k;
      if (!o) {
        g_weak_ref_clear(it->get());
        it = k.files.erase(it);
      } else {
        ++it;
      }
    }
    k.files.push_back(std::make_unique<GWeakRef>());
    g_weak_ref_init(k.files.back().get(), file);
    return k;
  }

  // The measure cells of file: empty while the frame is not measured.
  static void setMeasureCells(File* file, const Known* k, const Folder* folder) {
    for (const MeasureColumn& c : measureColumns()) {
      std::string text;
      if (k && k->ok) {
        text = c.figure == MeasureFigure::Quality
                   ? qualityText(judgeFrame(k->measures, folder->standard))
                   : measureText(k->measures, c.figure);
      }
      Api::addStringAttribute(file, c.attribute, text.c_str());
    }
  }

  static void showMeasures(const Known& k, const Folder& folder) {
    for (const auto& w : k.files) {
      GObject* o = static_cast<GObject*>(g_weak_ref_get(w.get()));
      if (!o) continue;
      setMeasureCells(reinterpret_cast<File*>(o), &k, &folder);
      g_object_unref(o);
    }
  }

  static void measured(MeasureJob& job) {
    Folder& folder = folders()[job.folder];
    Known& k = folder.frames[job.path];
    if (job.ok) {
      k.ok = true;
      k.measures = job.measures;
    }
    if (job.standardSeq > folder.seq) {
      // A newer standard: every frame of the folder may be judged anew.
      folder.seq = job.standardSeq;
      folder.standard = job.standard;
      for (const auto& [path, other] : folder.frames) showMeasures(other, folder);
    } else {
      showMeasures(k, folder);
    }
  }

  // One request of update_file_info: the handle the host holds until the closure runs or it
  // cancels.
  struct Update {
    typename Api::InfoProvider* provider;
    File* file;         // a reference of ours
    GClosure* closure;  // a reference of ours
    Read* read = nullptr;
    Update(typename Api::InfoProvider* p, File* f, GClosure* c)
        : provider(p), file(static_cast<File*>(g_object_ref(f))), closure(g_closure_ref(c)) {}
    ~Update() {
      g_closure_unref(closure);
      g_object_unref(file);
    }
  };

  // Empty cells, one for each column, when found has no details; the measures as known.
  static void setColumns(File* file, const Found* found, const std::string& path) {
    for (const ColumnInfo& c : detailColumns()) {
      const std::string text =
          found && found->ok ? columnText(found->details.metadata, c.column) : std::string();
      Api::addStringAttribute(file, c.attribute, text.c_str());
    }
    if (!found || !found->ok) {
      setMeasureCells(file, nullptr, nullptr);
      return;
    }
    Folder& folder = folders()[folderOf(path)];
    const Known& k = watch(path, file);
    setMeasureCells(file, &k, &folder);
  }

  static void answered(const Found* found, gpointer data) {
    const std::unique_ptr<Update> update(static_cast<Update*>(data));
    const std::string path = Files::localPath(update->file);
    setColumns(update->file, found, path);
    // Measured after the update completes: the host's row is not held for it.
    const bool measure = found && found->ok && !path.empty();
    Api::complete(update->closure, update->provider, reinterpret_cast<Handle*>(update.get()),
                  Api::kComplete);
    if (measure) startMeasure(path, G_OBJECT(update->file), measured);
  }

  static typename Api::OperationResult updateFileInfo(typename Api::InfoProvider* provider,
                                                      File* file, GClosure* closure,
                                                      Handle** handle) {
    if (!Files::isFrame(file)) return Api::kComplete;
    std::string path = Files::localPath(file);
    if (!path.empty()) {
      auto update = std::make_unique<Update>(provider, file, closure);
      update->read = startRead(std::move(path), answered, update.get());
      if (update->read) {
        *handle = reinterpret_cast<Handle*>(update.release());
        return Api::kInProgress;
      }
    }
    // Not local, or every reader is stuck: the cells are empty, at once.
    setColumns(file, nullptr, std::string());
    return Api::kComplete;
  }

  static void cancelUpdate(typename Api::InfoProvider*, Handle* handle) {
    // The host has forgotten the handle: nothing may reach it, and its references go now.
    const std::unique_ptr<Update> update(reinterpret_cast<Update*>(handle));
    cancelRead(update->read);
  }

  static void initColumnProvider(gpointer iface, gpointer) {
    static_cast<typename Api::ColumnProviderInterface*>(iface)->get_columns = getColumns;
  }

  static void initInfoProvider(gpointer iface, gpointer) {
    auto* info = static_cast<typename Api::InfoProviderInterface*>(iface);
    info->update_file_info = updateFileInfo;
    info->cancel_update = cancelUpdate;
  }
};

}  // namespace sv::plugins
