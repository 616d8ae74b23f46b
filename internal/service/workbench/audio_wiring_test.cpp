// The audio area as the service fills it: both streams refuse while no
// environment runs.
#include <gtest/gtest.h>

#include "internal/service/workbench/routes_test_util.h"

namespace tolv::service::workbench {
namespace {

class AudioWiringTest : public testing::RouteTest {};

TEST_F(AudioWiringTest, BothStreamsRefuseWithoutAnEnvironment) {
  auto s = NewServer(false, false);
  ASSERT_FALSE(s->BuildRoutes());
  for (const char* path : {"/api/audio", "/api/audio/input"}) {
    web::ResponseRecorder w = Send(*s, "GET", path);
    EXPECT_EQ(w.status(), 409) << path;
    EXPECT_EQ(w.body(), "请先启动并更新 Tolv 环境\n") << path;
  }
}

}  // namespace
}  // namespace tolv::service::workbench
