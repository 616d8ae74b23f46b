/*
 * Checks the refresh rules against a scripted control plane and a credential store whose file can
 * be compared byte by byte. A typical test signs in, queues replies for a path or sets a handler,
 * makes the call, and then looks at three things: the answer, the requests the plane logged and
 * the session left in the store. The clock is the fixture's, so expiries are written relative to
 * kNow and a test can move time by setting now_. The last test runs several threads at once to
 * show that they share one refresh.
 */
#include "shell/src/cloud_workspace/token_refresh.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "shell/src/cloud_workspace/test_control_plane.h"

namespace tolv::shell {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::kMe;
using testing::PlaneReply;
using testing::PlaneRequest;

constexpr const char* kRefresh = "/api/v1/auth/refresh";

// The default of 600 leaves the new token well clear of the 60 s margin, so a session refreshed
// with it counts as fresh until the clock is moved. A discarded value leaves the member out.
std::string RefreshReply(std::string access, std::string refresh, Json expires_in = 600) {
  Json body = Json::object();
  body["access_token"] = std::move(access);
  body["refresh_token"] = std::move(refresh);
  if (!expires_in.is_discarded()) body["expires_in"] = std::move(expires_in);
  return body.dump();
}

class TokenRefreshTest : public testing::CloudSessionTest {};

TEST(RefreshLifetime, ExpiresInRules) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* json;  // the member's value; nullptr for absent
    int64_t want;
  };
  // 30 and 31 sit on either side of the lower bound. 12.0 and 1e3 are whole numbers but parse as
  // floating point, so they get the default. 9223372036854775808 still fits an unsigned 64-bit
  // value and 18446744073709551616 does not, so the two reach 900 by different branches.
  const Case cases[] = {
      {"0", 30},
      {"10", 30},
      {"-5", 30},
      {"30", 30},
      {"31", 31},
      {"3600", 3600},
      {"12.5", 900},
      {"12.0", 900},
      {"1e3", 900},
      {"\"600\"", 900},
      {"null", 900},
      {"true", 900},
      {"[60]", 900},
      {nullptr, 900},
      {"9223372036854775807", kMax},
      {"9223372036854775808", 900},
      {"18446744073709551616", 900},
      {"-9223372036854775808", 30},
  };
  for (const auto& c : cases) {
    if (c.json == nullptr) {
      EXPECT_EQ(RefreshLifetime(nullptr), c.want) << "absent";
      continue;
    }
    // Parsed from text so that each value gets the number kind a real reply would give it: 3600
    // becomes unsigned, -5 signed.
    const Json v = Json::parse(c.json);
    EXPECT_EQ(RefreshLifetime(&v), c.want) << c.json;
  }
  // The exact sum would be 5 past the maximum, so it is held there.
  EXPECT_EQ(SaturatingAdd(kMax - 5, 10), kMax);
  EXPECT_EQ(SaturatingAdd(1'800'000'000, kMax), kMax);
  EXPECT_EQ(SaturatingAdd(1'800'000'000, 30), 1'800'000'030);
}

TEST_F(TokenRefreshTest, RefreshesOnlyWhenTheTokenIsDueOrBlank) {
  struct Case {
    const char* name;
    std::string access;
    int64_t expires_at;
    bool refreshes;
  };
  // The first two rows pin the strict comparison: with 60 s left, now + 60 equals the expiry and
  // the token is due. The last row shows that the largest expiry is still compared correctly.
  const Case cases[] = {
      {"expires in 60 s", "acc", kNow + 60, true},
      {"expires in 61 s", "acc", kNow + 61, false},
      {"expired", "acc", kNow - 1, true},
      {"blank access, far expiry", "  ", kNow + 100'000, true},
      {"largest expiry", "acc", std::numeric_limits<int64_t>::max(), false},
  };
  // The plane accepts whatever bearer it gets, so a refresh here can come only from the check made
  // before the call, not from a 401.
  plane_.SetHandler([](const PlaneRequest& r) {
    if (r.path == kRefresh) return PlaneReply{200, RefreshReply("acc-new", "rt-new")};
    return PlaneReply{200, R"({"workspace":{}})"};
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignIn(c.access, "rt-old", c.expires_at);
    // The log keeps growing over the cases, so each one compares counts with those taken before
    // its call.
    const size_t refreshes = plane_.Count(kRefresh);
    const size_t calls = plane_.Count(kMe);
    auto got = AuthorizedControlPlaneCall(env_, kMe, {}, std::nullopt, HttpMethod::kGet);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(plane_.Count(kRefresh) - refreshes, c.refreshes ? 1u : 0u);
    EXPECT_EQ(plane_.Count(kMe) - calls, 1u);
    const std::string want_token = c.refreshes ? "acc-new" : c.access;
    // The last request logged is the call itself; its bearer shows that the new token was used at
    // once and not just stored.
    EXPECT_EQ(plane_.log().back().authorization, "Bearer " + want_token);
    EXPECT_EQ(got->session.access_token, want_token);
    EXPECT_EQ(got->session, *Stored());
  }
}

TEST_F(TokenRefreshTest, NewExpiryCountsFromTheLocalClockAndTokensAreStoredTrimmed) {
  struct Case {
    std::string expires_in;  // raw JSON; empty for absent
    int64_t want;
  };
  // Short lifetimes are raised to 30 and unusable ones become 900. For the largest value, kNow
  // plus the lifetime would overflow, so the expiry is held at the maximum.
  const Case cases[] = {
      {"0", kNow + 30},
      {"10", kNow + 30},
      {"-5", kNow + 30},
      {"3600", kNow + 3600},
      {"12.5", kNow + 900},
      {"\"600\"", kNow + 900},
      {"", kNow + 900},
      {"9223372036854775808", kNow + 900},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in.empty() ? "absent" : c.expires_in);
    // The expiry of 0 plays no part in the decision: the stored refresh token equals the one
    // passed in, so RefreshCloudSession sends the request in any case.
    const auto session = SignIn("acc", "rt-old", 0);
    // Written as raw text so that out-of-range numbers reach the parser unchanged. The \t and \n
    // are JSON escapes, which become real whitespace around the tokens.
    std::string body = R"({"access_token":"  acc-new\t","refresh_token":"\n rt-new ")";
    if (!c.expires_in.empty()) body += R"(,"expires_in":)" + c.expires_in;
    body += "}";
    plane_.Queue(kRefresh, PlaneReply{200, body});
    auto got = RefreshCloudSession(env_, session);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->access_token, "acc-new");
    EXPECT_EQ(got->refresh_token, "rt-new");
    EXPECT_EQ(got->expires_at, c.want);
    EXPECT_EQ(*got, *Stored());
    // The request carried the stored refresh token as it was, no bearer.
    const auto sent = plane_.log().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.body, R"({"refresh_token":"rt-old"})");
    EXPECT_FALSE(sent.has_authorization);
  }
}

TEST_F(TokenRefreshTest, RefreshRepliesWithoutTokens) {
  struct Case {
    std::string body;
    std::string text;
  };
  // The rows cover a missing member, a blank one, a wrong type and a reply that is no object. The
  // array gets the access_token text because that member is checked first.
  const Case cases[] = {
      {R"({"refresh_token":"r"})", "控制面刷新未返回 access_token。"},
      {R"({"access_token":"  ","refresh_token":"r"})", "控制面刷新未返回 access_token。"},
      {R"({"access_token":5,"refresh_token":"r"})", "控制面刷新未返回 access_token。"},
      {R"(["access_token"])", "控制面刷新未返回 access_token。"},
      {R"({"access_token":"a"})", "控制面刷新未返回 refresh_token。"},
      {R"({"access_token":"a","refresh_token":null})", "控制面刷新未返回 refresh_token。"},
  };
  // One sign-in serves every case: a reply without tokens writes nothing, so rt-old stays the
  // stored token and each case sends its own request.
  const auto session = SignIn("acc", "rt-old", 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string before = FileBytes();
    plane_.Queue(kRefresh, PlaneReply{200, c.body});
    auto got = RefreshCloudSession(env_, session);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.text);
    // The plane answered 200, so the refresh token was not refused and the session must not be
    // reported as ended.
    EXPECT_FALSE(got.error().session_ended);
    EXPECT_EQ(FileBytes(), before);
  }
}

