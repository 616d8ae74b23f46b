// The stand-in guest fixture as the full-mode tests use it: `up` leaves a
// detached keeper running sshd and a running record naming it, the guest is
// reachable with the written ssh.config through the service's own SSH
// program and environment, `--hold` waits for the stop marker, the end of
// the job that ran `up` leaves the guest running, and `down` leaves no
// process and no record.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/context.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/ssh/openssh.h"
#include "internal/foundation/web/socket.h"
#include "tests/fixtures/process_probe.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;
using e2e::Exists;
using e2e::ModeOf;
using e2e::ProcessesNaming;
using e2e::ReadAll;
using nlohmann::ordered_json;

constexpr char kJobID[] = "0123456789ab";
constexpr char kReady[] = "stand-in guest ready (owner admin@example.com)";

struct StandinOutcome {
  int code = -1;
  std::string out, err;
};

class StandinGuestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_) << "cannot make a temporary directory";
    root_ = temp_.path();
    instance_ = root_ + "/cfg/state/vuvu/standin";
  }
  void TearDown() override {
    // Whatever a failed test left: the guest goes down with the fixture.
    (void)Run({"down", instance_});
    EXPECT_TRUE(ProcessesNaming(instance_).empty());
    (void)temp_.Remove();
  }

  proc::Command Command(std::vector<std::string> args) const {
    proc::Command cmd;
    cmd.name = TOLV_STANDIN_GUEST_PATH;
    cmd.args = std::move(args);
    cmd.env = {std::string("TOLV_JOB_ID=") + kJobID};
    return cmd;
  }

  // Runs the fixture to its end. The output is read to its end as well, so
  // a keeper that kept the pipes would make this time out.
  StandinOutcome Run(std::vector<std::string> args) const {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
    auto out = proc::Run(ctx, Command(std::move(args)));
    cancel();
    StandinOutcome o;
    if (out) {
      o.code = 0;
      o.out = out->out;
      o.err = out->err;
    } else if (auto* e = base::As<proc::ExitError>(out.error())) {
      o.code = e->status().code;
      o.err = e->stderr_tail();
    } else {
      o.err = out.error().message();
    }
    return o;
  }

  ordered_json Record() const {
    return ordered_json::parse(ReadAll(instance_ + "/tolv-running.json"), nullptr, false);
  }

  // ssh -F ssh.config vuvu-<instance> <command>, as the service runs it,
  // into the guest of this test's instance folder or of another.
  StandinOutcome Ssh(const std::string& command, std::string instance = "") const {
    if (instance.empty()) instance = instance_;
    proc::Command cmd;
    cmd.name = ssh::SshExecutable();
    cmd.env_mode = proc::EnvMode::Replace;
    cmd.env = ssh::SshEnvironment(cmd.name);
    cmd.args = {"-F", instance + "/ssh.config", "vuvu-" + platform::BaseOf(instance), command};
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    auto out = proc::Run(ctx, std::move(cmd));
    cancel();
    StandinOutcome o;
    if (out) {
      o.code = 0;
      o.out = out->out;
    } else {
      o.code = 1;
      o.err = out.error().message();
      if (auto* e = base::As<proc::ExitError>(out.error())) o.err += ": " + e->stderr_tail();
    }
    return o;
  }

  platform::testing::TempDir temp_{"tolv-standin"};
  std::string root_, instance_;
};

