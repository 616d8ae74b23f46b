#include "shell/src/cloud_workspace/connect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/foundation/base/context.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/test_server.h"
#include "shell/src/cloud_workspace/quota_meta.h"
#include "shell/src/cloud_workspace/session_commit.h"
#include "shell/src/cloud_workspace/store_test_util.h"
#include "shell/src/sidecar/test_support.h"
#include "tests/fixtures/fake-control-plane/fake_control_plane.h"
#include "tests/support/paths.h"

namespace tolv::shell {
namespace {

using Json = nlohmann::ordered_json;
using platform::testing::Exists;
using platform::testing::ModeOf;
using platform::testing::ReadFile;
using testing::ClosedLoopbackPort;
using testing::Eventually;
using testing::ProcessGone;

constexpr std::string_view kAccessToken = "at-7f3e-secret";
constexpr std::string_view kRefreshToken = "rt-91aa-secret";
constexpr std::string_view kRecoveryKey = "RK-5Q2W-secret";

// Runs a program to its end; its standard output.
std::string RunTool(std::vector<std::string> args) {
  proc::Command cmd;
  cmd.name = args.front();
  cmd.args.assign(args.begin() + 1, args.end());
  cmd.in = proc::Input::Null();
  auto out = proc::Run(base::Context::Background(), std::move(cmd));
  EXPECT_TRUE(out.has_value()) << args.front() << ": " << (out ? "" : out.error().message());
  return out ? out->out : std::string();
}

uid_t OwnerOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}

// A signed-in workspace without SSH material.
CloudWorkspaceSession SignedIn() {
  CloudWorkspaceSession s;
  s.control_plane_url = "https://cp.example";
  s.access_token = std::string(kAccessToken);
  s.refresh_token = std::string(kRefreshToken);
  s.expires_at = 4'000'000'000;
  s.recovery_key = std::string(kRecoveryKey);
  s.workspace_id = "ws-1";
  s.workspace_slug = "tokyo-1";
  s.region_label = "静态家宽大阪";
  s.session_generation = 3;
  return s;
}

// The client manager, a credential store and an authorised call that plays
// the control plane: it signs the posted key with a throw-away user CA
// through ssh-keygen, for the session stored at the time.
class Connect : public testing::FakeClientTest {
 protected:
  void SetUp() override {
    FakeClientTest::SetUp();
    root_ = Path("root");
    CredentialStore::Options sopts;
    sopts.data_root = root_;
    sopts.protector = testing::ProtectorWithKeyFile(Path("keys/user-key.json"));
    store_ = std::make_shared<CredentialStore>(std::move(sopts));
    sidecar_ = std::make_shared<SidecarState>(root_);
    sidecar_->SetOnChange([this] { events_++; });
    now_ = SystemUnixSeconds();

    ctx_.store = store_;
    ctx_.sidecar = sidecar_;
    ctx_.http = std::make_shared<web::Client>();
    ctx_.data_root = root_;
    ctx_.search = SearchIn(bin_);
    ctx_.call = [this](HttpMethod method, std::string_view path, const Json& body) {
      return Call(method, path, body);
    };
    ctx_.clock = [this] { return now_.load(); };
    files_ = WorkspaceFilesIn(root_);
  }
  void TearDown() override {
    ctx_ = TunnelContext{};
    sidecar_.reset();
    FakeClientTest::TearDown();
  }

