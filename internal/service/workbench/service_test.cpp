#include "internal/service/workbench/service.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/serviceapi/service.h"
#include "internal/guest/environment/preferences.h"
#include "internal/guest/environment/service_preferences.h"
#include "internal/service/workbench/monitors.h"
#include "internal/service/workbench/routes_test_util.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {
namespace {

using namespace std::chrono_literals;

// What the test's own install does with the service; set by each test
// before the route table is built (an install is a plain function).
std::function<base::Error(serviceapi::Service&)> g_install;

base::Error TestInstall(serviceapi::Service& s) { return g_install(s); }

class AreaServiceTest : public testing::RouteTest {
 protected:
  void TearDown() override {
    g_install = nullptr;
    RouteTest::TearDown();
  }
  // A full service whose only install is the test's own (the areas the
  // core still wires keep their places), so that every monitor and close
  // step is free for it.
  std::unique_ptr<Server> Installed(std::function<base::Error(serviceapi::Service&)> install) {
    g_install = std::move(install);
    auto s = NewServer(false, false);
    std::erase_if(s->installs, [](const serviceapi::Install& l) { return l.install != nullptr; });
    s->installs.push_back({"test-area", TestInstall});
    return s;
  }
};

TEST_F(AreaServiceTest, AnAddedMonitorTakesItsPlaceInTheOrder) {
  int passes = 0;
  auto s = Installed([&](serviceapi::Service& svc) {
    return svc.schedule.AddMonitor({"codex", serviceapi::Monitor::Ticker, 5s, 5s,
                                    [&](const base::Context&) { ++passes; }});
  });
  ASSERT_FALSE(s->BuildRoutes());
  std::vector<MonitorSpec> specs = MonitorSpecs(*s);
  ASSERT_EQ(specs.size(), std::size(kMonitorOrder));
  for (size_t i = 0; i < specs.size(); ++i) EXPECT_EQ(specs[i].name, kMonitorOrder[i]);
  EXPECT_EQ(specs[1].kind, MonitorSpec::Ticker);
  EXPECT_EQ(specs[1].first, 5s);
  EXPECT_EQ(specs[1].period, 5s);
  ASSERT_TRUE(specs[1].pass);
  specs[1].pass(base::Context::Background());
  EXPECT_EQ(passes, 1);
  // The places of the others keep the core's schedule.
  EXPECT_EQ(specs[3].first, 1h);
  EXPECT_EQ(specs[6].kind, MonitorSpec::AfterEach);
}

// The steps after a monitor's pass run after each pass, in the order they
// were added, with the pass's context; a monitor without a pass has none.
TEST_F(AreaServiceTest, StepsAfterAPassFollowEveryPassOfTheirMonitor) {
  std::vector<std::string> seen;
  auto s = Installed([&](serviceapi::Service& svc) -> base::Error {
    if (base::Error err = svc.schedule.AddMonitor({"codex", serviceapi::Monitor::Ticker, 5s, 5s,
                                                   [&](const base::Context&) { seen.push_back("pass"); }}))
      return err;
    for (const char* step : {"first", "second"}) {
      if (base::Error err = svc.schedule.AfterPass("codex", [&seen, step](const base::Context& ctx) {
            seen.push_back(std::string(step) + (ctx.done() ? " ended" : ""));
          }))
        return err;
    }
    return svc.schedule.AfterPass("safety", [&](const base::Context&) { seen.push_back("safety"); });
  });
  ASSERT_FALSE(s->BuildRoutes());
  std::vector<MonitorSpec> specs = MonitorSpecs(*s);
  ASSERT_TRUE(specs[1].pass);
  specs[1].pass(base::Context::Background());
  auto [ended, end] = base::WithCancel(base::Context::Background());
  end();
  specs[1].pass(ended);
  EXPECT_EQ(seen, (std::vector<std::string>{"pass", "first", "second", "pass", "first ended", "second ended"}));
  EXPECT_EQ(specs[5].name, "safety");
  EXPECT_FALSE(specs[5].pass);
}

// The ready steps run each time the environment becomes ready, in the order
// they were added, once the ready mark is set; never when it goes.
TEST_F(AreaServiceTest, ReadyStepsFollowTheEnvironmentsAttach) {
  std::vector<std::string> seen;
  Server* sp = nullptr;
  auto s = Installed([&](serviceapi::Service& svc) -> base::Error {
    for (const char* step : {"first", "second"}) {
      if (base::Error err = svc.schedule.AddReadyStep([&seen, &sp, step] {
            std::lock_guard lock(sp->mu);
            seen.push_back(std::string(step) + (sp->ready ? " ready" : ""));
          }))
        return err;
    }
    return base::Error{};
  });
  sp = s.get();
  ASSERT_FALSE(s->BuildRoutes());
  s->RuntimeHost().SetReady(true, {});
  s->RuntimeHost().SetReady(false, {});
  s->RuntimeHost().SetReady(true, {});
  EXPECT_EQ(seen, (std::vector<std::string>{"first ready", "second ready", "first ready", "second ready"}));
}

TEST_F(AreaServiceTest, MonitorsAndCloseStepsWithoutAPlaceOrTwiceAreRefused) {
  struct Case {
    std::string name;
    std::function<base::Error(serviceapi::Schedule&)> add;
    std::string want;
  };
  auto none = [](const base::Context&) {};
  const Case cases[] = {
      {"unknown monitor",
       [&](serviceapi::Schedule& s) { return s.AddMonitor({"nightly", {}, 0s, 1h, none}); },
       "no monitor nightly in the service's schedule"},
      {"monitor twice",
       [&](serviceapi::Schedule& s) {
         (void)s.AddMonitor({"safety", {}, 0s, 5s, none});
         return s.AddMonitor({"safety", {}, 0s, 5s, none});
       },
       "monitor safety is added twice"},
      {"unknown step",
       [](serviceapi::Schedule& s) { return s.AddCloseStep("last", [] { return base::Error{}; }); },
       "no close step last in the service's close"},
      {"step twice",
       [](serviceapi::Schedule& s) {
         (void)s.AddCloseStep("display", [] { return base::Error{}; });
         return s.AddCloseStep("display", [] { return base::Error{}; });
       },
       "close step display is added twice"},
      {"empty step", [](serviceapi::Schedule& s) { return s.AddCloseStep("display", {}); },
       "close step display without a step"},
      {"step after an unknown monitor", [&](serviceapi::Schedule& s) { return s.AfterPass("nightly", none); },
       "no monitor nightly in the service's schedule"},
      {"empty step after a pass", [](serviceapi::Schedule& s) { return s.AfterPass("environment", {}); },
       "a step after monitor environment without a step"},
      {"empty ready step", [](serviceapi::Schedule& s) { return s.AddReadyStep({}); },
       "a ready step without a step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Installed([&](serviceapi::Service& svc) { return c.add(svc.schedule); });
    base::Error err = s->BuildRoutes();
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("install test-area: " + c.want), std::string::npos)
        << err.message();
  }
}

// Each added step runs once at its place: the early ones before the
// operation lock is taken and while the environment is still ready, the
// later ones under the lock after the environment stopped being ready.
TEST_F(AreaServiceTest, CloseStepsRunOnceAtTheirPlaces) {
  struct Seen {
    std::string step;
    bool op_free;
    bool ready;
  };
  std::vector<Seen> seen;
  Server* sp = nullptr;
  auto record = [&](std::string step) {
    return [&seen, &sp, step]() -> base::Error {
      const bool op_free = sp->op.try_lock();
      if (op_free) sp->op.unlock();
      bool ready = false;
      {
        std::lock_guard lock(sp->mu);
        ready = sp->ready;
      }
      seen.push_back({step, op_free, ready});
      return step == "display" ? base::Error::New("display left open") : base::Error{};
    };
  };
  auto s = Installed([&](serviceapi::Service& svc) {
    // Added out of order: the close's order decides.
    for (const char* step : {"proxy-core", "display", "terminals", "notifications"}) {
      if (base::Error err = svc.schedule.AddCloseStep(step, record(step))) return err;
    }
    return base::Error{};
  });
  sp = s.get();
  ASSERT_FALSE(s->BuildRoutes());
  {
    std::lock_guard lock(s->mu);
    s->ready = true;
  }
  base::Error err = s->CloseService();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].step, "terminals");
  EXPECT_TRUE(seen[0].op_free);
  EXPECT_TRUE(seen[0].ready);
  EXPECT_EQ(seen[1].step, "notifications");
  EXPECT_FALSE(seen[1].op_free);
  EXPECT_TRUE(seen[1].ready);
  EXPECT_EQ(seen[2].step, "display");
  EXPECT_FALSE(seen[2].op_free);
  EXPECT_FALSE(seen[2].ready);
  EXPECT_EQ(seen[3].step, "proxy-core");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("display left open"), std::string::npos) << err.message();
  // A second close runs nothing again and gives the first one's error.
  EXPECT_EQ(s->CloseService().message(), err.message());
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(AreaServiceTest, JobsActivitiesAndTheEnvironmentAreTheServers) {
  serviceapi::Service* got = nullptr;
  std::shared_ptr<serviceapi::Service> keep;
  auto s = Installed([&](serviceapi::Service& svc) {
    keep = std::make_shared<serviceapi::Service>(svc);
    got = keep.get();
    return base::Error{};
  });
  ASSERT_FALSE(s->BuildRoutes());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(&got->jobs, &s->Jobs());
  EXPECT_EQ(&got->job_runner, &s->JobRunner());

  // The guest token is the credentials' one, read under the general lock.
  {
    std::lock_guard lock(s->mu);
    s->ready = true;
    s->credentials.token = "guest-secret";
    EXPECT_EQ(got->environment.GuestTokenLocked(), "guest-secret");
  }
  // The counters.
  s->conversation_generation.fetch_add(3);
  EXPECT_EQ(got->environment.ConversationGeneration(), 3u);
  got->environment.RaiseDesktopCatalogRevision();
  got->environment.RaiseDesktopCatalogRevision();
  EXPECT_EQ(s->desktop_catalog_revision.load(), 2u);
  EXPECT_EQ(got->environment.DesktopCatalogRevision(), 2u);
  // Storage readiness: a failed recovery holds the areas back.
  EXPECT_FALSE(got->environment.RequireStorageReady());
  s->FailStorageRecovery(base::Error::New("盘符不见了"));
  auto [pending, detail] = got->environment.StorageRecoveryStatus();
  EXPECT_TRUE(pending);
  EXPECT_EQ(detail, "盘符不见了");
  EXPECT_EQ(got->environment.RequireStorageReady().message(),
            "环境存储待恢复，请在设置中恢复后继续。盘符不见了");
  {
    std::lock_guard lock(s->mu);
    EXPECT_EQ(got->environment.GuestTokenLocked(), "");  // not ready any more
  }

  // An activity holds the close back until it ends, and ends with the
  // service; none begins once the close has begun.
  auto activity = got->lifetime.BeginActivity(base::Context::Background());
  ASSERT_TRUE(activity) << activity.error().message();
  EXPECT_FALSE(s->ActivitiesIdle());
  s->BeginClose();
  EXPECT_TRUE(activity->ctx.done());
  activity->end();
  EXPECT_TRUE(s->ActivitiesIdle());
  auto refused = got->lifetime.BeginActivity(base::Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), ErrServiceClosing().message());
}