TEST_F(StandinGuestTest, UpThenSshThenDown) {
  auto up = Run({"up", instance_});
  ASSERT_EQ(up.code, 0) << up.err;
  EXPECT_EQ(up.out,
            "TOLV_IMAGE_BYTES 0 67108864\n"
            "TOLV_IMAGE_BYTES 33554432 67108864\n"
            "TOLV_IMAGE_BYTES 67108864 67108864\n" +
                std::string(kReady) + "\n");

  // The running record: compact, in its key order, naming a live keeper by
  // its creation time, with the job of the environment that ran up.
  const std::string raw = ReadAll(instance_ + "/tolv-running.json");
  EXPECT_EQ(raw.find_first_of(" \n"), std::string::npos) << raw;
  auto rec = Record();
  ASSERT_TRUE(rec.is_object()) << raw;
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "started", "fingerprint", "job_id"}));
  const int keeper = rec["pid"];
  EXPECT_TRUE(platform::ProcessAlive(keeper));
  auto started = platform::ProcessStarted(keeper);
  ASSERT_TRUE(started);
  EXPECT_EQ(rec["started"], *started);
  EXPECT_EQ(rec["fingerprint"], "standin");
  EXPECT_EQ(rec["job_id"], kJobID);
  // A session of its own, so that the job's group kill misses it.
  EXPECT_EQ(::getsid(keeper), keeper);
  EXPECT_NE(::getsid(keeper), ::getsid(0));

  for (const char* f : {"host_ed25519", "user_ed25519", "tolv-running.json", "ssh.config"})
    EXPECT_EQ(ModeOf(instance_ + "/" + f), 0600u) << f;
  const std::string config = ReadAll(instance_ + "/ssh.config");
  for (const char* line : {"Host vuvu-standin\n", "StrictHostKeyChecking yes\n", "BatchMode yes\n"})
    EXPECT_NE(config.find(line), std::string::npos) << line;

  auto host = Ssh("hostname");
  ASSERT_EQ(host.code, 0) << host.err;
  if (::geteuid() == 0) {
    EXPECT_EQ(host.out, "tolv-guest\n") << "the guest has its own host name";
    char mine[256] = {};
    ::gethostname(mine, sizeof mine - 1);
    EXPECT_NE(std::string(mine), "tolv-guest") << "and the host keeps its own";
    // Nor does it run the host user's shell start-up file.
    auto rc = Ssh("cat ~/.bashrc 2>/dev/null | wc -c");
    ASSERT_EQ(rc.code, 0) << rc.err;
    EXPECT_EQ(rc.out, "0\n");
  }
  // The guest's service journal answers every reading with one line that
  // names its arguments.
  auto journal = Ssh("journalctl --namespace=services -n 150");
  ASSERT_EQ(journal.code, 0) << journal.err;
  EXPECT_TRUE(journal.out.ends_with(" service-log[1]: journal read --namespace=services -n 150\n"))
      << journal.out;

  auto again = Run({"up", instance_});
  EXPECT_EQ(again.code, 1) << "one guest per instance folder";

  auto down = Run({"down", instance_});
  ASSERT_EQ(down.code, 0) << down.err;
  EXPECT_FALSE(platform::ProcessAlive(keeper));
  EXPECT_FALSE(Exists(instance_ + "/tolv-running.json"));
  EXPECT_TRUE(ProcessesNaming(instance_).empty());
  EXPECT_NE(Ssh("true").code, 0);

  // Down again, with nothing running, is fine.
  EXPECT_EQ(Run({"down", instance_}).code, 0);
}

