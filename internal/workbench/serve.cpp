#include "internal/workbench/serve.h"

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
#include <vector>

#include "internal/base/text.h"
#include "internal/desktopentry/import.h"
#include "internal/desktopentry/owners.h"
#include "internal/diagnostics/store.h"
#include "internal/diagnostics/stream.h"
#include "internal/platform/file_lock.h"
#include "internal/platform/private_files.h"
#include "internal/platform/process.h"
#include "internal/platform/signals.h"
#include "internal/records/private.h"
#include "internal/remote/connect.h"
#include "internal/remote/gateway.h"
#include "internal/version/version.h"
#include "internal/web/mux.h"  // Server's members need it complete
#include "internal/web/server.h"
#include "internal/controller/control_files.h"
#include "internal/workbench/desktop_entry_wiring.h"
#include "internal/workbench/fullmode.h"
#include "internal/platform/random.h"
#include "internal/workbench/remote_gateway.h"

namespace tolv::workbench {

namespace {

constexpr auto kReadHeaderTimeout = std::chrono::seconds(5);
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr size_t kMaxHeaderBytes = 16384;
constexpr auto kShutdownGrace = std::chrono::seconds(3);

// ---- Clean-up -----------------------------------------------------------------

// Clean-up steps, run in the reverse order of registration.
class CleanupStack {
 public:
  void Push(std::function<void()> f) { steps_.push_back(std::move(f)); }
  void Run() {
    while (!steps_.empty()) {
      auto f = std::move(steps_.back());
      steps_.pop_back();
      f();
    }
  }
  ~CleanupStack() { Run(); }

 private:
  std::vector<std::function<void()>> steps_;
};

// What the HTTP server calls before the parts behind it exist: the handler
// and the error log are put in place later in start-up, before serving.
struct Late {
  std::mutex mu;
  web::HandlerFunc handler;
  diagnostics::Stream* errors = nullptr;
};

base::Error ServeService(const ServeOptions& opts, ManagedServeOptions* managed) {
  const std::string profile = platform::DirOf(opts.config_path);
  // The store outlives the clean-up: the HTTP error stream writes into it.
  const diagnostics::Store store = diagnostics::Store::New(profile + "/logs");
  // The full close's failure, joined to the result once the clean-up ran.
  base::Error close_err;
  CleanupStack cleanup;
  base::Error result = [&]() -> base::Error {
    const bool entry = !opts.desktop_entry.empty();
    const bool full = !opts.client_only && !entry;

    // The build digest (a hash of the whole executable) is needed for the
    // control record only; it is computed meanwhile, and waited for there.
    // The thread is joined on every way out.
    std::jthread digest([] { (void)version::BuildDigest(); });

    // Event store.
    diagnostics::SetDefault(store);
    if (base::Error err = store.Clean()) return err;

    diagnostics::Log("info", "controller", "service starting");
    cleanup.Push([] { diagnostics::Log("info", "controller", "service stopped"); });

    if (base::Error err = platform::EnsurePrivateDir(profile)) return err;
    // Temporary files of records whose writers died before finishing (they
    // may hold the controller token).
    if (base::Error err = platform::RemoveStaleTemporaries(profile)) {
      diagnostics::Log("warn", "controller", "stale temporary files remain: " + err.message());
    }

    // Single instance.
    auto lock = controller::OpenControllerLock(profile, O_RDWR | O_CREAT);
    if (!lock) return lock.error();
    auto lock_file = std::make_shared<platform::UniqueFd>(std::move(*lock));
    cleanup.Push([lock_file] { (void)lock_file->Close(); });
    if (base::Error err = controller::LockControllerForStart(lock_file->get())) {
      if (base::Is(err, platform::ErrLockBusy())) return controller::ErrControllerRunning();
      return base::Wrap(err, "无法锁定工作台控制文件");
    }
    if (base::Error err = platform::ProtectPrivate(lock_file->get(), false)) return err;
    const std::string control_path = profile + "/" + controller::kControlFileName;
    if (::unlink(control_path.c_str()) != 0 && errno != ENOENT)
      return base::PathErr("remove", control_path, errno);

    if (base::Error err = store.ImportLegacy(profile))
      diagnostics::Log("warn", "diagnostics", "legacy log import failed: " + err.message());

    auto exe = platform::ExecutablePath();
    if (!exe) return exe.error();

    // A desktop entry takes over, once, what older entries kept in the
    // local environment's folders; a failure ends the start.
    if (entry) {
      if (base::Error err = desktopentry::ImportDesktopConnections(
              platform::DirOf(opts.desktop_entry), profile)) {
        diagnostics::Log("error", "controller", "desktop entry import: " + err.message());
        return err;
      }
    }

    // The listener. The handler and the error log are reached through `late`
    // because the route table needs the Server record, made below.
    auto late = std::make_shared<Late>();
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
        diagnostics::Log(
            "warn", "controller",
            "ignoring TOLV_HTTP_STALL_TIMEOUT=" + base::Quote(stall) + ": " + d.error().message());
      }
    }
    http_opts.base_context = base::Context::Background();
    auto listened = controller::ListenController(profile, http_opts);
    if (!listened) {
      diagnostics::Log("error", "controller", listened.error().message());
      return listened.error();
    }
    // The HTTP server and the service record are owned here alone; everything
    // else refers to them. Closing the listener is the step that destroys the
    // server (joining its connection threads, whose handlers use the record)
    // and then the record, after the hand-over's shutdown tasks have ended.
    struct Owned {
      std::shared_ptr<web::Server> http;
      std::shared_ptr<Server> server;
    };
    auto owned = std::make_shared<Owned>();
    owned->http = std::move(*listened);
    cleanup.Push([owned] {
      if (owned->server) owned->server->JoinShutdownTasks();
      (void)owned->http->Close();
      owned->http.reset();
      owned->server.reset();
    });
    web::Server& http = *owned->http;
    const int port = http.port();

