# The tree's #include graph, for the checks that read it (include_layers.cmake,
# fp_contract.cmake). Needs SOURCE_DIR, the repository root.

# includes_<file>_quoted / _angle: the names in a file's #include lines.
function(read_includes file)
  set(quoted)
  set(angle)
  if(EXISTS "${SOURCE_DIR}/${file}")
    file(STRINGS "${SOURCE_DIR}/${file}" lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS lines)
      if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
        list(APPEND quoted "${CMAKE_MATCH_1}")
      elseif(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
        list(APPEND angle "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endif()
  set(quoted_${file} "${quoted}" PARENT_SCOPE)
  set(angle_${file} "${angle}" PARENT_SCOPE)
endfunction()

# A quoted include as a path from the root ("" when it is not in the tree, e.g. generated).
function(resolve from name out)
  get_filename_component(dir "${from}" DIRECTORY)
  if(EXISTS "${SOURCE_DIR}/${name}")
    set(${out} "${name}" PARENT_SCOPE)
  elseif(dir AND EXISTS "${SOURCE_DIR}/${dir}/${name}")
    set(${out} "${dir}/${name}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()
