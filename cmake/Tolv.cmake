# Helpers shared by every package.
#
#   tolv_library(<name> SOURCES a.cpp ... [DEPS tolv::x other] [NO_UNITY])
#     builds the static library tolv_<name> (alias tolv::<name>) whose
#     headers are included as "internal/<name>/header.h". It is a unity
#     build (see UNITY below) unless NO_UNITY says otherwise.
#   tolv_test(<name> SOURCES a_test.cpp ... [DEPS ...] [LABELS unit] [SHARDS n]
#             [PROGRAM <prog>] [NO_UNITY])
#     builds a GoogleTest program and registers it with CTest: as the entry
#     <name>, or with SHARDS as n entries <name>_1of<n> ... <name>_<n>of<n>,
#     each running every n-th test of the program (GoogleTest's sharding),
#     so that a long program keeps each entry within the time limit and
#     every test still runs once. The entries are listed in <name>_TESTS.
#     With PROGRAM, the sources are compiled into the program <prog>, shared
#     by the entries of one package that link the same libraries (linked
#     once instead of once per entry), and the entry <name> runs the tests of
#     its own sources alone (see test_main.cpp); its labels, environment and
#     properties stay its own. Set a shared program's compile definitions
#     and dependencies on <prog>.
#     UNITY: a program (and a library) is a unity build: its sources are
#     compiled TOLV_UNITY_BATCH at a time as one translation unit, so the
#     headers they share (GoogleTest, nlohmann-json, the standard library,
#     the package's own) are parsed and their templates instantiated once
#     per batch instead of once per source. Its sources must be unity-safe:
#     no two of them define the same file-local name (an anonymous-namespace
#     helper, constant, fixture, `using` or macro); a helper two sources
#     share belongs in the package's own header. A source with its own
#     compile definitions or options is compiled alone. NO_UNITY (on any
#     entry of a shared program) compiles each source alone, for a target
#     whose sources cannot share a unit; -DTOLV_UNITY=OFF does so for all.
#     The keyword UNITY is still accepted and changes nothing.
#   tolv_e2e_test(<name> SOURCES ... [DEPS ...] [LABELS e2e ...] [SHARDS n]
#                 [PROGRAMS MACRO=target ...] [DEFINES MACRO=value ...]
#                 [NEEDS target ...] [PROGRAM <prog>] [NO_UNITY])
#     an end-to-end test: a tolv_test (labelled e2e unless LABELS says
#     otherwise) of the built programs it runs. Each MACRO=target of PROGRAMS
#     gives the test's sources the program's path as MACRO and builds the
#     program first; DEFINES are further compile definitions of its sources
#     as written; NEEDS are further targets built first. The entries are
#     listed in <name>_TESTS. With PROGRAM, the sources go into the shared
#     test program <prog> (as tolv_test's PROGRAM: linked once for all the
#     tests it holds, each entry running its own sources' tests), which
#     gets the DEPS, PROGRAMS, DEFINES and NEEDS of all of them, and is a
#     unity build like every test program: the file-local names of its
#     sources must be apart from those of the program's other sources, and
#     a definition's name has one value in the whole program. NO_UNITY compiles this test's sources alone (the
#     program's other sources still share units). It links the serve
#     harness (tests/fixtures/serve_harness.h) when the tests' fixtures are
#     part of the build.

