// The phone link through the full-mode service: pairing over a fake relay
// on loopback with a test phone that speaks the real link, the phone's
// requests through the gate, the guard and the service's own routes, and
// removal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "tests/fixtures/fake_relay/fake_relay.h"
#include "tests/fixtures/fullmode_test.h"
#include "tests/fixtures/test_phone/test_phone.h"

namespace tolv {
namespace {

using nlohmann::json;

class PhoneLinkTest : public e2e::FullModeTest {
 protected:
  PhoneLinkTest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    auto relay = fakerelay::FakeRelay::Start();
    ASSERT_TRUE(relay.has_value()) << relay.error().message();
    relay_ = std::move(*relay);
    ASSERT_NO_FATAL_FAILURE(PrepareHarness());
    ASSERT_NO_FATAL_FAILURE(WriteConfig("workbench.json", {{"mobile_relay", relay_->url()}}));
    ASSERT_NO_FATAL_FAILURE(WriteConfig("harness.json", {{"phone", "real"}}));
    ASSERT_NO_FATAL_FAILURE(Serve());
  }

  // The session of a paired phone, once its room is there.
  std::unique_ptr<testphone::Session> OpenSession(const json& host,
                                                  const remotelink::Identity& lasting) {
    std::unique_ptr<testphone::Session> session;
    e2e::Eventually([&] {
      auto s = testphone::Session::Open(relay_->url(), host["lookup_token"].get<std::string>(),
                                        host["host_pin"].get<std::string>(), lasting);
      if (!s) return false;
      session = std::move(*s);
      return true;
    });
    return session;
  }

  std::unique_ptr<fakerelay::FakeRelay> relay_;
};

TEST_F(PhoneLinkTest, FreshStatus) {
  auto r = Get("/api/mobile-pair");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"device\":null,\"devices\":[],\"keep_awake\":{\"active\":false},\"keep_awake_mode\":"
            "\"always\",\"max_devices\":8,\"paired\":false,\"status\":\"\"}\n");
}

