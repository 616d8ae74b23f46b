/*
 * Runs real shell commands as background jobs, partly through the endpoint's run_command and
 * command_job tools and partly by calling Jobs directly. A start hands back a job name, and later
 * reads by that name wait for the job, stop it or fetch its output. Names count up from job-1
 * within one store, which is why the tests can write them out. The long waits end as soon as the
 * job does, so a passing run does not sit through them.
 */
#include "internal/tools/hosttools/jobs.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "internal/tools/hosttools/test_util.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "tests/fixtures/process_probe.h"

namespace tolv::tools::hosttools {
namespace {

using testing::ErrorText;
using testing::Value;
using std::chrono::seconds;

// The store hangs on the command, so a test can start jobs through c->jobs and meet the same jobs
// through the endpoint's tools.
std::shared_ptr<Command> WithJobs(testing::ApprovalLog& log) {
  auto c = std::make_shared<Command>();
  c->allow_any_dir = true;
  c->jobs = std::make_shared<Jobs>();
  log.Attach(*c);
  return c;
}

// The limit of 60 seconds is longer than the longest sleep (37.25) and the longest wait (50) used
// with it, so these jobs end by themselves or by a stop, not by timeout.
base::Result<CommandOutput> StartJob(Jobs& jobs, const std::string& command) {
  return jobs.Start(command, "", "/", "", {}, seconds(60));
}

// Runs at each request the endpoint serves, before the request's tool.
struct RequestHook : Plugin {
  std::function<void()> on_request;
  void Register(mcp::Server&) const override { on_request(); }
};

TEST(CommandJobs, StartReadAndWaitThroughTheEndpoint) {
  // The job runs until the gate file exists, which the request that waits
  // for it makes on its arrival: the job is running for the first read
  // however slow the calls are, and ends while the wait is under way.
  platform::testing::TempDir temp;
  ASSERT_TRUE(temp);
  const std::string gate = temp.Path("go");
  std::atomic<bool> open_at_next{false};
  auto hook = std::make_shared<RequestHook>();
  hook->on_request = [&] {
    // exchange clears the flag as it reads it, so one request makes the file. The temporary stream
    // closes at the end of the statement, before the request's tool runs.
    if (open_at_next.exchange(false)) std::ofstream(gate) << "go\n";
  };
  testing::ApprovalLog log;
  auto c = WithJobs(log);
  testing::Endpoint e(c, {hook});
  Value started =
      e.Tool("run_command",
             {{"command", "while [ ! -e '" + gate + "' ]; do sleep 0.05; done; echo done; exit 4"},
              {"background", true},
              {"dir", "/"}});
  // The whole object is compared, so an extra key would fail too. While running is true, exit_code
  // 0 says nothing about the outcome.
  EXPECT_EQ(started["structuredContent"], (Value{{"job", "job-1"}, {"running", true}, {"exit_code", 0}, {"output", ""}}));
  ASSERT_EQ(log.commands.size(), 1u);
  EXPECT_TRUE(log.commands[0].background);

  Value running = e.Tool("command_job", {{"job", "job-1"}});
  EXPECT_EQ(running["structuredContent"]["running"], true);

  auto begin = std::chrono::steady_clock::now();
  open_at_next = true;
  // The wait may last 600 seconds but must return within 5, which shows that it ends with the job
  // and not with its own limit.
  Value done = e.Tool("command_job", {{"job", "job-1"}, {"wait_seconds", 600}});
  EXPECT_LT(std::chrono::steady_clock::now() - begin, seconds(5));
  // "done" and its newline are 5 bytes, hence next_offset 5; reading on from 5 then gives an empty
  // output and the same offset. A finished job's reply has no running key.
  EXPECT_EQ(done["structuredContent"], (Value{{"job", "job-1"}, {"exit_code", 4}, {"output", "done\n"}, {"next_offset", 5}}));
  Value again = e.Tool("command_job", {{"job", "job-1"}, {"offset", 5}});
  EXPECT_EQ(again["structuredContent"], (Value{{"job", "job-1"}, {"exit_code", 4}, {"output", ""}, {"next_offset", 5}}));
  // Stopping a job that has already finished changes nothing: its own exit code 4 stays.
  Value stopped = e.Tool("command_job", {{"job", "job-1"}, {"stop", true}});
  EXPECT_EQ(stopped["structuredContent"]["exit_code"], 4);

  EXPECT_EQ(ErrorText(e.Tool("command_job", {{"job", "job-1"}, {"offset", -1}})), "offset must be non-negative");
  EXPECT_EQ(ErrorText(e.Tool("command_job", {{"job", "job-9"}})),
            "no background command \"job-9\"; finished ones are kept only for a while");
}

TEST(CommandJobs, RunningLimitAndPruning) {
  testing::ApprovalLog log;
  auto c = WithJobs(log);
  testing::Endpoint e(c);
  for (int i = 0; i < 8; i++) ASSERT_TRUE(StartJob(*c->jobs, "sleep 30"));
  size_t asked = log.asked();
  // The approval is asked before the limit is checked, so the refused ninth command still adds one
  // to the log.
  Value ninth = e.Tool("run_command", {{"command", "true"}, {"background", true}});
  EXPECT_EQ(ErrorText(ninth), "8 background commands are already running; wait for one or stop it");
  EXPECT_EQ(log.asked(), asked + 1);
  for (int i = 1; i <= 8; i++) {
    // The fields are job, stop, wait_seconds and offset. A stopped job reports exit code -1 and
    // does not count as timed out.
    auto out = c->jobs->Read(base::Context::Background(), {"job-" + std::to_string(i), true, 0, 0});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, -1);
    EXPECT_FALSE(out->timed_out);
  }