TEST_F(TokenRefreshTest, A401GivesOneRefreshAndOneRepeat) {
  // With an hour left there is no refresh before the call, so the one logged below is caused by
  // the 401 alone.
  SignIn("acc-1", "rt-1", kNow + 3600);
  // Replies are queued by path: the first call gets the 401, and the repeat gets the 200 queued
  // after it.
  plane_.Queue(kMe, PlaneReply{401, R"({"error":{"code":"TOKEN_EXPIRED","message":"expired"}})"});
  plane_.Queue(kRefresh, PlaneReply{200, RefreshReply("acc-2", "rt-2")});
  plane_.Queue(kMe, PlaneReply{200, R"({"workspace":{"id":"ws-1"}})"});
  auto got = AuthorizedControlPlaneCall(env_, kMe, {}, std::nullopt, HttpMethod::kGet);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->value, Json::parse(R"({"workspace":{"id":"ws-1"}})"));
  EXPECT_EQ(got->session.access_token, "acc-2");
  auto log = plane_.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].authorization, "Bearer acc-1");
  EXPECT_EQ(log[1].path, kRefresh);
  EXPECT_EQ(log[2].authorization, "Bearer acc-2");

  // A second 401 after the refresh is the answer: no third call.
  plane_.Queue(kMe, PlaneReply{401, ""});
  plane_.Queue(kRefresh, PlaneReply{200, RefreshReply("acc-3", "rt-3")});
  plane_.Queue(kMe, PlaneReply{401, R"({"error":{"message":"still refused acc-3"}})"});
  // Left in the queue on purpose: a third call would receive this 200 and turn the expected
  // failure into a success.
  plane_.Queue(kMe, PlaneReply{200, "{}"});
  got = AuthorizedControlPlaneCall(env_, kMe, {}, std::nullopt, HttpMethod::kGet);
  ASSERT_FALSE(got.has_value());
  // The text names acc-3, a token that exists only since this refresh, so the repeat must mask the
  // new tokens and not those of the first attempt.
  EXPECT_EQ(got.error().message, "still refused [已隐藏]");
  EXPECT_FALSE(got.error().session_ended);
  EXPECT_EQ(plane_.Count(kMe), 4u);
  EXPECT_EQ(plane_.Count(kRefresh), 2u);
  // The failed repeat does not undo the refresh; the rotated tokens stay stored for the next call.
  EXPECT_EQ(Stored()->access_token, "acc-3");
}

