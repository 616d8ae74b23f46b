# Helpers shared by every package.
#
#   tolv_library(<name> SOURCES a.cpp ... [DEPS tolv::x other])
#     builds the static library tolv_<name> (alias tolv::<name>) whose
#     headers are included as "internal/<name>/header.h".
#   tolv_test(<name> SOURCES a_test.cpp ... [DEPS ...] [LABELS unit] [SHARDS n])
#     builds a GoogleTest program and registers it with CTest: as the entry
#     <name>, or with SHARDS as n entries <name>_1of<n> ... <name>_<n>of<n>,
#     each running every n-th test of the program (GoogleTest's sharding),
#     so that a long program keeps each entry within the time limit and
#     every test still runs once. The entries are listed in <name>_TESTS.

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
  cmake_parse_arguments(ARG "" "SHARDS" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TOLV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(entries)
  if(ARG_SHARDS)
    foreach(shard RANGE 1 ${ARG_SHARDS})
      set(entry ${name}_${shard}of${ARG_SHARDS})
      math(EXPR index "${shard} - 1")
      add_test(NAME ${entry} COMMAND ${name})
      list(APPEND entries ${entry})
      set_tests_properties(${entry} PROPERTIES
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${index}")
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name})
    list(APPEND entries ${name})
  endif()
  # A hung test fails after five minutes instead of holding the run.
  set_tests_properties(${entries} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300)
  set_property(TEST ${entries} APPEND PROPERTY ENVIRONMENT
    "TOLV_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}")
  set(${name}_TESTS ${entries} PARENT_SCOPE)
endfunction()
