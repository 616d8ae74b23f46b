#include "internal/service/workbench/fullmode.h"

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/sync.h"
#include "internal/foundation/serviceapi/service.h"
#include "internal/service/assembly/assembly.h"
#include "internal/guest/environment/settings.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/hosts/remote/instance.h"
#include "internal/foundation/usererror/usererror.h"
#include "internal/service/workbench/monitors.h"
#include "internal/service/workbench/neighbours.h"
#include "internal/service/workbench/server.h"
#include "tests/fixtures/recording_neighbours/recording_neighbours.h"
#include "tests/fixtures/recording_neighbours/trace_order.h"

namespace tolv::service::workbench {
namespace {

using platform::testing::Exists;
using platform::testing::ModeOf;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

// A Server of a temporary configuration directory with recording
// neighbours, and the clean-up steps that start-up registers.
class FullModeTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    profile_ = dir_ + "/cfg";
    ASSERT_FALSE(platform::EnsurePrivateDir(profile_));
    options_ = std::make_shared<tolv::testing::RecordingOptions>();
    options_->trace = [this](const std::string& name) {
      std::lock_guard l(mu_);
      trace_.push_back(name);
    };
    options_->fails = [this](const std::string& name) { return failing_.contains(name); };
  }
  void TearDown() override {
    RunCleanup();
    TempDirTest::TearDown();
  }

  // Makes the server and runs the full-mode start-up steps.
  base::Error Start() {
    server_ = std::make_unique<Server>();
    server_->profile = profile_;
    server_->config_path = profile_ + "/config.json";
    server_->neighbours = tolv::testing::RecordingNeighbours(options_);
    server_->installs = installs_;
    PushCleanup push = [this](std::function<void()> f) { cleanup_.Push(std::move(f)); };
    if (base::Error err = StartFullMode(*server_, push, &close_err_)) return err;
    if (base::Error err = server_->BuildRoutes()) return err;
    return FinishFullStart(*server_, push);
  }
  void RunCleanup() { cleanup_.Run(); }
  std::vector<std::string> TakeTrace() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    // The preflight sweep runs on its own task: it is checked apart.
    for (std::string& t : trace_)
      if (t != "SweepPreflight") out.push_back(std::move(t));
    trace_.clear();
    return out;
  }

  std::string profile_;
  std::shared_ptr<tolv::testing::RecordingOptions> options_;
  std::set<std::string> failing_;
  std::mutex mu_;
  std::vector<std::string> trace_;
  std::unique_ptr<Server> server_;
  std::vector<serviceapi::Install> installs_;  // empty: the core's own routes alone
  base::CleanupStack cleanup_;
  base::Error close_err_;
};

TEST_F(FullModeTest, StartUpAndCleanUpRunInTheirOrder) {
  // The core's own routes and the terminals, whose close step closes the
  // neighbours' terminals.
  for (serviceapi::Install line : assembly::Installs())
    if (line.install == nullptr || std::string_view(line.area) == "terminals") installs_.push_back(line);
  ASSERT_FALSE(Start());
  EXPECT_EQ(TakeTrace(), tolv::testing::StartUpTrace());

  RunCleanup();
  EXPECT_FALSE(close_err_);
  EXPECT_EQ(TakeTrace(), tolv::testing::CloseTrace());

  // The instance id was made, private, and the default configuration
  // written privately because it was missing.
  auto id = hosts::remote::ReadRemoteInstance(profile_);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(server_->instance_id, *id);
  EXPECT_EQ(id->size(), 64u);
  EXPECT_EQ(ModeOf(profile_ + "/config.json"), 0600u);
  EXPECT_EQ(ReadFile(profile_ + "/config.json"), options_->default_config);
}

// The pass of the monitor that the stand-in area below adds.
base::Signal* added_monitor_ran = nullptr;

base::Error InstallAMonitor(serviceapi::Service& s) {
  serviceapi::Monitor m;
  m.name = "notifications";
  m.kind = serviceapi::Monitor::Own;
  m.pass = [](const base::Context&) { added_monitor_ran->notify(); };
  return s.schedule.AddMonitor(std::move(m));
}

TEST_F(FullModeTest, AMonitorThatAnAreaAddsAsItInstallsItselfRunsOnceTheServiceHasStarted) {
  base::Signal ran;
  added_monitor_ran = &ran;
  for (serviceapi::Install line : assembly::Installs()) {
    if (std::string_view(line.area) == "notifications") line.install = InstallAMonitor;
    installs_.push_back(line);
  }
  ASSERT_FALSE(Start());
  EXPECT_TRUE(ran.wait_for(std::chrono::seconds(60)));
  RunCleanup();
  added_monitor_ran = nullptr;
}