TEST_F(TokenRefreshTest, RejectedRefreshEndsOnlyThatSession) {
  struct Case {
    int status;
    std::string body;
    bool ends;
    std::string text;
  };
  // An empty 401 ends the session by its status alone. The padded REFRESH_TOKEN_REUSED still
  // counts, so the code is trimmed before it is compared, but letter case matters. A code outside
  // the error object is ignored, although the message beside it is shown.
  const Case cases[] = {
      {401, "", true, "QuillBox工作区凭据已失效，请使用恢复密钥重新登录。"},
      {400, R"({"error":{"code":"INVALID_REFRESH_TOKEN","message":"unknown token"}})", true,
       "unknown token"},
      {409, R"({"error":{"code":" REFRESH_TOKEN_REUSED ","message":"reused"}})", true, "reused"},
      {400, R"({"error":{"code":"invalid_refresh_token","message":"lower"}})", false, "lower"},
      {400, R"({"error":{"code":"refresh_token_reused"}})", false,
       "QuillBox控制面返回异常状态（HTTP 400）。"},
      {400, R"({"code":"INVALID_REFRESH_TOKEN","message":"top level code"})", false,
       "top level code"},
      {429, "", false, "QuillBox控制面返回异常状态（HTTP 429）。"},
      {429, R"({"error":{"code":"RATE_LIMITED","message":"too many"}})", false, "too many"},
      {500, "", false, "QuillBox控制面返回异常状态（HTTP 500）。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // An expiry of 0 makes the refresh due before the call, so the refusal comes first and kMe is
    // never requested.
    const auto session = SignIn("acc", "rt-old", 0);
    const size_t refreshes = plane_.Count(kRefresh);
    const size_t calls = plane_.Count(kMe);
    // Every reply carries Retry-After, yet the counts below allow no second attempt.
    plane_.Queue(kRefresh, PlaneReply{c.status, c.body, {{"Retry-After", "30"}}});
    auto got = AuthorizedControlPlaneCall(env_, kMe, {}, std::nullopt, HttpMethod::kGet);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.text);
    EXPECT_EQ(got.error().session_ended, c.ends);
    // One refresh request, never repeated, and no call with a spent token.
    EXPECT_EQ(plane_.Count(kRefresh) - refreshes, 1u);
    EXPECT_EQ(plane_.Count(kMe) - calls, 0u);
    if (c.ends) {
      EXPECT_FALSE(Stored().has_value());
    } else {
      ASSERT_TRUE(Stored().has_value());
      EXPECT_EQ(*Stored(), session);
    }
  }
}

