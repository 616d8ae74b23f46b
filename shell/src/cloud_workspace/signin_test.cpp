#include "shell/src/cloud_workspace/signin.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tolv::shell {
namespace {

using Json = nlohmann::ordered_json;

TEST(DeviceName, TakesTheFirstReadableNameTrimmed) {
  struct Case {
    const char* computername;
    const char* hostname;
    std::optional<std::string> kernel;
    std::string want;
  };
  const std::string bad_utf8 = "\xff\xfe";
  const std::vector<Case> cases = {
      {" pc-1 ", "box", "kern", "pc-1"},
      // A blank COMPUTERNAME ends the search: HOSTNAME is not consulted.
      {"   ", "box", "kern", "Linux-Desktop"},
      {nullptr, "\tbox\n", "kern", "box"},
      {bad_utf8.c_str(), "box", "kern", "box"},
      {nullptr, nullptr, " kern ", "kern"},
      {nullptr, bad_utf8.c_str(), bad_utf8, "Linux-Desktop"},
      {nullptr, nullptr, std::nullopt, "Linux-Desktop"},
      {nullptr, "", "kern", "Linux-Desktop"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeviceNameFrom(c.computername, c.hostname, c.kernel), c.want) << c.want;
  }
}

TEST(LmLoginRequest, ChoosesTheStepAndSendsOnlyItsMembers) {
  {
    LmLoginArgs a;
    a.email = " me@example.com ";
    a.password = "  ";
    a.turnstile_token = " t1 ";
    a.tencent_captcha_ticket = " ";
    a.tencent_captcha_randstr = "r1";
    a.temp_token = "tt";  // without a code: still the first step
    auto r = LmLoginRequest(a, "linux", "box");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->body.dump(),
              R"({"platform":"linux","device_name":"box","email":"me@example.com","password":"  ",)"
              R"("turnstile_token":"t1","tencent_captcha_randstr":"r1"})");
    EXPECT_EQ(r->secrets, (std::vector<std::string>{"  ", "t1", "r1"}));
  }
  {
    LmLoginArgs a;
    a.email = "ignored@example.com";
    a.password = "ignored";
    a.temp_token = " tt ";
    a.totp_code = " 123456 ";
    a.turnstile_token = "ignored";
    auto r = LmLoginRequest(a, "linux", "box");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->body.dump(),
              R"({"platform":"linux","device_name":"box","temp_token":"tt","totp_code":"123456"})");
    EXPECT_EQ(r->secrets, (std::vector<std::string>{"tt", "123456"}));
  }
  for (auto [email, password] : {std::pair{" ", "pw"}, std::pair{"a@b", ""}}) {
    LmLoginArgs a;
    a.email = email;
    a.password = password;
    a.temp_token = "tt";
    a.totp_code = "  ";
    auto r = LmLoginRequest(a, "linux", "box");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kMissingCredentialsText);
  }
}

TEST(RecoveryLoginRequest, SendsTheTrimmedKeyFirst) {
  auto r = RecoveryLoginRequest("  QBX-1 \n", "linux", "box");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body.dump(), R"({"recovery_key":"QBX-1","platform":"linux","device_name":"box"})");
  EXPECT_EQ(r->secrets, std::vector<std::string>{"QBX-1"});
  auto blank = RecoveryLoginRequest(" \t", "linux", "box");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error(), kMissingRecoveryKeyText);
}

constexpr int64_t kNow = 1'800'000'000;

Json Reply() {
  return Json::parse(R"({
    "access_token": " at ", "refresh_token": " rt ", "expires_in": 600,
    "recovery_key": " QBX-R ",
    "workspace": {"id": " ws-1 ", "slug": "s", "region": "jp", "region_label": "东京",
                  "sku_name": "pro", "spec_label": "4C8G",
                  "bound_account": {"lm_user_id": " u ", "email": "e@x", "username": 5}},
    "edge_endpoints": {"web_url": "https://w/", "ssh_host": "h", "ssh_port": 2222,
                       "tolv_port": 7000, "ssh_user": "me", "ssh_ca_public_key": "ca",
                       "host_ca_public_key": "hca",
                       "host_key": {"algorithm": "ssh-ed25519", "fingerprint": "SHA256:x"}}
  })");
}

CloudWorkspaceSession Stored(const std::string& workspace_id) {
  CloudWorkspaceSession s;
  s.access_token = "old";
  s.workspace_id = workspace_id;
  s.recovery_key = "QBX-OLD";
  s.ssh_private_key_pem = "KEY";
  s.ssh_public_key = "PUB";
  s.ssh_certificate = "CERT";
  s.ssh_cert_valid_before = 99;
  s.ssh_tolv_port = 4000;
  s.bound_lm_user_id = "bu";
  s.bound_lm_email = "be";
  s.bound_lm_username = "bn";
  s.session_generation = 7;
  return s;
}

TEST(ParseCloudSession, ReadsEveryFieldTrimmed) {
  auto s = ParseCloudSession("https://cp/", Reply(), nullptr, kNow);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->control_plane_url, "https://cp/");
  EXPECT_EQ(s->access_token, "at");
  EXPECT_EQ(s->refresh_token, "rt");
  EXPECT_EQ(s->expires_at, kNow + 600);
  EXPECT_EQ(s->recovery_key, "QBX-R");
  EXPECT_EQ(s->workspace_id, "ws-1");
  EXPECT_EQ(s->region_label, "东京");
  EXPECT_EQ(s->ssh_port, 2222);
  EXPECT_EQ(s->ssh_tolv_port, 7000);
  EXPECT_EQ(s->ssh_user, "me");
  EXPECT_EQ(s->ssh_host_key_fingerprint, "SHA256:x");
  EXPECT_EQ(s->bound_lm_user_id, "u");
  EXPECT_EQ(s->bound_lm_username, "");
  EXPECT_EQ(s->session_generation, 0u);
}

