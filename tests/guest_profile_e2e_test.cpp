// The guest-profile routes on a real `tolv serve` with an unlocked account:
// the trusted desktop window's proof, the stored profile's answer on a fresh
// configuration, a drawn preview that stores nothing, and the refusals of
// requested options in the order they are checked.
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/crypto/view_proof.h"
#include "internal/guest/guestprofile/profile.h"
#include "internal/foundation/platform/private_files.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr char kGuestProfilePassword[] = "correct horse 8";
constexpr char kProfile[] = "/api/environment/guest-profile";
constexpr char kPreview[] = "/api/environment/guest-profile/preview";

class GuestProfileServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(h_.Prepare(), "");
    h_.SetEnv("XDG_DATA_HOME", h_.root() + "/data");
    ASSERT_FALSE(platform::EnsurePrivateDir(h_.config_dir()));
    ASSERT_EQ(h_.Start({"serve"}), "");
    cookie_ = h_.SessionCookie();
    ASSERT_NE(cookie_, "");
    auto created = h_.PostJSON("/api/account/create",
                               json{{"username", "Alice"},
                                    {"password", kGuestProfilePassword},
                                    {"confirm_password", kGuestProfilePassword}}
                                   .dump(),
                               cookie_);
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 200) << created->body;
    trusted_ = cookie_ + "; tolv_session_" + std::to_string(h_.control().port) +
               "-desktop=" + crypto::TrustedViewProof(h_.control().token);
  }
  void TearDown() override { h_.Stop(); }

  e2e::Reply Preview(const std::string& body) {
    auto r = h_.PostJSON(kPreview, body, trusted_);
    EXPECT_TRUE(r);
    return r ? *r : e2e::Reply{};
  }
  bool Stored() const { return std::filesystem::exists(h_.config_dir() + "/guest-profile.json"); }

  e2e::ServeHarness h_{TOLV_PATH};
  std::string cookie_, trusted_;
};

TEST_F(GuestProfileServeTest, TrustedWindowAndFreshConfiguration) {
  auto untrusted = h_.GetAs(kProfile, cookie_);
  ASSERT_TRUE(untrusted);
  EXPECT_EQ(untrusted->status, 403);
  EXPECT_NE(untrusted->body.find("请在已信任的 Tolv 窗口配置客机"), std::string::npos)
      << untrusted->body;
  auto untrusted_preview = h_.PostJSON(kPreview, "{}", cookie_);
  ASSERT_TRUE(untrusted_preview);
  EXPECT_EQ(untrusted_preview->status, 403);

  auto fresh = h_.GetAs(kProfile, trusted_);
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->status, 200) << fresh->body;
  ordered_json v = ordered_json::parse(fresh->body);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"profile", "editable", "container", "audio_models"}));
  EXPECT_TRUE(v["profile"].is_null());
  EXPECT_EQ(v["editable"], true);
  EXPECT_EQ(v["container"], false);
  const std::vector<guest::guestprofile::AudioModel> catalogue = guest::guestprofile::AudioModels();
  ASSERT_EQ(catalogue.size(), 12u);
  ASSERT_EQ(v["audio_models"].size(), 12u);
  for (size_t i = 0; i < catalogue.size(); ++i) {
    const ordered_json& m = v["audio_models"][i];
    std::vector<std::string> fields;
    for (const auto& [k, _] : m.items()) fields.push_back(k);
    EXPECT_EQ(fields,
              (std::vector<std::string>{"id", "vendor", "model", "label", "stem", "source"}));
    EXPECT_EQ(m["id"], catalogue[i].id);
    EXPECT_EQ(m["label"], catalogue[i].label);
  }
}

