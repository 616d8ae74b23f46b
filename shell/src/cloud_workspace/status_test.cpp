#include "shell/src/cloud_workspace/status.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "shell/src/cloud_workspace/fake_cloud_ops.h"
#include "shell/src/cloud_workspace/workspace_record.h"

namespace tolv::shell {
namespace {

using Json = nlohmann::ordered_json;
using testing::FakeCloud;
using testing::RecordWithStatus;
using testing::SampleSession;

const char kStoppedSidecar[] =
    R"({"status":"stopped","binaryFound":false,"binaryPath":null,"url":null,"port":null,)"
    R"("pid":null,"connectionId":null,"error":null})";

SidecarStatus ReadySidecar() {
  SidecarStatus s;
  s.status = "ready";
  s.binary_found = true;
  s.binary_path = "/r/tolv-client";
  s.url = "http://127.0.0.1:7000/?launch=t1#k";
  s.port = 7000;
  s.pid = 42;
  s.connection_id = "c1";
  return s;
}

WorkspaceRecord Record(std::string_view text) { return WorkspaceRecord{Json::parse(text)}; }

// ---- the status object --------------------------------------------------------

TEST(StatusObject, WithoutACredentialFileEverythingIsEmptyAndTheSettingIsShownTwice) {
  StatusInputs in;
  in.default_control_plane_url = "https://cp.example";
  in.sidecar.status = "stopped";
  EXPECT_EQ(BuildStatusObject(in).dump(),
            std::string(R"({"loggedIn":false,"account":null,"workspace":null,)"
                        R"("recoveryKeyMasked":"","controlPlaneUrl":"https://cp.example",)"
                        R"("defaultControlPlaneUrl":"https://cp.example","sidecar":)") +
                kStoppedSidecar + R"(,"warning":null})");

  // A stored session that is not usable counts as none.
  in.session = SampleSession();
  in.session->workspace_id = "  ";
  Json j = BuildStatusObject(in);
  EXPECT_TRUE(j["workspace"].is_null());
  EXPECT_EQ(j["recoveryKeyMasked"], "");
  EXPECT_EQ(j["controlPlaneUrl"], "https://cp.example");
}

TEST(StatusObject, AUsableSessionWithoutRecordTakesEveryFieldFromTheSession) {
  StatusInputs in;
  in.session = SampleSession();
  in.sidecar = ReadySidecar();
  in.account = AccountView{"u-1", "maker@example.com", "maker"};
  in.default_control_plane_url = "https://cp.example";
  in.warning = "工作区记录获取失败";
  EXPECT_EQ(
      BuildStatusObject(in).dump(),
      R"({"loggedIn":true,"account":{"email":"maker@example.com","userId":"u-1","username":"maker"},)"
      R"("workspace":{"id":"ws-1","slug":"tokyo-1","status":"active","skuName":"pro",)"
      R"("specLabel":"4C8G","region":"jp","regionLabel":"专属工作区东京","expiresAt":"",)"
      R"("remainingDays":0,"trafficUsedGiB":0.0,"trafficLimitGiB":100.0,)"
      R"("webUrl":"https://w.example/","bound":false,"boundAccount":null,)"
      R"("recoveryKeyMasked":"ABCD••••••••IJKL"},"recoveryKeyMasked":"ABCD••••••••IJKL",)"
      R"("controlPlaneUrl":"https://cp.example/base ","defaultControlPlaneUrl":"https://cp.example",)"
      R"("sidecar":{"status":"ready","binaryFound":true,"binaryPath":"/r/tolv-client",)"
      R"("url":"http://127.0.0.1:7000/?launch=t1#k","port":7000,"pid":42,"connectionId":"c1",)"
      R"("error":null},"warning":"工作区记录获取失败"})");
}

TEST(StatusObject, AFullRecordOverridesTheSessionWhereItSaysSo) {
  StatusInputs in;
  in.session = SampleSession();
  in.session->bound_lm_user_id = "stored-user";
  in.record = Record(R"({"workspace":{"id":"ws-1","status":"suspended",
      "region_label":" 家宽大阪 ","expires_at":" 2027-01-01T00:00:00Z ","remaining_days":-3,
      "traffic":{"used_gib":12.5,"total_quota_gib":200},
      "bound_account":{"lm_user_id":"u-9","email":"x@example.com","extra":[1,"<&>"]}},
      "edge_endpoints":{"web_url":" https://edge.example/ "},"unknown":true})");
  in.default_control_plane_url = "https://cp.example";
  Json j = BuildStatusObject(in);
  EXPECT_EQ(j["workspace"].dump(),
            R"({"id":"ws-1","slug":"tokyo-1","status":"suspended","skuName":"pro",)"
            R"("specLabel":"4C8G","region":"jp","regionLabel":"专属工作区大阪",)"
            R"("expiresAt":"2027-01-01T00:00:00Z","remainingDays":-3,"trafficUsedGiB":12.5,)"
            R"("trafficLimitGiB":200.0,"webUrl":"https://edge.example/","bound":true,)"
            R"("boundAccount":{"lm_user_id":"u-9","email":"x@example.com","extra":[1,"<&>"]},)"
            R"("recoveryKeyMasked":"ABCD••••••••IJKL"})");
  EXPECT_EQ(j["loggedIn"], false);
  EXPECT_TRUE(j["account"].is_null());
}

// One workspace member for a record built around one value.
Json WorkspaceMember(const std::string& record_text, const std::string& member,
                     CloudWorkspaceSession session = SampleSession()) {
  StatusInputs in;
  in.session = std::move(session);
  if (!record_text.empty()) in.record = Record(record_text);
  return BuildStatusObject(in)["workspace"][member];
}

TEST(StatusObject, RemainingDaysAreWholeSigned64BitNumbersOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"12", "12"},
      {"-3", "-3"},
      {"2.5", "0"},
      {"12.0", "0"},
      {"1e2", "0"},
      {"\"12\"", "0"},
      {"null", "0"},
      {"true", "0"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "0"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "0"},
  };
  for (const auto& [raw, want] : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(
        WorkspaceMember(R"({"workspace":{"remaining_days":)" + raw + "}}", "remainingDays").dump(),
        want);
  }
  EXPECT_EQ(WorkspaceMember("", "remainingDays").dump(), "0");
  EXPECT_EQ(WorkspaceMember(R"({"workspace":[12]})", "remainingDays").dump(), "0");
}

