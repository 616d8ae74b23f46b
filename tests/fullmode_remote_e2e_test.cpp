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
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/crypto/view_proof.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/hosts/remote/instance.h"
#include "internal/foundation/web/test_client.h"
#include "tests/fixtures/fullmode_test.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/fixtures/sshd_fixture.h"
#include "tests/fixtures/sshd_suite.h"
#include "tests/support/paths.h"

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

  // A remote agent's call of the shared tool through the remote host-tools
  // endpoint, from inside the remote's environment: the question asked
  // here, answered "always" in the trusted window, the grant kept here and
  // the result back with the agent.
  void CallFromTheRemoteAgent(e2e::ServeHarness& remote, const std::string& connection) {
    const std::vector<e2e::HeaderLine> page = {{"X-Tolv-Connection", connection},
                                               {"Origin", client_.control().origin},
                                               {"Content-Type", "application/json"}};
    // The guest's processes end with the test, whatever its outcome.
    struct EndGuest {
      std::string vuvu;
      ~EndGuest() {
        for (int pid : e2e::ProcessesNaming(vuvu)) ::kill(pid, SIGKILL);
      }
    } end_guest{remote.config_dir() + "/state/vuvu"};
    auto started = Send({.method = "POST", .target = "/api/start", .headers = page, .body = "{}"});
    ASSERT_EQ(started.status, 200) << started.body;
    auto ready = [&](bool want) {
      auto r = Send({.target = "/api/status", .headers = {{"X-Tolv-Connection", connection}}});
      json v = json::parse(r.body, nullptr, false);
      return v.is_object() && v.value("ready", !want) == want && !v["job"].value("running", true);
    };
    ASSERT_TRUE(e2e::Eventually([&] { return ready(true); }, std::chrono::seconds(120)));
    const std::string token_file = remote.config_dir() + "/host-tools.token";
    ASSERT_TRUE(e2e::Eventually([&] { return testing::ReadText(token_file).size() == 65; }));
    const std::string bearer = testing::ReadText(token_file).substr(0, 64);
    auto in_guest = [&](const json& request) {
      e2e::GuestOutcome out = e2e::RunInGuest(
          remote.config_dir(), "cat >/tmp/agent.py && python3 /tmp/agent.py '" + bearer + "' '" + request.dump() + "'",
          "import sys, urllib.request as u\n"
          "q = u.Request('http://127.0.0.1:18962/', data=sys.argv[2].encode(), headers={\n"
          "    'Content-Type': 'application/json', 'Accept': 'application/json, text/event-stream',\n"
          "    'Authorization': 'Bearer ' + sys.argv[1]})\n"
          "print(u.urlopen(q, timeout=120).read().decode())\n",
          std::chrono::seconds(150));
      return out.out + out.err;
    };
    const json list = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}};
    std::string listed;
    ASSERT_TRUE(e2e::Eventually([&] {
      listed = in_guest(list);
      return listed.find("\"echo\"") != std::string::npos;
    })) << listed;
    EXPECT_EQ(listed.find("\"snap_page\""), std::string::npos) << listed;

    // The client's approval events, from its trusted window.
    web::testing::RawClient events(client_.control().port, 120);
    ASSERT_TRUE(events.connected());
    std::string host = client_.control().origin;
    host = host.substr(host.find("://") + 3);
    ASSERT_TRUE(events.Send("GET /api/client/approvals/events HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " +
                            client_.control().origin + "\r\nCookie: " + TrustedCookie() +
                            "\r\nAccept: text/event-stream\r\n\r\n"));
    ASSERT_TRUE(events.ReadUntil("\r\n\r\n"));

    const json call = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                       {"params", {{"name", "echo"}, {"arguments", {{"text", "from afar"}}}}}};
    std::string answer;
    std::thread agent([&] { answer = in_guest(call); });
    // The question: an SSE "request" event whose data is the question.
    json asked;
    for (int i = 0; i < 20 && !asked.is_object(); ++i) {
      auto chunk = events.ReadUntil("\n\n");
      if (!chunk) break;
      if (chunk->find("event: request") == std::string::npos) continue;
      const size_t data = chunk->find("data: ");
      if (data == std::string::npos) continue;
      const size_t end = chunk->find('\n', data);
      asked = json::parse(chunk->substr(data + 6, end - data - 6), nullptr, false);
    }
    EXPECT_TRUE(asked.is_object()) << asked.dump();
    EXPECT_EQ(asked.value("target", ""), "remote_to_local") << asked.dump();
    EXPECT_EQ(asked.value("plugin", ""), "snap") << asked.dump();
    EXPECT_EQ(asked.value("tool", ""), "echo") << asked.dump();
    auto answered = client_.Send({.method = "POST",
                                  .target = "/api/client/approvals/" + asked.value("id", std::string("none")),
                                  .headers = {{"Origin", client_.control().origin},
                                              {"Content-Type", "application/json"},
                                              {"Cookie", TrustedCookie()}},
                                  .body = R"({"scope":"always"})"});
    EXPECT_TRUE(answered && answered->status == 200) << (answered ? answered->body : "no answer");
    agent.join();
    EXPECT_NE(answer.find("from afar"), std::string::npos) << answer;
    EXPECT_NE(testing::ReadText(client_.config_dir() + "/host-grants.json").find("remote-plugin:snap"),
              std::string::npos)
        << testing::ReadText(client_.config_dir() + "/host-grants.json");
    // Allowed always: the next call runs without a question.
    json again = call;
    again["params"]["arguments"]["text"] = "once more";
    EXPECT_NE(in_guest(again).find("once more"), std::string::npos);

    auto stopped = Send({.method = "POST", .target = "/api/stop", .headers = page, .body = "{}"});
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_TRUE(e2e::Eventually([&] { return ready(false); }, std::chrono::seconds(120)));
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
    auto instance = hosts::remote::ReadRemoteInstance(remote.config_dir());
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

