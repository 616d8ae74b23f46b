// `tolv-client serve --json --managed-config FILE` as the desktop shell runs
// it: one ready line while the managed connection is still being made, the
// connection's state through the client context, the record's passphrase
// kept out of every file, and refused records ending the start before any
// ready line.
#include <dirent.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/test_util.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/fixtures/sshd_fixture.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

constexpr char kPassphrase[] = "e2e-secret-passphrase";

using platform::testing::ReadFile;

// Every regular file below dir.
void FilesBelow(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      FilesBelow(path, out);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(path);
    }
  }
  ::closedir(d);
}

class ManagedE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(h_.Prepare(), ""); }

  std::string WriteRecord(const nlohmann::json& record) {
    const std::string path = h_.root() + "/managed-tunnel.json";
    std::ofstream(path) << record.dump(2);
    return path;
  }

  // Runs a command to its end; its exit code and standard output.
  std::pair<int, std::string> Run(const std::vector<std::string>& words) {
    std::string out;
    proc::Command cmd;
    cmd.name = TOLV_CLIENT_PATH;
    cmd.args = words;
    cmd.env_mode = proc::EnvMode::Replace;
    cmd.env = h_.env();
    cmd.dir = h_.root();
    cmd.out = proc::Sink::To([&out](std::string_view d) { out.append(d); });
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    auto child = proc::Start(ctx, std::move(cmd));
    EXPECT_TRUE(child);
    if (!child) return {-1, ""};
    (void)(*child)->Wait();
    cancel();
    return {(*child)->status().code, out};
  }

  // Redeems the launch URL's ticket; gives the session cookie ("" when
  // refused).
  std::string OpenSession(const std::string& url) {
    auto session = h_.PostJSON("/api/session",
                               nlohmann::json{{"token", url.substr(url.find('#') + 1)}}.dump());
    EXPECT_TRUE(session);
    if (!session) return "";
    EXPECT_EQ(session->status, 200) << session->body;
    if (session->status != 200) return "";
    const std::string set = session->header.Get("Set-Cookie");
    return set.substr(0, set.find(';'));
  }

  // The client context once the connection has left "connecting" (or the
  // last one seen after `tries` polls 20 ms apart).
  nlohmann::json ContextAfterConnecting(const std::string& cookie, int tries) {
    nlohmann::json ctx;
    for (int i = 0; i < tries; ++i) {
      auto r = h_.Send({.target = "/api/client/context", .headers = {{"Cookie", cookie}}});
      EXPECT_TRUE(r);
      if (!r) break;
      EXPECT_EQ(r->status, 200) << r->body;
      ctx = nlohmann::json::parse(r->body, nullptr, false);
      if (ctx.is_object() && ctx["connection"]["state"] != "connecting") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ctx;
  }

  e2e::ServeHarness h_{TOLV_CLIENT_PATH};
};

TEST_F(ManagedE2ETest, OneReadyLineWhileConnectingThenTheStateItReaches) {
  const nlohmann::json record = {{"name", "云工作区 e2e"},
                                 {"host", "127.0.0.1"},
                                 {"port", 1},
                                 {"user", "tolv"},
                                 {"passphrase", kPassphrase},
                                 {"identity_file", "/nonexistent/id_ed25519"},
                                 {"embed_origins", {"https://a.example/"}},
                                 {"cloud_meta", {{"managed_cloud", true}, {"validity_days", 0}}},
                                 {"tolv_port", 17777}};
  const std::string path = WriteRecord(record);
  const std::string before = ReadFile(path);
  ASSERT_EQ(h_.Start({"serve", "--json", "--managed-config", path}), "");

  // Exactly one line, the ready record, written before serving began.
  const std::string out = h_.OutputLines(1);
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  auto ready = nlohmann::ordered_json::parse(out, nullptr, false);
  ASSERT_TRUE(ready.is_object()) << out;
  std::vector<std::string> keys;
  for (auto it = ready.begin(); it != ready.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "url", "port", "pid", "connection_id"}));
  EXPECT_EQ(ready["status"], "ready");
  const int port = h_.control().port;
  EXPECT_EQ(ready["port"], port);
  EXPECT_EQ(ready["pid"], h_.pid());
  EXPECT_EQ(h_.control().origin, "http://127.0.0.1:" + std::to_string(port));
  const std::string url = ready["url"];
  const std::string prefix = h_.control().origin + "/?launch=";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  ASSERT_EQ(url.find('#'), prefix.size() + 8) << url;
  const std::string connection_id = ready["connection_id"];
  EXPECT_EQ(connection_id.size(), 36u);

  // The ready line's ticket opens a session.
  const std::string cookie = OpenSession(url);
  ASSERT_FALSE(cookie.empty());

  // The context follows the connection: remote at once, under the ready
  // line's id, "connecting" until the attempt ends. The record names a key
  // file that does not exist, so the attempt ends failed at authentication.
  nlohmann::json ctx = ContextAfterConnecting(cookie, 500);
  EXPECT_EQ(ctx["mode"], "remote");
  EXPECT_EQ(ctx["client_only"], true);
  EXPECT_EQ(ctx["client_platform"], "linux");
  EXPECT_EQ(ctx["connection_id"], connection_id);
  EXPECT_EQ(ctx["name"], "云工作区 e2e");
  EXPECT_EQ(ctx["host_id"], "00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(ctx["embed_origins"], nlohmann::json::array({"https://a.example"}));
  EXPECT_EQ(ctx["cloud_meta"], nlohmann::json({{"managed_cloud", true}, {"validity_days", 0}}));
  const auto& state = ctx["connection"];
  EXPECT_EQ(state["state"], "failed") << ctx.dump();
  EXPECT_EQ(state["connection_id"], connection_id);
  EXPECT_EQ(state["error_code"], "identity_permissions");
  EXPECT_EQ(state["message"], "SSH 密钥不存在或文件权限不安全");
  EXPECT_EQ(state["phase"], "ssh_auth");

  // Forwarding needs a live connection.
  auto status = h_.Send(
      {.target = "/api/status?connection=" + connection_id, .headers = {{"Cookie", cookie}}});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 409);
  EXPECT_EQ(status->body, "连接不可用或已切换，请重新选择工作环境\n");
  // The record's origins frame the workbench.
  EXPECT_NE(status->header.Get("Content-Security-Policy")
                .find("frame-ancestors 'self' https://a.example"),
            std::string::npos);

  // The passphrase is nowhere but in the shell's own record, which is never
  // written back.
  EXPECT_EQ(ReadFile(path), before);
  std::vector<std::string> files;
  FilesBelow(h_.config_dir(), files);
  EXPECT_FALSE(files.empty());
  for (const std::string& f : files) {
    EXPECT_EQ(ReadFile(f).find(kPassphrase), std::string::npos) << f;
  }
  EXPECT_EQ(h_.Output().find(kPassphrase), std::string::npos);
}

