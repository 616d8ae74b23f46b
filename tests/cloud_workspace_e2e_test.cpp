// The cloud workspace end to end: a recovery-key sign-in against the fake
// control plane over HTTPS, the connect command of the shell core, the real
// tolv-client started from the resources folder on the files the shell
// wrote, a loopback sshd as the workspace's SSH endpoint that trusts only the
// control plane's certificate authorities, and an audit of every place a
// secret of the run could have leaked to.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/context.h"
#include "internal/foundation/platform/data_protection.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/hosts/remote/managed.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/http.h"
#include "shell/src/app/commands.h"
#include "shell/src/app/hooks.h"
#include "shell/src/app/runtime.h"
#include "shell/src/app/startup.h"
#include "shell/src/cloud_workspace/area.h"
#include "shell/src/cloud_workspace/cloud_commands.h"
#include "shell/src/cloud_workspace/connect.h"
#include "shell/src/cloud_workspace/control_plane.h"
#include "shell/src/cloud_workspace/credential_store.h"
#include "shell/src/cloud_workspace/quota_meta.h"
#include "shell/src/cloud_workspace/session_commit.h"
#include "shell/src/cloud_workspace/status.h"
#include "shell/src/cloud_workspace/token_refresh.h"
#include "shell/src/sidecar/install.h"
#include "shell/src/sidecar/sidecar.h"
#include "tests/fixtures/fake-control-plane/fake_control_plane.h"
#include "tests/fixtures/quillbox-invoke/invoke_client.h"
#include "tests/fixtures/sshd_fixture.h"
#include "tests/support/paths.h"

namespace tolv::shell {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* kRecoveryKey = "QBX-E2E-RECOVERY-7f3a-91c2";

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The window system as the commands see it: the shell's page in "main";
// events are counted by name.
class RecordingHost : public WebViewHost {
 public:
  std::optional<std::string> CurrentUrl(const ViewRef&) override {
    return "quillbox://localhost/index.html";
  }
  bool Emit(std::string_view event, std::string_view) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(event);
    return true;
  }
  void CloseMainWindow() override {}
  void* MainWindowHandle() override { return this; }
  int Count(std::string_view name) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& e : events_) n += e == name ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// A loopback port where nothing listens.
int ClosedPort() {
  auto port = tolv::testing::ProbeFreeLoopbackPort();
  return port ? *port : 1;
}

// Runs a tool; its standard output, or a test failure and "".
std::string RunTool(std::vector<std::string> argv) {
  proc::Command cmd;
  cmd.name = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  auto out = proc::Run(base::Context::Background(), std::move(cmd));
  EXPECT_TRUE(out.has_value()) << argv.front() << ": " << (out ? "" : out.error().message());
  return out ? out->out : std::string();
}

