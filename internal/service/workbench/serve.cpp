#include "internal/service/workbench/serve.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/text.h"
#include "internal/hosts/controller/control_files.h"
#include "internal/hosts/desktopentry/import.h"
#include "internal/hosts/desktopentry/install.h"
#include "internal/hosts/desktopentry/owners.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/eventlog/stream.h"
#include "internal/foundation/platform/file_lock.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/platform/signals.h"
#include "internal/foundation/records/private.h"
#include "internal/hosts/remote/connect.h"
#include "internal/hosts/remote/gateway.h"
#include "internal/foundation/web/mux.h"  // Server's members need it complete
#include "internal/foundation/web/server.h"
#include "internal/service/workbench/fullmode.h"
#include "internal/service/workbench/remote_gateway.h"

namespace tolv::service::workbench {

namespace {

constexpr auto kReadHeaderTimeout = std::chrono::seconds(5);
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr size_t kMaxHeaderBytes = 16384;
constexpr auto kShutdownGrace = std::chrono::seconds(3);

// What the HTTP server calls before the parts behind it exist: the handler
// and the error log are put in place later in start-up, before serving.
struct Late {
  std::mutex mu;
  web::HandlerFunc handler;
  eventlog::Stream* errors = nullptr;
};

// The HTTP server and the service record are owned here alone; everything
// else refers to them. Closing the listener is the step that destroys the
// server (joining its connection threads, whose handlers use the record)
// and then the record, after the hand-over's shutdown tasks have ended.
struct Owned {
  std::shared_ptr<web::Server> http;
  std::shared_ptr<Server> server;
};

// ---- Start-up steps -----------------------------------------------------------

// Makes the event store the default, cleans it and logs the start.
base::Error StartEventStore(const eventlog::Store& store, base::CleanupStack& cleanup) {
  eventlog::SetDefault(store);
  if (base::Error err = store.Clean()) return err;

  eventlog::Log("info", "controller", "service starting");
  cleanup.Push([] { eventlog::Log("info", "controller", "service stopped"); });
  return {};
}

// The private profile folder, without what writers that died left behind.
base::Error PrepareProfile(const std::string& profile) {
  if (base::Error err = platform::EnsurePrivateDir(profile)) return err;
  // Temporary files of records whose writers died before finishing (they
  // may hold the controller token).
  if (base::Error err = platform::RemoveStaleTemporaries(profile)) {
    eventlog::Log("warn", "controller", "stale temporary files remain: " + err.message());
  }
  return {};
}

// Single instance: the controller lock, held until the clean-up, and no
// control record of an earlier run.
base::Error TakeSingleInstance(const std::string& profile, const std::string& control_path,
                               base::CleanupStack& cleanup) {
  auto lock = hosts::controller::OpenControllerLock(profile, O_RDWR | O_CREAT);
  if (!lock) return lock.error();
  auto lock_file = std::make_shared<platform::UniqueFd>(std::move(*lock));
  cleanup.Push([lock_file] { (void)lock_file->Close(); });
  if (base::Error err = hosts::controller::LockControllerForStart(lock_file->get())) {
    if (base::Is(err, platform::ErrLockBusy())) return hosts::controller::ErrControllerRunning();
    return base::Wrap(err, "无法锁定工作台控制文件");
  }
  if (base::Error err = platform::ProtectPrivate(lock_file->get(), false)) return err;
  if (::unlink(control_path.c_str()) != 0 && errno != ENOENT)
    return base::PathErr("remove", control_path, errno);
  return {};
}

// A desktop entry takes over, once, what older entries kept in the local
// environment's folders; a failure ends the start.
base::Error ImportDesktopEntry(const ServeOptions& opts, const std::string& profile) {
  if (base::Error err = hosts::desktopentry::ImportDesktopConnections(
          platform::DirOf(opts.desktop_entry), profile)) {
    eventlog::Log("error", "controller", "desktop entry import: " + err.message());
    return err;
  }
  return {};
}

// The listener. The handler and the error log are reached through `late`
// because the route table needs the Server record, made after it.
base::Error Listen(const std::string& profile, const std::shared_ptr<Late>& late,
                   const std::shared_ptr<Owned>& owned, base::CleanupStack& cleanup) {
  web::ServerOptions http_opts;
  http_opts.handler = [late](web::ResponseWriter& w, web::Request& r) {
    // The handler is set once and never replaced, so it is called in place
    // rather than copied for every request.
    const web::HandlerFunc* h = nullptr;
    {
      std::lock_guard l(late->mu);
      if (late->handler) h = &late->handler;
    }
    if (h == nullptr) {
      web::Error(w, "后台尚未就绪", 503);
      return;
    }
    (*h)(w, r);
  };
  http_opts.error_log = [late](std::string_view line) {
    std::lock_guard l(late->mu);
    if (late->errors) {
      late->errors->Write(line);
      late->errors->Write("\n");
    }
  };
  http_opts.read_header_timeout = kReadHeaderTimeout;
  http_opts.idle_timeout = kIdleTimeout;
  http_opts.max_header_bytes = kMaxHeaderBytes;
  if (const char* stall = std::getenv("TOLV_HTTP_STALL_TIMEOUT")) {
    if (auto d = base::ParseDuration(stall)) {
      http_opts.stall_timeout = *d;
    } else {
      eventlog::Log(
          "warn", "controller",
          "ignoring TOLV_HTTP_STALL_TIMEOUT=" + base::Quote(stall) + ": " + d.error().message());
    }
  }
  http_opts.base_context = base::Context::Background();
  auto listened = hosts::controller::ListenController(profile, http_opts);
  if (!listened) {
    eventlog::Log("error", "controller", listened.error().message());
    return listened.error();
  }
  owned->http = std::move(*listened);
  cleanup.Push([owned] {
    if (owned->server) owned->server->JoinShutdownTasks();
    (void)owned->http->Close();
    owned->http.reset();
    owned->server.reset();
  });
  return {};
}

// Secrets and the service record.
Server& MakeServiceRecord(const ServeOptions& opts, const std::string& profile,
                          const std::string& exe, bool entry, bool full, bool managed_start,
                          int port, const std::shared_ptr<Owned>& owned) {
  char origin[64];
  std::snprintf(origin, sizeof origin,
                managed_start ? "http://127.0.0.1:%d" : "http://localhost:%d", port);
  owned->server = std::make_shared<Server>();
  Server& s = *owned->server;
  s.profile = profile;
  s.config_path = opts.config_path;
  s.installs = opts.installs;
  s.exe = exe;
  s.client_only = !full && !entry;
  s.desktop_entry = entry;
  s.managed_origin = managed_start;
  s.origin = origin;
  s.port = port;
  s.token = platform::RandomToken();
  s.session = platform::RandomToken();
  // Per-user settings (language, notifications, update checks) and the
  // plugin pages of a desktop entry belong to the local environment whose
  // configuration file the entry was started with.
  s.app_update_config_path = entry ? opts.desktop_entry : opts.config_path;
  return s;
}

// The remote gateway; closed after the HTTP server (ending the live
// connection and waiting for its background work). Then the desktop entry
// or the full mode.
base::Error StartGatewayAndMode(Server& s, const ServeOptions& opts, bool entry, bool full,
                                base::CleanupStack& cleanup, base::Error& close_err) {
  const hosts::remote::ConnectFunc connect = opts.connect ? opts.connect : hosts::remote::MakeConnectFunc();
  s.remote = NewRemoteGateway(s, connect);
  (void)s.registry.Provide<hosts::remote::Gateway>(s.remote);
  cleanup.Push([&s] { s.remote->Close(); });
  if (entry) {
    hosts::desktopentry::AttachToGateway(*s.remote, opts.desktop_entry, s.exe, connect);
    s.desktop_owners = std::make_shared<hosts::desktopentry::Owners>();
  }

  if (!full && !entry && opts.neighbours && opts.neighbours->approvals) {
    auto approvals_only = std::make_shared<Neighbours>();
    approvals_only->approvals = opts.neighbours->approvals;
    s.neighbours = std::move(approvals_only);
  }
  if (full) {
    s.neighbours = opts.neighbours;
    StartNetworkState(s);
    PushCleanup push = [&cleanup](std::function<void()> f) { cleanup.Push(std::move(f)); };
    if (base::Error err = StartFullMode(s, push, &close_err)) return err;
  }
  return {};
}

// Identity and the control record. The build digest in the identity comes
// from the build id that the linker wrote into the program: no byte of the
// executable file is read for it.
base::Error PublishControlRecord(Server& s, int port, const std::string& control_path, bool full,
                                 base::CleanupStack& cleanup) {
  auto identity = hosts::controller::CurrentController();
  if (!identity) return identity.error();
  s.identity = *identity;
  hosts::controller::ControlFile control{port, s.origin, s.token, s.identity.pid, s.identity};
  // The record is removed when the service ends, so it needs no sync.
  if (base::Error err = records::WritePrivate(control_path, control,
                                              platform::WriteOptions{.durable = false})) {
    return err;
  }
  {
    std::lock_guard l(s.mu);
    s.control_published = true;
  }
  // In full mode the full close removes it.
  if (!full) cleanup.Push([control_path] { (void)::unlink(control_path.c_str()); });
  return {};
}

// The HTTP error log.
void OpenErrorLog(const eventlog::Store& store, const std::shared_ptr<Late>& late,
                  base::CleanupStack& cleanup) {
  std::shared_ptr<eventlog::Stream> errors = store.Stream("http", "error");
  {
    std::lock_guard l(late->mu);
    late->errors = errors.get();
  }
  cleanup.Push([late, errors] {
    {
      std::lock_guard l(late->mu);
      late->errors = nullptr;
    }
    (void)errors->Close();
  });
}

// The handler: the route table behind the request guard.
base::Error InstallHandler(Server& s, const std::shared_ptr<Late>& late, web::Server& http,
                           base::CleanupStack& cleanup) {
  if (base::Error err = s.BuildRoutes()) return err;
  {
    std::lock_guard l(late->mu);
    late->handler = s.Handler();
  }
  cleanup.Push([&http] { (void)http.Close(); });
  return {};
}

// The shutdown operation: once, however many callers race for it.
void InstallShutdown(Server& s, web::Server& http) {
  auto shutdown_once = std::make_shared<std::once_flag>();
  s.shutdown = [shutdown_once, &http, &s] {
    std::call_once(*shutdown_once, [&] {
      s.BeginClose();
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kShutdownGrace);
      (void)http.Shutdown(ctx);
      cancel();
      (void)http.Close();
    });
  };
}

// The interrupt and termination signals, taken from the start: a signal
// that arrives while the service starts waits in the subscription's pipe
// (the process does not end by the signal's default action), so that the
// control record is never left behind by an early stop. The subscription is
// released last, after the record is gone.
base::Result<std::shared_ptr<platform::SignalSubscription>> SubscribeSignals(
    base::CleanupStack& cleanup) {
  auto signals = platform::SignalSubscription::Start();
  if (!signals) return base::Fail(signals.error());
  std::shared_ptr<platform::SignalSubscription> subscription(std::move(*signals));
  cleanup.Push([subscription]() mutable { subscription.reset(); });
  return subscription;
}

void LogStopSignal(unsigned char sig) {
  eventlog::Log("info", "controller", sig == SIGINT ? "interrupt received" : "termination requested");
}

// True (and logged) when a signal arrived during start-up and no task has
// read it yet: start-up then ends instead of publishing the service.
bool StopRequested(const platform::SignalSubscription& signals) {
  pollfd p{signals.fd(), POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return false;
  unsigned char b = 0;
  if (::read(signals.fd(), &b, 1) != 1) return false;
  LogStopSignal(b);
  return true;
}

// The serve-ended signal and the signal task: it runs the shutdown operation
// on the first signal, including one that came during start-up.
base::Error StartSignalTask(Server& s, const platform::SignalSubscription& signals,
                            base::CleanupStack& cleanup) {
  int ended_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ended_fd < 0) return base::SysErr("eventfd", errno);
  auto ended = std::make_shared<platform::UniqueFd>(ended_fd);
  std::thread signal_task([&s, sig_fd = signals.fd(), ended_fd] {
    pollfd fds[2] = {{sig_fd, POLLIN, 0}, {ended_fd, POLLIN, 0}};
    for (;;) {
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (fds[1].revents & POLLIN)) return;
      if (fds[0].revents & POLLIN) {
        unsigned char b = 0;
        ssize_t got = ::read(sig_fd, &b, 1);
        (void)got;
        LogStopSignal(b);
        s.shutdown();
        return;
      }
    }
  });
  auto task = std::make_shared<std::thread>(std::move(signal_task));
  cleanup.Push([ended, task] {
    uint64_t one = 1;
    ssize_t put = ::write(ended->get(), &one, sizeof one);
    (void)put;
    task->join();
  });
  return {};
}

