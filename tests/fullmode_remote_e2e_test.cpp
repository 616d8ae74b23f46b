// The remote path to a full workbench service: the built `tolv-client serve`
// saves a loopback host (OpenSSH's sshd plays the remote host), connects to
// it over SSH, and the remote side runs the real `tolv server-entry --json`
// against a full service already running there: `tolv serve` itself, whose
// environment is locked until its workbench account is created (or, on a
// managed host, unlocks itself), and the full-mode test harness, whose
// account is open. The workbench's requests are then forwarded to that
// service through the one SSH connection.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/crypto/view_proof.h"
#include "internal/remote/instance.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/fixtures/sshd_fixture.h"
#include "tests/fixtures/sshd_suite.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class FullModeRemoteE2ETest : public testing::SshdSuite<> {
 protected:
  void SetUp() override {
    ASSERT_NE(sshd_, nullptr);
    ASSERT_EQ(client_.Prepare(), "");
    key_ = client_.root() + "/id_ed25519";
    ASSERT_NO_FATAL_FAILURE(CopyUserKey(key_));
    pin_ = testing::PublicKeyFingerprint(sshd_->host_key() + ".pub");
    ASSERT_TRUE(pin_.starts_with("SHA256:")) << pin_;
    ASSERT_EQ(client_.Start(), "");
    cookie_ = client_.SessionCookie();
    ASSERT_FALSE(cookie_.empty()) << client_.Output();
  }

  e2e::Request WithSession(e2e::Request req) const {
    req.headers.push_back({"Cookie", cookie_});
    return req;
  }
  web::testing::Reply Send(e2e::Request req) const {
    const std::string what = req.method + " " + req.target;
    auto r = client_.Send(WithSession(std::move(req)));
    EXPECT_TRUE(r) << what;
    return r ? *r : web::testing::Reply{};
  }
  static json Parse(const web::testing::Reply& r) {
    auto j = json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.status << " " << r.body;
    return j;
  }

  // Saves the loopback host, with its key pinned, running `program
  // server-entry --json` for the configuration at config_path, and connects
  // it; the settled client context.
  json Connect(const std::string& program, const std::string& config_path) {
    json profile = LoopbackHost(key_, program, config_path);
    profile["host_key"] = {{"algorithm", "ssh-ed25519"}, {"fingerprint", pin_}};
    const std::vector<e2e::HeaderLine> json_from_page = {{"Origin", client_.control().origin},
                                                         {"Content-Type", "application/json"}};
    auto saved = Send({.method = "POST",
                       .target = "/api/client/hosts",
                       .headers = json_from_page,
                       .body = profile.dump()});
    EXPECT_EQ(saved.status, 200) << saved.body;
    const std::string host_id = Parse(saved).value("id", "");
    auto started = Send({.method = "POST",
                         .target = "/api/client/connect",
                         .headers = json_from_page,
                         .body = json{{"host_id", host_id}}.dump()});
    EXPECT_EQ(started.status, 202) << started.body;
    json ctx;
    for (int i = 0; i < 3000; ++i) {
      auto r = Send({.target = "/api/client/context"});
      EXPECT_EQ(r.status, 200) << r.body;
      ctx = Parse(r);
      if (!ctx.is_object() || ctx["connection"]["state"] != "connecting") break;
      std::this_thread::sleep_for(20ms);
    }
    return ctx;
  }

  // The forwarded account creation of the remote workbench (which unlocks
  // it), and the end of the connection.
  web::testing::Reply CreateRemoteAccount(const std::string& connection) const {
    auto created = Send({.method = "POST",
                         .target = "/api/account/create",
                         .headers = {{"X-Tolv-Connection", connection},
                                     {"Origin", client_.control().origin},
                                     {"Content-Type", "application/json"}},
                         .body = json{{"username", "Remote"},
                                      {"password", "remote pass 8"},
                                      {"confirm_password", "remote pass 8"}}
                                     .dump()});
    EXPECT_EQ(created.status, 200) << created.body;
    return created;
  }
  void Disconnect(const std::string& connection) const {
    auto gone = Send({.method = "POST",
                      .target = "/api/client/disconnect",
                      .headers = {{"Origin", client_.control().origin}, {"Content-Type", "application/json"}},
                      .body = json{{"connection_id", connection}}.dump()});
    EXPECT_EQ(gone.status, 200) << gone.body;
  }

  // The client's trusted local window.
  std::string TrustedCookie() const {
    return cookie_ + "; tolv_session_" + std::to_string(client_.control().port) +
           "-desktop=" + crypto::TrustedViewProof(client_.control().token);
  }
  // The sync status of the connection once pred holds (at most 30 s), and
  // every state seen on the way.
  json SyncStatusWhen(const std::string& connection, const std::function<bool(const json&)>& pred,
                      std::vector<std::string>* seen = nullptr) {
    json st;
    for (int i = 0; i < 1500; ++i) {
      auto r = Send({.target = "/api/client/plugins/sync", .headers = {{"X-Tolv-Connection", connection}}});
      EXPECT_EQ(r.status, 200) << r.body;
      st = Parse(r);
      if (seen && (seen->empty() || seen->back() != st.value("state", ""))) seen->push_back(st.value("state", ""));
      if (pred(st)) break;
      std::this_thread::sleep_for(20ms);
    }
    return st;
  }
  static void WriteFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string PluginManifest(const std::string& name, const std::string& extra = "") {
    return R"({"name":")" + name + R"(","version":"1.0.0","description":"echo","engines":{"tolv":">=0.2.0"},)"
           R"("kind":"host","permissions":[])" + extra +
           R"(,"contributes":{"mcpServers":[{"id":"s","command":["python3","s.py"]}]}})";
  }

  e2e::ServeHarness client_{TOLV_CLIENT_PATH};
  std::string key_;
  std::string pin_;
  std::string cookie_;
};