class CloudWorkspaceE2E : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home_ = Path("home");
    app_ = Path("app");
    fs::create_directories(home_);
    fs::create_directories(app_ + "/resources");
    // The real client, copied (not linked) where the shell looks for it.
    fs::copy_file(TOLV_CLIENT_PATH, app_ + "/resources/tolv-client");

    ASSERT_EQ(fake_.Start(), "");
    env_.emplace_back("HOME", home_);
    env_.emplace_back("XDG_DATA_HOME", std::nullopt);
    env_.emplace_back("XDG_CONFIG_HOME", std::nullopt);
    env_.emplace_back("SSL_CERT_FILE", fake_.ca_file());
    env_.emplace_back("QUILLBOX_CONTROL_PLANE_URL", fake_.url());
  }

  void TearDown() override {
    if (runtime_) runtime_->Shutdown();
    if (state_.core && state_.core->sidecar) StopTolvClient(*state_.core->sidecar);
    dispatcher_.reset();
    runtime_.reset();
    state_ = {};
    env_.clear();
    TempDirTest::TearDown();
  }

  // The workspace's record with the given SSH endpoint.
  static Json Record(const std::string& ssh_host, int ssh_port, const std::string& ssh_user) {
    return {{"workspace",
             {{"id", "ws-e2e"},
              {"slug", "e2e-slug"},
              {"region", "ap-tokyo"},
              {"region_label", "静态家宽东京"},
              {"sku_name", "标准版"},
              {"spec_label", "2C4G"},
              {"status", "active"},
              {"expires_at", "2027-03-01T00:00:00Z"},
              {"remaining_days", 12},
              {"traffic", {{"used_gib", 1.5}, {"limit_gib", 100}}},
              {"bound_account", nullptr}}},
            {"edge_endpoints",
             {{"web_url", "https://ws-e2e.example.test"},
              {"ssh_host", ssh_host},
              {"ssh_port", ssh_port},
              {"tolv_port", 7788},
              {"ssh_user", ssh_user}}}};
  }

  void UseRecord(const Json& record) {
    ASSERT_FALSE(
        fake_.SetScenario({{"workspaces", {{{"recovery_key", kRecoveryKey}, {"record", record}}}},
                           {"expires_in", 900}}));
  }

  // The shell core as start-up builds it, with the area's state and its
  // commands on a dispatcher whose window shows the shell's page.
  void StartShell() {
    auto started = StartUp({app_});
    ASSERT_TRUE(started.has_value()) << started.error().message;
    state_ = std::move(*started);
    InstallSidecar(state_);
    RegisterChangeEmitter(&state_, host_);
    runtime_ = std::make_unique<CommandRuntime>(2);
    dispatcher_ = std::make_unique<Dispatcher>(state_, host_, *runtime_);
    InstallCloudWorkspace(state_, *dispatcher_, {},
                          std::make_shared<platform::DataProtector>(
                              platform::DataProtector::Options{.key_file = Path("user-key.json")}));
  }

  // The recovery-key sign-in: the request as the shell sends it, and the
  // reply's session committed to the store.
  CloudWorkspaceSession SignInWithRecoveryKey() {
    Json body = Json::object();
    body["recovery_key"] = kRecoveryKey;
    body["platform"] = "linux";
    body["device_name"] = "e2e-host";
    auto reply = ControlPlaneRequest(std::nullopt, {kRecoveryKey}, fake_.url(),
                                     "/api/v1/auth/login-recovery", body, *state_.core->http,
                                     HttpMethod::kPost);
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().message);
    if (!reply) return {};
    CloudWorkspaceSession s;
    s.control_plane_url = fake_.url();
    s.access_token = (*reply)["access_token"].get<std::string>();
    s.refresh_token = (*reply)["refresh_token"].get<std::string>();
    s.expires_at = SaturatingAdd(SystemUnixSeconds(), RefreshLifetime(&(*reply)["expires_in"]));
    s.recovery_key = kRecoveryKey;
    s.workspace_id = (*reply)["workspace"]["id"].get<std::string>();
    s.region_label = (*reply)["workspace"].value("region_label", "");
    auto stored = StoreCloudSession(*state_.core->credential_store, s);
    EXPECT_TRUE(stored.has_value()) << (stored ? "" : stored.error());
    return stored ? *stored : CloudWorkspaceSession{};
  }

  base::Result<Json> Run(const std::string& command, Json args = Json::object()) {
    auto answer = std::make_shared<std::promise<base::Result<Json>>>();
    shell::Call call;
    call.command = command;
    call.args = std::move(args);
    call.view = {"main", 1};
    call.origin = "quillbox://localhost";
    call.reply = [answer](base::Result<Json> r) { answer->set_value(std::move(r)); };
    EXPECT_TRUE(dispatcher_->Dispatch(std::move(call)));
    auto done = answer->get_future();
    if (done.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
      return base::Fail("no answer");
    }
    return done.get();
  }

  std::string DataRoot() const { return home_ + "/.quillbox"; }
  std::string WorkspaceDir() const { return DataRoot() + "/cloud-workspace"; }

  tolv::testing::FakeControlPlane fake_;
  std::deque<platform::testing::ScopedEnv> env_;  // never relocated
  std::string home_;
  std::string app_;
  RecordingHost host_;
  AppState state_;
  std::unique_ptr<CommandRuntime> runtime_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

