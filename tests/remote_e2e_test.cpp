// The remote workbench as a user meets it: the built `tolv-client serve`
// saves a loopback host, connects to it over SSH (OpenSSH's sshd plays the
// remote host, the stand-in workbench service the program it runs) and
// forwards the workbench's requests, streams, WebSockets and downloads
// through that one connection.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/zip/test_util.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/fixtures/sshd_fixture.h"
#include "tests/fixtures/sshd_suite.h"
#include "tests/fixtures/websocket_frames.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const char* const kFixture = TOLV_REMOTE_FIXTURE_PATH;

using platform::testing::ReadFile;

using e2e::ClientFrame;
using e2e::Frame;
using e2e::ReadFrame;

class RemoteE2ETest : public testing::SshdSuite<> {
 protected:
  void SetUp() override {
    ASSERT_NE(sshd_, nullptr);
    ASSERT_EQ(h_.Prepare(), "");
    keys_ = h_.root() + "/keys";
    ASSERT_EQ(::mkdir(keys_.c_str(), 0700), 0);
    ASSERT_NO_FATAL_FAILURE(CopyUserKey(keys_ + "/id_ed25519"));
    ASSERT_FALSE(testing::MakeKey(keys_ + "/stranger"));
    pin_ = testing::PublicKeyFingerprint(sshd_->host_key() + ".pub");
    ASSERT_TRUE(pin_.starts_with("SHA256:")) << pin_;
    ASSERT_EQ(h_.Start(), "");
    cookie_ = h_.SessionCookie();
    ASSERT_FALSE(cookie_.empty()) << h_.Output();
  }

