# skyvane-measure run as a user would: CSV, sorting, folders, the store, refusals.
sv_test(sv_measure_tests SOURCES skyvane_measure_test.cpp)
target_compile_definitions(sv_measure_tests PRIVATE SV_MEASURE_PATH="$<TARGET_FILE:skyvane-measure>")
add_dependencies(sv_measure_tests skyvane-measure)
