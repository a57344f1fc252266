# Time to the first preview picture of full-size frames, in the render layer, through the
# confined decoder and through the preview controller.
add_executable(preview_bench preview_bench.cpp)
target_link_libraries(preview_bench PRIVATE sv_warnings sv_render sv_fixtures benchmark::benchmark)
target_include_directories(preview_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(preview_bench PRIVATE sv_decoder_client)
target_compile_definitions(preview_bench PRIVATE SV_DECODER_PATH="$<TARGET_FILE:skyvane-decode>")
add_dependencies(preview_bench skyvane-decode)
if(SV_BUILD_UI AND TARGET sv_preview)
  target_link_libraries(preview_bench PRIVATE sv_preview)
  target_compile_definitions(preview_bench PRIVATE SV_BENCH_CONTROLLER=1)
endif()
