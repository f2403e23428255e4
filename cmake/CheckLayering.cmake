# Checks that the libraries point one way: a file of one area includes headers only of its own
# area and of the areas listed before it in BRIMWALD_AREAS (cmake/Brimwald.cmake), and an
# area's CMake files name no library of an area above it.
#
#   cmake -DSOURCE_DIR=<repository> -P cmake/CheckLayering.cmake
#
# Prints every include and every library that points up and fails when there is one.
# scripts/test runs it before the build, so that a layering slip fails the run like a failing
# test. tests/cmake/check_layering_test.cmake feeds it trees with each kind of slip.
#
# An include names the header that the compiler would take: a quoted one first beside the
# including file, then (as an angled one) below src/, where every area's headers live. So
# "viewer/X.h", <viewer/X.h>, "../viewer/X.h" and "store/../viewer/X.h" all reach the viewer.
if(NOT SOURCE_DIR)
  get_filename_component(SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()
include("${SOURCE_DIR}/cmake/Brimwald.cmake")

set(_violations 0)
set(_rank 0)
foreach(_area IN LISTS BRIMWALD_AREAS)
  set(_rank_${_area} ${_rank})
  math(EXPR _rank "${_rank} + 1")
endforeach()

set(_src "${SOURCE_DIR}/src")

# The area whose folder holds `path` (absolute, normalised), or "" for none.
function(_area_of path out)
  set(_found "")
  string(LENGTH "${_src}/" _prefix_length)
  string(FIND "${path}" "${_src}/" _at)
  if(_at EQUAL 0)
    string(SUBSTRING "${path}" ${_prefix_length} -1 _rest)
    string(REGEX MATCH "^[^/]+/" _first "${_rest}")
    string(REGEX REPLACE "/$" "" _first "${_first}")
    if(_first AND DEFINED _rank_${_first})
      set(_found "${_first}")
    endif()
  endif()
  set(${out} "${_found}" PARENT_SCOPE)
endfunction()

# The area of the header that `#include <spelling>` (quoted or not) in `file` reaches.
function(_included_area file spelling quoted out)
  get_filename_component(_dir "${file}" DIRECTORY)
  set(_candidates "")
  if(quoted)
    cmake_path(ABSOLUTE_PATH spelling BASE_DIRECTORY "${_dir}" NORMALIZE OUTPUT_VARIABLE _beside)
    list(APPEND _candidates "${_beside}")
  endif()
  cmake_path(ABSOLUTE_PATH spelling BASE_DIRECTORY "${_src}" NORMALIZE OUTPUT_VARIABLE _below_src)
  list(APPEND _candidates "${_below_src}")
  # The first that exists, as the compiler takes it; where none does (a header still to be
  # written, a system header), the one beside the file for a path that climbs out of its
  # folder, else the one below src/.
  set(_chosen "")
  foreach(_candidate IN LISTS _candidates)
    if(EXISTS "${_candidate}" AND NOT IS_DIRECTORY "${_candidate}")
      set(_chosen "${_candidate}")
      break()
    endif()
  endforeach()
  if(NOT _chosen)
    if(quoted AND spelling MATCHES "^\\.\\.?/")
      set(_chosen "${_beside}")
    else()
      set(_chosen "${_below_src}")
    endif()
  endif()
  _area_of("${_chosen}" _target)
  set(${out} "${_target}" PARENT_SCOPE)
endfunction()

foreach(_area IN LISTS BRIMWALD_AREAS)
  file(GLOB_RECURSE _files "${_src}/${_area}/*.h" "${_src}/${_area}/*.hpp" "${_src}/${_area}/*.cpp")
  foreach(_file IN LISTS _files)
    file(STRINGS "${_file}" _includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(_line IN LISTS _includes)
      if(_line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
        set(_quoted TRUE)
      elseif(_line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>")
        set(_quoted FALSE)
      else()
        continue()
      endif()
      _included_area("${_file}" "${CMAKE_MATCH_1}" ${_quoted} _target)
      if(_target AND _rank_${_target} GREATER _rank_${_area})
        file(RELATIVE_PATH _shown "${SOURCE_DIR}" "${_file}")
        string(STRIP "${_line}" _line)
        message("${_shown}: ${_area} reaches up to ${_target}: ${_line}")
        math(EXPR _violations "${_violations} + 1")
      endif()
    endforeach()
  endforeach()

  # Libraries: an area's CMake files name only its own library and those of the areas before
  # it (a name kept in a variable and linked later is caught where it is written).
  file(GLOB_RECURSE _cmake_files "${_src}/${_area}/CMakeLists.txt" "${_src}/${_area}/*.cmake")
  foreach(_file IN LISTS _cmake_files)
    file(STRINGS "${_file}" _lines)
    foreach(_line IN LISTS _lines)
      string(REGEX REPLACE "#.*$" "" _code "${_line}")
      string(REGEX MATCHALL "brimwald_[a-z]+[a-z0-9_-]*" _names "${_code}")
      foreach(_name IN LISTS _names)
        string(REGEX REPLACE "^brimwald_" "" _target "${_name}")
        if(NOT DEFINED _rank_${_target})
          continue()
        endif()
        if(_rank_${_target} GREATER _rank_${_area})
          file(RELATIVE_PATH _shown "${SOURCE_DIR}" "${_file}")
          string(STRIP "${_line}" _line)
          message("${_shown}: ${_area} links up to ${_target}: ${_line}")
          math(EXPR _violations "${_violations} + 1")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

if(_violations GREATER 0)
  message(FATAL_ERROR "${_violations} include(s) or link(s) point up the layers (order: ${BRIMWALD_AREAS})")
endif()
message(STATUS "Layering holds: no area includes a header of an area above it or links its library")
