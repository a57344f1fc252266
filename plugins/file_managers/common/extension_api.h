// The names of one file manager's extension API, as GNOME Files and Nemo spell theirs: the
// same interfaces (Nemo began as a fork of Nautilus) under the prefixes Type, fn_ and ENUM_.
// SV_EXTENSION_API(Nautilus, nautilus, NAUTILUS) declares struct NautilusApi, for the module
// (file_manager_module.h) and for the tests' stand-in host alike; the host's headers come
// first.
#pragma once

#define SV_EXTENSION_API(Type, fn, ENUM)                                            \
  struct Type##Api {                                                                \
    static constexpr const char* kName = #Type;                                     \
    static constexpr const char* kInitialize = #fn "_module_initialize";            \
    static constexpr const char* kListTypes = #fn "_module_list_types";             \
    using FileInfo = Type##FileInfo;                                                \
    using FileInfoInterface = Type##FileInfoInterface;                              \
    using Column = Type##Column;                                                    \
    using ColumnProvider = Type##ColumnProvider;                                    \
    using ColumnProviderInterface = Type##ColumnProviderInterface;                  \
    using InfoProvider = Type##InfoProvider;                                        \
    using InfoProviderInterface = Type##InfoProviderInterface;                      \
    using OperationHandle = Type##OperationHandle;                                  \
    using OperationResult = Type##OperationResult;                                  \
    static constexpr OperationResult kComplete = ENUM##_OPERATION_COMPLETE;         \
    static constexpr OperationResult kInProgress = ENUM##_OPERATION_IN_PROGRESS;    \
    static constexpr OperationResult kFailed = ENUM##_OPERATION_FAILED;             \
    static constexpr auto fileInfoType = fn##_file_info_get_type;                   \
    static constexpr auto location = fn##_file_info_get_location;                   \
    static constexpr auto isMimeType = fn##_file_info_is_mime_type;                 \
    static constexpr auto addStringAttribute = fn##_file_info_add_string_attribute; \
    static constexpr auto newColumn = fn##_column_new;                              \
    static constexpr auto columnProviderType = fn##_column_provider_get_type;       \
    static constexpr auto getColumns = fn##_column_provider_get_columns;            \
    static constexpr auto infoProviderType = fn##_info_provider_get_type;           \
    static constexpr auto updateFileInfo = fn##_info_provider_update_file_info;     \
    static constexpr auto cancelUpdate = fn##_info_provider_cancel_update;          \
    static constexpr auto complete = fn##_info_provider_update_complete_invoke;     \
  }
