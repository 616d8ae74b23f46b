/*
 * Opens ports and Unix sockets on the host and carries their traffic into the guest network
 * through the gateway's stack. Expose chooses a listener and a way to dial by protocol, starts a
 * task and stores a closer in a table; Unexpose and Close run that closer. The stream protocols
 * share ServeRelay, where each client gets a task that dials and then relays. proxiesLock_ covers
 * the table of exposes, and Shared::mu the open connections. ServeHTTP offers the same methods as
 * JSON requests.
 */
#include "internal/vm/network/portfwd.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <set>

#include "internal/foundation/base/log.h"
#include "internal/foundation/json/codec.h"
#include "internal/vm/network/control_api.h"
#include "internal/vm/network/forwarder/relay.h"
#include "internal/vm/network/forwarder/udp_proxy.h"
#include "internal/vm/network/forwarder/unix_listen.h"
#include "internal/vm/network/stack/stack.h"
#include "internal/foundation/web/socket.h"

namespace tolv::vm::network::forwarder {
namespace {

using namespace std::chrono_literals;

// Bounds the dial alone, not the relay after it. For an ssh-tunnel remote the first client's dial
// includes making the SSH connection.
constexpr auto kRelayDialTimeout = 10s;
constexpr size_t kMaxBody = 1 << 20;

using DialFunc = std::function<base::Result<std::unique_ptr<web::Conn>>(const base::Context&)>;

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Probes a client after 60 idle seconds and then every 60, so that one which vanished without
// closing does not hold its relay for good. Failures are ignored, as the relay works without
// probes.
void KeepAlive(int fd) {
  int on = 1, period = 60;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

}  // namespace

// What the exposes' tasks share with the forwarder: the stack, the open
// connections (closed when the forwarder closes) and the tasks.
struct PortsForwarder::Shared {
  // Not owned: the stack must outlive the forwarder, its tasks and any use of a function from
  // Dialer.
  stack::Stack* stack;
  netip::IPAddr gateway;
  SSHForwardFactory ssh;
  std::mutex mu;  // a leaf: conns, closed
  std::set<std::shared_ptr<web::Conn>> conns;
  bool closed = false;
  // When set, starts the tasks in place of tasks.Go. It is read without a lock, so it has to be
  // set before the first expose.
  std::function<base::Error(base::TaskGroup&, std::function<void()>)> start;
  // Declared last and so destroyed first, while the members that its tasks use still exist.
  base::TaskGroup tasks;

  // Runs f on a task of its own; the error when no thread can be had.
  base::Error Go(std::function<void()> f) {
    // A std::thread that cannot be started throws; turned into an error, this fails one client or
    // one expose and not the process.
    try {
      return start ? start(tasks, std::move(f)) : tasks.Go(std::move(f));
    } catch (const std::exception& e) {
      return base::Error::New(std::string("cannot start a thread: ") + e.what());
    }
  }

  // The test of closed and the insert share one lock, so a connection is either in the set that
  // Close copies or refused here. After false the caller still has to close it.
  bool Track(const std::shared_ptr<web::Conn>& c) {
    std::lock_guard lock(mu);
    if (closed) return false;
    conns.insert(c);
    return true;
  }
  void Untrack(const std::shared_ptr<web::Conn>& c) {
    std::lock_guard lock(mu);
    conns.erase(c);
  }

  base::Result<std::unique_ptr<web::Conn>> DialGuest(const base::Context& ctx, std::string_view address) {
    auto target = tcpipAddress(address);
    if (!target) return std::unexpected(target.error());
    return stack->DialTCP(ctx, gateway, target->first, target->second);
  }

  // Accepts until the listener closes; each client is relayed to what dial
  // opens. Returns the closer.
  base::Result<std::function<void()>> ServeRelay(std::shared_ptr<web::Listener> listener, bool tcp,
                                                 std::string remote, DialFunc dial) {
    // The tasks hold Shared by a plain pointer, so it has to outlive them; PortsForwarder::Close
    // closes the task group while the forwarder still owns a reference.
    Shared* self = this;
    base::Error started = Go([self, listener, tcp, remote, dial] {
      for (;;) {
        auto socket = listener->Accept();
        if (!socket) {
          base::log::Err(socket.error().message());
          return;
        }
        if (tcp) KeepAlive((*socket)->fd());
        std::shared_ptr<web::Conn> client =
            std::make_shared<web::SocketConn>(std::shared_ptr<web::Socket>(std::move(*socket)), "");
        if (!self->Track(client)) {
          (void)client->Close();
          continue;
        }
        base::Error err = self->Go([self, client, remote, dial] {
          // Derived from the group's context, so cancelling the group cancels the dial's context
          // too.
          auto [ctx, cancel] = base::WithTimeout(self->tasks.context(), kRelayDialTimeout);
          auto guest = dial(ctx);
          cancel();
          if (!guest) {
            base::log::Err("tcpproxy: for incoming conn " + client->RemoteAddr() + ", error dialing " +
                           Quoted(RedactedRemote(remote)) + ": " + guest.error().message());
            (void)client->Close();
            self->Untrack(client);
            return;
          }
          std::shared_ptr<web::Conn> inside(std::move(*guest));
          // Close may have run during the dial. Then Track refuses the new connection and both
          // ends are closed without relaying; otherwise Close can reach it and so end the relay.
          if (self->Track(inside)) Relay(*client, *inside);
          (void)client->Close();
          (void)inside->Close();
          self->Untrack(client);
          self->Untrack(inside);
        });
        // Without a task nothing would serve this client, so it is closed here and the loop goes
        // on accepting.
        if (err) {
          (void)client->Close();
          self->Untrack(client);
        }
      }
    });
    if (started) {
      // Nothing would accept on it: the expose fails instead.
      listener->Close();
      return base::Fail(started);
    }
    // Ends the accepting alone: clients already being relayed stay connected until they finish or
    // the forwarder closes.
    return std::function<void()>([listener] { listener->Close(); });
  }
};

base::Result<std::pair<netip::IPAddr, uint16_t>> tcpipAddress(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return base::Fail("invalid remote addr");
  }
  auto port = ParsePort(text.substr(colon + 1));
  if (!port) return std::unexpected(port.error());
  auto ip = netip::ParseIP(text.substr(0, colon));
  if (!ip || !ip->Is4()) return base::Fail("invalid remote addr");
  return std::make_pair(*ip, *port);
}

std::string RedactedRemote(std::string_view remote) {
  auto u = url::Parse(remote);
  if (!u || u->scheme != "ssh-tunnel") return std::string(remote);
  bool changed = false;
  if (!u->password.empty()) {
    u->password = "***";
    changed = true;
  }
  auto values = url::ParseQuery(u->raw_query);
  bool has_passphrase = values && std::any_of(values->begin(), values->end(),
                                              [](const auto& kv) { return kv.first == "passphrase"; });
  if (has_passphrase) {
    // Works on the raw text part by part, so the other parameters keep their order and escapes:
    // key=/k&passphrase=x becomes key=/k&passphrase=***.
    std::string query;
    size_t start = 0;
    std::string_view raw = u->raw_query;
    while (start <= raw.size()) {
      size_t amp = raw.find('&', start);
      std::string_view part = raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
      if (!query.empty()) query += '&';
      if (part.starts_with("passphrase=") || part == "passphrase") {
        query += "passphrase=***";
      } else {
        query += part;
      }
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
    u->raw_query = query;
    changed = true;
  }
  // With nothing replaced, the caller's own text is returned and not one rebuilt from the parsed
  // parts.
  if (!changed) return std::string(remote);
  return u->String();
}

PortsForwarder::PortsForwarder(stack::Stack& stack, netip::IPAddr gateway, SSHForwardFactory ssh)
    : shared_(std::make_shared<Shared>()) {
  shared_->stack = &stack;
  shared_->gateway = std::move(gateway);
  shared_->ssh = std::move(ssh);
}

PortsForwarder::~PortsForwarder() { Close(); }

void PortsForwarder::SetStart(std::function<base::Error(base::TaskGroup&, std::function<void()>)> start) {
  shared_->start = std::move(start);
}

// The order matters: closing the listeners stops new clients, setting closed makes Track refuse
// those still on their way, and closing the tracked connections ends the relays blocked on them
// before the task group is closed. The destructor calls this again after an explicit Close, so
// each step must bear repeating.
void PortsForwarder::Close() {
  std::map<ProxyKey, proxy> proxies;
  {
    std::lock_guard lock(proxiesLock_);
    proxies.swap(proxies_);
  }
  for (auto& [k, p] : proxies) p.underlying();
  std::set<std::shared_ptr<web::Conn>> conns;
  {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
    // The copied pointers keep each connection alive while it is closed outside the lock, though
    // its task may untrack it meanwhile.
    conns = shared_->conns;
  }
  for (const auto& c : conns) (void)c->Close();
  shared_->tasks.Close();
}

// The function shares ownership of Shared, so it may be kept longer than the forwarder itself.
GuestTCPDialer PortsForwarder::Dialer() const {
  std::shared_ptr<Shared> s = shared_;
  return [s](const base::Context& ctx, std::string_view address) { return s->DialGuest(ctx, address); };
}

base::Error PortsForwarder::Expose(const TransportProtocol& protocol, const std::string& local,
                                   const std::string& remote) {
  // Held through the whole setup, so that two calls for the same protocol and address cannot both
  // pass the check below.
  std::lock_guard lock(proxiesLock_);
  if (proxies_.contains(key(protocol, local))) return base::Error::New("proxy already running");
  // This error stays in place when none of the branches matches.
  base::Result<std::function<void()>> closer = base::Fail("unknown protocol " + protocol);
  if (protocol == "tcp") {
    closer = ExposeTCP(local, remote);
  } else if (protocol == "udp") {
    closer = ExposeUDP(local, remote);
  } else if (protocol == "unix" || protocol == "npipe") {
    closer = ExposeUnix(protocol, local, remote);
  }
  if (!closer) return closer.error();
  proxies_[key(protocol, local)] = proxy{local, remote, protocol, std::move(*closer)};
  base::log::Info("exposing " + protocol + " " + local + " to " + RedactedRemote(remote));
  return {};
}

base::Result<std::function<void()>> PortsForwarder::ExposeTCP(const std::string& local, const std::string& remote) {
  // The remote is parsed before the port is opened, so a bad one leaves nothing to undo. The guest
  // is not dialled until a client connects, so an expose succeeds even while nothing listens
  // there.
  auto target = tcpipAddress(remote);
  if (!target) return std::unexpected(target.error());
  auto listener = web::Listener::Listen(local);
  if (!listener) return std::unexpected(listener.error());
  std::shared_ptr<Shared> s = shared_;
  auto [ip, port] = *target;
  return shared_->ServeRelay(std::shared_ptr<web::Listener>(std::move(*listener)), true, remote,
                             [s, ip, port](const base::Context& ctx) {
                               return s->stack->DialTCP(ctx, s->gateway, ip, port);
                             });
}

base::Result<std::function<void()>> PortsForwarder::ExposeUDP(const std::string& local, const std::string& remote) {
  auto target = tcpipAddress(remote);
  if (!target) return std::unexpected(target.error());
  auto listener = ListenHostUDP(local);
  if (!listener) return std::unexpected(listener.error());
  std::shared_ptr<Shared> s = shared_;
  auto [ip, port] = *target;
  auto proxy = UDPProxy::NewUDPProxy(std::shared_ptr<PacketConn>(std::move(*listener)),
                                     [s, ip, port] { return s->stack->DialUDP(s->gateway, ip, port); });
  // The task and the closer share the proxy. When no task can be had, no closer is returned
  // either, so the proxy is closed here.
  if (base::Error err = shared_->Go([proxy] { proxy->Run(); })) {
    proxy->Close();
    return base::Fail(err);
  }
  return [proxy] { proxy->Close(); };
}

base::Result<std::function<void()>> PortsForwarder::ExposeUnix(const TransportProtocol& protocol,
                                                               const std::string& local, const std::string& remote) {
  auto u = url::Parse(remote);
  if (!u) return base::Fail("failed to parse remote uri :" + remote + " : " + u.error().message());
  std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  std::string address = host + ":" + u->port;
  std::shared_ptr<Shared> s = shared_;
  DialFunc dial;
  std::function<void()> close_forward = [] {};
  if (u->scheme == "tcp") {
    auto target = tcpipAddress(address);
    if (!target) return std::unexpected(target.error());
    auto [ip, port] = *target;
    dial = [s, ip, port](const base::Context& ctx) { return s->stack->DialTCP(ctx, s->gateway, ip, port); };
  } else if (u->scheme == "ssh-tunnel") {
    // The first value of a parameter; empty when it is missing.
    auto first = [&](const char* name) { return url::QueryValue(u->raw_query, name); };
    std::string key_file = first("key"), passphrase = first("passphrase");
    if (key_file.empty()) return base::Fail("key not provided for unix-ssh connection");
    url::URL target = *u;
    if (target.port.empty()) target.port = "22";
    // The path is what Tunnel is asked for at the far end of the SSH connection, so a bare / names
    // no target.
    if (target.path.empty() || target.path == "/") {
      return base::Fail("remote uri must contain a path to a socket file");
    }
    if (!shared_->ssh) return base::Fail("ssh tunnels are not available in this network");
    // One SSH connection per expose, made at its first client.
    struct Forward {
      std::mutex mu;  // a leaf: serialises the first connection and the streams
      std::shared_ptr<SSHForward> forward;
    };
    auto f = std::make_shared<Forward>();
    // SSH itself is dialled through the gateway's stack and not from a socket of the host.
    GuestTCPDialer guest = Dialer();
    dial = [s, f, target, key_file, passphrase, guest](const base::Context& ctx)
        -> base::Result<std::unique_ptr<web::Conn>> {
      std::lock_guard lock(f->mu);
      // Later clients share the connection that the first one made. forward is set only on
      // success, so after a failure the next client tries again.
      if (!f->forward) {
        auto made = s->ssh(ctx, target, key_file, passphrase, guest);
        if (!made) return std::unexpected(made.error());
        f->forward = *made;
      }
      return f->forward->Tunnel(ctx, target.path);
    };
    close_forward = [f] {
      std::lock_guard lock(f->mu);
      if (f->forward) f->forward->Close();
    };
  } else {
    return base::Fail("remote protocol for unix forwarder is not implemented: " + u->scheme);
  }
  // Comes after the checks of the remote, so a bad remote is reported first.
  if (protocol == "npipe") {
    return base::Fail("error listening on socket: " + local + ": named pipes are not supported on this system");
  }
  auto listener = ListenPrivateUnix(local);
  if (!listener) return std::unexpected(listener.error());
  auto served = shared_->ServeRelay(std::shared_ptr<web::Listener>(std::move(*listener)), false, remote, dial);
  // ServeRelay has already closed the listener in this case.
  if (!served) {
    close_forward();
    return std::unexpected(served.error());
  }
  std::function<void()> closer = std::move(*served);
  return [close_forward, closer] {
    close_forward();
    closer();
  };
}

// The closer runs with the lock held, so an Expose of the same address cannot try to listen before
// the old listener is closed. It is moved out first because erase destroys the entry.
base::Error PortsForwarder::Unexpose(const TransportProtocol& protocol, const std::string& local) {
  std::lock_guard lock(proxiesLock_);
  auto it = proxies_.find(key(protocol, local));
  if (it == proxies_.end()) return base::Error::New("proxy not found");
  std::function<void()> closer = std::move(it->second.underlying);
  proxies_.erase(it);
  closer();
  return {};
}

// Sorted by local address and then protocol, so the answer does not depend on the order of the
// table's keys.
std::vector<ExposeRequest> PortsForwarder::List() {
  std::vector<ExposeRequest> out;
  std::lock_guard lock(proxiesLock_);
  for (const auto& [k, p] : proxies_) out.push_back(ExposeRequest{p.Local, RedactedRemote(p.Remote), p.Protocol});
  std::sort(out.begin(), out.end(), [](const ExposeRequest& a, const ExposeRequest& b) {
    return std::tie(a.local, a.protocol) < std::tie(b.local, b.protocol);
  });
  return out;
}

// The handler keeps a plain pointer to the forwarder, which must outlive it.
web::HandlerFunc PortsForwarder::Mux() {
  return [this](web::ResponseWriter& w, web::Request& r) { ServeHTTP(w, r); };
}

// A request that cannot be read or decoded gets 400, one that Expose or Unexpose refuses gets 500.
// /all is answered ahead of the method check, so it takes any method.
void PortsForwarder::ServeHTTP(web::ResponseWriter& w, web::Request& r) {
  if (r.path == "/all") {
    auto text = json::Encode(List());
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(text.value_or("[]") + "\n");
    return;
  }
  if (r.path != "/expose" && r.path != "/unexpose") return web::NotFound(w);
  if (r.method != "POST") return web::Error(w, "post only", 400);
  auto body = web::ReadAllLimited(r.body, kMaxBody);
  if (!body) return web::Error(w, body.error().message(), 400);
  if (r.path == "/unexpose") {
    UnexposeRequest req;
    if (base::Error err = json::DecodeLenient(*body, req)) return web::Error(w, err.message(), 400);
    if (req.protocol.empty()) req.protocol = "tcp";
    if (base::Error err = Unexpose(req.protocol, req.local)) return web::Error(w, err.message(), 500);
    w.WriteHeader(200);
    return;
  }
  ExposeRequest req;
  if (base::Error err = json::DecodeLenient(*body, req)) return web::Error(w, err.message(), 400);
  if (req.protocol.empty()) req.protocol = "tcp";
  // For unix and npipe the remote is a URL and not host:port, so it is passed on unchanged.
  if (req.protocol != "unix" && req.protocol != "npipe") {
    auto parts = url::SplitHostPort(req.remote);
    if (!parts) return web::Error(w, parts.error().message(), 400);
    if (parts->first.empty()) {
      auto client = url::SplitHostPort(r.remote_addr);
      if (!client) return web::Error(w, client.error().message(), 400);
      req.remote = url::JoinHostPort(client->first, parts->second);
    }
  }
  if (base::Error err = Expose(req.protocol, req.local, req.remote)) return web::Error(w, err.message(), 500);
  w.WriteHeader(200);
}

}  // namespace tolv::vm::network::forwarder
