#include "internal/service/workbench/guard.h"

#include <any>
#include <cstdlib>
#include <exception>
#include <typeinfo>
#include <utility>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/panic.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/serviceapi/account_epoch.h"
#include "internal/hosts/remote/gateway.h"
#include "internal/service/workbench/sessions.h"

namespace tolv::service::workbench {

namespace {

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool IsSchemeByte(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}


bool IsSessionExempt(std::string_view path) {
  return path == "/api/session" || path == "/api/launch" || path == "/api/handoff";
}

// Paths behind the workbench account lock.
bool IsLockedPath(std::string_view method, std::string_view path) {
  if (!HasPrefix(path, "/api/")) return false;
  if (path == "/api/account" || HasPrefix(path, "/api/account/")) return false;
  if (IsSessionExempt(path) || path == "/api/remote/manifest") return false;
  if (HasPrefix(path, "/api/diagnostics")) return false;
  if (method == "GET" && path == "/api/appearance") return false;
  return true;
}

// Client routes served by this service even while a remote host is selected.
bool IsLocalClientPath(std::string_view path) {
  return path == "/api/client/about" || path == "/api/client/language" ||
         path == "/api/client/notifications" || path == "/api/client/approvals/events" ||
         HasPrefix(path, "/api/client/approvals/");
}

// A desktop entry's remote gateway carries its desktop gateway; phone routes
// that name a connection go through it.
bool HasDesktopGateway(const Server& s) { return s.remote && s.remote->HasDesktop(); }

const GuardHooks& Hooks(const Server& s) {
  static const GuardHooks none;
  return s.guard_hooks ? *s.guard_hooks : none;
}

// Lines of the event log that any request can cause go through the
// limiter, keyed by status and route pattern, so that no stream of requests
// can flood the log and evict what it holds.
void LogFailure(Server& s, const web::Request& r, int status) {
  if (s.profile.empty()) return;
  const std::string status_text = std::to_string(status);
  for (LogLimiter::Line& line :
       s.http_log_limiter.Admit(status_text + " " + r.pattern, "warn",
                                r.method + " " + r.pattern + " returned " + status_text)) {
    s.LogHTTPEvent(std::move(line.level), std::move(line.message));
  }
}

// Faults have a key space of their own: a flood of failed replies never
// hides one. The fault itself is written before the exception goes on, in
// case it ends more than the connection.
void LogPanic(Server& s, const web::Request& r) {
  try {
    for (LogLimiter::Line& line : s.http_log_limiter.Admit(
             "panic " + r.pattern, "error",
             "handler panic: " + base::CurrentPanicValue() + "\n" + base::CurrentStack())) {
      if (line.summary) {
        s.LogHTTPEvent(std::move(line.level), std::move(line.message));
      } else {
        eventlog::Log(line.level, "http", line.message);
      }
    }
  } catch (...) {
  }
}

// The storage gate: whether r may run now.
bool StorageReady(const GuardHooks& hooks, const web::Request& r) {
  if (hooks.storage_recovery_route && hooks.storage_recovery_route(r)) return true;
  return !hooks.require_storage_ready || !hooks.require_storage_ready();
}

// Steps from the activity on: account lock, plumbing, storage gate, change
// counter and the route.
void ServeActivity(Server& s, const web::HandlerFunc& routes, web::ResponseWriter& w,
                   web::Request& r) {
  const GuardHooks& hooks = Hooks(s);

  auto activity = s.BeginActivity(r.ctx);
  if (!activity) {
    web::Error(w, activity.error().message(), 503);
    return;
  }
  base::ScopeExit end_activity([&] { activity->end(); });
  const base::Context request_ctx = r.ctx;
  base::ScopeExit restore_ctx([&] { r.ctx = request_ctx; });
  r.ctx = activity->ctx;

  // Workbench account lock.
  std::function<bool()> stop_epoch_watch;
  std::function<bool()> stop_room_watch;
  base::CancelFunc cancel_epoch_ctx;
  base::ScopeExit end_epoch([&] {
    if (stop_epoch_watch) stop_epoch_watch();
    if (stop_room_watch) stop_room_watch();
    if (cancel_epoch_ctx) cancel_epoch_ctx();
  });
  if (IsLockedPath(r.method, r.path)) {
    const bool trusted_view = HasTrustedView(s, r);
    std::optional<base::Context> room;
    if (hooks.paired_phone_room) room = hooks.paired_phone_room(r);
    const std::shared_ptr<AccountLock> account = hooks.account;
    AccountLock::Access access;
    if (account) access = account->AccessStateFor(trusted_view, room.has_value());
    switch (access.state) {
      case AccountLock::State::DesktopOnly:
        w.header().Set("X-Tolv-Recovery", "desktop-account-mobile-access");
        web::Error(w, account->DesktopOnlyMobileMessage(), 423);
        return;
      case AccountLock::State::Locked: {
        const bool exists = account && account->Exists();
        if (!room && exists && hooks.locked_agent_read && hooks.locked_agent_read(w, r)) return;
        if (!exists) w.header().Set("X-Tolv-Recovery", "account-missing");
        web::Error(w, "Tolv 已锁定，请先登录", 423);
        return;
      }
      case AccountLock::State::Open: {
        base::Context parent = r.ctx;
        if (access.epoch) parent = base::WithValue(parent, AccountEpochKey(), *access.epoch);
        auto [child, cancel] = base::WithCancel(parent);
        cancel_epoch_ctx = cancel;
        if (access.epoch) stop_epoch_watch = base::AfterFunc(*access.epoch, cancel);
        if (room) stop_room_watch = base::AfterFunc(*room, cancel);
        r.ctx = child;
        break;
      }
    }
  }

  // Request plumbing, undone in reverse order.
  std::function<void()> stop_interrupt = InterruptHTTPOnCancel(w, r);
  DiagnosticResponse dw(w);
  auto log_failure = [&] {
    if (dw.status() >= 400 && r.path != "/api/diagnostics/events") LogFailure(s, r, dw.status());
  };
  auto run = [&] {
    // Storage gate.
    const bool recovery_route = hooks.storage_recovery_route && hooks.storage_recovery_route(r);
    if (!recovery_route && hooks.require_storage_ready) {
      if (base::Error err = hooks.require_storage_ready()) {
        web::Error(dw, err.message(), 409);
        return;
      }
    }
    // Change counter, advanced before the route and again after it.
    const bool changes = r.method != "GET" && r.method != "HEAD";
    if (changes) s.conversation_generation.fetch_add(1);
    base::ScopeExit count_after([&] {
      if (changes) s.conversation_generation.fetch_add(1);
    });
    routes(dw, r);
  };
  try {
    run();
  } catch (...) {
    LogPanic(s, r);
    log_failure();
    if (stop_interrupt) stop_interrupt();
    throw;
  }
  log_failure();
  if (stop_interrupt) stop_interrupt();
}

void ServeGuarded(Server& s, const web::HandlerFunc& routes, web::ResponseWriter& w,
                  web::Request& r) {
  const GuardHooks& hooks = Hooks(s);
  const std::string& path = r.path;

  const Server::SecurityHeaders& security = s.CurrentSecurityHeaders();

  // Host check.
  if (!security.origin_ok || r.host != security.host) {
    web::Error(w, "Host refused", 403);
    return;
  }

  // Security headers: a reply header that is still empty (the usual case)
  // takes them whole, in their order; otherwise each replaces its field.
  web::Header& h = w.header();
  if (h.empty()) {
    h = security.header;
  } else {
    for (const web::Header::Field& f : security.header.fields()) h.Set(f.name, f.values.front());
  }

  // Origin check.
  const bool safe_method = r.method == "GET" || r.method == "HEAD";
  const bool upgrade = safe_method && base::AsciiEqualFold(r.header.Get("Upgrade"), "websocket");
  if (!safe_method || upgrade) {
    if (r.header.Get("Origin") != s.origin) {
      web::Error(w, "Origin refused", 403);
      return;
    }
  }

  // The health check: no later step of the guard applies to it but the
  // activity and the storage gate, and it needs no activity, since it only
  // answers from memory. Closing and a storage gate that refuses take the
  // usual way, which answers them.
  if (path == "/healthz" && !upgrade && safe_method && !s.Closing() && StorageReady(hooks, r)) {
    routes(w, r);
    return;
  }

  // Plugin views.
  if (HasPrefix(path, "/plugin-views/")) {
    if (hooks.route_remote_plugin_view && hooks.route_remote_plugin_view(w, r)) return;
    if (hooks.serve_plugin_view) {
      hooks.serve_plugin_view(w, r);
    } else {
      web::NotFound(w);
    }
    return;
  }

  // Local desktop control and desktop owner.
  if (HasPrefix(path, "/api/desktop-local/")) {
    if (!s.desktop_entry && !s.client_only) {
      routes(w, r);
    } else {
      web::NotFound(w);
    }
    return;
  }
  if (path == "/api/desktop-owner") {
    if (s.desktop_entry) {
      routes(w, r);
    } else {
      web::NotFound(w);
    }
    return;
  }

  // Remote manifest.
  if (path == "/api/remote/manifest" && (s.desktop_entry || s.client_only)) {
    web::NotFound(w);
    return;
  }

  // Session check.
  if (HasPrefix(path, "/api/") && !IsSessionExempt(path)) {
    auto cookie = RequestCookie(r, s.CookieName());
    if (!cookie || cookie->empty() || !ConstantTimeEqual(*cookie, s.session)) {
      web::Error(w, "请从 Tolv 应用重新打开工作台", 401);
      return;
    }
  }

  // Client routes that stay local.
  if (IsLocalClientPath(path)) {
    routes(w, r);
    return;
  }

  // Installation record (full mode).
  const bool full_mode = !s.client_only && !s.desktop_entry;
  if (full_mode && HasPrefix(path, "/api/") && hooks.load_installation) {
    if (base::Error err = hooks.load_installation(s.profile)) {
      web::Error(w, "安装记录无法读取，请保留现有数据", 409);
      return;
    }
  }

  // Agent routes that stay local.
  if (HasPrefix(path, "/api/agent/native") || path == "/api/agent/routes") {
    routes(w, r);
    return;
  }

  // Host command line.
  if (path == "/api/host-cli") {
    const std::string proof = r.header.Get("X-Tolv-Local-CLI");
    if (full_mode && !proof.empty() && hooks.host_cli_proof &&
        ConstantTimeEqual(proof, hooks.host_cli_proof(s.token))) {
      ServeActivity(s, routes, w, r);
    } else {
      web::Error(w, "Local CLI authentication required", 403);
    }
    return;
  }

  // Phone routes.
  if (HasPrefix(path, "/api/mobile/")) {
    if (s.desktop_entry && !s.client_only && HasDesktopGateway(s) &&
        !r.header.Get("X-Tolv-Connection").empty()) {
      if (s.RouteRemote(w, r)) return;
    }
    if (s.client_only || s.desktop_entry) {
      web::Error(w, "请连接运行 Tolv 环境的主机", 409);
      return;
    }
    ServeActivity(s, routes, w, r);
    return;
  }

  // Remote gateway.
  if (s.RouteRemote(w, r)) return;

  ServeActivity(s, routes, w, r);
}

}  // namespace

// ---- Pieces ----------------------------------------------------------------

const void* AccountEpochKey() { return serviceapi::AccountEpochKey(); }

std::function<void()> InterruptHTTPOnCancel(web::ResponseWriter& w, web::Request& r) {
  // The watch runs on the cancelling thread; the stop function waits until
  // an interruption in progress is over, so the route never returns while
  // its connection is being ended.
  auto stop = base::AfterFuncJoined(r.ctx, [&w] {
    (void)w.Interrupt();  // errors ignored: nothing more can be done
  });
  return [stop] { (void)stop(); };
}

std::string ContentSecurityPolicy(std::string_view origin, std::string_view host,
                                  const std::vector<std::string>& embed_origins) {
  std::string csp =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src "
      "'self' ws://";
  csp.append(host);
  csp.append(
      "; img-src 'self' data: blob:; media-src 'self' blob:; font-src 'self'; object-src 'none'; "
      "frame-src ");
  csp.append(origin);
  csp.append("/plugin-views/");
  csp.append("; base-uri 'none'; form-action 'self'; frame-ancestors ");
  if (embed_origins.empty()) {
    csp.append("'none'");
  } else {
    csp.append("'self'");
    for (const std::string& o : embed_origins) {
      csp.push_back(' ');
      csp.append(o);
    }
  }
  return csp;
}

std::optional<OriginParts> ParseOrigin(std::string_view origin) {
  for (char c : origin) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == ' ') return std::nullopt;
  }
  size_t colon = origin.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; i++) {
    if (!IsSchemeByte(origin[i], i == 0)) return std::nullopt;
  }
  std::string_view rest = origin.substr(colon + 1);
  if (!HasPrefix(rest, "//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) return std::nullopt;
  OriginParts parts;
  parts.host = std::string(authority);
  std::string_view after_host = authority;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    after_host = authority.substr(close + 1);
    if (!after_host.empty() && after_host.front() != ':') return std::nullopt;
  }
  if (size_t pc = after_host.rfind(':'); pc != std::string_view::npos) {
    std::string_view port = after_host.substr(pc + 1);
    if (!AllDigits(port)) return std::nullopt;
    parts.port = std::string(port);
  }
  return parts;
}

