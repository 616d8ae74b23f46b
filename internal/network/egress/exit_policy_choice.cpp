#include "internal/network/egress/exit_policy_choice.h"

#include "internal/foundation/json/codec.h"
#include "internal/network/netconfig/netconfig.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/network/proxy/applied.h"
#include "internal/foundation/records/private.h"

namespace tolv::network::egress {

namespace {

json::Raw PolicyRaw(const guest::environment::ExitPolicy& p) {
  base::Result<std::string> text = json::Encode(p);
  return text ? json::Raw{*text} : json::Raw{};
}

}  // namespace

guest::environment::ExitPolicy SelectProxyExitPolicy(proxy::Store& next, bool switching,
                                              const proxy::Store& previous,
                                              const guest::environment::ExitPolicy& current) {
  // 1. A table of its own.
  std::map<std::string, json::Raw> table = next.exit_policies;
  // 2.
  const bool had_entry = !previous.selected.empty() && previous.exit_policies.count(previous.selected);
  if (had_entry) table[previous.selected] = PolicyRaw(current);
  next.exit_policies = table;
  // 3.
  if (!switching) return current;
  // 4.
  if (next.selected == previous.selected && had_entry) return current;
  guest::environment::ExitPolicy chosen;
  bool found = false;
  if (auto it = next.exit_policies.find(next.selected); it != next.exit_policies.end()) {
    found = !json::DecodeLenient(it->second.text, chosen);
  }
  if (!found) {
    const guest::environment::ExitPolicy normal = current.Normalized();
    chosen = guest::environment::ExitPolicy{};
    chosen.mode = normal.mode;
    chosen.scope = normal.scope;
  }
  if (!next.selected.empty()) next.exit_policies[next.selected] = PolicyRaw(chosen);
  return chosen;
}

base::Error SaveExitPolicyConfig(const std::string& config_path, const std::string& config_dir,
                                 const guest::environment::Config& config, const StoreSave& save_store) {
  base::Result<guest::environment::Config> before = netconfig::Load(config_path);
  if (!before) return before.error();
  base::Result<proxy::Store> store =
      proxy::Applied(config_dir, config.proxy_url, config.proxy_revision);
  if (!store) return store.error();
  store->exit_policies[store->selected] = PolicyRaw(config.exit_policy);
  if (base::Error e = records::WritePrivate(config_path, config)) return e;
  if (base::Error e = save_store(*store, config_dir)) {
    (void)records::WritePrivate(config_path, *before);
    return e;
  }
  return {};
}

}  // namespace tolv::network::egress