// The ready URL's ticket traded for the session cookie, as the shell's page
// does; gives the cookie ("name=value").
base::Result<std::string> RedeemReadyTicket(web::Client& http, const std::string& ready_url,
                                            uint16_t port) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const size_t hash = ready_url.find('#');
  if (hash == std::string::npos) return base::Fail("no ticket in " + ready_url);
  auto req = web::NewRequest(base::Context::Background(), "POST", origin + "/api/session",
                             Json{{"token", ready_url.substr(hash + 1)}}.dump());
  if (!req) return base::Fail(req.error());
  req->header.Set("Content-Type", "application/json");
  req->header.Set("Origin", origin);
  auto resp = http.Do(std::move(*req));
  if (!resp) return base::Fail(resp.error());
  (void)web::ReadAll(resp->body.get());
  if (resp->status != 200) return base::Fail("session: HTTP " + std::to_string(resp->status));
  for (const auto& v : resp->header.Values("Set-Cookie")) {
    if (v.starts_with("tolv_session_" + std::to_string(port) + "="))
      return v.substr(0, v.find(';'));
  }
  return base::Fail("no session cookie");
}

// GET /api/client/context of the client on port, with the session cookie.
base::Result<Json> FetchClientContext(web::Client& http, uint16_t port, const std::string& cookie) {
  auto get = web::NewRequest(base::Context::Background(), "GET",
                             "http://127.0.0.1:" + std::to_string(port) + "/api/client/context");
  if (!get) return base::Fail(get.error());
  get->header.Set("Cookie", cookie);
  auto ctx = http.Do(std::move(*get));
  if (!ctx) return base::Fail(ctx.error());
  auto text = web::ReadAll(ctx->body.get());
  if (!text) return base::Fail(text.error());
  if (ctx->status != 200) return base::Fail("context: HTTP " + std::to_string(ctx->status));
  Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded()) return base::Fail("context is not JSON");
  return j;
}

// The client's context as the shell's page first reads it.
base::Result<Json> ClientContext(const std::string& ready_url, uint16_t port) {
  web::Client http;
  auto cookie = RedeemReadyTicket(http, ready_url, port);
  if (!cookie) return base::Fail(cookie.error());
  return FetchClientContext(http, port, *cookie);
}

// Every regular file under dir (symbolic links not followed).
std::vector<std::string> FilesUnder(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::end(it); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) out.push_back(it->path().string());
  }
  return out;
}