TEST_F(PhoneLinkTest, PairServeAndRemove) {
  auto paired = Post("/api/mobile-pair", json::object());
  ASSERT_EQ(paired.status, 200) << paired.body;
  json code = Parse(paired);
  ASSERT_TRUE(code.contains("manual")) << paired.body;
  EXPECT_TRUE(code["image"].get<std::string>().starts_with("data:image/png;base64,"));
  auto seen = relay_->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/rooms");
  EXPECT_EQ(seen[0].body, "");

  auto lasting = std::move(*remotelink::IdentityFromKey(std::vector<uint8_t>(64, 7)));
  auto line = testphone::Pair(code["manual"].get<std::string>(), lasting);
  ASSERT_TRUE(line.has_value()) << line.error().message();
  json host = json::parse(*line);
  EXPECT_EQ(host["relay"], relay_->url());
  ASSERT_TRUE(
      e2e::Eventually([&] { return Parse(Get("/api/mobile-pair"))["status"] == "手机已配对"; }));
  json status = Parse(Get("/api/mobile-pair"));
  ASSERT_EQ(status["devices"].size(), 1u);
  EXPECT_EQ(status["devices"][0]["id"].get<std::string>().size(), 24u);
  EXPECT_TRUE(status["devices"][0]["device"].is_null());

  struct stat st {};
  ASSERT_EQ(::stat(Config("mobile-paired-device.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The phone finds its room and reaches the service's own routes.
  std::unique_ptr<testphone::Session> session = OpenSession(host, lasting);
  ASSERT_TRUE(session);
  const std::string auth = "workbench.tolv.invalid";
  web::HTTP2Request device{.method = "POST",
                           .path = "/api/mobile/device",
                           .authority = auth,
                           .body = "{\"platform\":\"android\",\"model\":\"  Pixel 9  \"}"};
  device.header.Set("Content-Type", "application/json");
  auto replies =
      session->Do({device,
                   {.path = "/api/mobile/browser/favorites", .authority = auth},
                   {.path = "/api/mobile/browser/favorites", .authority = "other.invalid"},
                   {.method = "POST", .path = "/api/mobile-pair", .authority = auth},
                   {.path = "/api/mobile/browser/history", .authority = auth}});
  ASSERT_TRUE(replies.has_value()) << replies.error().message();
  EXPECT_EQ((*replies)[0].status, 200) << (*replies)[0].body;
  EXPECT_EQ((*replies)[0].body, "{\"ok\":true}\n");
  EXPECT_EQ((*replies)[1].status, 200) << (*replies)[1].body;
  EXPECT_EQ((*replies)[1].body, "{\"items\":[],\"folders\":[]}\n");
  EXPECT_EQ((*replies)[2].status, 403);
  EXPECT_EQ((*replies)[2].body, "invalid mobile authority\n");
  EXPECT_EQ((*replies)[3].status, 404);
  EXPECT_EQ((*replies)[3].body, "404 page not found\n");
  // Without the guest the history is not there yet.
  EXPECT_EQ((*replies)[4].status, 409) << (*replies)[4].body;
  EXPECT_EQ((*replies)[4].body, "请在电脑启动 Tolv 后查看浏览历史。\n");
  status = Parse(Get("/api/mobile-pair"));
  EXPECT_EQ(status["device"], json({{"platform", "android"}, {"model", "Pixel 9"}}));

  // Straight to the listener, the same requests are not a phone's.
  auto direct = PostBytes("/api/mobile/device", "{\"platform\":\"android\",\"model\":\"x\"}",
                          "application/json");
  EXPECT_EQ(direct.status, 403);
  EXPECT_EQ(direct.body, "请通过已配对的手机连接\n");
  auto fav = Get("/api/mobile/browser/favorites");
  EXPECT_EQ(fav.status, 403);
  EXPECT_EQ(fav.body, "请用电脑的配对码或二维码连接后打开收藏夹。\n");

  auto history = Get("/api/mobile/browser/history");
  EXPECT_EQ(history.status, 403);
  EXPECT_EQ(history.body, "请通过电脑 Tolv 的二维码或配对码连接这台主机，再查看浏览历史。\n");

  auto unknown = Delete("/api/mobile-pair?id=ffffffffffffffffffffffff");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "未找到已配对的设备\n");
  auto removed = Delete("/api/mobile-pair?id=" + status["devices"][0]["id"].get<std::string>());
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, "{\"devices\":[],\"paired\":false}\n");
  EXPECT_NE(::stat(Config("mobile-paired-device.json").c_str(), &st), 0);
  session->Close();
}

TEST_F(PhoneLinkTest, SurfacesWithoutTheGuest) {
  auto paired = Post("/api/mobile-pair", json::object());
  ASSERT_EQ(paired.status, 200) << paired.body;
  auto lasting = std::move(*remotelink::IdentityFromKey(std::vector<uint8_t>(64, 8)));
  auto line = testphone::Pair(Parse(paired)["manual"].get<std::string>(), lasting);
  ASSERT_TRUE(line.has_value()) << line.error().message();
  json host = json::parse(*line);
  std::unique_ptr<testphone::Session> session = OpenSession(host, lasting);
  ASSERT_TRUE(session);
  const std::string auth = "workbench.tolv.invalid";
  const std::string id = "11111111-1111-4111-8111-111111111111";
  auto post = [&](std::string path, std::string body) {
    web::HTTP2Request r{.method = "POST", .path = path, .authority = auth, .body = body};
    r.header.Set("Content-Type", "application/json");
    return r;
  };
  const std::string open = "{\"id\":\"" + id + "\",\"width\":400,\"height\":800";
  auto replies = session->Do(
      {{.path = "/api/mobile/browser/" + id + "/frame", .authority = auth},
       post("/api/mobile/browser/open", open + ",\"profile\":\"" + std::string(64, 'a') + "\"}"),
       post("/api/mobile/browser/open", "{\"id\":\"" + id + "\",\"width\":239,\"height\":800}"),
       post("/api/mobile/browser/open", open + "}"),
       post("/api/mobile/desktop/open", open + "}"),
       post("/api/mobile/desktop/" + id + "/upload", "{\"op\":\"bogus\"}"),
       post("/api/mobile/desktop/" + id + "/upload", "{\"op\":\"start\",\"size\":10}")});
  ASSERT_TRUE(replies.has_value()) << replies.error().message();
  const std::vector<std::pair<int, std::string>> want = {
      {410, "远程浏览器会话已结束，请重新打开\n"},
      {400, "图形会话请求无效\n"},
      {400, "操作参数或画面尺寸无效\n"},
      {409, "请在电脑启动 Tolv，并确保网络检查已放行。\n"},
      {409, "请在电脑启动 Tolv，并确保网络检查已放行。\n"},
      {400, "图片上传操作无效\n"},
      {410, "Claude Desktop 会话已结束，请重新打开\n"},
  };
  ASSERT_EQ(replies->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*replies)[i].status, want[i].first) << i << ": " << (*replies)[i].body;
    EXPECT_EQ((*replies)[i].body, want[i].second) << i;
  }
  // Straight to the listener, not a phone's.
  auto direct = PostBytes("/api/mobile/browser/open", open + "}", "application/json");
  EXPECT_EQ(direct.status, 403);
  EXPECT_EQ(direct.body, "请通过电脑 Tolv 的二维码或配对码连接这台主机，再打开远程浏览器。\n");
  session->Close();
}

}  // namespace
}  // namespace tolv
