// The host tools as the service installs them: the service's own host tools
// of a full service, the steps that keep them in line with the environment,
// and the plugin switches through the service's preferences.
#include "internal/tools/hosttools/install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/guest/environment/preferences_test_util.h"
#include "internal/foundation/base/context.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/serviceapi/test_util.h"
#include "internal/guest/environment/service_preferences.h"
#include "internal/tools/hosttools/hosttools.h"
#include "internal/tools/hosttools/instance.h"
#include "internal/tools/hosttools/own_tools.h"

namespace tolv::tools::hosttools {
namespace {

using guest::environment::testing::MemoryPreferences;

class HostToolsInstallTest : public platform::testing::TempDirTest {};

// A full service (one with an instance id) makes host tools of its own,
// found as Service and as HostTools, with one ready step and one step after
// the environment checks; another kind of service, or one started with host
// tools of its starter's, makes none.
TEST_F(HostToolsInstallTest, AFullServiceWithoutHostToolsMakesItsOwn) {
  struct Case {
    std::string name;
    std::string instance_id;
    bool given;
    bool own;
  } cases[] = {
      {"full", "run-1", false, true},
      {"not full", "", false, false},
      {"given host tools", "run-1", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serviceapi::testing::LocalService svc;
    svc.facts.profile = dir_;
    svc.facts.instance_id = c.instance_id;
    auto given = std::make_shared<AbsentHostTools>();
    if (c.given) ASSERT_FALSE(svc.neighbours.Provide<HostTools>(given));
    ASSERT_FALSE(svc.Run(Install));
    std::shared_ptr<Service> own = svc.neighbours.Find<Service>();
    EXPECT_EQ(own != nullptr, c.own);
    if (own) {
      EXPECT_EQ(svc.neighbours.Find<HostTools>().get(), own.get());
      EXPECT_EQ(svc.ready_steps.size(), 1u);
      EXPECT_EQ(svc.after_passes.size(), 1u);
      EXPECT_EQ(svc.after_passes["environment"].size(), 1u);
      own->Close();
    } else {
      EXPECT_TRUE(svc.ready_steps.empty());
      EXPECT_TRUE(svc.after_passes.empty());
      if (c.given) EXPECT_EQ(svc.neighbours.Find<HostTools>().get(), given.get());
    }
  }
}

// After an environment check the host tools are brought in line only while
// the environment is ready and the monitor goes on; the attach step always.
TEST_F(HostToolsInstallTest, TheStepAfterACheckEnsuresOnlyWhileReady) {
  serviceapi::testing::LocalService svc;
  svc.facts.profile = dir_;
  svc.facts.instance_id = "run-1";
  ASSERT_FALSE(svc.neighbours.Provide<guest::environment::ServicePreferences>(std::make_shared<MemoryPreferences>()));
  ASSERT_FALSE(svc.Run(Install));
  std::shared_ptr<Service> own = svc.neighbours.Find<Service>();
  ASSERT_NE(own, nullptr);
  ASSERT_EQ(svc.after_passes["environment"].size(), 1u);
  const serviceapi::MonitorPassFunc& after_check = svc.after_passes["environment"][0];

  after_check(base::Context::Background());
  EXPECT_EQ(own->Current(), nullptr) << "not ready";
  svc.ready = true;
  auto [ended, end] = base::WithCancel(base::Context::Background());
  end();
  after_check(ended);
  EXPECT_EQ(own->Current(), nullptr) << "the monitor ends";
  after_check(base::Context::Background());
  EXPECT_NE(own->Current(), nullptr) << "ready";

  own->Close();
  EXPECT_EQ(own->Current(), nullptr);
  ASSERT_EQ(svc.ready_steps.size(), 1u);
  svc.ready_steps[0]();
  EXPECT_NE(own->Current(), nullptr) << "the attach";
  own->Close();
}

// A plugin switch writes the off list through the service's one preferences
// writer, and only when it changes.
TEST_F(HostToolsInstallTest, PluginSwitchesGoThroughTheServicesPreferences) {
  std::filesystem::create_directories(dir_ + "/plugins/notes");
  serviceapi::Registry registry;
  auto prefs = std::make_shared<MemoryPreferences>();
  ASSERT_FALSE(registry.Provide<guest::environment::ServicePreferences>(prefs));
  ASSERT_FALSE(SetServicePluginOn(registry, dir_, "notes", false));
  EXPECT_EQ(prefs->Copy().host_plugins_off, "notes");
  EXPECT_EQ(prefs->writes, 1);
  ASSERT_FALSE(SetServicePluginOn(registry, dir_, "notes", false));
  EXPECT_EQ(prefs->writes, 1);
  ASSERT_FALSE(SetServicePluginOn(registry, dir_, "notes", true));
  EXPECT_EQ(prefs->Copy().host_plugins_off, "");
  EXPECT_EQ(prefs->writes, 2);
  EXPECT_EQ(SetServicePluginOn(registry, dir_, "gone", false).message(), "没有找到这个插件");
  EXPECT_EQ(prefs->writes, 2);
}

}  // namespace
}  // namespace tolv::tools::hosttools