set(TOLV_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

# The options of test code: a test program's own sources and the fixtures
# (tests/fixtures). The sanitized Debug build compiles the code under test at
# -Og (see CMakeLists.txt); a test source is mostly test bodies whose
# optimisation costs about half its compile time and saves little of the run,
# so test code is compiled at -O0. The libraries and programs it tests stay at
# -Og.
option(TOLV_TEST_O0 "Compile the test programs' own sources at -O0 in Debug builds" ON)
# In a sanitized build the libraries and programs, where the tests find the
# faults, carry the address and undefined-behaviour checks; test code is
# compiled without them and linked with their run-time like every program, so
# a test program's calls into the libraries are checked as before. The checks
# are more than half of a test unit's compile time (the undefined-behaviour
# ones about two thirds of that). What test code no longer checks is its own
# code: its loads and stores (what reaches the run-time's interceptors, such
# as memcpy and memcmp, is still checked) and, since the linker keeps the
# first copy it sees, a template or inline function that a test source
# instantiates as a library does may run the test's unchecked copy. The
# standard library's container annotations stay off in every unit
# (_GLIBCXX_SANITIZE_VECTOR is not defined), so checked and unchecked units
# agree on the containers' layout. TOLV_SANITIZED_PROGRAMS tells test code
# that the programs and libraries it runs are sanitized (a test that sets its
# time bounds or allocator hooks by that tests it as well as
# __SANITIZE_ADDRESS__). -DTOLV_SANITIZE_TEST_CODE=ON checks test code too.
option(TOLV_SANITIZE_TEST_CODE "In a sanitized build, compile the tests' own code with the sanitizers too" OFF)
set(TOLV_TEST_CODE_OPTIONS)
if(TOLV_TEST_O0)
  list(APPEND TOLV_TEST_CODE_OPTIONS $<$<CONFIG:Debug>:-O0>)
endif()
if(TOLV_SANITIZE AND NOT TOLV_SANITIZE_TEST_CODE)
  list(APPEND TOLV_TEST_CODE_OPTIONS -fno-sanitize=all -DTOLV_SANITIZED_PROGRAMS=1)
endif()
set(TOLV_TEST_OPTIONS ${TOLV_WARNINGS} ${TOLV_TEST_CODE_OPTIONS})

# Unity builds of the libraries and test programs (see tolv_test). Each unit
# of a sanitized build pays some seconds for the headers and templates its
# sources share; at 16 sources a unit, against 8, a cold build compiles about
# a seventh less, and its largest unit takes under 2 GB of memory.
option(TOLV_UNITY "Compile libraries and test programs as unity builds" ON)
set(TOLV_UNITY_BATCH 16 CACHE STRING "Sources per unity translation unit")

# Targets whose sources still define the same file-local name in two files
# (a helper, constant or fixture each keeps for itself), so that they cannot
# share a unit yet. Take a target off the list once its names are apart.
set(TOLV_NOT_UNITY_SAFE)

function(_tolv_unity target enabled)
  if(enabled AND TOLV_UNITY AND NOT target IN_LIST TOLV_NOT_UNITY_SAFE)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${TOLV_UNITY_BATCH})
  else()
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  endif()
endfunction()