// The owner watcher of a desktop entry: it ends with the serve-ended
// signal, or shuts the service down once the last owner has exited.
void WatchDesktopOwners(Server& s, base::CleanupStack& cleanup) {
  s.desktop_owners->SeedFromEnvironment();
  auto [watch_ctx, watch_cancel] = base::WithCancel(base::Context::Background());
  auto owners = s.desktop_owners;
  auto watcher = std::make_shared<std::thread>(
      [owners, watch_ctx, &s] { owners->Watch(watch_ctx, [&s] { s.StartShutdown(); }); });
  cleanup.Push([watcher, watch_cancel] {
    watch_cancel();
    watcher->join();
  });
}

// A managed start: connect in the background, then promise the service.
base::Error StartManaged(Server& s, ManagedServeOptions* managed, int port) {
  auto started = s.remote->ConnectManaged(managed->tunnel);
  managed->tunnel.WipePassphrase();
  if (!started) {
    eventlog::Log("error", "remote", "managed connection: " + started.error().message());
    return started.error();
  }
  s.SetEmbedOrigins(started->embed_origins);
  if (managed->ready) {
    ManagedServeReady ready;
    ready.url = s.origin + "/?launch=" + platform::RandomToken().substr(0, 8) + "#" +
                s.tickets.Issue(TicketScope::Plain);
    ready.port = port;
    ready.pid = s.identity.pid;
    ready.connection_id = started->state.connection_id;
    (void)managed->ready(ready);
  }
  return {};
}

// Serves until the shutdown operation closes the listener.
base::Error ServeUntilShutdown(Server& s, web::Server& http) {
  eventlog::Log("info", "controller", "service listening on " + s.origin);
  base::Error served = http.Serve();
  if (base::Is(served, web::ErrServerClosed())) {
    // Shut down by the shutdown operation: wait until it has finished.
    s.shutdown();
    served = {};
  }
  return served;
}

// ---- The service ------------------------------------------------------------------

// The start-up steps in order, then serving. Each step pushes the clean-up
// of what it opened; the caller runs it on every way out.
base::Error StartAndServe(const ServeOptions& opts, ManagedServeOptions* managed,
                          const std::string& profile, const eventlog::Store& store,
                          base::CleanupStack& cleanup, base::Error& close_err) {
  const bool entry = !opts.desktop_entry.empty();
  const bool full = !opts.client_only && !entry;

  if (base::Error err = StartEventStore(store, cleanup)) return err;
  if (base::Error err = PrepareProfile(profile)) return err;

  const std::string control_path = profile + "/" + hosts::controller::kControlFileName;
  if (base::Error err = TakeSingleInstance(profile, control_path, cleanup)) return err;
  // Before anything that a signal could leave behind.
  auto signals = SubscribeSignals(cleanup);
  if (!signals) return signals.error();

  if (base::Error err = store.ImportLegacy(profile))
    eventlog::Log("warn", "diagnostics", "legacy log import failed: " + err.message());

  auto exe = platform::ExecutablePath();
  if (!exe) return exe.error();

  if (entry) {
    if (base::Error err = ImportDesktopEntry(opts, profile)) return err;
  }

  auto late = std::make_shared<Late>();
  auto owned = std::make_shared<Owned>();
  if (base::Error err = Listen(profile, late, owned, cleanup)) return err;
  web::Server& http = *owned->http;
  const int port = http.port();

  const bool managed_start = managed != nullptr;
  Server& s = MakeServiceRecord(opts, profile, *exe, entry, full, managed_start, port, owned);
  if (base::Error err = StartGatewayAndMode(s, opts, entry, full, cleanup, close_err)) return err;
  // The handler that serves the route table is installed once the record
  // is out.
  if (base::Error err = s.BuildRoutes()) return err;
  if (full) {
    PushCleanup push = [&cleanup](std::function<void()> f) { cleanup.Push(std::move(f)); };
    if (base::Error err = FinishFullStart(s, push)) return err;
  }
  // Stopped while starting: nothing is published, the clean-up undoes the rest.
  if (StopRequested(**signals)) return {};
  if (base::Error err = PublishControlRecord(s, port, control_path, full, cleanup)) {
    return err;
  }
  OpenErrorLog(store, late, cleanup);
  if (base::Error err = InstallHandler(s, late, http, cleanup)) return err;
  InstallShutdown(s, http);
  if (base::Error err = StartSignalTask(s, **signals, cleanup)) return err;
  if (entry) WatchDesktopOwners(s, cleanup);
  if (managed_start) {
    if (base::Error err = StartManaged(s, managed, port)) return err;
  }
  return ServeUntilShutdown(s, http);
}

base::Error ServeService(const ServeOptions& opts, ManagedServeOptions* managed) {
  const std::string profile = platform::DirOf(opts.config_path);
  // The store outlives the clean-up: the HTTP error stream writes into it.
  const eventlog::Store store = eventlog::Store::New(profile + "/logs");
  // The full close's failure, joined to the result once the clean-up ran.
  base::Error close_err;
  base::CleanupStack cleanup;
  base::Error result = StartAndServe(opts, managed, profile, store, cleanup, close_err);
  cleanup.Run();
  return base::Join({result, close_err});
}

}  // namespace

namespace {

base::Error ServeChecked(const ServeOptions& opts, ManagedServeOptions* managed) {
  if (opts.config_path.empty() || opts.config_path.front() != '/')
    return base::Error::New("serve needs an absolute configuration path");
  try {
    return ServeService(opts, managed);
  } catch (const std::exception& e) {
    return base::Error::New(std::string("serve: ") + e.what());
  } catch (...) {
    return base::Error::New("serve: unexpected failure");
  }
}

}  // namespace

base::Error Serve(const ServeOptions& opts) { return ServeChecked(opts, nullptr); }

base::Error Serve(const ServeOptions& opts, ManagedServeOptions& managed) {
  base::Error err = ServeChecked(opts, &managed);
  managed.tunnel.WipePassphrase();
  return err;
}

}  // namespace tolv::service::workbench