  void TearDown() override {
    // Stop the workbench service the remote entry started, found by the
    // control record it keeps beside its configuration.
    auto j = json::parse(ReadFile(RemoteConfigDir() + "/control.json"), nullptr, false);
    if (j.is_object() && j.contains("pid") && j["pid"].is_number_integer()) {
      const int pid = j["pid"];
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 400 && platform::ProcessAlive(pid); ++i)
        std::this_thread::sleep_for(25ms);
      EXPECT_FALSE(platform::ProcessAlive(pid)) << "the remote service did not stop";
    }
    h_.Stop();
  }

  // What the service wrote: its output and its log files.
  std::string ServeLogs() const {
    std::string out = h_.Output();
    DIR* d = ::opendir(h_.log_dir().c_str());
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      out += "\n--- " + std::string(e->d_name) + "\n" + ReadFile(h_.log_dir() + "/" + e->d_name);
    }
    ::closedir(d);
    return out;
  }

  std::string RemoteConfigDir() const { return h_.root() + "/remote"; }
  std::string HostsFile() const { return h_.config_dir() + "/remote-hosts.json"; }

  json Profile(const std::string& key = "id_ed25519") const {
    return LoopbackHost(keys_ + "/" + key, kFixture, RemoteConfigDir() + "/config.json");
  }

  e2e::Request WithSession(e2e::Request req) const {
    req.headers.push_back({"Cookie", cookie_});
    return req;
  }
  web::testing::Reply Get(const std::string& target,
                          std::vector<e2e::HeaderLine> headers = {}) const {
    auto r = h_.Send(WithSession({.target = target, .headers = std::move(headers)}));
    EXPECT_TRUE(r) << target;
    return r ? *r : web::testing::Reply{};
  }
  web::testing::Reply Write(const std::string& method, const std::string& target,
                            const std::string& body,
                            const std::string& type = "application/json") const {
    auto r =
        h_.Send(WithSession({.method = method,
                             .target = target,
                             .headers = {{"Origin", h_.control().origin}, {"Content-Type", type}},
                             .body = body}));
    EXPECT_TRUE(r) << method << " " << target;
    return r ? *r : web::testing::Reply{};
  }

  static json Parse(const web::testing::Reply& r) {
    auto j = json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.status << " " << r.body;
    return j;
  }

  // Polls the client context until the connection is no longer being made.
  json Settled() const {
    json ctx;
    for (int i = 0; i < 3000; ++i) {
      auto r = Get("/api/client/context");
      EXPECT_EQ(r.status, 200) << r.body;
      ctx = Parse(r);
      if (!ctx.is_object() || ctx["connection"]["state"] != "connecting") break;
      std::this_thread::sleep_for(20ms);
    }
    return ctx;
  }

  // Saves a new profile; its id.
  std::string Create(const json& profile) {
    auto r = Write("POST", "/api/client/hosts", profile.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    json saved = Parse(r);
    return saved.is_object() ? saved.value("id", "") : "";
  }

  // Starts a connection (202) and waits for its outcome; the settled
  // context, with the connection id the start answered.
  json ConnectAndSettle(const std::string& host_id, std::string* connection_id) {
    auto r = Write("POST", "/api/client/connect", json{{"host_id", host_id}}.dump());
    EXPECT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json; charset=utf-8");
    json started = Parse(r);
    EXPECT_EQ(started["state"], "connecting") << r.body;
    EXPECT_EQ(started["host_id"], host_id);
    *connection_id = started.value("connection_id", "");
    EXPECT_EQ(connection_id->size(), 36u) << r.body;
    json ctx = Settled();
    EXPECT_EQ(ctx["connection"]["connection_id"], *connection_id);
    return ctx;
  }

  // Saves the loopback host with its key pinned and connects it; the
  // connection id.
  std::string ConnectPinned() {
    json profile = Profile();
    profile["host_key"] = {{"algorithm", "ssh-ed25519"}, {"fingerprint", pin_}};
    const std::string id = Create(profile);
    std::string connection;
    json ctx = ConnectAndSettle(id, &connection);
    EXPECT_EQ(ctx["connection"]["state"], "connected") << ctx.dump() << "\n" << sshd_->Log();
    return connection;
  }

  // Waits until the path is gone (not merely unreachable, as a mount point
  // is while its file system goes down).
  static bool Removed(const std::string& path) {
    struct stat st {};
    for (int i = 0; i < 1200; ++i) {
      if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  // A request forwarded to the remote service on a connection.
  web::testing::Reply Remote(const std::string& method, const std::string& target,
                             const std::string& connection, const std::string& body = "") const {
    auto r = h_.Send(WithSession({.method = method,
                                  .target = target,
                                  .headers = {{"Origin", h_.control().origin},
                                              {"Content-Type", "application/octet-stream"},
                                              {"X-Tolv-Connection", connection}},
                                  .body = body}));
    EXPECT_TRUE(r) << method << " " << target;
    return r ? *r : web::testing::Reply{};
  }

  e2e::ServeHarness h_{TOLV_CLIENT_PATH};
  std::string keys_;
  std::string pin_;
  std::string cookie_;
};

TEST_F(RemoteE2ETest, SavedHostConnectsAndTheWorkbenchIsForwarded) {
  // Nothing selected yet: the workbench's requests have nowhere to go.
  json ctx = Parse(Get("/api/client/context"));
  EXPECT_EQ(ctx["mode"], "local");
  EXPECT_EQ(ctx["connection_id"], "local");
  EXPECT_EQ(ctx["client_only"], true);
  EXPECT_EQ(ctx["connection"]["state"], "disconnected");
  auto none = Get("/api/status");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body, "请先连接远程主机\n");
  EXPECT_EQ(Get("/api/client/hosts").body, "{\"hosts\":[]}\n");

  // A first save, with no host key pinned.
  const std::string id = Create(Profile());
  ASSERT_EQ(id.size(), 36u);
  json listed = Parse(Get("/api/client/hosts"));
  ASSERT_EQ(listed["hosts"].size(), 1u);
  EXPECT_EQ(listed["hosts"][0]["id"], id);
  EXPECT_FALSE(listed["hosts"][0].contains("host_key"));

  // The unknown host key stops the attempt and is shown to the user.
  std::string first_id;
  ctx = ConnectAndSettle(id, &first_id);
  const json& failed = ctx["connection"];
  EXPECT_EQ(failed["state"], "failed") << ctx.dump();
  EXPECT_EQ(failed["error_code"], "host_key_unknown");
  EXPECT_EQ(failed["message"], "请核对并确认 SSH 主机密钥指纹后重新连接");
  EXPECT_EQ(failed["host_id"], id);
  ASSERT_TRUE(failed.contains("host_key")) << ctx.dump();
  EXPECT_EQ(failed["host_key"], json({{"algorithm", "ssh-ed25519"}, {"fingerprint", pin_}}));
  EXPECT_EQ(ctx["mode"], "remote");

  // The user confirms the key: it is saved into the profile, and the next
  // attempt connects.
  json pinned = Profile();
  pinned["host_key"] = failed["host_key"];
  auto put = Write("PUT", "/api/client/hosts/" + id, pinned.dump());
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(Parse(put)["host_key"]["fingerprint"], pin_);
  std::string connection;
  ctx = ConnectAndSettle(id, &connection);
  ASSERT_EQ(ctx["connection"]["state"], "connected") << ctx.dump() << "\n" << sshd_->Log();
  EXPECT_NE(connection, first_id);
  EXPECT_EQ(ctx["mode"], "remote");
  EXPECT_EQ(ctx["connection_id"], connection);
  EXPECT_EQ(ctx["host_id"], id);
  EXPECT_EQ(ctx["name"], "回环主机");
  EXPECT_EQ(ctx["host_fingerprint"], pin_);
  EXPECT_EQ(ctx["server_platform"], "linux");
  const std::string instance = ctx.value("instance_id", "");
  ASSERT_EQ(instance.size(), 64u) << ctx.dump();
  EXPECT_EQ(Parse(Get("/api/client/connection")), ctx["connection"]);

  // A forwarded request reaches the remote service, named by the header or
  // by the query parameter; a request that names no connection does not.
  for (const auto& [target, headers] :
       std::vector<std::pair<std::string, std::vector<e2e::HeaderLine>>>{
           {"/api/status", {{"X-Tolv-Connection", connection}}},
           {"/api/status?connection=" + connection, {}}}) {
    auto status = Get(target, headers);
    ASSERT_EQ(status.status, 200) << target << ": " << status.body;
    EXPECT_EQ(Parse(status)["instance_id"], instance) << target;
    EXPECT_EQ(status.header.Get("X-Content-Type-Options"), "nosniff");
  }
  auto unnamed = Get("/api/status");
  EXPECT_EQ(unnamed.status, 409);
  EXPECT_EQ(unnamed.body, "连接不可用或已切换，请重新选择工作环境\n");

  // What the remote service sees: its own host, no connection id, no
  // browser cookie, the rest of the query sorted.
  auto seen = Get("/api/test/request?z=1&connection=" + connection + "&a=2");
  ASSERT_EQ(seen.status, 200) << seen.body;
  json request = Parse(seen);
  EXPECT_EQ(request["query"], "a=2&z=1");
  EXPECT_EQ(request["headers"].dump().find(cookie_.substr(cookie_.find('=') + 1)),
            std::string::npos);

  // The profile cannot change under a live connection.
  const std::string saved = ReadFile(HostsFile());
  auto busy = Write("PUT", "/api/client/hosts/" + id, pinned.dump());
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "请先断开这台主机，再修改连接配置\n");
  auto busy_delete = h_.Send(WithSession({.method = "DELETE",
                                          .target = "/api/client/hosts/" + id,
                                          .headers = {{"Origin", h_.control().origin}}}));
  ASSERT_TRUE(busy_delete);
  EXPECT_EQ(busy_delete->status, 409);
  EXPECT_EQ(busy_delete->body, "请先断开这台主机，再删除本机连接配置\n");
  EXPECT_EQ(ReadFile(HostsFile()), saved);

  // Server-sent events arrive one by one while the stream goes on: the
  // stream lasts far longer than a read may wait, so a proxy that held the
  // body back would fail here.
  {
    web::testing::RawClient sse(h_.control().port);
    ASSERT_TRUE(sse.connected());
    ASSERT_TRUE(
        sse.Send("GET /api/test/events?n=3000&interval_ms=100 HTTP/1.1\r\nHost: " + h_.host() +
                 "\r\nCookie: " + cookie_ + "\r\nX-Tolv-Connection: " + connection + "\r\n\r\n"));
    auto head = sse.ReadHead();
    ASSERT_TRUE(head);
    ASSERT_EQ(head->status, 200);
    EXPECT_EQ(head->header.Get("Content-Type"), "text/event-stream");
    ASSERT_EQ(head->header.Get("Transfer-Encoding"), "chunked");
    // The events come 100 ms apart, so each is normally a chunk of its own;
    // a stalled reader may find two at once, which is still streaming.
    std::string expected, got;
    for (int i = 1; i <= 3; ++i) {
      const std::string n = std::to_string(i);
      expected += "id: " + n + "\ndata: {\"n\":" + n + "}\n\n";
    }
    while (got.size() < expected.size()) {
      auto chunk = sse.ReadChunk();
      ASSERT_TRUE(chunk) << "after " << got;
      ASSERT_FALSE(chunk->empty()) << "the stream ended after " << got;
      got += *chunk;
    }
    EXPECT_TRUE(got.starts_with(expected)) << got;
  }

  // The WebSocket echo, both ways through the forward.
  {
    web::testing::RawClient ws(h_.control().port);
    ASSERT_TRUE(ws.connected());
    auto head = ws.RoundTrip(
        "GET /api/test/echo HTTP/1.1\r\nHost: " + h_.host() + "\r\nOrigin: " + h_.control().origin +
            "\r\nCookie: " + cookie_ + "\r\nX-Tolv-Connection: " + connection +
            "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
        true);
    ASSERT_TRUE(head) << ServeLogs();
    ASSERT_EQ(head->status, 101) << head->body;
    EXPECT_EQ(head->header.Get("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 256);
    const std::pair<uint8_t, std::string> messages[] = {
        {0x1, "你好，远程"}, {0x2, big}, {0x1, std::string(300, 'x')}};
    for (const auto& [opcode, payload] : messages) {
      ASSERT_TRUE(ws.Send(ClientFrame(opcode, payload)));
      auto echoed = ReadFrame(ws);
      ASSERT_TRUE(echoed) << payload.size();
      EXPECT_TRUE(echoed->fin);
      EXPECT_EQ(echoed->opcode, opcode);
      EXPECT_TRUE(echoed->payload == payload) << payload.size();
    }
    ASSERT_TRUE(ws.Send(ClientFrame(0x8, std::string("\x03\xe8", 2))));
    auto closing = ReadFrame(ws);
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->opcode, 0x8);
  }

  // A large download arrives whole and byte for byte (byte i is i % 251).
  {
    constexpr size_t kBytes = size_t{32} << 20;
    auto download = Get("/api/test/download?bytes=" + std::to_string(kBytes),
                        {{"X-Tolv-Connection", connection}});
    ASSERT_EQ(download.status, 200);
    EXPECT_EQ(download.header.Get("Content-Type"), "application/octet-stream");
    ASSERT_EQ(download.body.size(), kBytes);
    std::string block(251 * 256, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 251);
    for (size_t at = 0; at < kBytes; at += block.size()) {
      const size_t n = std::min(block.size(), kBytes - at);
      ASSERT_EQ(std::memcmp(download.body.data() + at, block.data(), n), 0) << "at " << at;
    }
  }

  // The connection still serves after the stream and tunnel ended.
  EXPECT_EQ(Get("/api/status", {{"X-Tolv-Connection", connection}}).status, 200);

  // Returning to this computer is refused in client-only mode.
  auto local = Write("POST", "/api/client/local", json{{"connection_id", connection}}.dump());
  EXPECT_EQ(local.status, 409);
  EXPECT_EQ(local.body, "轻量客户端仅连接远程环境\n");
  EXPECT_EQ(Parse(Get("/api/client/context"))["connection"]["state"], "connected");

  // Disconnect names the connection it ends.
  auto stale = Write("POST", "/api/client/disconnect", json{{"connection_id", first_id}}.dump());
  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(stale.body, "连接已切换，未断开其他连接\n");
  auto off = Write("POST", "/api/client/disconnect", json{{"connection_id", connection}}.dump());
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.header.Get("Content-Type"), "application/json; charset=utf-8");
  json after = Parse(off);
  EXPECT_EQ(after["mode"], "remote");
  EXPECT_EQ(after["client_only"], true);
  EXPECT_EQ(after["connection"]["state"], "disconnected");
  auto gone = Get("/api/status", {{"X-Tolv-Connection", connection}});
  EXPECT_EQ(gone.status, 409);
  EXPECT_EQ(gone.body, "连接不可用或已切换，请重新选择工作环境\n");
  // Disconnecting what is already disconnected is no fault.
  EXPECT_EQ(
      Write("POST", "/api/client/disconnect", json{{"connection_id", connection}}.dump()).status,
      200);
  auto still = Write("POST", "/api/client/local", json{{"connection_id", connection}}.dump());
  EXPECT_EQ(still.status, 409);
  EXPECT_EQ(Parse(Get("/api/client/context"))["mode"], "remote");

  // A pin that no longer matches the host's key stops the attempt, which
  // shows the key the host presented.
  json changed = pinned;
  std::string other_pin = pin_;
  other_pin[7] = other_pin[7] == 'A' ? 'B' : 'A';
  changed["host_key"]["fingerprint"] = other_pin;
  ASSERT_EQ(Write("PUT", "/api/client/hosts/" + id, changed.dump()).status, 200);
  std::string changed_id;
  ctx = ConnectAndSettle(id, &changed_id);
  EXPECT_EQ(ctx["connection"]["state"], "failed") << ctx.dump();
  EXPECT_EQ(ctx["connection"]["error_code"], "host_key_changed");
  EXPECT_EQ(ctx["connection"]["message"], "SSH 主机密钥已变化，请核对主机身份后更新指纹");
  EXPECT_EQ(ctx["connection"]["host_key"],
            json({{"algorithm", "ssh-ed25519"}, {"fingerprint", pin_}}));
  EXPECT_EQ(ctx["host_fingerprint"], other_pin);

  // A key the host does not accept ends the attempt at authentication.
  json stranger = Profile("stranger");
  stranger["name"] = "错误密钥";
  stranger["host_key"] = {{"algorithm", "ssh-ed25519"}, {"fingerprint", pin_}};
  const std::string other = Create(stranger);
  ASSERT_EQ(other.size(), 36u);
  std::string refused_id;
  ctx = ConnectAndSettle(other, &refused_id);
  EXPECT_EQ(ctx["connection"]["state"], "failed") << ctx.dump();
  EXPECT_EQ(ctx["connection"]["error_code"], "ssh_auth_failed");
  EXPECT_EQ(ctx["connection"]["message"], "SSH 认证未完成，请检查用户名和密钥");
  EXPECT_EQ(ctx["connection"]["phase"], "ssh_connect");
  EXPECT_FALSE(ctx["connection"].contains("host_key"));

  // Once nothing is connected, the profile can go.
  auto deleted = h_.Send(WithSession({.method = "DELETE",
                                      .target = "/api/client/hosts/" + id,
                                      .headers = {{"Origin", h_.control().origin}}}));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200);
  EXPECT_EQ(deleted->body, "{\"ok\":true}\n");
}

