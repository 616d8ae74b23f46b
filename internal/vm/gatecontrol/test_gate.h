// For tests: a controller in a temporary instance directory with a
// configuration file whose proxy is the given loopback port, a clock the
// test moves, fixed check-channel answers, and a report that authorises a
// checking status.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "internal/network/gate/client.h"
#include "internal/network/gate/report.h"
#include "internal/foundation/json/codec.h"
#include "internal/network/netconfig/netconfig.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/vm/gatecontrol/seams.h"

namespace tolv::vm::gatecontrol::testing {

using SysClock = std::chrono::system_clock;

inline constexpr char kExitIP[] = "192.0.2.10";
inline constexpr char kDNSIP[] = "203.0.113.7";

class TestGate {
 public:
  explicit TestGate(int proxy_port = 17896, std::vector<uint16_t> host_ports = {})
      : config_path_(dir_.path() + "/config.json"), now_(SysClock::now()) {
    WriteConfig(proxy_port);
    Start(std::move(host_ports));
  }
  ~TestGate() {
    if (controller) controller->Close();
    controller.reset();
  }

  void WriteConfig(int proxy_port, const std::string& dns_url = "") {
    tolv::network::netconfig::Config c = tolv::network::netconfig::DefaultConfig();
    c.proxy_url = "socks5://tolv:secret@127.0.0.1:" + std::to_string(proxy_port);
    if (!dns_url.empty()) c.dns_url = dns_url;
    std::ofstream(config_path_) << json::Encode(c).value_or("");
  }

  void Start(std::vector<uint16_t> host_ports = {}) {
    Seams s;
    s.now = [this] { return Now(); };
    s.exit_ip = [this](const base::Context&, const tolv::network::netconfig::Config&) -> base::Result<std::string> {
      ++exit_probes;
      std::lock_guard lock(mu_);
      if (exit_failure) return base::Fail(exit_failure);
      return std::string(kExitIP);
    };
    s.dns_ip = [this](const base::Context&, const tolv::network::netconfig::Config&) -> base::Result<std::string> {
      ++dns_probes;
      return std::string(kDNSIP);
    };
    s.lease = lease;
    s.roots_pem = roots_pem;
    Options o{dir_.path(), dir_.path() + "/gate.sock", config_path_, std::move(host_ports)};
    auto c = StartWith(base::Context::Background(), o, s);
    ASSERT_TRUE(c) << c.error().message();
    controller = std::move(*c);
  }

  SysClock::time_point Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  // The error the next exit measurements fail with; none for the address.
  void FailExit(base::Error err) {
    std::lock_guard lock(mu_);
    exit_failure = std::move(err);
  }
  void Advance(std::chrono::seconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

  tolv::network::gate::GateClient Client() {
    base::Result<tolv::network::gate::GateClient> g = tolv::network::gate::OpenGateClient(dir_.path());
    EXPECT_TRUE(g) << g.error().message();
    return std::move(*g);
  }

  // A report of the checking status in which every check passed.
  tolv::network::gate::SafetyReport Passed(const tolv::network::gate::GateStatus& checking) {
    tolv::network::gate::SafetyReport r = tolv::network::gate::NewSafetyReport("0123456789abcdef0123456789abcdef", checking.run_id,
                                                 checking.check_id, checking.configuration, Now(), false);
    for (tolv::network::gate::SafetyCheck& c : r.checks) {
      c.state = "passed";
      c.evidence = "observed";
      c.remedy.clear();
    }
    return r;
  }

  // Begins a check and grants it with a passing report; the open status.
  tolv::network::gate::GateStatus Open() {
    tolv::network::gate::GateClient g = Client();
    base::Result<tolv::network::gate::GateStatus> checking = g.BeginCheck(base::Context::Background());
    EXPECT_TRUE(checking) << checking.error().message();
    if (!checking) return {};
    base::Result<tolv::network::gate::GateStatus> open = g.Grant(base::Context::Background(), Passed(*checking));
    EXPECT_TRUE(open) << open.error().message();
    return open ? *open : tolv::network::gate::GateStatus{};
  }

  const std::string& dir() const { return dir_.path(); }
  const std::string& config_path() const { return config_path_; }

  std::chrono::seconds lease{180};
  std::string roots_pem;
  std::atomic<int> exit_probes{0};
  std::atomic<int> dns_probes{0};
  std::unique_ptr<Controller> controller;

 private:
  platform::testing::TempDir dir_;
  std::string config_path_;
  std::mutex mu_;
  SysClock::time_point now_;
  base::Error exit_failure;
};

}  // namespace tolv::vm::gatecontrol::testing
