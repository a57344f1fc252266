// The list-view columns and their asynchronous fill for GNOME Files and Nemo, written once.
// Nemo began as a fork of Nautilus, and their extension interfaces differ only in the prefix
// of their names: ColumnsModule is written over a host's SV_EXTENSION_API (extension_api.h),
// and each module's own source adds its host's Properties provider and entry points. The
// header reads are the bounded ones every file manager's module shares; the texts are core's,
// the same words as the preview's sidebar.
#pragma once

#include <gio/gio.h>
#include <glib-object.h>

#include <memory>
#include <string>
#include <utility>

#include "core/details/rows.h"
#include "plugins/file_managers/common/details_task.h"
#include "plugins/file_managers/common/extension_api.h"
#include "plugins/file_managers/common/file_info.h"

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

  static std::string columnName(const ColumnInfo& c) {
    return std::string("Skyvane::") + c.attribute;
  }

  static GList* getColumns(typename Api::ColumnProvider*) {
    GList* columns = nullptr;
    for (const ColumnInfo& c : detailColumns()) {
      typename Api::Column* column =
          Api::newColumn(columnName(c).c_str(), c.attribute, c.label, c.description);
      // Numbers line up on the right, where the padding that makes them sort is out of sight.
      // The property is a float; through the varargs it travels as a double.
      if (c.numeric) g_object_set(column, "xalign", 1.0, nullptr);
      columns = g_list_append(columns, column);
    }
    return columns;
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

  // Empty cells, one for each column, when found has no details.
  static void setColumns(File* file, const Found* found) {
    for (const ColumnInfo& c : detailColumns()) {
      const std::string text =
          found && found->ok ? columnText(found->details.metadata, c.column) : std::string();
      Api::addStringAttribute(file, c.attribute, text.c_str());
    }
  }

  static void answered(const Found* found, gpointer data) {
    const std::unique_ptr<Update> update(static_cast<Update*>(data));
    setColumns(update->file, found);
    Api::complete(update->closure, update->provider, reinterpret_cast<Handle*>(update.get()),
                  Api::kComplete);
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
    setColumns(file, nullptr);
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
