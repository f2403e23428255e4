# Feeds cmake/CheckLayering.cmake small source trees, each with one slip up the layers (an
# include in every form the compiler follows, a library named in an area's CMake file), and one
# tree without any: each slip must fail the check, naming the file and the area reached, and
# the clean tree must pass.
#
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch folder> -P check_layering_test.cmake

cmake_minimum_required(VERSION 3.25)

foreach(_required SOURCE_DIR WORK_DIR)
  if(NOT ${_required})
    message(FATAL_ERROR "${_required} is not set")
  endif()
endforeach()

set(_failures 0)

# A tree in which store sits below viewer, as in the real one: its CMake file and headers of
# both areas and of foundation, plus `file` (relative to the tree) holding `text`.
function(_make_tree tree file text)
  file(REMOVE_RECURSE "${tree}")
  file(COPY "${SOURCE_DIR}/cmake/Brimwald.cmake" DESTINATION "${tree}/cmake")
  file(WRITE "${tree}/src/foundation/Base.h" "#pragma once\n")
  file(WRITE "${tree}/src/store/Record.h" "#pragma once\n#include \"foundation/Base.h\"\n")
  file(WRITE "${tree}/src/viewer/Widget.h" "#pragma once\n#include \"store/Record.h\"\n")
  file(WRITE "${tree}/src/store/CMakeLists.txt" "brimwald_add_library(store DEPS brimwald_foundation Qt6::Core)\n")
  file(WRITE "${tree}/src/viewer/CMakeLists.txt" "brimwald_add_library(viewer DEPS brimwald_store brimwald_kit)\n")
  file(WRITE "${tree}/${file}" "${text}")
endfunction()

# Runs the check on `tree`; `expected` is a text that its output must hold, or "" for a pass.
function(_expect name tree expected)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${tree} -P "${SOURCE_DIR}/cmake/CheckLayering.cmake"
                  RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  set(_said "${_out}${_err}")
  if(expected STREQUAL "")
    if(NOT _result EQUAL 0)
      message(SEND_ERROR "${name}: the check failed a tree without a slip:\n${_said}")
      math(EXPR _failures "${_failures} + 1")
    endif()
  elseif(_result EQUAL 0)
    message(SEND_ERROR "${name}: the check passed a tree with a slip:\n${_said}")
    math(EXPR _failures "${_failures} + 1")
  else()
    string(FIND "${_said}" "${expected}" _at)
    if(_at EQUAL -1)
      message(SEND_ERROR "${name}: the check failed without saying \"${expected}\":\n${_said}")
      math(EXPR _failures "${_failures} + 1")
    endif()
  endif()
  set(_failures ${_failures} PARENT_SCOPE)
endfunction()

# name | file | its text | what the check must say ("" for a pass)
set(_cases
  "quoted|src/store/Slip.cpp|#include \"viewer/Widget.h\"\n|src/store/Slip.cpp: store reaches up to viewer"
  "angled|src/store/Slip.cpp|#include <viewer/Widget.h>\n|src/store/Slip.cpp: store reaches up to viewer"
  "relative|src/store/Slip.h|#pragma once\n#include \"../viewer/Widget.h\"\n|src/store/Slip.h: store reaches up to viewer"
  "through its own folder|src/store/Slip.cpp|#include \"store/../viewer/Widget.h\"\n|store reaches up to viewer"
  "spaced, to a header still to come|src/store/deep/Slip.cpp|  #  include   <viewer/Later.h>\n|src/store/deep/Slip.cpp: store reaches up to viewer"
  "relative from a subfolder|src/store/deep/Slip.cpp|#include \"../../viewer/Widget.h\"\n|store reaches up to viewer"
  "linked library|src/store/CMakeLists.txt|brimwald_add_library(store DEPS brimwald_foundation)\ntarget_link_libraries(brimwald_store PUBLIC brimwald_viewer)\n|src/store/CMakeLists.txt: store links up to viewer"
  "library among the dependencies|src/store/CMakeLists.txt|brimwald_add_library(store DEPS brimwald_foundation\n  brimwald_sync Qt6::Core)\n|src/store/CMakeLists.txt: store links up to sync"
  "library kept in a variable|src/store/CMakeLists.txt|set(_more brimwald_viewer)\nbrimwald_add_library(store DEPS brimwald_foundation \${_more})\n|store links up to viewer"
  "none|src/store/Fine.cpp|#include \"Record.h\"\n#include \"store/Record.h\"\n#include <store/Record.h>\n#include \"../foundation/Base.h\"\n#include <foundation/Base.h>\n#include <QString>\n#include <sqlcipher/sqlite3.h>\n// #include \"viewer/Widget.h\" in a comment\n|"
  "a comment in a CMake file|src/store/CMakeLists.txt|# never brimwald_viewer here\nbrimwald_add_library(store DEPS brimwald_foundation)\n|"
)

set(_index 0)
foreach(_case IN LISTS _cases)
  string(REPLACE "|" ";" _fields "${_case}")
  list(GET _fields 0 _name)
  list(GET _fields 1 _file)
  list(GET _fields 2 _text)
  list(LENGTH _fields _count)
  set(_expected "")
  if(_count GREATER 3)
    list(GET _fields 3 _expected)
  endif()
  string(REPLACE "\\n" "\n" _text "${_text}")
  set(_tree "${WORK_DIR}/tree-${_index}")
  _make_tree("${_tree}" "${_file}" "${_text}")
  _expect("${_name}" "${_tree}" "${_expected}")
  math(EXPR _index "${_index} + 1")
endforeach()

if(_failures GREATER 0)
  message(FATAL_ERROR "${_failures} of the layering check's cases went wrong")
endif()
message(STATUS "The layering check fails every slip up the layers and passes the clean tree")