TEST_F(FullModeTest, AnExistingConfigurationIsLeftAlone) {
  WriteFile(profile_ + "/config.json", "{\"mine\":1}\n", 0600);
  ASSERT_FALSE(Start());
  EXPECT_EQ(ReadFile(profile_ + "/config.json"), "{\"mine\":1}\n");
  for (const std::string& t : TakeTrace()) EXPECT_NE(t, "DefaultConfig");
}

TEST_F(FullModeTest, AFailedStorageRecoveryIsKeptAndSkipsTheEnvironment) {
  failing_ = {"RecoverStorage"};
  ASSERT_FALSE(Start());
  const std::vector<std::string> trace = TakeTrace();
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "prepareEnvironment"), 0);
  auto [pending, detail] = server_->StorageRecoveryStatus();
  EXPECT_TRUE(pending);
  EXPECT_EQ(detail, "harness: RecoverStorage failed");
  EXPECT_EQ(server_->RequireStorageReady().message(),
            "环境存储待恢复，请在设置中恢复后继续。harness: RecoverStorage failed");
}

TEST_F(FullModeTest, FailuresThatEndStartUpOrAreOnlyLogged) {
  struct Case {
    std::string failing;
    bool ends_start;
  } cases[] = {
      {"prepareEnvironment", true},     {"loadLocalAccount", true}, {"DefaultConfig", true},
      {"retireLocalProxyCore", false},  {"loadAgentAwake", false},  {"restorePhone", false},
      {"defaultPlugins.ensure", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    failing_ = {c.failing};
    base::Error err = Start();
    EXPECT_EQ(static_cast<bool>(err), c.ends_start) << err.message();
    if (c.ends_start) {
      EXPECT_EQ(err.message(), "harness: " + c.failing + " failed");
    }
    RunCleanup();
    TakeTrace();
    (void)::unlink((profile_ + "/config.json").c_str());
  }
}

TEST_F(FullModeTest, AnInvalidInstanceRecordEndsStartUp) {
  WriteFile(profile_ + "/remote-instance.json", "{\"id\":\"not hex\"}\n", 0600);
  base::Error err = Start();
  EXPECT_EQ(err.message(), "远程实例身份记录无效，请保留数据并检查配置");
  EXPECT_EQ(ReadFile(profile_ + "/remote-instance.json"), "{\"id\":\"not hex\"}\n");
}

TEST_F(FullModeTest, PreferencesReadAtStart) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::string host_plugins_off;
    bool auto_language;
    std::string keyboard;
  } cases[] = {
      {"missing", std::nullopt, "commands", true, "native"},
      {"not JSON", "not json", "", false, "native"},
      {"without auto_language", "{\"keyboard\":\"mac\"}", "", false, "mac"},
      {"with auto_language", "{\"auto_language\":true}", "", true, "native"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink((profile_ + "/workbench.json").c_str());
    if (c.file) WriteFile(profile_ + "/workbench.json", *c.file, 0600);
    ASSERT_FALSE(Start());
    {
      std::lock_guard l(server_->mu);
      EXPECT_EQ(server_->preferences.host_plugins_off, c.host_plugins_off);
      EXPECT_EQ(server_->preferences.auto_language, c.auto_language);
      EXPECT_EQ(server_->preferences.keyboard, c.keyboard);
      EXPECT_TRUE(server_->preferences.auto_timezone);
    }
    RunCleanup();
  }
}

TEST_F(FullModeTest, TheGuardSeesTheSameAccount) {
  ASSERT_FALSE(Start());
  ASSERT_TRUE(server_->guard_hooks);
  EXPECT_EQ(server_->guard_hooks->account, server_->registry.Find<Account>());
  EXPECT_TRUE(server_->guard_hooks->account);

  options_->account_open = false;
  RunCleanup();
  ASSERT_FALSE(Start());
  EXPECT_FALSE(server_->guard_hooks->account);
}

// ---- The full close ----------------------------------------------------------------

TEST_F(FullModeTest, CloseServiceRunsOnceAndJoinsItsFailures) {
  failing_ = {"closeProxyGate", "stopWindowsCore"};
  ASSERT_FALSE(Start());
  TakeTrace();
  base::Error first = server_->CloseService();
  EXPECT_EQ(first.message(), "harness: closeProxyGate failed\nharness: stopWindowsCore failed");
  EXPECT_FALSE(TakeTrace().empty());
  base::Error second = server_->CloseService();
  EXPECT_EQ(second.message(), first.message());
  EXPECT_TRUE(TakeTrace().empty()) << "the second call does nothing";
  EXPECT_TRUE(server_->Closing());
}

