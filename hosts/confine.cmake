# Landlock and seccomp for the programs that parse files they did not write.
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)
add_library(sv_confine STATIC confine.cpp)
target_include_directories(sv_confine PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(sv_confine PUBLIC PkgConfig::SECCOMP PRIVATE sv_warnings)
target_link_libraries(skyvane-thumbnailer PRIVATE sv_confine)