TEST(StatusObject, TrafficDefaultsToZeroUsedOfOneHundred) {
  struct Case {
    std::string traffic;  // the member's raw JSON; empty: no traffic member
    std::string used, limit;
  };
  const Case cases[] = {
      {"", "0.0", "100.0"},
      {"5", "0.0", "100.0"},
      {"{}", "0.0", "100.0"},
      {R"({"used_gib":"3","total_quota_gib":null})", "0.0", "100.0"},
      {R"({"used_gib":3,"total_quota_gib":50.5})", "3.0", "50.5"},
      {R"({"used_gib":-1.25,"total_quota_gib":0})", "-1.25", "0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.traffic);
    std::string record = c.traffic.empty() ? R"({"workspace":{}})"
                                           : R"({"workspace":{"traffic":)" + c.traffic + "}}";
    EXPECT_EQ(WorkspaceMember(record, "trafficUsedGiB").dump(), c.used);
    EXPECT_EQ(WorkspaceMember(record, "trafficLimitGiB").dump(), c.limit);
  }
}

TEST(StatusObject, RegionLabelComesFromTheRecordOrSessionWithTheWordingRewritten) {
  struct Case {
    std::string record_label;  // raw JSON; empty: no member
    std::string session_label;
    std::string want;
  };
  const Case cases[] = {
      {R"("静态家宽东京")", "x", "专属工作区东京"},
      {R"("家宽大阪")", "x", "专属工作区大阪"},
      {R"("东京")", "x", "东京"},
      {R"("静态家宽家宽")", "x", "专属工作区专属工作区"},
      {R"("  ")", " 家宽首尔 ", " 专属工作区首尔 "},
      {"5", "静态家宽", "专属工作区"},
      {"", "家宽", "专属工作区"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record_label + " / " + c.session_label);
    CloudWorkspaceSession s = SampleSession();
    s.region_label = c.session_label;
    std::string record = c.record_label.empty()
                             ? R"({"workspace":{}})"
                             : R"({"workspace":{"region_label":)" + c.record_label + "}}";
    EXPECT_EQ(WorkspaceMember(record, "regionLabel", s), c.want);
  }
}

TEST(StatusObject, TextMembersFallBackWhenTheRecordHasNoUsableText) {
  struct Case {
    std::string record;
    std::string member;
    std::string want;
  };
  const Case cases[] = {
      {R"({"workspace":{"expires_at":" "}})", "expiresAt", ""},
      {R"({"workspace":{"expires_at":7}})", "expiresAt", ""},
      {R"({"edge_endpoints":{"web_url":"  "}})", "webUrl", "https://w.example/"},
      {R"({"edge_endpoints":{"web_url":1}})", "webUrl", "https://w.example/"},
      {R"({"edge_endpoints":"https://x.example/"})", "webUrl", "https://w.example/"},
      {R"({"workspace":{"status":"Active"}})", "status", "Active"},
      {R"({"workspace":{"status":5}})", "status", "active"},
      {R"({"workspace":"frozen"})", "status", "active"},
      {R"(["frozen"])", "status", "active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(WorkspaceMember(c.record, c.member), c.want);
  }
}

TEST(StatusObject, BoundAccountRules) {
  struct Case {
    std::string record;  // empty: no record
    std::string user_id, email, username;
    std::string want;  // boundAccount as JSON; "bound" is false exactly when it is null
  };
  const Case cases[] = {
      // Rule 1: the record's value, whatever it holds.
      {R"({"workspace":{"bound_account":{"email":" a@x "}}})", "stored", "", "",
       R"({"email":" a@x "})"},
      {R"({"workspace":{"bound_account":"odd"}})", "", "", "", R"("odd")"},
      {R"({"workspace":{"bound_account":false}})", "", "", "", "false"},
      // Rule 2: the stored binding, as stored, the name null when blank.
      {R"({"workspace":{"bound_account":null}})", " u-1 ", "", " ",
       R"({"lm_user_id":" u-1 ","email":"","username":null})"},
      {"", "", "b@x", "bob", R"({"lm_user_id":"","email":"b@x","username":"bob"})"},
      {R"({"workspace":{}})", "  ", "b@x", "",
       R"({"lm_user_id":"  ","email":"b@x","username":null})"},
      // Rule 3: nothing known.
      {R"({"workspace":{"bound_account":null}})", "", "", "bob", "null"},
      {"", " ", "\t", "", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record + " / " + c.user_id + c.email + c.username);
    CloudWorkspaceSession s = SampleSession();
    s.bound_lm_user_id = c.user_id;
    s.bound_lm_email = c.email;
    s.bound_lm_username = c.username;
    EXPECT_EQ(WorkspaceMember(c.record, "boundAccount", s).dump(), c.want);
    EXPECT_EQ(WorkspaceMember(c.record, "bound", s), c.want != "null");
  }
}

TEST(StatusObject, AccountSummary) {
  auto summary = [](const std::string& token, const std::string& email, const std::string& id) {
    SecretBundle b;
    b.account = AccountSession{token, email, id, "https://cp.example", 1};
    return SummarizeAccount(b);
  };
  EXPECT_EQ(SummarizeAccount(SecretBundle{}), std::nullopt);
  EXPECT_EQ(summary(" ", "a@x", "u"), std::nullopt);
  EXPECT_EQ(summary("t", " \t", "u"), std::nullopt);
  EXPECT_EQ(summary("t", " Maker@Example.com ", " u-1 "),
            (AccountView{"u-1", "Maker@Example.com", "Maker"}));
  EXPECT_EQ(summary("t", "no-at-sign", ""), (AccountView{"", "no-at-sign", "no-at-sign"}));
  EXPECT_EQ(summary("t", "a b @x@y", "u"), (AccountView{"u", "a b @x@y", "a b"}));
  EXPECT_EQ(summary("t", "@x", "u"), (AccountView{"u", "@x", ""}));
}

// ---- the status routine -------------------------------------------------------

class Routine : public ::testing::Test {
 protected:
  TextResult<Json> Run(bool refresh, bool auto_connect) {
    return StatusRoutine(fake_.Ops(), core_, resource_dir_, refresh, auto_connect);
  }
  void SignedIn() { fake_.stored = std::optional(SampleSession()); }

  FakeCloud fake_;
  CoreState core_;
  std::optional<std::string> resource_dir_ = "/opt/quillbox";
};

TEST_F(Routine, WithoutASessionNothingIsFetchedStoppedOrRead) {
  (void)CacheWorkspaceRecord(core_, RecordWithStatus("frozen"));
  auto r = Run(true, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)["workspace"].is_null());
  EXPECT_TRUE((*r)["warning"].is_null());
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"load", "sidecar", "account"}));
  EXPECT_TRUE(CachedRecordCopy(core_).has_value());
}

