#include "internal/foundation/web/server.h"

#include "internal/foundation/base/text.h"
#include "internal/foundation/web/server_impl.h"

namespace tolv::web {


std::string RawErrorReply(std::string_view status, std::string_view detail) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out += status;
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  return out;
}

const base::Error& ErrServerClosed() {
  return base::Sentinel<ErrServerClosed>("http: Server closed");
}

// ---- Server ----------------------------------------------------------------

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<Server>> Server::Listen(std::string_view address,
                                                     ServerOptions options) {
  if (!options.handler) return base::Fail(std::string("http: server without a handler"));
  if (options.tls) {
    if (base::Error err = CheckTLSServerConfig(*options.tls)) return base::Fail(err);
  }
  auto listener = Listener::Listen(address);
  if (!listener) return base::Fail(listener.error());
  return Serving(std::move(*listener), std::move(options));
}

base::Result<std::unique_ptr<Server>> Server::ListenUnix(const std::string& path, ServerOptions options) {
  if (!options.handler) return base::Fail(std::string("http: server without a handler"));
  if (options.tls) {
    if (base::Error err = CheckTLSServerConfig(*options.tls)) return base::Fail(err);
  }
  auto listener = Listener::ListenUnix(path);
  if (!listener) return base::Fail(listener.error());
  return Serving(std::move(*listener), std::move(options));
}

base::Result<std::unique_ptr<Server>> Server::Serving(std::unique_ptr<Listener> listener, ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  impl->listener = std::move(listener);
  auto [ctx, cancel] = base::WithCancel(impl->opts.base_context);
  impl->ctx = ctx;
  impl->cancel = cancel;
  if (base::Error err = impl->StartLoop()) return base::Fail(err);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  Close();
  if (impl_->serve_thread.joinable()) impl_->serve_thread.join();
  {
    // Taken-over connections too: their handlers run on threads joined here.
    std::lock_guard lock(impl_->mu);
    for (const auto& [id, c] : impl_->conns) c->socket->Shutdown();
  }
  {
    std::unique_lock lock(impl_->mu);
    impl_->changed.wait(lock, [&] { return impl_->conns.empty(); });
  }
  impl_->JoinRelays();
  impl_->StopLoop();
  impl_->pool.reset();
}

const std::string& Server::addr() const { return impl_->listener->addr(); }
int Server::port() const { return impl_->listener->port(); }

base::Error Server::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return ErrServerClosed();
    if (s.serving) return base::Error::New("http: server is already serving");
    s.serving = true;
  }
  auto backoff = std::chrono::milliseconds(0);
  std::vector<std::unique_ptr<Socket>> accepted;
  for (;;) {
    std::string failure;
    try {
      // Descriptors first: connections closed to make room are let go by
      // the event loop, which may lag behind a flood.
      s.WaitForRoom();
      // A bounded batch: the event loop gets them in one hand-over, and
      // the next batch follows at once.
      base::Error err = s.listener->AcceptSome(kAcceptBatch, accepted);
      if (!err) {
        backoff = std::chrono::milliseconds(0);
        if (s.opts.tls) {
          for (auto& sock : accepted) s.AcceptedTLS(std::move(sock));
        } else {
          s.Accepted(accepted);
        }
        accepted.clear();
      } else if (base::Is(err, base::ErrClosed())) {
        return ErrServerClosed();
      } else if (s.MadeRoom(err)) {
        continue;
      } else {
        failure = err.message();
      }
    } catch (const std::exception& e) {
      // Out of memory while taking the connection: it is closed, and the
      // server carries on like after a failed accept.
      failure = e.what();
    }
    if (!failure.empty()) {
      // Out of descriptors or memory: wait for connections to end, longer
      // each time, and try again.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2;
      if (backoff > std::chrono::seconds(1)) backoff = std::chrono::seconds(1);
      try {
        s.Log("http: Accept error: " + failure + "; retrying in " + base::FormatDuration(backoff));
      } catch (...) {
      }
      if (!base::SleepFor(s.ctx, backoff)) return ErrServerClosed();
      continue;
    }
    if (s.ShuttingDown()) return ErrServerClosed();
  }
}

void Server::Impl::WaitForRoom() {
  if (max_conns == 0) return;
  std::unique_lock lock(mu);
  while (!shutting_down && conns.size() + kAcceptBatch > max_conns + kReclaimBatch) {
    const size_t live = conns.size() - reclaimed_pending;
    if (live + kAcceptBatch > max_conns) ReclaimIdleLocked(live + kAcceptBatch - max_conns);
    // Nothing left to close (every connection busy): accept anyway, the
    // open-file limit itself is the last word.
    if (reclaimed_pending == 0) return;
    changed.wait_for(lock, std::chrono::milliseconds(10));
  }
}

// Out of descriptors: the oldest idle connections are closed, and once
// they are gone accepting goes on at once. False when there were none to
// close (or the failure was another).
bool Server::Impl::MadeRoom(const base::Error& err) {
  if (!base::IsErrno(err, {EMFILE, ENFILE})) return false;
  std::unique_lock lock(mu);
  if (ReclaimIdleLocked(kReclaimBatch) == 0 && reclaimed_pending == 0) return false;
  // Their descriptors close as the event loop drops them.
  changed.wait_for(lock, std::chrono::milliseconds(50), [&] { return reclaimed_pending == 0; });
  return true;
}

base::Error Server::Start() {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return ErrServerClosed();
  if (impl_->serve_thread.joinable()) return base::Error::New("http: server is already serving");
  try {
    impl_->serve_thread = std::thread([this] { (void)Serve(); });
  } catch (const std::system_error& e) {
    return base::Error::New(std::string("http: cannot start serving: ") + e.what());
  }
  return {};
}

base::Error Server::Shutdown(const base::Context& ctx) {
  Impl& s = *impl_;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(s.mu);
    s.shutting_down = true;
    s.shutting_down_flag = true;
    hooks = s.on_shutdown;
  }
  s.listener->Close();
  for (auto& f : hooks) f();

  auto stop = base::AfterFuncJoined(ctx, [&s] {
    std::lock_guard lock(s.mu);
    s.changed.notify_all();
  });
  bool drained;
  {
    std::unique_lock lock(s.mu);
    // Closing is only shutdown(2): it neither blocks nor writes. Connections
    // that go idle later see the flag and close themselves.
    for (const auto& [id, c] : s.conns) {
      Phase idle = Phase::kIdle;
      if (c->phase.compare_exchange_strong(idle, Phase::kClosing)) c->socket->Shutdown();
    }
    s.changed.wait(lock, [&] {
      if (ctx.done()) return true;
      for (const auto& [id, c] : s.conns) {
        if (c->phase != Phase::kHijacked) return false;
      }
      return true;
    });
    drained = !ctx.done();
    if (drained) {
      for (const auto& [id, c] : s.conns) {
        if (c->phase != Phase::kHijacked) drained = false;
      }
    }
  }
  stop();
  s.CloseAll();
  if (!drained) return ctx.err() ? ctx.err() : base::ErrDeadlineExceeded();
  return {};
}

base::Error Server::Shutdown(base::Clock::time_point deadline) {
  auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), deadline);
  base::Error err = Shutdown(ctx);
  cancel();
  return err;
}

base::Error Server::Close() {
  impl_->CloseAll();
  return {};
}

void Server::RegisterOnShutdown(std::function<void()> f) {
  std::lock_guard lock(impl_->mu);
  impl_->on_shutdown.push_back(std::move(f));
}

}  // namespace tolv::web