  void Seed(const CloudWorkspaceSession& s) {
    auto r = store_->Update([&](SecretBundle& b) -> TextResult<bool> {
      b.cloud_workspace = s;
      b.next_cloud_generation = s.session_generation;
      return true;
    });
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  std::optional<CloudWorkspaceSession> Stored() {
    auto r = store_->Read();
    EXPECT_TRUE(r.has_value());
    return r ? r->cloud_workspace : std::nullopt;
  }

  TextResult<AuthorizedReply> Call(HttpMethod method, std::string_view path, const Json& body) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back({{"method", method == HttpMethod::kPost ? "POST" : "GET"},
                           {"path", path},
                           {"body", body}});
    }
    if (fail_) return TextError(*fail_);
    auto stored = LoadCloudSession(*store_);
    if (!stored || !*stored) return TextError(std::string(kNotSignedInText));
    if (ca_.empty()) {
      ca_ = Path("ca");
      RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "user-ca", "-f", ca_});
    }
    const std::string request = Path("request.pub");
    std::filesystem::remove(Path("request-cert.pub"));
    std::ofstream(request, std::ios::trunc) << body.at("public_key").get<std::string>() << "\n";
    RunTool({"ssh-keygen", "-q", "-s", ca_, "-I", "ws-1", "-n", "tolv", "-V", "-5m:+1d", request});
    Json reply = {
        {"certificate", ReadFile(Path("request-cert.pub"))},
        {"ttl_seconds", 86400},
        {"ca_public_key", ReadFile(ca_ + ".pub")},
        {"ssh_endpoint", {{"host", "127.0.0.1"}, {"port", endpoint_port_}, {"user", "tolv"}}}};
    for (const auto& [k, v] : reply_patch_.items()) reply[k] = v;
    now_ += 100;  // the reply arrives later
    return AuthorizedReply{**stored, reply};
  }
  size_t Requests() {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  Json LastRequest() {
    std::lock_guard lock(mu_);
    return requests_.empty() ? Json() : requests_.back();
  }

  std::string ReadyLine(int port) {
    return R"({"status":"ready","url":"http://127.0.0.1:)" + std::to_string(port) +
           R"(/?launch=t#k","connection_id":"conn-1"})";
  }
  std::string StatusOf() { return GetSidecarStatus(*sidecar_, ctx_.search).status; }

  std::string root_;
  std::shared_ptr<CredentialStore> store_;
  std::shared_ptr<SidecarState> sidecar_;
  TunnelContext ctx_;
  WorkspaceFiles files_;
  std::atomic<int64_t> now_{0};
  std::atomic<int> events_{0};
  std::mutex mu_;
  std::vector<Json> requests_;
  std::optional<std::string> fail_;
  Json reply_patch_ = Json::object();
  int endpoint_port_ = ClosedLoopbackPort();
  std::string ca_;
};

// ---- the five files ----------------------------------------------------------

TEST_F(Connect, FilesBytesModesAndOwner) {
  CloudWorkspaceSession s = SignedIn();
  s.workspace_id = " ws-1";
  s.workspace_slug = "a/<b>&c";
  s.ssh_host = " 10.0.0.5 ";
  s.ssh_port = 2200;
  s.ssh_private_key_pem =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----";
  s.ssh_public_key = "  ssh-ed25519 AAAA quillbox-cloud-workspace \n";
  s.ssh_certificate = "\tssh-ed25519-cert-v01@openssh.com BBBB\n\n";
  CloudMeta meta{true, "专属工作区东京", 12, "2027-01-01", 1.5, 100};
  ASSERT_EQ(WriteWorkspaceFiles(files_, s, meta), TextStatus());

  EXPECT_EQ(ModeOf(files_.dir), 0700u);
  for (const auto& f : {files_.private_key, files_.public_key, files_.certificate,
                        files_.client_config, files_.tunnel}) {
    EXPECT_EQ(ModeOf(f), 0600u) << f;
    EXPECT_EQ(OwnerOf(f), ::geteuid()) << f;
  }
  EXPECT_EQ(platform::testing::ListDir(files_.dir),
            (std::vector<std::string>{"id_ed25519", "id_ed25519-cert.pub", "id_ed25519.pub",
                                      "managed-tunnel.json", "tolv-client-config.json"}));
  EXPECT_EQ(ReadFile(files_.private_key), s.ssh_private_key_pem + "\n");
  EXPECT_EQ(ReadFile(files_.public_key), "ssh-ed25519 AAAA quillbox-cloud-workspace\n");
  EXPECT_EQ(ReadFile(files_.certificate), "ssh-ed25519-cert-v01@openssh.com BBBB\n");
  EXPECT_EQ(ReadFile(files_.client_config), R"({
  "managed_cloud": true,
  "workspace_id": " ws-1",
  "workspace_slug": "a/<b>&c",
  "embed_origins": [
    "http://quillbox.localhost",
    "https://quillbox.localhost",
    "quillbox://localhost",
    "http://127.0.0.1:1435"
  ]
})");
  Json tunnel = Json::parse(ReadFile(files_.tunnel));
  EXPECT_EQ(tunnel["host"], "10.0.0.5");
  EXPECT_EQ(tunnel["port"], 2200);
  EXPECT_EQ(tunnel["identity_file"], files_.private_key);
  EXPECT_EQ(tunnel["cert_file"], files_.certificate);
  EXPECT_EQ(tunnel["cloud_meta"]["isp_region"], "专属工作区东京");
  EXPECT_EQ(tunnel["embed_origins"], Json::parse(ReadFile(files_.client_config))["embed_origins"]);

  // The private key's final line feed: added once, never doubled.
  for (const auto& [stored, want] :
       std::vector<std::pair<std::string, std::string>>{{"KEY", "KEY\n"},
                                                        {"KEY\n", "KEY\n"},
                                                        {"KEY\n\n", "KEY\n\n"},
                                                        {" KEY \r", " KEY \r\n"}}) {
    s.ssh_private_key_pem = stored;
    ASSERT_EQ(WriteWorkspaceFiles(files_, s, meta), TextStatus());
    EXPECT_EQ(ReadFile(files_.private_key), want);
  }
}

