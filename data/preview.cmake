# The preview window as an application the file manager offers under "Open With".
if(SV_BUILD_UI)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/skyvane-quicklook.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/man/skyvane-quicklook.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