TEST_F(CloudWorkspaceE2E, RecoverySignInConnectsTheRealClient) {
  // The workspace's SSH endpoint: sshd trusting only the control plane's
  // user authority, showing a host certificate of its host authority.
  tolv::testing::SshdFixture::Options sshd_options;
  sshd_options.agent = false;
  sshd_options.host_ca_key = fake_.host_ca_key_file();
  sshd_options.trusted_user_ca_key = fake_.user_ca_public_key();
  auto sshd = tolv::testing::SshdFixture::Start(sshd_options);
  ASSERT_TRUE(sshd.has_value()) << sshd.error().message();
  UseRecord(Record("127.0.0.1", (*sshd)->port(), (*sshd)->user()));

  StartShell();
  const CloudWorkspaceSession signed_in = SignInWithRecoveryKey();
  EXPECT_EQ(signed_in.session_generation, 1u);
  {
    // The sign-in body, members in their order.
    auto log = fake_.Log();
    ASSERT_TRUE(log.has_value());
    ASSERT_FALSE(log->empty());
    EXPECT_EQ(log->front()["path"], "/api/v1/auth/login-recovery");
    EXPECT_EQ(log->front()["body"].get<std::string>(),
              R"({"recovery_key":")" + std::string(kRecoveryKey) +
                  R"(","platform":"linux","device_name":"e2e-host"})");
  }

  auto connected = Run("cloud_workspace_refresh_and_connect");
  ASSERT_TRUE(connected.has_value()) << connected.error().message();
  const Json& sidecar = (*connected)["sidecar"];
  ASSERT_EQ(sidecar["status"], "ready") << connected->dump();
  ASSERT_TRUE(sidecar["port"].is_number_integer());
  const auto port = sidecar["port"].get<uint16_t>();
  const std::string url = sidecar["url"].get<std::string>();
  const std::string prefix = "http://127.0.0.1:" + std::to_string(port) + "/?launch=";
  EXPECT_TRUE(url.starts_with(prefix)) << url;
  EXPECT_NE(url.find('#', prefix.size()), std::string::npos) << url;
  EXPECT_EQ((*connected)["workspace"]["id"], "ws-e2e");
  EXPECT_EQ(host_.Count("cloud-workspace-state"), 1);

  // The data root and the sealed credential file.
  EXPECT_EQ(ModeOf(DataRoot()), 0700u);
  const std::string secrets = DataRoot() + "/secrets.dpapi";
  EXPECT_EQ(ModeOf(secrets), 0600u);
  EXPECT_TRUE(ReadBytes(secrets).starts_with("QBX1"));

  // The five files, private, the key owned by the current user.
  const WorkspaceFiles files = WorkspaceFilesIn(DataRoot());
  for (const std::string& f : {files.private_key, files.public_key, files.certificate,
                               files.client_config, files.tunnel}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(ModeOf(f), 0600u);
  }
  struct stat key_stat {};
  ASSERT_EQ(::stat(files.private_key.c_str(), &key_stat), 0);
  EXPECT_EQ(key_stat.st_uid, ::geteuid());

  // ssh-keygen reads the private key and derives the public key file's key.
  const std::string pub = ReadBytes(files.public_key);
  EXPECT_TRUE(pub.ends_with(" quillbox-cloud-workspace\n")) << pub;
  EXPECT_EQ(pub.find('\n'), pub.size() - 1);
  const std::string derived = RunTool({"ssh-keygen", "-y", "-f", files.private_key});
  const std::string key_part = pub.substr(0, pub.rfind(' '));
  EXPECT_TRUE(derived.starts_with(key_part)) << derived << " vs " << pub;

  // The client configuration, byte for byte.
  Json config = Json::object();
  config["managed_cloud"] = true;
  config["workspace_id"] = "ws-e2e";
  config["workspace_slug"] = "e2e-slug";
  config["embed_origins"] = Json::parse(ReadBytes(files.client_config))["embed_origins"];
  EXPECT_FALSE(config["embed_origins"].empty());
  EXPECT_EQ(ReadBytes(files.client_config), config.dump(2));

  // The client's view of itself: remote mode on the managed profile with the
  // quota facts of the record.
  auto context = ClientContext(url, port);
  ASSERT_TRUE(context.has_value()) << context.error().message();
  EXPECT_EQ((*context)["mode"], "remote") << context->dump();
  EXPECT_EQ((*context)["host_id"], std::string(hosts::remote::kManagedDefaultHostID));
  EXPECT_EQ((*context)["name"], std::string(hosts::remote::kManagedDefaultName));
  EXPECT_EQ((*context)["cloud_meta"]["isp_region"], "专属工作区东京") << context->dump();
  EXPECT_EQ((*context)["cloud_meta"]["managed_cloud"], true) << context->dump();

  // The certificate file holds what the control plane signed.
  const std::string stored_cert =
      (*LoadCloudSession(*state_.core->credential_store))->ssh_certificate;
  EXPECT_EQ(ReadBytes(files.certificate), stored_cert + "\n");

  // A running client takes fresh quota facts from the shell.
  auto meta = BuildCloudMeta(signed_in.region_label, nullptr);
  auto posted = PostManagedMeta(*state_.core->http, meta, port, WorkspaceDir());
  EXPECT_TRUE(posted.has_value()) << posted.error();

  // No secret of the run outside its two places: not in any other file
  // under $HOME, nor in the client's command line or environment.
  const auto stored = *LoadCloudSession(*state_.core->credential_store);
  const std::vector<std::string> run_secrets = {kRecoveryKey, signed_in.access_token,
                                                signed_in.refresh_token, stored->access_token,
                                                stored->refresh_token};
  for (const std::string& path : FilesUnder(home_)) {
    if (path == secrets || path == files.private_key) continue;
    const std::string bytes = ReadBytes(path);
    for (const std::string& secret : run_secrets) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << path << " holds a secret";
    }
  }
  const std::string sealed = ReadBytes(secrets);
  for (const std::string& secret : run_secrets) {
    EXPECT_EQ(sealed.find(secret), std::string::npos) << "secrets.dpapi holds one in the clear";
  }
  ASSERT_TRUE(sidecar["pid"].is_number_integer());
  const std::string pid = std::to_string(sidecar["pid"].get<int64_t>());
  for (const char* what : {"cmdline", "environ"}) {
    const std::string bytes = ReadBytes("/proc/" + pid + "/" + std::string(what));
    EXPECT_FALSE(bytes.empty()) << what;
    for (const std::string& secret : run_secrets) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << "the client's " << what;
    }
  }

  // Disconnecting stops the client and says so once more.
  auto disconnected = Run("cloud_workspace_disconnect");
  ASSERT_TRUE(disconnected.has_value()) << disconnected.error().message();
  EXPECT_NE((*disconnected)["sidecar"]["status"], "ready");
  EXPECT_EQ(host_.Count("cloud-workspace-state"), 2);
}