TEST_F(RemoteE2ETest, RefusedSavesLeaveTheSavedHostsUntouched) {
  const std::string id = Create(Profile());
  ASSERT_EQ(id.size(), 36u);
  const std::string before = ReadFile(HostsFile());
  ASSERT_FALSE(before.empty());
  struct stat st {};
  ASSERT_EQ(::stat(HostsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto with = [&](const char* key, json value) {
    json p = Profile();
    p[key] = std::move(value);
    return p.dump();
  };
  struct Case {
    const char* name;
    std::string method, target, body, type;
    int status;
    std::string reply;  // the whole body; empty: only the status is pinned
  };
  const std::string mine = "/api/client/hosts/" + id;
  const Case cases[] = {
      {"port out of range", "PUT", mine, with("port", 70000), "application/json", 400,
       "SSH 用户名或端口无效\n"},
      {"no authentication", "PUT", mine, with("auth", {{"kind", "password"}}), "application/json",
       400, "请选择 SSH 密钥文件、证书或本机 SSH agent\n"},
      {"relative key file", "POST", "/api/client/hosts",
       with("auth", {{"kind", "key_file"}, {"identity_file", "keys/id"}}), "application/json", 400,
       "SSH 密钥文件需要使用本机绝对路径\n"},
      {"malformed pin", "PUT", mine,
       with("host_key", {{"algorithm", "ssh-ed25519"}, {"fingerprint", "SHA256:short"}}),
       "application/json", 400, "SSH 主机密钥指纹无效\n"},
      {"relative program", "POST", "/api/client/hosts", with("executable", "bin/tolv"),
       "application/json", 400, "云端 Tolv 程序需要使用绝对路径或 tolv\n"},
      {"unsaved id", "PUT", "/api/client/hosts/8d3c2f1e-5b4a-4c3d-9e2f-1a0b9c8d7e6f",
       Profile().dump(), "application/json", 400, "远程主机配置已不存在\n"},
      {"unknown field", "PUT", mine, with("password", "hunter2"), "application/json", 400, ""},
      {"two values", "PUT", mine, Profile().dump() + " {}", "application/json", 400, ""},
      {"not JSON", "PUT", mine, Profile().dump(), "text/plain", 415, "需要 JSON 请求\n"},
  };
  for (const Case& c : cases) {
    auto r = Write(c.method, c.target, c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.name;
    }
    EXPECT_EQ(ReadFile(HostsFile()), before) << c.name;
  }
  json listed = Parse(Get("/api/client/hosts"));
  ASSERT_EQ(listed["hosts"].size(), 1u);
  EXPECT_EQ(listed["hosts"][0]["port"], sshd_->port());
}

TEST_F(RemoteE2ETest, FolderSharesIntoTheRemoteEnvironment) {
  // The remote side mounts the share with sshfs; without FUSE the batch test
  // below covers the stream instead.
  if (::access("/dev/fuse", R_OK | W_OK) != 0 || ::access("/usr/bin/sshfs", X_OK) != 0) {
    GTEST_SKIP() << "no usable /dev/fuse or sshfs for the remote side's mount";
  }
  const std::string write_dir = h_.root() + "/project-w";
  const std::string read_dir = h_.root() + "/project-r";
  ASSERT_EQ(::mkdir(write_dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(read_dir.c_str(), 0755), 0);
  std::ofstream(read_dir + "/notes.txt") << "kept on this computer";

  // Before a remote host is chosen the command says so.
  auto [local_code, local_out, local_err] =
      h_.RunCommand({"share-project", "--json", "--connection", "local", "write", write_dir});
  EXPECT_EQ(local_code, 1);
  EXPECT_EQ(local_out, "{\"message\":\"请先选择远程 Tolv\",\"status\":\"error\"}\n");

  const std::string connection = ConnectPinned();
  ASSERT_FALSE(connection.empty());

  // A write share: the command prints the share as the service made it.
  auto [code, out, err] =
      h_.RunCommand({"share-project", "--json", "--connection", connection, "write", write_dir});
  ASSERT_EQ(code, 0) << out << "\n" << ServeLogs();
  json share = json::parse(out, nullptr, false);
  ASSERT_TRUE(share.is_object()) << out;
  const std::string id = share.value("id", "");
  ASSERT_EQ(id.size(), 32u) << out;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(out, "{\"id\":\"" + id + "\",\"path\":\"" + write_dir +
                     "\",\"guest_path\":\"/run/client-projects/" + id + "\",\"readonly\":false}\n");
  // The token never reaches the output.
  EXPECT_EQ(out.find(h_.control().token), std::string::npos);

  // A file written in the remote mount appears in the folder here.
  auto wrote = Remote("POST", "/api/test/client-share/write?id=" + id + "&name=from-remote.txt",
                      connection, "written on the remote host");
  ASSERT_EQ(wrote.status, 200) << wrote.body << "\n"
                               << ReadFile(RemoteConfigDir() + "/client-share.log");
  EXPECT_EQ(ReadFile(write_dir + "/from-remote.txt"), "written on the remote host");

  // A read share: its files can be read there, and nothing can be written.
  auto [rcode, rout, rerr] =
      h_.RunCommand({"share-project", "--json", "--connection", connection, "read", read_dir});
  ASSERT_EQ(rcode, 0) << rout;
  const std::string read_id = json::parse(rout).value("id", "");
  EXPECT_EQ(json::parse(rout)["readonly"], true);
  auto got =
      Remote("GET", "/api/test/client-share/read?id=" + read_id + "&name=notes.txt", connection);
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "kept on this computer");
  auto refused = Remote("POST", "/api/test/client-share/write?id=" + read_id + "&name=new.txt",
                        connection, "x");
  EXPECT_EQ(refused.status, 409) << refused.body;
  struct stat st {};
  EXPECT_NE(::stat((read_dir + "/new.txt").c_str(), &st), 0);

  // Refusals of the service come back with the command's own prefix.
  auto [etc_code, etc_out, etc_err] =
      h_.RunCommand({"share-project", "--json", "--connection", connection, "read", "/etc"});
  EXPECT_EQ(etc_code, 1);
  EXPECT_EQ(etc_out, "{\"message\":\"无法共享本机项目：系统目录不能共享\",\"status\":\"error\"}\n");

  // The list holds the ready shares sorted by path; a delete ends one.
  auto list = Get("/api/client/project-shares", {{"X-Tolv-Connection", connection}});
  ASSERT_EQ(list.status, 200) << list.body;
  json shares = Parse(list)["shares"];
  ASSERT_EQ(shares.size(), 2u) << list.body;
  EXPECT_EQ(shares[0]["path"], read_dir);
  EXPECT_EQ(shares[1]["path"], write_dir);
  auto del = h_.Send(WithSession(
      {.method = "DELETE",
       .target = "/api/client/project-shares/" + id,
       .headers = {{"Origin", h_.control().origin}, {"X-Tolv-Connection", connection}}}));
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200) << del->body;
  EXPECT_EQ(del->body, "{\"ok\":true}\n");
  shares = Parse(Get("/api/client/project-shares", {{"X-Tolv-Connection", connection}}))["shares"];
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0]["id"], read_id);
  // The remote side saw the stream end and took its mount down.
  const std::string mount = RemoteConfigDir() + "/client-projects/" + id;
  EXPECT_TRUE(Removed(mount)) << mount;

  // Disconnecting ends every share; a new connection lists none.
  auto off = Write("POST", "/api/client/disconnect", json{{"connection_id", connection}}.dump());
  ASSERT_EQ(off.status, 200) << off.body;
  const std::string read_mount = RemoteConfigDir() + "/client-projects/" + read_id;
  EXPECT_TRUE(Removed(read_mount)) << read_mount;
  std::string again;
  json ctx = ConnectAndSettle(Parse(Get("/api/client/hosts"))["hosts"][0]["id"], &again);
  ASSERT_EQ(ctx["connection"]["state"], "connected");
  EXPECT_EQ(Get("/api/client/project-shares", {{"X-Tolv-Connection", again}}).body,
            "{\"shares\":[]}\n");
}

