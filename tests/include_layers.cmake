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
foreach(layer core platform measure_store render sandbox thumbnail tool decoder preview app programs plugins)
  file(GLOB_RECURSE found RELATIVE "${SOURCE_DIR}"
       "${SOURCE_DIR}/${layer}/*.h" "${SOURCE_DIR}/${layer}/*.hpp" "${SOURCE_DIR}/${layer}/*.cpp"
       "${SOURCE_DIR}/${layer}/*.cc")
  list(APPEND sources ${found})
endforeach()
list(LENGTH sources source_count)
if(source_count EQUAL 0)
  message(FATAL_ERROR "no sources under ${SOURCE_DIR}")
endif()

include("${CMAKE_CURRENT_LIST_DIR}/include_graph.cmake")

set(violations)

# Every angle include of file and of the tree's files it reaches through quoted includes
# that matches pattern is a violation of rule.
function(check_reachable file pattern rule)
  reached_files("${file}" reached)
  set(found)
  foreach(current IN LISTS reached)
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
  endforeach()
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

# core's rooms by rank: a room includes its own files and rooms of a lower rank only, so
# rooms of one rank know nothing of each other.
set(core_rooms base io image fits xisf ser pixels open decode details listings measure)
set(core_rank_base 0)
set(core_rank_io 1)
set(core_rank_image 2)
set(core_rank_fits 3)
set(core_rank_xisf 3)
set(core_rank_ser 3)
set(core_rank_pixels 3)
set(core_rank_open 4)
set(core_rank_decode 5)
set(core_rank_details 5)
set(core_rank_listings 5)
set(core_rank_measure 6)
# The tile codecs are leaves: base and the bit reader, nothing of the FITS reader.
set(tile_codecs rice hcompress plio gzip_tiles)

function(check_core_room file)
  set(found)
  if(NOT file MATCHES "^core/([a-z_]+)/")
    list(APPEND violations "${file}: outside core's rooms")
    set(violations ${violations} PARENT_SCOPE)
    return()
  endif()
  set(room "${CMAKE_MATCH_1}")
  if(NOT room IN_LIST core_rooms)
    set(violations ${violations} "${file}: ${room} is not one of core's rooms" PARENT_SCOPE)
    return()
  endif()
  set(codec "")
  if(file MATCHES "^core/fits/tiles/([a-z_]+)\\.(h|cpp)$" AND CMAKE_MATCH_1 IN_LIST tile_codecs)
    set(codec "${CMAKE_MATCH_1}")
  endif()
  foreach(name IN LISTS quoted_${file})
    if(codec)
      if(NOT name MATCHES "^core/(base/|fits/tiles/bit_reader\\.h$|fits/tiles/${codec}\\.h$)")
        list(APPEND found "${file}: \"${name}\" (a tile codec includes only base and the bit reader)")
      endif()
      continue()
    endif()
    if(file MATCHES "^core/fits/tiles/" AND name MATCHES "^core/fits/[a-z_]+\\.h$")
      list(APPEND found "${file}: \"${name}\" (the tiles know nothing of the FITS reader)")
      continue()
    endif()
    if(name MATCHES "^core/([a-z_]+)/")
      set(other "${CMAKE_MATCH_1}")
      if(other STREQUAL room)
        continue()
      endif()
      if(other IN_LIST core_rooms AND core_rank_${other} LESS core_rank_${room})
        continue()
      endif()
    endif()
    list(APPEND found "${file}: \"${name}\" (core/${room} includes only lower rooms)")
  endforeach()
  set(violations ${violations} ${found} PARENT_SCOPE)
endfunction()

# The rooms above core by rank: a room includes its own files and rooms of a lower rank
# only, so that rooms of one rank know nothing of each other and no two rooms include each
# other. Each plugin folder is a room of its own; the file managers' modules share common/
# and read headers through core alone.
set(rooms platform measure_store render sandbox thumbnail tool decoder preview app programs
          plugins/viewers plugins/kde plugins/file_managers)
set(rank_core 0)
set(rank_platform 1)
set(rank_measure_store 1)
set(rank_render 2)
set(rank_sandbox 2)
set(rank_thumbnail 3)
set(rank_tool 3)
set(rank_decoder 4)
set(rank_preview 5)
set(rank_app 5)
set(rank_programs 6)
set(rank_plugins/viewers 6)
set(rank_plugins/kde 6)
set(rank_plugins/file_managers 6)
# The file managers' modules read headers through core; their star measures come from the
# store and, for a frame it lacks, from the confined decoder through its client.
set(plugins/file_managers_below core measure_store decoder)
# platform stands in for the system's own frameworks, which know nothing of Skyvane.
set(platform_below "")
# The store of star measures is SQLite over core's records.
set(measure_store_below core)

# The room a path of the tree lies in ("" outside every room).
function(room_of path out)
  set(found "")
  if(path MATCHES "^core/")
    set(found core)
  elseif(path MATCHES "^(plugins/[a-z_]+)/")
    set(found "${CMAKE_MATCH_1}")
  elseif(path MATCHES "^([a-z_]+)/")
    set(found "${CMAKE_MATCH_1}")
  endif()
  if(NOT found STREQUAL "core" AND NOT found IN_LIST rooms)
    set(found "")
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(check_room file)
  room_of("${file}" room)
  if(NOT room)
    set(violations ${violations} "${file}: in no room of the house" PARENT_SCOPE)
    return()
  endif()
  set(found)
  foreach(name IN LISTS quoted_${file})
    resolve("${file}" "${name}" path)
    if(NOT path)
      continue()  # generated beside the build, or a system header in quotes
    endif()
    room_of("${path}" other)
    if(other STREQUAL room)
      continue()
    endif()
    if(DEFINED ${room}_below)
      if(other IN_LIST ${room}_below)
        continue()
      endif()
    elseif(other AND rank_${other} LESS rank_${room})
      continue()
    endif()
    list(APPEND found "${file}: \"${name}\" (${room} includes only the rooms below it)")
  endforeach()
  set(violations ${violations} ${found} PARENT_SCOPE)
endfunction()

foreach(file IN LISTS sources)
  read_includes("${file}")
  if(file MATCHES "^core/")
    check_core_room("${file}")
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
  else()
    check_room("${file}")
  endif()
  if(file MATCHES "^(thumbnail|tool|measure_store)/" OR file STREQUAL "programs/skyvane_thumbnailer.cpp" OR
     file STREQUAL "programs/skyvane_measure.cpp")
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
