// The workbench service record. One Server per process, made by Serve; every
// route handler is one of its operations. Feature areas keep their state in
// their own structs below; the fields that later areas need are added as
// those areas arrive.
//
// Lock order: op, then mu, then embed_origins_mu_. Never write to a socket
// while holding mu.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/sync.h"
#include "internal/hosts/controller/protocol.h"
#include "internal/guest/environment/preferences.h"
#include "internal/guest/environment/runtime.h"
#include "internal/foundation/jobs/manager.h"
#include "internal/foundation/jobs/runner.h"
#include "internal/foundation/json/codec.h"
#include "internal/hosts/remote/manager.h"
#include "internal/sharing/folders/client_mounts.h"
#include "internal/foundation/serviceapi/service.h"
#include "internal/foundation/web/http.h"

namespace tolv::web {
class ServeMux;
}

namespace tolv::hosts::remote {
class Gateway;
}

namespace tolv::eventlog {
class Store;
}

namespace tolv::hosts::desktopentry {
class Owners;
}

namespace tolv::keepawake {
class agentAwakeController;  // internal/foundation/keepawake/controller.h
}
namespace tolv::network::netsettings {
class Network;    // internal/network/netsettings/netsettings.h
class GateState;  // internal/network/netsettings/gate_state.h
}
namespace tolv::network::gate {
class Gate;  // internal/network/gate/gate.h
}
namespace tolv::network::safety {
class Safety;  // internal/network/safety/safety.h
}
namespace tolv::network::proxy {
class Core;  // internal/network/proxy/core.h
}
namespace tolv::files::projects {
class Projects;  // internal/files/projects/projects.h
}
namespace tolv::browser::phone {
class Phone;  // internal/browser/phone/phone.h
}
namespace tolv::tools::plugins {
class Plugins;  // internal/tools/plugins/plugins.h
}
namespace tolv::tools::approvals {
class Approvals;  // internal/tools/approvals/approvals.h
}
namespace tolv::tools::hosttools {
class HostTools;  // internal/tools/hosttools/hosttools.h
}
namespace tolv::agents::codex {
class CodexDesktop;  // internal/agents/codex/codex.h
}
namespace tolv::browser::browser {
class Control;  // internal/browser/browser/control.h
}
namespace tolv::agents::terminals {
class Terminals;  // internal/agents/terminals/terminals.h
}
namespace tolv::accounts::workbenchaccount {
class Account;  // internal/accounts/workbenchaccount/service_account.h
}  // namespace tolv::accounts::workbenchaccount

namespace tolv::service::workbench {

class AreaService;  // internal/service/workbench/service.h
struct GuardHooks;  // internal/service/workbench/guard.h
struct Neighbours;  // internal/service/workbench/neighbours.h
using accounts::workbenchaccount::Account;

// "后台正在更新，请重新打开 Tolv。": the service is closing (503).
const base::Error& ErrServiceClosing();

// Launch ticket scopes.
enum class TicketScope { Plain = 0, RemoteDesktop = 1, TrustedView = 2 };

// One-time launch tickets, valid 60 s, held in memory only.
class SessionTickets {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;

  // A new ticket of the scope.
  std::string Issue(TicketScope scope);
  // The ticket's scope and true when it was issued and has not expired; the
  // ticket is gone afterwards in every case.
  std::pair<TicketScope, bool> Redeem(const std::string& ticket);
  // Replaces the clock (tests).
  void SetNow(Now now);

 private:
  struct Ticket {
    std::chrono::system_clock::time_point expires;
    TicketScope scope;
  };
  std::chrono::system_clock::time_point NowLocked() const;

  std::mutex mu_;
  std::map<std::string, Ticket> issued_;
  Now now_;
};

// A rate limit on log lines caused by outside input: each key (a status and
// route pattern, say) may write `budget` lines per window; the lines beyond
// are counted, and once the window is over one line says how many were left
// out. The window of a key starts with its first line.
class LogLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr int kBudget = 20;
  static constexpr std::chrono::minutes kWindow{1};

