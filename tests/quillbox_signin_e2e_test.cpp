// Signing in and out of the cloud workspace as the shell page does it:
// quillbox-invoke (the real dispatcher, guard and commands) against the
// fake control plane over HTTPS, with a scripted stand-in for tolv-client in
// the resource folder.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/test_util.h"
#include "tests/fixtures/fake-control-plane/fake_control_plane.h"
#include "tests/fixtures/quillbox-invoke/invoke_client.h"
#include "tests/fixtures/shell_sandbox.h"
#include "tests/support/paths.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using tolv::shell::testing::InvokeSession;

// The full text a view without permission gets back. OtherViewsAreRefusedBeforeAnyRequest compares
// it as part of the whole answer, so the wording here has to match the guard's exactly.
const std::string kRefused = "此页面无权调用QuillBox桌面接口。";
const std::string kRecoveryKey = "QBX-AB12-CD34-EF56";
// The blanks at both ends are deliberate: the e-mail, codes and keys are trimmed before they are
// sent, the password is not. A password without outer blanks could not show the difference.
const std::string kPassword = " pass word ";

// Used on both sides: the scenario seeds the fake with it and the recovery test expects the shell
// to hold an equal copy. Json is ordered_json here, so that comparison also depends on the order
// of the keys.
Json WorkspaceRecord(const std::string& id) {
  return {{"workspace",
           {{"id", id},
            {"slug", "tokyo-1"},
            {"status", "active"},
            {"region", "jp"},
            {"region_label", "东京"},
            {"sku_name", "pro"},
            {"spec_label", "4C8G"},
            {"expires_at", "2027-01-01T00:00:00Z"},
            {"remaining_days", 12},
            {"traffic", {{"used_gib", 1.5}, {"total_quota_gib", 100}}}}},
          {"edge_endpoints",
           {{"web_url", "https://w.example/"},
            {"ssh_host", "127.0.0.1"},
            {"ssh_port", 2222},
            {"tolv_port", 7000},
            {"ssh_user", "tolvuser"}}}};
}

