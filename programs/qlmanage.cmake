# skyvane-qlmanage: clears the file manager's stored thumbnails of Skyvane's file kinds.
add_executable(skyvane-qlmanage skyvane_qlmanage.cpp)
sv_kinds_header(${CMAKE_CURRENT_BINARY_DIR}/skyvane_kinds.h)
target_include_directories(skyvane-qlmanage PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
# Only the small home-folder and text helpers are used; --as-needed keeps the cleaner from
# loading the image and font libraries that the rest of the layer needs.
target_link_libraries(skyvane-qlmanage PRIVATE sv_render sv_png_text sv_warnings)
target_link_options(skyvane-qlmanage PRIVATE LINKER:--as-needed)
install(TARGETS skyvane-qlmanage RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