TEST_F(Connect, FilesStopAtTheFirstFailureInTheirOrder) {
  CloudWorkspaceSession s = SignedIn();
  s.ssh_host = "edge";
  s.ssh_private_key_pem = "KEY";
  s.ssh_public_key = "ssh-ed25519 AAAA";
  s.ssh_certificate = "CERT";
  const CloudMeta meta = BuildCloudMeta("", nullptr);
  auto present = [&] {
    std::vector<bool> out;
    for (const auto& f : {files_.private_key, files_.public_key, files_.certificate,
                          files_.client_config, files_.tunnel}) {
      out.push_back(Exists(f));
    }
    return out;
  };

  // A folder where the certificate goes: the two key files are written,
  // nothing after the certificate.
  std::filesystem::create_directories(files_.certificate);
  auto r = WriteWorkspaceFiles(files_, s, meta);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(present(), (std::vector<bool>{true, true, true, false, false}));
  std::filesystem::remove(files_.certificate);

  // A tunnel record that cannot be built: the four files before it stay.
  std::filesystem::remove_all(files_.dir);
  s.ssh_host = "  ";
  EXPECT_EQ(WriteWorkspaceFiles(files_, s, meta), TextError("缺少QuillBox SSH 边缘主机地址。"));
  EXPECT_EQ(present(), (std::vector<bool>{true, true, true, true, false}));
  s.ssh_host = "edge";
  s.ssh_private_key_pem = "";
  EXPECT_EQ(WriteWorkspaceFiles(files_, s, meta),
            TextError("缺少有效的 Ed25519 密钥或 SSH CA 证书。"));
  EXPECT_EQ(ReadFile(files_.private_key), "\n");

  // A symbolic link in place of the private key is refused and its target
  // left alone; nothing after it is written.
  std::filesystem::remove_all(files_.dir);
  std::filesystem::create_directories(files_.dir);
  platform::testing::WriteFile(Path("elsewhere"), "keep", 0644);
  std::filesystem::create_symlink(Path("elsewhere"), files_.private_key);
  s.ssh_private_key_pem = "KEY";
  r = WriteWorkspaceFiles(files_, s, meta);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("符号链接"), std::string::npos) << r.error();
  EXPECT_EQ(ReadFile(Path("elsewhere")), "keep");
  EXPECT_EQ(present(), (std::vector<bool>{true, false, false, false, false}));
}