// What a forwarded GET /api/status answers from each kind of full service.
struct RemoteCase {
  const char* name;
  const char* program;
  std::string harness_json;  // written beside the service's configuration; empty: none
  int status;
  void (*check)(const web::testing::Reply& reply);
};

void LockedWithoutAccount(const web::testing::Reply& r) {
  EXPECT_EQ(r.body, "Tolv 已锁定，请先登录\n");
  EXPECT_EQ(r.header.Get("X-Tolv-Recovery"), "account-missing");
}

// The whole status snapshot of an environment that is not running: every
// key, in order.
void SnapshotOfAStoppedGuest(const web::testing::Reply& r) {
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json; charset=utf-8");
  auto v = json::parse(r.body, nullptr, false);
  ASSERT_TRUE(v.is_object()) << r.body;
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << r.body;
  // guest_system is left out: the stand-in's template is the built-in
  // Debian 13 one.
  EXPECT_EQ(keys.size(), 28u) << r.body;
  EXPECT_FALSE(v.contains("guest_system")) << r.body;
  EXPECT_EQ(v["ready"], false);
  EXPECT_EQ(v["vm_running"], false);
  EXPECT_TRUE(v["projects"].is_array());
  EXPECT_TRUE(v["location"].is_null());
}

std::vector<RemoteCase> Cases() {
  return {
      {"tolv serve, no account yet", TOLV_PATH, "", 423, &LockedWithoutAccount},
      {"harness, open account, guest stopped", TOLV_FULLMODE_HARNESS_PATH, R"({"account": "open"})",
       200, &SnapshotOfAStoppedGuest},
  };
}

