// Notifications as they install themselves: the routes, the hub in the
// registry, the terminal-notification monitor's schedule on the service's
// lifetime, and the close step that ends the guest watch.
#include "internal/service/notifications/install.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/serviceapi/test_util.h"
#include "internal/service/notifications/notifications.h"

namespace tolv::service::notifications {
namespace {

using namespace std::chrono_literals;

TEST(NotificationsInstall, RoutesHubMonitorAndCloseStep) {
  serviceapi::testing::LocalService s;
  ASSERT_FALSE(s.Run(Install));
  EXPECT_EQ(s.patterns, (std::vector<std::string>{"GET /api/client/notifications",
                                                  "POST /api/client/notifications",
                                                  "GET /api/notifications/events"}));
  std::shared_ptr<NotificationHub> hub = s.neighbours.Find<NotificationHub>();
  ASSERT_TRUE(hub);

  ASSERT_EQ(s.monitors.count("notifications"), 1u);
  const serviceapi::Monitor& m = s.monitors["notifications"];
  EXPECT_EQ(m.kind, serviceapi::Monitor::Own);
  EXPECT_EQ(m.first, 0s);
  EXPECT_EQ(m.period, 2s);
  ASSERT_TRUE(m.pass);
  // The monitor keeps its own schedule until the lifetime ends; while the
  // environment is not ready it watches nothing.
  std::atomic<bool> ended{false};
  std::thread monitor([&] {
    m.pass(s.Context());
    ended = true;
  });

  std::atomic<int> cancels{0};
  hub->SetWatchCancel([&] { ++cancels; });
  s.close_order = {"notifications"};
  EXPECT_FALSE(s.CloseAll());
  monitor.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(cancels.load(), 1);
}

TEST(NotificationsInstall, AServiceGivesOneHub) {
  serviceapi::testing::LocalService s;
  ASSERT_FALSE(s.Run(Install));
  base::Error again = s.Run(Install);
  ASSERT_TRUE(again);
  EXPECT_NE(again.message().find("provided twice"), std::string::npos) << again.message();
}

}  // namespace
}  // namespace tolv::service::notifications
