# Fails when a source differs from what clang-format makes of it with the tree's
# .clang-format; skipped (exit 77) where clang-format-14 is not installed.
#   cmake -DSOURCE_DIR=<repository root> -P clang_format.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()
find_program(CLANG_FORMAT clang-format-14)
if(NOT CLANG_FORMAT)
  message("clang-format-14 is not installed: formatting not checked")
  cmake_language(EXIT 77)
endif()

set(sources)
foreach(folder core platform render sandbox decoder thumbnail tool programs preview app plugins samples tests fuzz bench)
  file(GLOB_RECURSE found "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp"
       "${SOURCE_DIR}/${folder}/*.mm")
  list(APPEND sources ${found})
endforeach()
list(LENGTH sources count)
if(count EQUAL 0)
  message(FATAL_ERROR "no sources under ${SOURCE_DIR}")
endif()
execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror --style=file ${sources}
                WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "sources differ from .clang-format: run clang-format-14 -i on them")
endif()
message("${count} sources formatted as .clang-format says")
