# Skyvane's kinds in one table: each MIME type, whether it is an image (thumbnailed, shown by
# the viewers' plugins and detailed in the file managers) or a listing, the file-name
# extensions it goes by, and the format an image is of (gdk-pixbuf has a loader module for
# each). The modules' lists are made from it; the thumbnailer entry's MimeType line, which
# file managers read as it is installed, must name the images in this order, and configuring
# fails when it does not. A SER capture is image/x-ser (no media player is offered for it),
# and still answers to video/ser, the SER player's name for it.
set(SV_KINDS
  "image/x-xisf|image|xisf|XISF"
  "application/fits|image|fits fit fts fz|FITS"
  "image/fits|image||FITS"
  "image/x-fits|image||FITS"
  "application/x-lumora-project|image|lmproj|XISF"
  "application/x-compressed-fits|image|fits.gz fit.gz fts.gz|FITS"
  "image/x-ser|image|ser|SER"
  "video/ser|image||SER"
  "application/x-pixinsight-process-icons|listing|xpsm|"
  "application/x-siril-sequence|listing|seq|")

# sv_kinds(<var> MIME|EXTENSIONS IMAGES|ALL [FORMAT]): a column of the table as a CMake
# list; with FORMAT, of that format's images only.
function(sv_kinds var column which)
  set(out)
  foreach(row IN LISTS SV_KINDS)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 mime)
    list(GET fields 1 role)
    list(GET fields 2 extensions)
    list(GET fields 3 format)
    if(which STREQUAL "IMAGES" AND NOT role STREQUAL "image")
      continue()
    endif()
    if(ARGC GREATER 3 AND NOT format STREQUAL "${ARGV3}")
      continue()
    endif()
    if(column STREQUAL "MIME")
      list(APPEND out "${mime}")
    else()
      string(REPLACE " " ";" extensions "${extensions}")
      list(APPEND out ${extensions})
    endif()
  endforeach()
  set(${var} ${out} PARENT_SCOPE)
endfunction()

# sv_quoted(<var> <list>...): "a", "b", ... for a C initializer or a JSON array.
function(sv_quoted var)
  set(items ${ARGN})
  list(TRANSFORM items PREPEND "\"")
  list(TRANSFORM items APPEND "\"")
  list(JOIN items ", " joined)
  set(${var} "${joined}" PARENT_SCOPE)
endfunction()

# sv_kinds_header(<file> [FORMAT]): SV_IMAGE_MIME_TYPES, SV_IMAGE_EXTENSIONS (of FORMAT's
# images only, when given) and SV_ALL_EXTENSIONS as lists of string literals.
function(sv_kinds_header file)
  sv_kinds(mime MIME IMAGES ${ARGN})
  sv_kinds(image_ext EXTENSIONS IMAGES ${ARGN})
  sv_kinds(all_ext EXTENSIONS ALL)
  sv_quoted(SV_IMAGE_MIME_TYPES ${mime})
  sv_quoted(SV_IMAGE_EXTENSIONS ${image_ext})
  sv_quoted(SV_ALL_EXTENSIONS ${all_ext})
  file(CONFIGURE OUTPUT ${file} CONTENT "// Made from data/kinds.cmake.
#pragma once
#define SV_IMAGE_MIME_TYPES @SV_IMAGE_MIME_TYPES@
#define SV_IMAGE_EXTENSIONS @SV_IMAGE_EXTENSIONS@
#define SV_ALL_EXTENSIONS @SV_ALL_EXTENSIONS@
" @ONLY)
endfunction()

file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/skyvane.thumbnailer sv_entry_line REGEX "^MimeType=")
string(REGEX REPLACE "^MimeType=" "" sv_entry_line "${sv_entry_line}")
set(sv_entry_types ${sv_entry_line})
list(REMOVE_ITEM sv_entry_types "")
sv_kinds(sv_table_types MIME IMAGES)
if(NOT sv_entry_types STREQUAL sv_table_types)
  message(FATAL_ERROR "data/skyvane.thumbnailer names ${sv_entry_types}; data/kinds.cmake's "
                      "images are ${sv_table_types}")
endif()
