# The settings application: its desktop entry, the help page it opens, its software-centre
# description and its icon (hicolor, which every desktop's icon theme falls back to).
if(SV_BUILD_UI)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/skyvane.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/org.skyvane.Skyvane.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/icons/org.skyvane.Skyvane.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/man/skyvane.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/Help/index.html DESTINATION ${CMAKE_INSTALL_DATADIR}/skyvane/Help)
# The build tree mirrors the install tree (bin/ beside share/), so a built copy finds its help.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/Help/index.html
               ${CMAKE_BINARY_DIR}/${CMAKE_INSTALL_DATADIR}/skyvane/Help/index.html COPYONLY)