TEST_F(FullModeRemoteE2ETest, ClientReachesTheRunningServiceThroughServerEntry) {
  for (const RemoteCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // The full service runs on the "remote" side before anyone connects;
    // server-entry finds it through its control record.
    e2e::ServeHarness remote{c.program};
    ASSERT_EQ(remote.Prepare(), "");
    if (!c.harness_json.empty()) {
      ASSERT_EQ(::mkdir(remote.config_dir().c_str(), 0700), 0);
      std::ofstream(remote.config_dir() + "/harness.json") << c.harness_json;
    }
    ASSERT_EQ(remote.Start({"serve"}), "");
    auto instance = remote::ReadRemoteInstance(remote.config_dir());
    ASSERT_TRUE(instance) << instance.error().message();

    json ctx = Connect(c.program, remote.config_dir() + "/config.json");
    ASSERT_EQ(ctx["connection"]["state"], "connected") << ctx.dump() << "\n" << sshd_->Log();
    EXPECT_EQ(ctx["mode"], "remote");
    EXPECT_EQ(ctx["server_platform"], "linux");
    EXPECT_EQ(ctx["instance_id"], *instance) << "the running service's own identity";
    const std::string connection = ctx["connection_id"].get<std::string>();

    auto status = Send({.target = "/api/status", .headers = {{"X-Tolv-Connection", connection}}});
    EXPECT_EQ(status.status, c.status) << status.body;
    c.check(status);

    // server-entry launched no second service: the one that was running
    // still serves, under the same control record.
    EXPECT_TRUE(remote.Running());
    auto rec = remote.ReadControl();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->pid, remote.pid());

    Disconnect(connection);
    ASSERT_TRUE(remote.Terminate());
  }
}

