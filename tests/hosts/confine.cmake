# The confinement in child processes, and the thumbnailer confined over samples and crafted files.
sv_test(sv_confine_tests SOURCES confine_test.cpp
        LIBS sv_confine sv_thumbnail PNG::PNG ZLIB::ZLIB PkgConfig::LZ4 PkgConfig::ZSTD)
target_compile_definitions(sv_confine_tests PRIVATE SV_THUMBNAILER_PATH="$<TARGET_FILE:skyvane-thumbnailer>"
                           SV_DECODER_PATH="$<TARGET_FILE:skyvane-decode>")
add_dependencies(sv_confine_tests skyvane-thumbnailer skyvane-decode)
