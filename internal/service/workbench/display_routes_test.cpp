// The display area as the service fills it: the stream route's refusal
// before ready, and the browser display's visibility through the browser
// area's controller client, hidden after an attach unless watched.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/browser/browser/area.h"
#include "internal/desktop/display/displays.h"
#include "internal/desktop/display/test_util.h"
#include "internal/browser/browser/install.h"
#include "internal/foundation/web/test_server.h"
#include "internal/service/workbench/routes_test_util.h"

namespace tolv::service::workbench {
namespace {

using namespace std::chrono_literals;

class DisplayWiringTest : public testing::RouteTest {};

TEST_F(DisplayWiringTest, TheStreamRouteRefusesBeforeReady) {
  auto s = NewServer(false, false);
  ASSERT_FALSE(s->BuildRoutes());
  web::ResponseRecorder w = Send(*s, "GET", "/api/vnc");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "环境尚未就绪\n");
}

TEST_F(DisplayWiringTest, TheResizeRouteChecksTheSizeAndBeatsTheActionRoute) {
  auto s = NewServer(false, false);
  ASSERT_FALSE(s->BuildRoutes());
  web::ResponseRecorder w = Send(*s, "POST", "/api/claude-desktop/resize", R"({"width":319,"height":240})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "画面尺寸无效\n");
  // A valid size with no guest to run the script in.
  w = Send(*s, "POST", "/api/claude-desktop/resize", R"({"width":8192,"height":8192,"scale":4})");
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(w.body(), "Claude Desktop 画面尺寸未能调整\n");
  // Another action goes to the desktops, which want a running environment.
  w = Send(*s, "POST", "/api/claude-desktop/start", "{}");
  EXPECT_EQ(w.status(), 409);
}

TEST_F(DisplayWiringTest, AnAttachHidesTheBrowserDisplayThroughTheController) {
  std::mutex mu;
  std::vector<std::string> calls;
  web::testing::TestServer controller([&](web::ResponseWriter& w, web::Request& r) {
    std::string body;
    if (r.body) {
      char buf[256];
      for (;;) {
        auto n = r.body->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        body.append(buf, *n);
      }
    }
    {
      std::lock_guard lock(mu);
      calls.push_back(r.method + " " + r.path + " " + body + " " +
                      r.header.Get("Authorization"));
    }
    w.header().Set("Content-Type", "application/json");
    (void)w.Write("{\"ok\":true}");
  });
  auto s = NewServer(false, false);
  browser::browser::Core core = browser::browser::CoreFor(s->AreaView());
  const std::string address = "127.0.0.1:" + std::to_string(controller.port());
  core.dialer = [address] {
    return browser::browser::TCPControllerDial([address]() -> base::Result<std::string> { return address; });
  };
  auto area = std::make_shared<browser::browser::Area>(std::move(core));
  ASSERT_FALSE(s->registry.Provide<browser::browser::Area>(area));
  // The displays' delayed work runs on a manual clock, so the half second
  // is the clock's and not this machine's.
  auto clock = std::make_shared<desktop::display::testing::ManualScheduler>();
  (void)s->registry.Provide<desktop::display::Scheduler>(clock);
  ASSERT_FALSE(s->BuildRoutes());
  std::shared_ptr<desktop::display::Displays> displays =
      s->registry.Find<desktop::display::Displays>();
  ASSERT_TRUE(displays);

  guest::environment::GuestCredentials creds;
  creds.token = "controller-token";
  s->RuntimeHost().SetReady(true, creds);
  // Nothing at once; one hide half a second later.
  for (int i = 0; i < 400 && clock->Pending() == 0; ++i) std::this_thread::sleep_for(10ms);
  clock->Advance(499ms);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(calls.empty());
  }
  clock->Advance(1ms);
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(mu);
      if (!calls.empty()) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(calls, std::vector<std::string>{
                         R"(POST /visibility {"visible":false} Bearer controller-token)"});
  }
  displays->Close();
  area->Close();
}

}  // namespace
}  // namespace tolv::service::workbench
