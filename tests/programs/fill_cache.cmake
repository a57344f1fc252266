# skyvane-thumbnailer --fill-cache: the entries it leaves in a private cache folder, and
# GNOME's factory finding them (skipped without python3-gi and GnomeDesktop 3.0).
find_package(PNG REQUIRED)
sv_test(sv_fill_cache_tests SOURCES fill_cache_test.cpp ${PROJECT_SOURCE_DIR}/programs/fill_cache.cpp
        LIBS sv_confine sv_png_text sv_thumbnail PNG::PNG ZLIB::ZLIB PkgConfig::LZ4 PkgConfig::ZSTD)
target_compile_definitions(sv_fill_cache_tests PRIVATE SV_THUMBNAILER_PATH="$<TARGET_FILE:skyvane-thumbnailer>")
add_dependencies(sv_fill_cache_tests skyvane-thumbnailer)
