// The cloud workspace's calls against the fake control plane over HTTPS on
// loopback: one token refresh round trip (refresh lock, request, rotation,
// seal, durable replace of the credential file) on a reused connection and
// on a new TLS connection each time, and the status routine with a cached
// record (no request) and with a fetch and merge.
//
// The data root is $BENCH_DIR when set (a folder on the disk, where the
// durable replace dominates), else a fresh folder under /dev/shm. The
// protected-record read and a bare commit are in bench_credentials.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/foundation/platform/data_protection.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/web/client.h"
#include "shell/src/app/app_state.h"
#include "shell/src/cloud_workspace/area.h"
#include "shell/src/cloud_workspace/control_plane.h"
#include "shell/src/cloud_workspace/credential_store.h"
#include "shell/src/cloud_workspace/session_commit.h"
#include "shell/src/cloud_workspace/status.h"
#include "shell/src/cloud_workspace/token_refresh.h"
#include "shell/src/cloud_workspace/workspace_record.h"
#include "shell/src/sidecar/install.h"
#include "tests/fixtures/fake-control-plane/fake_control_plane.h"

namespace {

using namespace tolv;
using namespace tolv::shell;
using Json = nlohmann::ordered_json;

constexpr const char* kRecoveryKey = "QBX-BENCH-RECOVERY-0001";

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench_cloud_workspace: %s\n", why.c_str());
  std::abort();
}

// The fake control plane, one for the whole program, with one workspace.
tolv::testing::FakeControlPlane& Fake() {
  static tolv::testing::FakeControlPlane* fake = [] {
    auto* f = new tolv::testing::FakeControlPlane();
    if (std::string err = f->Start(); !err.empty()) Die("fake: " + err);
    Json record = {{"workspace",
                    {{"id", "ws-bench"},
                     {"slug", "bench"},
                     {"region_label", "静态家宽东京"},
                     {"status", "active"},
                     {"remaining_days", 12},
                     {"traffic", {{"used_gib", 1.5}, {"limit_gib", 100}}}}},
                   {"edge_endpoints", {{"ssh_host", "ssh.bench"}, {"ssh_port", 22}}}};
    if (base::Error e =
            f->SetScenario({{"workspaces", {{{"recovery_key", kRecoveryKey}, {"record", record}}}},
                            {"expires_in", 900}})) {
      Die(e.message());
    }
    ::setenv("SSL_CERT_FILE", f->ca_file().c_str(), 1);
    ::setenv("QUILLBOX_CONTROL_PLANE_URL", f->url().c_str(), 1);
    return f;
  }();
  return *fake;
}

// A data root with a credential store and a shell core around it, signed in
// to the fake.
struct Root {
  std::string dir;
  std::shared_ptr<CoreState> core = std::make_shared<CoreState>();
  AppState state;
  CloudSessionEnv env;

  explicit Root(bool reuse_connections) {
    const char* base = std::getenv("BENCH_DIR");
    std::string tmpl = std::string(base && *base ? base : "/dev/shm") + "/tolv-bench-cw-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
    dir = tmpl;
    Fake();
    core->data_root = dir + "/.quillbox";
    std::error_code ec;
    std::filesystem::create_directories(core->data_root, ec);
    if (ec || ::chmod(core->data_root.c_str(), 0700) != 0) Die("data root");
    web::TransportOptions t;
    t.disable_keep_alives = !reuse_connections;
    core->http = std::make_shared<web::Client>(
        web::ClientOptions{.transport = std::make_shared<web::Transport>(std::move(t))});
    core->credential_store = std::make_shared<CredentialStore>(CredentialStore::Options{
        .data_root = core->data_root,
        .protector = std::make_shared<platform::DataProtector>(
            platform::DataProtector::Options{.key_file = dir + "/keys/user-key.json"})});
    state.core = core;
    InstallSidecar(state);
    env = CloudSessionEnvOf(*core);
    SignIn();
  }
  ~Root() {
    state = {};
    core.reset();
    (void)platform::RemoveAllWritable(dir);
  }

