/*
 * Starts one user-mode network, keeps its tasks running and tears it down in a fixed order. The
 * options become a Configuration, run builds the network from it and starts the control server and
 * the wanted links, and every long-lived loop is a task of one Group. The group's context is the
 * common stop signal: for each listener, the server and the datagram link, a closer task waits on
 * it and closes the object, which ends the loop blocked on that object. The process-wide hooks
 * decide which destinations are allowed and who dials them.
 */
#include "internal/vm/network/start.h"

#include <chrono>
#include <condition_variable>
#include <list>
#include <thread>

#include "internal/foundation/base/log.h"
#include "internal/foundation/url/url.h"
#include "internal/vm/network/control_api.h"
#include "internal/vm/network/stack/stack.h"
#include "internal/vm/network/switch/switch.h"
#include "internal/vm/network/virtualnetwork.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/server.h"
#include "internal/foundation/web/socket.h"

namespace tolv::vm::network::usernet {
namespace {

using namespace std::chrono_literals;

constexpr char kDefaultGatewayMAC[] = "5a:94:ef:e4:0c:dd";
constexpr auto kControlLimit = 10s;
constexpr auto kDefaultWait = 10s;

// Tasks of one network. The first task that fails cancels the group's
// context with its error; Wait joins every task, those started while it
// waits too, and returns that first error.
class Group {
 public:
  using StartThread = std::function<std::thread(std::function<void()>)>;
  Group(const base::Context& parent, StartThread start) : start_(std::move(start)) {
    auto [ctx, cancel] = base::WithCancelCause(parent);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  // Only joins and does not cancel, so it blocks until the tasks end by themselves or the context
  // ends.
  ~Group() { (void)Wait(); }

  const base::Context& context() const { return ctx_; }
  // Ends the group's context: its tasks stop.
  void Cancel(const base::Error& why) { cancel_(why); }

  // Runs task on a thread of its own; the error when no thread can be made
  // (the task does not run then).
  base::Error Go(std::function<base::Error()> task) {
    // The body uses the group through this, so the group must outlive its threads; the join in the
    // destructor ensures that.
    std::function<void()> body = [this, task = std::move(task)] {
      base::Error err = task();
      if (err) {
        {
          std::lock_guard l(mu_);
          if (!first_) first_ = err;
        }
        // Called after mu_ is released, so nothing that the cancellation sets off runs under the
        // lock.
        cancel_(err);
      }
    };
    // Held while the thread is created and listed, so Wait cannot find the list empty in between.
    // A task that fails at once waits here before it records its error.
    std::lock_guard lock(mu_);
    try {
      threads_.push_back(start_ ? start_(std::move(body)) : std::thread(std::move(body)));
    } catch (const std::exception& e) {
      return base::Error::New(std::string("cannot start a thread: ") + e.what());
    }
    return {};
  }

  base::Error Wait() {
    for (;;) {
      std::thread t;
      {
        std::lock_guard lock(mu_);
        if (threads_.empty()) return first_;
        // The thread leaves the list before the join, which runs without mu_: the joined task may
        // itself call Go or record an error, and both need the lock. Threads it added are found on
        // the next round.
        t = std::move(threads_.front());
        threads_.pop_front();
      }
      if (t.joinable()) t.join();
    }
  }

 private:
  StartThread start_;
  base::Context ctx_;
  base::CancelCauseFunc cancel_;
  std::mutex mu_;  // a leaf: threads_, first_
  std::list<std::thread> threads_;
  base::Error first_;
};

// One started network and what serves it. Torn down once its tasks ended.
struct Running {
  Running(const base::Context& ctx, Group::StartThread start) : group(ctx, std::move(start)) {}
  ~Running() {
    (void)group.Wait();
    // Streams into the VM end before the control server waits for the
    // handlers that may hold them.
    if (server) server->Close();
    if (network) network->Close();
    // The server goes before the network because its handler keeps a plain pointer to the network.
    server.reset();
    qemu.reset();
    fd.reset();
    network.reset();
  }

