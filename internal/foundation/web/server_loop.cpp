#include <malloc.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <cerrno>

#include "internal/foundation/web/server_impl.h"

namespace tolv::web {

// ---- Event loop ------------------------------------------------------------

base::Error Server::Impl::StartLoop() {
  watch_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (watch_fd < 0) return base::SysErr("epoll_create1", errno);
  hot_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (hot_fd < 0) return base::SysErr("epoll_create1", errno);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    cpus = static_cast<size_t>(CPU_COUNT(&allowed));
  }
  try {
    watch_desc = std::make_unique<net::posix::stream_descriptor>(io);
    beast::error_code ec;
    watch_desc->assign(watch_fd, ec);
    if (ec) return base::Error::New("http: event loop: " + ec.message());
    pool = std::make_unique<WorkerPool>(opts.worker_keep_idle, opts.thread_factory);
    // One pooled thread is started now, while the caller goes on setting up,
    // rather than when the first request arrives: that request does not
    // wait for a thread to start. Like any other, it ends once it has been
    // idle for worker_keep_idle.
    pool->Submit([] {});
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
      const size_t limit = files.rlim_cur;
      const size_t spare = std::max(kMinSpareDescriptors, limit / 16);
      // A TLS connection takes three: the client's socket and a pair.
      const size_t per_conn = opts.tls ? 3 : 1;
      max_conns = limit > spare ? std::max<size_t>((limit - spare) / per_conn, 1) : 1;
    }
    work.emplace(io.get_executor());
    ArmWatch();
    io_thread = std::thread([this] {
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& e) {
          Log(std::string("http: event loop: ") + e.what());
        } catch (...) {
          Log("http: event loop failed");
        }
      }
    });
  } catch (const std::exception& e) {
    return base::Error::New(std::string("http: cannot start the event loop: ") + e.what());
  }
  return {};
}

void Server::Impl::StopLoop() {
  if (!io_thread.joinable()) return;
  net::post(io, [this] {
    beast::error_code ec;
    tick.cancel();
    hot_timer.cancel();
    if (watch_desc) watch_desc->cancel(ec);
  });
  work.reset();
  io.stop();
  io_thread.join();
}

void Server::Impl::Accepted(std::unique_ptr<Socket> socket) {
  std::vector<std::unique_ptr<Socket>> one;
  one.push_back(std::move(socket));
  Accepted(one);
}

void Server::Impl::Accepted(std::vector<std::unique_ptr<Socket>>& sockets) {
  const auto head_deadline = opts.read_header_timeout.count() > 0
                                 ? base::Clock::now() + opts.read_header_timeout
                                 : base::Clock::time_point{};
  std::vector<std::shared_ptr<ServerConn>> batch;
  batch.reserve(sockets.size());
  for (auto& socket : sockets) {
    auto c = std::make_shared<ServerConn>();
    c->socket = std::shared_ptr<Socket>(std::move(socket));
    c->socket->SetStallTimeout(opts.stall_timeout);
    c->waiting_idle = false;
    // The head limit counts from the accept, not from when the event loop
    // gets to the connection.
    c->head_deadline = head_deadline;
    batch.push_back(std::move(c));
  }
  {
    std::lock_guard lock(mu);
    if (shutting_down) {
      for (auto& c : batch) c->socket->Shutdown();
      return;
    }
    for (auto& c : batch) {
      c->id = ++next_id;
      conns.emplace(c->id, c);
    }
    // Past the limit: the oldest idle connections make room.
    const size_t live = conns.size() - reclaimed_pending;
    if (max_conns > 0 && live > max_conns) ReclaimIdleLocked(live - max_conns);
  }
  try {
    for (auto& c : batch) {
      epoll_event ev{};
      ev.events = EPOLLRDHUP | EPOLLONESHOT;
      ev.data.u64 = c->id;
      ::epoll_ctl(watch_fd, EPOLL_CTL_ADD, c->socket->fd(), &ev);
    }
    net::post(io, [this, batch = std::move(batch)] {
      for (const auto& c : batch) ParkNow(c);
    });
  } catch (...) {
    for (auto& c : batch) {
      if (c) Drop(*c);
    }
    throw;
  }
}

void Server::Impl::Park(std::shared_ptr<ServerConn> c) {
  c->in.release_if_empty();
  net::post(io, [this, c = std::move(c)] { ParkNow(c); });
}

void Server::Impl::ParkNow(const std::shared_ptr<ServerConn>& c) {
  if (closed_flag.load()) {
    Drop(*c);
    return;
  }
  ++c->park_gen;
  if (!c->desc) {
    // Registered with epoll afresh: a connection that became readable
    // before it got here is reported at once.
    c->desc = std::make_unique<net::posix::stream_descriptor>(io);
    beast::error_code ec;
    c->desc->assign(c->socket->fd(), ec);
    if (ec) {
      (void)c->desc->release();
      c->desc.reset();
      Log("http: cannot watch a connection: " + ec.message());
      Drop(*c);
      return;
    }
  }
  ArmRead(c);
  ArmTimer(c);
}

