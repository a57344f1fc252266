sv_test(sv_qlmanage_tests SOURCES skyvane_qlmanage_test.cpp LIBS ZLIB::ZLIB)
target_compile_definitions(sv_qlmanage_tests PRIVATE SV_QLMANAGE_PATH="$<TARGET_FILE:skyvane-qlmanage>")
add_dependencies(sv_qlmanage_tests skyvane-qlmanage)
# The file kinds the cleaner knows are checked against the installed MIME package and the
# thumbnailer entry, and against the system MIME database for the types it already has.
target_compile_definitions(sv_qlmanage_tests PRIVATE
  SV_MIME_PACKAGE="${PROJECT_SOURCE_DIR}/data/skyvane.xml"
  SV_THUMBNAILER_ENTRY="${PROJECT_SOURCE_DIR}/data/skyvane.thumbnailer"
  SV_SYSTEM_MIME_PACKAGE="/usr/share/mime/packages/freedesktop.org.xml")
sv_test(sv_png_text_tests SOURCES png_text_test.cpp LIBS sv_png_text ZLIB::ZLIB)
