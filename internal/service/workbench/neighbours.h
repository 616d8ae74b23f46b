// The subsystems around the service's core: the environment runtime
// (guest::environment::Runtime), the network's areas, the feature areas that the
// full close tears down, and the workbench account. Each area is one
// pointer to the interface its package declares; a null pointer is that
// interface's absent form, the service without the area, as the absent
// form's comments say.
//
// ServeOptions carries one Neighbours; Serve installs it on the Server, and
// wires the request guard's hooks to the same objects.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/accounts/workbenchaccount/core.h"
#include "internal/accounts/workbenchaccount/guest.h"
#include "internal/accounts/workbenchaccount/service_account.h"
#include "internal/tools/approvals/approvals.h"
#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/browser/browser/control.h"
#include "internal/agents/codex/codex.h"
#include "internal/files/fileopen/guest_files.h"
#include "internal/network/egress/settings.h"
#include "internal/guest/environment/network.h"
#include "internal/guest/environment/runtime.h"
#include "internal/network/gate/gate.h"
#include "internal/tools/hosttools/hosttools.h"
#include "internal/network/netsettings/netsettings.h"
#include "internal/network/netsettings/state_options.h"
#include "internal/service/notifications/notifications.h"
#include "internal/browser/phone/phone.h"
#include "internal/tools/plugins/plugins.h"
#include "internal/files/projects/projects.h"
#include "internal/network/proxy/core.h"
#include "internal/network/safety/host.h"
#include "internal/network/safety/safety.h"
#include "internal/agents/terminals/terminals.h"
#include "internal/foundation/web/http.h"
#include "internal/service/workbench/guard.h"

namespace tolv::service::workbench {

class Server;

// ---- Network ------------------------------------------------------------------

// The network is four areas, each behind the interface it declares: the
// configuration and the settings probes (network::netsettings::Network), the gate and
// the network intent (network::gate::Gate), the safety monitor (network::safety::Safety) and
// the proxy core (network::proxy::Core). The configuration facts, the network state
// and the exit probe's error are the environment's
// (internal/guest/environment/network.h).
using guest::environment::ErrExitProbeServicesBlocked;
using guest::environment::NetworkConfig;
using guest::environment::NetworkStatus;

// ---- Account ---------------------------------------------------------------------

// The workbench account of a full-mode service (internal/accounts/workbenchaccount/service_account.h).
// It is the guard's AccountLock too: Serve installs the same object in the
// guard's hooks.
using accounts::workbenchaccount::Account;

// ---- Monitor clock -----------------------------------------------------------------

// The time source of the monitors: the steady clock and a wait for a
// deadline that also ends with a context. Tests give a manual clock.
class MonitorClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~MonitorClock() = default;
  virtual TimePoint Now() = 0;
  // Waits until the deadline; false when ctx ended first.
  virtual bool WaitUntil(const base::Context& ctx, TimePoint deadline) = 0;
};

// The steady clock; waits block on the context, no polling.
std::shared_ptr<MonitorClock> SteadyMonitorClock();

// ---- The set ----------------------------------------------------------------------

struct Neighbours {
  // Null: guest::environment::AbsentRuntime().
  std::shared_ptr<guest::environment::Runtime> runtime;
  // Null: network::netsettings::AbsentNetwork, network::gate::AbsentGate, network::safety::AbsentSafety and
  // network::proxy::AbsentCore.
  std::shared_ptr<network::netsettings::Network> network;
  std::shared_ptr<network::gate::Gate> gate;
  std::shared_ptr<network::safety::Safety> safety;
  std::shared_ptr<network::proxy::Core> proxy;
  // The service's network state (network::netsettings::GateState, built over the service
  // by the network settings' start, StartNetworkState in fullmode.h): it takes the place of
  // gate and safety and answers the pause and report routes. Unset: none (those routes
  // answer that they are missing).
  using NetworkState = network::netsettings::StateOptions;
  std::optional<NetworkState> network_state;
  // The feature areas; the full close closes them in its fixed order.
  // Null: agents::terminals::AbsentTerminals.
  std::shared_ptr<agents::terminals::Terminals> terminals;
  // The terminals as the notification monitor sees them. Null: none.
  std::shared_ptr<service::notifications::ConversationTerminals> conversation_terminals;
  // Null: the service's own projects (internal/files/projects/area.h) in full
  // mode, files::projects::AbsentProjects in the other kinds.
  std::shared_ptr<files::projects::Projects> projects;
  // The conversation store as project removal asks it. Null:
  // files::projects::AbsentConversations (no conversations, nothing to discover).
  std::shared_ptr<files::projects::Conversations> conversations;
  // Null: files::fileopen::AbsentGuestFiles with the not-built text of the
  // desktop file feature.
  std::shared_ptr<files::fileopen::GuestFiles> guest_files;
  // Null: browser::browser::AbsentControl.
  std::shared_ptr<browser::browser::Control> browser_control;
  // Null: agents::codex::AbsentCodexDesktop.
  std::shared_ptr<agents::codex::CodexDesktop> codex_desktop;
  // Null: tools::hosttools::AbsentHostTools.
  std::shared_ptr<tools::hosttools::HostTools> host_tools;
  // Null: tools::approvals::AbsentApprovals.
  std::shared_ptr<tools::approvals::Approvals> approvals;
  // Null: tools::plugins::AbsentPlugins.
  std::shared_ptr<tools::plugins::Plugins> plugins;
  // Null: browser::phone::AbsentPhone.
  std::shared_ptr<browser::phone::Phone> phone;
  // The account in place of the one of account.json, its token-usage watch
  // and its suspend. Null: accounts::workbenchaccount::AbsentHooks (the real account, no
  // token-usage watch, no suspend of its own).
  std::shared_ptr<accounts::workbenchaccount::Hooks> account;
  // What the account area asks of the environment's guest. Null:
  // accounts::workbenchaccount::AbsentGuest (the account routes get no guest API, guest script
  // or shell login watch, and the browser controller is never ready).
  std::shared_ptr<accounts::workbenchaccount::Guest> account_guest;
  // Null: the steady clock.
  std::shared_ptr<MonitorClock> clock;
  // Gives every monitor without a pass a pass that does nothing (the idle
  // cost bench uses it to measure the specified periods).
  bool all_monitors = false;
  // Extra routes of a test or bench program, as (pattern, handler). They are
  // registered unlisted (GET /api/agent/routes never shows them) and served
  // behind the same request guard as the service's own routes. Empty: none.
  std::vector<std::pair<std::string, web::HandlerFunc>> extra_routes;
  // A test program's hook, run once at the end of the full service's start
  // steps that come before the areas install themselves (its host tools
  // start there, and what it provides is there for the installs). Empty:
  // nothing.
  std::function<void(Server&)> on_full_start;
};

}  // namespace tolv::service::workbench
