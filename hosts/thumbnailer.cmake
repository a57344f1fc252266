# skyvane-thumbnailer: the freedesktop thumbnailer around the thumbnail extension.
# No Qt here: file managers start it once per file, so it must start in milliseconds.
add_executable(skyvane-thumbnailer skyvane_thumbnailer.cpp)
target_link_libraries(skyvane-thumbnailer PRIVATE sv_thumbnail sv_warnings)
install(TARGETS skyvane-thumbnailer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