// ---- key pair and certificate with the store ---------------------------------

TEST_F(Connect, CertificateStepReusesRequestsAndStores) {
  // Nothing stored yet: a new key pair, its public key posted, everything
  // stored into the session the call used.
  Seed(SignedIn());
  const int64_t start = now_;
  auto first = EnsureSshCredentials(*store_, *Stored(), ctx_.call, ctx_.clock);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_EQ(Requests(), 1u);
  EXPECT_EQ(LastRequest()["method"], "POST");
  EXPECT_EQ(LastRequest()["path"], "/api/v1/workspaces/me/ssh-cert");
  EXPECT_EQ(LastRequest()["body"], (Json{{"public_key", first->ssh_public_key}}));
  EXPECT_EQ(*Stored(), *first);
  EXPECT_TRUE(first->ssh_public_key.ends_with(" quillbox-cloud-workspace"));
  // The validity end counts from the reply's arrival.
  EXPECT_EQ(first->ssh_cert_valid_before, start + 100 + 86400);
  EXPECT_EQ(first->ssh_host, "127.0.0.1");
  EXPECT_EQ(first->ssh_user, "tolv");
  EXPECT_EQ(first->ssh_port, endpoint_port_);
  EXPECT_EQ(first->access_token, kAccessToken);
  // The stored key is the key the certificate was made for.
  platform::testing::WriteFile(Path("stored_key"), first->ssh_private_key_pem, 0600);
  EXPECT_EQ(RunTool({"ssh-keygen", "-y", "-f", Path("stored_key")}), first->ssh_public_key + "\n");
  std::string listing = RunTool({"ssh-keygen", "-L", "-f", Path("request-cert.pub")});
  EXPECT_NE(listing.find("Public key: ED25519-CERT"), std::string::npos) << listing;
  EXPECT_EQ(first->ssh_certificate + "\n", ReadFile(Path("request-cert.pub")));

  // More than six hours left: nothing is asked for or written.
  auto again = EnsureSshCredentials(*store_, *first, ctx_.call, ctx_.clock);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Requests(), 1u);
  EXPECT_EQ(*again, *first);

  // Six hours or less: a new certificate for the same key pair, the stored
  // public key posted exactly as stored.
  CloudWorkspaceSession padded = *first;
  padded.ssh_public_key = "  " + first->ssh_public_key + "\n";
  Seed(padded);
  now_ = first->ssh_cert_valid_before - 21600;
  auto renewed = EnsureSshCredentials(*store_, *Stored(), ctx_.call, ctx_.clock);
  ASSERT_TRUE(renewed.has_value()) << renewed.error();
  EXPECT_EQ(Requests(), 2u);
  EXPECT_EQ(LastRequest()["body"]["public_key"], padded.ssh_public_key);
  EXPECT_EQ(renewed->ssh_private_key_pem, first->ssh_private_key_pem);
  EXPECT_EQ(renewed->ssh_public_key, padded.ssh_public_key);
  EXPECT_NE(renewed->ssh_certificate, first->ssh_certificate);
}

TEST_F(Connect, CertificateStepFailuresStoreNothing) {
  Seed(SignedIn());
  const auto before = Stored();

  fail_ = "QuillBox工作区凭据已失效，请使用恢复密钥重新登录。";
  EXPECT_EQ(EnsureSshCredentials(*store_, *before, ctx_.call, ctx_.clock), TextError(*fail_));
  fail_.reset();

  reply_patch_ = {{"certificate", "   "}};
  EXPECT_EQ(EnsureSshCredentials(*store_, *before, ctx_.call, ctx_.clock),
            TextError(std::string(kNoCertificateText)));
  reply_patch_ = Json::object();
  EXPECT_EQ(Stored(), before);

  // The call answered for a session of another generation than the one
  // stored now (a sign-in happened meanwhile): the result is dropped.
  ctx_.call = [this](HttpMethod m, std::string_view p, const Json& b) {
    auto r = Call(m, p, b);
    if (r) r->session.session_generation = 2;  // an older session
    return r;
  };
  EXPECT_EQ(EnsureSshCredentials(*store_, *before, ctx_.call, ctx_.clock),
            TextError("QuillBox会话已切换，未保存过期的 SSH 证书。"));
  EXPECT_EQ(Stored(), before);
  EXPECT_EQ(Requests(), 3u);
}