// Common ground for the sign-in tests: a sandboxed home and resource folder, a fake control plane
// of its own for each test, and helpers that look at one action from three sides, namely the
// command's answer, the stored credentials and the requests the fake logged. A derived class
// changes what the fake knows by overriding Scenario().
class SignInE2E : public tolv::testing::ShellSandboxTest {
 protected:
  void SetUp() override {
    // A failed ASSERT leaves only the function it stands in, so the nested calls are wrapped to
    // end this SetUp too instead of running on with a half-made sandbox.
    ASSERT_NO_FATAL_FAILURE(ShellSandboxTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(MakeResources(FAKE_TOLV_CLIENT_PATH));
    // The stand-in serves at once and stays until stopped.
    std::ofstream(Path("client-script"))
        << "@serve out "
        << R"({"status":"ready","url":"http://127.0.0.1:1/?launch=t#k","connection_id":"c-1"})"
        << "\n@serve sleep 60000\n";
    // Start() reports trouble as text, empty meaning success, while SetScenario() returns
    // something that tests true on failure. The fake has to be up before a test calls Runner(),
    // which passes on its URL and CA file.
    ASSERT_EQ(plane_.Start(), "");
    ASSERT_FALSE(plane_.SetScenario(Scenario()));
  }

  // Called from SetUp(), when the object is fully built, so an override in a derived fixture takes
  // effect; from a constructor it would not. The first account needs a second factor and is bound
  // to ws-1; the second has neither, so it signs in with one request and has no workspace to
  // connect.
  virtual Json Scenario() {
    return {
        {"accounts",
         {{{"email", "maker@example.com"},
           {"password", kPassword},
           {"totp_code", "246810"},
           {"id", "u-1"},
           {"bound_workspace", "ws-1"}},
          {{"email", "solo@example.com"}, {"password", "pw"}, {"id", "u-2"}}}},
        {"workspaces", {{{"recovery_key", kRecoveryKey}, {"record", WorkspaceRecord("ws-1")}}}}};
  }

  // Starts a new quillbox-invoke process on the test's home folder; the label is the view the
  // commands claim to come from. HOSTNAME carries blanks so that the request bodies can show the
  // trimmed device name: " box " is sent as "box".
  std::unique_ptr<InvokeSession> Runner(const std::string& label = "main") {
    return std::make_unique<InvokeSession>(
        QUILLBOX_INVOKE_PATH,
        std::vector<std::string>{"--resource-dir", resources_, "--view-label", label},
        std::vector<std::string>{"HOME=" + home_, "PATH=/usr/bin:/bin",
                                 "SSL_CERT_FILE=" + plane_.ca_file(),
                                 "QUILLBOX_CONTROL_PLANE_URL=" + plane_.url(), "HOSTNAME= box ",
                                 "FAKE_TOLV_CLIENT_SCRIPT=" + Path("client-script")});
  }

  static Json Command(const std::string& name, Json args = Json::object()) {
    return {{"command", name}, {"args", std::move(args)}};
  }

  // Asks the harness inside the running process for the stored credentials, since on disk they are
  // sealed. The function returns a value, so it can use only EXPECT; after a failure the result is
  // whatever the answer held.
  static Json Credentials(InvokeSession& run) {
    Json answer = run.Ask({{"harness", "credentials"}});
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["result"];
  }

  // The control-plane requests the fake saw, as "METHOD path".
  std::vector<std::string> Routes() {
    auto log = plane_.Log();
    EXPECT_TRUE(log.has_value());
    std::vector<std::string> out;
    // A log that cannot be read is already recorded as a failure; the empty list only keeps the
    // loop from dereferencing nothing.
    if (!log) return out;
    for (const Json& r : *log) {
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    }
    return out;
  }

  // Later matches overwrite earlier ones, so the newest request to the path wins. With no match
  // the result is null, and a field looked up in it is null as well, so a comparison with an
  // expected text fails instead of crashing.
  Json LastRequest(const std::string& path) {
    auto log = plane_.Log();
    Json found;
    if (log) {
      for (const Json& r : *log) {
        if (r["path"] == path) found = r;
      }
    }
    return found;
  }

  std::string CloudFile(const std::string& name) {
    return home_ + "/.quillbox/cloud-workspace/" + name;
  }

  tolv::testing::FakeControlPlane plane_;
};

// What a connected workspace keeps under cloud-workspace/. The tests expect all of these after a
// recovery sign-in and use the same list to check that leaving removes them.
const std::vector<std::string> kFiles = {"id_ed25519", "id_ed25519.pub", "id_ed25519-cert.pub",
                                         "managed-tunnel.json", "tolv-client-config.json"};

TEST_F(SignInE2E, RecoveryKeySignInConnectsThenEachSignOutLeavesTheOtherPart) {
  auto run = Runner();
  Json status = run->Ask(
      Command("cloud_workspace_login_recovery", {{"recoveryKey", "  " + kRecoveryKey + "\t"}}));
  ASSERT_EQ(status["ok"], true) << status.dump();
  EXPECT_EQ(status["result"]["workspace"]["id"], "ws-1");
  EXPECT_EQ(status["result"]["sidecar"]["status"], "ready");
  EXPECT_EQ(status["result"]["warning"], nullptr);
  // A recovery key opens the workspace without a maker account, so loggedIn stays false although a
  // workspace is present and its client is ready.
  EXPECT_EQ(status["result"]["loggedIn"], false);

  // The body: the trimmed key, the platform and the trimmed host name, in
  // that order.
  EXPECT_EQ(LastRequest("/api/v1/auth/login-recovery")["body"],
            R"({"recovery_key":")" + kRecoveryKey + R"(","platform":"linux","device_name":"box"})");
  // One sign-in leads to exactly three requests in this order: the session, then the workspace
  // record, then the SSH certificate.
  EXPECT_EQ(Routes(), (std::vector<std::string>{"POST /api/v1/auth/login-recovery",
                                                "GET /api/v1/workspaces/me",
                                                "POST /api/v1/workspaces/me/ssh-cert"}));
  Json stored = Credentials(*run);
  // A copy, not a reference: the tokens are needed again after the session has been removed from
  // the store, for the logout request and for the search through the files.
  const Json cloud = stored["cloudWorkspace"];
  EXPECT_EQ(cloud["sessionGeneration"], 1);
  // The counter holds the last number handed out, not the next one. It is kept apart from the
  // session, which is why it can still be 1 after the workspace has been left.
  EXPECT_EQ(stored["nextCloudGeneration"], 1);
  EXPECT_EQ(cloud["recoveryKey"], kRecoveryKey);
  EXPECT_EQ(cloud["workspaceId"], "ws-1");
  EXPECT_EQ(cloud["controlPlaneUrl"], plane_.url());
  EXPECT_EQ(stored["account"], nullptr);
  for (const std::string& f : kFiles) EXPECT_TRUE(fs::exists(CloudFile(f))) << f;
  Json record = run->Ask({{"harness", "workspaceRecord"}});
  EXPECT_EQ(record["result"], WorkspaceRecord("ws-1"));

  // Signing out of the maker account touches neither the workspace nor the
  // client nor its files.
  Json after_lm = run->Ask(Command("cloud_workspace_lm_logout"));
  ASSERT_EQ(after_lm["ok"], true) << after_lm.dump();
  EXPECT_EQ(after_lm["result"]["sidecar"]["status"], "ready");
  EXPECT_EQ(Credentials(*run)["cloudWorkspace"], cloud);
  for (const std::string& f : kFiles) EXPECT_TRUE(fs::exists(CloudFile(f))) << f;

  // Leaving the workspace: the client stops, the control plane hears of it
  // with the stored tokens, the session and the files go; a tunnel file
  // replaced by a symbolic link stays.
  const std::string tunnel = CloudFile("managed-tunnel.json");
  fs::remove(tunnel);
  // The test creates nothing at the link's target. fs::exists follows links and would report such
  // a link as missing, so the loop below asks is_symlink instead.
  fs::create_symlink(Path("elsewhere"), tunnel);
  Json left = run->Ask(Command("cloud_workspace_logout_workspace"));
  ASSERT_EQ(left["ok"], true) << left.dump();
  EXPECT_EQ(left["result"]["workspace"], nullptr);
  EXPECT_NE(left["result"]["sidecar"]["status"], "ready");
  Json logout = LastRequest("/api/v1/auth/logout");
  EXPECT_EQ(logout["authorization"], "Bearer " + cloud["accessToken"].get<std::string>());
  // The expected body is built from the stored refresh token and dumped, so it must match byte for
  // byte: one field and no spaces.
  EXPECT_EQ(logout["body"], Json({{"refresh_token", cloud["refreshToken"]}}).dump());
  Json after = Credentials(*run);
  // A missing entry and a null one both count as no session.
  EXPECT_FALSE(after.contains("cloudWorkspace") && !after["cloudWorkspace"].is_null());
  EXPECT_EQ(after["nextCloudGeneration"], 1);
  for (const std::string& f : kFiles) {
    // For the tunnel file this must be true, for the other four false; those four must also no
    // longer exist.
    EXPECT_EQ(fs::is_symlink(CloudFile(f)), f == "managed-tunnel.json") << f;
    if (f != "managed-tunnel.json") {
      EXPECT_FALSE(fs::exists(CloudFile(f))) << f;
    }
  }
  EXPECT_EQ(run->Ask({{"harness", "workspaceRecord"}})["result"], nullptr);
  EXPECT_EQ(run->Finish(), 0);

  // Starting and stopping the client each told the page once.
  int events = 0;
  // The whole event is compared, so one with a payload would not be counted. The total of 2 also
  // shows that the maker sign-out in between sent no event of this kind.
  for (const Json& e : run->events()) {
    if (e == Json({{"event", "cloud-workspace-state"}, {"payload", nullptr}})) ++events;
  }
  EXPECT_EQ(events, 2);

  // The secret key file is the only place outside the sealed file that
  // holds key material; no token or key of the run is in any other file.
  for (const auto& entry : fs::recursive_directory_iterator(home_)) {
    // The leftover tunnel link is no regular file because its target does not exist, so it is
    // skipped here and ReadFile is not called on it.
    if (!entry.is_regular_file() || entry.path().filename() == "secrets.dpapi") continue;
    std::string bytes = tolv::platform::testing::ReadFile(entry.path().string());
    for (const std::string& secret : {kRecoveryKey, cloud["accessToken"].get<std::string>(),
                                      cloud["refreshToken"].get<std::string>()}) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
    }
  }
}

