# Thumbnails on the desktop: the thumbnailer entry and the MIME types it serves.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/skyvane.thumbnailer
        DESTINATION ${CMAKE_INSTALL_DATADIR}/thumbnailers)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/skyvane.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages)
# The thumbnailer's manual and those of the command-line tools beside it.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/man/skyvane-thumbnailer.1
              ${CMAKE_CURRENT_SOURCE_DIR}/man/skyvane-tool.1
              ${CMAKE_CURRENT_SOURCE_DIR}/man/skyvane-qlmanage.1
              ${CMAKE_CURRENT_SOURCE_DIR}/man/skyvane-measure.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The desktop reads the compiled MIME cache, not the packages, so refresh it for the
# prefix. Staged installs (DESTDIR) leave that to the package's own scripts.
find_program(SV_UPDATE_MIME_DATABASE update-mime-database)
install(CODE "
  set(mime_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/mime\")
  if(NOT \"\$ENV{DESTDIR}\" STREQUAL \"\")
    message(STATUS \"Staged install: run update-mime-database \${mime_dir} after unpacking\")
  elseif(NOT EXISTS \"${SV_UPDATE_MIME_DATABASE}\")
    message(STATUS \"update-mime-database not found: MIME cache in \${mime_dir} not refreshed\")
  else()
    execute_process(COMMAND test -w \"\${mime_dir}\" RESULT_VARIABLE not_writable)
    if(not_writable)
      message(STATUS \"\${mime_dir} is not writable: MIME cache not refreshed\")
    else()
      message(STATUS \"Refreshing the MIME cache in \${mime_dir}\")
      execute_process(COMMAND \"${SV_UPDATE_MIME_DATABASE}\" \"\${mime_dir}\" RESULT_VARIABLE failed)
      if(failed)
        message(WARNING \"update-mime-database \${mime_dir} failed\")
      endif()
    endif()
  endif()
")
