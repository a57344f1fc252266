# skyvane-qlmanage: clears the file manager's stored thumbnails of Skyvane's file kinds.
add_executable(skyvane-qlmanage skyvane_qlmanage.cpp)
target_link_libraries(skyvane-qlmanage PRIVATE sv_warnings)
install(TARGETS skyvane-qlmanage RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