  CloudWorkspaceSession SignIn() {
    Json body = {{"recovery_key", kRecoveryKey}, {"platform", "linux"}, {"device_name", "bench"}};
    auto reply =
        ControlPlaneRequest(std::nullopt, {kRecoveryKey}, Fake().url(),
                            "/api/v1/auth/login-recovery", body, *core->http, HttpMethod::kPost);
    if (!reply) Die(reply.error().message);
    CloudWorkspaceSession s;
    s.control_plane_url = Fake().url();
    s.access_token = (*reply)["access_token"].get<std::string>();
    s.refresh_token = (*reply)["refresh_token"].get<std::string>();
    s.expires_at = SystemUnixSeconds() + 900;
    s.recovery_key = kRecoveryKey;
    s.workspace_id = "ws-bench";
    auto stored = StoreCloudSession(*core->credential_store, s);
    if (!stored) Die(stored.error());
    // The file as it stands once connected: the maker account beside the
    // workspace, and the key pair and certificate (about 4 KiB in all).
    AccountSession account{.access_token = std::string(600, 'a'),
                           .email = "user@example.com",
                           .user_id = "u-1",
                           .base_url = Fake().url()};
    if (auto a = StoreAccountSession(*core->credential_store, account); !a) Die(a.error());
    SshCredentials ssh{
        .ssh_private_key_pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + std::string(400, 'k') +
                               "\n-----END OPENSSH PRIVATE KEY-----\n",
        .ssh_public_key = "ssh-ed25519 " + std::string(68, 'P') + " quillbox-cloud-workspace",
        .ssh_certificate = "ssh-ed25519-cert-v01@openssh.com " + std::string(1100, 'c'),
        .ssh_ca_public_key = "ssh-ed25519 " + std::string(68, 'C'),
        .ssh_host_ca_public_key = "ssh-ed25519 " + std::string(68, 'H'),
        .ssh_host = "ssh.bench",
        .ssh_user = "tolvuser",
        .ssh_cert_valid_before = SystemUnixSeconds() + 43200,
        .ssh_port = 22};
    auto with_ssh = SaveSshCredentials(*core->credential_store, stored->session_generation, ssh);
    if (!with_ssh) Die(with_ssh.error());
    struct stat st {};
    if (::stat((core->data_root + "/secrets.dpapi").c_str(), &st) == 0) file_bytes = st.st_size;
    return *with_ssh;
  }
  double file_bytes = 0;
};

// Times each iteration of body and reports the median and the 99th
// percentile of the single iterations, in microseconds.
template <class F>
void Timed(benchmark::State& state, F body) {
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void Refresh(benchmark::State& state, bool reuse) {
  Root root(reuse);
  auto session = LoadCloudSession(*root.core->credential_store);
  if (!session || !*session) Die("no session");
  CloudWorkspaceSession s = **session;
  state.counters["file_bytes"] = root.file_bytes;
  Timed(state, [&] {
    auto next = RefreshCloudSession(root.env, s);
    if (!next) Die(next.error().message);
    s = std::move(*next);
  });
}

void BM_RefreshReusedConnection(benchmark::State& state) { Refresh(state, true); }
BENCHMARK(BM_RefreshReusedConnection)->Unit(benchmark::kMicrosecond)->Iterations(500);

void BM_RefreshNewTlsConnection(benchmark::State& state) { Refresh(state, false); }
BENCHMARK(BM_RefreshNewTlsConnection)->Unit(benchmark::kMicrosecond)->Iterations(300);

// The status routine with the running shell's session operations and no
// client.
void Status(benchmark::State& state, bool refresh) {
  Root root(true);
  const CloudOps ops = RunningShellOps(root.state);
  // The first call fetches and caches the record.
  if (auto first = StatusRoutine(ops, *root.core, std::nullopt, true, false); !first) {
    Die(first.error());
  }
  state.counters["file_bytes"] = root.file_bytes;
  Timed(state, [&] {
    auto status = StatusRoutine(ops, *root.core, std::nullopt, refresh, false);
    if (!status) Die(status.error());
    benchmark::DoNotOptimize(status);
  });
}

void BM_StatusCachedRecord(benchmark::State& state) { Status(state, false); }
BENCHMARK(BM_StatusCachedRecord)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_StatusWithFetch(benchmark::State& state) { Status(state, true); }
BENCHMARK(BM_StatusWithFetch)->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace
