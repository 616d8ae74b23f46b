/*
 * Carries out a change of the proxy route: validates the new store, closes the gate, stops the old
 * core, writes store and configuration, starts the new core and has the safety check run again. Up
 * to the core's start a failure puts both files back; after it the new settings stay and errors
 * are reworded by LateFailure. EnsureAppliedBeforeStart uses the same path to renew a route whose
 * interface, DNS or core no longer fits.
 */
#include "internal/network/proxy/apply.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/guest/environment/exit_location.h"
#include "internal/foundation/json/codec.h"
#include "internal/network/netconfig/netconfig.h"
#include "internal/network/proxy/binding.h"
#include "internal/network/proxy/control_api.h"
#include "internal/network/proxy/ops.h"
#include "internal/network/proxy/preflight.h"
#include "internal/foundation/usererror/usererror.h"

namespace tolv::network::proxy {

namespace {

constexpr std::string_view kPortFailure = "无法为内置代理分配独立端口：";
constexpr std::string_view kLateOperation = "恢复联网";
constexpr std::string_view kLateAdvice = "请重新检测；仍失败时导出诊断包。";

// What a file holds before an apply: its bytes, or that there is no such
// file; neither when it cannot be read.
struct FileBefore {
  bool absent = false;
  std::optional<std::string> bytes;
};

FileBefore FileBytes(const std::string& path) {
  // O_NOFOLLOW makes the open fail on a symbolic link. That is not ENOENT, so the file counts as
  // unreadable, not as absent, and a rollback will not delete it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return FileBefore{errno == ENOENT, std::nullopt};
  std::string out;
  char buf[16384];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // A failed read discards what was already read, so a rollback cannot write back a truncated
  // file.
  if (n < 0) return {};
  return FileBefore{false, std::move(out)};
}

// Releases a port reservation on every way out.
struct ReservationGuard {
  std::function<void()> release;
  void Release() {
    // The function is emptied before it is called, so an early Release followed by the destructor
    // releases the port once.
    if (release) std::exchange(release, nullptr)();
  }
  ~ReservationGuard() { Release(); }
};

// A failure after the core runs: a cancellation stays as it is; any other
// becomes the user failure of the network's recovery.
base::Error LateFailure(const base::Context& ctx, const base::Error& err) {
  // Success passes through as an empty error, which lets callers wrap the result of a last step
  // directly.
  if (!err) return {};
  if (base::Is(err, base::ErrCanceled()) || (ctx.done() && base::Is(err, ctx.err()))) return err;
  base::Error shown = usererror::Display(kLateOperation, err, kLateAdvice);
  return base::WithCause(std::string(kApplyLateFailure) + shown.message(), shown);
}

}  // namespace

base::Error CloseProxyGate(Service& s, std::string_view reason) {
  // With no VM running there is no guest access to revoke, and that counts as success.
  if (!s.VMRunning()) return {};
  return s.RevokeNetworkNow(reason);
}

base::Error ApplyProxy(Service& s, std::optional<uint64_t> pause_version, bool switching, Store next,
                       const guest::environment::Config& config) {
  const std::string dir = s.ConfigDir();
  const base::Context ctx = s.Operation();
  // 1. The previous store, and the bytes both files hold now.
  base::Result<Store> previous = Load(dir);
  if (!previous) return previous.error();
  const FileBefore previous_store = FileBytes(StorePath(dir));
  const FileBefore previous_config = FileBytes(s.ConfigPath());
  // 2.
  const bool vm_was_running = s.VMRunning();
  // Has to be worked out before next gets its new revision below; after that it would always be
  // false.
  const bool never_applied = next.auto_port && next.revision.empty();
  // 3.
  s.SetMessage(kApplyValidating);
  // Filled in before validation, so the DNS settings that are validated are also the ones saved.
  next.guest_dns = netconfig::DNSEndpoints(config);
  next.bootstrap_dns = netconfig::BootstrapEndpoints(config);
  if (base::Error e = Ops().validate(ctx, dir, next)) return e;
  // 4.
  const bool restart_environment =
      vm_was_running && (never_applied || config.proxy_url != Endpoint(next));
  // 5.
  if (base::Error e = CloseProxyGate(s, kApplyGateReason)) return e;
  // 6.
  if (restart_environment) {
    // Neither file has been written yet, so a failure can return without a rollback.
    if (base::Error e = s.StopEnvironment(ctx)) return e;
  }
  // 7.
  s.SetMessage(kApplyApplying);
  // The old core is stopped before a port is reserved, because it may still be listening on the
  // very port that is asked for.
  if (base::Error e = Ops().stop(dir)) return e;
  // 8.
  ReservationGuard reservation;
  if (next.auto_port && (never_applied || !vm_was_running)) {
    // A first apply passes 0, so the stored number is not asked for; a later one asks for the port
    // it already has. When the VM was running on an applied store this block is skipped and the
    // port stays the same.
    base::Result<PortReservation> r = ReserveMixedPort(never_applied ? 0 : static_cast<int>(next.port));
    if (!r) return base::WithCause(std::string(kPortFailure) + r.error().message(), r.error());
    reservation.release = r->release;
    next.port = r->port;
  }
  // 9-14: undone on failure.
  // A file that did not exist goes again: the store Load made up for a
  // missing file (a fresh auth) is no previous state.
  auto roll_back = [&](base::Error err) {
    // Restores the files and hands err back, so a step can fail with one return statement. Exact
    // bytes are preferred; the re-encoded store or configuration is used only if the file could
    // not be read at the start.
    if (previous_store.absent) {
      (void)::unlink(StorePath(dir).c_str());
    } else if (previous_store.bytes) {
      (void)Write(StorePath(dir), *previous_store.bytes);
    } else {
      (void)Save(*previous, dir);
    }
    if (previous_config.absent) {
      (void)::unlink(s.ConfigPath().c_str());
    } else if (previous_config.bytes) {
      (void)s.WritePrivate(s.ConfigPath(), *previous_config.bytes);
    } else if (auto text = json::EncodeIndented(config)) {
      (void)s.WritePrivate(s.ConfigPath(), *text + "\n");
    }
    return err;
  };
  // 10.
  next.revision = Token();
  // 11.
  guest::environment::ExitPolicy policy = config.exit_policy;
  // The selector, if one is set, sees next with its final port and revision; without one the
  // configured policy is kept.
  if (ExitPolicySelector()) policy = ExitPolicySelector()(next, switching, *previous, config.exit_policy);
  // 12.
  if (base::Error e = Save(next, dir)) return roll_back(e);
  // 13.
  guest::environment::Config written = config;
  // Endpoint is taken only now, after the port may have changed. This url and the revision are
  // what CheckApplied later compares with the store, so both files must come from the same next.
  written.proxy_url = Endpoint(next);
  written.proxy_revision = next.revision;
  written.exit_policy = policy;
  base::Result<std::string> text = json::EncodeIndented(written);
  if (!text) return roll_back(text.error());
  if (base::Error e = s.WritePrivate(s.ConfigPath(), *text + "\n")) return roll_back(e);
  // 14.
  reservation.Release();
  // The reservation is given up just before this call: it kept the port for the new core, which
  // could not bind it while it was still held.
  if (base::Error e = Ops().start(ctx, dir, next)) return roll_back(e);
  // 15. The new core runs: nothing below is undone.
  s.SettingsSaved();
  // 16.
  if (pause_version) {
    // Without a version this is skipped, and a pause that the user set is left alone.
    if (base::Error e = s.ResumeNetworkIntentAt(*pause_version)) return LateFailure(ctx, e);
  }
  // 17.
  const bool paused = s.ResetAfterCoreStart();
  // 18.
  if (s.VMRunning()) {
    // The VM is asked again here instead of using vm_was_running: if it was stopped above, control
    // goes on to the restart below.
    base::Result<gate::GateClient> client = s.GateClient();
    if (!client) return LateFailure(ctx, client.error());
    base::Result<gate::GateStatus> status = client->SyncProxyRevision(ctx);
    if (!status) return LateFailure(ctx, status.error());
    s.PublishGate(*status);
    // A paused network stays closed, so no safety check is started.
    if (paused) return {};
    s.SetMessage(kApplyRechecking);
    return LateFailure(ctx, s.RunSafetyCheck(ctx));
  }
  // 19.
  if (restart_environment) return LateFailure(ctx, s.StartEnvironmentDisk(ctx));
  // Reached when the VM is not running and this apply did not stop it; the new route is used at
  // the next start.
  s.SetMessage(kApplyStartLater);
  return {};
}

bool ProxyDNSOutdated(const Store& store, const guest::environment::Config& config) {
  // The qualified name calls the comparison in guest::environment; without it the call would look
  // in this namespace first.
  return guest::environment::ProxyDNSOutdated(CoreDNS(store), NodeResolvers(store),
                                       netconfig::DNSEndpoints(config),
                                       netconfig::BootstrapEndpoints(config), {}, {});
}

base::Error EnsureAppliedBeforeStart(Service& s, const base::Context& ctx,
                                     const std::string& config_dir,
                                     const guest::environment::Config& config) {
  base::Result<Store> store = Load(config_dir);
  if (!store) return store.error();
  // A store that does not match the configuration is refused, not applied silently. Only a route
  // that was already applied is renewed below.
  if (store->selected.empty() || config.proxy_url != Endpoint(*store) ||
      config.proxy_revision != store->revision)
    return base::Error::New(std::string(kStartNotAppliedText));
  base::Result<std::string> iface = Ops().physical_interface(ctx);
  if (!iface) {
    (void)CloseProxyGate(s, iface.error().message());
    return iface.error();
  }
  // All three must hold to skip the apply: the core's configuration is bound to the current
  // interface, the DNS settings are unchanged and the core is running.
  if (BindingMatches(RuntimePath(config_dir), *iface) && !ProxyDNSOutdated(*store, config) &&
      RunningStage(ctx, config_dir, *store).empty())
    return {};
  // No pause version and no switch: this renews the same route and must not lift a pause.
  return ApplyProxy(s, std::nullopt, false, *store, config);
}

}  // namespace tolv::network::proxy
