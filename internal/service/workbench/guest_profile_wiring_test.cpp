#include <gtest/gtest.h>

#include "internal/guest/guestprofile/profile.h"
#include "internal/service/workbench/routes_test_util.h"
#include "internal/service/workbench/sessions.h"

namespace tolv::service::workbench {
namespace {

using testing::RouteTest;

class GuestProfileWiringTest : public RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    server_ = NewServer(false, false);
    server_->origin = "http://127.0.0.1:17777";
    server_->token = std::string(64, 'c');
  }
  web::ResponseRecorder SendTrusted(std::string method, std::string target, std::string body = "") {
    web::Request r;
    r.method = std::move(method);
    r.target = r.path = target;
    r.header.Add("Cookie", "tolv_session_17777-desktop=" + TrustedViewProof(server_->token));
    web::StringBody b(body);
    if (!body.empty()) {
      r.header.Set("Content-Type", "application/json");
      r.content_length = static_cast<int64_t>(body.size());
      r.body = &b;
    }
    web::ResponseRecorder w;
    server_->Routes()(w, r);
    return w;
  }
};

TEST_F(GuestProfileWiringTest, RoutesAreTheGuestProfileArea) {
  auto untrusted = Send("GET", "/api/environment/guest-profile");
  EXPECT_EQ(untrusted.status(), 403);
  EXPECT_NE(untrusted.body().find("请在已信任的 Tolv 窗口配置客机"), std::string::npos);
  auto get = SendTrusted("GET", "/api/environment/guest-profile");
  ASSERT_EQ(get.status(), 200) << get.body();
  auto v = json::Parse(get.body());
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)["profile"].is_null());
  // The absent runtime: no container, no environment yet.
  EXPECT_EQ((*v)["editable"], true);
  EXPECT_EQ((*v)["container"], false);
  auto preview =
      SendTrusted("POST", "/api/environment/guest-profile/preview", R"({"hostname":"myhost"})");
  ASSERT_EQ(preview.status(), 200) << preview.body();
  EXPECT_NE(preview.body().find("\"hostname\":\"myhost\""), std::string::npos);
  std::optional<guest::guestprofile::Profile> stored;
  EXPECT_FALSE(guest::guestprofile::Load(dir_, stored));
  EXPECT_FALSE(stored);
}

}  // namespace
}  // namespace tolv::service::workbench
