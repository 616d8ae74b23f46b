// The browser area as the service fills it: a home page save is a key-only
// edit of workbench.json.
#include "internal/browser/browser/install.h"

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/guest/environment/preferences.h"
#include "internal/guest/environment/settings.h"
#include "internal/foundation/records/private.h"
#include "internal/files/projects/install.h"
#include "internal/foundation/web/test_server.h"
#include "internal/service/workbench/routes_test_util.h"

namespace tolv::service::workbench {
namespace {

class BrowserWiringTest : public testing::RouteTest {};

TEST_F(BrowserWiringTest, AHomePageSaveKeepsAKeyChangedDuringItsControllerCall) {
  auto s = NewServer(false, false);
  std::atomic<bool> in_call{false};
  web::testing::TestServer controller([&](web::ResponseWriter& w, web::Request& r) {
    if (r.path == "/homepage") {
      in_call = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    w.header().Set("Content-Type", "application/json");
    (void)w.Write("{}");
  });
  // The service's preferences and host are in the registry once its routes
  // are built.
  ASSERT_FALSE(s->BuildRoutes());
  browser::browser::Core core = browser::browser::CoreFor(s->AreaView());
  const std::string address = "127.0.0.1:" + std::to_string(controller.port());
  core.dialer = [address] {
    return browser::browser::TCPControllerDial([address]() -> base::Result<std::string> { return address; });
  };
  browser::browser::Area area(std::move(core));
  {
    std::lock_guard lock(s->mu);
    s->ready = true;
    s->credentials.token = "t";
  }
  std::thread other([&] {
    while (!in_call) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Another part of the service changes its own key meanwhile.
    EXPECT_FALSE(guest::environment::Writer().Update(
        s->RuntimeHost(), [](guest::environment::Preferences& p) { p.transfer_allow_unclean = true; }));
  });
  web::ResponseRecorder w;
  web::Request r;
  r.method = "POST";
  area.SaveBrowserHome(w, r, "https://start.example/");
  other.join();
  EXPECT_EQ(w.status(), 200) << w.body();
  const nlohmann::json saved =
      nlohmann::json::parse(platform::testing::ReadFile(dir_ + "/workbench.json"), nullptr, false);
  EXPECT_EQ(saved.value("browser_home_url", ""), "https://start.example/") << saved.dump();
  EXPECT_EQ(saved.value("transfer_allow_unclean", false), true) << saved.dump();
  EXPECT_EQ(platform::testing::ModeOf(dir_ + "/workbench.json"), 0600u);
  std::lock_guard lock(s->mu);
  EXPECT_EQ(s->preferences.browser_home_url, "https://start.example/");
  EXPECT_TRUE(s->preferences.transfer_allow_unclean);
  area.Close();
}

// The agents' settings patch that sets the home page alone takes the
// browser's own path: the running guest browser gets the page, then it is
// saved.
TEST_F(BrowserWiringTest, TheAgentHomePageReachesTheRunningBrowser) {
  auto s = NewServer(false, false);
  std::mutex seen_mu;
  std::vector<std::string> seen;
  web::testing::TestServer controller([&](web::ResponseWriter& w, web::Request& r) {
    std::string body;
    char buf[4096];
    for (;;) {
      auto n = r.body ? r.body->Read(buf, sizeof buf) : base::Result<size_t>(size_t{0});
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    {
      std::lock_guard lock(seen_mu);
      seen.push_back(r.method + " " + r.path + " " + body);
    }
    w.header().Set("Content-Type", "application/json");
    (void)w.Write("{}");
  });
  browser::browser::Core core = browser::browser::CoreFor(s->AreaView());
  const std::string address = "127.0.0.1:" + std::to_string(controller.port());
  core.dialer = [address] {
    return browser::browser::TCPControllerDial([address]() -> base::Result<std::string> { return address; });
  };
  auto area = std::make_shared<browser::browser::Area>(std::move(core));
  ASSERT_FALSE(s->registry.Provide<browser::browser::Area>(area));
  {
    std::lock_guard lock(s->mu);
    s->ready = true;
    s->credentials.token = "t";
  }
  ASSERT_FALSE(s->BuildRoutes());
  web::ResponseRecorder w =
      Send(*s, "POST", "/api/agent/settings", R"({"patch":{"browser_home_url":"https://start.example/"}})");
  EXPECT_EQ(w.status(), 200) << w.body();
  {
    std::lock_guard lock(seen_mu);
    bool pushed = false;
    for (const std::string& call : seen)
      pushed = pushed || (call.rfind("POST /homepage ", 0) == 0 &&
                          call.find("https://start.example/") != std::string::npos);
    EXPECT_TRUE(pushed) << ::testing::PrintToString(seen);
  }
  const nlohmann::json saved =
      nlohmann::json::parse(platform::testing::ReadFile(dir_ + "/workbench.json"), nullptr, false);
  EXPECT_EQ(saved.value("browser_home_url", ""), "https://start.example/") << saved.dump();
  area->Close();
}

// Every change of a single key goes through the one preferences writer: a
// change waits while another writer holds it, then keeps that writer's key.
TEST_F(BrowserWiringTest, KeyChangesWaitForTheOnePreferencesWriter) {
  auto s = NewServer(false, false);
  ASSERT_FALSE(s->BuildRoutes());
  files::projects::Core projects =
      files::projects::CoreFor(s->AreaView(), std::make_shared<files::projects::OperationWaits>());
  struct Case {
    std::string name;
    std::function<void()> change;
    std::function<bool(const nlohmann::json&)> kept;
  };
  const std::vector<Case> cases = {
      {"active workspace", [&] { EXPECT_FALSE(projects.write_active_workspace("/work/p")); },
       [](const nlohmann::json& j) { return j.value("workspace", "") == "/work/p"; }},
      {"agent home page",
       [&] {
         web::ResponseRecorder w = Send(*s, "POST", "/api/agent/settings",
                                        R"({"patch":{"browser_home_url":"https://agent.example/"}})");
         EXPECT_EQ(w.status(), 200) << w.body();
       },
       [](const nlohmann::json& j) { return j.value("browser_home_url", "") == "https://agent.example/"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(s->mu);
      s->preferences.transfer_allow_unclean = false;
    }
    std::unique_lock writer(guest::environment::Writer().mutex());
    auto done = std::async(std::launch::async, c.change);
    // While the writer is held the change cannot finish (this bound only
    // lets a change that ignores the writer show itself).
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // The holder changes its own key, in the service and in the file.
    guest::environment::Preferences mine;
    {
      std::lock_guard lock(s->mu);
      s->preferences.transfer_allow_unclean = true;
      mine = s->preferences;
    }
    ASSERT_FALSE(records::WritePrivate(dir_ + "/workbench.json", mine));
    writer.unlock();
    done.get();
    const nlohmann::json saved =
        nlohmann::json::parse(platform::testing::ReadFile(dir_ + "/workbench.json"), nullptr, false);
    EXPECT_TRUE(c.kept(saved)) << saved.dump();
    EXPECT_EQ(saved.value("transfer_allow_unclean", false), true) << saved.dump();
  }
}

}  // namespace
}  // namespace tolv::service::workbench
