# Fails when a source includes a layer above its own. Reads the #include lines of every
# source under the layer folders; quoted includes are followed through the tree where a
# rule is about what a deliverable pulls in (no Qt in the thumbnailer, no Qt widgets in the
# desktop plugins).
#   cmake -DSOURCE_DIR=<repository root> -P include_layers.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

# core: the standard library, the system interface and the codecs, nothing else.
set(core_system_headers
  "^[a-z_0-9]+$"                                          # C++ standard library
  "^(sys|linux)/[a-z_0-9]+\\.h$"
  "^(assert|dirent|errno|fcntl|limits|poll|pthread|pwd|sched|signal|stdint|stdio|stdlib|string|strings|time|unistd)\\.h$"
  "^([a-z0-9]*intrin|arm_neon)\\.h$"                      # vector instructions
  "^(zlib|lz4|lz4hc|lz4frame|zstd)\\.h$")                 # codecs
set(qt_header "^(Q[A-Z][A-Za-z0-9]*|Qt[A-Za-z0-9]*/.*)$")
set(qt_widgets_header
  "^(QtWidgets/.*|QApplication|QWidget|Q[A-Za-z]*Widget|Q[A-Za-z]*Layout|QLabel|QMainWindow|QDialog|QFrame|QAbstractButton|QPushButton|QCheckBox|QComboBox|QRadioButton|QSlider|QSpinBox|QLineEdit|QTextEdit|QPlainTextEdit|QScrollArea|QScrollBar|QSplitter|QStyle|QStyleOption|QMenu|QMenuBar|QToolBar|QStatusBar|QMessageBox|QFileDialog|QGroupBox|QGraphics[A-Za-z]*)$")

set(sources)
foreach(layer core platform mac thumbnail tool hosts preview app plugins)
  file(GLOB_RECURSE found RELATIVE "${SOURCE_DIR}"
       "${SOURCE_DIR}/${layer}/*.h" "${SOURCE_DIR}/${layer}/*.hpp" "${SOURCE_DIR}/${layer}/*.cpp"
       "${SOURCE_DIR}/${layer}/*.cc")
  list(APPEND sources ${found})
endforeach()
list(LENGTH sources source_count)
if(source_count EQUAL 0)
  message(FATAL_ERROR "no sources under ${SOURCE_DIR}")
endif()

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

set(violations)

# Every angle include of file and of the tree's files it reaches through quoted includes
# that matches pattern is a violation of rule.
function(check_reachable file pattern rule)
  set(queue "${file}")
  set(seen)
  set(found)
  while(queue)
    list(POP_FRONT queue current)
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${current}")
    read_includes("${current}")
    foreach(name IN LISTS angle_${current})
      if(name MATCHES "${pattern}")
        if(current STREQUAL file)
          list(APPEND found "${file}: <${name}> (${rule})")
        else()
          list(APPEND found "${file}: <${name}> through ${current} (${rule})")
        endif()
      endif()
    endforeach()
    foreach(name IN LISTS quoted_${current})
      resolve("${current}" "${name}" path)
      if(path)
        list(APPEND queue "${path}")
      endif()
    endforeach()
  endwhile()
  set(violations ${violations} ${found} PARENT_SCOPE)
endfunction()

# Every quoted include of file that does not match allowed is a violation of rule.
function(check_quoted file allowed rule)
  set(found)
  foreach(name IN LISTS quoted_${file})
    if(NOT name MATCHES "${allowed}")
      list(APPEND found "${file}: \"${name}\" (${rule})")
    endif()
  endforeach()
  set(violations ${violations} ${found} PARENT_SCOPE)
endfunction()

foreach(file IN LISTS sources)
  read_includes("${file}")
  if(file MATCHES "^core/")
    check_quoted("${file}" "^core/" "core includes only core")
    foreach(name IN LISTS angle_${file})
      set(allowed FALSE)
      foreach(pattern IN LISTS core_system_headers)
        if(name MATCHES "${pattern}")
          set(allowed TRUE)
        endif()
      endforeach()
      if(NOT allowed)
        list(APPEND violations "${file}: <${name}> (core: the standard library and codecs only)")
      endif()
    endforeach()
  elseif(file MATCHES "^platform/")
    check_quoted("${file}" "^platform/" "platform includes nothing of Skyvane")
  elseif(file MATCHES "^mac/")
    check_quoted("${file}" "^(core|platform|mac)/" "mac includes only core, platform and mac")
  endif()
  if(file MATCHES "^(thumbnail|tool)/" OR file STREQUAL "hosts/skyvane_thumbnailer.cpp")
    check_reachable("${file}" "${qt_header}" "no Qt in the thumbnail path and the tool")
  endif()
  if(file MATCHES "^plugins/")
    check_reachable("${file}" "${qt_widgets_header}" "no Qt widgets in a desktop plugin")
  endif()
endforeach()

if(violations)
  list(LENGTH violations count)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "${count} include(s) across layers:\n  ${text}")
endif()
message(STATUS "${source_count} sources keep to their layers")
