# skyvane-decode: the confined decoder that the desktop plugins (and the preview window)
# start for every picture, and the plugins' side of it.
set(SV_DECODER_DIR ${CMAKE_INSTALL_LIBEXECDIR}/skyvane CACHE INTERNAL "")
add_executable(skyvane-decode skyvane_decode.cpp)
target_link_libraries(skyvane-decode PRIVATE sv_mac sv_thumbnail sv_confine sv_warnings)
target_include_directories(skyvane-decode PRIVATE ${PROJECT_SOURCE_DIR})
# The build tree holds it where the install puts it, relative to the plugins (see below).
set_target_properties(skyvane-decode PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${SV_DECODER_DIR})
# Started once per picture, as the thumbnailer is once per file.
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  target_link_options(skyvane-decode PRIVATE -static-libstdc++ -static-libgcc)
endif()
install(TARGETS skyvane-decode RUNTIME DESTINATION ${SV_DECODER_DIR})

add_library(sv_decoder_client STATIC decoder_client.cpp)
target_include_directories(sv_decoder_client PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(sv_decoder_client PUBLIC sv_mac ${CMAKE_DL_LIBS} PRIVATE sv_warnings)
set_target_properties(sv_decoder_client PROPERTIES POSITION_INDEPENDENT_CODE ON)

# sv_use_decoder(<plugin target> <its install folder, relative to the prefix>)
# A plugin finds the decoder from its own file's folder by a path fixed here. Its build
# copy is put where the install puts it, so the same path leads to the build's decoder:
# no variable or setting chooses the program a plugin starts.
function(sv_use_decoder target install_dir)
  if(IS_ABSOLUTE "${install_dir}" OR IS_ABSOLUTE "${SV_DECODER_DIR}")
    message(FATAL_ERROR "${target}: install folders must be relative to the prefix")
  endif()
  file(RELATIVE_PATH relative /${install_dir} /${SV_DECODER_DIR}/skyvane-decode)
  target_compile_definitions(${target} PRIVATE SV_DECODER_FROM_PLUGIN="${relative}")
  target_link_libraries(${target} PRIVATE sv_decoder_client)
  set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${install_dir})
  add_dependencies(${target} skyvane-decode)
endfunction()
