// The setup progress of a running job: progress lines written into a job
// execution go through the environment's parser into the job's record.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/sync.h"
#include "internal/guest/environment/setup_progress.h"
#include "internal/foundation/jobs/manager.h"
#include "internal/foundation/jobs/test_util.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::guest::environment {
namespace {

using namespace std::chrono_literals;
using jobs::Manager;

// The job manager's fixture with the environment's progress parser.
class JobsTest : public jobs::testing::ManagerTest {
 protected:
  Manager::Options Options() {
    Manager::Options o = ManagerTest::Options();
    o.parse_progress = ParseSetupProgress;
    return o;
  }
};

TEST_F(JobsTest, ProgressLinesSetTheProgressAndTheSpeed) {
  Manager m(Options());
  base::Signal finish;
  auto started = m.Submit(Request("start", [&] {
    finish.wait();
    return base::Error();
  }));
  ASSERT_TRUE(started);
  auto exec = WaitActive(m, started->id);
  ASSERT_TRUE(exec);
  auto progress = [&] { return m.Snapshot().setup_progress; };

  // Before the environment code sets a first progress, lines are not taken.
  exec->Write("TOLV_IMAGE_BYTES 1 2\n");
  EXPECT_FALSE(progress());

  SetupProgress first;
  first.phase = "image";
  first.label = "正在下载 Debian 13 镜像";
  first.received = 0;
  first.total = 1000;
  first.system = "debian-13";
  environment::SetSetupProgress(*exec, first);
  ASSERT_TRUE(progress());

  Tick(1s);
  exec->Write("TOLV_IMAGE_BYTES 500 1000\n");
  ASSERT_TRUE(progress());
  EXPECT_EQ(progress()->received, 500);
  EXPECT_EQ(progress()->system, "debian-13");  // filled from the current one
  EXPECT_DOUBLE_EQ(progress()->bytes_per_second, 500);

  Tick(30ms);  // too close: the earlier speed stays
  exec->Write("TOLV_IMAGE_BYTES 900 1000\n");
  EXPECT_EQ(progress()->received, 900);
  EXPECT_DOUBLE_EQ(progress()->bytes_per_second, 500);

  Tick(500ms);
  exec->Write("TOLV_IMAGE_BYTES 1000 1000\n");
  EXPECT_DOUBLE_EQ(progress()->bytes_per_second, 200);

  struct NoSpeed {
    std::string line;
  };
  for (const NoSpeed& c : std::vector<NoSpeed>{
           {"TOLV_IMAGE_BYTES 1500 2000"},                   // another total
           {"TOLV_IMAGE_BYTES 100 2000"},                    // fewer bytes than before
           {"TOLV_GUEST_BYTES debian-13 download 10 2000"},  // another label
           {"TOLV_GUEST_BYTES debian-13 verify 20 2000"},    // verifying
           {"TOLV_GUEST_BYTES debian-13 verify 30 2000"},    // same label, still verifying
       }) {
    Tick(1s);
    exec->Write(c.line + "\n");
    ASSERT_TRUE(progress()) << c.line;
    EXPECT_EQ(progress()->bytes_per_second, 0) << c.line;
  }

  // Parsed lines that are not "TOLV_" lines stay in the job log.
  exec->Write("Installing mise...\n");
  EXPECT_EQ(progress()->label, "正在安装 mise");
  exec->Write("plain output\n");
  EXPECT_EQ(progress()->label, "正在安装 mise");

  // A child's output arrives the same way.
  proc::Command cmd;
  cmd.name = "/bin/sh";
  cmd.args = {"-c", "echo from child; echo TOLV_TOOL_BYTES gh.deb 0; echo problem >&2"};
  EXPECT_FALSE(exec->Run(cmd));
  EXPECT_EQ(progress()->label, "正在下载 GitHub CLI");
  EXPECT_EQ(progress()->received, 0);

  finish.notify();
  jobs::Job j = WaitFinished(m);
  EXPECT_EQ(j.log, "TOLV_IMAGE_BYTES 1 2\nInstalling mise...\nplain output\nfrom child\nproblem\n");
  m.Close();

  // Progress of an execution that is no longer the current job changes
  // nothing.
  environment::SetSetupProgress(*exec, std::nullopt);
  EXPECT_TRUE(m.Snapshot().setup_progress);
}

}  // namespace
}  // namespace tolv::guest::environment
