// Where a test finds the source and build folders: at run time, never
// compiled in, so that an object compiled in one checkout is the same as in
// any other and the compiler cache serves a clone in another folder.
//
// The folders, in order:
//   1. TOLV_TEST_SOURCE_DIR and TOLV_TEST_BINARY_DIR, which CTest sets for
//      every test (tolv_test in cmake/Tolv.cmake);
//   2. for a program started by hand, or started by a test with an
//      environment of its own: the nearest folder above the running program
//      (/proc/self/exe) that holds CMakeCache.txt is the build folder, and the
//      cache's CMAKE_HOME_DIRECTORY is the source folder.
// A program that finds neither stops with a message saying so.
//
// The CMake helpers in cmake/Tolv.cmake (tolv_path_definitions, and the
// PROGRAMS and DEFINES of tolv_e2e_test) turn a definition such as
// NAME="$<TARGET_FILE:program>" or NAME="${PROJECT_SOURCE_DIR}/tests/x" into
// NAME=TOLV_BUILD_PATH("rel") or NAME=TOLV_SOURCE_PATH("tests/x"), which
// the two macros below resolve to a `const char*` that stays valid for the
// life of the program. A source that uses such a NAME includes this header.
#pragma once

#include <string>
#include <string_view>

namespace tolv::testing {

// The source folder (the checkout) and the build folder, without a
// trailing '/'.
const std::string& SourceDir();
const std::string& BuildDir();

// SourceDir() or BuildDir() joined with a relative path.
const char* SourcePath(std::string_view relative);
const char* BuildPath(std::string_view relative);

}  // namespace tolv::testing

#define TOLV_SOURCE_PATH(relative) (::tolv::testing::SourcePath(relative))
#define TOLV_BUILD_PATH(relative) (::tolv::testing::BuildPath(relative))