TEST_F(AreaServiceTest, EventsGoToTheServicesStore) {
  std::shared_ptr<serviceapi::Service> got;
  auto s = Installed([&](serviceapi::Service& svc) {
    got = std::make_shared<serviceapi::Service>(svc);
    return base::Error{};
  });
  ASSERT_FALSE(s->BuildRoutes());
  std::shared_ptr<const eventlog::Store> store = got->events.Store();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->dir(), dir_ + "/logs");
  EXPECT_EQ(got->events.Store(), store);  // one store
  got->events.Log("warn", "test-area", "the area says token=abc123");
  auto events = store->EventsSince({}, "test-area");
  ASSERT_TRUE(events) << events.error().message();
  bool found = false;
  for (const eventlog::Event& e : *events) {
    if (e.source != "test-area") continue;
    found = true;
    EXPECT_EQ(e.level, "warn");
    EXPECT_EQ(e.message.find("abc123"), std::string::npos) << e.message;  // redacted
  }
  EXPECT_TRUE(found);
}

TEST_F(AreaServiceTest, PreferencesAreReadUnderTheLockAndWrittenThroughTheOneWriter) {
  const serviceapi::Registry* hood = nullptr;
  auto s = Installed([&](serviceapi::Service& svc) {
    hood = &svc.neighbours;
    return base::Error{};
  });
  ASSERT_FALSE(s->BuildRoutes());
  ASSERT_NE(hood, nullptr);
  auto prefs = hood->Find<guest::environment::ServicePreferences>();
  ASSERT_TRUE(prefs);
  {
    std::lock_guard lock(s->mu);
    s->preferences.browser_home_url = "https://start.example/";
    EXPECT_EQ(&prefs->Locked(), &s->preferences);
  }
  EXPECT_EQ(prefs->Copy().browser_home_url, "https://start.example/");

  ASSERT_FALSE(prefs->Update([](guest::environment::Preferences& p) { p.workspace = "/w/one"; }));
  {
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->preferences.workspace, "/w/one");
    EXPECT_EQ(s->preferences.browser_home_url, "https://start.example/");
  }
  const std::string text = platform::testing::ReadFile(dir_ + "/workbench.json");
  EXPECT_NE(text.find("\"workspace\": \"/w/one\""), std::string::npos) << text;

  // A write that fails changes nothing in memory.
  std::filesystem::remove(dir_ + "/workbench.json");
  std::filesystem::create_directory(dir_ + "/workbench.json");
  EXPECT_TRUE(prefs->Update([](guest::environment::Preferences& p) { p.workspace = "/w/two"; }));
  EXPECT_EQ(prefs->Copy().workspace, "/w/one");

  // Without a service: the defaults, and no change.
  guest::environment::ServicePreferences& absent = guest::environment::ServicePreferences::Absent();
  EXPECT_EQ(absent.Copy(), guest::environment::DefaultPreferences());
  EXPECT_TRUE(absent.Update([](guest::environment::Preferences&) {}));
}

}  // namespace
}  // namespace tolv::service::workbench