// Without a FUSE mount the remote side reads and writes the stream with an
// sftp batch through a stdio bridge.
TEST_F(RemoteE2ETest, FolderShareThroughAnSftpBatch) {
  const std::string dir = h_.root() + "/project";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string connection = ConnectPinned();
  ASSERT_FALSE(connection.empty());
  std::ofstream(RemoteConfigDir() + "/client-share-mode") << "no-fuse\n";
  auto [code, out, err] =
      h_.RunCommand({"share-project", "--json", "--connection", connection, "write", dir});
  ASSERT_EQ(code, 0) << out << "\n" << ServeLogs();
  const std::string id = json::parse(out).value("id", "");
  auto wrote = Remote("POST", "/api/test/client-share/write?id=" + id + "&name=batch.txt",
                      connection, "through sftp -b");
  ASSERT_EQ(wrote.status, 200) << wrote.body;
  EXPECT_EQ(ReadFile(dir + "/batch.txt"), "through sftp -b");
  // The batch was the stream's one session: the share has ended with it.
  json shares;
  for (int i = 0; i < 400; ++i) {
    shares =
        Parse(Get("/api/client/project-shares", {{"X-Tolv-Connection", connection}}))["shares"];
    if (shares.empty()) break;
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(shares.empty()) << shares.dump();
}

// The diagnostic bundle of a client-only service comes from the remote host:
// the remote bundle, as the remote service wrote it (here by Python's
// zipfile, an independent writer), merged with this computer's events under
// "desktop/". What the remote bundle holds is text from outside: it is
// redacted again on its way into the saved file.
TEST_F(RemoteE2ETest, DiagnosticsExportMergesTheRemoteBundle) {
  namespace zt = zip::testing;
  using platform::testing::Exists;
  using platform::testing::ListDir;
  const std::string out = h_.root() + "/out";
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  const std::string export_record = RemoteConfigDir() + "/fixture-export.json";

  // An event of this computer, in an older event file of the service's
  // store.
  const json local_event = {{"time", base::FormatRFC3339Nano(std::chrono::system_clock::now())},
                            {"level", "info"},
                            {"source", "desktop"},
                            {"message", "this computer's own event"},
                            {"pid", 42}};
  platform::testing::WriteFile(h_.log_dir() + "/events-1000-1.jsonl", local_event.dump() + "\n",
                               0600);

  const std::string connection = ConnectPinned();
  ASSERT_EQ(connection.size(), 36u);

  // Serves a crafted bundle (or any bytes) as the remote's export reply.
  int crafted = 0;
  auto serve_file = [&](const std::string& file, json extra = json::object()) {
    extra["file"] = file;
    platform::testing::WriteFile(export_record, extra.dump(), 0600);
  };
  auto serve_entries = [&](const json& entries) {
    const std::string file = h_.root() + "/remote-" + std::to_string(crafted++) + ".zip";
    ASSERT_TRUE(zt::WriteWithPython(file, entries.dump()));
    serve_file(file);
  };
  auto event = [](const std::string& message) {
    return json{{"time", "2026-12-01T09:00:00Z"},
                {"level", "error"},
                {"source", "serve"},
                {"message", message},
                {"pid", 7}}
               .dump() +
           "\n";
  };
  const char* const planted[] = {"hunter2-secret-value", "sk-abcdefghijklmnop1234",
                                 "MIIEpAIBAAKCAQEAplantedKeyBody"};
  const std::string key_block =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEAplantedKeyBody\n"
      "-----END RSA PRIVATE KEY-----";
  const json report = {{"policy", "strict"},
                       {"created_at", "2026-12-01T08:00:00Z"},
                       {"checks",
                        {{{"id", "dns"},
                          {"title", "DNS"},
                          {"state", "failed"},
                          {"critical", true},
                          {"evidence", "resolver login password=hunter2-secret-value"},
                          {"checked_at", "2026-12-01T08:00:00Z"}}}}};
  serve_entries(json::array(
      {{"manifest.json", R"({"format": 1, "guest_collection": "collected"})"},
       {"README.txt", "remote read-me\n"},
       {"safety/latest-report.json", report.dump()},
       {"logs/events-1-2.jsonl", event("login password=hunter2-secret-value") + "not an event\n" +
                                     event("token sk-abcdefghijklmnop1234 refused")},
       {"logs/events.jsonl", event("remote service started")},
       {"guest/services.log",
        "svc: up\n" + key_block + "\nsvc: token sk-abcdefghijklmnop1234\n"}}));

  // The command saves the merged bundle: the remote entries, then this
  // computer's part.
  const std::string target = out + "/x.zip";
  auto saved = h_.RunCommand({"diagnostics", "--json", "--connection", connection, target});
  ASSERT_EQ(saved.code, 0) << saved.out << ServeLogs();
  EXPECT_EQ(saved.out, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(platform::testing::ModeOf(target) & 0777, 0600u);
  // Every entry of a saved archive as Python's zipfile reads it.
  auto dump = [](const std::string& path) {
    auto r = zt::Python(zt::kDumpZip, zt::ShellQuote(path));
    EXPECT_EQ(r.status, 0) << path;
    json j = json::parse(r.out, nullptr, false);
    return j.is_array() ? j : json::array();
  };
  json entries = dump(target);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e[0]);
  ASSERT_GE(names.size(), 9u);
  EXPECT_EQ(
      std::vector<std::string>(names.begin(), names.begin() + 8),
      (std::vector<std::string>{"manifest.json", "README.txt", "safety/latest-report.json",
                                "logs/events-1-2.jsonl", "logs/events.jsonl", "guest/services.log",
                                "desktop/manifest.json", "desktop/README.txt"}));
  std::string desktop_logs;
  for (size_t i = 8; i < names.size(); ++i) {
    EXPECT_TRUE(names[i].starts_with("desktop/logs/")) << names[i];
    desktop_logs += entries[i][1].get<std::string>();
  }
  EXPECT_NE(desktop_logs.find("this computer's own event"), std::string::npos) << desktop_logs;
  EXPECT_EQ(json::parse(entries[6][1].get<std::string>())["guest_collection"],
            "desktop connection service");
  for (const auto& e : entries) {
    const std::string text = e[1];
    for (const char* secret : planted) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << e[0];
    }
  }
  // The remote's event lines are re-encoded (the broken line is gone) and
  // its guest log loses the key block as a whole.
  const std::string remote_lines = entries[3][1];
  EXPECT_EQ(std::count(remote_lines.begin(), remote_lines.end(), '\n'), 2) << remote_lines;
  const std::string guest = entries[5][1];
  EXPECT_TRUE(guest.starts_with("svc: up\n")) << guest;
  EXPECT_EQ(guest.find("BEGIN RSA"), std::string::npos) << guest;
  EXPECT_NE(std::string(entries[2][1]).find("\"policy\": \"strict\""), std::string::npos);

  // The workbench page's download link gets the same merge.
  auto page = Get("/api/diagnostics/export", {{"X-Tolv-Connection", connection}});
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header.Get("Content-Type"), "application/zip");
  EXPECT_EQ(page.header.Get("Content-Length"), std::to_string(page.body.size()));
  const std::string downloaded = h_.root() + "/downloaded.zip";
  platform::testing::WriteFile(downloaded, page.body, 0600);
  json read = dump(downloaded);
  ASSERT_EQ(read.size(), entries.size());
  EXPECT_EQ(read[0][0], "manifest.json");
  EXPECT_EQ(read[6][0], "desktop/manifest.json");

  // Refusals save nothing. A merge refusal ends the forwarded reply with the
  // gateway's own failure (502), so the command reports an unfinished
  // export; the merge's reason is in this computer's event log.
  const std::string oversized = h_.root() + "/oversized.zip";
  {
    std::ofstream f(oversized, std::ios::binary);
    f.seekp(100'663'296);
    f.put('\0');  // 96 MiB and one byte, mostly a hole
  }
  const std::string page_file = h_.root() + "/page.html";
  platform::testing::WriteFile(page_file, "<!doctype html><title>Tolv</title>", 0644);
  struct Case {
    const char* name;
    std::function<void()> serve;
    std::string message;  // the command's failure
    std::string logged;   // the merge's reason in the event log, if any
  };
  auto entries_of = [](std::initializer_list<const char*> list) {
    json a = json::array();
    for (const char* n : list) a.push_back({n, ""});
    return a;
  };
  const std::string unfinished = "诊断包导出未完成，请重新打开 Tolv 后重试";
  const std::string out_of_scope = "诊断包内容或大小不符合导出范围";
  const Case cases[] = {
      {"not a zip", [&] { serve_file(page_file); }, unfinished, "诊断包未完整生成，请重新导出"},
      {"another top-level entry",
       [&] {
         serve_entries(entries_of({"manifest.json", "notes.txt"}));
       },
       unfinished, out_of_scope},
      {"logs sub-folder", [&] { serve_entries(entries_of({"logs/old/events.jsonl"})); }, unfinished,
       out_of_scope},
      {"backslash", [&] { serve_entries(entries_of({"logs\\events.jsonl"})); }, unfinished,
       out_of_scope},
      {"folder entry",
       [&] {
         serve_entries(entries_of({"manifest.json", "logs/"}));
       },
       unfinished, out_of_scope},
      {"name twice",
       [&] {
         serve_entries(entries_of({"logs/a.jsonl", "logs/a.jsonl"}));
       },
       unfinished, out_of_scope},
      {"over 96 MiB", [&] { serve_file(oversized); }, unfinished, "诊断包超过允许大小"},
      {"no export route", [&] { ::unlink(export_record.c_str()); }, unfinished, ""},
      {"the service's page",
       [&] {
         serve_file(page_file, {{"type", "text/html; charset=utf-8"}});
       },
       unfinished, ""},
      {"not a zip type",
       [&] {
         serve_file(page_file, {{"type", "text/plain"}});
       },
       "当前后台尚不支持诊断导出，请重启应用", ""},
  };
  auto logged = [&](const std::string& reason) {
    const std::string line = "forward GET /api/diagnostics/export: " + reason;
    const std::string logs = ServeLogs();
    size_t n = 0;
    for (size_t p = logs.find(line); p != std::string::npos; p = logs.find(line, p + 1)) ++n;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t logged_before = c.logged.empty() ? 0 : logged(c.logged);
    c.serve();
    const std::string refused = out + "/refused.zip";
    auto o = h_.RunCommand({"diagnostics", "--json", "--connection", connection, refused});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "{\"message\":\"" + c.message + "\",\"status\":\"error\"}\n");
    EXPECT_FALSE(Exists(refused));
    EXPECT_EQ(ListDir(out), std::vector<std::string>{"x.zip"});
    if (!c.logged.empty()) {
      EXPECT_EQ(logged(c.logged), logged_before + 1) << ServeLogs();
    }
  }
}