    // Secrets and the service record.
    const bool managed_start = managed != nullptr;
    char origin[64];
    std::snprintf(origin, sizeof origin,
                  managed_start ? "http://127.0.0.1:%d" : "http://localhost:%d", port);
    owned->server = std::make_shared<Server>();
    Server& s = *owned->server;
    s.profile = profile;
    s.config_path = opts.config_path;
    s.exe = *exe;
    s.client_only = !full && !entry;
    s.desktop_entry = entry;
    s.managed_origin = managed_start;
    s.origin = origin;
    s.port = port;
    s.token = platform::RandomToken();
    s.session = platform::RandomToken();
    s.app_update_config_path = opts.config_path;

    // The remote gateway; closed after the HTTP server (ending the live
    // connection and waiting for its background work).
    const remote::ConnectFunc connect = opts.connect ? opts.connect : remote::MakeConnectFunc();
    s.remote = NewRemoteGateway(s, connect);
    cleanup.Push([&s] { s.remote->Close(); });
    if (entry) {
      AttachDesktopEntry(s, opts.desktop_entry, connect);
      s.desktop_owners = std::make_shared<desktopentry::Owners>();
    }

    if (full) {
      s.neighbours = opts.neighbours;
      PushCleanup push = [&cleanup](std::function<void()> f) { cleanup.Push(std::move(f)); };
      if (base::Error err = StartFullMode(s, push, &close_err)) return err;
    }

    // Identity and the control record.
    digest.join();
    auto identity = controller::CurrentController();
    if (!identity) return identity.error();
    s.identity = *identity;
    controller::ControlFile control{port, s.origin, s.token, s.identity.pid, s.identity};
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

    // The HTTP error log.
    std::shared_ptr<diagnostics::Stream> errors = store.Stream("http", "error");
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

    // The handler: the route table behind the request guard.
    if (base::Error err = s.BuildRoutes()) return err;
    {
      std::lock_guard l(late->mu);
      late->handler = s.Handler();
    }
    cleanup.Push([&http] { (void)http.Close(); });

    // The shutdown operation: once, however many callers race for it.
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

    // Signals, the serve-ended signal and the signal task.
    auto signals = platform::SignalSubscription::Start();
    if (!signals) return signals.error();
    std::shared_ptr<platform::SignalSubscription> subscription(std::move(*signals));
    cleanup.Push([subscription]() mutable { subscription.reset(); });
    int ended_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ended_fd < 0) return base::SysErr("eventfd", errno);
    auto ended = std::make_shared<platform::UniqueFd>(ended_fd);
    std::thread signal_task([&s, sig_fd = subscription->fd(), ended_fd] {
      pollfd fds[2] = {{sig_fd, POLLIN, 0}, {ended_fd, POLLIN, 0}};
      for (;;) {
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (fds[1].revents & POLLIN)) return;
        if (fds[0].revents & POLLIN) {
          unsigned char b = 0;
          ssize_t got = ::read(sig_fd, &b, 1);
          (void)got;
          diagnostics::Log("info", "controller",
                           b == SIGINT ? "interrupt received" : "termination requested");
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

    // The owner watcher of a desktop entry: it ends with the serve-ended
    // signal, or shuts the service down once the last owner has exited.
    if (entry) {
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
    if (managed_start) {
      auto started = s.remote->ConnectManaged(managed->tunnel);
      managed->tunnel.WipePassphrase();
      if (!started) {
        diagnostics::Log("error", "remote", "managed connection: " + started.error().message());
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
    }

    diagnostics::Log("info", "controller", "service listening on " + s.origin);
    base::Error served = http.Serve();
    if (base::Is(served, web::ErrServerClosed())) {
      // Shut down by the shutdown operation: wait until it has finished.
      s.shutdown();
      served = {};
    }
    return served;
  }();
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

}  // namespace tolv::workbench