TEST(ParseCloudSession, LifetimesPortsAndDefaults) {
  struct Case {
    Json expires_in;  // discarded: member left out
    int64_t want;
  };
  const std::vector<Case> lifetimes = {
      {10, kNow + 30},
      {-5, kNow + 30},
      {0, kNow + 30},
      {3600, kNow + 3600},
      {2.5, kNow + 900},
      {"600", kNow + 900},
      {Json::value_t::discarded, kNow + 900},
      {std::numeric_limits<uint64_t>::max(), kNow + 900},
  };
  for (const Case& c : lifetimes) {
    Json r = Reply();
    if (c.expires_in.is_discarded()) {
      r.erase("expires_in");
    } else {
      r["expires_in"] = c.expires_in;
    }
    auto s = ParseCloudSession("u", r, nullptr, kNow);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->expires_at, c.want) << c.expires_in.dump();
  }
  // A lifetime near the end of time saturates.
  Json far = Reply();
  far["expires_in"] = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(ParseCloudSession("u", far, nullptr, kNow)->expires_at,
            std::numeric_limits<int64_t>::max());

  const std::vector<std::pair<Json, uint16_t>> ports = {{0, 0},   {65535, 65535}, {70000, 22},
                                                        {-1, 22}, {"2222", 22},   {22.5, 22}};
  for (const auto& [port, want] : ports) {
    Json r = Reply();
    r["edge_endpoints"]["ssh_port"] = port;
    EXPECT_EQ(ParseCloudSession("u", r, nullptr, kNow)->ssh_port, want) << port.dump();
  }
  Json bare = Reply();
  bare.erase("edge_endpoints");
  auto s = ParseCloudSession("u", bare, nullptr, kNow);
  EXPECT_EQ(s->ssh_port, 22);
  EXPECT_EQ(s->ssh_user, "tolvuser");
  Json blank_user = Reply();
  blank_user["edge_endpoints"]["ssh_user"] = "  ";
  EXPECT_EQ(ParseCloudSession("u", blank_user, nullptr, kNow)->ssh_user, "");
}

TEST(ParseCloudSession, CarriesOnlyFromTheSameWorkspaceAndNeverTheRecoveryKey) {
  Json r = Reply();
  r.erase("recovery_key");
  r["workspace"].erase("bound_account");
  r["edge_endpoints"].erase("tolv_port");

  CloudWorkspaceSession same = Stored("ws-1");
  auto s = ParseCloudSession("u", r, &same, kNow);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->recovery_key, "");
  EXPECT_EQ(s->ssh_private_key_pem, "KEY");
  EXPECT_EQ(s->ssh_certificate, "CERT");
  EXPECT_EQ(s->ssh_cert_valid_before, 99);
  EXPECT_EQ(s->ssh_tolv_port, 4000);
  EXPECT_EQ(s->bound_lm_email, "be");

  CloudWorkspaceSession other = Stored("ws-2");
  auto t = ParseCloudSession("u", r, &other, kNow);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->recovery_key, "");
  EXPECT_EQ(t->ssh_private_key_pem, "");
  EXPECT_EQ(t->ssh_cert_valid_before, 0);
  EXPECT_EQ(t->ssh_tolv_port, 0);
  EXPECT_EQ(t->bound_lm_email, "");

  // A null binding clears the carried one.
  Json unbound = r;
  unbound["workspace"]["bound_account"] = nullptr;
  EXPECT_EQ(ParseCloudSession("u", unbound, &same, kNow)->bound_lm_email, "");
}

TEST(ParseCloudSession, RefusesRepliesWithoutTokensOrWorkspace) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::array(), "控制面未返回有效的 access_token。"},
      {{{"access_token", " "}}, "控制面未返回有效的 access_token。"},
      {{{"access_token", 1}, {"refresh_token", "r"}}, "控制面未返回有效的 access_token。"},
      {{{"access_token", "a"}}, "控制面未返回有效的 refresh_token。"},
      {{{"access_token", "a"}, {"refresh_token", "r"}}, "控制面未返回工作区元数据。"},
      {{{"access_token", "a"}, {"refresh_token", "r"}, {"workspace", "ws"}},
       "控制面未返回工作区元数据。"},
      {{{"access_token", "a"}, {"refresh_token", "r"}, {"workspace", {{"id", 1}}}},
       "控制面未返回工作区 ID。"},
  };
  for (const auto& [reply, text] : cases) {
    auto s = ParseCloudSession("u", reply, nullptr, kNow);
    ASSERT_FALSE(s.has_value()) << reply.dump();
    EXPECT_EQ(s.error(), text) << reply.dump();
  }
}

TEST(SignInRecordOf, CopiesWorkspaceAndEndpointsOrNull) {
  EXPECT_EQ(
      SignInRecordOf(Reply()).value.dump(),
      Json({{"workspace", Reply()["workspace"]}, {"edge_endpoints", Reply()["edge_endpoints"]}})
          .dump());
  EXPECT_EQ(SignInRecordOf(Json::parse(R"({"workspace": 1})")).value.dump(),
            R"({"workspace":1,"edge_endpoints":null})");
}

}  // namespace
}  // namespace tolv::shell