// The client against the workspace's SSH endpoint: sshd trusting only the
// control plane's user authority accepts the certificate the control plane
// signed for the shell's key, and presents a host certificate of the control
// plane's host authority, which the client checks. The endpoint runs no
// workbench service, so the attempt then fails in the server handshake, and
// never as an SSH failure.
TEST_F(CloudWorkspaceE2E, ClientAuthenticatesToTheWorkspacesSshdByCertificate) {
  tolv::testing::SshdFixture::Options sshd_options;
  sshd_options.agent = false;
  sshd_options.host_ca_key = fake_.host_ca_key_file();
  sshd_options.trusted_user_ca_key = fake_.user_ca_public_key();
  sshd_options.log_level = "VERBOSE";  // names the accepted certificate
  auto sshd = tolv::testing::SshdFixture::Start(sshd_options);
  ASSERT_TRUE(sshd.has_value()) << sshd.error().message();
  UseRecord(Record("127.0.0.1", (*sshd)->port(), (*sshd)->user()));
  StartShell();
  SignInWithRecoveryKey();
  auto connected = Run("cloud_workspace_refresh_and_connect");
  ASSERT_TRUE(connected.has_value()) << connected.error().message();
  ASSERT_EQ((*connected)["sidecar"]["status"], "ready") << connected->dump();
  const auto port = (*connected)["sidecar"]["port"].get<uint16_t>();

  // The client's own account of the attempt: it leaves "connecting" once
  // the server handshake has failed (the SSH part alone is limited to 45 s).
  web::Client http;
  auto cookie = RedeemReadyTicket(http, (*connected)["sidecar"]["url"].get<std::string>(), port);
  ASSERT_TRUE(cookie.has_value()) << cookie.error().message();
  Json connection;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < until) {
    auto context = FetchClientContext(http, port, *cookie);
    ASSERT_TRUE(context.has_value()) << context.error().message();
    connection = (*context)["connection"];
    if (connection.value("state", "") != "connecting") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string log = (*sshd)->Log();
  EXPECT_EQ(connection.value("state", ""), "failed") << connection.dump() << "\n" << log;
  const std::string code = connection.value("error_code", "");
  EXPECT_FALSE(code.empty()) << connection.dump();
  EXPECT_FALSE(code.starts_with("ssh_")) << connection.dump() << "\n" << log;
  EXPECT_FALSE(code.starts_with("host_")) << connection.dump() << "\n" << log;
  const std::string phase = connection.value("phase", "");
  EXPECT_NE(phase, "ssh_auth") << connection.dump();
  EXPECT_NE(phase, "ssh_connect") << connection.dump();

  // sshd's account: the user certificate the fake issued for this
  // workspace, under the fake's user authority.
  const std::string accepted = "Accepted publickey for " + (*sshd)->user() + " from 127.0.0.1";
  const size_t at = log.find(accepted);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("ssh2: ED25519-CERT "), std::string::npos) << line;
  EXPECT_NE(line.find(" ID workspace-ws-e2e "), std::string::npos) << line;
  const std::string ca_fingerprint =
      tolv::testing::PublicKeyFingerprint(fake_.user_ca_key_file() + ".pub");
  ASSERT_FALSE(ca_fingerprint.empty());
  EXPECT_NE(line.find(" CA ED25519 " + ca_fingerprint), std::string::npos) << line;
  EXPECT_EQ(log.find("authentication failure"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed publickey"), std::string::npos) << log;
}

// The tokens the run used, as the fake saw them: bearer tokens and the
// refresh tokens and temporary tokens of request bodies.
std::vector<std::string> TokensSeen(tolv::testing::FakeControlPlane& fake) {
  std::vector<std::string> out;
  auto log = fake.Log();
  EXPECT_TRUE(log.has_value());
  if (!log) return out;
  for (const Json& r : *log) {
    const std::string auth = r.value("authorization", "");
    if (auth.starts_with("Bearer ")) out.push_back(auth.substr(7));
    Json body = Json::parse(r.value("body", ""), nullptr, false);
    if (!body.is_object()) continue;
    for (const char* key : {"refresh_token", "temp_token"}) {
      if (body.contains(key) && body[key].is_string()) out.push_back(body[key]);
    }
  }
  auto state = fake.State();
  if (state) {
    for (const char* key : {"valid_access_tokens", "valid_refresh_tokens"}) {
      for (const Json& t : (*state)[key]) out.push_back(t.get<std::string>());
    }
  }
  return out;
}

// Every command of the area through the headless runner, with the real
// client: no password, code, recovery key or token of the run lands in any
// file under $HOME but the sealed credential file and the private key, nor
// in the client's command line or environment.
TEST_F(CloudWorkspaceE2E, NoSecretOutsideItsPlaceAfterEveryCommand) {
  const std::string password = "Pa55-word-e2e-91";
  const std::string code = "864213";
  Json scenario = {
      {"accounts",
       {{{"email", "maker@example.com"},
         {"password", password},
         {"totp_code", code},
         {"id", "u-1"},
         {"bound_workspace", "ws-e2e"}}}},
      {"workspaces",
       {{{"recovery_key", kRecoveryKey}, {"record", Record("127.0.0.1", ClosedPort(), "dev")}}}}};
  ASSERT_FALSE(fake_.SetScenario(scenario));
  shell::testing::InvokeSession run(
      QUILLBOX_INVOKE_PATH, {"--resource-dir", app_},
      {"HOME=" + home_, "PATH=/usr/bin:/bin", "SSL_CERT_FILE=" + fake_.ca_file(),
       "QUILLBOX_CONTROL_PLANE_URL=" + fake_.url()});
  auto ask = [&run](const std::string& name, Json args = Json::object()) {
    Json answer = run.Ask({{"command", name}, {"args", std::move(args)}});
    EXPECT_EQ(answer["ok"], true) << name << ": " << answer.dump();
    return answer["result"];
  };
  ask("cloud_workspace_captcha_config");
  ask("cloud_workspace_login_recovery", {{"recoveryKey", kRecoveryKey}});
  ask("cloud_workspace_get_status", {{"refresh", true}, {"autoConnect", false}});
  ask("cloud_workspace_disconnect");
  ask("cloud_workspace_refresh_and_connect");
  Json first = ask("cloud_workspace_lm_login",
                   {{"email", "maker@example.com"}, {"password", password}, {"totpCode", nullptr}});
  const std::string temp = first.value("tempToken", "");
  ASSERT_FALSE(temp.empty()) << first.dump();
  ask("cloud_workspace_lm_login",
      {{"email", ""}, {"password", ""}, {"tempToken", temp}, {"totpCode", code}});
  Json status = ask("cloud_workspace_get_status", {{"refresh", true}, {"autoConnect", true}});
  ASSERT_EQ(status["sidecar"]["status"], "ready") << status.dump();

  std::vector<std::string> secrets = TokensSeen(fake_);
  // Bearer tokens of the fetches and certificate requests, at the least.
  EXPECT_GE(secrets.size(), 3u);
  secrets.insert(secrets.end(), {password, code, kRecoveryKey, temp});
  const std::string sealed = DataRoot() + "/secrets.dpapi";
  const std::string private_key = WorkspaceFilesIn(DataRoot()).private_key;
  auto audit_files = [&](const char* when) {
    for (const std::string& path : FilesUnder(home_)) {
      if (path == private_key) continue;
      const std::string bytes = ReadBytes(path);
      for (const std::string& secret : secrets) {
        EXPECT_EQ(bytes.find(secret), std::string::npos) << when << ": " << path;
      }
    }
  };
  audit_files("connected");
  EXPECT_TRUE(ReadBytes(sealed).starts_with("QBX1"));
  const std::string pid = std::to_string(status["sidecar"]["pid"].get<int64_t>());
  for (const char* what : {"cmdline", "environ"}) {
    const std::string bytes = ReadBytes("/proc/" + pid + "/" + std::string(what));
    EXPECT_FALSE(bytes.empty()) << what;
    for (const std::string& secret : secrets) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << "the client's " << what;
    }
  }

  ask("cloud_workspace_lm_logout");
  ask("cloud_workspace_logout_workspace");
  EXPECT_EQ(run.Finish(), 0);
  secrets = TokensSeen(fake_);
  secrets.insert(secrets.end(), {password, code, kRecoveryKey, temp});
  audit_files("signed out");
}