TEST_F(SignInE2E, MakerSignInWithSecondFactorStoresBothSessionsAndConnects) {
  auto run = Runner();
  // A null code and a proof made of blanks count as not given: the request body checked below has
  // neither field.
  Json first = run->Ask(Command("cloud_workspace_lm_login", {{"email", "  maker@example.com "},
                                                             {"password", kPassword},
                                                             {"totpCode", nullptr},
                                                             {"turnstileToken", "   "}}));
  ASSERT_EQ(first["ok"], true) << first.dump();
  const Json& a = first["result"];
  // Collects the keys in the order they arrive, so the check covers both the set of fields and
  // their order in the answer.
  EXPECT_EQ(std::vector<std::string>({"requires2fa", "maskedEmail", "tempToken", "status"}), [&] {
    std::vector<std::string> keys;
    for (const auto& [k, v] : a.items()) keys.push_back(k);
    return keys;
  }());
  EXPECT_EQ(a["requires2fa"], true);
  EXPECT_NE(a["maskedEmail"], "");
  ASSERT_TRUE(a["tempToken"].is_string());
  // Copied out because this one token serves both following attempts: a rejected code does not use
  // it up.
  const std::string temp = a["tempToken"];
  EXPECT_EQ(a["status"]["loggedIn"], false);
  // The password as typed, the e-mail trimmed, no blank proof.
  EXPECT_EQ(LastRequest("/api/v1/auth/lm-login")["body"],
            R"({"platform":"linux","device_name":"box","email":"maker@example.com","password":")" +
                kPassword + R"("})");
  EXPECT_EQ(Credentials(*run)["account"], nullptr);

  // A rejected code asks for the second step again; only token and code go.
  Json again = run->Ask(Command("cloud_workspace_lm_login", {{"email", ""},
                                                             {"password", ""},
                                                             {"tempToken", " " + temp + " "},
                                                             {"totpCode", " 000000 "}}));
  ASSERT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(again["result"]["requires2fa"], true);
  EXPECT_EQ(LastRequest("/api/v1/auth/lm-login")["body"],
            R"({"platform":"linux","device_name":"box","temp_token":")" + temp +
                R"(","totp_code":"000000"})");
  EXPECT_EQ(Credentials(*run)["account"], nullptr);

  Json done = run->Ask(
      Command("cloud_workspace_lm_login",
              {{"email", ""}, {"password", ""}, {"tempToken", temp}, {"totpCode", "246810"}}));
  ASSERT_EQ(done["ok"], true) << done.dump();
  const Json& r = done["result"];
  EXPECT_EQ(r["requires2fa"], false);
  EXPECT_EQ(r["maskedEmail"], "");
  EXPECT_EQ(r["tempToken"], "");
  // The account is bound to ws-1, so this single answer brings the account, the workspace and a
  // ready client together.
  EXPECT_EQ(r["status"]["loggedIn"], true);
  EXPECT_EQ(r["status"]["account"]["email"], "maker@example.com");
  EXPECT_EQ(r["status"]["workspace"]["id"], "ws-1");
  EXPECT_EQ(r["status"]["sidecar"]["status"], "ready");
  Json stored = Credentials(*run);
  EXPECT_EQ(stored["account"]["email"], "maker@example.com");
  EXPECT_EQ(stored["account"]["userId"], "u-1");
  EXPECT_EQ(stored["account"]["baseUrl"], plane_.url());
  // The account and the workspace session are numbered separately; each is the first of its kind,
  // so both are 1.
  EXPECT_EQ(stored["account"]["sessionGeneration"], 1);
  EXPECT_EQ(stored["cloudWorkspace"]["workspaceId"], "ws-1");
  EXPECT_EQ(stored["cloudWorkspace"]["sessionGeneration"], 1);
  // No recovery key was typed in this test; the stored one came with the control plane's reply.
  // KeylessReplies covers replies without it.
  EXPECT_EQ(stored["cloudWorkspace"]["recoveryKey"], kRecoveryKey);
  EXPECT_EQ(run->Finish(), 0);
}