void Server::Impl::ArmRead(const std::shared_ptr<ServerConn>& c) {
  c->desc->async_wait(net::posix::stream_descriptor::wait_read,
                      [this, c, gen = c->park_gen](const beast::error_code& ec) {
                        if (ec || gen != c->park_gen || !c->desc) return;
                        OnReadable(c);
                      });
}

void Server::Impl::ArmTimer(const std::shared_ptr<ServerConn>& c) {
  auto deadline = c->deadline();
  if (deadline == base::Clock::time_point{}) {
    if (c->timer) c->timer->cancel();
    return;
  }
  if (!c->timer) c->timer = std::make_unique<net::system_timer>(io);
  c->timer->expires_at(deadline);
  c->timer->async_wait([this, c, gen = c->park_gen](const beast::error_code& ec) {
    if (ec || gen != c->park_gen || !c->desc) return;
    OnTimer(c);
  });
}

void Server::Impl::OnTimer(const std::shared_ptr<ServerConn>& c) {
  auto deadline = c->deadline();
  // A timer moved since it fired (a head started arriving) is stale.
  if (deadline == base::Clock::time_point{} || base::Clock::now() < deadline) return;
  Unpark(*c);
  if (c->awaiting_body) {
    // The handler answers the stalled request.
    c->awaiting_body = false;
    c->body_timed_out = true;
    Dispatch(c);
    return;
  }
  Drop(*c);
}