// Calls on behalf of one stored session from separate processes of the
// shell (the store's second-process tool), against the same fake.
class CloudWorkspaceProcesses : public CloudWorkspaceE2E {
 protected:
  void SetUp() override {
    CloudWorkspaceE2E::SetUp();
    UseRecord(Record("ssh.e2e.test", 2222, "dev"));
    root_ = Path("root");
    key_file_ = Path("keys/user-key.json");
    store_ = std::make_unique<CredentialStore>(
        CredentialStore::Options{.data_root = root_,
                                 .protector = std::make_shared<platform::DataProtector>(
                                     platform::DataProtector::Options{.key_file = key_file_})});
  }

  // A new recovery-key sign-in committed to the shared store.
  CloudWorkspaceSession SignIn() {
    auto reply = ControlPlaneRequest(
        std::nullopt, {kRecoveryKey}, fake_.url(), "/api/v1/auth/login-recovery",
        Json{{"recovery_key", kRecoveryKey}, {"platform", "linux"}, {"device_name", "e2e-host"}},
        http_, HttpMethod::kPost);
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().message);
    if (!reply) return {};
    CloudWorkspaceSession s;
    s.control_plane_url = fake_.url();
    s.access_token = (*reply)["access_token"].get<std::string>();
    s.refresh_token = (*reply)["refresh_token"].get<std::string>();
    s.expires_at = SystemUnixSeconds() + 900;
    s.recovery_key = kRecoveryKey;
    s.workspace_id = "ws-e2e";
    auto stored = StoreCloudSession(*store_, s);
    EXPECT_TRUE(stored.has_value()) << (stored ? "" : stored.error());
    return stored ? *stored : CloudWorkspaceSession{};
  }

  // A fetching process that has said "ready" and waits for its go.
  std::unique_ptr<proc::Child> StartFetcher() {
    proc::Command cmd;
    cmd.name = TOLV_CREDENTIAL_STORE_TOOL;
    cmd.args = {root_, key_file_, "fetch"};
    cmd.in = proc::Input::Pipe();
    cmd.out = proc::Sink::Pipe();
    auto child = proc::Start(base::Context::Background(), std::move(cmd));
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message());
    if (!child) return nullptr;
    EXPECT_EQ(ReadLine(**child), "ready");
    return std::move(*child);
  }

  static std::string ReadLine(proc::Child& child) {
    std::string line;
    char c = 0;
    while (true) {
      auto n = child.out().Read(&c, 1);
      if (!n || *n == 0 || c == '\n') break;
      line.push_back(c);
    }
    return line;
  }

  static Json Finish(proc::Child& child) {
    Json j = Json::parse(ReadLine(child), nullptr, false);
    (void)child.Wait();
    return j;
  }

  size_t Count(const std::string& route) {
    auto state = fake_.State();
    EXPECT_TRUE(state.has_value());
    return state ? (*state)["counts"].value(route, size_t{0}) : 0;
  }

  std::optional<CloudWorkspaceSession> Stored() {
    auto bundle = store_->Read();
    EXPECT_TRUE(bundle.has_value()) << (bundle ? "" : bundle.error());
    return bundle ? bundle->cloud_workspace : std::nullopt;
  }

  std::string root_;
  std::string key_file_;
  std::unique_ptr<CredentialStore> store_;
  web::Client http_{web::ClientOptions{.transport = std::make_shared<web::Transport>()}};
};

