// log-relay controller: the shared relay with `serve` (and the managed
// configuration, when given) as the child.
#include <string>
#include <utility>
#include <vector>

#include "cmd/tolv-client/cli.h"
#include "cmd/tolv-client/commands.h"
#include "internal/foundation/cmdline/relay.h"

namespace tolv::client {

base::Error Relay(const Env& env, const RelayOptions& opts) {
  cmdline::RelayChild child;
  child.exe = opts.exe;
  child.args = {"serve"};
  if (!opts.managed_config.empty()) {
    auto abs = AbsPath(opts.managed_config);
    if (!abs) return abs.error();
    child.args.push_back("--managed-config");
    child.args.push_back(std::move(*abs));
  }
  child.on_started = opts.on_started;
  return cmdline::Relay(env.config_path, child);
}

}  // namespace tolv::client
