/*
 * Runs the network gate of a VM: it decides which flows the user-mode network may carry, and opens
 * only for a limited time after a check. Commands reach Gate::Control over a Unix socket and move
 * the mode from "closed" through "checking" to "open"; the process hooks ask the current gate
 * about each flow, dial and name. Checks run through a second socket, and account nodes get one
 * socket each. The gate's state is guarded by mu_, which methods ending in Locked expect to be
 * held. StartWith builds all this in order and Running takes it down.
 */
#include "internal/vm/gatecontrol/controller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/network/egress/dns_check.h"
#include "internal/network/egress/egress.h"
#include "internal/network/egress/exit_probe.h"
#include "internal/network/gate/client.h"
#include "internal/network/gate/report.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/netip/netip.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/random.h"
#include "internal/network/proxy/local_servers.h"
#include "internal/network/proxy/store.h"
#include "internal/foundation/url/url.h"
#include "internal/vm/gatecontrol/seams.h"
#include "internal/vm/network/start.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/web/server.h"
#include "internal/foundation/web/socket.h"
#include "internal/foundation/web/tls.h"

namespace tolv::vm::gatecontrol {

Controller::~Controller() = default;

namespace {

using SysClock = std::chrono::system_clock;
using namespace std::chrono_literals;

constexpr char kGateFile[] = "tolv-gate.json";
constexpr char kCheckSocket[] = "check.sock";
constexpr size_t kMaxCommand = 256 * 1024;
constexpr size_t kMaxAccountNodes = 64;
constexpr int kMaxChannelRequests = 8;
constexpr auto kChannelLimit = 14s;
constexpr auto kReportLifetime = 24h;
// The largest message that DNS's 16-bit length prefix over TCP can describe; it bounds both the
// query and the answer.
constexpr size_t kMaxDNSMessage = 65535;
constexpr auto kNodeDNSLimit = 10s;
constexpr char kDenied[] = "destination denied by the network gate";

// The check channel inside the environment network.
const netip::IPAddr& CheckChannelIP() {
  static const netip::IPAddr ip = *netip::ParseIP("198.18.0.254");
  return ip;
}
constexpr uint16_t kCheckChannelPort = 80;

std::string Stamp(SysClock::time_point t) {
  // The zero time point stands for "not set" in this code, so until and check_started_at show the
  // protocol's zero time before they get a value.
  return t == SysClock::time_point{} ? std::string(tolv::network::gate::kZeroTime) : base::FormatRFC3339Nano(t);
}

// The names the gateway's DNS server answers from the network's own zones
// (the instance's host name and the host under ".internal"); every other
// name would go out through the host's resolver.
bool InternalName(std::string_view name) {
  // Case and final dots are ignored, so "Host.Internal." matches. The suffix includes its dot, so
  // "notinternal" does not.
  std::string n = base::AsciiLower(name);
  while (!n.empty() && n.back() == '.') n.pop_back();
  return n == "internal" || n.ends_with(".internal");
}

// The host's own and private networks, which a refusal counts apart from
// the internet: loopback (the gateway address leads there), the private
// ranges, link-local, shared address space and the unspecified address.
bool PrivateAddress(const netip::IPAddr& ip) {
  static const netip::Prefix link_local = *netip::ParsePrefix("169.254.0.0/16");
  static const netip::Prefix shared = *netip::ParsePrefix("100.64.0.0/10");
  return netip::IsLoopbackOrUnspecified(ip) || netip::IsPrivate(ip) || link_local.Contains(ip) ||
         shared.Contains(ip);
}

// Where the guest reaches the managed proxy: the configuration's proxy
// endpoint, a loopback one at the host's loopback (the guest dials the
// gateway address, which the network translates to it).
struct Endpoint {
  netip::IPAddr ip;
  uint16_t port = 0;
};

std::optional<Endpoint> ProxyEndpoint(const tolv::network::netconfig::Config& config) {
  if (tolv::network::netconfig::IsDirectManagedEgress(config)) return std::nullopt;
  auto u = url::Parse(config.EffectiveProxyURL());
  if (!u || u->host.empty()) return std::nullopt;
  int port = u->Port();
  if (port <= 0 || port > 65535) return std::nullopt;
  auto ip = netip::ParseIP(u->host);
  if (url::IsLoopbackHost(u->host) || (ip && netip::IsLoopbackOrUnspecified(*ip))) {
    return Endpoint{netip::FromV4(0x7f000001), static_cast<uint16_t>(port)};
  }
  if (!ip || !ip->Unmap().Is4()) return std::nullopt;
  return Endpoint{ip->Unmap(), static_cast<uint16_t>(port)};
}

// The connections the gate let through, cut together when it closes.
class Tracker : public std::enable_shared_from_this<Tracker> {
 public:
  void Add(web::Conn* c) {
    std::lock_guard lock(mu_);
    live_.insert(c);
  }
  void Remove(web::Conn* c) {
    std::lock_guard lock(mu_);
    live_.erase(c);
  }
  // Closes every connection and stops counting them: what still winds
  // down after this is no longer carried.
  void CloseAll() {
    std::lock_guard lock(mu_);
    // The pointers are used under the lock. A connection that is being destroyed has to pass
    // Remove first, so none of them is freed while this loop runs.
    for (web::Conn* c : live_) (void)c->Close();
    live_.clear();
  }
  int64_t Count() {
    std::lock_guard lock(mu_);
    return static_cast<int64_t>(live_.size());
  }

 private:
  std::mutex mu_;  // a leaf: live_
  std::set<web::Conn*> live_;
};

// Keeps a connection in the tracker for exactly as long as the wrapper lives. It shares ownership
// of the tracker, so a connection that outlives the gate can still take itself out.
class TrackedConn final : public web::WrappedConn {
 public:
  TrackedConn(std::unique_ptr<web::Conn> conn, std::shared_ptr<Tracker> tracker)
      : web::WrappedConn(std::move(conn)), tracker_(std::move(tracker)) {
    tracker_->Add(&inner());
  }
  // This body runs before the base class is destroyed, so the inner connection leaves the set
  // while its pointer is still good.
  ~TrackedConn() override { tracker_->Remove(&inner()); }

 private:
  std::shared_ptr<Tracker> tracker_;
};

struct Reply {
  int status = 200;
  std::string body;
};

Reply ErrorReply(int status, std::string_view text) {
  json::Value v = json::Value::object();
  v["error"] = std::string(text);
  return {status, v.dump()};
}

void Send(web::ResponseWriter& w, const Reply& r) {
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Content-Length", std::to_string(r.body.size()));
  w.WriteHeader(r.status);
  (void)w.Write(r.body);
}

class Gate;

// The gate the process hooks consult; none (everything outside the always
// allowed services refused) before the first start and after a close.
std::mutex g_current_mu;  // a leaf: g_current
std::shared_ptr<Gate> g_current;

std::shared_ptr<Gate> Current() {
  // The caller gets its own shared pointer, so the gate it asks stays alive for that call even
  // when a close drops g_current meanwhile.
  std::lock_guard lock(g_current_mu);
  return g_current;
}

void SetCurrent(std::shared_ptr<Gate> g) {
  std::lock_guard lock(g_current_mu);
  g_current = std::move(g);
}

void InstallHooks();

class Gate final : public std::enable_shared_from_this<Gate> {
 public:
  Gate(Options opts, Seams seams, std::string run_id, std::string token)
      : opts_(std::move(opts)), seams_(std::move(seams)), run_id_(std::move(run_id)),
        token_(std::move(token)), tracker_(std::make_shared<Tracker>()) {
    // Seams left empty get the real functions. This has to come before the first use of the clock
    // at the end of the constructor.
    if (!seams_.now) seams_.now = [] { return SysClock::now(); };
    if (!seams_.exit_ip) {
      seams_.exit_ip = [](const base::Context& ctx, const tolv::network::netconfig::Config& c) {
        return tolv::network::egress::ProbeExitIP(ctx, c);
      };
    }
    if (!seams_.dns_ip) {
      seams_.dns_ip = [](const base::Context& ctx,
                         const tolv::network::netconfig::Config& c) -> base::Result<std::string> {
        auto r = tolv::network::egress::CheckDNS(ctx, c);
        if (!r) return base::Fail(r.error());
        // The first server in the list that is "ok" and has an address gives the answer; the
        // others are not compared with it.
        for (const auto& e : r->endpoints) {
          if (e.status == "ok" && !e.addresses.empty()) return e.addresses.front();
        }
        return base::Fail("no DNS server answered through the proxy");
      };
    }
    changed_at_ = seams_.now();
    // Called without the lock, which is fine only here: no other thread knows the gate yet.
    ReloadConfigLocked();
  }

  ~Gate() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    wake_.notify_all();
    // The watcher works on a bare this pointer, so it must have ended before the members go. After
    // Stop it is no longer joinable and nothing is left to wait for.
    if (watcher_.joinable()) watcher_.join();
  }

  const std::string& token() const { return token_; }
  const std::string& run_id() const { return run_id_; }
  const Options& options() const { return opts_; }

  // ---- The gate protocol.

  Reply Status() {
    std::lock_guard lock(mu_);
    ExpireLocked();
    return {200, StatusJSONLocked()};
  }

