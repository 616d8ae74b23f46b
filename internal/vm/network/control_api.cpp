/*
 * Routes control requests by path and answers them as JSON, passes them to a service handler, or
 * takes over the connection. Serve is the one dispatcher, and both muxes call it with a flag that
 * decides whether "/connect" exists. Tunnel and Connect hijack the HTTP connection: from then on
 * raw bytes flow, to a dialed guest connection or into the switch. The switch, the pool and the
 * hooks in o_ may be absent, so they are checked before use.
 */
#include "internal/vm/network/control_api.h"

#include "internal/foundation/base/log.h"
#include "internal/foundation/url/url.h"
#include "internal/vm/network/forwarder/relay.h"

namespace tolv::vm::network {
namespace {

constexpr auto kTunnelDialTimeout = std::chrono::seconds(10);

void WriteJSON(web::ResponseWriter& w, const json::Value& v) {
  // A value that cannot be written still yields status 200, with {} as the body.
  auto text = json::Write(v);
  w.WriteHeader(200);
  (void)w.Write(text.value_or("{}") + "\n");
}

// Passes the request to a service handler with its prefix removed.
void Below(web::ResponseWriter& w, web::Request& r, std::string_view prefix, const web::HandlerFunc& h) {
  if (!h) return web::NotFound(w);
  // A copy, so the caller's request keeps its full path. The prefix comes without its final slash:
  // "/services/dns/all" becomes "/all".
  web::Request inner = r;
  inner.path = r.path.substr(prefix.size());
  h(w, inner);
}

}  // namespace

base::Result<uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return base::Fail("invalid port \"\": invalid syntax");
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return base::Fail("invalid port \"" + std::string(text) + "\": invalid syntax");
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so v is at most 65535 before the next multiplication and cannot
    // wrap. "70000" fails on its fifth digit.
    if (v > 65535) return base::Fail("invalid port \"" + std::string(text) + "\": value out of range");
  }
  return static_cast<uint16_t>(v);
}

base::Result<std::pair<std::string, uint16_t>> SplitIPPort(std::string_view network, std::string_view address) {
  if (network != "tcp") return base::Fail("only tcp is supported");
  auto parts = url::SplitHostPort(address);
  if (!parts) return std::unexpected(parts.error());
  auto port = ParsePort(parts->second);
  if (!port) return std::unexpected(port.error());
  return std::make_pair(parts->first, *port);
}

base::Result<std::unique_ptr<web::Conn>> ControlAPI::DialContextTCP(const base::Context& ctx,
                                                                    std::string_view network,
                                                                    std::string_view address) const {
  auto split = SplitIPPort(network, address);
  if (!split) return std::unexpected(split.error());
  auto ip = netip::ParseIP(split->first);
  if (!ip) return base::Fail("invalid address, must be an IP");
  // An IPv6 literal gets past the parse above and is turned away here.
  if (!ip->Is4()) return base::Fail("only IPv4 addresses are reachable in the VM");
  if (!o_.dial_guest) return base::Fail("the gateway cannot dial into the VM");
  return o_.dial_guest(ctx, *ip, split->second);
}

web::HandlerFunc ControlAPI::ServicesMux() const {
  // Here and in Mux the handler captures this, so the ControlAPI must outlive a server that holds
  // it.
  return [this](web::ResponseWriter& w, web::Request& r) { Serve(w, r, false); };
}

web::HandlerFunc ControlAPI::Mux() const {
  return [this](web::ResponseWriter& w, web::Request& r) { Serve(w, r, true); };
}

void ControlAPI::Serve(web::ResponseWriter& w, web::Request& r, bool with_connect) const {
  const std::string& p = r.path;
  if (p == "/stats") return Stats(w);
  if (p == "/cam") {
    json::Value cam = json::Value::object();
    if (o_.sw) {
      for (const auto& [mac, id] : o_.sw->CAM()) cam[mac] = id;
    }
    return WriteJSON(w, cam);
  }
  if (p == "/leases") {
    json::Value leases = json::Value::object();
    if (o_.pool) {
      for (const auto& [ip, mac] : o_.pool->Leases()) leases[ip] = mac;
    }
    return WriteJSON(w, leases);
  }
  if (p == "/tunnel") return Tunnel(w, r);
  if (with_connect && p == "/connect") return Connect(w);
  // The final slash is part of the match, so "/services/forwarder" alone falls through to 404.
  if (p.starts_with("/services/forwarder/")) return Below(w, r, "/services/forwarder", o_.forwarder);
  if (p.starts_with("/services/dhcp/")) return Below(w, r, "/services/dhcp", o_.dhcp);
  if (p.starts_with("/services/dns/")) return Below(w, r, "/services/dns", o_.dns);
  web::NotFound(w);
}

void ControlAPI::Stats(web::ResponseWriter& w) const {
  json::Value stats = o_.stack_stats ? o_.stack_stats() : json::Value::object();
  // The byte counters are added by key, which needs an object. They are set last and replace hook
  // values of the same name.
  if (!stats.is_object()) stats = json::Value::object();
  stats["BytesSent"] = o_.sw ? o_.sw->Sent.load() : 0;
  stats["BytesReceived"] = o_.sw ? o_.sw->Received.load() : 0;
  WriteJSON(w, stats);
}

void ControlAPI::Tunnel(web::ResponseWriter& w, web::Request& r) const {
  std::string ip = url::QueryValue(r.raw_query, "ip");
  if (ip.empty()) return web::Error(w, "ip is mandatory", 500);
  auto port = ParsePort(url::QueryValue(r.raw_query, "port"));
  if (!port) return web::Error(w, port.error().message(), 500);
  // The parameters are checked before this point because, once the connection is taken over, an
  // error can no longer go out as an HTTP answer.
  auto conn = w.Hijack();
  if (!conn) {
    if (base::Is(conn.error(), web::ErrNotSupported())) return web::Error(w, "webserver doesn't support hijacking", 500);
    return web::Error(w, conn.error().message(), 500);
  }
  std::unique_ptr<web::Conn> client = std::move(*conn);
  // Sent before the dial, so "OK" means that the tunnel was accepted, not that the guest port
  // answered. A failed dial shows up as a close right after it.
  if (!client->Write("OK")) {
    client->Close();
    return;
  }
  // Built on the background context, so the ten seconds are the one limit set here. It is meant
  // for the dial and is cancelled before the relay begins.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kTunnelDialTimeout);
  auto guest = DialContextTCP(ctx, "tcp", ip + ":" + std::to_string(*port));
  cancel();
  if (!guest) {
    base::log::Err("cannot dial: " + guest.error().message());
    client->Close();
    return;
  }
  forwarder::Relay(*client, **guest);
}

void ControlAPI::Connect(web::ResponseWriter& w) const {
  auto conn = w.Hijack();
  if (!conn) {
    if (base::Is(conn.error(), web::ErrNotSupported())) return web::Error(w, "webserver doesn't support hijacking", 500);
    return web::Error(w, conn.error().message(), 500);
  }
  // Accept takes a shared pointer, so ownership moves out of the unique one. Its result is
  // dropped, and the connection is closed once it returns, or straight away without a switch.
  std::shared_ptr<web::Conn> shared(std::move(*conn));
  if (o_.sw) (void)o_.sw->Accept(base::Context::Background(), shared, o_.protocol);
  shared->Close();
}

}  // namespace tolv::vm::network
