#include "internal/service/workbench/managed_host.h"

#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/service/workbench/neighbours.h"
#include "tests/fixtures/recording_neighbours/neighbour_doubles.h"

namespace tolv::service::workbench {
namespace {

// Sets TOLV_MANAGED_HOST (or removes it, for nullopt) and restores it.
class ScopedSwitch {
 public:
  explicit ScopedSwitch(const std::optional<std::string>& value) {
    if (const char* old = ::getenv(kName)) old_ = old;
    if (value) {
      ::setenv(kName, value->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }
  ~ScopedSwitch() {
    if (old_) {
      ::setenv(kName, old_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "TOLV_MANAGED_HOST";
  std::optional<std::string> old_;
};

TEST(ManagedHostSwitch, Words) {
  struct Case {
    std::string value;
    bool on;
  };
  const Case cases[] = {
      {"1", true},        {"on", true},          {"yes", true},  {"true", true},
      {"TRUE", true},     {"Yes", true},         {"oN", true},   {" 1 ", true},
      {"\ttrue\n", true}, {"", false},           {"0", false},   {"off", false},
      {"no", false},      {"false", false},      {"y", false},   {"t", false},
      {"2", false},       {"yes please", false}, {"1 1", false}, {"enabled", false},
      {"truex", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.value + "]");
    EXPECT_EQ(ManagedHostSwitch(c.value), c.on);
  }
}

// The service's answer over the three states of the configuration (no
// loader, a failing load, a load with or without the mark) and of the
// switch.
TEST(IsManagedHost, ConfigurationAndSwitch) {
  enum class Config { kNoLoader, kFails, kUnmarked, kMarked };
  struct Case {
    const char* name;
    Config config;
    std::optional<std::string> env;
    bool managed;
  };
  const Case cases[] = {
      {"no loader, no switch", Config::kNoLoader, std::nullopt, false},
      {"no loader, switch on", Config::kNoLoader, " Yes ", true},
      {"no loader, switch off", Config::kNoLoader, "off", false},
      {"load fails, switch on", Config::kFails, "1", true},
      {"load fails, no switch", Config::kFails, std::nullopt, false},
      {"unmarked, no switch", Config::kUnmarked, std::nullopt, false},
      {"unmarked, switch on", Config::kUnmarked, "TRUE", true},
      {"marked, no switch", Config::kMarked, std::nullopt, true},
      {"marked, switch off", Config::kMarked, "0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedSwitch env(c.env);
    Server s;
    s.config_path = "/nonexistent/config.json";
    auto n = std::make_shared<Neighbours>();
    std::string loaded_path;
    if (c.config != Config::kNoLoader) {
      auto net = std::make_shared<tolv::testing::FakeNetwork>();
      n->network = net;
      net->load = [&](const std::string& path) -> base::Result<NetworkConfig> {
        loaded_path = path;
        if (c.config == Config::kFails) return base::Fail("config.json: not found");
        NetworkConfig cfg;
        cfg.managed_host = c.config == Config::kMarked;
        return cfg;
      };
    }
    s.neighbours = n;
    EXPECT_EQ(IsManagedHost(s), c.managed);
    if (c.config != Config::kNoLoader) {
      EXPECT_EQ(loaded_path, s.config_path);
    }
  }
}

}  // namespace
}  // namespace tolv::service::workbench