TEST_F(FullModeTest, CloseServiceHoldsTheOperationLockAndClearsReady) {
  ASSERT_FALSE(Start());
  {
    std::lock_guard l(server_->mu);
    server_->ready = true;
    server_->credentials.token = "guest-token";
  }
  bool op_held = false;
  auto n = std::make_shared<Neighbours>(*server_->neighbours);
  tolv::testing::DoubleOf<tolv::testing::FakeProjects>(n->projects).close_shares = [&] {
    op_held = !server_->op.try_lock();
    if (!op_held) server_->op.unlock();
  };
  server_->neighbours = n;
  EXPECT_FALSE(server_->CloseService());
  EXPECT_TRUE(op_held);
  std::lock_guard l(server_->mu);
  EXPECT_FALSE(server_->ready);
  EXPECT_EQ(server_->credentials.token, "");
}

TEST_F(FullModeTest, CloseServiceRemovesControlFileOnlyWhenPublished) {
  for (bool published : {false, true}) {
    SCOPED_TRACE(published);
    ASSERT_FALSE(Start());
    WriteFile(profile_ + "/control.json", "{}", 0600);
    {
      std::lock_guard l(server_->mu);
      server_->control_published = published;
    }
    EXPECT_FALSE(server_->CloseService());
    EXPECT_EQ(Exists(profile_ + "/control.json"), !published);
    RunCleanup();
  }
}

TEST(FullClose, AbsentNeighboursCloseWithoutErrorAndCancelTheRunningJob) {
  Server s;
  std::promise<void> started;
  std::atomic<bool> cancelled{false};
  auto job = s.JobRunner().Submit("start", [&]() -> base::Error {
    started.set_value();
    s.JobRunner().OperationContext().wait();
    cancelled = true;
    return {};
  });
  ASSERT_TRUE(job) << job.error().message();
  started.get_future().wait();
  EXPECT_FALSE(s.CloseService());
  EXPECT_TRUE(cancelled);
  const jobs::Job last = s.Jobs().Snapshot();
  EXPECT_FALSE(last.running);
  EXPECT_EQ(last.canceled_by, "desktop");
}

TEST(StorageRecoveryRoutes, AllowedWhilePending) {
  struct Case {
    std::string method, path;
    bool allowed;
  } cases[] = {
      {"GET", "/", true},
      {"POST", "/assets/x.js", true},
      {"POST", "/api/account/login", true},
      {"POST", "/api/diagnostics/export", true},
      {"POST", "/api/handoff", true},
      {"POST", "/api/environment/storage/recover", true},
      {"GET", "/api/status", true},
      {"POST", "/api/status", false},
      {"GET", "/api/agent/jobs/abc", true},
      {"POST", "/api/agent/jobs/abc", false},
      {"POST", "/api/start", false},
      {"GET", "/api/statusx", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(guest::environment::StorageRecoveryRoute(c.method, c.path), c.allowed)
        << c.method << " " << c.path;
}

TEST(AbsentRuntime, WhatTheServiceDoesWithoutAnEnvironment) {
  Server s;
  guest::environment::Runtime& rt = s.Runtime();
  const base::Context bg = base::Context::Background();
  EXPECT_FALSE(rt.RecoverStorage(bg, "/nowhere"));
  EXPECT_FALSE(rt.StorageRecoveryStatus().pending);
  EXPECT_FALSE(rt.PrepareEnvironment(bg));
  EXPECT_FALSE(rt.VMRunning(bg));
  EXPECT_FALSE(rt.EnvironmentPrepared());
  EXPECT_FALSE(rt.ContainerConfigured());
  EXPECT_EQ(rt.Template(), "");
  EXPECT_EQ(rt.InstalledLinuxSystem(), "");
  // The job bodies fail with a user failure of their operation whose
  // reason is the "not built" text.
  struct Body {
    std::string operation;
    base::Error err;
  } bodies[] = {
      {"启动环境", rt.StartEnvironmentDisk(bg, {})},
      {"重建本机虚拟机", rt.StartEnvironmentDisk(bg, {.allow_offline = true, .reset_disk = true})},
      {"恢复配置", rt.RestoreEnvironment(bg, guest::environment::SavedProfile{})},
  };
  for (const Body& b : bodies) {
    EXPECT_NE(dynamic_cast<const usererror::Failure*>(b.err.node()), nullptr) << b.operation;
    EXPECT_EQ(b.err.message(), b.operation + "失败：此版本尚未提供该功能：本机环境。" +
                                   std::string(jobs::kFailureAdvice));
  }
  EXPECT_FALSE(rt.StopEnvironment(bg));
  EXPECT_FALSE(rt.HasSettings());
  EXPECT_FALSE(rt.EnvironmentMonitorPass());
  EXPECT_FALSE(rt.NetworkMonitorTick());
  EXPECT_FALSE(rt.SSHTarget());
  EXPECT_EQ(rt.WrapAsWorkUser("id"), "id");
  auto [pending, detail] = s.StorageRecoveryStatus();
  EXPECT_FALSE(pending);
  EXPECT_FALSE(s.RequireStorageReady());
}

}  // namespace
}  // namespace tolv::service::workbench