TEST_F(TokenRefreshTest, ARateLimitedCallIsSentOnceAndKeepsTheSession) {
  // The token is fresh, so a refresh could come only from the 429 being treated like a 401, which
  // the zero count at the end rules out.
  const auto session = SignIn("acc", "rt", kNow + 3600);
  // An empty body falls back to the text built from the status; otherwise the plane's own message
  // is shown.
  for (std::string body : {std::string(), std::string(R"({"error":{"message":"wait"}})")}) {
    const size_t calls = plane_.Count(kMe);
    plane_.Queue(kMe, PlaneReply{429, body, {{"Retry-After", "1"}}});
    auto got = AuthorizedControlPlaneCall(env_, kMe, {}, std::nullopt, HttpMethod::kGet);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message,
              body.empty() ? "QuillBox控制面返回异常状态（HTTP 429）。" : "wait");
    EXPECT_EQ(plane_.Count(kMe) - calls, 1u);
  }
  EXPECT_EQ(plane_.Count(kRefresh), 0u);
  EXPECT_EQ(*Stored(), session);
}

TEST_F(TokenRefreshTest, SessionChangedOrEndedDuringTheRefreshIsLeftAlone) {
  // A sign-in to another workspace lands while the refresh is on the wire:
  // the new session stays whatever the refresh's answer.
  for (bool rejected : {false, true}) {
    SCOPED_TRACE(rejected ? "rejected" : "rotated");
    const auto session = SignIn("acc", "rt-old", 0);
    CloudWorkspaceSession newer;
    plane_.SetHandler([&](const PlaneRequest& r) {
      if (r.path != kRefresh) return PlaneReply{404, ""};
      // This runs while RefreshCloudSession holds the refresh lock and waits for the reply, so a
      // sign-in that needed that lock would stall here.
      newer = SignIn("acc-b", "rt-b", kNow + 3600, "ws-2");
      return rejected ? PlaneReply{401, ""} : PlaneReply{200, RefreshReply("acc-2", "rt-2")};
    });
    auto got = RefreshCloudSession(env_, session);
    ASSERT_FALSE(got.has_value());
    // In the rejected case the removal names the old generation and rt-old, matches nothing and
    // leaves session_ended false. In the rotated case StoreRefreshedTokens finds another
    // generation and drops the new tokens.
    EXPECT_EQ(got.error().message, rejected ? "QuillBox工作区凭据已失效，请使用恢复密钥重新登录。"
                                            : std::string(kRefreshSessionChangedText));
    EXPECT_FALSE(got.error().session_ended);
    EXPECT_EQ(*Stored(), newer);
  }
  // A sign-out meanwhile: the late tokens are dropped.
  const auto session = SignIn("acc", "rt-old", 0);
  plane_.SetHandler([&](const PlaneRequest&) {
    // An empty removal names no generation or token and removes whatever session is stored.
    EXPECT_TRUE(RemoveCloudSession(*store_, {}).has_value());
    return PlaneReply{200, RefreshReply("acc-2", "rt-2")};
  });
  const std::string before_reply = FileBytes();
  auto got = RefreshCloudSession(env_, session);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, kRefreshSessionGoneText);
  EXPECT_FALSE(Stored().has_value());
  EXPECT_NE(FileBytes(), before_reply);  // the sign-out's write, not the refresh's
}