void DiagnosticResponse::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
  inner_.WriteHeader(status);
}

base::Result<size_t> DiagnosticResponse::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  return inner_.Write(data);
}

web::HandlerFunc Guard(Server& s, web::HandlerFunc routes) {
  return [&s, routes = std::move(routes)](web::ResponseWriter& w, web::Request& r) {
    ServeGuarded(s, routes, w, r);
  };
}

const Server::SecurityHeaders& Server::CurrentSecurityHeaders() {
  const SecurityHeaders* current = security_headers_.load(std::memory_order_acquire);
  if (current != nullptr && current->origin == origin) return *current;
  std::unique_lock lock(embed_origins_mu_);
  current = security_headers_.load(std::memory_order_relaxed);
  if (current != nullptr && current->origin == origin) return *current;
  auto built = std::make_unique<SecurityHeaders>();
  built->origin = origin;
  if (auto parts = ParseOrigin(origin)) {
    built->origin_ok = true;
    built->host = parts->host;
  }
  web::Header& h = built->header;
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
  if (embed_origins_.empty()) h.Set("X-Frame-Options", "DENY");
  h.Set("Content-Security-Policy", ContentSecurityPolicy(origin, built->host, embed_origins_));
  current = built.get();
  security_versions_.push_back(std::move(built));
  security_headers_.store(current, std::memory_order_release);
  return *current;
}

// ---- Remote gateway -----------------------------------------------------------

bool Server::RouteRemote(web::ResponseWriter& w, web::Request& r) {
  if (remote) return remote->Route(w, r);
  const std::string& path = r.path;
  if (!HasPrefix(path, "/api/")) return false;
  if (path == "/api/launch" || path == "/api/session" || path == "/api/handoff" ||
      path == "/api/diagnostics/events") {
    return false;
  }
  // Without a desktop gateway the remote manifest stays with this service.
  if (path == "/api/remote/manifest") return false;
  // The client routes need the gateway.
  if (HasPrefix(path, "/api/client/")) {
    web::Error(w, "远程连接服务不可用", 503);
    return true;
  }
  // No remote host can be selected yet.
  if (client_only) {
    web::Error(w, "请先连接远程主机", 409);
    return true;
  }
  const std::string connection = hosts::remote::RequestConnection(r);
  if (connection.empty() || connection == "local") return false;
  web::Error(w, "连接已经切换，请重新打开当前工作台", 409);
  return true;
}

}  // namespace tolv::service::workbench