  Reply Control(std::string_view body) {
    tolv::network::gate::gateCommand cmd;
    if (json::DecodeLenient(body, cmd)) return ErrorReply(400, "bad command");
    std::lock_guard lock(mu_);
    // Runs before the epoch is compared: a permission that has just run out closes first and
    // raises the epoch, so an observer of the open state is told that its view is stale.
    ExpireLocked();
    const std::string& a = cmd.action;
    // The observed forms act only if nothing has changed since the caller looked. If it saw epoch
    // 7 and a renewal made it 8, its close-observed gets 412 and the gate stays as it is. The
    // configuration is compared for the close form only.
    if (a == "close-observed" || a == "fault-observed") {
      if (cmd.expected_epoch != epoch_) return ErrorReply(412, "stale epoch");
      if (a == "close-observed" && cmd.configuration != configuration_)
        return ErrorReply(412, "stale configuration");
    }
    if (a == "check") {
      ReloadConfigLocked();
      mode_ = "checking";
      policy_verified_ = true;
      auto id = platform::RandomHex(16);
      if (!id) return ErrorReply(500, "no random source");
      // Each check gets a new id, so a report made for an earlier check can no longer be granted.
      check_id_ = "check-" + *id;
      check_started_at_ = seams_.now();
      // A check starts without the drill fault an earlier, broken-off check
      // may have left.
      fault_ = false;
      reason_.clear();
      until_ = {};
      ChangedLocked();
    } else if (a == "proxy-revision") {
      std::string before = configuration_;
      ReloadConfigLocked();
      // An open gate was granted for the old configuration, so a different fingerprint closes it.
      // An unreadable file gives an empty fingerprint and has the same effect. In the other case
      // the epoch still goes up.
      if (configuration_ != before && mode_ == "open") {
        CloseLocked("代理配置已变化，外网保持关闭");
      } else {
        ChangedLocked();
      }
    } else if (a == "grant") {
      if (Reply r = GrantLocked(cmd); r.status != 200) return r;
    } else if (a == "renew") {
      if (Reply r = RenewLocked(cmd.report_id); r.status != 200) return r;
    } else if (a == "close" || a == "close-observed") {
      CloseLocked(tolv::network::gate::gateCloseReason(cmd.reason));
    } else if (a == "fault" || a == "fault-observed") {
      fault_ = cmd.fault;
      // The drill cuts what is already running. The mode stays as it was and OpenLocked answers
      // no, so clearing the fault lets a permission that has not run out work again without a new
      // grant.
      if (fault_) tracker_->CloseAll();
      ChangedLocked();
    } else if (a == "account-node") {
      // The node's name becomes part of a socket path, so it is checked before anything is made
      // from it.
      if (!tolv::network::gate::validNodeID(cmd.node)) return ErrorReply(400, "bad node");
      if (base::Error err = AccountNodeLocked(cmd.node)) return ErrorReply(409, err.message());
    } else {
      return ErrorReply(400, "unknown action");
    }
    return {200, StatusJSONLocked()};
  }

  // ---- The policy, asked by the user-mode network for every flow.

  bool Outbound(std::string_view network, const netip::IPAddr& dst, uint16_t port) {
    netip::IPAddr ip = dst.Unmap();
    // The check channel is open in every mode, since a check has to run before there can be a
    // grant.
    if (network == "tcp" && ip == CheckChannelIP() && port == kCheckChannelPort) return true;
    std::lock_guard lock(mu_);
    if (ProxyAllowedLocked(network, ip, port)) return true;
    if (!ip.Is4()) {
      ++counters_.ipv6_denied;
    } else if (PrivateAddress(ip)) {
      ++counters_.private_denied;
    } else if (network == "udp") {
      ++counters_.udp_denied;
    } else {
      ++counters_.tcp_denied;
    }
    return false;
  }

  base::Result<std::unique_ptr<web::Conn>> Dial(const base::Context& ctx, std::string_view network,
                                                std::string_view address) {
    auto parts = url::SplitHostPort(address);
    if (!parts) return base::Fail(kDenied);
    auto ip = netip::ParseIP(parts->first);
    int port = 0;
    const std::string& text = parts->second;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The whole text must be a number from 1 to 65535: "80x" stops early at the x and is refused.
    if (ec != std::errc() || end != text.data() + text.size() || port <= 0 || port > 65535 || !ip)
      return base::Fail(kDenied);
    auto p = static_cast<uint16_t>(port);
    if (network == "tcp" && ip->Unmap() == CheckChannelIP() && p == kCheckChannelPort) {
      web::UnixDialer unix;
      // The channel's address leads to no real host; a dial to it ends at the gate's own check
      // socket.
      return unix.Dial(ctx, "unix", check_socket_);
    }
    {
      std::lock_guard lock(mu_);
      // The lock is held for the question only. The dial may take up to 20 seconds, and holding it
      // that long would stall the status, the commands and every other flow.
      if (!ProxyAllowedLocked(network, ip->Unmap(), p)) return base::Fail(kDenied);
    }
    static web::TCPDialer dialer(web::TCPDialerOptions{.timeout = 20s, .keep_alive = 60s});
    auto conn = dialer.Dial(ctx, network, address);
    if (!conn) return conn;
    // The gate may have closed while the dial was on its way.
    std::lock_guard lock(mu_);
    // The lock taken here is kept until the connection is tracked. CloseLocked needs the same
    // lock, so a close comes either before this test, which then refuses, or after the connection
    // is in the tracker, where it is cut.
    if (!ProxyAllowedLocked(network, ip->Unmap(), p)) {
      (void)(*conn)->Close();
      return base::Fail(kDenied);
    }
    return std::unique_ptr<web::Conn>(std::make_unique<TrackedConn>(std::move(*conn), tracker_));
  }

  void DroppedIPv6() {
    std::lock_guard lock(mu_);
    ++counters_.ipv6_denied;
  }

  bool Names(std::string_view name) {
    if (InternalName(name)) return true;
    std::lock_guard lock(mu_);
    ++counters_.dns_denied;
    return false;
  }

  // ---- The check channel.

