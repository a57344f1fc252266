# skyvane-quicklook: the preview panel around the preview extension.
if(SV_BUILD_UI)
  find_package(Qt6 REQUIRED COMPONENTS Widgets)

  add_library(sv_quicklook_panel STATIC quicklook_panel.cpp)
  target_include_directories(sv_quicklook_panel PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(sv_quicklook_panel PUBLIC sv_preview Qt6::Widgets PRIVATE sv_warnings)

  add_executable(skyvane-quicklook skyvane_quicklook.cpp)
  target_link_libraries(skyvane-quicklook PRIVATE sv_quicklook_panel sv_warnings)
  # The window decodes nothing itself: it starts the decoder beside it, found as the
  # plugins find theirs (bin/ of the build tree mirrors the install).
  file(RELATIVE_PATH sv_quicklook_decoder /${CMAKE_INSTALL_BINDIR} /${SV_DECODER_DIR}/skyvane-decode)
  target_compile_definitions(skyvane-quicklook PRIVATE SV_DECODER_FROM_PROGRAM="${sv_quicklook_decoder}")
  add_dependencies(skyvane-quicklook skyvane-decode)
  install(TARGETS skyvane-quicklook RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
