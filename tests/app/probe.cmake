# The probe is copied beside stand-in cleaners and help pages by the tests; the demo grabs
# the settings window through it, so a build without the tests has it too.
add_executable(sv_app_probe ${CMAKE_CURRENT_LIST_DIR}/app_probe.cpp)
target_link_libraries(sv_app_probe PRIVATE sv_app sv_warnings)
set_target_properties(sv_app_probe PROPERTIES AUTOMOC ON)
