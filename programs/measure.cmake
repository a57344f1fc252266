# skyvane-measure: the measures of a night's frames on the command line.
add_executable(skyvane-measure skyvane_measure.cpp)
target_link_libraries(skyvane-measure PRIVATE sv_core sv_measure_store sv_warnings)
install(TARGETS skyvane-measure RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
