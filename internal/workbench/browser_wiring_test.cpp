// The browser area as the service fills it: a home page save is a key-only
// edit of workbench.json.
#include "internal/workbench/browser_wiring.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include "internal/json/nlohmann.h"

#include "internal/environment/preferences.h"
#include "internal/environment/settings.h"
#include "internal/web/test_server.h"
#include "internal/workbench/routes_test_util.h"

namespace tolv::workbench {
namespace {

class BrowserWiringTest : public testing::RouteTest {};

// Two writers overlap on workbench.json: the home page save waits 300 ms in its controller call
// while a second thread changes another key. Both values must then be in the file and in the
// service's preferences, which writing back a copy taken before the call would break.
TEST_F(BrowserWiringTest, AHomePageSaveKeepsAKeyChangedDuringItsControllerCall) {
  auto s = NewServer(false, false);
  std::atomic<bool> in_call{false};
  web::testing::TestServer controller([&](web::ResponseWriter& w, web::Request& r) {
    if (r.path == "/homepage") {
      // Set before the sleep, so the other thread starts its write while the save is still waiting
      // for this reply.
      in_call = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    w.header().Set("Content-Type", "application/json");
    (void)w.Write("{}");
  });
  browser::Core core = BrowserCoreFor(*s);
  const std::string address = "127.0.0.1:" + std::to_string(controller.port());
  // Replaced before the core is moved into the area, so that controller calls go to the test
  // server's port.
  core.dialer = [address] {
    return browser::TCPControllerDial([address]() -> base::Result<std::string> { return address; });
  };
  browser::Area area(std::move(core));
  {
    // The block gives the lock back before SaveBrowserHome runs.
    std::lock_guard lock(s->mu);
    s->ready = true;
    s->credentials.token = "t";
  }
  std::thread other([&] {
    while (!in_call) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Another part of the service changes its own key meanwhile.
    EXPECT_FALSE(environment::Writer().Update(
        s->RuntimeHost(), [](environment::Preferences& p) { p.transfer_allow_unclean = true; }));
  });
  web::ResponseRecorder w;
  web::Request r;
  r.method = "POST";
  area.SaveBrowserHome(w, r, "https://start.example/");
  // The other thread's write must be finished before the file is read below.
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

}  // namespace
}  // namespace tolv::workbench