function(tolv_library name)
  cmake_parse_arguments(ARG "NO_UNITY" "" "SOURCES;DEPS" ${ARGN})
  add_library(tolv_${name} STATIC ${ARG_SOURCES})
  add_library(tolv::${name} ALIAS tolv_${name})
  if(ARG_NO_UNITY)
    _tolv_unity(tolv_${name} OFF)
  else()
    _tolv_unity(tolv_${name} ON)
  endif()
  target_include_directories(tolv_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(tolv_${name} PRIVATE ${TOLV_WARNINGS})
  target_link_libraries(tolv_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# The order in which a run at several at once starts the tests comes from
# the measured costs (tests/test_costs.txt, see CMakeLists.txt); an entry the
# file does not list yet (one added since the last measurement) would start
# only after every listed one, and a long one then runs alone at the end of
# the suite while the cores idle. Until the costs are measured again, such an
# entry starts by what its labels say of it: a slow one among the long tests,
# another end-to-end one among the middle ones, a unit test after them (each
# figure about the average of its label in a measured two-core run). CTest
# takes measured costs only for entries whose COST is 0, so a listed entry
# keeps its measurement, and a COST an entry sets itself wins over both.
set(TOLV_COST_PRIOR_SLOW 60)
set(TOLV_COST_PRIOR_E2E 30)

function(_tolv_cost_prior entries labels)
  get_property(measured GLOBAL PROPERTY TOLV_MEASURED_TESTS)
  get_property(read GLOBAL PROPERTY TOLV_MEASURED_TESTS_READ)
  if(NOT read)
    set(measured)
    if(EXISTS ${PROJECT_SOURCE_DIR}/tests/test_costs.txt)
      file(STRINGS ${PROJECT_SOURCE_DIR}/tests/test_costs.txt lines)
      foreach(line IN LISTS lines)
        if(line STREQUAL "---")
          break()
        endif()
        string(REGEX MATCH "^[^ ]+" test "${line}")
        list(APPEND measured ${test})
      endforeach()
    endif()
    set_property(GLOBAL PROPERTY TOLV_MEASURED_TESTS "${measured}")
    set_property(GLOBAL PROPERTY TOLV_MEASURED_TESTS_READ ON)
  endif()
  if("slow" IN_LIST labels)
    set(prior ${TOLV_COST_PRIOR_SLOW})
  elseif("e2e" IN_LIST labels)
    set(prior ${TOLV_COST_PRIOR_E2E})
  else()
    return()
  endif()
  foreach(entry IN LISTS entries)
    if(NOT entry IN_LIST measured)
      set_tests_properties(${entry} PROPERTIES COST ${prior})
    endif()
  endforeach()
endfunction()

function(tolv_test name)
  if(NOT TOLV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "UNITY;NO_UNITY" "SHARDS;PROGRAM" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  set(program ${name})
  if(ARG_PROGRAM)
    set(program ${ARG_PROGRAM})
  endif()
  if(NOT TARGET ${program})
    add_executable(${program})
    target_compile_options(${program} PRIVATE ${TOLV_TEST_OPTIONS})
    _tolv_test_main()
    target_link_libraries(${program} PRIVATE GTest::gtest GTest::gmock tolv_test_main)
    _tolv_unity(${program} ON)
  endif()
  target_sources(${program} PRIVATE ${ARG_SOURCES})
  target_link_libraries(${program} PRIVATE ${ARG_DEPS})
  if(ARG_NO_UNITY)
    _tolv_unity(${program} OFF)
  endif()
  set(entries)
  if(ARG_SHARDS)
    foreach(shard RANGE 1 ${ARG_SHARDS})
      set(entry ${name}_${shard}of${ARG_SHARDS})
      math(EXPR index "${shard} - 1")
      add_test(NAME ${entry} COMMAND ${program})
      list(APPEND entries ${entry})
      set_tests_properties(${entry} PROPERTIES
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${index}")
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${program})
    list(APPEND entries ${name})
  endif()
  # A hung test fails after five minutes instead of holding the run.
  # An entry whose tests all skipped ends with 77 (test_main.cpp): a skip.
  set_tests_properties(${entries} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300 SKIP_RETURN_CODE 77)
  _tolv_cost_prior("${entries}" "${ARG_LABELS}")
  # The folders tests/support/paths.h finds the fixtures and programs in.
  set_property(TEST ${entries} APPEND PROPERTY ENVIRONMENT
    "TOLV_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "TOLV_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}")
  set(${name}_TESTS ${entries} PARENT_SCOPE)
  if(ARG_PROGRAM)
    # The entry runs the tests of its own sources alone (test_main.cpp);
    # GoogleTest shards what that leaves.
    set(own "")
    foreach(src IN LISTS ARG_SOURCES)
      get_filename_component(src "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      file(RELATIVE_PATH src "${PROJECT_SOURCE_DIR}" "${src}")
      list(APPEND own "${src}")
    endforeach()
    list(JOIN own "," own)
    set_property(TEST ${entries} APPEND PROPERTY ENVIRONMENT "TOLV_TEST_SOURCES=${own}")
  endif()
endfunction()

# Definitions that name a file of the source or build folder, without the
# folder: NAME="${PROJECT_SOURCE_DIR}/rel" becomes NAME=TOLV_SOURCE_PATH("rel")
# and NAME="$<TARGET_FILE:target>" (or any path below the build folder)
# NAME=TOLV_BUILD_PATH("rel"), which tests/support/paths.h resolves at run
# time. A path compiled in would differ in every checkout, and the compiler
# cache (CCACHE_BASEDIR rewrites only file and -I arguments) would compile
# again every source that has one in a clone in another folder. Other
# definitions pass through unchanged.
function(_tolv_path_defines out)
  set(defines)
  foreach(define IN LISTS ARGN)
    if(define MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=\"(.*)\"$")
      set(name ${CMAKE_MATCH_1})
      set(value "${CMAKE_MATCH_2}")
      string(LENGTH "${PROJECT_BINARY_DIR}/" binary_length)
      string(LENGTH "${PROJECT_SOURCE_DIR}/" source_length)
      string(SUBSTRING "${value}" 0 ${binary_length} binary_head)
      string(SUBSTRING "${value}" 0 ${source_length} source_head)
      if(value MATCHES "^\\$<")
        set(define "${name}=TOLV_BUILD_PATH(\"$<PATH:RELATIVE_PATH,${value},${PROJECT_BINARY_DIR}>\")")
      elseif(binary_head STREQUAL "${PROJECT_BINARY_DIR}/")
        string(SUBSTRING "${value}" ${binary_length} -1 rel)
        set(define "${name}=TOLV_BUILD_PATH(\"${rel}\")")
      elseif(value STREQUAL PROJECT_BINARY_DIR)
        set(define "${name}=TOLV_BUILD_PATH(\"\")")
      elseif(source_head STREQUAL "${PROJECT_SOURCE_DIR}/")
        string(SUBSTRING "${value}" ${source_length} -1 rel)
        set(define "${name}=TOLV_SOURCE_PATH(\"${rel}\")")
      elseif(value STREQUAL PROJECT_SOURCE_DIR)
        set(define "${name}=TOLV_SOURCE_PATH(\"\")")
      endif()
    endif()
    list(APPEND defines "${define}")
  endforeach()
  set(${out} ${defines} PARENT_SCOPE)
endfunction()

# target_compile_definitions(target scope ...) for definitions that name
# files of the checkout (see _tolv_path_defines); the target links the
# run-time lookup.
function(tolv_path_definitions target scope)
  _tolv_path_defines(defines ${ARGN})
  target_compile_definitions(${target} ${scope} ${defines})
  target_link_libraries(${target} ${scope} tolv::test_paths)
endfunction()

function(tolv_e2e_test name)
  if(NOT TOLV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NO_UNITY" "SHARDS;PROGRAM" "SOURCES;DEPS;LABELS;PROGRAMS;DEFINES;NEEDS"
    ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS e2e)
  endif()
  set(shards)
  if(ARG_SHARDS)
    set(shards SHARDS ${ARG_SHARDS})
  endif()
  set(program ${name})
  set(shared)
  set(no_unity)
  if(ARG_PROGRAM)
    set(program ${ARG_PROGRAM})
    set(shared PROGRAM ${ARG_PROGRAM})
  elseif(ARG_NO_UNITY)
    set(no_unity NO_UNITY)
  endif()
  tolv_test(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS} LABELS ${ARG_LABELS} ${shards} ${shared}
    ${no_unity})
  if(ARG_PROGRAM AND ARG_NO_UNITY)
    # Only this test's sources leave the shared program's unity batches.
    set_property(SOURCE ${ARG_SOURCES} TARGET_DIRECTORY ${program}
      PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  # Resolved when the build is generated: the fixtures are added after the
  # packages whose end-to-end tests are registered here.
  target_link_libraries(${program} PRIVATE $<TARGET_NAME_IF_EXISTS:tolv_serve_harness_fixture>)
  set(defines)
  foreach(program_arg IN LISTS ARG_PROGRAMS)
    if(NOT program_arg MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=(.+)$")
      message(FATAL_ERROR "tolv_e2e_test(${name}): PROGRAMS takes MACRO=target, not ${program_arg}")
    endif()
    list(APPEND defines ${CMAKE_MATCH_1}="$<TARGET_FILE:${CMAKE_MATCH_2}>")
    add_dependencies(${program} ${CMAKE_MATCH_2})
  endforeach()
  list(APPEND defines ${ARG_DEFINES})
  _tolv_path_defines(defines ${defines})
  if(defines)
    if(ARG_PROGRAM)
      # The sources of a shared program share its definitions, so that they
      # can share unity units (a source with definitions of its own would
      # compile alone): a name has one value in the whole program.
      foreach(define IN LISTS defines)
        string(REGEX REPLACE "=.*" "" macro "${define}")
        get_property(seen TARGET ${program} PROPERTY TOLV_DEFINE_${macro})
        if("${seen}" STREQUAL "")
          set_property(TARGET ${program} PROPERTY TOLV_DEFINE_${macro} "${define}")
          target_compile_definitions(${program} PRIVATE "${define}")
        elseif(NOT "${seen}" STREQUAL "${define}")
          message(FATAL_ERROR "tolv_e2e_test(${name}): ${macro} has another value in ${program} "
            "(${seen}); give this test's definition a name of its own")
        endif()
      endforeach()
    else()
      target_compile_definitions(${program} PRIVATE ${defines})
    endif()
  endif()
  if(ARG_NEEDS)
    add_dependencies(${program} ${ARG_NEEDS})
  endif()
  set(${name}_TESTS ${${name}_TESTS} PARENT_SCOPE)
endfunction()

# The main of every test program (cmake/test_main.cpp).
function(_tolv_test_main)
  if(NOT TARGET tolv_test_main)
    add_library(tolv_test_main STATIC ${PROJECT_SOURCE_DIR}/cmake/test_main.cpp)
    target_compile_options(tolv_test_main PRIVATE ${TOLV_WARNINGS})
    target_link_libraries(tolv_test_main PUBLIC GTest::gtest tolv::base tolv::test_paths)
  endif()
endfunction()

# Precompiled headers. Every source of the tree starts from one compiled
# state of the standard, JSON and (in the test programs) GoogleTest headers
# (cmake/precompiled) instead of parsing them again: about 2 s of each
# sanitized unit, 4 to 6 s of the largest. A precompiled header serves only
# sources compiled with the options it was compiled with (the optimisation
# level defines __OPTIMIZE__, GoogleTest's targets a definition the header
# reads, the sanitizers define theirs), so there are three: the libraries'
# and programs' (-Og, sanitized), and two of test code (TOLV_TEST_CODE_OPTIONS:
# -O0, without the sanitizers' checks): the test programs' (with GoogleTest)
# and the fixtures' (without).
# tolv_precompile_headers() gives each target of the tree the one that
# matches it; a source with options of its own opts out with the source
# property SKIP_PRECOMPILE_HEADERS. The compiler checks each use
# (-Winvalid-pch) and parses the headers instead when they do not match.
option(TOLV_PCH "Compile the shared headers once for all targets (cmake/precompiled)" ON)

function(_tolv_pch_host name header)
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/precompiled/host.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE Threads::Threads ${ARGN})
  target_precompile_headers(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/precompiled/${header})
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF TOLV_PCH_HOST ON)
endfunction()

function(_tolv_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _tolv_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once, after every target of the tree is declared.
function(tolv_precompile_headers)
  if(NOT TOLV_PCH)
    return()
  endif()
  _tolv_pch_host(tolv_pch_library library.h)
  target_compile_options(tolv_pch_library PRIVATE ${TOLV_WARNINGS})
  _tolv_pch_host(tolv_pch_fixture library.h)
  target_compile_options(tolv_pch_fixture PRIVATE ${TOLV_WARNINGS} ${TOLV_TEST_CODE_OPTIONS})
  if(TOLV_BUILD_TESTS)
    _tolv_pch_host(tolv_pch_test test.h GTest::gtest GTest::gmock)
    target_compile_options(tolv_pch_test PRIVATE ${TOLV_TEST_OPTIONS})
  endif()
  _tolv_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(host ${target} TOLV_PCH_HOST)
    if(host OR NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    if(NOT sources MATCHES "\\.(cpp|cc|cxx)(;|$)")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    get_property(dir_options DIRECTORY ${dir} PROPERTY COMPILE_OPTIONS)
    get_target_property(options ${target} COMPILE_OPTIONS)
    get_target_property(links ${target} LINK_LIBRARIES)
    if("${options};${dir_options}" MATCHES "-O0|-fno-sanitize=all")
      if(TOLV_BUILD_TESTS AND "${links}" MATCHES "GTest::")
        set(use tolv_pch_test)
      else()
        set(use tolv_pch_fixture)
      endif()
    else()
      set(use tolv_pch_library)
    endif()
    target_precompile_headers(${target} REUSE_FROM ${use})
  endforeach()
endfunction()
