// The programs that run in the guest, run here with python3: the journal
// collection program with a fake journalctl first on PATH, and the service
// log runner around small shell children.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/service/diagnostics/export.h"
#include "internal/foundation/eventlog/redact.h"
#include "internal/foundation/eventlog/redact_cases.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/zip/test_util.h"

namespace tolv::service::diagnostics {
namespace {

using platform::testing::ReadFile;
using platform::testing::TempDirTest;
using zip::testing::RunTool;
using zip::testing::ShellQuote;

class GuestProgramsTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_EQ(::mkdir(Path("bin").c_str(), 0700), 0);
    platform::testing::WriteFile(Path("runner.py"), GuestRunner(), 0600);
    platform::testing::WriteFile(Path("journal.sh"), GuestJournalProgram(), 0600);
  }

  // A fake journalctl: records its arguments, prints `tolv` lines (or fails
  // when FAIL_TOLV is set) and `services` lines (SERVICES_LINES of them).
  void FakeJournal() {
    platform::testing::WriteFile(Path("bin/journalctl"), R"(#!/bin/sh
printf '%s\n' "$*" >> "$RECORD"
case "$1" in
  --namespace=tolv)
    echo "tolv half line"
    if [ -n "$FAIL_TOLV" ]; then exit 1; fi
    echo "2026-01-01T00:00:00+0000 guest tolv[1]: old name line" ;;
  --namespace=services)
    i=0
    while [ $i -lt "${SERVICES_LINES:-1}" ]; do
      echo "2026-01-01T00:00:00+0000 guest svc[2]: services line $i"
      i=$((i+1))
    done ;;
esac
)",
                                 0700);
  }

  zip::testing::ToolResult Journal(const std::string& env) {
    return RunTool("env PATH=" + ShellQuote(Path("bin")) +
                   ":/usr/bin:/bin RECORD=" + ShellQuote(Path("record")) + " " + env + " bash " +
                   ShellQuote(Path("journal.sh")));
  }

  zip::testing::ToolResult Runner(const std::string& child) {
    return RunTool("python3 " + ShellQuote(Path("runner.py")) + " sh -c " + ShellQuote(child));
  }
};

TEST_F(GuestProgramsTest, JournalProgramCollectsBothNamespacesInOrder) {
  FakeJournal();
  EXPECT_TRUE(GuestJournalProgram().starts_with("python3 - <<'TOLV_DIAGNOSTIC_JOURNAL'\n"));
  EXPECT_TRUE(GuestJournalProgram().ends_with("\nTOLV_DIAGNOSTIC_JOURNAL\n"));

  auto r = Journal("");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "tolv half line\n"
            "2026-01-01T00:00:00+0000 guest tolv[1]: old name line\n"
            "2026-01-01T00:00:00+0000 guest svc[2]: services line 0\n");
  const std::string args = "--no-pager -o short-iso -n 150 --since 14 days ago\n";
  EXPECT_EQ(ReadFile(Path("record")), "--namespace=tolv " + args + "--namespace=services " + args);

  // A failing run is left out whole.
  r = Journal("FAIL_TOLV=1");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "2026-01-01T00:00:00+0000 guest svc[2]: services line 0\n");

  // Over 48 KiB: the last 49,152 bytes from the next line on.
  r = Journal("SERVICES_LINES=1500");
  ASSERT_EQ(r.status, 0);
  EXPECT_LE(r.out.size(), 49'152u);
  EXPECT_GT(r.out.size(), 49'152u - 80);
  EXPECT_TRUE(r.out.starts_with("2026-01-01T00:00:00+0000 guest svc[2]: services line "));
  EXPECT_TRUE(r.out.ends_with("services line 1499\n"));
}

// The runner gives every single-line case of the host's redaction table
// the host's answer (without trailing white space).
TEST_F(GuestProgramsTest, RunnerRedactsLikeTheHost) {
  std::string input;
  std::vector<std::string> want;
  std::vector<std::string> names;
  for (const eventlog::testing::Case& c : eventlog::testing::kRedactCases) {
    // One line each; lines that open a key block would swallow the lines
    // after them, which the next test covers.
    if (c.in.find('\n') != std::string::npos || c.in.find('\r') != std::string::npos ||
        c.in.find("-----") != std::string::npos) {
      continue;
    }
    input += c.in + "\n";
    std::string w = eventlog::Redact(c.in);
    while (!w.empty() && (w.back() == ' ' || w.back() == '\t')) w.pop_back();
    want.push_back(w);
    names.push_back(c.name);
  }
  ASSERT_GT(want.size(), 50u);
  platform::testing::WriteFile(Path("cases.txt"), input, 0600);
  auto r = Runner("cat " + ShellQuote(Path("cases.txt")));
  ASSERT_EQ(r.status, 0);
  std::vector<std::string> got;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t lf = r.out.find('\n', pos);
    got.push_back(r.out.substr(pos, lf - pos));
    pos = lf + 1;
  }
  ASSERT_EQ(got.size(), want.size()) << r.out;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << names[i];
}