// The same accounts and workspaces, but the fake now insists on a captcha proof at sign-in.
class VerifiedSignIn : public SignInE2E {
  Json Scenario() override {
    Json s = SignInE2E::Scenario();
    s["captcha_required"] = true;
    return s;
  }
};

TEST_F(VerifiedSignIn, ProofsAreSentTrimmedAndAnUnboundAccountStoresOnlyItself) {
  auto proof = plane_.CaptchaToken();
  ASSERT_TRUE(proof.has_value());
  auto run = Runner();
  // Only the first proof has content, with a leading blank to be trimmed. The other two, one blank
  // and one null, must not appear in the body at all.
  Json answer = run->Ask(Command("cloud_workspace_lm_login", {{"email", "solo@example.com"},
                                                              {"password", "pw"},
                                                              {"turnstileToken", " " + *proof},
                                                              {"tencentCaptchaTicket", " "},
                                                              {"tencentCaptchaRandstr", nullptr}}));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["result"]["requires2fa"], false);
  EXPECT_EQ(answer["result"]["status"]["loggedIn"], true);
  EXPECT_EQ(answer["result"]["status"]["workspace"], nullptr);
  EXPECT_EQ(
      LastRequest("/api/v1/auth/lm-login")["body"],
      R"({"platform":"linux","device_name":"box","email":"solo@example.com","password":"pw","turnstile_token":")" +
          *proof + R"("})");
  Json stored = Credentials(*run);
  EXPECT_EQ(stored["account"]["email"], "solo@example.com");
  EXPECT_TRUE(!stored.contains("cloudWorkspace") || stored["cloudWorkspace"].is_null());
  // Nothing was connected.
  EXPECT_EQ(Routes(), (std::vector<std::string>{"POST /api/v1/auth/lm-login"}));
  EXPECT_EQ(run->Finish(), 0);
}

