#include "internal/guest/guestprofile/routes.h"

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/guest/guestprofile/profile.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::guest::guestprofile {
namespace {

using platform::testing::TempDirTest;

class RoutesTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto env = std::make_shared<RoutesEnv>();
    env->profile = dir_;
    env->trusted_view = [this](const web::Request&) { return trusted_; };
    env->container = [this] { return container_; };
    env->environment_exists = [this] { return exists_; };
    for (auto& [pattern, handler] : Routes(env)) handlers_[pattern] = handler;
  }

  web::ResponseRecorder Call(const std::string& pattern, const std::string& body = "") {
    web::StringBody b(body);
    web::Request r;
    r.method = pattern.substr(0, pattern.find(' '));
    r.path = r.target = pattern.substr(pattern.find(' ') + 1);
    r.header.Set("Content-Type", "application/json");
    r.body = &b;
    r.content_length = static_cast<int64_t>(body.size());
    web::ResponseRecorder w;
    handlers_.at(pattern)(w, r);
    return w;
  }

  bool trusted_ = true;
  bool container_ = false;
  bool exists_ = false;
  std::map<std::string, web::HandlerFunc> handlers_;
};

constexpr char kGet[] = "GET /api/environment/guest-profile";
constexpr char kPreview[] = "POST /api/environment/guest-profile/preview";

TEST_F(RoutesTest, UntrustedWindowIsRefusedBeforeTheBody) {
  trusted_ = false;
  for (const char* pattern : {kGet, kPreview}) {
    auto w = Call(pattern, "not json");
    EXPECT_EQ(w.status(), 403) << pattern;
    EXPECT_NE(w.body().find("请在已信任的 Tolv 窗口配置客机"), std::string::npos) << w.body();
  }
}

TEST_F(RoutesTest, PreviewDrawsWithoutStoring) {
  auto w = Call(kPreview, R"({"username":"worker","display_width":1920,"display_height":1080})");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto v = nlohmann::ordered_json::parse(w.body());
  EXPECT_EQ(v["username"], "worker");
  EXPECT_EQ(v["display_width"], 1920);
  EXPECT_FALSE(v.contains("version"));
  EXPECT_FALSE(v.contains("extension_suffix"));
  EXPECT_FALSE(v.contains("work_home"));
  EXPECT_TRUE(v.contains("audio_model"));
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "hostname");
  EXPECT_EQ(keys.back(), "canvas");
  std::optional<Profile> stored;
  EXPECT_FALSE(Load(dir_, stored));
  EXPECT_FALSE(stored);
}

TEST_F(RoutesTest, PreviewRefusals) {
  auto unknown = Call(kPreview, R"({"nickname":"x"})");
  EXPECT_EQ(unknown.status(), 400);
  auto invalid = Call(kPreview, R"({"username":"tolv"})");
  EXPECT_EQ(invalid.status(), 400);
  EXPECT_NE(invalid.body().find("Linux 账户须为"), std::string::npos) << invalid.body();
}

TEST_F(RoutesTest, GetAnswersStoredProfileAndEditability) {
  auto empty = Call(kGet);
  ASSERT_EQ(empty.status(), 200);
  auto v = nlohmann::json::parse(empty.body());
  EXPECT_TRUE(v["profile"].is_null());
  EXPECT_EQ(v["editable"], true);
  EXPECT_EQ(v["container"], false);
  EXPECT_EQ(v["audio_models"].size(), 12u);

  exists_ = true;
  container_ = true;
  v = nlohmann::json::parse(Call(kGet).body());
  EXPECT_EQ(v["editable"], false);
  EXPECT_EQ(v["container"], true);

  exists_ = false;
  auto created = Create(dir_, {});
  ASSERT_TRUE(created);
  v = nlohmann::json::parse(Call(kGet).body());
  EXPECT_EQ(v["editable"], false);
  EXPECT_EQ(v["profile"]["username"], created->username);
  EXPECT_EQ(v["profile"]["version"], 1);
}

}  // namespace
}  // namespace tolv::guest::guestprofile
