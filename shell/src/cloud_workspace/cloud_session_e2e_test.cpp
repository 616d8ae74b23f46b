// The control-plane client, token refresh and the record fetch against the
// fake control plane over HTTPS, trusted through SSL_CERT_FILE as the shell
// trusts the system store.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/foundation/platform/data_protection.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/web/client.h"
#include "shell/src/cloud_workspace/control_plane.h"
#include "shell/src/cloud_workspace/credential_store.h"
#include "shell/src/cloud_workspace/session_commit.h"
#include "shell/src/cloud_workspace/token_refresh.h"
#include "shell/src/cloud_workspace/workspace_record.h"
#include "tests/fixtures/fake-control-plane/fake_control_plane.h"

namespace tolv::shell {
namespace {

using Json = nlohmann::ordered_json;
constexpr const char* kRecoveryKey = "QBX-E2E-0001-0002";

Json Scenario(int64_t clock_offset = 0) {
  Json record = {
      {"workspace",
       {{"id", "ws-e2e"},
        {"slug", "  e2e-slug  "},
        {"region_label", "静态家宽东京"},
        {"status", "active"},
        {"bound_account", nullptr}}},
      {"edge_endpoints", {{"ssh_host", "ssh.e2e.test"}, {"ssh_port", 2222}, {"ssh_user", "dev"}}}};
  return {{"workspaces", {{{"recovery_key", kRecoveryKey}, {"record", record}}}},
          {"expires_in", 900},
          {"clock_offset", clock_offset}};
}

class CloudSessionE2ETest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_EQ(fake_.Start(), "");
    ASSERT_FALSE(fake_.SetScenario(Scenario()));
    trust_.emplace("SSL_CERT_FILE", fake_.ca_file());
    auto protector = std::make_shared<platform::DataProtector>(
        platform::DataProtector::Options{.key_file = Path("user-key.json")});
    store_ = std::make_unique<CredentialStore>(
        CredentialStore::Options{.data_root = dir_, .protector = std::move(protector)});
    env_.http = &http_;
    env_.store = store_.get();
  }
  void TearDown() override {
    trust_.reset();
    TempDirTest::TearDown();
  }

  // Signs in with the recovery key and stores the session as a sign-in
  // does; answers it as stored.
  CloudWorkspaceSession SignIn() {
    Json body = {{"recovery_key", kRecoveryKey}, {"platform", "linux"}, {"device_name", "e2e"}};
    auto reply = ControlPlaneRequest(std::nullopt, {kRecoveryKey}, fake_.url(),
                                     "/api/v1/auth/login-recovery", body, http_, HttpMethod::kPost);
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().message);
    if (!reply) return {};
    CloudWorkspaceSession s;
    s.control_plane_url = fake_.url();
    s.access_token = (*reply)["access_token"].get<std::string>();
    s.refresh_token = (*reply)["refresh_token"].get<std::string>();
    s.expires_at = SaturatingAdd(env_.now(), RefreshLifetime(&(*reply)["expires_in"]));
    s.recovery_key = kRecoveryKey;
    s.workspace_id = (*reply)["workspace"]["id"].get<std::string>();
    auto stored = StoreCloudSession(*store_, s);
    EXPECT_TRUE(stored.has_value()) << (stored ? "" : stored.error());
    return stored ? *stored : CloudWorkspaceSession{};
  }

  size_t Count(const std::string& route) {
    auto state = fake_.State();
    EXPECT_TRUE(state.has_value()) << (state ? "" : state.error().message());
    if (!state) return 0;
    return (*state)["counts"].value(route, 0);
  }

  std::optional<CloudWorkspaceSession> Stored() {
    auto bundle = store_->Read();
    EXPECT_TRUE(bundle.has_value()) << (bundle ? "" : bundle.error());
    return bundle ? bundle->cloud_workspace : std::nullopt;
  }

  tolv::testing::FakeControlPlane fake_;
  std::optional<platform::testing::ScopedEnv> trust_;
  // The shell's shared client trusts the system store.
  web::Client http_{web::ClientOptions{.transport = std::make_shared<web::Transport>()}};
  std::unique_ptr<CredentialStore> store_;
  CloudSessionEnv env_;
};

TEST_F(CloudSessionE2ETest, FetchRefreshesAfterExpiryAndMergesTheRecord) {
  const auto signed_in = SignIn();
  auto fetched = FetchWorkspaceRecord(env_);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
  EXPECT_EQ(fetched->record.value["workspace"]["region_label"], "静态家宽东京");
  EXPECT_EQ(fetched->session.workspace_slug, "e2e-slug");
  EXPECT_EQ(fetched->session.ssh_port, 2222);
  EXPECT_EQ(fetched->session, *Stored());
  EXPECT_EQ(Count("POST /api/v1/auth/refresh"), 0u);

  // The fake ends the access token early: one refresh, one repeat.
  ASSERT_FALSE(fake_.Expire());
  fetched = FetchWorkspaceRecord(env_);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
  EXPECT_EQ(Count("POST /api/v1/auth/refresh"), 1u);
  EXPECT_EQ(Count("GET /api/v1/workspaces/me"), 3u);
  EXPECT_NE(Stored()->refresh_token, signed_in.refresh_token);
  EXPECT_EQ(fetched->session, *Stored());
}