// ---- connect -----------------------------------------------------------------

TEST_F(Connect, StartsTheClientOnTheWrittenFilesThenOnlyPostsQuotaFacts) {
  std::mutex mu;
  std::vector<std::string> posts;
  // The client's service: a session bought with the controller token, then
  // the quota post.
  int port = 0;
  web::testing::TestServer workbench([&](web::ResponseWriter& w, web::Request& r) {
    std::lock_guard lock(mu);
    const std::string body = *web::ReadAll(r.body);
    if (r.target == "/api/launch") {
      (void)w.Write(R"({"url":"http://127.0.0.1/?launch=t#ticket"})");
      return;
    }
    if (r.target == "/api/session") {
      w.header().Set("Set-Cookie", "tolv_session_" + std::to_string(port) + "=s; Path=/");
      w.WriteHeader(200);
      return;
    }
    posts.push_back(r.method + " " + r.target + " " + body);
    w.WriteHeader(204);
  });
  port = workbench.port();
  Script("@serve pidfile " + Path("pid") + "\n@serve out " + ReadyLine(workbench.port()) +
         "\n@serve sleep 60000\n");
  Seed(SignedIn());
  WorkspaceRecord record{
      Json{{"workspace", {{"region_label", "静态家宽东京"}, {"remaining_days", 9}}}}};

  CloudWorkspaceSession session = SignedIn();
  session.region_label = "caller's copy";
  ASSERT_EQ(EnsureWorkspaceTunnel(ctx_, session, &record), TextStatus());
  EXPECT_EQ(session, *Stored());  // the caller's copy is the stored session now
  EXPECT_FALSE(session.ssh_certificate.empty());
  EXPECT_EQ(events_.load(), 1);
  auto status = GetSidecarStatus(*sidecar_, ctx_.search);
  ASSERT_EQ(status.status, "ready");
  EXPECT_EQ(status.url, "http://127.0.0.1:" + std::to_string(workbench.port()) + "/?launch=t#k");
  EXPECT_EQ(status.binary_path, Executable());

  // The child got paths only.
  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["args"], nlohmann::json({"serve", "--json", "--managed-config", files_.tunnel}));
  EXPECT_EQ(log[0]["tolv_config"], files_.client_config);
  Json tunnel = Json::parse(ReadFile(files_.tunnel));
  EXPECT_EQ(tunnel["cloud_meta"]["isp_region"], "专属工作区东京");
  EXPECT_EQ(tunnel["cloud_meta"]["validity_days"], 9);
  EXPECT_EQ(ReadFile(files_.private_key), session.ssh_private_key_pem);

  // No secret of the session on the child's command line or in its
  // environment.
  const int pid = PidIn(Path("pid"));
  ASSERT_GT(pid, 0);
  const std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string environ = ReadFile("/proc/" + std::to_string(pid) + "/environ");
  ASSERT_NE(cmdline.find("serve"), std::string::npos);
  ASSERT_NE(environ.find("TOLV_CONFIG=" + files_.client_config), std::string::npos);
  std::vector<std::string> secrets = {std::string(kAccessToken), std::string(kRefreshToken),
                                      std::string(kRecoveryKey)};
  std::istringstream key_lines(session.ssh_private_key_pem);
  for (std::string line; std::getline(key_lines, line);) {
    if (!line.starts_with("-----")) secrets.push_back(line);
  }
  for (const auto& secret : secrets) {
    EXPECT_EQ(cmdline.find(secret), std::string::npos) << secret;
    EXPECT_EQ(environ.find(secret), std::string::npos) << secret;
  }

  // Already running: no file is written, nothing is started, no certificate
  // asked for; the quota facts of the caller's session and record go to the
  // client.
  std::filesystem::remove(files_.public_key);
  platform::testing::WriteFile(files_.dir + "/control.json",
                               Json{{"port", port}, {"token", "controller-token"}}.dump(), 0600);
  session.region_label = "家宽首尔";
  ASSERT_EQ(EnsureWorkspaceTunnel(ctx_, session, nullptr), TextStatus());
  EXPECT_FALSE(Exists(files_.public_key));
  EXPECT_EQ(Log().size(), 1u);
  EXPECT_EQ(Requests(), 1u);
  EXPECT_EQ(events_.load(), 1);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(
        posts[0],
        R"(POST /api/client/managed-meta {"managed_cloud":true,"isp_region":"专属工作区首尔","validity_days":0,"expires_at":"","traffic_used_gib":0.0,"traffic_limit_gib":100.0})");
  }
  Script("@serve pidfile " + Path("pid2") + "\n@serve out " + ReadyLine(ClosedLoopbackPort()) +
         "\n@serve sleep 60000\n");
  StopTolvClient(*sidecar_);
  EXPECT_TRUE(Eventually([&] { return ProcessGone(pid); }));

  // A new start after a stop reuses the key pair and the certificate but
  // writes all five files anew.
  ASSERT_EQ(EnsureWorkspaceTunnel(ctx_, session, &record), TextStatus());
  EXPECT_EQ(Requests(), 1u);
  EXPECT_TRUE(Exists(files_.public_key));
  EXPECT_EQ(StatusOf(), "ready");
  // Running again, with a quota post that fails: still a success.
  ASSERT_EQ(EnsureWorkspaceTunnel(ctx_, session, &record), TextStatus());
  StopTolvClient(*sidecar_);
  EXPECT_TRUE(Eventually([&] { return ProcessGone(PidIn(Path("pid2"))); }));
}

TEST_F(Connect, FailedStartsKeepTheFilesAndLeaveNoProcess) {
  Seed(SignedIn());
  struct Case {
    std::string script;
    std::chrono::milliseconds wait;
    std::string want;
  };
  const Case cases[] = {
      {"sleep 60000\n", std::chrono::milliseconds(300), "等待QuillBox本地隧道就绪超时。"},
      {"err cannot reach edge\nexit 2\n", std::chrono::seconds(25),
       "tolv-client 未返回就绪状态即已退出。（cannot reach edge）"},
      {"exit 0\n", std::chrono::seconds(25), "tolv-client 未返回就绪状态即已退出。"},
  };
  for (const auto& c : cases) {
    Script("pidfile " + Path("pid") + "\n" + c.script);
    ctx_.ready_timeout = c.wait;
    CloudWorkspaceSession session = SignedIn();
    EXPECT_EQ(EnsureWorkspaceTunnel(ctx_, session, nullptr), TextError(c.want));
    EXPECT_TRUE(Eventually([&] { return ProcessGone(PidIn(Path("pid"))); })) << c.script;
    auto status = GetSidecarStatus(*sidecar_, ctx_.search);
    EXPECT_EQ(status.status, "error");
    EXPECT_EQ(status.error, c.want);
    for (const auto& f : {files_.private_key, files_.public_key, files_.certificate,
                          files_.client_config, files_.tunnel}) {
      EXPECT_TRUE(Exists(f)) << f;
    }
    // The certificate step had passed, so the caller holds the stored session.
    EXPECT_EQ(session, *Stored());
  }
  EXPECT_EQ(Requests(), 1u);
  EXPECT_EQ(events_.load(), 0);
}