  void Channel(web::ResponseWriter& w, web::Request& r) {
    if (r.method != "GET" && r.method != "HEAD") return Send(w, ErrorReply(405, "method not allowed"));
    if (r.path == "/") {
      w.header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(200);
      (void)w.Write("<!doctype html><title>check</title>\n");
      return;
    }
    bool egress = r.path == "/egress";
    if (!egress && r.path != "/dns") return Send(w, ErrorReply(404, "not found"));
    {
      std::lock_guard lock(mu_);
      ExpireLocked();
      // A drill answers both probes with a failure and counts them apart from real ones, without
      // going to the network.
      if (fault_) {
        ++(egress ? counters_.fault_tcp : counters_.fault_dns);
        return Send(w, Reply{503, R"({"error":"fault","retryable":false})"});
      }
      ++(egress ? counters_.probe_tcp : counters_.probe_dns);
    }
    struct Slot {
      std::atomic<int>& n;
      bool ok;
      // The counter goes up before it is compared, so of nine requests at once eight go on and one
      // is told "busy". The refused one has counted itself too, and the destructor takes it off
      // again.
      explicit Slot(std::atomic<int>& c) : n(c), ok(++c <= kMaxChannelRequests) {}
      ~Slot() { --n; }
    } slot(channel_requests_);
    if (!slot.ok) return Send(w, Reply{503, R"({"error":"busy","retryable":true})"});
    // The file is read anew for each probe, so the probe tests what is configured now, not what
    // the gate loaded last.
    auto config = tolv::network::netconfig::Load(opts_.config_path);
    if (!config) return Send(w, Reply{503, R"({"error":"proxy_unavailable","retryable":false})"});
    auto [ctx, cancel] = base::WithTimeout(r.ctx, kChannelLimit);
    base::Result<std::string> ip = egress ? seams_.exit_ip(ctx, *config) : seams_.dns_ip(ctx, *config);
    // Tells the channel's own 14 seconds from a client that went away. It must be read before
    // cancel, which would make ctx done in any case.
    bool timed_out = ctx.done() && !r.ctx.done();
    cancel();
    json::Value v = json::Value::object();
    if (ip && !ip->empty()) {
      v["ip"] = *ip;
      return Send(w, Reply{200, v.dump()});
    }
    // Only a timeout, or an exit probe error of the passing kind, invites a retry. A DNS failure
    // within the limit and an empty address are final.
    bool transient = timed_out || (!ip && egress && tolv::network::egress::ExitProbeTransient(ip.error()));
    v["error"] = egress ? "probe_failed" : "dns_failed";
    v["reason"] = transient ? "timeout" : (egress ? "probe_failed" : "dns_failed");
    v["retryable"] = transient;
    Send(w, Reply{503, v.dump()});
  }

  // ---- Account nodes.

  void AccountNode(const std::string& node, web::ResponseWriter& w, web::Request& r) {
    if (r.method == "HEAD" && r.path == "/ready") {
      bool open;
      {
        std::lock_guard lock(mu_);
        ExpireLocked();
        // The answer is only a snapshot: the tunnel and DNS paths ask again for themselves.
        open = OpenLocked();
      }
      w.header().Set("Content-Length", "0");
      w.WriteHeader(open ? 204 : 503);
      return;
    }
    if (r.method == "CONNECT") return NodeTunnel(node, w, r);
    if (r.method == "POST" && r.path == "/dns") return NodeDNS(node, w, r);
    Send(w, ErrorReply(404, "not found"));
  }

  // ---- Life.

  base::Error Serve(const base::Context& parent) {
    auto [ctx, cancel] = base::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
    const std::string dir = platform::DirOf(opts_.socket_path);
    check_socket_ = dir + "/" + kCheckSocket;
    // The gate owns its servers, so handlers holding a shared pointer would keep it alive for
    // ever. With a weak one, a request that comes after the gate has gone does nothing.
    std::weak_ptr<Gate> weak = weak_from_this();
    auto gate_server = Listen(ctx, opts_.socket_path, [weak](web::ResponseWriter& w, web::Request& r) {
      if (auto g = weak.lock()) g->ServeGate(w, r);
    });
    if (!gate_server) return gate_server.error();
    gate_server_ = std::move(*gate_server);
    auto check_server = Listen(ctx, check_socket_, [weak](web::ResponseWriter& w, web::Request& r) {
      if (auto g = weak.lock()) g->Channel(w, r);
    });
    if (!check_server) return check_server.error();
    check_server_ = std::move(*check_server);
    watcher_ = std::thread([this] { Watch(); });
    return {};
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      // Closes the gate and sets stopped_ under one lock. From then on AccountNodeLocked refuses
      // new nodes, so the set of nodes taken below is complete.
      if (mode_ != "closed") CloseLocked("网络门槛控制器已停止");
      stopped_ = true;
    }
    // Ends ctx_, and with it the node dials and queries that run on it, which no request's end
    // would stop.
    if (cancel_) cancel_();
    wake_.notify_all();
    // Joined without the lock, because the watcher needs mu_ to see stopped_ and leave.
    if (watcher_.joinable()) watcher_.join();
    // A second cut, for connections tracked since the close above, such as a node dial that
    // finished in between.
    tracker_->CloseAll();
    std::map<std::string, std::unique_ptr<web::Server>> nodes;
    {
      std::lock_guard lock(mu_);
      // The servers are moved out and then closed without the lock, since their handlers take mu_
      // themselves.
      nodes.swap(nodes_);
    }
    for (auto& [node, server] : nodes) {
      (void)server->Close();
      server.reset();
      ::unlink(NodePath(node).c_str());
    }
    if (gate_server_) (void)gate_server_->Close();
    if (check_server_) (void)check_server_->Close();
    gate_server_.reset();
    check_server_.reset();
    ::unlink(opts_.socket_path.c_str());
    if (!check_socket_.empty()) ::unlink(check_socket_.c_str());
  }

