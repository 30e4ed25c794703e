# Checks every quoted include of the product files against the arrows between folders:
#   cmake -DROOT=<source dir> -DMAP=<folder_arrows.txt> -P cmake/check_arrows.cmake
# The map (written by relay_check_arrows() in the top CMakeLists.txt) has a line
# "F|<file>|<folder>,<folder>..." for each product file: the file's own folder first, then the
# folders it may include from. An include of any other folder, or one that names no folder,
# fails with a line for each.
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT OR NOT MAP)
  message(FATAL_ERROR "usage: cmake -DROOT=<source dir> -DMAP=<map> -P check_arrows.cmake")
endif()
file(STRINGS "${MAP}" lines)
set(failures "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^F\\|([^|]*)\\|(.*)$")
    continue()
  endif()
  set(file "${CMAKE_MATCH_1}")
  string(REPLACE "," ";" allowed "${CMAKE_MATCH_2}")
  list(GET allowed 0 own)
  file(STRINGS "${ROOT}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(include IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" path "${include}")
    get_filename_component(dir "${path}" DIRECTORY)
    if(dir STREQUAL "")
      list(APPEND failures "${file}: includes \"${path}\": name it from the repository's root")
    elseif(NOT dir IN_LIST allowed)
      list(JOIN allowed ", " may)
      list(APPEND failures
           "${file}: includes \"${path}\", but ${own} may only use ${may}")
    endif()
  endforeach()
endforeach()
# One plain line each (an error's text would be wrapped), then the error that fails the step.
foreach(failure IN LISTS failures)
  message("${failure}")
endforeach()
list(LENGTH failures count)
if(count)
  message(FATAL_ERROR "${count} include(s) against the arrows between folders")
endif()
