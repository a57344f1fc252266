# The settings application: its desktop entry and the help page it opens.
if(SV_BUILD_UI)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/skyvane.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
endif()
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/Help/index.html DESTINATION ${CMAKE_INSTALL_DATADIR}/skyvane/Help)
# The build tree mirrors the install tree (bin/ beside share/), so a built copy finds its help.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/Help/index.html
               ${CMAKE_BINARY_DIR}/${CMAKE_INSTALL_DATADIR}/skyvane/Help/index.html COPYONLY)