TEST_F(ManagedE2ETest, RefusedRecordsEndTheStartBeforeAnyReadyLine) {
  struct Case {
    std::string record;  // "" for a missing file
    std::string message_prefix;
  };
  const Case cases[] = {
      {R"({"host":"h","port":22,"user":"u","embed_origins":["https://a.example/x"]})",
       "无效的嵌入源站: \"https://a.example/x\""},
      {R"({"host":"h","port":"22"})", "托管隧道配置格式无效: "},
      {"", "无法读取托管隧道配置: "},
  };
  for (const Case& c : cases) {
    const std::string path = h_.root() + "/record.json";
    ::unlink(path.c_str());
    if (!c.record.empty()) std::ofstream(path) << c.record;
    auto [code, out] = Run({"serve", "--json", "--managed-config", path});
    EXPECT_EQ(code, 1) << out;
    auto j = nlohmann::ordered_json::parse(out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << out;
    EXPECT_EQ(j["status"], "error");
    EXPECT_EQ(j["message"].get<std::string>().rfind(c.message_prefix, 0), 0u) << out;
    EXPECT_EQ(out.find("ready"), std::string::npos) << out;
    struct stat st {};
    EXPECT_NE(::stat(h_.control_path().c_str(), &st), 0);
  }
}

// The shell's record for a host that answers: OpenSSH's sshd on loopback
// plays the managed host and the stand-in service the program it runs. The
// ready line comes while connecting, then the connection is made and the
// workbench API is forwarded through it.
TEST_F(ManagedE2ETest, ManagedHostConnectsAndForwards) {
  auto sshd = testing::SshdFixture::Start();
  ASSERT_TRUE(sshd) << sshd.error().message();
  const std::string key = h_.root() + "/id_ed25519";
  std::ofstream(key) << ReadFile((*sshd)->user_key());
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  const std::string remote_config = h_.root() + "/remote/config.json";
  const nlohmann::json record = {
      {"name", "云工作区 e2e"},
      {"host", "127.0.0.1"},
      {"port", (*sshd)->port()},
      {"user", (*sshd)->user()},
      {"identity_file", key},
      {"host_key",
       {{"algorithm", "ssh-ed25519"},
        {"fingerprint", testing::PublicKeyFingerprint((*sshd)->host_key() + ".pub")}}},
      {"executable", TOLV_REMOTE_FIXTURE_PATH},
      {"config_path", remote_config},
      {"embed_origins", {"https://a.example/"}},
      {"cloud_meta", {{"managed_cloud", true}}}};
  const std::string path = WriteRecord(record);
  ASSERT_EQ(h_.Start({"serve", "--json", "--managed-config", path}), "");
  const std::string out = h_.OutputLines(1);
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  auto ready = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(ready.is_object()) << out;
  const std::string url = ready["url"];
  const std::string connection_id = ready["connection_id"];
  const std::string cookie = OpenSession(url);
  ASSERT_FALSE(cookie.empty());

  nlohmann::json ctx = ContextAfterConnecting(cookie, 1500);
  ASSERT_EQ(ctx["connection"]["state"], "connected") << ctx.dump();
  EXPECT_EQ(ctx["connection_id"], connection_id);

  auto status = h_.Send(
      {.target = "/api/status?connection=" + connection_id, .headers = {{"Cookie", cookie}}});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200) << status->body;
  auto j = nlohmann::json::parse(status->body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << status->body;
  EXPECT_EQ(j.value("instance_id", ""), ctx["connection"].value("instance_id", "?"));

  // Stop the stand-in service the entry started.
  h_.Stop();
  auto control =
      nlohmann::json::parse(ReadFile(h_.root() + "/remote/control.json"), nullptr, false);
  if (control.is_object() && control.contains("pid")) {
    const int pid = control["pid"];
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
}

}  // namespace
}  // namespace tolv
