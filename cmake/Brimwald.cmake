# Shared helpers for the per-area CMake files.

# The areas in dependency order: each may link only areas listed before it.
# The interface areas sit above sync; kit is below every other interface area.
set(BRIMWALD_AREAS foundation crypto keychain richtext store clouddb sync
    kit tags locations viewer editor migration app)

# brimwald_add_library(<area> [DEPS targets...])
# One static library per area, made of every .cpp in the area's folder.
function(brimwald_add_library area)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB _headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(NOT _sources)
    # An area whose sources are still to come: keep the target so that others can name it.
    set(_empty ${CMAKE_CURRENT_BINARY_DIR}/${area}_empty.cpp)
    file(WRITE ${_empty} "namespace brimwald { void ${area}_area_placeholder() {} }\n")
    set(_sources ${_empty})
  endif()
  add_library(brimwald_${area} STATIC ${_sources} ${_headers})
  target_include_directories(brimwald_${area} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  set_target_properties(brimwald_${area} PROPERTIES AUTOMOC ON POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(brimwald_${area} PUBLIC ${ARG_DEPS})
endfunction()

# brimwald_add_tests(<area> [DEPS targets...])
# One GoogleTest executable per area, made of every *_test.cpp in the area's test folder.
function(brimwald_add_tests area)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT _sources)
    return()
  endif()
  add_executable(${area}_tests ${_sources})
  set_target_properties(${area}_tests PROPERTIES AUTOMOC ON)
  target_include_directories(${area}_tests PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${area}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock)
  if(TARGET brimwald_testsupport)
    target_link_libraries(${area}_tests PRIVATE brimwald_testsupport)
  endif()
  gtest_discover_tests(${area}_tests
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 600)
endfunction()

# brimwald_add_test_program(<area> <name> <source> <define> DEPS targets...)
# A second program that an area's tests start (another process of the same store or backend).
# The area's test executable depends on it and finds it through the preprocessor <define>.
function(brimwald_add_test_program area name source define)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${source})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} brimwald_testdoubles)
  if(TARGET ${area}_tests)
    add_dependencies(${area}_tests ${name})
    target_compile_definitions(${area}_tests PRIVATE ${define}="$<TARGET_FILE:${name}>")
  endif()
endfunction()

# brimwald_add_gui_tests(<area> [DEPS targets...])
# The same for an interface area: its executable gets the QApplication main of
# tests/support/gui (offscreen platform, fixed locale, settings and window size).
function(brimwald_add_gui_tests area)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  brimwald_add_tests(${area} DEPS ${ARG_DEPS} brimwald_guitestmain Qt6::Test)
endfunction()