 private:
  // Ends a permission when its until comes, also when nothing asks: what it
  // carried is cut then. Wakes at least once a second.
  void Watch() {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      std::chrono::nanoseconds wait = 1s;
      // With 300 ms left it sleeps 300 ms; with twenty minutes left, one second; when until has
      // passed, 1 ms. The cap matters because a grant does not wake this thread, and because
      // until_ is on the gate's clock, which may jump while wait_for measures elapsed time.
      if (mode_ == "open") wait = std::clamp<std::chrono::nanoseconds>(until_ - seams_.now(), 1ms, 1s);
      wake_.wait_for(lock, wait);
      ExpireLocked();
    }
  }

  static base::Result<std::unique_ptr<web::Server>> Listen(const base::Context& ctx, const std::string& path,
                                                           web::HandlerFunc handler) {
    // A socket left by an earlier run; anything else at the path stays and
    // fails the listen.
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at the path is not taken for a socket and
    // removed.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    web::ServerOptions so;
    so.handler = std::move(handler);
    so.read_header_timeout = 10s;
    so.idle_timeout = 30s;
    so.max_header_bytes = 64 * 1024;
    so.base_context = ctx;
    so.error_log = [](std::string_view line) { base::log::Warn("gate: " + std::string(line)); };
    auto server = web::Server::ListenUnix(path, std::move(so));
    if (!server) return server;
    // The mode is set between the bind and Start, before the server begins to answer requests.
    if (::chmod(path.c_str(), 0600) != 0) return base::Fail(base::SysErr("chmod " + path, errno));
    if (base::Error err = (*server)->Start()) return base::Fail(err);
    return server;
  }

  void ServeGate(web::ResponseWriter& w, web::Request& r) {
    std::string given = r.header.Get("Authorization");
    std::string want = "Bearer " + token_;
    // The lengths are compared first and the content in constant time, so the time taken does not
    // tell how much of the token matched.
    if (given.size() != want.size() || !crypto::ConstantTimeEqual(given, want))
      return Send(w, ErrorReply(401, "unauthorized"));
    if (r.method == "GET" && r.path == "/status") return Send(w, Status());
    if (r.method == "POST" && r.path == "/control") {
      auto body = web::ReadAllLimited(r.body, kMaxCommand);
      if (!body) return Send(w, ErrorReply(400, "bad command"));
      return Send(w, Control(*body));
    }
    Send(w, ErrorReply(404, "not found"));
  }

  // Opens the gate on a report. The tests come first and each refuses with 409 or 400, so report,
  // mode and until change only when all have passed; the configuration and the proxy are reloaded
  // even when the grant is then refused.
  Reply GrantLocked(const tolv::network::gate::gateCommand& cmd) {
    if (!cmd.report) return ErrorReply(400, "grant needs a report");
    if (mode_ != "checking" || cmd.report->check_id != check_id_)
      return ErrorReply(409, "report does not belong to the current check");
    if (fault_) return ErrorReply(409, "a drill fault is in force");
    std::string before = configuration_;
    ReloadConfigLocked();
    // An empty fingerprint means that the configuration could not be loaded. Comparing it with the
    // one held before the reload catches a file edited during the check.
    if (configuration_.empty() || configuration_ != before)
      return ErrorReply(409, "the configuration changed since the check began");
    SysClock::time_point now = seams_.now();
    if (base::Error err = cmd.report->Authorizes(run_id_, configuration_, now))
      return ErrorReply(409, err.message());
    if (!proxy_) return ErrorReply(409, "the configuration names no proxy the guest can reach");
    auto created = base::ParseRFC3339(cmd.report->created_at);
    if (!created) return ErrorReply(409, "检测报告已过期，请重新检测");
    report_ = *cmd.report;
    report_end_ = *created + kReportLifetime;
    mode_ = "open";
    policy_verified_ = true;
    reason_.clear();
    // The earlier end wins. A report made 23 hours and 55 minutes ago gives five minutes at most,
    // however long the lease is.
    until_ = std::min(now + seams_.lease, report_end_);
    ChangedLocked();
    // The empty body is not sent: Control looks at the status alone and answers with the gate's
    // full status.
    return {200, ""};
  }

  Reply RenewLocked(const std::string& report_id) {
    if (mode_ != "open" || !report_ || report_id != report_->id) return ErrorReply(409, "nothing to renew");
    if (fault_) return ErrorReply(409, "a drill fault is in force");
    std::string before = configuration_;
    std::optional<Endpoint> proxy_before = proxy_;
    ReloadConfigLocked();
    // A configuration that has changed or can no longer be read closes the gate at once instead of
    // letting the permission run out.
    if (configuration_ != before) {
      CloseLocked("运行配置已变化，请重新应用设置");
      return ErrorReply(409, "the configuration changed since the grant");
    }
    SysClock::time_point now = seams_.now();
    if (base::Error err = report_->Authorizes(run_id_, configuration_, now))
      return ErrorReply(409, err.message());
    // report_end_ stays as the grant set it, so renewals can extend a permission up to the end of
    // the report's 24 hours but not past it.
    until_ = std::min(now + seams_.lease, report_end_);
    ChangedLocked();
    return {200, ""};
  }

  // Ends the permission and cuts its connections in one step under mu_. The mode is changed before
  // the cut, so that later flows are refused. The report and the check id stay and still show in
  // the status.
  void CloseLocked(std::string reason) {
    mode_ = "closed";
    policy_verified_ = false;
    reason_ = std::move(reason);
    until_ = {};
    tracker_->CloseAll();
    ChangedLocked();
  }

  // A permission whose until has come closes now.
  void ExpireLocked() {
    // until itself is already too late, which matches the "less than" in OpenLocked. Every path
    // that asks about permission comes through here, so enforcement does not wait for the watcher.
    if (mode_ == "open" && seams_.now() >= until_) CloseLocked(kExpiredReason);
  }

  bool OpenLocked() const {
    return !stopped_ && mode_ == "open" && !fault_ && report_ && seams_.now() < until_;
  }

  bool ProxyAllowedLocked(std::string_view network, const netip::IPAddr& ip, uint16_t port) {
    ExpireLocked();
    // The gate opens one destination only: TCP to the proxy's exact address and port. The guest
    // reaches the internet through that proxy and not directly.
    return network == "tcp" && OpenLocked() && proxy_ && proxy_->ip == ip && proxy_->port == port;
  }

  void ChangedLocked() {
    // The epoch goes up with each change of state and also on a renewal, which moves until.
    // Counters do not touch it, so refused flows do not make an observer's epoch stale.
    ++epoch_;
    changed_at_ = seams_.now();
  }

  void ReloadConfigLocked() {
    auto config = tolv::network::netconfig::Load(opts_.config_path);
    if (!config) {
      // Both are cleared when the file cannot be loaded, so an old proxy address is not allowed on
      // the strength of a configuration that is no longer there.
      configuration_.clear();
      proxy_.reset();
      return;
    }
    configuration_ = config->Fingerprint();
    proxy_ = ProxyEndpoint(*config);
  }

  std::string StatusJSONLocked() {
    tolv::network::gate::GateStatus s;
    s.changed_at = Stamp(changed_at_);
    s.supports_observed_close = true;
    s.epoch = epoch_;
    s.policy_verified = policy_verified_;
    s.policy = std::string(tolv::network::gate::kSafetyPolicy);
    s.run_id = run_id_;
    s.check_id = check_id_;
    s.check_started_at = Stamp(check_started_at_);
    s.configuration = configuration_;
    s.mode = mode_;
    s.fault = fault_;
    s.until = Stamp(until_);
    s.reason = reason_;
    s.counters = counters_;
    s.connections = tracker_->Count();
    s.report = report_;
    return json::Encode(s).value_or("{}");
  }

  std::string NodePath(const std::string& node) const {
    return platform::DirOf(opts_.socket_path) + "/n-" + node;
  }

  base::Error AccountNodeLocked(const std::string& node) {
    if (stopped_) return base::Error::New("the gate is stopping");
    // Asking again for a node that is served already succeeds and changes nothing, even when the
    // limit of 64 is reached.
    if (nodes_.contains(node)) return {};
    if (nodes_.size() >= kMaxAccountNodes) return base::Error::New("too many account nodes");
    std::weak_ptr<Gate> weak = weak_from_this();
    auto server = Listen(ctx_, NodePath(node), [weak, node](web::ResponseWriter& w, web::Request& r) {
      if (auto g = weak.lock()) g->AccountNode(node, w, r);
    });
    if (!server) return server.error();
    nodes_[node] = std::move(*server);
    return {};
  }

  // Answers the refusal of a node request while the gate is not open; true
  // when the gate is open.
  bool NodeOpen(web::ResponseWriter& w) {
    std::lock_guard lock(mu_);
    ExpireLocked();
    if (OpenLocked()) return true;
    Send(w, ErrorReply(503, "Tolv 外网未放行，请在工作台完成关键检查"));
    return false;
  }

  // The egress through the account's own node of the proxy store, with the
  // configuration it was made from; an error reply when there is none.
  struct NodeWay {
    tolv::network::netconfig::Config config;
    std::shared_ptr<tolv::network::egress::Egress> egress;
  };
  // Reads the configuration and the store for each request, so a changed node counts from the next
  // request on. When nothing is returned the reply has already been sent, and the caller must
  // simply return.
  std::optional<NodeWay> NodeEgress(const std::string& node, web::ResponseWriter& w) {
    auto config = tolv::network::netconfig::Load(opts_.config_path);
    if (!config) {
      Send(w, ErrorReply(503, "configuration unavailable"));
      return std::nullopt;
    }
    auto store = tolv::network::proxy::Load(platform::DirOf(opts_.config_path));
    if (!store) {
      Send(w, ErrorReply(503, "proxy store unavailable"));
      return std::nullopt;
    }
    auto endpoint = tolv::network::proxy::NodeEndpoint(*store, node);
    if (!endpoint) {
      Send(w, ErrorReply(503, endpoint.error().message()));
      return std::nullopt;
    }
    tolv::network::netconfig::Config via = *config;
    via.proxy_url = *endpoint;
    via.managed_host = false;
    auto e = tolv::network::egress::Egress::New(via);
    if (!e) {
      Send(w, ErrorReply(503, "node unavailable"));
      return std::nullopt;
    }
    return NodeWay{*config, *e};
  }

  // CONNECT through the account's own node, only while the gate is open.
  void NodeTunnel(const std::string& node, web::ResponseWriter& w, web::Request& r) {
    if (!NodeOpen(w)) return;
    auto way = NodeEgress(node, w);
    if (!way) return;
    // The client may half-close behind its head; the dial is the gate's.
    auto upstream = way->egress->DialContext(ctx_, "tcp", r.host);
    if (!upstream) return Send(w, ErrorReply(502, "node connection failed"));
    // Tracked before the gate is asked again. A close during the dial is seen by the test below,
    // and a later one finds the connection in the tracker and cuts it.
    TrackedConn up(std::move(*upstream), tracker_);
    // Closed while dialling: nothing goes through.
    if (!NodeOpen(w)) return;
    auto taken = w.Hijack();
    if (!taken) return;
    TrackedConn client(std::move(*taken), tracker_);
    // After the hijack the response writer is out of play, so the answer to CONNECT is written by
    // hand.
    if (!client.Write("HTTP/1.1 200 OK\r\n\r\n")) return;
    // Each direction has its own thread, this one carrying client to node. When one side stops
    // sending, only the write half of the other is closed, so a reply still under way can finish.
    std::thread to_upstream([&] {
      (void)web::CopyConn(up, client);
      (void)up.CloseWrite();
    });
    (void)web::CopyConn(client, up);
    (void)client.CloseWrite();
    // The lambda uses up and client by reference, so both must live until the thread has ended.
    to_upstream.join();
    (void)client.Close();
    (void)up.Close();
  }

  // One DNS query, answered by the configuration's DoH servers in order,
  // reached through the account's node.
  void NodeDNS(const std::string& node, web::ResponseWriter& w, web::Request& r) {
    if (!NodeOpen(w)) return;
    auto query = web::ReadAllLimited(r.body, kMaxDNSMessage);
    // A DNS header is 12 bytes long, so anything shorter cannot be a query.
    if (!query || query->size() < 12) return Send(w, ErrorReply(400, "bad query"));
    auto way = NodeEgress(node, w);
    if (!way) return;
    web::TLSConfig tls;
    tls.root_cas_pem = seams_.roots_pem;
    std::shared_ptr<web::Client> client = way->egress->Client(tls);
    for (const std::string& doh : tolv::network::netconfig::DNSEndpoints(way->config)) {
      // Each server gets its own 10 seconds, so a silent one costs that much and the next is still
      // tried. The limit hangs on ctx_, so Stop ends it too.
      auto [ctx, cancel] = base::WithTimeout(ctx_, kNodeDNSLimit);
      auto req = web::NewRequest(ctx, "POST", doh, *query);
      if (!req) {
        cancel();
        continue;
      }
      req->header.Set("Content-Type", "application/dns-message");
      req->header.Set("Accept", "application/dns-message");
      auto resp = client->Do(std::move(*req));
      if (!resp) {
        cancel();
        continue;
      }
      // The body is read before cancel below, which would break off the reading. Any status but
      // 200 counts as no answer and leads to the next server.
      auto answer = resp->status == 200 ? web::ReadAllLimited(resp->body.get(), kMaxDNSMessage)
                                        : base::Result<std::string>(base::Fail("status"));
      (void)resp->body->Close();
      cancel();
      // An answer to this query: its id comes back.
      if (!answer || answer->size() < 12 || answer->substr(0, 2) != query->substr(0, 2)) continue;
      w.header().Set("Content-Type", "application/dns-message");
      w.header().Set("Content-Length", std::to_string(answer->size()));
      w.header().Set("Connection", "close");
      w.WriteHeader(200);
      (void)w.Write(*answer);
      return;
    }
    Send(w, ErrorReply(502, "no DNS server answered through the node"));
  }

  Options opts_;
  Seams seams_;
  const std::string run_id_;
  const std::string token_;
  std::shared_ptr<Tracker> tracker_;
  std::string check_socket_;
  base::Context ctx_;  // ends when the controller stops
  base::CancelFunc cancel_;
  std::unique_ptr<web::Server> gate_server_;
  std::unique_ptr<web::Server> check_server_;
  std::atomic<int> channel_requests_{0};
  std::thread watcher_;
  std::condition_variable wake_;

  std::mutex mu_;  // the gate's state below; Tracker's lock is taken under it
  uint64_t epoch_ = 0;
  std::string mode_ = "closed";
  bool policy_verified_ = false;
  bool fault_ = false;
  bool stopped_ = false;
  std::string check_id_;
  SysClock::time_point check_started_at_{};
  SysClock::time_point changed_at_{};
  // Set only while the mode is "open"; the zero time in the other modes.
  SysClock::time_point until_{};
  SysClock::time_point report_end_{};
  std::string reason_;
  std::string configuration_;
  std::optional<Endpoint> proxy_;
  std::optional<tolv::network::gate::SafetyReport> report_;
  tolv::network::gate::GateCounters counters_;
  std::map<std::string, std::unique_ptr<web::Server>> nodes_;
};