TEST_F(Connect, RefusalsBeforeTheFiles) {
  // Not signed in: nothing asked for, nothing written.
  CloudWorkspaceSession session = SignedIn();
  EXPECT_EQ(EnsureWorkspaceTunnel(ctx_, session, nullptr),
            TextError(std::string(kNotSignedInText)));
  CloudWorkspaceSession unusable = SignedIn();
  unusable.workspace_id = "  ";
  Seed(unusable);
  EXPECT_EQ(EnsureWorkspaceTunnel(ctx_, session, nullptr),
            TextError(std::string(kNotSignedInText)));
  EXPECT_EQ(session, SignedIn());
  EXPECT_EQ(Requests(), 0u);

  // The certificate request fails: its text; the caller's session stays.
  Seed(SignedIn());
  fail_ = "当前工作区已冻结或无权访问，请检查工作区状态。";
  session.region_label = "mine";
  EXPECT_EQ(EnsureWorkspaceTunnel(ctx_, session, nullptr), TextError(*fail_));
  EXPECT_EQ(session.region_label, "mine");
  fail_.reset();
  EXPECT_FALSE(Exists(files_.dir));

  // No executable: the certificate is stored, no file is written, and the
  // text is kept as the last error.
  ctx_.search = SearchIn(Path("empty"));
  EXPECT_EQ(EnsureWorkspaceTunnel(ctx_, session, nullptr),
            TextError(std::string(kClientMissingText)));
  EXPECT_FALSE(Exists(files_.dir));
  EXPECT_FALSE(Stored()->ssh_certificate.empty());
  EXPECT_EQ((*sidecar_->LockState())->last_error, std::string(kClientMissingText));
  EXPECT_EQ(Log().size(), 0u);
}

// The real client from a resources folder, on the files written here, with
// a workspace endpoint that refuses connections: it prints its ready line
// while it still tries to connect.
TEST_F(Connect, RealClientFromTheResourcesFolderReachesReady) {
  const std::string resources = Path("app/resources");
  std::filesystem::create_directories(resources);
  std::filesystem::copy_file(TOLV_CLIENT_PATH, resources + "/tolv-client");
  ctx_.search = SearchIn(Path("app"));
  Seed(SignedIn());

  CloudWorkspaceSession session = SignedIn();
  ASSERT_EQ(EnsureWorkspaceTunnel(ctx_, session, nullptr), TextStatus());
  auto status = GetSidecarStatus(*sidecar_, ctx_.search);
  ASSERT_EQ(status.status, "ready");
  EXPECT_EQ(status.binary_path, resources + "/tolv-client");
  ASSERT_TRUE(status.port.has_value());
  const std::string prefix = "http://127.0.0.1:" + std::to_string(*status.port) + "/?launch=";
  EXPECT_TRUE(status.url->starts_with(prefix)) << *status.url;
  EXPECT_NE(status.url->find('#', prefix.size()), std::string::npos) << *status.url;
  EXPECT_EQ(events_.load(), 1);
  // The client took the cloud-workspace folder as its configuration folder.
  EXPECT_TRUE(Eventually([&] { return Exists(files_.dir + "/control.json"); }));

  const int pid = static_cast<int>(*status.pid);
  StopTolvClient(*sidecar_);
  EXPECT_TRUE(Eventually([&] { return ProcessGone(pid); }));
  EXPECT_EQ(StatusOf(), "stopped");
}

}  // namespace
}  // namespace tolv::shell

