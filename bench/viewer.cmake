# The desktop's image loaders against the thumbnailer's own decode (needs the gdk-pixbuf
# loader and the Qt 6 plugin of this build).
if(TARGET pixbufloader-skyvane AND TARGET skyvane_imageformats_qt6)
  find_package(Qt6 COMPONENTS Gui REQUIRED)
  pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
  add_executable(viewer_bench viewer_bench.cpp)
  target_link_libraries(viewer_bench PRIVATE sv_warnings sv_render benchmark::benchmark Qt6::Gui PkgConfig::GDK_PIXBUF)
  target_include_directories(viewer_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(viewer_bench PRIVATE
    SV_PIXBUF_CACHE="${SV_PIXBUF_TEST_CACHE}" SV_QT6_PLUGINS="${CMAKE_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR}/qt6/plugins"
    SV_MIME_SHARE="${CMAKE_BINARY_DIR}/tests/viewers/share")
  add_dependencies(viewer_bench pixbufloader-skyvane skyvane_imageformats_qt6)
endif()