// A local host plugin shared with the remote workbench through the reverse
// bridge: the client's status, the remote's view of it, the plugins that
// cannot be shared, and the end of the stream with the last share.
TEST_F(FullModeRemoteE2ETest, LocalHostPluginsAreSharedWithTheRemoteWorkbench) {
  const std::string local = client_.config_dir() + "/plugins";
  // One model tool and one page-only tool, and a required setting that
  // has its default.
  const std::string snap = local + "/snap";
  std::filesystem::create_directories(snap);
  std::filesystem::copy_file(TOLV_MCP_PLUGIN_SERVER, snap + "/server.py");
  WriteFile(snap + "/plugin.json",
            R"({"name":"snap","version":"1.0.0","description":"Runs here.","permissions":[],"kind":"host",)"
            R"("engines":{"tolv":">=0.2.0"},"contributes":{"settings":[)"
            R"({"id":"label","title":"Label","type":"string","env":"SNAP_LABEL","required":true,"default":"here"}],)"
            R"("mcpServers":[{"id":"main","command":["python3","server.py"]}]}})");
  WriteFile(snap + "/fixture.json",
            R"({"tools":[{"name":"echo","description":"Repeats a text.","inputSchema":{"type":"object"}},)"
            R"({"name":"snap_page","description":"Shows a page.","inputSchema":{"type":"object"},)"
            R"("_meta":{"ui":{"visibility":["app"]}}}]})");
  const std::string vault = local + "/vault";
  std::filesystem::create_directories(vault);
  std::filesystem::copy_file(TOLV_MCP_PLUGIN_SERVER, vault + "/server.py");
  WriteFile(vault + "/plugin.json",
            R"({"name":"vault","version":"1.0.0","description":"Needs a key.","permissions":[],"kind":"host",)"
            R"("engines":{"tolv":">=0.2.0"},"contributes":{"settings":[)"
            R"({"id":"key","title":"Key","type":"secret","env":"VAULT_KEY","required":true}],)"
            R"("mcpServers":[{"id":"main","command":["python3","server.py"]}]}})");
  WriteFile(local + "/inside/plugin.json",
            R"({"name":"inside","version":"1.0.0","description":"Runs in the guest.","permissions":[],"kind":"guest",)"
            R"("engines":{"tolv":">=0.2.0"},"contributes":{"mcpServers":[{"id":"main","command":["python3","s.py"]}]}})");

  e2e::ServeHarness remote{TOLV_FULLMODE_HARNESS_PATH};
  ASSERT_EQ(remote.Prepare(), "");
  ASSERT_EQ(::mkdir(remote.config_dir().c_str(), 0700), 0);
  std::ofstream(remote.config_dir() + "/harness.json")
      << R"({"account": "open", "plugins": "real", "host_tools": "real"})";
  // Host tools run on the remote once its environment does (the stand-in
  // guest, root only).
  const bool with_guest = ::geteuid() == 0;
  if (with_guest) ASSERT_FALSE(platform::WritePrivateFile(remote.config_dir() + "/workbench.json", R"({"host_tools":true})"));
  ASSERT_EQ(remote.Start({"serve"}), "");
  json ctx = Connect(TOLV_FULLMODE_HARNESS_PATH, remote.config_dir() + "/config.json");
  ASSERT_EQ(ctx["connection"]["state"], "connected") << ctx.dump() << "\n" << sshd_->Log();
  const std::string connection = ctx["connection_id"].get<std::string>();
  const std::vector<e2e::HeaderLine> forwarded = {{"X-Tolv-Connection", connection}};
  const std::vector<e2e::HeaderLine> from_trusted = {{"X-Tolv-Connection", connection},
                                                     {"Origin", client_.control().origin},
                                                     {"Content-Type", "application/json"},
                                                     {"Cookie", TrustedCookie()}};
  // The sync has carried the local plugins there; the remote's own copy of
  // the shared one is removed, so that its tools are the bridge's.
  json synced = SyncStatusWhen(connection, [](const json& st) { return st["state"] == "done"; });
  ASSERT_EQ(synced["state"], "done") << synced.dump();
  auto removed = client_.Send({.method = "POST", .target = "/api/host-tools", .headers = from_trusted,
                               .body = R"({"remove":"snap"})"});
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->status, 200) << removed->body;

  auto share = [&](const std::string& name, bool shared) {
    e2e::Request req{.method = "POST",
                     .target = "/api/client/plugins/bridge",
                     .headers = from_trusted,
                     .body = json{{"plugin", name}, {"shared", shared}}.dump()};
    auto r = client_.Send(req);
    EXPECT_TRUE(r) << name;
    return r ? *r : web::testing::Reply{};
  };
  auto item = [](const json& status, const std::string& name) {
    for (const json& p : status.value("plugins", json::array()))
      if (p.value("name", "") == name) return p;
    return json();
  };
  auto remote_view = [&] {
    auto r = Send({.target = "/api/host-tools", .headers = forwarded});
    EXPECT_EQ(r.status, 200) << r.body;
    json v = Parse(r);
    return v.is_object() && v.contains("client_bridge") ? v["client_bridge"] : json::array();
  };

  auto shared = share("snap", true);
  ASSERT_EQ(shared.status, 200) << shared.body;
  // Until the remote end answers the registration the item lists all the
  // server's tools; then only those it accepted.
  web::testing::Reply got;
  json status;
  EXPECT_TRUE(e2e::Eventually([&] {
    got = Send({.target = "/api/client/plugins/bridge", .headers = forwarded});
    status = Parse(got);
    return got.status == 200 && item(status, "snap")["tools"].size() == 1;
  })) << got.body;
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(status["supported"], true) << got.body;
  EXPECT_EQ(status["connected"], true) << got.body;
  json snap_item = item(status, "snap");
  EXPECT_EQ(snap_item["shared"], true) << got.body;
  EXPECT_EQ(snap_item["running"], true) << got.body;
  ASSERT_TRUE(snap_item["tools"].is_array()) << got.body;
  ASSERT_EQ(snap_item["tools"].size(), 1u) << got.body;
  EXPECT_EQ(snap_item["tools"][0]["name"], "echo") << got.body;
  EXPECT_EQ(Parse(shared)["connected"], true) << shared.body;

  // The remote workbench offers it.
  json view;
  EXPECT_TRUE(e2e::Eventually([&] {
    view = remote_view();
    return view.size() == 1;
  })) << view.dump();
  ASSERT_EQ(view.size(), 1u) << view.dump();
  EXPECT_EQ(view[0]["name"], "snap");
  EXPECT_EQ(view[0]["tools"], json::parse(R"([{"name":"echo","description":"Repeats a text."}])")) << view.dump();

  if (with_guest) ASSERT_NO_FATAL_FAILURE(CallFromTheRemoteAgent(remote, connection));

  // Plugins that cannot be shared, and nothing changes for the shared one.
  struct Refusal {
    const char* name;
    const char* text;
  };
  const Refusal refusals[] = {
      {"vault", "需要密钥设置的本机插件暂不支持反向共享给远程主机\n"},
      {"inside", "只有本机插件需要反向桥接；环境内插件会自动同步到远程\n"},
  };
  for (const Refusal& c : refusals) {
    auto r = share(c.name, true);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, c.text) << c.name;
  }
  EXPECT_EQ(remote_view().size(), 1u);

  // The last share ends the stream; the remote's view empties.
  auto unshared = share("snap", false);
  ASSERT_EQ(unshared.status, 200) << unshared.body;
  status = Parse(unshared);
  EXPECT_EQ(status["connected"], false) << unshared.body;
  EXPECT_EQ(item(status, "snap")["shared"], false) << unshared.body;
  EXPECT_TRUE(e2e::Eventually([&] { return remote_view().empty(); })) << remote_view().dump();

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
