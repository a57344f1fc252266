# skyvane-thumbnailer: the freedesktop thumbnailer around the thumbnail extension.
# No Qt here: file managers start it once per file, so it must start in milliseconds.
add_executable(skyvane-thumbnailer skyvane_thumbnailer.cpp fill_cache.cpp)
target_link_libraries(skyvane-thumbnailer PRIVATE sv_thumbnail sv_png_text sv_confine sv_warnings)
target_include_directories(skyvane-thumbnailer PRIVATE ${PROJECT_SOURCE_DIR})
set_source_files_properties(fill_cache.cpp PROPERTIES COMPILE_DEFINITIONS "SV_SOFTWARE=\"Skyvane ${PROJECT_VERSION}\"")
# Started once per file: a static C++ runtime spares the loader a millisecond of symbol
# lookups (its other libraries are C). Sanitizers bring their own runtime and keep it shared.
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  target_link_options(skyvane-thumbnailer PRIVATE -static-libstdc++ -static-libgcc)
endif()
install(TARGETS skyvane-thumbnailer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