TEST_F(CloudSessionE2ETest, ConcurrentFetchesWithARejectedTokenSendOneRefresh) {
  SignIn();
  ASSERT_FALSE(fake_.Expire());
  constexpr int kThreads = 3;
  std::vector<CloudResult<FetchedRecord>> results(kThreads, std::unexpected(CloudCallError{}));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { results[i] = FetchWorkspaceRecord(env_); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->record.value["workspace"]["id"], "ws-e2e");
  }
  EXPECT_EQ(Count("POST /api/v1/auth/refresh"), 1u);
  auto state = fake_.State();
  ASSERT_TRUE(state.has_value());
  std::set<std::string> valid;
  for (const auto& t : (*state)["valid_refresh_tokens"]) valid.insert(t.get<std::string>());
  EXPECT_TRUE(valid.contains(Stored()->refresh_token)) << state->dump();
}

TEST_F(CloudSessionE2ETest, ExpiryCountsFromTheLocalClockWhateverTheFakesClockSays) {
  for (int64_t offset : {int64_t{86'400}, int64_t{-86'400}}) {
    SCOPED_TRACE(offset);
    ASSERT_FALSE(fake_.SetScenario(Scenario(offset)));
    SignIn();
    const int64_t now = SystemUnixSeconds();
    auto session = *Stored();
    auto refreshed = RefreshCloudSession(env_, session);
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error().message;
    EXPECT_GE(refreshed->expires_at, now + 900);
    EXPECT_LE(refreshed->expires_at, SystemUnixSeconds() + 900);
    auto fetched = FetchWorkspaceRecord(env_);
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
  }
}

TEST_F(CloudSessionE2ETest, RevokedFamilyEndsTheStoredSession) {
  SignIn();
  ASSERT_FALSE(fake_.Revoke({}, /*family=*/true));
  auto fetched = FetchWorkspaceRecord(env_);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_TRUE(fetched.error().session_ended);
  EXPECT_EQ(fetched.error().message, "刷新令牌无效。");
  EXPECT_FALSE(Stored().has_value());
  // Nothing is sent without a session.
  const size_t calls = Count("GET /api/v1/workspaces/me");
  fetched = FetchWorkspaceRecord(env_);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().message, kNotSignedInText);
  EXPECT_EQ(Count("GET /api/v1/workspaces/me"), calls);
}

TEST_F(CloudSessionE2ETest, RateLimitedAndOversizedAnswersOfTheFake) {
  const auto session = SignIn();
  ASSERT_FALSE(fake_.QueueAnswer(
      {{"method", "GET"}, {"path", "/api/v1/workspaces/me"}, {"retry_after", "30"}}));
  auto fetched = FetchWorkspaceRecord(env_);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().message, "QuillBox控制面返回异常状态（HTTP 429）。");
  EXPECT_EQ(Count("GET /api/v1/workspaces/me"), 1u);
  EXPECT_EQ(Count("POST /api/v1/auth/refresh"), 0u);
  EXPECT_EQ(*Stored(), session);

  ASSERT_FALSE(fake_.QueueAnswer({{"method", "GET"},
                                  {"path", "/api/v1/workspaces/me"},
                                  {"body_size", kMaxControlPlaneReplyBytes + 1}}));
  fetched = FetchWorkspaceRecord(env_);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().message, "QuillBox控制面响应体积超出安全上限。");

  ASSERT_FALSE(fake_.QueueAnswer({{"method", "GET"},
                                  {"path", "/api/v1/workspaces/me"},
                                  {"body_size", 100},
                                  {"cut_after", 10}}));
  fetched = FetchWorkspaceRecord(env_);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().message, "读取QuillBox控制面响应失败。");
}

TEST_F(CloudSessionE2ETest, UntrustedOrMisnamedCertificateGivesTheConnectText) {
  tolv::testing::FakeControlPlane other;
  ASSERT_EQ(other.Start({.cert_host = "other.example"}), "");
  ASSERT_FALSE(other.SetScenario(Scenario()));
  struct Case {
    const char* name;
    std::string url;
    std::string trust;
  };
  const Case cases[] = {
      // The other fake's certificate is for another name, under a CA that
      // is trusted.
      {"wrong host name", other.url(), other.ca_file()},
      // This fake's certificate under a CA that is not trusted.
      {"untrusted CA", fake_.url(), other.ca_file()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::ScopedEnv env("SSL_CERT_FILE", c.trust);
    web::Client http{web::ClientOptions{.transport = std::make_shared<web::Transport>()}};
    auto got =
        ControlPlaneRequest(std::nullopt, {kRecoveryKey}, c.url, "/api/v1/auth/login-recovery",
                            Json{{"recovery_key", kRecoveryKey}}, http, HttpMethod::kPost);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, kNetworkErrorCode);
    EXPECT_TRUE(got.error().message.starts_with("无法连接QuillBox控制面：")) << got.error().message;
    EXPECT_EQ(got.error().message.find(kRecoveryKey), std::string::npos);
  }
}

}  // namespace
}  // namespace tolv::shell