  struct Line {
    std::string level;
    std::string message;
    bool summary = false;  // a count of lines left out
  };

  // now: the clock; empty for the steady clock.
  explicit LogLimiter(Clock now = {}, int budget = kBudget,
                      std::chrono::nanoseconds window = kWindow);

  // One event of key: returns the lines to write now, in order: the
  // summaries of windows that have ended with lines left out ("<first line
  // left out> (N similar suppressed in the last minute)"), then this
  // message while its key's budget lasts.
  std::vector<Line> Admit(std::string_view key, std::string_view level, std::string_view message);
  // The summaries of every window with lines left out, ended or not (at
  // shutdown); the counts start again.
  std::vector<Line> TakeSummaries();
  void SetClock(Clock now);

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    int written = 0;
    int64_t suppressed = 0;
    std::string level;
    std::string first_suppressed;  // first line of the first message left out
  };
  static Line Summary(const Window& w);
  // Summaries of ended windows; the ended windows are dropped.
  void RollOverLocked(std::chrono::steady_clock::time_point now, std::vector<Line>* out);

  std::mutex mu_;
  Clock now_;
  const int budget_;
  const std::chrono::nanoseconds window_;
  std::unordered_map<std::string, Window> windows_;
  // No window ends before this; the map is swept only then.
  std::chrono::steady_clock::time_point next_end_ = std::chrono::steady_clock::time_point::max();
};

// What Serve was asked to run.
struct ServeOptions {
  std::string config_path;    // absolute path of the configuration file
  bool client_only = true;    // the client's command line always sets it
  std::string desktop_entry;  // empty: not a desktop entry
  bool managed = false;       // started for a managed connection (--managed-config)
  // Opens remote connections; empty for this build's default, which cannot
  // reach a host yet and fails every attempt.
  hosts::remote::ConnectFunc connect;
  // The subsystems around the core of a full-mode service; null for this
  // build's absent forms (see neighbours.h). A client-only service takes
  // its approvals from them (the web window's questions of a remote
  // workbench); the desktop entry's takes none.
  std::shared_ptr<const Neighbours> neighbours;
  // The areas that install themselves, in the order their routes are
  // registered (the programs give internal/service/assembly's list).
  std::vector<serviceapi::Install> installs;
};

class Server {
 public:
  Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // ---- Fixed at start-up (read without locks afterwards) ----------------
  std::string profile;      // the configuration directory
  std::string config_path;  // the configuration file's absolute path
  std::string exe;          // this program's executable
  std::string origin;       // "http://localhost:%d" or "http://127.0.0.1:%d"
  int port = 0;
  std::string token;    // controller token, published only in control.json
  std::string session;  // the session cookie value
  bool client_only = false;
  bool desktop_entry = false;
  bool managed_origin = false;
  std::string app_update_config_path;
  hosts::controller::ControllerIdentity identity;
  // The instance id of a full service (remote-instance.json); empty in a
  // client-only service, which publishes no remote manifest.
  std::string instance_id;

  // ---- Embedding origins ------------------------------------------------
  void SetEmbedOrigins(std::vector<std::string> origins);

  // The guard's view of the service origin and the security headers of every
  // reply that passes its host check. They change only with the origin and
  // the embedding origins, so they are built once for each and kept (a
  // reference stays valid for the Server's life).
  struct SecurityHeaders {
    std::string origin;      // the service origin they were built for
    bool origin_ok = false;  // whether it parses
    std::string host;        // its host and port
    web::Header header;      // the fields, in the order the guard sets them
  };
  const SecurityHeaders& CurrentSecurityHeaders();
  std::vector<std::string> AllowedEmbedOrigins() const;
  bool HasEmbedOrigins() const;

  // ---- Sessions (launch tickets and cookies) ------------------------------
  SessionTickets tickets;
  // "tolv_session_<port>".
  std::string CookieName() const;
  struct SameSite {
    std::string mode;  // "Strict", "Lax" or "None"
    bool secure = false;
  };
  // The one form of the cookies that /api/session sets: SameSite=Strict
  // while no page may embed the workbench, SameSite=Lax once one may;
  // never Secure.
  SameSite SessionCookieSameSite() const;

