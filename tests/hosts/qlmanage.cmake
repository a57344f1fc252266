sv_test(sv_qlmanage_tests SOURCES skyvane_qlmanage_test.cpp LIBS ZLIB::ZLIB)
target_compile_definitions(sv_qlmanage_tests PRIVATE SV_QLMANAGE_PATH="$<TARGET_FILE:skyvane-qlmanage>")
add_dependencies(sv_qlmanage_tests skyvane-qlmanage)
sv_test(sv_png_text_tests SOURCES png_text_test.cpp ${PROJECT_SOURCE_DIR}/hosts/png_text.cpp LIBS sv_core ZLIB::ZLIB)
