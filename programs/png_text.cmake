# The bounded reader of thumbnail text chunks, shared by the cache filler and the cleaner.
add_library(sv_png_text STATIC png_text.cpp)
target_include_directories(sv_png_text PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(sv_png_text PUBLIC sv_core PRIVATE sv_warnings)