// The account through the forwarded API: a fresh `tolv serve` is locked
// until a forwarded create, and a managed host is open without any account
// step.
TEST_F(FullModeRemoteE2ETest, ForwardedAccountRoutesOpenTheService) {
  struct Case {
    const char* name;
    bool managed;
    int before;  // GET /api/status before any account step
  };
  const Case cases[] = {{"fresh configuration", false, 423}, {"managed host", true, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::ServeHarness remote{TOLV_PATH};
    ASSERT_EQ(remote.Prepare(), "");
    remote.SetEnv("XDG_DATA_HOME", remote.root() + "/data");
    if (c.managed) remote.SetEnv("TOLV_MANAGED_HOST", "1");
    ASSERT_EQ(remote.Start({"serve"}), "");
    json ctx = Connect(TOLV_PATH, remote.config_dir() + "/config.json");
    ASSERT_EQ(ctx["connection"]["state"], "connected") << ctx.dump() << "\n" << sshd_->Log();
    const std::string connection = ctx["connection_id"].get<std::string>();
    const std::vector<e2e::HeaderLine> forwarded = {{"X-Tolv-Connection", connection}};

    auto status = Send({.target = "/api/status", .headers = forwarded});
    EXPECT_EQ(status.status, c.before) << status.body;
    if (!c.managed) {
      LockedWithoutAccount(status);
      auto created = CreateRemoteAccount(connection);
      EXPECT_EQ(Parse(created)["unlocked"], true);
      auto after = Send({.target = "/api/status", .headers = forwarded});
      EXPECT_EQ(after.status, 200) << after.body;
    } else {
      auto report = Send({.target = "/api/account", .headers = forwarded});
      EXPECT_EQ(Parse(report)["trusted_local"], true) << report.body;
      EXPECT_EQ(Parse(report)["username"], "QuillBox用户");
    }

    Disconnect(connection);
    ASSERT_TRUE(remote.Terminate());
  }
}

// The client's plugin services through a live connection: plugin sync to
// the remote workbench, the gates of the client plugin routes and of the
// forwarded plugin routes, and plugin pages fetched from the remote.
TEST_F(FullModeRemoteE2ETest, LocalPluginsAreSyncedAndRemotePagesServedHere) {
  // No connection yet.
  for (const char* path : {"/api/client/plugins/sync", "/api/client/plugins/bridge"}) {
    auto r = Send({.target = path});
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(r.body, "工作环境已切换，请重新选择远程主机\n");
  }

  const std::string local = client_.config_dir() + "/plugins";
  WriteFile(local + "/echo-kit/plugin.json", PluginManifest("echo-kit"));
  WriteFile(local + "/echo-kit/s.py", "print('echo')\n");
  WriteFile(local + "/mac-only/plugin.json", PluginManifest("mac-only", R"(,"platforms":["darwin"])"));

  e2e::ServeHarness remote{TOLV_FULLMODE_HARNESS_PATH};
  ASSERT_EQ(remote.Prepare(), "");
  ASSERT_EQ(::mkdir(remote.config_dir().c_str(), 0700), 0);
  std::ofstream(remote.config_dir() + "/harness.json")
      << R"({"account": "open", "plugins": "real", "host_tools": "real"})";
  WriteFile(remote.config_dir() + "/plugins/viewer/plugin.json",
            R"({"name":"viewer","version":"1.0.0","description":"pages","engines":{"tolv":">=0.2.0"},)"
            R"("kind":"host","permissions":["files"],"contributes":{"mcpServers":[{"id":"s","command":["python3","s.py"]}],)"
            R"("views":[{"id":"main","title":"Main","entry":"view/index.html","server":"s"}]}})");
  WriteFile(remote.config_dir() + "/plugins/viewer/view/index.html", "<p>remote page</p>");
  ASSERT_EQ(remote.Start({"serve"}), "");
  json ctx = Connect(TOLV_FULLMODE_HARNESS_PATH, remote.config_dir() + "/config.json");
  ASSERT_EQ(ctx["connection"]["state"], "connected") << ctx.dump() << "\n" << sshd_->Log();
  const std::string connection = ctx["connection_id"].get<std::string>();

  // The first request for the connection starts the sync: syncing, then
  // done with the plugin that can run there.
  std::vector<std::string> seen;
  json st = SyncStatusWhen(connection, [](const json& s) { return s["state"] == "done"; }, &seen);
  ASSERT_EQ(st["state"], "done") << st.dump();
  for (size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_TRUE(seen[i] == "idle" || seen[i] == "syncing") << seen[i];
  EXPECT_EQ(st["synced"], json::parse(R"([{"name":"echo-kit","version":"1.0.0"}])")) << st.dump();
  EXPECT_EQ(st["skipped"],
            json::parse(R"([{"name":"mac-only","version":"1.0.0","reason":"不支持远程主机系统（linux）"}])"));
  EXPECT_EQ(st["failed"], json::array());
  EXPECT_TRUE(std::regex_match(st.value("last_sync_at", ""),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << st.dump();
  EXPECT_EQ(testing::ReadText(remote.config_dir() + "/plugins/echo-kit/s.py"), "print('echo')\n");

  // Plain sessions only read; a run from the trusted window syncs nothing new.
  const std::vector<e2e::HeaderLine> page = {{"X-Tolv-Connection", connection},
                                             {"Origin", client_.control().origin},
                                             {"Content-Type", "application/json"}};
  struct Refusal {
    std::string target;
    int status;
    std::string text;
  };
  const Refusal refusals[] = {
      {"/api/client/plugins/sync", 403, "请在本机 Tolv 窗口同步插件\n"},
      {"/api/client/plugins/bridge", 403, "请在本机 Tolv 窗口共享本机插件\n"},
      {"/api/host-tools/sync?name=echo-kit", 403, "请在本机 Tolv 窗口管理远程插件\n"},
      {"/api/host-tools/drafts/install", 403, "请在本机 Tolv 窗口管理远程插件\n"},
      {"/api/host-tools/drafts/discard", 403, "请在本机 Tolv 窗口管理远程插件\n"},
      {"/api/host-tools/client-bridge", 404, "404 page not found\n"},
  };
  for (const Refusal& c : refusals) {
    auto r = Send({.method = "POST", .target = c.target, .headers = page, .body = "{}"});
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.text) << c.target;
  }
  e2e::Request run{.method = "POST", .target = "/api/client/plugins/sync", .headers = page, .body = "{}"};
  run.headers.push_back({"Cookie", TrustedCookie()});
  auto ran = client_.Send(run);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->status, 200) << ran->body;
  st = SyncStatusWhen(connection, [](const json& s) { return s["state"] == "done" && s["synced"].empty(); });
  EXPECT_EQ(st["state"], "done") << st.dump();
  EXPECT_EQ(st["synced"], json::array()) << "a second run lists nothing it did not upload";
  EXPECT_EQ(st["skipped"].size(), 1u) << st.dump();

  // The remote plugin page, through this service, once host mode is on
  // there (from the trusted window, forwarded).
  e2e::Request on{.method = "POST", .target = "/api/host-tools", .headers = page, .body = R"({"enabled":true})"};
  on.headers.push_back({"Cookie", TrustedCookie()});
  auto switched = client_.Send(on);
  ASSERT_TRUE(switched);
  ASSERT_EQ(switched->status, 200) << switched->body;
  auto tools = Send({.target = "/api/host-tools", .headers = {{"X-Tolv-Connection", connection}}});
  ASSERT_EQ(tools.status, 200) << tools.body;
  std::string url;
  const json listed = Parse(tools);
  for (const auto& p : listed["plugins"]) {
    if (p["name"] == "viewer") url = p["contributes"]["views"][0].value("url", "");
  }
  ASSERT_TRUE(std::regex_match(url, std::regex("/plugin-views/viewer/[0-9a-f]{32}/main/"))) << tools.body;
  auto got = client_.Send({.target = url + "?ignored=1"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200) << got->body;
  EXPECT_EQ(got->body, "<p>remote page</p>");
  EXPECT_EQ(got->header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(got->header.Get("Content-Security-Policy")
                .find("script-src " + client_.control().origin + "/plugin-views/viewer/;"),
            std::string::npos)
      << got->header.Get("Content-Security-Policy");
  EXPECT_NE(got->header.Get("Content-Security-Policy").find("frame-ancestors " + client_.control().origin + ";"),
            std::string::npos);
  const std::string key = url.substr(std::string("/plugin-views/viewer/").size(), 32);
  for (const std::string& bad : {"/plugin-views/viewer/" + key.substr(1) + "/main/",
                                 "/plugin-views/viewer/" + std::string(32, '0') + "/main/"}) {
    auto r = client_.Send({.target = bad});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << bad;
    EXPECT_EQ(r->body, "404 page not found\n");
  }

  Disconnect(connection);
  ASSERT_TRUE(remote.Terminate());
}

// A remote workbench that is locked answers the sync runner 423: it tries
// again by itself and syncs once the account is open.
TEST_F(FullModeRemoteE2ETest, ALockedRemoteIsSyncedOnceItIsUnlocked) {
  const std::string local = client_.config_dir() + "/plugins";
  WriteFile(local + "/echo-kit/plugin.json", PluginManifest("echo-kit"));
  e2e::ServeHarness remote{TOLV_PATH};
  ASSERT_EQ(remote.Prepare(), "");
  remote.SetEnv("XDG_DATA_HOME", remote.root() + "/data");
  ASSERT_EQ(remote.Start({"serve"}), "");
  json ctx = Connect(TOLV_PATH, remote.config_dir() + "/config.json");
  ASSERT_EQ(ctx["connection"]["state"], "connected") << ctx.dump() << "\n" << sshd_->Log();
  const std::string connection = ctx["connection_id"].get<std::string>();

  json st = SyncStatusWhen(connection, [](const json& s) { return s["state"] == "locked"; });
  ASSERT_EQ(st["state"], "locked") << st.dump();
  EXPECT_FALSE(st.contains("last_sync_at"));
  ASSERT_EQ(CreateRemoteAccount(connection).status, 200);
  st = SyncStatusWhen(connection, [](const json& s) { return s["state"] == "done"; });
  EXPECT_EQ(st["state"], "done") << st.dump();
  EXPECT_EQ(st["synced"], json::parse(R"([{"name":"echo-kit","version":"1.0.0"}])")) << st.dump();

  Disconnect(connection);
  ASSERT_TRUE(remote.Terminate());
}

}  // namespace
}  // namespace tolv