TEST_F(GuestProfileServeTest, PreviewDrawsOptionsAndStoresNothing) {
  e2e::Reply r = Preview("{}");
  ASSERT_EQ(r.status, 200) << r.body;
  ordered_json v = ordered_json::parse(r.body);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"hostname", "username", "audio_model",
                                            "browser_username", "audio_name", "audio_description",
                                            "display_width", "display_height", "browser_width",
                                            "browser_height", "extension_name", "webgl",
                                            "canvas"}));
  const std::regex natural("^[a-z]+[0-9]{2}$");
  const std::string user = v["username"], browser = v["browser_username"];
  EXPECT_TRUE(std::regex_match(user, natural)) << user;
  EXPECT_TRUE(std::regex_match(browser, natural)) << browser;
  EXPECT_NE(user, browser);
  const guest::guestprofile::AudioModel* model = nullptr;
  const std::vector<guest::guestprofile::AudioModel> catalogue = guest::guestprofile::AudioModels();
  for (const auto& m : catalogue) {
    if (m.id == v["audio_model"]) model = &m;
  }
  ASSERT_NE(model, nullptr) << v["audio_model"];
  const std::regex sink("^alsa_output\\.usb-" + model->stem +
                        "_[A-Z0-9]{8}-00\\.analog-stereo$");
  const std::string audio = v["audio_name"];
  EXPECT_TRUE(std::regex_match(audio, sink)) << audio;
  EXPECT_EQ(v["audio_description"], model->label);
  const std::set<std::pair<int, int>> displays = {{1920, 1080}, {1920, 1200}, {2560, 1440},
                                                  {2560, 1600}, {2880, 1800}, {3840, 2160}};
  const int dw = v["display_width"], dh = v["display_height"];
  const int bw = v["browser_width"], bh = v["browser_height"];
  EXPECT_TRUE(displays.contains({dw, dh})) << dw << "x" << dh;
  EXPECT_LE(bw, dw);
  EXPECT_LE(bh, dh);
  EXPECT_GE(bw, 800);
  EXPECT_GE(bh, 600);
  EXPECT_EQ(v["webgl"], "native");
  EXPECT_EQ(v["canvas"], "native");
  EXPECT_FALSE(Stored());
  auto after = h_.GetAs(kProfile, trusted_);
  ASSERT_TRUE(after);
  EXPECT_TRUE(json::parse(after->body)["profile"].is_null());
}

TEST_F(GuestProfileServeTest, PreviewSizes) {
  const std::set<std::pair<int, int>> large = {{2560, 1600}, {2880, 1800}, {3840, 2160}};
  for (int i = 0; i < 8; ++i) {
    e2e::Reply r = Preview(R"({"browser_width":2560,"browser_height":1600})");
    ASSERT_EQ(r.status, 200) << r.body;
    json v = json::parse(r.body);
    EXPECT_TRUE(large.contains({v["display_width"].get<int>(), v["display_height"].get<int>()}))
        << r.body;
    EXPECT_EQ(v["browser_width"], 2560);
    EXPECT_EQ(v["browser_height"], 1600);
  }
  e2e::Reply small = Preview(R"({"display_width":800,"display_height":600})");
  ASSERT_EQ(small.status, 200) << small.body;
  json v = json::parse(small.body);
  EXPECT_EQ(v["display_width"], 800);
  EXPECT_EQ(v["display_height"], 600);
  EXPECT_EQ(v["browser_width"], 800);
  EXPECT_EQ(v["browser_height"], 600);
}

TEST_F(GuestProfileServeTest, PreviewRefusals) {
  const std::string account =
      "Linux 账户须为 1–24 位小写字母、数字或下划线，以字母开头，且不能使用系统账户";
  const std::string host =
      "主机名须为 1–15 位 ASCII 字母、数字或连字符，以字母开头，以字母或数字结尾";
  const std::string size = "尺寸须同时填写宽高：宽 800–3840，高 600–2160";
  struct Case {
    const char* name;
    const char* body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"account tolv", R"({"username":"tolv"})", account},
      {"equal accounts", R"({"username":"alex01","browser_username":"alex01"})",
       "工作账户与浏览器账户必须不同"},
      {"width only", R"({"display_width":1920})", size},
      {"window larger",
       R"({"display_width":1920,"display_height":1080,"browser_width":1920,"browser_height":1200})",
       "浏览器初始窗口不能大于虚拟显示"},
      {"host before account", R"({"hostname":"-bad","username":"tolv"})", host},
      {"reserved home", R"({"work_home":"/home/tolv-browser"})",
       "主目录不能使用基础镜像的保留账户目录"},
      {"two-level home", R"({"work_home":"/home/a/b"})",
       "主目录须为 /home/ 下独立的单层目录，仅含字母、数字、点、连字符或下划线"},
      {"webgl off with opengl", R"({"webgl":"disabled","graphics_backend":"opengl"})",
       "关闭 WebGL 时不能要求指定 3D 渲染后端"},
      {"virgl vulkan", R"({"gpu_backend":"virgl","graphics_backend":"vulkan"})",
       "当前 VirGL 路径仅提供 OpenGL；Vulkan 需要独立的 Venus/Gfxstream 支持"},
      {"audio name of another model",
       R"({"audio_model":"ur22c","audio_name":"alsa_output.usb-Yamaha_AG06MK2_X-00.analog-stereo"})",
       "音频设备名与已选型号不一致"},
      {"unknown model", R"({"audio_model":"nope"})", "音频型号不存在"},
      {"unknown key", R"({"x":1})", "请求格式无效：不支持字段 \"x\""},
  };
  for (const auto& c : cases) {
    e2e::Reply r = Preview(c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_NE(r.body.find(c.error), std::string::npos) << c.name << ": " << r.body;
  }
  EXPECT_FALSE(Stored());
}

}  // namespace
}  // namespace tolv
