// Serve run inside the test process: start-up, the control record, a second
// service refused, shutdown by signal and by hand-over, and the refusals of
// starts this build does not run.
#include "internal/service/workbench/serve.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/hosts/controller/control_files.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/records/private.h"
#include "internal/foundation/version/version.h"
#include "internal/foundation/web/mux.h"  // Server's members need it complete
#include "internal/foundation/web/test_client.h"

namespace tolv::service::workbench {
namespace {

class ServeTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    opts_.config_path = dir_ + "/cfg/config.json";
    profile_ = dir_ + "/cfg";
  }
  void TearDown() override {
    // A service left running by a failed test is stopped, not waited for
    // forever.
    if (served_.valid() && served_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ::kill(::getpid(), SIGTERM);
      served_.wait();
    }
    eventlog::ClearDefault();
    TempDirTest::TearDown();
  }

  std::future<base::Error>& Start() {
    served_ = std::async(std::launch::async, [this] { return Serve(opts_); });
    return served_;
  }

  // Waits until the service answers GET /healthz (serving has begun, so the
  // signal handlers are in place) and gives its control record.
  std::optional<hosts::controller::ControlFile> WaitServing(std::future<base::Error>& served) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
      if (served.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
      hosts::controller::ControlFile f;
      if (!records::ReadPrivate(profile_ + "/control.json", f, 1 << 16)) {
        web::testing::RawClient c(f.port, 5);
        // The Host of the service's own origin (localhost, or 127.0.0.1
        // for a managed start).
        const std::string host = f.origin.substr(f.origin.find("://") + 3);
        auto reply =
            c.RoundTrip("GET /healthz HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
        if (reply && reply->status == 200) return f;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  bool ControlExists() const {
    struct stat st {};
    return ::lstat((profile_ + "/control.json").c_str(), &st) == 0;
  }

  std::vector<eventlog::Event> ControllerEvents() const {
    auto events = eventlog::Store::New(profile_ + "/logs")
                      .EventsSince(std::chrono::system_clock::time_point{}, "controller");
    return events ? *events : std::vector<eventlog::Event>{};
  }

  std::string profile_;
  ServeOptions opts_;
  std::future<base::Error> served_;
};

TEST_F(ServeTest, PublishesTheControlRecordAndStopsOnTermination) {
  auto& served = Start();
  auto control = WaitServing(served);
  ASSERT_TRUE(control);
  EXPECT_EQ(control->origin, "http://localhost:" + std::to_string(control->port));
  EXPECT_EQ(control->token.size(), 64u);
  EXPECT_EQ(control->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(control->pid, ::getpid());
  EXPECT_EQ(control->controller.pid, ::getpid());
  EXPECT_EQ(control->controller.protocol, 1);
  EXPECT_FALSE(platform::CheckPrivateFile(profile_ + "/control.json"));
  auto busy = hosts::controller::ControllerLockStatus(profile_);
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy);

  // A second service on the same directory gives up after about 2 s and
  // leaves the first one's record alone.
  const auto start = std::chrono::steady_clock::now();
  base::Error second = Serve(opts_);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  EXPECT_EQ(second.message(), "此配置已有工作台服务正在运行");
  hosts::controller::ControlFile still;
  ASSERT_FALSE(records::ReadPrivate(profile_ + "/control.json", still, 1 << 16));
  EXPECT_EQ(still.token, control->token);
  eventlog::SetDefault(eventlog::Store::New(profile_ + "/logs"));

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(served.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(served.get());
  EXPECT_FALSE(ControlExists());
  auto free = hosts::controller::ControllerLockStatus(profile_);
  ASSERT_TRUE(free);
  EXPECT_TRUE(*free);
  auto events = ControllerEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().message, "service stopped");
  EXPECT_EQ(events.front().message, "service starting");
}

TEST_F(ServeTest, StopsAfterAHandOver) {
  auto& served = Start();
  auto control = WaitServing(served);
  ASSERT_TRUE(control);
  const std::string body = R"({"token":")" + control->token + "\"}";
  web::testing::RawClient c(control->port, 10);
  auto reply = c.RoundTrip(
      "POST /api/handoff HTTP/1.1\r\nHost: localhost:" + std::to_string(control->port) +
      "\r\nOrigin: " + control->origin + "\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{\"stopping\":true}\n");
  ASSERT_EQ(served.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(served.get());
  EXPECT_FALSE(ControlExists());
}

// Temporary records that writers killed in mid-write left behind hold the
// controller token: a start removes those of dead writers and keeps those of
// live ones. The build digest is the one of the running program.
TEST_F(ServeTest, StartRemovesTemporaryRecordsOfDeadWriters) {
  ASSERT_FALSE(platform::EnsurePrivateDir(profile_));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto child_start = platform::ProcessStartToken(child);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  ASSERT_TRUE(child_start);
  auto self_start = platform::ProcessStartToken(::getpid());
  ASSERT_TRUE(self_start);
  const std::string dead = profile_ + "/.tolv-write-" + std::to_string(child) + "-" +
                           std::to_string(*child_start) + "-7";
  const std::string live = profile_ + "/.tolv-write-" + std::to_string(::getpid()) + "-" +
                           std::to_string(*self_start) + "-7";
  const std::string legacy = profile_ + "/.tolv-write-12345";
  for (const std::string& path : {dead, live, legacy}) {
    ASSERT_FALSE(platform::CreatePrivateFile(path, "{\"token\": \"secret\"}\n"));
  }
  struct timespec old[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 120, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, legacy.c_str(), old, 0), 0);

  auto& served = Start();
  auto control = WaitServing(served);
  ASSERT_TRUE(control);
  struct stat st {};
  EXPECT_NE(::lstat(dead.c_str(), &st), 0);
  EXPECT_NE(::lstat(legacy.c_str(), &st), 0);
  EXPECT_EQ(::lstat(live.c_str(), &st), 0);
  auto digest = version::BuildDigest();
  ASSERT_TRUE(digest);
  EXPECT_EQ(control->controller.build, *digest);

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(served.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(served.get());
}

// The control record's build is the digest of the build id that the linker
// wrote into the program, what a launcher reads from the same executable
// file; the start reads no byte of the executable for it (a hash of the
// whole file took most of a start with a fresh cache), and writes no cache.
TEST_F(ServeTest, TheRecordsBuildComesFromTheBuildNotFromHashingTheProgram) {
  platform::testing::ScopedEnv cache("XDG_CACHE_HOME", dir_ + "/cache");
  auto& served = Start();
  auto control = WaitServing(served);
  ASSERT_TRUE(control);
  auto launcher_view = version::ExecutableDigest("/proc/self/exe");
  ASSERT_TRUE(launcher_view) << launcher_view.error().message();
  EXPECT_EQ(control->controller.build, *launcher_view);
  auto whole_file = version::FileDigest("/proc/self/exe");
  ASSERT_TRUE(whole_file);
  EXPECT_NE(control->controller.build, *whole_file);
  struct stat st {};
  EXPECT_NE(::lstat((dir_ + "/cache/tolv").c_str(), &st), 0);

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(served.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(served.get());
}

TEST_F(ServeTest, ManagedStartRefusesABadRecordBeforeAnyReadyLine) {
  bool wrote = false;
  ManagedServeOptions managed;
  managed.ready = [&wrote](const ManagedServeReady&) {
    wrote = true;
    return base::Error{};
  };
  managed.tunnel.embed_origins = {"https://a.example/path"};
  managed.tunnel.passphrase = "secret";
  base::Error err = Serve(opts_, managed);
  EXPECT_EQ(err.message(), "无效的嵌入源站: \"https://a.example/path\"");
  EXPECT_TRUE(managed.tunnel.passphrase.empty());
  EXPECT_FALSE(wrote);
  EXPECT_FALSE(ControlExists());
  auto free = hosts::controller::ControllerLockStatus(profile_);
  ASSERT_TRUE(free);
  EXPECT_TRUE(*free);
}

TEST_F(ServeTest, ManagedStartWritesOneReadyLineWhileConnecting) {
  // The connection attempt stays "connecting" until the service stops.
  std::promise<std::string> passphrase;
  opts_.connect =
      [&passphrase](
          const base::Context& ctx, bool deploy, std::span<const unsigned char> pass,
          const hosts::remote::PhaseFunc&,
          const hosts::remote::HostProfile& profile) -> base::Result<std::shared_ptr<hosts::remote::Session>> {
    EXPECT_FALSE(deploy);
    EXPECT_EQ(profile.host, "h.example");
    passphrase.set_value(std::string(pass.begin(), pass.end()));
    ctx.wait();
    return base::Fail(base::ErrCanceled());
  };
  std::vector<ManagedServeReady> lines;
  std::mutex mu;
  ManagedServeOptions managed;
  managed.ready = [&](const ManagedServeReady& r) {
    std::lock_guard l(mu);
    lines.push_back(r);
    return base::Error{};
  };
  managed.tunnel.host = "h.example";
  managed.tunnel.user = "u";
  managed.tunnel.passphrase = "secret";
  managed.tunnel.embed_origins = {"https://a.example/"};
  served_ = std::async(std::launch::async, [this, &managed] { return Serve(opts_, managed); });
  auto control = WaitServing(served_);
  ASSERT_TRUE(control);
  {
    std::lock_guard l(mu);
    ASSERT_EQ(lines.size(), 1u);
    const ManagedServeReady& r = lines[0];
    const std::string prefix = "http://127.0.0.1:" + std::to_string(control->port) + "/?launch=";
    ASSERT_EQ(r.url.rfind(prefix, 0), 0u) << r.url;
    EXPECT_EQ(r.url.find('#'), prefix.size() + 8) << r.url;
    EXPECT_GT(r.url.size(), prefix.size() + 9);
    EXPECT_EQ(r.port, control->port);
    EXPECT_EQ(r.pid, ::getpid());
    EXPECT_EQ(r.connection_id.size(), 36u);
  }
  auto got = passphrase.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), "secret");
  ::kill(::getpid(), SIGTERM);
  ASSERT_EQ(served_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(served_.get());
  EXPECT_TRUE(managed.tunnel.passphrase.empty());
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(ServeTest, RelativeConfigurationIsRefused) {
  ServeOptions relative = opts_;
  relative.config_path = "cfg/config.json";
  EXPECT_FALSE(Serve(relative).message().empty());
  EXPECT_FALSE(ControlExists());
  struct stat st {};
  EXPECT_NE(::stat(profile_.c_str(), &st), 0);  // nothing was made
}

TEST(ManagedServeReadyTest, LineFormat) {
  ManagedServeReady r;
  r.url = "http://127.0.0.1:1/?launch=abcdefgh#t";
  r.port = 1;
  r.pid = 2;
  EXPECT_EQ(*json::Encode(r),
            R"({"status":"ready","url":"http://127.0.0.1:1/?launch=abcdefgh#t","port":1,"pid":2})");
  r.connection_id = "c";
  EXPECT_EQ(*json::Encode(r), R"({"status":"ready","url":"http://127.0.0.1:1/?launch=abcdefgh#t",)"
                              R"("port":1,"pid":2,"connection_id":"c"})");
}

}  // namespace
}  // namespace tolv::service::workbench
