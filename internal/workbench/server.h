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
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/json/codec.h"
#include "internal/web/http.h"

namespace tolv::web {
class ServeMux;
}
namespace tolv::appupdate {
struct Options;
}

namespace tolv::workbench {

struct GuardHooks;         // internal/workbench/guard.h
class NotificationHub;     // internal/workbench/notifications.h

// "后台正在更新，请重新打开 Tolv。": the service is closing (503).
const base::Error& ErrServiceClosing();

// The identity of a running service, compared by launchers before they reuse
// or replace it.
struct ControllerIdentity {
  std::string version;
  std::string build;  // SHA-256 of the executable, 64 lower-case hex digits
  int protocol = 0;   // 1; 0 in records of services that predate identities
  int64_t pid = 0;
};

constexpr auto JsonFields(const ControllerIdentity*) {
  return json::Fields(json::Field("version", &ControllerIdentity::version),
                      json::Field("build", &ControllerIdentity::build),
                      json::Field("protocol", &ControllerIdentity::protocol),
                      json::Field("pid", &ControllerIdentity::pid));
}

inline constexpr int kControlProtocol = 1;

// This process's identity; fails when the build digest cannot be computed.
base::Result<ControllerIdentity> CurrentController();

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

// The event budget of the page's diagnostic reports: a fixed window.
class EventBudget {
 public:
  bool Admit(int limit, std::chrono::nanoseconds window, std::chrono::system_clock::time_point now);

 private:
  std::mutex mu_;
  std::chrono::system_clock::time_point started_{};
  int count_ = 0;
};

// What Serve was asked to run.
struct ServeOptions {
  std::string config_path;    // absolute path of the configuration file
  bool client_only = true;    // the client's command line always sets it
  std::string desktop_entry;  // empty: not a desktop entry
  bool managed = false;       // started for a managed connection (--managed-config)
};

class Server {
 public:
  Server() = default;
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
  ControllerIdentity identity;

  // ---- Embedding origins ------------------------------------------------
  void SetEmbedOrigins(std::vector<std::string> origins);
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
  SameSite SessionCookieSameSite(const web::Request& r) const;

  // ---- Lifetime and activities ------------------------------------------
  base::Context LifetimeContext();
  std::pair<base::Context, base::CancelFunc> ControlContext();  // lifetime + 5 s
  std::pair<base::Context, base::CancelFunc> AttachContext();   // lifetime + 15 s
  struct Activity {
    base::Context ctx;
    std::function<void()> end;  // call exactly once
  };
  // ErrServiceClosing() once closing has begun.
  base::Result<Activity> BeginActivity(const base::Context& parent);
  // Marks the service closing and ends the lifetime context. Idempotent.
  void BeginClose();
  bool Closing() const;
  // Waits until every activity has ended.
  void WaitActivities();

  // The shutdown operation of Serve: runs once, returns when the HTTP
  // server has stopped. Empty until start-up has made it.
  std::function<void()> shutdown;
  // Marks the service closing without ending the lifetime yet (a hand-over
  // answers before the shutdown runs); false when it already was closing.
  bool MarkClosing();
  // Runs the shutdown operation on a task of its own (callers that must not
  // wait for it); Serve joins these tasks before it returns.
  void StartShutdown();
  void JoinShutdownTasks();

  // ---- Locks ----------------------------------------------------------------
  std::mutex op;          // serialises environment operations and hand-over
  mutable std::mutex mu;  // the general lock

  // ---- Diagnostics ----------------------------------------------------------
  std::mutex diagnostic_mu;  // one export at a time; only ever tried
  EventBudget diagnostic_reports;

  // ---- Environment ----------------------------------------------------------
  // The environment is up and its guest credentials are known. Guarded by
  // mu. Stays false until the environment runtime exists.
  bool ready = false;

  // Advanced by the guard for every state-changing request.
  std::atomic<uint64_t> conversation_generation{0};
  // What the guard asks of the account, storage, plugin and phone
  // subsystems; null (or an empty member) means the subsystem is absent.
  // Set at start-up, before the HTTP server serves.
  std::shared_ptr<GuardHooks> guard_hooks;

  // ---- Notifications ------------------------------------------------------------
  // The hub of notification events; made on first use by Notifications()
  // (under mu) and kept for the service's life.
  std::shared_ptr<NotificationHub> notifications;

  // ---- Update check ---------------------------------------------------------------
  // The release source and time limits of POST /api/client/about; null for
  // the ones built in. Set before the HTTP server serves (tests point the
  // check at a local source here).
  std::shared_ptr<const appupdate::Options> update_check;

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

  // The remote gateway's branch of the guard: true when it answered. Until
  // remote hosts exist, a client-only service answers every API request that
  // would go to a host with 409 "请先连接远程主机".
  bool RouteRemote(web::ResponseWriter& w, web::Request& r);

 private:
  mutable std::shared_mutex embed_origins_mu_;
  std::vector<std::string> embed_origins_;

  // Guarded by mu.
  base::Context life_ctx_;
  base::CancelFunc life_cancel_;
  bool have_life_ = false;
  bool closing_ = false;
  base::WaitGroup activities_;

  std::mutex shutdown_tasks_mu_;
  std::vector<std::jthread> shutdown_tasks_;  // joined when destroyed, too

  std::unique_ptr<web::ServeMux> mux_;
  std::vector<std::string> patterns_;
  std::string route_list_json_;

  base::Context LifetimeContextLocked();
  std::once_flag routes_once_;
  base::Error routes_err_;  // set once by BuildRoutes

  base::Error RegisterRoutes();  // fills mux_ and patterns_
};

}  // namespace tolv::workbench
