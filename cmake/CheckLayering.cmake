# Checks that the libraries point one way: a file of one area includes headers only of its own
# area and of the areas listed before it in BRIMWALD_AREAS (cmake/Brimwald.cmake).
#
#   cmake -DSOURCE_DIR=<repository> -P cmake/CheckLayering.cmake
#
# Prints every include that points up and fails when there is one. scripts/test runs it before
# the build, so that a layering slip fails the run like a failing test.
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

foreach(_area IN LISTS BRIMWALD_AREAS)
  file(GLOB_RECURSE _files "${SOURCE_DIR}/src/${_area}/*.h" "${SOURCE_DIR}/src/${_area}/*.cpp")
  foreach(_file IN LISTS _files)
    file(STRINGS "${_file}" _includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z]+/")
    foreach(_line IN LISTS _includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([a-z]+)/.*" "\\1" _target "${_line}")
      if(NOT DEFINED _rank_${_target})
        continue()
      endif()
      if(_rank_${_target} GREATER _rank_${_area})
        file(RELATIVE_PATH _shown "${SOURCE_DIR}" "${_file}")
        string(STRIP "${_line}" _line)
        message("${_shown}: ${_area} reaches up to ${_target}: ${_line}")
        math(EXPR _violations "${_violations} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()

if(_violations GREATER 0)
  message(FATAL_ERROR "${_violations} include(s) point up the layers (order: ${BRIMWALD_AREAS})")
endif()
message(STATUS "Layering holds: no area includes a header of an area above it")