TEST_F(TokenRefreshTest, RefreshAfterAnotherHolderRotatedUsesTheStoredSession) {
  const auto mine = SignIn("acc-1", "rt-1", kNow - 10);
  // Someone else refreshed with rt-1 first.
  auto rotated =
      StoreRefreshedTokens(*store_, mine.session_generation, "rt-1", "acc-2", "rt-2", kNow + 600);
  ASSERT_TRUE(rotated.has_value()) << rotated.error();
  auto got = RefreshCloudSession(env_, mine);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // The stored refresh token differs from rt-1 and 600 s remain, so the stored session is handed
  // back without a request.
  EXPECT_EQ(*got, *rotated);
  EXPECT_EQ(plane_.Count(kRefresh), 0u);

  // The rotated session is itself due: it is refreshed with its own token.
  now_ = kNow + 600 - 60;
  // The clock now stands 60 s before the rotated session's expiry of kNow + 600, so that session
  // is just due.
  plane_.Queue(kRefresh, PlaneReply{200, RefreshReply("acc-3", "rt-3")});
  got = RefreshCloudSession(env_, mine);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->refresh_token, "rt-3");
  // The caller still holds rt-1, which is spent; the request must carry the stored rt-2.
  EXPECT_EQ(plane_.log().back().body, R"({"refresh_token":"rt-2"})");

  // Another generation, or none, sends nothing.
  const auto newer = SignIn("acc-x", "rt-x", kNow + 3600);
  // The newer session is fresh and has another refresh token, so without the generation check the
  // caller would be handed the session of a different sign-in.
  got = RefreshCloudSession(env_, mine);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, kRefreshSessionChangedText);
  ASSERT_TRUE(RemoveCloudSession(*store_, {}).has_value());
  got = RefreshCloudSession(env_, newer);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, kRefreshSessionGoneText);
  EXPECT_EQ(plane_.Count(kRefresh), 1u);
}

TEST_F(TokenRefreshTest, NothingIsSentWithoutAUsableSessionOrRefreshToken) {
  // Nobody has signed in yet, so the store holds no session.
  auto got = AuthorizedControlPlaneCall(env_, kMe, {}, std::nullopt, HttpMethod::kGet);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, kNotSignedInText);

  SignIn("acc", "  ", kNow + 10);  // due, and nothing to refresh with
  got = AuthorizedControlPlaneCall(env_, kMe, {}, std::nullopt, HttpMethod::kGet);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, kSessionExpiredText);

  // A stored base URL that fails the URL check sends nothing either.
  CloudWorkspaceSession remote_http;
  // The session is usable and an hour from expiry, so it passes the earlier checks and only the
  // URL check in the request stops it.
  remote_http.control_plane_url = "http://cp.example";
  remote_http.access_token = "acc";
  remote_http.refresh_token = "rt";
  remote_http.expires_at = kNow + 3600;
  remote_http.workspace_id = "ws";
  ASSERT_TRUE(StoreCloudSession(*store_, remote_http).has_value());
  got = AuthorizedControlPlaneCall(env_, kMe, {}, std::nullopt, HttpMethod::kGet);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message,
            "远程服务器地址必须使用 HTTPS（仅本机 127.0.0.1 / localhost 允许 HTTP）。");
  // Covers all three attempts, as the log has not been cleared since the test began.
  EXPECT_TRUE(plane_.log().empty());
}

TEST_F(TokenRefreshTest, MessagesMaskTheSessionTokensAndExtraSecrets) {
  SignIn("acc-secret", "rt-secret", kNow + 3600);
  // The plane echoes both tokens and the public key, so the message needs all three masks.
  plane_.Queue(
      "/api/v1/workspaces/me/ssh-cert",
      PlaneReply{400, R"({"error":{"message":"bad acc-secret rt-secret ssh-ed25519 AAAA"}})"});
  auto got =
      AuthorizedControlPlaneCall(env_, "/api/v1/workspaces/me/ssh-cert", {"ssh-ed25519 AAAA"},
                                 Json{{"public_key", "ssh-ed25519 AAAA"}}, HttpMethod::kPost);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "bad [已隐藏] [已隐藏] [已隐藏]");
  // Masking touches messages only; the body goes out with the key intact.
  EXPECT_EQ(plane_.log().back().body, R"({"public_key":"ssh-ed25519 AAAA"})");
}

