// The clipboard area as the service fills it: the channel route's refusal
// before ready and the file routes, through a whole service.

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "internal/service/workbench/routes_test_util.h"

namespace tolv::service::workbench {
namespace {

class ClipboardWiringTest : public testing::RouteTest {};

TEST_F(ClipboardWiringTest, TheChannelRouteRefusesBeforeReady) {
  auto s = NewServer(false, false);
  ASSERT_FALSE(s->BuildRoutes());
  web::ResponseRecorder w = Send(*s, "GET", "/api/clipboard");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "剪贴板连接暂不可用\n");
}

TEST_F(ClipboardWiringTest, TheFileRoutesWaitForTheEnvironmentButReleaseAnyway) {
  auto s = NewServer(false, false);
  ASSERT_FALSE(s->BuildRoutes());
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const auto& [method, target] : {std::pair<std::string, std::string>{"POST", "/api/clipboard/files"},
                                       {"GET", "/api/clipboard/files/" + id}}) {
    web::ResponseRecorder w = Send(*s, method, target);
    EXPECT_EQ(w.status(), 409) << method;
    EXPECT_EQ(w.body(), "请先启动环境\n") << method;
  }
  web::ResponseRecorder released = Send(*s, "DELETE", "/api/clipboard/files/" + id);
  EXPECT_EQ(released.status(), 200);
  EXPECT_EQ(released.body(), "{\"ok\":true}\n");
}

}  // namespace
}  // namespace tolv::service::workbench