TEST_F(GuestProgramsTest, RunnerDropsKeyBlocksAndOversizedLines) {
  struct Case {
    const char* name;
    std::string child;
    std::string want;
  };
  const Case cases[] = {
      {"key block",
       "printf 'start\\n-----BEGIN OPENSSH PRIVATE KEY-----\\nb3BlbnNzaC1rZXk\\n"
       "-----END OPENSSH PRIVATE KEY-----\\nafter  \\n'",
       "start\nafter\n"},
      {"oversized line",
       "head -c 30000 /dev/zero | tr '\\0' a; printf '\\nnext\\n'; head -c 25000 /dev/zero | tr "
       "'\\0' b",
       "[oversized output line omitted]\nnext\n[oversized output line omitted]\n"},
      {"longest line kept", "head -c 24575 /dev/zero | tr '\\0' x; echo",
       std::string(24'575, 'x') + "\n"},
      {"one byte more is oversized", "head -c 24576 /dev/zero | tr '\\0' x; echo",
       "[oversized output line omitted]\n"},
      {"stderr joined and partial last line", "echo out; echo err >&2; printf 'tail 10.0.0.1'",
       "out\nerr\ntail [ip]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Runner(c.child);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.want);
  }
}

TEST_F(GuestProgramsTest, RunnerExitCodesAndStopSignal) {
  EXPECT_EQ(Runner("exit 3").status, 3);
  EXPECT_EQ(Runner("kill -KILL $$").status, 137);
  auto missing = RunTool("python3 " + ShellQuote(Path("runner.py")) + " /nonexistent/program");
  EXPECT_EQ(missing.status, 127);
  EXPECT_EQ(missing.out,
            "service-log: cannot start the service: No such file or directory: /nonexistent/program\n");
  auto nothing = RunTool("python3 " + ShellQuote(Path("runner.py")));
  EXPECT_EQ(nothing.status, 127);
  EXPECT_NE(nothing.out.find("cannot start the service"), std::string::npos) << nothing.out;

  // SIGTERM to the runner reaches the child, whose end by that signal is a
  // clean stop. The child prints its pid's line first so the signal is
  // sent only once it runs.
  const std::string script =
      "python3 " + ShellQuote(Path("runner.py")) +
      " sh -c 'echo started; trap \"echo stopping; exit 143\" TERM; while :; do sleep 0.05; done' "
      "> " +
      ShellQuote(Path("out")) +
      " & runner=$!; "
      "for i in $(seq 200); do grep -q started " +
      ShellQuote(Path("out")) +
      " 2>/dev/null && break; sleep 0.05; done; kill -TERM $runner; wait $runner";
  auto r = RunTool("bash -c " + ShellQuote(script));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(Path("out")), "started\nstopping\n");

  // A child killed by the forwarded signal itself also counts as stopped.
  const std::string plain = "python3 " + ShellQuote(Path("runner.py")) +
                            " sh -c 'echo started; exec sleep 30' > " + ShellQuote(Path("out2")) +
                            " & runner=$!; for i in $(seq 200); do grep -q started " +
                            ShellQuote(Path("out2")) +
                            " 2>/dev/null && break; sleep 0.05; done; kill -TERM $runner; "
                            "wait $runner";
  EXPECT_EQ(RunTool("bash -c " + ShellQuote(plain)).status, 0);
}

TEST_F(GuestProgramsTest, RunnerGivesTheServiceOnlyItsStandardDescriptors) {
  // Descriptors the runner itself got (here 7, open on a file) or made (its
  // pipes) do not reach the service.
  auto r = RunTool("exec 7<" + ShellQuote(Path("runner.py")) + "; python3 " +
                   ShellQuote(Path("runner.py")) + " sh -c 'ls /proc/$$/fd'");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0\n1\n2\n");
}

TEST_F(GuestProgramsTest, RunnerHandsItsInputToTheService) {
  // A socket unit's listener (or any input) reaches the service unchanged.
  auto r = RunTool("printf 'from the unit\\n' | python3 " + ShellQuote(Path("runner.py")) +
                   " sh -c 'read line; echo \"got $line\"'");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "got from the unit\n");
}

}  // namespace
}  // namespace tolv::service::diagnostics
