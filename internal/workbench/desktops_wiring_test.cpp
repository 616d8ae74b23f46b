// The Claude Desktop routes as the service registers them, before any
// environment runs: the specific patterns beat the action wildcard, and
// every refusal comes before a job or a guest command.
#include "internal/workbench/desktops_wiring.h"

#include <gtest/gtest.h>

#include "internal/workbench/routes_test_util.h"

namespace tolv::workbench {
namespace {

class DesktopsWiringTest : public testing::RouteTest {};

TEST_F(DesktopsWiringTest, TheRoutesRefuseWithoutAnEnvironment) {
  auto s = NewServer(false, false);
  ASSERT_FALSE(s->BuildRoutes());
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {"GET", "/api/claude-desktop", "", 409, "请先启动 Tolv 环境\n"},
      {"POST", "/api/claude-desktop/Install", "{", 404, "404 page not found\n"},
      {"POST", "/api/claude-desktop/frobnicate", "{}", 404, "404 page not found\n"},
      {"POST", "/api/claude-desktop/start", R"({"x":1})", 400, nullptr},
      {"POST", "/api/claude-desktop/start", "{}", 409, "请先启动 Tolv 环境\n"},
      {"GET", "/api/claude-desktop/vnc-credentials", "", 409, "Claude Desktop 尚未启动\n"},
      {"GET", "/api/claude-desktop/vnc", "", 409, "环境尚未启动\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    web::ResponseRecorder w = Send(*s, c.method, c.target, c.body);
    EXPECT_EQ(w.status(), c.status);
    if (c.text) EXPECT_EQ(w.body(), c.text);
  }
  // No job was started by any of them.
  EXPECT_TRUE(s->Jobs().Snapshot().id.empty());
  web::ResponseRecorder w = Send(*s, "GET", "/api/claude-desktop/vnc-credentials");
  EXPECT_EQ(w.sent_header().Get("Cache-Control"), "no-store");
  ASSERT_TRUE(s->desktop_area);
}

}  // namespace
}  // namespace tolv::workbench