  // ---- Lifetime and activities ------------------------------------------
  base::Context LifetimeContext();
  std::pair<base::Context, base::CancelFunc> ControlContext();  // lifetime + 5 s
  std::pair<base::Context, base::CancelFunc> AttachContext();   // lifetime + 15 s
  using Activity = serviceapi::Activity;
  // ErrServiceClosing() once closing has begun.
  base::Result<Activity> BeginActivity(const base::Context& parent);
  // Marks the service closing and ends the lifetime context. Idempotent.
  void BeginClose();
  bool Closing() const;
  bool ClosingLocked() const { return closing_; }  // with mu held
  // Waits until every activity has ended.
  void WaitActivities();
  // Whether no activity runs at this moment.
  bool ActivitiesIdle() const;

  // The shutdown operation of Serve: runs once, returns when the HTTP
  // server has stopped. Empty until start-up has made it.
  std::function<void()> shutdown;
  // Marks the service closing without ending the lifetime yet (a hand-over
  // answers before the shutdown runs); false when it already was closing.
  bool MarkClosing();
  bool MarkClosingLocked();  // the same with mu held
  // Clears the closing mark again (a hand-over that could not go on).
  void ClearClosing();
  // Runs the shutdown operation on a task of its own (callers that must not
  // wait for it); Serve joins these tasks before it returns.
  void StartShutdown();
  void JoinShutdownTasks();

  // ---- Locks ----------------------------------------------------------------
  std::mutex op;          // serialises environment operations and hand-over
  mutable std::mutex mu;  // the general lock

  // The HTTP layer's own events (failed replies, the limiter's summaries),
  // limited per key by http_log_limiter, go to the event store of the
  // configuration directory's "logs" folder: one store, opened at the first
  // event. They are written on a thread of their own, so no reply waits for
  // the store. Nothing is written while the profile is empty.
  LogLimiter http_log_limiter;
  void LogHTTPEvent(std::string level, std::string message);
  // Waits until the events logged so far are written.
  void FlushHTTPEvents();

  // ---- Environment ----------------------------------------------------------
  // The environment is up and its guest credentials are known. Guarded by
  // mu. Stays false until the environment runtime exists.
  bool ready = false;
  // The guest's credentials; guarded by mu, cleared with ready.
  guest::environment::GuestCredentials credentials;
  // The workbench.json record; guarded by mu. Start-up sets the defaults.
  guest::environment::Preferences preferences;
  // The storage recovery failure ("" when none) and whether the deleted
  // storage was found missing; guarded by mu.
  std::string storage_recovery_error;
  bool deleted_storage_missing = false;
  // The client folder shares mounted in the guest and the project open
  // from one; guarded by mu (its operations take it themselves).
  sharing::folders::ClientMounts client_mounts{mu};

  // ---- Neighbours (full mode) ----------------------------------------------------
  // The subsystems around the core. Never null once Serve has set it up (the
  // absent forms apply where a subsystem is missing); fixed afterwards.
  std::shared_ptr<const Neighbours> neighbours;
  // The neighbours, or the absent set.
  const Neighbours& Neighbourhood() const;
  // The environment runtime: the neighbours' runtime, or the absent one.
  guest::environment::Runtime& Runtime() const;
  // The network's areas: the neighbours' ones, or their absent forms.
  network::netsettings::Network& Network() const;
  network::gate::Gate& Gate() const;
  network::safety::Safety& Safety() const;
  network::proxy::Core& ProxyCore() const;
  // The feature areas: the neighbours' ones, or their absent forms.
  agents::terminals::Terminals& Terminals() const;
  files::projects::Projects& Projects() const;
  tolv::browser::browser::Control& BrowserControl() const;
  agents::codex::CodexDesktop& CodexDesktop() const;
  tools::hosttools::HostTools& HostTools() const;
  tools::approvals::Approvals& Approvals() const;
  tools::plugins::Plugins& Plugins() const;
  tolv::browser::phone::Phone& Phone() const;
  // The service as the environment runtime sees it.
  guest::environment::Host& RuntimeHost() { return *runtime_host_; }
  // The network state when the neighbours ask for it (StartNetworkState,
  // fullmode.h); also in the registry.
  std::shared_ptr<network::netsettings::GateState> network_state;