  Group group;
  std::unique_ptr<VirtualNetwork> network;
  std::unique_ptr<web::Server> server;
  std::unique_ptr<web::Listener> qemu;
  std::unique_ptr<web::Listener> fd;
};

// One dialer shared by the whole process, made on first use.
std::shared_ptr<web::TCPDialer> HostDialer() {
  // A host TCP side of a relay gets keep-alive every minute.
  static auto dialer = std::make_shared<web::TCPDialer>(web::TCPDialerOptions{.keep_alive = 60s});
  return dialer;
}

std::optional<netip::IPAddr> Loopback4(std::string_view host) {
  auto ip = netip::ParseIP(host);
  if (!ip || ip->Unmap() != netip::FromV4(0x7f000001)) return std::nullopt;
  return ip->Unmap();
}

// Serves the control API with two tasks, one that serves and one that closes. The raw server
// pointer stays valid because Running joins the group before it resets the server.
base::Error httpServe(Running& r) {
  web::Server* server = r.server.get();
  base::Context ctx = r.group.context();
  // The closer first: a server that serves is always closed in the end.
  if (base::Error err = r.group.Go([ctx, server]() -> base::Error {
        ctx.wait();
        (void)server->Close();
        return {};
      })) {
    return err;
  }
  return r.group.Go([server]() -> base::Error {
    base::Error err = server->Serve();
    // A closed server is the normal end. Returned as an error, it would be recorded as the group's
    // first error and become the result of the run.
    if (base::Is(err, web::ErrServerClosed())) return {};
    return err;
  });
}

// Accepts QEMU stream connections, each on a task of its own, so several can be open at once. The
// tasks borrow the listener, network and group by pointer, which holds because Running joins them
// before it resets these members.
base::Error listenQEMU(Running& r, const std::string& path) {
  auto listener = web::Listener::ListenUnix(path);
  if (!listener) return listener.error();
  r.qemu = std::move(*listener);
  web::Listener* l = r.qemu.get();
  VirtualNetwork* network = r.network.get();
  Group* group = &r.group;
  base::Context ctx = r.group.context();
  // Accept does not watch the context; closing the listener is what makes it return ErrClosed and
  // ends the accept loop.
  if (base::Error err = group->Go([ctx, l]() -> base::Error {
        ctx.wait();
        l->Close();
        return {};
      })) {
    return err;
  }
  return group->Go([ctx, l, network, group]() -> base::Error {
    for (;;) {
      auto socket = l->Accept();
      if (!socket) {
        if (base::Is(socket.error(), base::ErrClosed())) return {};
        base::log::Err("QEMU accept failed" + socket.error().message());
        continue;
      }
      // Shared, because the task's std::function must be copyable and the refusal branch below
      // still needs the connection when no thread was made.
      std::shared_ptr<web::Conn> conn =
          std::make_shared<web::SocketConn>(std::shared_ptr<web::Socket>(std::move(*socket)), "");
      base::Error err = group->Go([ctx, conn, network]() -> base::Error {
        // An error of one connection is logged and not returned: a returned error would cancel the
        // group and stop the whole network.
        if (base::Error err = network->AcceptQemu(ctx, conn)) {
          base::log::Err("QEMU connection closed with error" + err.message());
        }
        (void)conn->Close();
        return {};
      });
      if (err) {
        // No thread to serve it: this connection is refused, and accepting
        // goes on.
        base::log::Err("QEMU connection refused: " + err.message());
        (void)conn->Close();
      }
      if (ctx.done()) return {};
    }
  });
}

// Has the same closer and accept loop as listenQEMU, but handles each connection inline, since
// nothing is served on it.
base::Error listenFD(Running& r, const std::string& path) {
  auto listener = web::Listener::ListenUnix(path);
  if (!listener) return listener.error();
  r.fd = std::move(*listener);
  web::Listener* l = r.fd.get();
  base::Context ctx = r.group.context();
  if (base::Error err = r.group.Go([ctx, l]() -> base::Error {
        ctx.wait();
        l->Close();
        return {};
      })) {
    return err;
  }
  return r.group.Go([l]() -> base::Error {
    for (;;) {
      auto socket = l->Accept();
      if (!socket) {
        if (base::Is(socket.error(), base::ErrClosed())) return {};
        base::log::Err("FD accept failed" + socket.error().message());
        continue;
      }
      // Descriptors cannot be received over a socket here: the connection
      // yields none and is closed; the network goes on.
      const std::string err = "not supported";
      base::log::Err("Failed to get FD via socket" + err);
      base::log::Err("Invalid number of fd in response" + err);
      (*socket)->Shutdown();
    }
  });
}

// Attaches the VM over a ready datagram link. The child context ends with the group or when the
// link's task finishes, and either way the closer then closes conn.
base::Error serveDgram(Running& r, std::shared_ptr<web::Conn> conn, bool offloads) {
  auto [child, cancel] = base::WithCancel(r.group.context());
  if (base::Error err = r.group.Go([child, conn]() -> base::Error {
        child.wait();
        (void)conn->Close();
        return {};
      })) {
    return err;
  }
  VirtualNetwork* network = r.network.get();
  return r.group.Go([child, cancel, conn, network, offloads]() -> base::Error {
    auto port = std::make_shared<UDPFileConn>(conn);
    base::Error err = offloads ? network->AcceptVnet(child, port) : network->AcceptBess(child, port);
    // Once child is done the closer may have closed conn under the reader, so an error at that
    // point is part of a normal stop and is not logged.
    if (err && !child.done()) base::log::Err("QEMU datagram connection closed with error: " + err.message());
    // Wakes the closer. Without it, a link that ended early would leave conn open and the closer
    // waiting until the whole group stops. The task returns no error, so the network and its
    // control API go on.
    cancel();
    return {};
  });
}

// Builds everything into r, the network first because the server's handler and the link tasks use
// it. On an error it returns at once and leaves what already runs in r; the caller does the
// teardown.
base::Error run(Running& r, const GVisorNetstackOpts& opts, Configuration configuration) {
  auto network = VirtualNetwork::New(std::move(configuration));
  if (!network) return network.error();
  r.network = std::move(*network);

  web::ServerOptions so;
  so.handler = muxWithExtension(*r.network);
  so.read_header_timeout = kControlLimit;
  so.stall_timeout = kControlLimit;
  // Requests inherit the group's context, so stopping the network also ends a handler that is
  // waiting, such as WaitPort.
  so.base_context = r.group.context();
  auto server = web::Server::ListenUnix(opts.Endpoint, std::move(so));
  if (!server) return server.error();
  r.server = std::move(*server);
  if (base::Error err = httpServe(r)) return err;

  if (!opts.QemuSocket.empty()) {
    if (base::Error err = listenQEMU(r, opts.QemuSocket)) return err;
  }
  if (!opts.FdSocket.empty()) {
    if (base::Error err = listenFD(r, opts.FdSocket)) return err;
  }
  if (opts.DgramConn) return serveDgram(r, opts.DgramConn, opts.DgramOffloads);
  return {};
}

// Dials the guest's port again and again until a connection succeeds, then closes that connection
// and answers 200. Bad parameters give 400 and a passed deadline gives 408. With port=22 and
// timeout=30 it tries port 22 for up to 30 seconds; without timeout the limit is kDefaultWait.
void WaitPort(VirtualNetwork& network, web::ResponseWriter& w, web::Request& r) {
  std::string ip_text = url::QueryValue(r.raw_query, "ip");
  if (!netip::ParseIP(ip_text)) return web::Error(w, "invalid ip address: " + ip_text, 400);
  auto port = ParsePort(url::QueryValue(r.raw_query, "port"));
  if (!port) return web::Error(w, port.error().message(), 400);
  std::chrono::seconds wait = kDefaultWait;
  if (std::string t = url::QueryValue(r.raw_query, "timeout"); !t.empty()) {
    // The timeout is read in whole seconds by the port parser, so it follows the same syntax and
    // limits as a port number.
    auto seconds = ParsePort(t);
    if (!seconds) return web::Error(w, seconds.error().message(), 400);
    wait = std::chrono::seconds(*seconds);
  }
  std::string target = ip_text + ":" + std::to_string(*port);
  // The wait ends at its deadline, or earlier when the client has gone.
  auto [ctx, cancel] = base::WithDeadline(r.ctx, base::Clock::now() + wait);
  for (;;) {
    auto conn = network.DialContextTCP(ctx, "tcp", target);
    if (conn) {
      (void)(*conn)->Close();
      cancel();
      base::log::Debug("Port is available on " + target);
      w.WriteHeader(200);
      return;
    }
    // Checked before the deadline: ctx derives from r.ctx, so a client that has gone ends both,
    // and it must not be logged and answered as a timeout.
    if (r.ctx.done()) {
      cancel();
      return;
    }
    if (ctx.done()) {
      cancel();
      std::string text = "timed out waiting for port to become available on " + target;
      base::log::Warn(text);
      return web::Error(w, text, 408);
    }
    base::log::Debug("Waiting for port to become available on " + target);
    // Pauses up to a second between tries. When only the deadline passes during the pause, the
    // loop goes round once more and the check above sends the 408.
    if (ctx.wait_for(1s) && r.ctx.done()) {
      cancel();
      return;
    }
  }
}

}  // namespace

// Services form a set: adding one twice keeps a single entry, and a single removal takes it away.
void Hooks::AddHostService(HostService s) {
  std::unique_lock lock(mu_);
  hostServices_.insert(std::move(s));
}

void Hooks::RemoveHostService(const HostService& s) {
  std::unique_lock lock(mu_);
  hostServices_.erase(s);
}

// A shared lock lets many connections check at the same time; only adding and removing exclude
// each other.
bool Hooks::HasHostService(const HostService& s) const {
  std::shared_lock lock(mu_);
  return hostServices_.contains(s);
}

Hooks& ProcessHooks() {
  static Hooks hooks;
  return hooks;
}

bool outbound(std::string_view network, const netip::IPAddr& ip, uint16_t port) {
  Hooks& h = ProcessHooks();
  // Asked before the hook, so a hook cannot refuse a registered host service. Network and port
  // must both match: registering "tcp" 53 does not cover "udp" 53.
  if (ip.Unmap() == netip::FromV4(0x7f000001) && h.HasHostService({std::string(network), port})) return true;
  if (!h.outboundHook) return true;
  return h.outboundHook(network, ip, port);
}

// Whether the host dialer dials address itself: without a dial hook, or
// for the host's own services on its loopback.
bool dialsDirect(const Hooks& h, std::string_view network, std::string_view address) {
  if (!h.dialHook) return true;
  auto parts = url::SplitHostPort(address);
  // An address that does not split into host and port cannot name a host service, so it is left to
  // the dial hook.
  if (!parts) return false;
  auto port = ParsePort(parts->second);
  return Loopback4(parts->first) && port && h.HasHostService({std::string(network), *port});
}

base::Result<std::unique_ptr<web::Conn>> dialGuest(const base::Context& ctx, std::string_view network,
                                                   std::string_view address) {
  Hooks& h = ProcessHooks();
  if (dialsDirect(h, network, address)) return HostDialer()->Dial(ctx, network, address);
  return h.dialHook(ctx, network, address);
}

// dialGuest begun without waiting: the host dialer's connects at once, the
// dial hook's on a thread of their own.
web::BegunDial beginGuest(std::string_view network, std::string_view address) {
  Hooks& h = ProcessHooks();
  if (dialsDirect(h, network, address)) return HostDialer()->Begin(network, address);
  web::BegunDial later;
  // The names are copied because the views may be gone when wait runs. dialGuest then decides
  // again between host and hook, so a host service added in the meantime is dialled directly.
  later.wait = [net = std::string(network), addr = std::string(address)](const base::Context& ctx) {
    return dialGuest(ctx, net, addr);
  };
  return later;
}

// Puts one extra path in front of the network's own mux. The handler keeps a plain pointer, so the
// network must outlive every request.
web::HandlerFunc muxWithExtension(VirtualNetwork& network) {
  web::HandlerFunc mux = network.Mux();
  VirtualNetwork* n = &network;
  return [mux, n](web::ResponseWriter& w, web::Request& r) {
    if (r.path == "/extension/wait_port") return WaitPort(*n, w, r);
    mux(w, r);
  };
}

base::Result<size_t> UDPFileConn::Read(char* buf, size_t n) {
  // The zero time point means no deadline. Only a closed connection stops here; after another
  // failure to clear the deadline the read is still tried and reports its own result.
  if (base::Error err = conn_->SetReadDeadline(base::Clock::time_point{})) {
    if (base::Is(err, base::ErrClosed())) return base::Fail("UDPFileConn connection closed");
  }
  return conn_->Read(buf, n);
}

base::Result<std::string> ParseGatewayMAC(std::string_view text) {
  auto mac = tap::ParseMAC(text);
  if (!mac || mac->size() != 6) return base::Fail("invalid gateway MAC address");
  auto first = static_cast<uint8_t>((*mac)[0]);
  // In the first byte, bit 0x02 marks a locally administered address and bit 0x01 a multicast one.
  // 0x5a (binary 01011010) has the first set and the second clear, so it passes; 0x5b and 0x58
  // fail.
  if ((first & 0x02) == 0 || (first & 0x01) != 0) return base::Fail("invalid gateway MAC address");
  return tap::MACString(*mac);
}

// Fails only on a bad subnet or gateway MAC. It also reads the process hooks, so the result
// depends on more than opts.
base::Result<Configuration> BuildConfiguration(const GVisorNetstackOpts& opts) {
  auto subnet = netip::ParsePrefix(opts.Subnet);
  if (!subnet || !subnet->addr.Is4()) return base::Fail("invalid CIDR address: " + opts.Subnet);
  // The address as written, host bits and all.
  std::string gateway = GatewayIP(subnet->addr);

  std::map<std::string, std::string> leases;
  for (const auto& [key, mac] : opts.DefaultLeases) {
    auto ip = netip::ParseIP(key);
    // Leases with an unreadable address or one outside the subnet are dropped without an error.
    // The key is written back in the parser's own text form, so it compares equal to other
    // addresses printed that way.
    if (ip && subnet->Contains(*ip)) leases[ip->String()] = mac;
  }

  std::string mac = kDefaultGatewayMAC;
  if (!opts.GatewayMACAddress.empty()) {
    auto parsed = ParseGatewayMAC(opts.GatewayMACAddress);
    if (!parsed) return std::unexpected(parsed.error());
    mac = *parsed;
  }
  // Set after the caller's leases, so an entry of theirs for the gateway's address is overwritten
  // and the gateway keeps its own MAC.
  leases[gateway] = mac;

  Hooks& h = ProcessHooks();
  Configuration c;
  c.MTU = opts.MTU;
  c.Subnet = opts.Subnet;
  c.GatewayIP = gateway;
  c.GatewayMacAddress = mac;
  c.DHCPStaticLeases = std::move(leases);
  c.Forwards = opts.Forwards;
  c.NAT = {{gateway, "127.0.0.1"}};
  c.GatewayVirtualIPs = {gateway};
  c.Outbound = Outbound(outbound);
  c.DialContext = dialGuest;
  c.DialBegin = beginGuest;
  // The hook slots are copied here, so changing one later does not reach this network. outbound,
  // dialGuest and beginGuest read theirs on each call instead.
  c.DroppedIPv6 = h.droppedIPv6Hook;
  c.DNSExchange = h.dnsExchangeHook;
  c.DNSNames = h.dnsNamesHook;
  c.DNSAnswered = h.dnsAnsweredHook;
  c.CaptureFile = opts.CaptureFile;
  return c;
}

// Each path that ends the network calls Stopped, if set, including a configuration that fails
// before anything has started.
base::Error StartGVisorNetstack(const base::Context& ctx, GVisorNetstackOpts opts) {
  auto configuration = BuildConfiguration(opts);
  if (!configuration) {
    if (opts.Stopped) opts.Stopped();
    return configuration.error();
  }
  auto running = std::make_shared<Running>(ctx, opts.StartThread);
  base::Error err = run(*running, opts, std::move(*configuration));
  // A failed start takes this path even without Async: the tasks it already started end only with
  // ctx, and waiting for them here would hold back the error.
  if (err || opts.Async) {
    // What started runs until ctx ends; then the network is torn down.
    // The thread waits for the run itself: were it only to drop its copy,
    // the copy this call returns with could be the last one, and the
    // return would block until ctx ends.
    std::function<void()> teardown = [running, stopped = opts.Stopped]() mutable {
      (void)running->group.Wait();
      running.reset();
      if (stopped) stopped();
    };
    try {
      (opts.StartThread ? opts.StartThread(std::move(teardown)) : std::thread(std::move(teardown))).detach();
    } catch (const std::exception& e) {
      // Nothing could wait for ctx: the network stops now instead.
      base::Error failed = base::Error::New(std::string("cannot start a thread: ") + e.what());
      // Must come before the reset: ~Running joins the tasks, and the closers among them return
      // only once the group's context has ended.
      running->group.Cancel(err ? err : failed);
      running.reset();
      if (opts.Stopped) opts.Stopped();
      return err ? err : failed;
    }
    return err;
  }
  // Blocks for the life of the network, since the control server's closer returns only when the
  // group's context ends, through ctx or through a task's error.
  base::Error first = running->group.Wait();
  running.reset();
  if (opts.Stopped) opts.Stopped();
  return first;
}

}  // namespace tolv::vm::network::usernet
