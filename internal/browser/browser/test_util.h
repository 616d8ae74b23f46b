// The browser tests' fixtures: the scripted fake controller of a stand-in
// guest (tests/fixtures/fake_browser_controller) on loopback, the fake ssh
// client (tests/fixtures/fake_ssh) copied beside its steering file, and the
// event log of a temporary folder.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/browser/browser/guest_api.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "tests/fixtures/fake_browser_controller/fake_browser_controller.h"

namespace tolv::browser::browser::testing {

inline std::string FixtureProgram(const std::string& rel) {
  const char* dir = std::getenv("TOLV_TEST_BINARY_DIR");
  EXPECT_NE(dir, nullptr) << "TOLV_TEST_BINARY_DIR is not set";
  return std::string(dir ? dir : "") + "/tests/fixtures/" + rel;
}

// The controller of a stand-in guest in dir: token file, request log and
// script there; it serves until this object goes.
class ScriptedController {
 public:
  static constexpr char kToken[] = "controller-token-7f3a";

  explicit ScriptedController(const std::string& dir) : dir_(dir) {
    platform::testing::WriteFile(dir + "/browser-control.json",
                                 nlohmann::json{{"token", kToken}}.dump(), 0600);
    proc::Command cmd;
    cmd.name = FixtureProgram("fake_browser_controller/fake_browser_controller");
    cmd.args = {"--listen",  "127.0.0.1:0",  "--token-file", dir + "/browser-control.json",
                "--log",     dir + "/controller.log", "--script",
                dir + "/browser-controller-script.json"};
    cmd.out = proc::Sink::Pipe();
    cmd.err = proc::Sink::Inherit();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    auto child = proc::Start(ctx, std::move(cmd));
    if (!child) {
      ADD_FAILURE() << child.error().message();
      return;
    }
    child_ = std::move(*child);
    const std::string url = tolv::testing::FakeBrowserController::ReadURL(*child_);
    address_ = url.substr(url.find("//") + 2);
  }
  ~ScriptedController() {
    if (cancel_) cancel_();
    if (child_) (void)child_->Wait();
  }

  // "127.0.0.1:<port>".
  const std::string& address() const { return address_; }
  // Replaces the script.
  void Script(const nlohmann::json& script) const {
    platform::testing::WriteFile(dir_ + "/browser-controller-script.json", script.dump(), 0600);
  }
  // Every logged request, in order (members in the order written).
  std::vector<nlohmann::ordered_json> Log() const {
    std::vector<nlohmann::ordered_json> out;
    std::ifstream in(dir_ + "/controller.log");
    for (std::string line; std::getline(in, line);)
      out.push_back(nlohmann::ordered_json::parse(line));
    return out;
  }

 private:
  std::string dir_;
  std::string address_;
  base::CancelFunc cancel_;
  std::unique_ptr<proc::Child> child_;
};

// The fake ssh client copied into dir, steered by dir/fake-ssh.json.
class FakeSSH {
 public:
  explicit FakeSSH(const std::string& dir) : dir_(dir) {
    const std::string bytes =
        platform::testing::ReadFile(FixtureProgram("fake_ssh/fake_ssh"));
    EXPECT_FALSE(bytes.empty());
    platform::testing::WriteFile(program(), bytes, 0755);
    Set(nlohmann::json::object());
  }
  std::string program() const { return dir_ + "/ssh"; }
  void Set(nlohmann::json config) const {
    config["log"] = dir_ + "/ssh-args.log";
    platform::testing::WriteFile(dir_ + "/fake-ssh.json", config.dump(), 0600);
  }
  // The argument lists of the runs so far.
  std::vector<std::vector<std::string>> Runs() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(dir_ + "/ssh-args.log");
    for (std::string line; std::getline(in, line);)
      out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
    return out;
  }
  // The tunnel as the service builds it.
  TunnelCommand Tunnel() const {
    const std::string name = program();
    return [name]() -> base::Result<proc::Command> {
      proc::Command cmd;
      cmd.name = name;
      cmd.args = {"-oLogLevel=INFO", "-T", "-W", "127.0.0.1:18500", "vuvu-test"};
      cmd.env_mode = proc::EnvMode::Replace;
      return cmd;
    };
  }

 private:
  std::string dir_;
};

// The events of one source in the default event log of dir/logs.
class EventLogScope {
 public:
  explicit EventLogScope(const std::string& dir) : dir_(dir + "/logs") {
    eventlog::SetDefault(eventlog::Store::New(dir_));
  }
  ~EventLogScope() { eventlog::ClearDefault(); }
  std::vector<std::string> Messages(const std::string& source) const {
    std::vector<std::string> out;
    auto events = eventlog::Store::New(dir_).EventsSince({}, source);
    if (!events) return out;
    for (const auto& e : *events) {
      EXPECT_EQ(e.level, "warn") << e.message;
      out.push_back(e.message);
    }
    return out;
  }

 private:
  std::string dir_;
};

}  // namespace tolv::browser::browser::testing