TEST_F(RemoteE2ETest, DiagnosticsOfAConnectionNoLongerShownAreRefusedBeforeTheExport) {
  using platform::testing::ListDir;
  const std::string out = h_.root() + "/out";
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  const std::string connection = ConnectPinned();
  ASSERT_EQ(connection.size(), 36u);
  // The remote side answers an export, so what refuses the command below
  // is the check of its connection.
  const std::string bundle = h_.root() + "/remote.zip";
  ASSERT_TRUE(zip::testing::WriteWithPython(
      bundle, json::array({{"manifest.json", R"({"format": 1})"}}).dump()));
  platform::testing::WriteFile(RemoteConfigDir() + "/fixture-export.json",
                               json{{"file", bundle}}.dump(), 0600);
  auto live = h_.RunCommand({"diagnostics", "--json", "--connection", connection, out + "/x.zip"});
  ASSERT_EQ(live.code, 0) << live.out << live.err;
  ASSERT_EQ(::unlink((out + "/x.zip").c_str()), 0);

  const std::string switched = "连接已经切换，请在当前主机重新选择文件";
  const std::string unavailable = "远程连接不可用，请重新连接后选择文件";
  struct Case {
    const char* name;
    std::vector<std::string> connection;  // the --connection option, if any
    std::string message;
  };
  auto run = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"diagnostics", "--json"};
    args.insert(args.end(), c.connection.begin(), c.connection.end());
    args.push_back(out + "/x.zip");
    auto o = h_.RunCommand(args);
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    EXPECT_EQ(o.out, json({{"message", c.message}, {"status", "error"}}).dump() + "\n");
    EXPECT_TRUE(ListDir(out).empty());
  };
  for (const Case& c : {
           Case{"another connection", {"--connection", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                switched},
           Case{"no connection named", {}, unavailable},
       }) {
    run(c);
  }

  // Once the host is disconnected, its connection is no longer available.
  auto off = Write("POST", "/api/client/disconnect", json{{"connection_id", connection}}.dump());
  ASSERT_EQ(off.status, 200) << off.body;
  run({"disconnected", {"--connection", connection}, unavailable});
}

}  // namespace
}  // namespace tolv
