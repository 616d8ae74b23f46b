// The credential file: reading the sealed bundle (open, unseal, parse,
// integrity check) at the usual size of about 4 KiB and at the 8 MiB limit,
// and one commit (lock, read, seal, durable replace).
//
// The data root is $BENCH_DIR when set (a folder on the disk, to see the
// cost of the durable replace there), else a fresh folder under /dev/shm.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "internal/foundation/platform/data_protection.h"
#include "internal/foundation/platform/private_files.h"
#include "shell/src/cloud_workspace/credential_file.h"
#include "shell/src/cloud_workspace/credential_store.h"
#include "shell/src/cloud_workspace/records_json.h"
#include "shell/src/cloud_workspace/session_commit.h"

namespace {

using namespace tolv;
using namespace tolv::shell;

struct Root {
  std::string dir;
  std::shared_ptr<platform::DataProtector> protector;

  Root() {
    const char* base = std::getenv("BENCH_DIR");
    std::string tmpl = std::string(base && *base ? base : "/dev/shm") + "/tolv-bench-cred-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    protector = std::make_shared<platform::DataProtector>(platform::DataProtector::Options{
        .keyring = nullptr, .key_file = dir + "/keys/user-key.json"});
  }
  ~Root() { (void)platform::RemoveAllWritable(dir); }
};

// Both sessions with a key pair and certificate: about 4 KiB of JSON.
SecretBundle FullBundle() {
  SecretBundle b;
  b.account = AccountSession{.access_token = std::string(600, 'a'),
                             .email = "user@example.com",
                             .user_id = "u-1",
                             .base_url = "https://cp.example",
                             .session_generation = 3};
  CloudWorkspaceSession s;
  s.control_plane_url = "https://cp.example";
  s.access_token = std::string(600, 't');
  s.refresh_token = std::string(64, 'r');
  s.expires_at = 1767225600;
  s.recovery_key = "QBX-RECOVERY-KEY-0000-1111-2222";
  s.workspace_id = "ws-0123456789";
  s.workspace_slug = "tokyo-1";
  s.region = "jp";
  s.region_label = "静态家宽东京";
  s.ssh_host = "ssh.example";
  s.ssh_port = 22;
  s.ssh_user = "tolvuser";
  s.ssh_ca_public_key = "ssh-ed25519 " + std::string(68, 'C');
  s.ssh_host_ca_public_key = "ssh-ed25519 " + std::string(68, 'H');
  s.ssh_private_key_pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + std::string(400, 'k') +
                          "\n-----END OPENSSH PRIVATE KEY-----\n";
  s.ssh_public_key = "ssh-ed25519 " + std::string(68, 'P') + " quillbox-cloud-workspace";
  s.ssh_certificate = "ssh-ed25519-cert-v01@openssh.com " + std::string(1100, 'c');
  s.ssh_cert_valid_before = 1767312000;
  s.web_url = "https://ws.example/";
  s.session_generation = 5;
  b.cloud_workspace = s;
  b.next_account_generation = 3;
  b.next_cloud_generation = 5;
  return b;
}

void ReadBundle(benchmark::State& state, SecretBundle bundle) {
  Root root;
  const std::string path = root.dir + "/secrets.dpapi";
  if (!write_secret_bundle(path, bundle, *root.protector)) std::abort();
  struct stat st;
  ::stat(path.c_str(), &st);
  state.counters["file_bytes"] = static_cast<double>(st.st_size);
  for (auto _ : state) {
    auto b = read_secret_bundle(path, *root.protector);
    if (!b) state.SkipWithError(b.error().c_str());
    benchmark::DoNotOptimize(b);
  }
}

void BM_ReadBundle4KiB(benchmark::State& state) { ReadBundle(state, FullBundle()); }
BENCHMARK(BM_ReadBundle4KiB)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

void BM_ReadBundleAtLimit(benchmark::State& state) {
  SecretBundle b = FullBundle();
  // Just under the 8 MiB file limit once sealed.
  b.cloud_workspace->ssh_certificate = std::string(kCredentialFileLimit - 8 * 1024, 'c');
  ReadBundle(state, b);
}
BENCHMARK(BM_ReadBundleAtLimit)->Unit(benchmark::kMillisecond)->Iterations(20);

// One sign-in commit: both locks' worth of work for the credential lock,
// read, unseal, check, seal and the durable replace.
void BM_CommitCloudSession(benchmark::State& state) {
  Root root;
  CredentialStore store(
      CredentialStore::Options{.data_root = root.dir + "/data", .protector = root.protector});
  SecretBundle full = FullBundle();
  if (!StoreAccountSession(store, *full.account)) std::abort();
  for (auto _ : state) {
    auto s = StoreCloudSession(store, *full.cloud_workspace);
    if (!s) state.SkipWithError(s.error().c_str());
  }
}
BENCHMARK(BM_CommitCloudSession)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

// One durable replace of a private file of the credential file's usual size
// (temporary file, sync, rename, directory sync): the floor under every
// commit and refresh, and what dominates them on a disk.
void BM_DurableReplace4KiB(benchmark::State& state) {
  Root root;
  const std::string path = root.dir + "/replace.bin";
  const std::string bytes(4116, 'x');
  for (auto _ : state) {
    if (base::Error err = platform::WritePrivateFile(path, bytes)) {
      state.SkipWithError(err.message().c_str());
    }
  }
}
BENCHMARK(BM_DurableReplace4KiB)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

// Locked read as the status routine does it.
void BM_StoreRead(benchmark::State& state) {
  Root root;
  CredentialStore store(
      CredentialStore::Options{.data_root = root.dir + "/data", .protector = root.protector});
  SecretBundle full = FullBundle();
  if (!StoreCloudSession(store, *full.cloud_workspace)) std::abort();
  for (auto _ : state) {
    auto s = LoadCloudSession(store);
    if (!s) state.SkipWithError(s.error().c_str());
  }
}
BENCHMARK(BM_StoreRead)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace
