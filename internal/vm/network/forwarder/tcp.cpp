#include "internal/vm/network/forwarder/tcp.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>
#include <unordered_map>

#include "internal/foundation/base/log.h"
#include "internal/vm/network/forwarder/relay.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/socket.h"
#include "internal/foundation/web/worker_pool.h"

namespace tolv::vm::network::forwarder {
namespace {

const char kDenied[] = "destination denied by outbound policy";

std::string HostPort(const netip::IPAddr& ip, uint16_t port) { return ip.String() + ":" + std::to_string(port); }

}  // namespace

netip::Prefix linkLocal() { return *netip::ParsePrefix("169.254.0.0/16"); }

base::Result<std::unique_ptr<web::Conn>> dialAllowed(const Outbound& outbound, std::string_view network,
                                                      const netip::IPAddr& ip, uint16_t port,
                                                      const DialContextFunc& dial) {
  if (outbound && !outbound.Allows(network, ip, port)) return base::Fail(kDenied);
  auto conn = dial(base::Context::Background(), network, HostPort(ip, port));
  if (!conn) return conn;
  if (outbound && !outbound.Allows(network, ip, port)) {
    (void)(*conn)->Close();
    return base::Fail(kDenied);
  }
  return conn;
}

namespace {

// The host's side of an attempt: where it goes, or nothing when the guest
// gets a reset.
std::optional<netip::IPAddr> Destination(const TCPOptions& o, const stack::TCPEndpointID& id) {
  netip::IPAddr dst = id.local.Unmap();
  if (!o.ec2MetadataAccess && linkLocal().Contains(dst)) return std::nullopt;
  if (o.nat) {
    std::lock_guard lock(o.nat->mu);
    if (auto it = o.nat->entries.find(dst); it != o.nat->entries.end()) dst = it->second;
  }
  if (!dst.Is4()) return std::nullopt;
  return dst;
}

// The two ends of a relay whose directions end apart: the last to end
// closes both. The guest's stream goes first (host is declared before it):
// its close drops the sink that writes to the host's socket.
struct Joined {
  std::unique_ptr<web::Conn> host, guest;
  std::atomic<int> open{2};
  void End() {
    if (open.fetch_sub(1) != 1) return;
    (void)guest->Close();
    (void)host->Close();
  }
};

// The host's bytes to the guest until the host's end, which goes with
// the last of them where it is there already (a server that answers and
// closes: one segment to the guest, and one acknowledgement back).
void HostToGuest(Joined& j, web::Socket& socket) {
  constexpr size_t kSize = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[kSize]);  // not zeroed: read into first
  for (;;) {
    auto n = j.host->Read(buf.get(), kSize);
    if (!n || *n == 0) break;
    std::string_view bytes(buf.get(), *n);
    char c;
    if (*n < kSize && ::recv(socket.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
      if (stack::Stack::WriteLast(*j.guest, bytes)) return;
      (void)j.host->Close();
      break;
    }
    if (!j.guest->Write(bytes)) {
      // The guest is gone: nothing more can reach it.
      (void)j.host->Close();
      break;
    }
  }
  (void)j.guest->CloseWrite();
}

// One thread that waits, with epoll, for the host's answers of the relays
// that have no thread of their own: a short answer (a request's response
// and the server's end) goes to the guest from here, and no thread of the
// pool wakes for it. Each watch calls its function once, on this thread,
// when its socket is readable, at its end or when it failed; a function
// that is to be called again watches again. What still watches when the
// poller goes is dropped uncalled.
class HostPoller {
 public:
  using Ready = std::function<void()>;
  HostPoller() : ep_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (ep_ < 0 || wake_ < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev) != 0) return;
    thread_ = std::thread([this] { Loop(); });
  }
  ~HostPoller() {
    if (thread_.joinable()) {
      stop_ = true;
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      thread_.join();
    }
    std::unordered_map<int, Ready> left;
    {
      std::lock_guard lock(mu_);
      left.swap(watched_);
    }
    left.clear();
    if (ep_ >= 0) ::close(ep_);
    if (wake_ >= 0) ::close(wake_);
  }
  HostPoller(const HostPoller&) = delete;
  HostPoller& operator=(const HostPoller&) = delete;

  // False when fd cannot be watched (ready is dropped uncalled).
  bool Watch(int fd, Ready ready) {
    if (!thread_.joinable()) return false;
    std::lock_guard lock(mu_);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.fd = fd;
    // A socket watched before is known to epoll until it is closed.
    if (::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev) != 0 &&
        (errno != ENOENT || ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0)) {
      return false;
    }
    watched_[fd] = std::move(ready);
    return true;
  }

 private:
  void Loop() {
    epoll_event events[64];
    while (!stop_) {
      int n = ::epoll_wait(ep_, events, 64, -1);
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; i++) {
        if (events[i].data.fd == wake_) continue;
        Ready ready;
        {
          std::lock_guard lock(mu_);
          auto it = watched_.find(events[i].data.fd);
          if (it == watched_.end()) continue;
          ready = std::move(it->second);
          watched_.erase(it);
        }
        ready();
      }
    }
  }

  int ep_, wake_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // watched_
  std::unordered_map<int, Ready> watched_;
  std::thread thread_;
};

// Runs one direction on a thread of the shared pool; without a thread,
// neither way is relayed.
void CopyOnPool(const std::shared_ptr<Joined>& j, web::Socket* socket, bool to_host) {
  web::SharedWorkerPool().Submit(
      [j, socket, to_host] {
        if (to_host) {
          RelayOneWay(*j->guest, *j->host);
        } else {
          HostToGuest(*j, *socket);
        }
        j->End();
      },
      [j](const base::Error&) {
        (void)j->guest->Close();
        (void)j->host->Close();
      });
}

// The host's bytes to the guest, first from the poller: what the host has
// now goes to the guest at once, for as long as the guest's stream takes
// it all without waiting, and the host's end with the last of it. Once the
// stream has no room for all, a thread of the pool writes the rest,
// waiting for room, and goes on with the relay as HostToGuest does.
void HostToGuestWhenReady(const std::shared_ptr<Joined>& j, web::Socket* socket, HostPoller* poller) {
  constexpr size_t kSize = 64 * 1024;
  thread_local std::unique_ptr<char[]> buf(new char[kSize]);  // not zeroed: read into first
  ssize_t n = ::recv(socket->fd(), buf.get(), kSize, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    if (!poller->Watch(socket->fd(), [j, socket, poller] { HostToGuestWhenReady(j, socket, poller); })) {
      CopyOnPool(j, socket, false);
    }
    return;
  }
  if (n <= 0) {
    // The host's end, or its failure.
    (void)j->guest->CloseWrite();
    j->End();
    return;
  }
  std::string_view bytes(buf.get(), static_cast<size_t>(n));
  char c;
  bool last = bytes.size() < kSize && ::recv(socket->fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  auto took = stack::Stack::WriteNow(*j->guest, bytes, last);
  if (!took) {
    // The guest is gone: nothing more can reach it.
    (void)j->host->Close();
    (void)j->guest->CloseWrite();
    j->End();
    return;
  }
  if (*took == bytes.size()) {
    if (last) {
      j->End();
    } else if (!poller->Watch(socket->fd(), [j, socket, poller] { HostToGuestWhenReady(j, socket, poller); })) {
      CopyOnPool(j, socket, false);
    }
    return;
  }
  auto rest = std::make_shared<std::string>(bytes.substr(*took));
  web::SharedWorkerPool().Submit(
      [j, socket, rest, last] {
        bool sent = last ? static_cast<bool>(stack::Stack::WriteLast(*j->guest, *rest))
                         : static_cast<bool>(j->guest->Write(*rest));
        if (sent && last) {
          j->End();
          return;
        }
        if (sent) {
          HostToGuest(*j, *socket);
        } else {
          (void)j->host->Close();
          (void)j->guest->CloseWrite();
        }
        j->End();
      },
      [j](const base::Error&) {
        (void)j->guest->Close();
        (void)j->host->Close();
      });
}

// Relays a stream of the gateway's stack (guest) and a connection over
// host_socket (host) without waiting: the guest's bytes go to the socket
// from the stack's thread, as does the guest's end, and only the way back
// gets a thread of the shared pool. The way there gets one too once the
// socket does not take the guest's bytes at once, or a bulk transfer
// begins (see stack::SinkWithoutReader). With a poller, the way back
// waits there for the host's first bytes, and gets a thread only for more
// than the guest's stream takes at once. Once both directions have ended,
// both connections are closed, by whichever ended last. False, with
// nothing done, when guest is no stream of a stack.
bool RelayToSocket(std::unique_ptr<web::Conn>& guest, std::unique_ptr<web::Conn>& host, web::Socket& host_socket,
                   HostPoller* poller) {
  auto j = std::make_shared<Joined>();
  web::Socket* socket = &host_socket;
  stack::SinkWithoutReader without_reader;
  without_reader.start_reader = [j, socket] { CopyOnPool(j, socket, true); };
  without_reader.ended = [j](bool) {
    // The guest's end, or its failure: the host reads the end either way,
    // as from a relay's thread.
    (void)j->host->CloseWrite();
    j->End();
  };
  // The sink and its functions hold the relay until the guest's stream
  // closes, which drops them.
  j->guest = std::move(guest);
  j->host = std::move(host);
  bool set = stack::Stack::SetSink(
      *j->guest,
      [socket](std::string_view bytes) -> size_t {
        if (socket->is_shut_down()) return 0;
        ssize_t n = ::send(socket->fd(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        return n > 0 ? static_cast<size_t>(n) : 0;
      },
      std::move(without_reader));
  if (!set) {
    guest = std::move(j->guest);
    host = std::move(j->host);
    return false;
  }
  if (poller && poller->Watch(socket->fd(), [j, socket, poller] { HostToGuestWhenReady(j, socket, poller); })) {
    return true;
  }
  CopyOnPool(j, socket, false);
  return true;
}

// Answers the attempt by the dial's end and relays the connection.
void Answer(std::unique_ptr<stack::TCPRequest> request, base::Result<std::unique_ptr<web::Conn>> outside,
            bool on_stack_thread, HostPoller* poller) {
  if (!outside) {
    base::log::Debug("net.Dial() = " + outside.error().message());
    return request->Reset();
  }
  auto guest = request->Complete();
  request.reset();
  if (!guest) {
    (void)(*outside)->Close();
    base::log::Debug("r.CreateEndpoint() = " + guest.error().message());
    return;
  }
  // To a host socket, the guest's side needs no thread of its own.
  auto* conn = dynamic_cast<web::SocketConn*>(outside->get());
  web::Socket* socket = conn ? conn->RawSocket() : nullptr;
  if (socket && RelayToSocket(*guest, *outside, *socket, poller)) return;
  if (!on_stack_thread) return Relay(**guest, **outside);
  // The relay blocks: a pool thread takes it, while the SYN-ACK is on its
  // way to the guest.
  auto a = std::make_shared<std::unique_ptr<web::Conn>>(std::move(*guest));
  auto b = std::make_shared<std::unique_ptr<web::Conn>>(std::move(*outside));
  web::SharedWorkerPool().Submit([a, b] { Relay(**a, **b); },
                                 [a, b](const base::Error&) {
                                   (void)(*a)->Close();
                                   (void)(*b)->Close();
                                 });
}

}  // namespace

TCPForwarders TCPWithStart(TCPOptions options) {
  auto o = std::make_shared<TCPOptions>(std::move(options));
  if (!o->dial) {
    // The host's own dialer; the host side gets keep-alive every minute.
    auto dialer = std::make_shared<web::TCPDialer>(web::TCPDialerOptions{.keep_alive = std::chrono::seconds(60)});
    o->dial = [dialer](const base::Context& ctx, std::string_view network, std::string_view address) {
      return dialer->Dial(ctx, network, address);
    };
    if (!o->begin) {
      o->begin = [dialer](std::string_view network, std::string_view address) {
        return dialer->Begin(network, address);
      };
    }
  }
  // Goes with the last of the forwarders and of the dials they wait for.
  auto poller = std::make_shared<HostPoller>();
  TCPForwarders f;
  f.forward = [o, poller](std::unique_ptr<stack::TCPRequest> request) {
    const stack::TCPEndpointID& id = request->ID();
    auto dst = Destination(*o, id);
    if (!dst) return request->Reset();
    auto outside = dialAllowed(o->outbound, "tcp", *dst, id.local_port, o->dial);
    Answer(std::move(request), std::move(outside), false, poller.get());
  };
  if (!o->begin) return f;
  f.start = [o, poller](std::unique_ptr<stack::TCPRequest> request) -> std::unique_ptr<stack::TCPRequest> {
    const stack::TCPEndpointID& id = request->ID();
    auto dst = Destination(*o, id);
    if (!dst) {
      request->Reset();
      return nullptr;
    }
    if (o->outbound && !o->outbound.Allows("tcp", *dst, id.local_port)) {
      base::log::Debug(std::string("net.Dial() = ") + kDenied);
      request->Reset();
      return nullptr;
    }
    web::BegunDial begun = o->begin("tcp", HostPort(*dst, id.local_port));
    if (begun.now) {
      // The policy again after the dial, as dialAllowed does.
      if (*begun.now && o->outbound && !o->outbound.Allows("tcp", *dst, id.local_port)) {
        (void)(**begun.now)->Close();
        begun.now = base::Fail(kDenied);
      }
      Answer(std::move(request), std::move(*begun.now), true, poller.get());
      return nullptr;
    }
    // Still connecting: a pool thread waits for it and answers.
    auto held = std::make_shared<std::unique_ptr<stack::TCPRequest>>(std::move(request));
    auto wait = std::make_shared<decltype(begun.wait)>(std::move(begun.wait));
    auto outbound = o->outbound;
    netip::IPAddr ip = *dst;
    web::SharedWorkerPool().Submit([held, wait, outbound, ip, poller] {
      uint16_t port = (*held)->ID().local_port;
      auto outside = (*wait)(base::Context::Background());
      if (outside && outbound && !outbound.Allows("tcp", ip, port)) {
        (void)(*outside)->Close();
        outside = base::Fail(kDenied);
      }
      Answer(std::move(*held), std::move(outside), false, poller.get());
    });
    return nullptr;
  };
  return f;
}

stack::TCPForwarder TCP(TCPOptions options) { return TCPWithStart(std::move(options)).forward; }

}  // namespace tolv::vm::network::forwarder
