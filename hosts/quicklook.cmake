# skyvane-quicklook: the preview panel around the preview extension.
if(SV_BUILD_UI)
  find_package(Qt6 REQUIRED COMPONENTS Widgets)

  add_library(sv_quicklook_panel STATIC quicklook_panel.cpp)
  target_include_directories(sv_quicklook_panel PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(sv_quicklook_panel PUBLIC sv_preview Qt6::Widgets PRIVATE sv_warnings)

  add_executable(skyvane-quicklook skyvane_quicklook.cpp)
  target_link_libraries(skyvane-quicklook PRIVATE sv_quicklook_panel sv_warnings)
  install(TARGETS skyvane-quicklook RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
