// The main of every test program.
//
// Several CTest entries may run one program (see tolv_test's PROGRAM): each
// names in TOLV_TEST_SOURCES the sources whose tests it runs, as paths
// relative to the source folder separated by ',', and the program then runs
// the tests defined in those sources alone, within any filter given as usual
// (--gtest_filter or GTEST_FILTER). An entry whose sources define no test at
// all fails, so that a misspelt source cannot pass by running nothing.
//
// A run in which every test that ran was skipped (none passed, none failed)
// ends with kSkipped, which CTest counts as a skip (SKIP_RETURN_CODE): an
// entry that cannot run here is never a pass, and an entry with a failure is
// never a skip.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/text.h"

namespace {

constexpr int kSkipped = 77;

std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  while (true) {
    const auto at = text.find(sep);
    if (!text.substr(0, at).empty()) parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// GoogleTest's patterns are wildcards ('*', '?').
bool MatchesAny(const std::vector<std::string>& patterns, std::string_view name) {
  for (const auto& pattern : patterns) {
    if (tolv::base::GlobMatch(pattern, name)) return true;
  }
  return false;
}

// The compiler names a source by its absolute path or by one relative to the
// build folder (the compiler cache rewrites paths so), so a source matches
// by its path below the source folder.
bool DefinedIn(std::string_view file, const std::vector<std::string>& sources) {
  for (const auto& source : sources) {
    if (file == source) return true;
    if (file.size() > source.size() && file.ends_with(source) &&
        file[file.size() - source.size() - 1] == '/') {
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const char* only = std::getenv("TOLV_TEST_SOURCES");
  if (only != nullptr && *only != '\0') {
    const auto sources = Split(only, ',');
    // The filter as GoogleTest reads it: positive patterns, then after a
    // '-' the negative ones.
    const std::string filter = GTEST_FLAG_GET(filter);
    const auto dash = filter.find('-');
    auto positive = Split(filter.substr(0, dash), ':');
    if (positive.empty()) positive.push_back("*");
    const auto negative =
        dash == std::string::npos ? std::vector<std::string>{} : Split(filter.substr(dash + 1), ':');

    const auto& unit = *::testing::UnitTest::GetInstance();
    int defined = 0;
    std::string selected;
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
      const auto& suite = *unit.GetTestSuite(i);
      for (int j = 0; j < suite.total_test_count(); ++j) {
        const auto& test = *suite.GetTestInfo(j);
        if (!DefinedIn(test.file(), sources)) continue;
        ++defined;
        const std::string name = std::string(suite.name()) + "." + test.name();
        if (!MatchesAny(positive, name) || MatchesAny(negative, name)) continue;
        if (!selected.empty()) selected += ':';
        selected += name;
      }
    }
    if (defined == 0) {
      std::fprintf(stderr, "no test is defined in TOLV_TEST_SOURCES=%s\n", only);
      return 1;
    }
    // Nothing selected: a pattern that no test name has.
    GTEST_FLAG_SET(filter, selected.empty() ? std::string("-*") : selected);
  }
  const int status = RUN_ALL_TESTS();
  const auto& unit = *::testing::UnitTest::GetInstance();
  if (status == 0 && unit.successful_test_count() == 0 && unit.failed_test_count() == 0 &&
      unit.skipped_test_count() > 0) {
    std::fprintf(stderr, "every test of this run was skipped\n");
    return kSkipped;
  }
  return status;
}
