#include "internal/network/proxy/ops.h"

#include <chrono>

#include "internal/network/proxy/apply.h"
#include "internal/network/proxy/applied.h"
#include "internal/network/proxy/binding.h"
#include "internal/network/proxy/control_api.h"
#include "internal/network/proxy/core.h"
#include "internal/network/proxy/core_process.h"
#include "internal/network/proxy/preflight.h"

namespace tolv::network::proxy {

namespace {

base::Context ShortContext(base::CancelFunc& cancel) {
  auto [ctx, c] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  cancel = c;
  return ctx;
}

}  // namespace

CoreOps RealOps() {
  CoreOps o;
  o.validate = Validate;
  o.start = Start;
  o.stop = Stop;
  o.core_path = [] { return CorePath(); };
  o.running = Running;
  o.start_preflight = StartPreflight;
  o.physical_interface = LinuxPhysicalInterface;
  o.interfaces = []() -> base::Result<std::vector<platform::NetLink>> {
    base::CancelFunc cancel;
    base::Context ctx = ShortContext(cancel);
    auto links = platform::ListLinks(ctx);
    cancel();
    return links;
  };
  o.addresses = [](const platform::NetLink& link) -> base::Result<std::vector<std::string>> {
    base::CancelFunc cancel;
    base::Context ctx = ShortContext(cancel);
    auto addrs = platform::ListIPv4Addresses(ctx);
    cancel();
    if (!addrs) return base::Fail(addrs.error());
    std::vector<std::string> out;
    for (const platform::NetLinkAddress& a : *addrs) {
      if (a.index != link.index) continue;
      out.push_back(std::to_string(a.address[0]) + "." + std::to_string(a.address[1]) + "." +
                    std::to_string(a.address[2]) + "." + std::to_string(a.address[3]) + "/" +
                    std::to_string(a.prefix_length));
    }
    return out;
  };
  o.stop_preflight_process = StopPreflightProcess;
  return o;
}

ManagedCore::~ManagedCore() { StopCoreWatchers(); }

base::Error ManagedCore::SweepPreflight(const std::string& profile) {
  return proxy::SweepPreflight(profile);
}

base::Error ManagedCore::StopWindowsCore(const std::string& profile) { return Ops().stop(profile); }

bool ManagedCore::Running(const base::Context& ctx) {
  base::Result<Store> s = Load(config_dir_);
  return s && Ops().running(ctx, config_dir_, *s);
}

base::Error ManagedCore::EnsureApplied(const base::Context& ctx, const guest::environment::Config& config,
                                       Service& service) {
  return EnsureAppliedBeforeStart(service, ctx, config_dir_, config);
}

base::Error AppliedCheck(const std::string& config_dir, const std::string& proxy_url,
                         const std::string& proxy_revision) {
  base::Result<Store> s = Applied(config_dir, proxy_url, proxy_revision);
  return s ? base::Error() : s.error();
}

CoreOps& Ops() {
  static CoreOps ops = RealOps();
  return ops;
}

}  // namespace tolv::network::proxy
