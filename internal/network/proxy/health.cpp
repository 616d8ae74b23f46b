/*
 * Probes whether traffic can leave through the proxy and closes the proxy gate when it cannot.
 * CheckProxyHealthWith is one round of the check: it takes either the managed host path, which
 * tries a TCP connect, or the store path, which asks the core for its stage, and both report to
 * ObserveCoreForRecovery before the gate is closed. RetireLocalProxyCore separately stops a core
 * whose runtime file is refused for a local proxy node, comparing file identities so that a
 * replaced file is left alone.
 */
#include "internal/network/proxy/health.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "internal/network/netconfig/netconfig.h"
#include "internal/network/proxy/apply.h"
#include "internal/network/proxy/applied.h"
#include "internal/network/proxy/binding.h"
#include "internal/network/proxy/core_process.h"
#include "internal/network/proxy/ops.h"
#include "internal/network/proxy/routes.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/dialer.h"

namespace tolv::network::proxy {

namespace {

constexpr auto kHealthBudget = std::chrono::seconds(2);
// Shorter than the whole budget, so a connect that times out still leaves about half a second of
// the 2 seconds for the recovery call.
constexpr auto kEgressConnect = std::chrono::milliseconds(1500);

// The identity of a file, for telling a replaced file apart: device and
// inode, with the change time and size, since a replacement may get the
// inode number of the file it replaced.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t ctime_ns = 0;
  off_t size = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat st {};
  // lstat describes a symbolic link itself, which is also what unlink removes. Any failure, not
  // just a missing file, gives nullopt.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino,
                      static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
                      st.st_size};
}

}  // namespace

bool ManagedHostEgressReachable(const base::Context& ctx, const guest::environment::Config& config) {
  // Direct egress has no proxy to connect to, so it counts as reachable without a dial.
  if (netconfig::IsDirectManagedEgress(config)) return true;
  base::Result<url::URL> u = url::Parse(config.EffectiveProxyURL());
  if (!u || u->host.empty()) return false;
  web::TCPDialerOptions o;
  o.timeout = kEgressConnect;
  web::TCPDialer dialer(o);
  auto [limited, cancel] = base::WithTimeout(ctx, kEgressConnect);
  base::Result<std::unique_ptr<web::Conn>> c = dialer.Dial(limited, "tcp", u->HostPort());
  cancel();
  if (!c) return false;
  (void)(*c)->Close();
  // An accepted TCP connection is enough. Nothing is sent, so this does not show that the proxy
  // serves requests.
  return true;
}

void CheckProxyHealthWith(Service& s, StoreReader& reader, const Readiness& readiness) {
  // A core that an earlier service started keeps its log: its output file is
  // followed by this service from now on.
  (void)FollowRecordedCoreOutput(s.ConfigDir());
  // 1.
  if (s.JobSnapshot().running) return;
  // 2.
  base::Result<guest::environment::Config> config = netconfig::Load(s.ConfigPath());
  // 3.
  if (!s.VMRunning()) return;
  // 4.
  if (!config) {
    (void)CloseProxyGate(s, kHealthConfigUnreadable);
    // The load error is acted on only after the job and VM checks, so an unreadable configuration
    // does not close the gate while the VM is down.
    return;
  }
  auto [ctx, cancel] = base::WithTimeout(s.Lifetime(), kHealthBudget);
  const std::string fingerprint = config->Fingerprint();
  // 5.
  if (config->IsManagedHost()) {
    const bool reachable = ManagedHostEgressReachable(ctx, *config);
    const bool handled =
        s.ObserveCoreForRecovery(ctx, fingerprint, reachable, kHealthManagedEgress);
    cancel();
    // When recovery has handled the failure, the gate is left as it is and no failure is recorded.
    if (handled || reachable) return;
    (void)CloseProxyGate(s, kHealthManagedEgress);
    s.RecordHealthFailure(kHealthManagedEgress);
    return;
  }
  // 6.
  const std::string dir = s.ConfigDir();
  base::Result<std::shared_ptr<const Store>> store = reader.Load(dir);
  std::string stage = "store.load";
  std::string text(kHealthCoreNotReady);
  if (store) {
    base::Result<std::vector<std::string>> route = Route(**store);
    // A local node skips recovery and goes straight to closing the gate, with the error's own
    // message as the text. Other route errors take the same branch as a good route.
    if (!route && base::Is(route.error(), ErrLocalProxyNode())) {
      stage = "route.local_node";
      text = route.error().message();
    } else {
      stage = "store.unapplied";
      // The stage is asked for only when the store is applied. An empty stage means healthy, so
      // "store.unapplied" must be set beforehand to count as a failure.
      if (!AppliedCached(reader, dir, config->proxy_url, config->proxy_revision))
        stage = readiness ? readiness(ctx, dir, **store) : RunningStage(ctx, dir, **store);
      const bool handled =
          s.ObserveCoreForRecovery(ctx, fingerprint, stage.empty(), kHealthCoreNotReady);
      if (handled || stage.empty()) {
        cancel();
        return;
      }
    }
  }
  cancel();
  // Read before the gate is closed and the failure recorded, since both would change what is
  // compared below. The warning is thus logged on a change and not on each failing round.
  auto [was_open, previous] = s.HealthLook();
  (void)CloseProxyGate(s, text);
  s.RecordHealthFailure(text);
  if (was_open || previous != text)
    s.Log("warn", "proxy", "proxy health check failed; egress gate closed (stage=" + stage + ")");
}

base::Error RetireLocalProxyCore(Service& s, const std::function<void()>& lost) {
  const std::string dir = s.ConfigDir();
  const std::string path = RuntimePath(dir);
  // 1.
  std::optional<FileIdentity> first = IdentityOf(path);
  if (!first) return {};
  // 2.
  base::Result<std::string> bound = BoundInterface(path);
  if (bound || !base::Is(bound.error(), ErrLocalProxyNode())) return {};
  // 3.
  (void)CloseProxyGate(s, bound.error().message());
  // 4.
  if (IdentityOf(path) != first) return {};
  // Reached only if the file is still the one inspected. A failed stop returns here, so the file
  // stays and lost is not called.
  if (base::Error e = Ops().stop(dir)) return e;
  // The file may have been replaced during the stop, and a new one must stay. One that is already
  // gone counts as removed.
  if (IdentityOf(path) == first) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return base::PathErr("remove", path, errno);
  }
  // Runs after each successful stop, even when the file was replaced and therefore kept.
  if (lost) lost();
  return {};
}

}  // namespace tolv::network::proxy
