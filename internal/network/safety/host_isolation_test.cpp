/*
 * Checks the reading of host isolation replies in two ways: reply strings go straight to
 * ParseHostIsolationReport, and fixture programs or an in-process runner go through
 * ProbeHostIsolation. The probe's path comes from the environment variable
 * TOLV_MANAGED_PROBE_PATH, which the whole process shares, so each test that sets it must also
 * clear it. User-facing error texts are compared exactly, so rewording one means changing it here
 * too.
 */
#include "internal/network/safety/host_isolation.h"
#include "tests/support/paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace tolv::network::safety {
namespace {

using namespace std::chrono_literals;

TEST(HostIsolationParseTest, LenientReadingStrictVerdict) {
  struct Case {
    std::string name, reply;
    bool green;
    int64_t passed, total;
  };
  // Joins six entries, c0 to c5, that share one status, and leaves out the enclosing brackets so a
  // case can cut the text before closing the list.
  auto six = [](const std::string& status) {
    std::string checks;
    for (int i = 0; i < 6; ++i)
      checks += std::string(i ? "," : "") + R"({"id":"c)" + std::to_string(i) + R"(","status":")" +
                status + R"("})";
    return checks;
  };
  // In the five-entry case, rfind finds the comma before c5, so c0 to c4 remain: 5 of 5 pass, yet
  // the verdict is not green. Where counts and a list disagree, the counts are reported (4 of 6
  // beside six passing entries), but one failing entry still spoils full counts.
  const std::vector<Case> cases = {
      {"ok and counts, no list", R"({"ok":true,"passed":6,"total":6})", true, 6, 6},
      {"six PASS, no counts", R"({"checks":[)" + six("PASS") + "]}", true, 6, 6},
      {"five checks", R"({"checks":[)" + six("pass").substr(0, six("pass").rfind(",{")) + "]}",
       false, 5, 5},
      {"all_green false", R"({"total_count":7,"passed_count":7,"all_green":false})", false, 7, 7},
      {"degraded", R"({"status":"degraded","passed":6,"total":6})", false, 6, 6},
      {"status OK", R"({"status":" OK ","passed":6,"total":6})", true, 6, 6},
      {"ok false", R"({"ok":false,"passed":6,"total":6})", false, 6, 6},
      {"a failing entry under full counts",
       R"({"passed":6,"total":6,"checks":[{"id":"a","passed":true},{"id":"b","passed":false}]})",
       false, 6, 6},
      {"5 of 6", R"({"passed_count":5,"total_count":6})", false, 5, 6},
      {"counts win over the list",
       R"({"passed_count":4,"total_count":6,"checks":[)" + six("ok") + "]}", false, 4, 6},
  };
  for (const Case& c : cases) {
    HostIsolationResult r = ParseHostIsolationReport(c.reply);
    // A verdict that is not green is still a successful parse, so err must be empty in all of
    // these cases.
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.message();
    EXPECT_EQ(r.report.all_green, c.green) << c.name;
    EXPECT_EQ(r.report.passed_count, c.passed) << c.name;
    EXPECT_EQ(r.report.total_count, c.total) << c.name;
  }
}

TEST(HostIsolationParseTest, ChecksAndTimes) {
  HostIsolationResult r = ParseHostIsolationReport(
      R"( {"checked_at":"2026-01-02T03:04:05+01:00","error":"e","checks":[)"
      R"({"id":"a","key":"k","title":"T","passed":false,"state":"WARN","evidence":"ev","message":"m"},)"
      R"({"key":"k2","name":"N","status":""},)"
      R"({"id":"c","ok":true,"status":"bad","detail":"d"}]} )");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.report.verified_at, "2026-01-02T02:04:05Z");
  EXPECT_EQ(r.report.error, "e");
  // In the first entry id wins over key, evidence over message, and WARN becomes lower case. The
  // second has no id, so key is used, and its empty status counts as failed. In the third, ok:true
  // outweighs the status "bad".
  const std::vector<HostIsolationCheck> want = {
      {"a", "T", "warn", "ev"}, {"k2", "N", "failed", ""}, {"c", "", "passed", "d"}};
  EXPECT_EQ(r.report.checks, want);
  EXPECT_EQ(r.report.passed_count, 1);
  EXPECT_EQ(r.report.total_count, 3);
  // An unreadable time leaves it unset.
  EXPECT_EQ(ParseHostIsolationReport(R"({"verified_at":"yesterday"})").report.verified_at, "");

  struct Bad {
    std::string reply, text;
  };
  // The 65537 letters are not JSON either, yet the size text is expected, so the length has to be
  // tested before the parsing.
  const std::vector<Bad> bad = {
      {"", "宿主机隔离探针返回为空或过大"},
      {"  \n", "宿主机隔离探针返回为空或过大"},
      {std::string(65537, 'x'), "宿主机隔离探针返回为空或过大"},
      {"[1]", "宿主机隔离探针返回无效 JSON"},
      {"{\"ok\":\"yes\"}", "宿主机隔离探针返回无效 JSON"},
      {"{\"checks\":[1]}", "宿主机隔离探针返回无效 JSON"},
      {"{\"passed\":6.5}", "宿主机隔离探针返回无效 JSON"},
      {"not json", "宿主机隔离探针返回无效 JSON"},
  };
  for (const Bad& b : bad) {
    HostIsolationResult e = ParseHostIsolationReport(b.reply);
    EXPECT_EQ(e.err.message(), b.text) << b.reply.substr(0, 20);
    EXPECT_EQ(e.report.total_count, 0);
  }
}

// The fixture programs of tests/fixtures/isolation, run for real.
class HostIsolationProbeTest : public ::testing::Test {
 protected:
  // Runs after each test of the fixture, also when an ASSERT ended it early, so a path cannot leak
  // into the next test.
  void TearDown() override { ::unsetenv("TOLV_MANAGED_PROBE_PATH"); }
  HostIsolationResult Run(const std::string& script) {
    ::setenv("TOLV_MANAGED_PROBE_PATH",
             (std::string(TOLV_ISOLATION_FIXTURES) + "/" + script).c_str(), 1);
    return ProbeHostIsolation(base::Context::Background());
  }
};

TEST_F(HostIsolationProbeTest, ThePrograms) {
  struct Case {
    std::string script, error;
    bool green;
  };
  const std::vector<Case> cases = {
      {"green.sh", "", true},
      {"five-of-six.sh", "宿主机隔离检查未全部通过 (5/6)", false},
      {"fails-with-error.sh", "防火墙规则缺失", false},
      {"fails-silently.sh", "宿主机 6 项硬隔离探针未通过", false},
      {"huge.sh", "宿主机隔离探针返回为空或过大", false},
      {"missing.sh", "宿主机 6 项硬隔离探针不可用", false},
  };
  for (const Case& c : cases) {
    HostIsolationResult r = Run(c.script);
    EXPECT_EQ(r.err.message(), c.error) << c.script;
    // The report carries the same text as the error, so a reader of either one sees the same
    // reason.
    EXPECT_EQ(r.report.error, c.error) << c.script;
    EXPECT_EQ(r.report.all_green, c.green) << c.script;
    // A time is stamped even when the program is missing or fails.
    EXPECT_FALSE(r.report.verified_at.empty()) << c.script;
  }
  HostIsolationResult green = Run("green.sh");
  EXPECT_EQ(green.report.verified_at, "2026-01-02T03:04:05Z");
  ASSERT_EQ(green.report.checks.size(), 6u);
  EXPECT_EQ(green.report.checks[3].id, "metadata");
  EXPECT_EQ(green.report.checks[3].name, "元数据地址");
  HostIsolationResult five = Run("five-of-six.sh");
  ASSERT_EQ(five.report.checks.size(), 6u);
  EXPECT_EQ(five.report.checks[5].status, "warn");
  EXPECT_EQ(five.report.checks[5].detail, "port 22 open");
}

TEST_F(HostIsolationProbeTest, AProgramPastTenSecondsIsStopped) {
  const auto t = std::chrono::steady_clock::now();
  HostIsolationResult r = Run("sleeps.sh");
  const auto took = std::chrono::steady_clock::now() - t;
  EXPECT_EQ(r.err.message(), "宿主机 6 项硬隔离探针未通过");
  EXPECT_FALSE(r.report.all_green);
  // The lower bound shows that the program was really waited for, and the upper one stays below
  // the 15 s it would take by itself.
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 14s) << "killed at 10 s, not left to its 15 s";
}

TEST_F(HostIsolationProbeTest, ABadPathRunsNothing) {
  for (const char* path : {"relative/probe.sh", "/tmp/a\nb", "/tmp/a\rb"}) {
    ::setenv("TOLV_MANAGED_PROBE_PATH", path, 1);
    base::Result<std::string> p = HostIsolationProbePath();
    ASSERT_FALSE(p) << path;
    EXPECT_EQ(p.error().message(), "宿主机隔离探针路径无效");
    // The empty runner leaves the configured path in use, and the clock passed here returns the
    // epoch, which makes the stamp predictable.
    HostIsolationResult r = ProbeHostIsolation(base::Context::Background(), {},
                                               [] { return std::chrono::system_clock::time_point{}; });
    EXPECT_EQ(r.err.message(), "宿主机隔离探针路径无效");
    EXPECT_EQ(r.report.verified_at, "1970-01-01T00:00:00Z") << "stamped by the clock given";
  }
  ::setenv("TOLV_MANAGED_PROBE_PATH", "  ", 1);
  // A path of blanks counts as unset and selects the default program.
  EXPECT_EQ(*HostIsolationProbePath(), kDefaultIsolationProbe);
}

TEST(HostIsolationRunnerTest, TheSlotReplacesTheProgram) {
  int calls = 0;
  // The relative path set below would be refused, so a successful result shows that a given runner
  // bypasses the path check.
  HostIsolationRunner runner = [&](const base::Context& ctx) {
    ++calls;
    EXPECT_TRUE(ctx.deadline().has_value()) << "the 10 s limit";
    return ProbeOutput{R"({"ok":true,"passed":6,"total":6})", {}};
  };
  ::setenv("TOLV_MANAGED_PROBE_PATH", "relative", 1);
  HostIsolationResult r = ProbeHostIsolation(base::Context::Background(), runner);
  ::unsetenv("TOLV_MANAGED_PROBE_PATH");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(r.report.all_green);
}

}  // namespace
}  // namespace tolv::network::safety