TEST_F(CloudWorkspaceProcesses, TwoProcessesWithARejectedTokenSendOneRefresh) {
  const auto signed_in = SignIn();
  ASSERT_FALSE(fake_.Expire());
  auto a = StartFetcher();
  auto b = StartFetcher();
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(a->in().WriteAll("go\n"));
  ASSERT_FALSE(b->in().WriteAll("go\n"));
  for (proc::Child* child : {a.get(), b.get()}) {
    const Json out = Finish(*child);
    EXPECT_EQ(out["ok"], true) << out.dump();
    EXPECT_EQ(out["workspace_id"], "ws-e2e") << out.dump();
  }
  EXPECT_EQ(Count("POST /api/v1/auth/refresh"), 1u);
  const auto stored = Stored();
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(stored->refresh_token, signed_in.refresh_token);
  auto state = fake_.State();
  ASSERT_TRUE(state.has_value());
  bool current = false;
  for (const auto& t : (*state)["valid_refresh_tokens"]) current |= t == stored->refresh_token;
  EXPECT_TRUE(current) << state->dump();
}

TEST_F(CloudWorkspaceProcesses, SignInWhileAnotherProcessRefreshesKeepsTheSignIn) {
  SignIn();
  ASSERT_FALSE(fake_.Expire());
  // The refresh answer comes late, after a new sign-in has been committed.
  ASSERT_FALSE(fake_.QueueAnswer({{"method", "POST"},
                                  {"path", "/api/v1/auth/refresh"},
                                  {"json",
                                   {{"access_token", "late-access-token"},
                                    {"refresh_token", "late-refresh-token"},
                                    {"expires_in", 900}}},
                                  {"delay_ms", 3000}}));
  auto fetcher = StartFetcher();
  ASSERT_TRUE(fetcher);
  ASSERT_FALSE(fetcher->in().WriteAll("go\n"));
  bool sent = false;
  for (int i = 0; i < 200 && !sent; ++i) {
    sent = Count("POST /api/v1/auth/refresh") == 1;
    if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(sent);
  const auto fresh = SignIn();
  const Json out = Finish(*fetcher);
  if (out["ok"] != true) {
    const std::string error = out.value("error", "");
    EXPECT_TRUE(error == kRefreshSessionChangedText || error == kRefreshSessionGoneText)
        << out.dump();
  }
  const auto stored = Stored();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->access_token, fresh.access_token);
  EXPECT_EQ(stored->refresh_token, fresh.refresh_token);
  EXPECT_GE(stored->session_generation, fresh.session_generation);
}

}  // namespace
}  // namespace tolv::shell