  // Records a storage recovery failure: its text, the environment not
  // ready, and the log line.
  void FailStorageRecovery(const base::Error& err);
  // Clears the recorded failure after a successful recovery.
  void ClearStorageRecovery();
  // Under mu: deleted_storage_missing becomes whether the location error is
  // the deleted storage's (no error clears it).
  void NoteDeletedStorage(const base::Error& location_error);
  // (pending, failure text): a failed recovery, or the runtime's own state.
  std::pair<bool, std::string> StorageRecoveryStatus();
  // Empty while no storage recovery is pending, else
  // "环境存储待恢复，请在设置中恢复后继续。" and the pending detail.
  base::Error RequireStorageReady();

  // ---- Jobs --------------------------------------------------------------------------
  // The one job slot and the service's rules around it. Made with the
  // Server; the job manager is closed by CloseBackground.
  jobs::Manager& Jobs() { return *job_manager_; }
  jobs::Runner& JobRunner() { return *job_runner_; }

  // ---- Monitors and the full close ------------------------------------------------
  // Starts the seven monitors once, on the neighbours' passes and clock;
  // does nothing once closing has begun.
  void StartMonitors();
  // BeginClose, then close the job manager, then wait for the monitors.
  void CloseBackground();
  // Joins the monitor tasks (they end with the lifetime context).
  void WaitMonitors();
  // The full close, run once in its fixed order; later calls give the first
  // call's error.
  base::Error CloseService();
  // Set once control.json has been written by this service; the full close
  // removes the file only then. Guarded by mu.
  bool control_published = false;

  // Advanced by the guard for every state-changing request.
  std::atomic<uint64_t> conversation_generation{0};
  // Advanced after every successful save of claude-accounts.json, so that
  // open pages reload accounts and desktops; GET /api/status reports it.
  std::atomic<uint64_t> desktop_catalog_revision{0};

  // ---- Keep-awake -----------------------------------------------------------------
  // The keep-awake controller its area provided in the registry (null
  // before the installs): the runtime's load and stop go to it.
  std::shared_ptr<keepawake::agentAwakeController> AgentAwake();

  // What the guard asks of the account, storage, plugin and phone
  // subsystems; null (or an empty member) means the subsystem is absent.
  // Set at start-up, before the HTTP server serves.
  std::shared_ptr<GuardHooks> guard_hooks;

  // ---- Areas that install themselves -----------------------------------------
  // Their installs, run once when the route table is built, in this order.
  // Set before the table is built.
  std::vector<serviceapi::Install> installs;
  // The service as the areas see it, for a part of an area that the core
  // still builds itself; the same object the installs are given (its facts
  // as of the route table's building, or of this first call before it).
  serviceapi::Service AreaView();

 private:
  // What the installs were given. The objects of the areas refer to it and
  // to the registry, and the route table's handlers and the registry hold
  // them: so it is declared before both (and goes after them), and the
  // registry before the route table.
  std::unique_ptr<AreaService> area_service_;
  std::once_flag area_service_once_;

 public:
  // The interfaces areas declare for their neighbours. Whoever starts the
  // service may provide some before the installs run.
  serviceapi::Registry registry;
  // What the installs added to the schedule, by name: the monitors that
  // MonitorSpecs puts at their places and the close steps that CloseService
  // runs at theirs (monitors.h). Filled while the installs run, read after;
  // after the area service, which their work refers to.
  std::map<std::string, serviceapi::Monitor, std::less<>> added_monitors;
  std::map<std::string, serviceapi::CloseFunc, std::less<>> added_close_steps;
  // The steps after the passes of monitors, by monitor name, and the steps
  // of the environment's attach (these guarded by mu).
  std::map<std::string, std::vector<serviceapi::MonitorPassFunc>, std::less<>> added_after_passes;
  std::vector<serviceapi::StepFunc> added_ready_steps;