  Jobs store;
  for (int i = 0; i < 32; i++) {
    auto out = StartJob(store, "true");
    ASSERT_TRUE(out);
    // The wait makes sure the job has finished before the next start, since running jobs are not
    // dropped to make room.
    ASSERT_TRUE(store.Read(base::Context::Background(), {out->job, false, 50, 0}));
  }
  // 32 finished jobs are kept at this point. The 33rd start drops just the oldest, so job-1 is
  // gone while job-2 can still be read.
  auto next = StartJob(store, "true");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->job, "job-33");
  auto gone = store.Read(base::Context::Background(), {"job-1", false, 0, 0});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "no background command \"job-1\"; finished ones are kept only for a while");
  EXPECT_TRUE(store.Read(base::Context::Background(), {"job-2", false, 0, 0}));
}

TEST(CommandJobs, IncrementalReadsFromTheRing) {
  Jobs store;
  auto out = StartJob(store, "head -c 300000 /dev/zero | tr '\\0' x");
  ASSERT_TRUE(out);
  auto done = store.Read(base::Context::Background(), {out->job, false, 50, 0});
  ASSERT_TRUE(done);
  // Offset 0 gives the summary, which holds at most 65536 of the 300000 bytes and is therefore
  // truncated, yet next_offset counts them all.
  EXPECT_EQ(done->next_offset, 300000);
  EXPECT_TRUE(done->truncated);
  auto slice = store.Read(base::Context::Background(), {out->job, false, 0, 1});
  ASSERT_TRUE(slice);
  // The ring's oldest byte is at 300000 - 262144 = 37856. A read from offset 1 skips 37855 bytes,
  // returns 65536 and goes on at 37856 + 65536 = 103392.
  EXPECT_EQ(slice->skipped_bytes, 37855);
  EXPECT_EQ(slice->output.size(), 65536u);
  EXPECT_EQ(slice->next_offset, 103392);
  EXPECT_TRUE(slice->truncated);

  JobBuffer buf;
  buf.Write("hello");
  auto all = buf.ReadFrom(2, 0);
  EXPECT_EQ(all.text, "llo");
  EXPECT_EQ(all.next, 5);
  EXPECT_FALSE(all.truncated);
  // An offset past the end is no error: it gives no text and moves next back to the total of 5.
  auto past = buf.ReadFrom(9, 10);
  EXPECT_EQ(past.text, "");
  EXPECT_EQ(past.next, 5);
}

TEST(CommandJobs, StartErrorsAreReportedByRead) {
  Jobs store;
  auto out = store.Start("true", "zsh", "/", "", {{"PATH", "/x"}}, seconds(5));
  ASSERT_TRUE(out);
  // A folder that does not exist makes the start fail inside the job.
  auto bad = store.Start("true", "", "/nonexistent-folder-for-test", "", {}, seconds(5));
  // The start itself succeeds; the job keeps the failure, and Read returns it as its own error.
  ASSERT_TRUE(bad);
  auto read = store.Read(base::Context::Background(), {bad->job, false, 10, 0});
  ASSERT_FALSE(read);
  EXPECT_FALSE(read.error().message().empty());
}

TEST(CommandJobs, CloseEndsEveryGroup) {
  Jobs store;
  ASSERT_TRUE(StartJob(store, "sleep 37.25 & sleep 37.25; wait"));
  ASSERT_TRUE(StartJob(store, "sleep 37.25"));
  // The first job alone names the sleep in its shell and two children, so Close has to end whole
  // process groups and not just the shells.
  ASSERT_TRUE(e2e::Eventually([] { return e2e::ProcessesNaming("sleep 37.25").size() >= 3; }, std::chrono::seconds(5)));
  store.Close();
  EXPECT_TRUE(e2e::ProcessesNaming("sleep 37.25").empty());
  EXPECT_EQ(StartJob(store, "true").error().message(), "background commands have stopped");
  // Close ends the jobs but keeps their results, so they can still be read although new starts are
  // refused.
  auto kept = store.Read(base::Context::Background(), {"job-1", false, 0, 0});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->exit_code, -1);
}

}  // namespace
}  // namespace tolv::tools::hosttools