// Every refusal of the two sign-ins: its text, and whether the maker
// account ended up stored; the cloud-workspace session never is.
TEST_F(SignInE2E, SignInFailuresStoreNothingTheyShouldNot) {
  // One refused sign-in. The defaults describe the common case, a request that was sent and
  // nothing stored, so an entry adds the two flags only where it differs.
  struct Case {
    std::string name;
    Json command;
    Json canned;  // a canned answer of the sign-in route, or null
    std::string error;
    bool account_stored = false;
    bool request_sent = true;
  };
  auto login = [](Json args) { return Command("cloud_workspace_lm_login", std::move(args)); };
  auto recovery = [](std::string key) {
    return Command("cloud_workspace_login_recovery", {{"recoveryKey", std::move(key)}});
  };
  // Wraps a reply body as a canned answer without naming a status; cases that need an error status
  // write out the whole object instead.
  auto lm = [](Json body) {
    return Json{{"method", "POST"}, {"path", "/api/v1/auth/lm-login"}, {"json", std::move(body)}};
  };
  auto rec = [](Json body) {
    return Json{
        {"method", "POST"}, {"path", "/api/v1/auth/login-recovery"}, {"json", std::move(body)}};
  };
  // Complete account data, so that a case using it fails because of its token or session and not
  // because of the account.
  const Json user = {{"id", "u-9"}, {"email", "x@example.com"}};
  // Three kinds of refusal: input stopped before any request, errors from the control plane, and
  // replies that lack something needed. In repeated error text each occurrence of a typed secret
  // is replaced, so "密码 hunter2 不对：hunter2" loses both. The text "true" is not taken as the
  // boolean for requires_2fa, so that reply is judged by its missing token. The bound session
  // without a token is the one case that keeps the account: its account data is valid and only the
  // workspace part is refused.
  const std::vector<Case> cases = {
      {"blank e-mail", login({{"email", "  "}, {"password", "pw"}}), nullptr,
       "请填写LanternMoth账号邮箱和密码。", false, false},
      {"empty password", login({{"email", "a@b.example"}, {"password", ""}}), nullptr,
       "请填写LanternMoth账号邮箱和密码。", false, false},
      {"token with a blank code is a first step",
       login({{"email", ""}, {"password", ""}, {"tempToken", "tt"}, {"totpCode", "  "}}), nullptr,
       "请填写LanternMoth账号邮箱和密码。", false, false},
      {"wrong password", login({{"email", "solo@example.com"}, {"password", "nope"}}), nullptr,
       "邮箱或密码错误。"},
      {"message repeating the password",
       login({{"email", "solo@example.com"}, {"password", "hunter2"}}),
       {{"method", "POST"},
        {"path", "/api/v1/auth/lm-login"},
        {"status", 400},
        {"json", {{"error", {{"code", "BAD"}, {"message", "密码 hunter2 不对：hunter2"}}}}}},
       "密码 [已隐藏] 不对：[已隐藏]"},
      {"message repeating code and token",
       login({{"email", ""}, {"password", ""}, {"tempToken", "tt-7"}, {"totpCode", "135790"}}),
       {{"method", "POST"},
        {"path", "/api/v1/auth/lm-login"},
        {"status", 401},
        {"json", {{"message", "tt-7 / 135790 rejected"}}}},
       "[已隐藏] / [已隐藏] rejected"},
      {"requires_2fa as text", login({{"email", "solo@example.com"}, {"password", "pw"}}),
       lm({{"requires_2fa", "true"}}), "控制面未返回LanternMoth账号访问令牌。"},
      {"blank token", login({{"email", "solo@example.com"}, {"password", "pw"}}),
       lm({{"lm_access_token", "  "}, {"lm_user", user}}), "控制面未返回LanternMoth账号访问令牌。"},
      {"e-mail of spaces", login({{"email", "solo@example.com"}, {"password", "pw"}}),
       lm({{"lm_access_token", "lm-1"}, {"lm_user", {{"email", "   "}}}}),
       "LanternMoth账号信息缺失，请重新登录。"},
      {"bound session without token", login({{"email", "solo@example.com"}, {"password", "pw"}}),
       lm({{"lm_access_token", "lm-1"},
           {"lm_user", user},
           {"bound", true},
           {"session", {{"refresh_token", "r"}, {"workspace", {{"id", "w"}}}}}}),
       "控制面未返回有效的 access_token。", true},
      {"blank key", recovery(" \t "), nullptr, "请输入QuillBox恢复密钥。", false, false},
      {"wrong key", recovery("QBX-0000-0000-0000"), nullptr, "恢复密钥无效。"},
      {"message repeating the key",
       recovery(" QBX-1111-2222-3333 "),
       {{"method", "POST"},
        {"path", "/api/v1/auth/login-recovery"},
        {"status", 403},
        {"json", {{"error", {{"message", "key QBX-1111-2222-3333 is frozen"}}}}}},
       "key [已隐藏] is frozen"},
      {"reply without token", recovery(kRecoveryKey), rec({{"refresh_token", "r"}}),
       "控制面未返回有效的 access_token。"},
      {"reply without refresh token", recovery(kRecoveryKey), rec({{"access_token", "a"}}),
       "控制面未返回有效的 refresh_token。"},
      {"reply without workspace", recovery(kRecoveryKey),
       rec({{"access_token", "a"}, {"refresh_token", "r"}}), "控制面未返回工作区元数据。"},
      {"reply without workspace id", recovery(kRecoveryKey),
       rec({{"access_token", "a"}, {"refresh_token", "r"}, {"workspace", {{"id", " "}}}}),
       "控制面未返回工作区 ID。"},
      {"body that is no JSON",
       recovery(kRecoveryKey),
       {{"method", "POST"}, {"path", "/api/v1/auth/login-recovery"}, {"body", "<html>"}},
       "QuillBox控制面返回了无效的 JSON 数据。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, because the request count at the end of the loop must cover this case
    // alone.
    ASSERT_FALSE(plane_.ClearLog());
    // Each case with a canned answer also expects its request to be sent, so no queued answer is
    // left to disturb the next case.
    if (!c.canned.is_null()) {
      ASSERT_FALSE(plane_.QueueAnswer(c.canned));
    }
    // Removed before the new process starts, so an account stored by an earlier case cannot pass
    // for one stored by this case.
    fs::remove_all(home_ + "/.quillbox");
    auto run = Runner();
    Json answer = run->Ask(c.command);
    // Equality of the whole object: a refusal carries the error text and no result or other field.
    EXPECT_EQ(answer, (Json{{"ok", false}, {"error", c.error}}));
    Json stored = Credentials(*run);
    EXPECT_EQ(!stored["account"].is_null(), c.account_stored) << stored.dump();
    EXPECT_TRUE(!stored.contains("cloudWorkspace") || stored["cloudWorkspace"].is_null());
    // A count of exactly 1 also shows that no refused sign-in went on to fetch the record or a
    // certificate.
    EXPECT_EQ(Routes().size(), c.request_sent ? 1u : 0u);
    EXPECT_EQ(run->Finish(), 0);
  }
}

TEST_F(SignInE2E, OtherViewsAreRefusedBeforeAnyRequest) {
  auto run = Runner("captcha-1");
  // The sign-ins carry valid credentials from the scenario, so they would succeed from the main
  // view; only the view label can cause the refusal.
  const std::vector<Json> commands = {
      Command("cloud_workspace_lm_login", {{"email", "solo@example.com"}, {"password", "pw"}}),
      Command("cloud_workspace_login_recovery", {{"recoveryKey", kRecoveryKey}}),
      Command("cloud_workspace_lm_logout"),
      Command("cloud_workspace_logout_workspace"),
  };
  for (const Json& c : commands) {
    EXPECT_EQ(run->Ask(c), (Json{{"ok", false}, {"error", kRefused}})) << c.dump();
  }
  EXPECT_TRUE(Routes().empty());
  EXPECT_FALSE(fs::exists(home_ + "/.quillbox/secrets.dpapi"));
  EXPECT_EQ(run->Finish(), 0);
}

TEST_F(SignInE2E, LeavingTheWorkspaceWithTheControlPlaneGoneStillForgetsIt) {
  auto run = Runner();
  Json in = run->Ask(Command("cloud_workspace_login_recovery", {{"recoveryKey", kRecoveryKey}}));
  ASSERT_EQ(in["ok"], true) << in.dump();
  // Must hold before the fake is stopped; otherwise the later check that the client is not ready
  // would prove nothing.
  ASSERT_EQ(in["result"]["sidecar"]["status"], "ready");
  // From here the logout request cannot be delivered. Leaving must still report ok, stop the
  // client and remove the session and files on this machine.
  plane_.Stop();
  Json left = run->Ask(Command("cloud_workspace_logout_workspace"));
  ASSERT_EQ(left["ok"], true) << left.dump();
  EXPECT_EQ(left["result"]["workspace"], nullptr);
  EXPECT_NE(left["result"]["sidecar"]["status"], "ready");
  Json stored = Credentials(*run);
  EXPECT_TRUE(!stored.contains("cloudWorkspace") || stored["cloudWorkspace"].is_null());
  for (const std::string& f : kFiles) EXPECT_FALSE(fs::exists(CloudFile(f))) << f;
  EXPECT_EQ(run->Finish(), 0);
}

// Adds a second workspace and an account bound to ws-1 without a second factor, so one command
// completes its sign-in. The last switch makes the fake leave the recovery key out of its replies,
// so a stored key can come only from the user's input or from the session stored before.
class KeylessReplies : public SignInE2E {
  Json Scenario() override {
    Json s = SignInE2E::Scenario();
    s["workspaces"].push_back(
        {{"recovery_key", "QBX-SECOND-0002"}, {"record", WorkspaceRecord("ws-2")}});
    s["accounts"].push_back({{"email", "third@example.com"},
                             {"password", "pw3"},
                             {"id", "u-3"},
                             {"bound_workspace", "ws-1"}});
    s["recovery_key_in_reply"] = false;
    return s;
  }
};

// Without a key in the reply, a workspace keeps the key typed for it or,
// for a maker sign-in, its own earlier key: never another workspace's.
TEST_F(KeylessReplies, AWorkspaceNeverTakesAnotherWorkspacesRecoveryKey) {
  auto run = Runner();
  // Returns the session as stored after the sign-in, not as answered, because the rule under test
  // concerns what is kept.
  auto recover = [&](const std::string& key) {
    Json a = run->Ask(Command("cloud_workspace_login_recovery", {{"recoveryKey", key}}));
    EXPECT_EQ(a["ok"], true) << a.dump();
    return Credentials(*run)["cloudWorkspace"];
  };
  Json first = recover(kRecoveryKey);
  EXPECT_EQ(first["workspaceId"], "ws-1");
  EXPECT_EQ(first["recoveryKey"], kRecoveryKey);
  Json second = recover(" QBX-SECOND-0002 ");
  EXPECT_EQ(second["workspaceId"], "ws-2");
  EXPECT_EQ(second["recoveryKey"], "QBX-SECOND-0002");
  EXPECT_EQ(second["sessionGeneration"], 2);

  // A maker account bound to ws-1: its session replaces ws-2's without
  // taking ws-2's key; a later one keeps ws-1's own key.
  auto maker = [&] {
    Json a = run->Ask(
        Command("cloud_workspace_lm_login", {{"email", "third@example.com"}, {"password", "pw3"}}));
    EXPECT_EQ(a["ok"], true) << a.dump();
    return Credentials(*run)["cloudWorkspace"];
  };
  // The session being replaced belongs to ws-2, and ws-1's earlier key went when ws-2 was stored.
  // With no key in the reply and none typed, the field is empty.
  Json third = maker();
  EXPECT_EQ(third["workspaceId"], "ws-1");
  EXPECT_EQ(third["recoveryKey"], "");
  EXPECT_EQ(third["sessionGeneration"], 3);
  // The fourth session: ws-1 again, with its key typed, so the next maker sign-in finds a stored
  // session of its own workspace.
  EXPECT_EQ(recover(kRecoveryKey)["recoveryKey"], kRecoveryKey);
  Json fifth = maker();
  EXPECT_EQ(fifth["recoveryKey"], kRecoveryKey);
  // Every sign-in takes the next number, whichever kind it is: recovery 1 and 2, maker 3, recovery
  // 4, maker 5.
  EXPECT_EQ(fifth["sessionGeneration"], 5);
  EXPECT_EQ(run->Finish(), 0);
}

}  // namespace