// As root each guest has a network of its own with its loopback up, and
// /usr/local of its own: two guests bind the same loopback port, neither
// reaches the other's nor the test machine's listeners, and what a guest
// writes under /usr/local stays in its instance folder.
TEST_F(StandinGuestTest, EachGuestHasItsOwnNetworkAndUsrLocal) {
  if (::geteuid() != 0) GTEST_SKIP() << "the private guest needs root (namespaces of its own)";
  const std::string other = root_ + "/cfg/state/vuvu/other";
  ASSERT_EQ(Run({"up", instance_}).code, 0);
  auto up = Run({"up", other});
  ASSERT_EQ(up.code, 0) << up.err;
  base::ScopeExit other_down([&] { (void)Run({"down", other}); });
  auto in_other = [&](const std::string& command) {
    StandinOutcome o = Ssh(command, other);
    return o.code == 0 ? o.out : "<failed: " + o.err + ">";
  };

  // A listener on the test machine's loopback, which no guest sees.
  auto host_listener = web::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(host_listener) << host_listener.error().message();
  const int host_port = (*host_listener)->port();

  // Connects to 127.0.0.1:port from the guest: "open" or "refused".
  const std::string probe =
      "python3 -c 'import socket,sys\n"
      "try:\n"
      "    socket.create_connection((\"127.0.0.1\", int(sys.argv[1])), 5); print(\"open\")\n"
      "except OSError: print(\"refused\")' ";
  // A listener on the guest's 127.0.0.1:18961 that lives for 30 s, and the
  // guest's own connection to it over its loopback.
  const std::string listen =
      "nohup python3 -c 'import socket,time\n"
      "s=socket.socket(); s.bind((\"127.0.0.1\", 18961)); s.listen(); time.sleep(30)' "
      ">/dev/null 2>&1 </dev/null & sleep 0.5; ";
  auto mine = Ssh(listen + probe + "18961");
  ASSERT_EQ(mine.code, 0) << mine.err;
  EXPECT_EQ(mine.out, "open\n") << "the guest reaches its own loopback";
  EXPECT_EQ(in_other(probe + "18961"), "refused\n") << "nor another guest's";
  EXPECT_EQ(in_other(listen + probe + "18961"), "open\n") << "which binds the same port";
  auto host = Ssh(probe + std::to_string(host_port));
  EXPECT_EQ(host.out, "refused\n") << "the test machine's loopback is not the guest's";

  const std::string name = "standin-" + platform::BaseOf(root_);
  auto wrote = Ssh("mkdir -p /usr/local/libexec && echo guest >/usr/local/libexec/" + name +
                   " && cat /usr/local/libexec/" + name);
  ASSERT_EQ(wrote.code, 0) << wrote.err;
  EXPECT_EQ(wrote.out, "guest\n");
  EXPECT_FALSE(Exists("/usr/local/libexec/" + name))
      << "the test machine's /usr/local is untouched";
  EXPECT_EQ(ReadAll(instance_ + "/overlay/_usr_local/upper/libexec/" + name), "guest\n");
  EXPECT_EQ(in_other("cat /usr/local/libexec/" + name + " 2>/dev/null || echo none"), "none\n");
}

TEST_F(StandinGuestTest, HoldWaitsForItsStopMarker) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::string out;
  };
  auto shared = std::make_shared<Shared>();
  auto start_held = [&](const base::Context& ctx) {
    auto cmd = Command({"up", instance_, "--hold"});
    cmd.out = proc::Sink::To([shared](std::string_view d) {
      std::lock_guard l(shared->mu);
      shared->out.append(d);
      shared->cv.notify_all();
    });
    return proc::Start(ctx, std::move(cmd));
  };
  auto wait_ready = [&] {
    std::unique_lock l(shared->mu);
    return shared->cv.wait_for(l, 60s,
                               [&] { return shared->out.find(kReady) != std::string::npos; });
  };

  // The end of the job (its context kills the process group) ends the held
  // up and leaves the guest running.
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto held = start_held(ctx);
    ASSERT_TRUE(held) << held.error().message();
    ASSERT_TRUE(wait_ready()) << shared->out;
    EXPECT_FALSE((*held)->exited()) << "it holds";
    cancel();
    (void)(*held)->Wait();
    EXPECT_FALSE((*held)->status().success());
    const int keeper = Record()["pid"];
    EXPECT_TRUE(platform::ProcessAlive(keeper));
    auto reach = Ssh("true");
    EXPECT_EQ(reach.code, 0) << reach.err;
    ASSERT_EQ(Run({"down", instance_}).code, 0);
  }

  // The stop marker of its job ends it with success.
  {
    shared->out.clear();
    auto held = start_held(base::Context::Background());
    ASSERT_TRUE(held) << held.error().message();
    ASSERT_TRUE(wait_ready()) << shared->out;
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE((*held)->exited());
    const std::string stopped = root_ + "/cfg/stopped-jobs";
    ASSERT_EQ(::mkdir(stopped.c_str(), 0700), 0);
    std::ofstream(stopped + "/" + kJobID).close();
    EXPECT_FALSE((*held)->WaitFor(30s));
    EXPECT_TRUE((*held)->status().success());
  }
}

}  // namespace
}  // namespace tolv