  // ---- HTTP -------------------------------------------------------------------
  // Builds the route table once and returns the request guard around it.
  web::HandlerFunc Handler();
  // Builds the route table once (Handler does it too) and gives the
  // registration failure, a programming error that start-up reports.
  base::Error BuildRoutes();
  // The route table alone, without the guard (built once, like Handler).
  web::HandlerFunc Routes();
  // The route patterns listed by GET /api/agent/routes, in registration order.
  std::vector<std::string> RoutePatterns() const;
  // The route list as GET /api/agent/routes answers it: the patterns sorted,
  // as a JSON array, encoded once when the table is built.
  const std::string& RouteListJSON() const { return route_list_json_; }

  // The remote gateway (client routes, forwarding to the selected host, the
  // managed connection). Set at start-up before the HTTP server serves.
  std::shared_ptr<hosts::remote::Gateway> remote;

  // The processes that own a desktop entry; null in other services. Set at
  // start-up before the HTTP server serves.
  std::shared_ptr<hosts::desktopentry::Owners> desktop_owners;

  // The remote gateway's branch of the guard: true when it answered.
  // Without a gateway, a client-only service answers the client routes 503
  // and every API request that would go to a host 409 "请先连接远程主机".
  bool RouteRemote(web::ResponseWriter& w, web::Request& r);

 private:
  mutable std::shared_mutex embed_origins_mu_;
  std::vector<std::string> embed_origins_;
  // The current security headers; null until built and after the embedding
  // origins change. They point into security_versions_, which only grows
  // (guarded by embed_origins_mu_), so a reader needs no lock.
  std::atomic<const SecurityHeaders*> security_headers_{nullptr};
  std::vector<std::unique_ptr<const SecurityHeaders>> security_versions_;

  // Guarded by mu.
  base::Context life_ctx_;
  base::CancelFunc life_cancel_;
  bool have_life_ = false;
  bool closing_ = false;
  base::WaitGroup activities_;

  // The monitor tasks, joined by CloseBackground (and when destroyed).
  bool monitors_started_ = false;  // guarded by mu
  std::mutex monitors_mu_;
  std::vector<std::jthread> monitors_;
  // The full close.
  std::once_flag close_once_;
  base::Error close_err_;

  std::shared_ptr<jobs::Service> job_service_;       // the Server as the runner sees it
  std::shared_ptr<guest::environment::Host> runtime_host_;  // the Server as the runtime sees it
  std::unique_ptr<jobs::Manager> job_manager_;
  std::unique_ptr<jobs::Runner> job_runner_;

  std::mutex shutdown_tasks_mu_;
  std::vector<std::jthread> shutdown_tasks_;  // joined when destroyed, too

  std::unique_ptr<web::ServeMux> mux_;
  std::vector<std::string> patterns_;
  std::string route_list_json_;

  base::Context LifetimeContextLocked();
  std::once_flag routes_once_;
  base::Error routes_err_;  // set once by BuildRoutes

  base::Error RegisterRoutes();  // fills mux_ and patterns_

  // The queue of LogHTTPEvent. Lock order: after mu.
  struct QueuedEvent {
    std::string level;
    std::string message;
  };
  void WriteHTTPEvents();  // the writer thread
  std::mutex events_mu_;
  std::condition_variable events_cv_;
  std::deque<QueuedEvent> events_;                    // guarded by events_mu_
  uint64_t events_queued_ = 0;                        // guarded by events_mu_
  uint64_t events_written_ = 0;                       // guarded by events_mu_
  bool events_stop_ = false;                          // guarded by events_mu_
  std::unique_ptr<eventlog::Store> events_store_;     // the writer thread's only
  std::thread events_writer_;  // started by the first event; joined when destroyed
};

}  // namespace tolv::service::workbench
