# skyvane-qlmanage: clears the file manager's stored thumbnails of Skyvane's file kinds.
add_executable(skyvane-qlmanage skyvane_qlmanage.cpp png_text.cpp)
target_include_directories(skyvane-qlmanage PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(skyvane-qlmanage PRIVATE sv_warnings sv_core)
install(TARGETS skyvane-qlmanage RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