TEST_F(Routine, AnUnreadableCredentialFileFailsTheRoutine) {
  fake_.stored = TextError("凭据文件无法解析。");
  EXPECT_EQ(Run(false, false), TextError("凭据文件无法解析。"));
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"load"}));
}

TEST_F(Routine, WithoutRefreshACachedRecordIsUsedAndNothingIsSent) {
  SignedIn();
  (void)CacheWorkspaceRecord(core_,
                             Record(R"({"workspace":{"status":"active","remaining_days":9}})"));
  auto r = Run(false, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(fake_.Count("fetch"), 0);
  EXPECT_EQ(fake_.Count("stop"), 0);
  EXPECT_EQ((*r)["workspace"]["remainingDays"], 9);
}

TEST_F(Routine, AFetchHappensWithRefreshOrWithoutACachedRecord) {
  SignedIn();
  CloudWorkspaceSession merged = SampleSession();
  merged.workspace_slug = "osaka-2";
  fake_.fetch_result = FetchedWorkspace{merged, Record(R"({"workspace":{"remaining_days":4}})")};

  // Nothing cached: the fetch fills the cache and its session is shown.
  auto first = Run(false, false);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(fake_.Count("fetch"), 1);
  EXPECT_EQ(fake_.fetched_with, SampleSession());
  EXPECT_EQ((*first)["workspace"]["slug"], "osaka-2");
  EXPECT_EQ((*first)["workspace"]["remainingDays"], 4);
  ASSERT_TRUE(CachedRecordCopy(core_).has_value());

  // Cached now: no second fetch without refresh, one with it.
  ASSERT_TRUE(Run(false, false).has_value());
  EXPECT_EQ(fake_.Count("fetch"), 1);
  fake_.fetch_result = FetchedWorkspace{merged, Record(R"({"workspace":{"remaining_days":3}})")};
  auto refreshed = Run(true, false);
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_EQ(fake_.Count("fetch"), 2);
  EXPECT_EQ((*refreshed)["workspace"]["remainingDays"], 3);
}

TEST_F(Routine, AFailedFetchBecomesTheWarningAndKeepsTheCachedRecord) {
  SignedIn();
  (void)CacheWorkspaceRecord(core_, Record(R"({"workspace":{"remaining_days":7}})"));
  fake_.fetch_result = TextError("无法连接QuillBox控制面：超时");
  auto r = Run(true, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["warning"], "无法连接QuillBox控制面：超时");
  EXPECT_EQ((*r)["workspace"]["remainingDays"], 7);
  EXPECT_EQ(fake_.Count("load"), 2);
  EXPECT_EQ(fake_.Count("stop"), 0);
}

TEST_F(Routine, AFailedFetchThatEndedTheSessionStopsTheClientAndForgetsTheRecord) {
  SignedIn();
  (void)CacheWorkspaceRecord(core_, RecordWithStatus("active"));
  fake_.sidecar = ReadySidecar();
  fake_.fetch_result = TextError("QuillBox工作区凭据已失效，请使用恢复密钥重新登录。");
  fake_.fetch_failure_ends_session = true;
  auto r = Run(true, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(fake_.Count("stop"), 1);
  EXPECT_EQ(fake_.Count("connect"), 0);
  EXPECT_FALSE(CachedRecordCopy(core_).has_value());
  EXPECT_TRUE((*r)["workspace"].is_null());
  EXPECT_EQ((*r)["warning"], "QuillBox工作区凭据已失效，请使用恢复密钥重新登录。");
  EXPECT_EQ((*r)["sidecar"]["status"], "stopped");

  // The store failing on the second read fails the routine.
  SignedIn();
  fake_.calls.clear();
  fake_.fetch_failure_ends_session = false;
  fake_.reload_error = "凭据状态异常。";
  EXPECT_EQ(Run(true, true), TextError("凭据状态异常。"));
}

TEST_F(Routine, OnlyTheExactStatusActiveKeepsTheClient) {
  const std::vector<std::pair<Json, bool>> cases = {
      {"active", false},
      {"inactive", true},
      {"Active", true},
      {"ACTIVE", true},
      {"active ", true},
      {"", true},
      {Json(Json::value_t::discarded), false},  // no status member
      {5, false},
      {nullptr, false},
  };
  for (const auto& [status, stops] : cases) {
    SCOPED_TRACE(status.is_discarded() ? "(none)" : status.dump());
    SignedIn();
    fake_.calls.clear();
    (void)CacheWorkspaceRecord(core_, RecordWithStatus(status));
    auto r = Run(false, true);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(fake_.Count("stop"), stops ? 1 : 0);
    EXPECT_EQ(fake_.Count("connect"), stops ? 0 : 1);
    EXPECT_EQ(fake_.Count("fetch"), 0);
  }
}

TEST_F(Routine, AutoConnectRunsTheConnectWhoseFailureIsAWarningUnlessOneIsSet) {
  SignedIn();
  fake_.connect_sets_certificate = "cert-2";
  fake_.fetch_result = FetchedWorkspace{SampleSession(), RecordWithStatus("active")};
  fake_.connect_result = TextError("等待QuillBox本地隧道就绪超时。");
  auto r = Run(true, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["warning"], "等待QuillBox本地隧道就绪超时。");
  ASSERT_TRUE(fake_.connect_record.has_value());
  EXPECT_EQ(fake_.connect_record->value, RecordWithStatus("active").value);
  EXPECT_EQ(fake_.connect_resource_dir, resource_dir_);
  EXPECT_EQ(fake_.Count("port"), 0);

  // A failed fetch came first: its text stays.
  fake_.calls.clear();
  fake_.fetch_result = TextError("当前工作区已冻结或无权访问，请检查工作区状态。");
  r = Run(true, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(fake_.Count("connect"), 1);
  EXPECT_EQ((*r)["warning"], "当前工作区已冻结或无权访问，请检查工作区状态。");

  // A connect that works leaves no warning.
  fake_.calls.clear();
  fake_.connect_result = {};
  r = Run(false, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)["warning"].is_null());
}

TEST_F(Routine, AConnectThatEndedTheSessionAnswersSignedOut) {
  SignedIn();
  (void)CacheWorkspaceRecord(core_, RecordWithStatus("active"));
  fake_.connect_result = TextError("QuillBox登录态已过期，请使用恢复密钥重新登录。");
  fake_.connect_failure_ends_session = true;
  auto r = Run(false, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)["workspace"].is_null());
  EXPECT_EQ((*r)["warning"], "QuillBox登录态已过期，请使用恢复密钥重新登录。");
  EXPECT_EQ(fake_.Count("stop"), 1);
  EXPECT_FALSE(CachedRecordCopy(core_).has_value());

  // A connect failure that leaves the session keeps the record and client.
  fake_.calls.clear();
  SignedIn();
  (void)CacheWorkspaceRecord(core_, RecordWithStatus("active"));
  fake_.connect_failure_ends_session = false;
  r = Run(false, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["workspace"]["id"], "ws-1");
  EXPECT_EQ(fake_.Count("stop"), 0);
  EXPECT_TRUE(CachedRecordCopy(core_).has_value());
}

TEST_F(Routine, WithoutAutoConnectARunningClientGetsTheQuotaAgain) {
  SignedIn();
  WorkspaceRecord record = Record(R"({"workspace":{"remaining_days":2}})");
  (void)CacheWorkspaceRecord(core_, record);

  ASSERT_TRUE(Run(false, false).has_value());
  EXPECT_EQ(fake_.Count("port"), 1);
  EXPECT_EQ(fake_.Count("post"), 0);

  fake_.running_port = 17777;
  fake_.calls.clear();
  ASSERT_TRUE(Run(false, false).has_value());
  ASSERT_TRUE(fake_.posted.has_value());
  EXPECT_EQ(fake_.posted->first, 17777);
  EXPECT_EQ(fake_.posted->second.isp_region, "静态家宽东京");
  EXPECT_EQ(fake_.posted->second.expires_at, record.value.dump());
  EXPECT_EQ(fake_.Count("connect"), 0);
  // The client status is taken before the account.
  EXPECT_EQ(std::vector<std::string>(fake_.calls.end() - 2, fake_.calls.end()),
            (std::vector<std::string>{"sidecar", "account"}));
}

TEST_F(Routine, ABrokenCacheLockCountsAsNoRecord) {
  SignedIn();
  (void)CacheWorkspaceRecord(core_, RecordWithStatus("frozen"));
  try {
    auto guard = core_.workspace_cache.mu.Lock();
    throw std::runtime_error("half way");
  } catch (const std::runtime_error&) {
  }
  fake_.fetch_result = FetchedWorkspace{SampleSession(), RecordWithStatus("frozen")};
  auto r = Run(false, true);
  ASSERT_TRUE(r.has_value());
  // Fetched (nothing readable was cached), the record could not be kept, so
  // the workspace counts as active and is connected.
  EXPECT_EQ(fake_.Count("fetch"), 1);
  EXPECT_EQ(fake_.Count("stop"), 0);
  EXPECT_EQ(fake_.Count("connect"), 1);
  EXPECT_EQ((*r)["workspace"]["status"], "active");
}

}  // namespace
}  // namespace tolv::shell
