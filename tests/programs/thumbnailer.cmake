# The thumbnailer run as the file manager runs it, on generated files and on the samples.
find_package(PNG REQUIRED)
sv_test(sv_thumbnailer_tests SOURCES skyvane_thumbnailer_test.cpp
        LIBS sv_render PNG::PNG)
target_compile_definitions(sv_thumbnailer_tests PRIVATE SV_THUMBNAILER_PATH="$<TARGET_FILE:skyvane-thumbnailer>")
add_dependencies(sv_thumbnailer_tests skyvane-thumbnailer)
