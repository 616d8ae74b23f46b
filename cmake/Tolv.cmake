# Helpers shared by every package.
#
#   tolv_library(<name> SOURCES a.cpp ... [DEPS tolv::x other])
#     builds the static library tolv_<name> (alias tolv::<name>) whose
#     headers are included as "internal/<name>/header.h".
#   tolv_test(<name> SOURCES a_test.cpp ... [DEPS ...] [LABELS unit])
#     builds a GoogleTest program and registers it with CTest.

set(TOLV_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

function(tolv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tolv_${name} STATIC ${ARG_SOURCES})
  add_library(tolv::${name} ALIAS tolv_${name})
  target_include_directories(tolv_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(tolv_${name} PRIVATE ${TOLV_WARNINGS})
  target_link_libraries(tolv_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

function(tolv_test name)
  if(NOT TOLV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TOLV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  # A hung test fails after five minutes instead of holding the run.
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300
    ENVIRONMENT "TOLV_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