namespace tolv::shell {
namespace {

// The certificate step with the real authorised call, against the fake
// control plane over HTTPS: the posted key is accepted, signed by the fake's
// user CA, and what the reply says lands in the stored session.
class CertificateOverHttps : public platform::testing::TempDirTest {};

TEST_F(CertificateOverHttps, SignedByTheControlPlanesUserCaAndStored) {
  tolv::testing::FakeControlPlane fake;
  ASSERT_EQ(fake.Start(), "");
  const Json record = {
      {"workspace", {{"id", "ws-https"}, {"slug", "s"}, {"region_label", "静态家宽东京"}}},
      {"edge_endpoints", {{"ssh_host", "ssh.test"}, {"ssh_port", 2222}, {"ssh_user", "dev"}}}};
  ASSERT_FALSE(fake.SetScenario(
      {{"workspaces", {{{"recovery_key", std::string(kRecoveryKey)}, {"record", record}}}},
       {"expires_in", 900}}));
  platform::testing::ScopedEnv trust("SSL_CERT_FILE", fake.ca_file());
  CredentialStore store(CredentialStore::Options{
      .data_root = Path("root"), .protector = testing::ProtectorWithKeyFile(Path("key.json"))});
  web::Client http;

  Json login = {{"recovery_key", kRecoveryKey}, {"platform", "linux"}, {"device_name", "t"}};
  auto reply = ControlPlaneRequest(std::nullopt, {std::string(kRecoveryKey)}, fake.url(),
                                   "/api/v1/auth/login-recovery", login, http, HttpMethod::kPost);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  CloudWorkspaceSession s;
  s.control_plane_url = fake.url();
  s.access_token = (*reply)["access_token"].get<std::string>();
  s.refresh_token = (*reply)["refresh_token"].get<std::string>();
  s.expires_at = SystemUnixSeconds() + 900;
  s.workspace_id = "ws-https";
  auto stored = StoreCloudSession(store, s);
  ASSERT_TRUE(stored.has_value()) << stored.error();

  CloudSessionEnv env;
  env.http = &http;
  env.store = &store;
  auto ready = EnsureSshCredentials(store, *stored, AuthorizedCallOf(env), SystemUnixSeconds);
  ASSERT_TRUE(ready.has_value()) << ready.error();
  EXPECT_EQ(*LoadCloudSession(store), ready);
  EXPECT_EQ(ready->ssh_host, "ssh.test");
  EXPECT_EQ(ready->ssh_user, "dev");
  EXPECT_EQ(ready->ssh_port, 2222);
  EXPECT_GT(ready->ssh_cert_valid_before, SystemUnixSeconds());

  // The request as the fake saw it.
  auto log = fake.Log();
  ASSERT_TRUE(log.has_value());
  ASSERT_FALSE(log->empty());
  const Json& last = log->back();
  EXPECT_EQ(last["method"], "POST");
  EXPECT_EQ(last["path"], "/api/v1/workspaces/me/ssh-cert");
  EXPECT_EQ(last["authorization"], "Bearer " + s.access_token);
  EXPECT_EQ(Json::parse(last["body"].get<std::string>()),
            (Json{{"public_key", ready->ssh_public_key}}));

  // ssh-keygen reads the certificate as one for our key, signed by the
  // fake's user CA.
  platform::testing::WriteFile(Path("id-cert.pub"), ready->ssh_certificate + "\n", 0600);
  const std::string listing = RunTool({"ssh-keygen", "-L", "-f", Path("id-cert.pub")});
  platform::testing::WriteFile(Path("ca.pub"), fake.user_ca_public_key() + "\n", 0600);
  std::string ca_fingerprint = RunTool({"ssh-keygen", "-l", "-f", Path("ca.pub")});
  ca_fingerprint = ca_fingerprint.substr(ca_fingerprint.find("SHA256:"));
  ca_fingerprint = ca_fingerprint.substr(0, ca_fingerprint.find(' '));
  EXPECT_NE(listing.find("Signing CA: ED25519 " + ca_fingerprint), std::string::npos) << listing;
  platform::testing::WriteFile(Path("id.pub"), ready->ssh_public_key + "\n", 0600);
  std::string key_fingerprint = RunTool({"ssh-keygen", "-l", "-f", Path("id.pub")});
  key_fingerprint = key_fingerprint.substr(key_fingerprint.find("SHA256:"));
  key_fingerprint = key_fingerprint.substr(0, key_fingerprint.find(' '));
  EXPECT_NE(listing.find("Public key: ED25519-CERT " + key_fingerprint), std::string::npos)
      << listing;
  EXPECT_EQ(fake.Stop().code, 0);
}

}  // namespace
}  // namespace tolv::shell
