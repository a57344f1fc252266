# skyvane-thumbnailer: the freedesktop thumbnailer around the thumbnail extension.
# No Qt here: file managers start it once per file, so it must start in milliseconds.
add_executable(skyvane-thumbnailer skyvane_thumbnailer.cpp fill_cache.cpp)
target_link_libraries(skyvane-thumbnailer PRIVATE sv_thumbnail sv_warnings)
target_include_directories(skyvane-thumbnailer PRIVATE ${PROJECT_SOURCE_DIR})
set_source_files_properties(fill_cache.cpp PROPERTIES COMPILE_DEFINITIONS "SV_SOFTWARE=\"Skyvane ${PROJECT_VERSION}\"")
install(TARGETS skyvane-thumbnailer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