void Server::Impl::OnReadable(const std::shared_ptr<ServerConn>& c) {
  if (c->lingering) {
    char scratch[16384];
    for (;;) {
      ssize_t n = ::recv(c->socket->fd(), scratch, sizeof scratch, MSG_DONTWAIT);
      if (n > 0) {
        c->lingered += static_cast<size_t>(n);
        if (c->lingered < kMaxLinger) continue;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ArmRead(c);
        return;
      }
      Unpark(*c);
      Drop(*c);
      return;
    }
  }
  if (c->awaiting_body) {
    switch (FillBody(*c)) {
      case BodyFill::kReady:
        c->awaiting_body = false;
        Unpark(*c);
        Dispatch(c);
        return;
      case BodyFill::kWait:
        ArmRead(c);
        ArmTimer(c);  // the stall limit counts again from the bytes that came
        return;
      case BodyFill::kClosed:
        Unpark(*c);
        Drop(*c);
        return;
    }
  }
  const bool was_idle = c->waiting_idle;
  HeadResult r = ReadHead(*c);
  switch (r.status) {
    case HeadStatus::kComplete:
      switch (FillBody(*c)) {
        case BodyFill::kReady:
          Unpark(*c);
          Dispatch(c);
          return;
        case BodyFill::kWait:
          StartBodyWait(*c);
          ArmRead(c);
          ArmTimer(c);
          return;
        case BodyFill::kClosed:
          Unpark(*c);
          Drop(*c);
          return;
      }
      return;
    case HeadStatus::kWait:
      ArmRead(c);
      if (was_idle && !c->waiting_idle) ArmTimer(c);  // now the head limit applies
      return;
    case HeadStatus::kClosed:
      Unpark(*c);
      Drop(*c);
      return;
    case HeadStatus::kBad:
      // The refusal is small: it fits the socket's buffer of a fresh
      // connection, so it goes out without blocking or not at all.
      {
        std::string reply = RawErrorReply(r.refusal.status, r.refusal.detail);
        (void)::send(c->socket->fd(), reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      }
      StartLinger(c);
      return;
  }
}

void Server::Impl::StartLinger(const std::shared_ptr<ServerConn>& c) {
  c->socket->ShutdownWrite();
  c->lingering = true;
  c->linger_deadline = base::Clock::now() + kLingerTime;
  c->in.consume(c->in.size());
  ++c->park_gen;
  ArmRead(c);
  ArmTimer(c);
}

void Server::Impl::Unpark(ServerConn& c) {
  ++c.park_gen;
  // A connection away from the event loop holds none of its objects.
  c.timer.reset();
  if (c.desc) {
    (void)c.desc->release();
    c.desc.reset();
  }
}

void Server::Impl::Dispatch(const std::shared_ptr<ServerConn>& c) {
  active.fetch_add(1, std::memory_order_relaxed);
  loaded_since_trim = true;
  ArmTick();
  // Without a thread the connection cannot be served: it is refused.
  auto refuse = [this, c](const base::Error& err) {
    active.fetch_sub(1, std::memory_order_relaxed);
    LogThreadFailure(err);
    Drop(*c);
  };
  try {
    pool->Submit([this, c] { RunConn(c); }, refuse);
  } catch (const std::exception& e) {
    refuse(base::Error::New(std::string("http: cannot queue a connection: ") + e.what()));
  }
}

void Server::Impl::LogThreadFailure(const base::Error& err) {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = last_thread_failure_log.load();
  const int64_t every = std::chrono::nanoseconds(kThreadFailureLogEvery).count();
  if (last != 0 && now - last < every) return;
  if (!last_thread_failure_log.compare_exchange_strong(last, now)) return;
  Log("http: refusing a connection: " + err.message());
}

void Server::Impl::ArmWatch() {
  watch_desc->async_wait(net::posix::stream_descriptor::wait_read,
                         [this](const beast::error_code& ec) {
                           if (ec) return;
                           OnWatch();
                           ArmWatch();
                         });
}

void Server::Impl::OnWatch() {
  epoll_event events[64];
  int n = ::epoll_wait(watch_fd, events, 64, 0);
  for (int i = 0; i < n; ++i) {
    // epoll_event is packed: copy the id out rather than bind a reference
    // to a misaligned member.
    const uint64_t id = events[i].data.u64;
    std::shared_ptr<ServerConn> c;
    {
      std::lock_guard lock(mu);
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      c = it->second;
    }
    // Marked first: a request that starts now re-arms the watch and sees the
    // event again.
    c->watch_fired.store(true);
    base::CancelFunc cancel;
    {
      std::lock_guard lock(c->watch_mu);
      cancel = c->cancel;
    }
    if (!cancel) continue;
    char byte;
    ssize_t got = ::recv(c->socket->fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // With bytes still to read (a pipelined request) the client has not gone.
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      cancel();
    }
  }
}

// Request threads are started only here, on the event loop (Dispatch), and
// they are what the housekeeping looks after; so the timer is armed on the
// way to the pool and lapses once no thread is left and memory has been
// returned. An idle server has no timer pending at all.
void Server::Impl::ArmTick() {
  if (tick_armed) return;
  tick_armed = true;
  idle_ticks = 0;
  tick.expires_after(kTick);
  tick.async_wait([this](const beast::error_code& ec) {
    if (!ec) OnTick();
  });
}

void Server::Impl::OnTick() {
  tick_armed = false;
  // Read before the reap: a thread that ends files itself for joining in
  // the same step that takes it off the live list, so with none live now
  // the reap below joins every thread there was.
  const bool threads_left = pool->threads() > 0;
  pool->Reap();
  // Memory freed after a burst goes back to the system once the server
  // has been idle for a whole period.
  if (active.load(std::memory_order_relaxed) == 0) {
    if (++idle_ticks >= 2 && loaded_since_trim) {
      loaded_since_trim = false;
      ::malloc_trim(0);
    }
  } else {
    idle_ticks = 0;
    loaded_since_trim = true;
  }
  // Threads still alive end on their own later and must be joined; a burst
  // not yet followed by a trim still owes one. New threads come only
  // through Dispatch, on this thread, which arms the timer again.
  const bool more = threads_left || active.load(std::memory_order_relaxed) > 0 || loaded_since_trim;
  if (more) {
    const int idle = idle_ticks;
    ArmTick();
    idle_ticks = idle;
  }
  if (opts.on_housekeeping) opts.on_housekeeping();
}

size_t Server::Impl::ReclaimIdle(size_t room) {
  std::lock_guard lock(mu);
  return ReclaimIdleLocked(room);
}

size_t Server::Impl::ReclaimIdleLocked(size_t room) {
  size_t closed_now = 0;
  // Ids grow with every accept: the map's order is the connections' age.
  for (auto it = conns.begin(); it != conns.end() && closed_now < room; ++it) {
    ServerConn& c = *it->second;
    if (c.reclaimed) continue;
    Phase idle = Phase::kIdle;
    if (!c.phase.compare_exchange_strong(idle, Phase::kClosing)) continue;
    // Only shutdown(2) here: whoever holds the connection (the event loop,
    // or a thread waiting for its next request) sees it end and drops it.
    c.reclaimed = true;
    ++reclaimed_pending;
    c.socket->Shutdown();
    ++closed_now;
  }
  return closed_now;
}

void Server::Impl::CloseAll() {
  std::vector<std::shared_ptr<Socket>> to_close;
  {
    std::lock_guard lock(mu);
    shutting_down = true;
    closed = true;
    shutting_down_flag = true;
    closed_flag = true;
    for (const auto& [id, c] : conns) {
      if (c->phase != Phase::kHijacked) to_close.push_back(c->socket);
    }
  }
  listener->Close();
  for (auto& s : to_close) s->Shutdown();
  cancel();
  CloseRelays();
}

}  // namespace tolv::web