TEST_F(TokenRefreshTest, StoreRefreshedTokensComparesGenerationAndToken) {
  const auto session = SignIn("acc", "rt", kNow);
  const std::string before = FileBytes();
  struct Case {
    const char* name;
    uint64_t generation;
    std::string sent;
    std::string_view text;
  };
  // Each row differs from the stored session in one value only, so generation and token are each
  // shown to be enough for a refusal. The token with a leading space shows that nothing is trimmed
  // before comparing.
  const Case cases[] = {
      {"older generation", session.session_generation - 1, "rt", kRefreshSessionChangedText},
      {"newer generation", session.session_generation + 1, "rt", kRefreshSessionChangedText},
      {"other token", session.session_generation, "rt-other", kRefreshSessionChangedText},
      {"token with spaces", session.session_generation, " rt", kRefreshSessionChangedText},
  };
  for (const auto& c : cases) {
    auto got = StoreRefreshedTokens(*store_, c.generation, c.sent, "a2", "r2", kNow + 900);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.text) << c.name;
    EXPECT_EQ(FileBytes(), before) << c.name;
  }
  auto got =
      StoreRefreshedTokens(*store_, session.session_generation, "rt", "a2", "r2", kNow + 900);
  ASSERT_TRUE(got.has_value()) << got.error();
  // Starts as a copy of the signed-in session, so every field other than the three set here, the
  // generation included, must come back unchanged.
  CloudWorkspaceSession want = session;
  want.access_token = "a2";
  want.refresh_token = "r2";
  want.expires_at = kNow + 900;
  EXPECT_EQ(*got, want);
  EXPECT_EQ(*Stored(), want);

  // A stored session that is not usable counts as none.
  ASSERT_TRUE(store_
                  ->Update([](SecretBundle& b) -> TextResult<bool> {
                    b.cloud_workspace->workspace_id = "  ";
                    return true;
                  })
                  .has_value());
  const std::string unusable = FileBytes();
  // Generation and refresh token both match, so the refusal comes from the blank workspace_id
  // alone.
  got = StoreRefreshedTokens(*store_, session.session_generation, "r2", "a3", "r3", kNow);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), kRefreshSessionGoneText);
  EXPECT_EQ(FileBytes(), unusable);
}

TEST_F(TokenRefreshTest, ConcurrentCallsSendOneRefresh) {
  // The plane rotates on every refresh and refuses a spent token, as a
  // rotating control plane does; access tokens are checked too.
  std::mutex mu;
  std::string current_refresh = "rt-0";
  std::string current_access = "acc-0";
  int rotations = 0;
  plane_.SetHandler([&](const PlaneRequest& r) {
    // Held through the sleep too, so the plane answers one request at a time and the token
    // variables change together.
    std::lock_guard lock(mu);
    if (r.path == kRefresh) {
      std::this_thread::sleep_for(100ms);  // keep the round trip open a while
      // A second refresh with rt-0 would land here, and its code would end the session. A lost
      // race therefore shows up as failed calls as well as in the count.
      if (r.body != Json{{"refresh_token", current_refresh}}.dump()) {
        return PlaneReply{401, R"({"error":{"code":"REFRESH_TOKEN_REUSED"}})"};
      }
      ++rotations;
      current_refresh = "rt-" + std::to_string(rotations);
      current_access = "acc-" + std::to_string(rotations);
      return PlaneReply{200, RefreshReply(current_access, current_refresh)};
    }
    if (r.authorization != "Bearer " + current_access) return PlaneReply{401, ""};
    return PlaneReply{200, R"({"workspace":{"id":"ws-1"}})"};
  });
  // The hour left gets a thread holding acc-stale past the expiry check and into a 401. The first
  // to take the refresh lock sends rt-0; those waiting then find rt-1 stored and use that session.
  SignIn("acc-stale", "rt-0", kNow + 3600);  // the plane refuses this access token

  constexpr int kThreads = 4;
  // Filled with errors beforehand, so a slot no thread wrote to fails the check. Each thread
  // writes only its own element, and the vector is read after the joins.
  std::vector<CloudResult<AuthorizedReply>> results(kThreads,
                                                    std::unexpected(CloudCallError{"unset"}));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      results[i] = AuthorizedControlPlaneCall(env_, kMe, {}, std::nullopt, HttpMethod::kGet);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->value, Json::parse(R"({"workspace":{"id":"ws-1"}})"));
  }
  // One rotation for all the threads, so the store must end up with rt-1 and acc-1, the pair the
  // plane now accepts.
  EXPECT_EQ(plane_.Count(kRefresh), 1u);
  EXPECT_EQ(Stored()->refresh_token, current_refresh);
  EXPECT_EQ(Stored()->access_token, current_access);
}

}  // namespace
}  // namespace tolv::shell