void InstallHooks() {
  // The hooks belong to the whole process and look up the current gate on each call, so one
  // installation serves every later gate as well.
  static std::once_flag once;
  std::call_once(once, [] {
    auto& h = network::usernet::ProcessHooks();
    h.outboundHook = [](std::string_view network, const netip::IPAddr& ip, uint16_t port) {
      auto g = Current();
      return g ? g->Outbound(network, ip, port) : false;
    };
    h.dialHook = [](const base::Context& ctx, std::string_view network,
                    std::string_view address) -> base::Result<std::unique_ptr<web::Conn>> {
      auto g = Current();
      if (!g) return base::Fail(kDenied);
      return g->Dial(ctx, network, address);
    };
    h.droppedIPv6Hook = [](std::string_view) {
      if (auto g = Current()) g->DroppedIPv6();
    };
    h.dnsNamesHook = [](std::string_view name) {
      auto g = Current();
      // Without a gate, internal names are still answered and others refused, just as a gate would
      // do, but nothing is counted.
      return g ? g->Names(name) : InternalName(name);
    };
  });
}

class Running final : public Controller {
 public:
  explicit Running(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  ~Running() override { Close(); }

  void Close() override {
    std::lock_guard lock(mu_);
    // gate_ is emptied at the end, so a second Close, such as the destructor's after an explicit
    // one, does nothing.
    if (!gate_) return;
    // The hooks refuse everything first, then the record and the sockets go.
    {
      std::lock_guard l(g_current_mu);
      // A controller started later may have put its own gate here; closing the older one must
      // leave that in place.
      if (g_current == gate_) g_current.reset();
    }
    for (uint16_t port : gate_->options().host_ports)
      network::usernet::ProcessHooks().RemoveHostService({"tcp", port});
    RemoveGateFile(gate_->options().instance_dir, gate_->run_id());
    gate_->Stop();
    gate_.reset();
  }

  // Removes the gate file when it is still this run's.
  static void RemoveGateFile(const std::string& dir, const std::string& run_id) {
    std::string path = dir + "/" + kGateFile;
    auto fd = platform::OpenPrivate(path, O_RDONLY);
    if (!fd) return;
    auto text = platform::ReadFull(fd->get(), 4097, path);
    if (!text) return;
    tolv::network::gate::gateRecord record;
    // The run id tells whose file it is. One written by a newer run, or one that cannot be
    // decoded, is left alone.
    if (json::DecodeLenient(*text, record) || record.run_id != run_id) return;
    ::unlink(path.c_str());
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Gate> gate_;
};

}  // namespace

// The order matters: sockets first, then hooks, host services and the current gate, and the gate
// file last. Whoever finds the file thus finds sockets that are already served and a gate that the
// hooks consult.
base::Result<std::unique_ptr<Controller>> StartWith(const base::Context& ctx, Options opts, Seams seams) {
  if (opts.instance_dir.empty() || !opts.instance_dir.starts_with("/"))
    return base::Fail("gate controller: the instance directory must be an absolute path");
  if (opts.socket_path.empty() || !opts.socket_path.starts_with("/"))
    return base::Fail("gate controller: the socket path must be an absolute path");
  if (opts.config_path.empty()) return base::Fail("gate controller: no configuration file");
  auto run = platform::RandomHex(16);
  auto token = platform::RandomHex(32);
  if (!run || !token) return base::Fail("gate controller: no random source");
  // opts is moved away here, so the code below reads the options through the gate.
  auto gate = std::make_shared<Gate>(std::move(opts), std::move(seams), "run-" + *run, *token);
  if (base::Error err = gate->Serve(ctx)) {
    gate->Stop();
    return base::Fail(err);
  }
  InstallHooks();
  for (uint16_t port : gate->options().host_ports)
    network::usernet::ProcessHooks().AddHostService({"tcp", port});
  SetCurrent(gate);
  auto running = std::make_unique<Running>(gate);

  tolv::network::gate::gateRecord record{gate->options().socket_path, gate->token(), gate->run_id()};
  auto text = json::Encode(record);
  platform::WriteOptions wo;
  wo.durable = false;
  wo.make_dir_private = false;
  base::Error err = text ? platform::WritePrivateFile(gate->options().instance_dir + "/" + kGateFile, *text, wo)
                         : base::Error::New("gate controller: cannot encode the gate file");
  if (err) {
    // Takes back all that has been set up so far: the current gate, the host services, the servers
    // and their sockets.
    running->Close();
    return base::Fail(err);
  }
  return std::unique_ptr<Controller>(std::move(running));
}

base::Result<std::unique_ptr<Controller>> Controller::Start(const base::Context& ctx, Options opts) {
  // With default seams the gate's constructor puts in the system clock and the real probes.
  return StartWith(ctx, std::move(opts), Seams{});
}

}  // namespace tolv::vm::gatecontrol
