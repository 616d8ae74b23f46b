// Starting one user-mode network for a VM: the options become the
// network's configuration, the network is built, its control API is served
// over HTTP on a Unix socket, and the VM attaches through QEMU's stream
// socket or a ready datagram connection. The network lives until the
// context it was started with ends.
//
// This is the entry point of the QEMU driver: StartGVisorNetstack with
// Async set returns once everything listens; cancelling the context stops
// the network.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/netip/netip.h"
#include "internal/vm/network/config.h"
#include "internal/foundation/web/conn.h"
#include "internal/foundation/web/http.h"

namespace tolv::vm::network {
class VirtualNetwork;
}

namespace tolv::vm::network::usernet {

struct GVisorNetstackOpts {
  // The gateway's MAC; empty for "5a:94:ef:e4:0c:dd".
  std::string GatewayMACAddress;
  int64_t MTU = 0;
  // The Unix stream socket QEMU connects to; empty for none.
  std::string QemuSocket;
  // A Unix socket that would hand over a datagram socket's descriptor;
  // receiving descriptors is not supported here, so each connection is
  // logged and closed.
  std::string FdSocket;
  // The control socket; required.
  std::string Endpoint;
  // A connected datagram link to the VM, one Ethernet frame per datagram.
  std::shared_ptr<web::Conn> DgramConn;
  // The datagram link is a TAP descriptor opened with IFF_VNET_HDR: each
  // frame carries the virtio-net header both ways, and TCP towards the VM
  // leaves in segment-offload frames of up to 64 KiB that the kernel cuts
  // (or takes whole).
  bool DgramOffloads = false;
  // The network as an IPv4 CIDR ("192.168.5.0/24").
  std::string Subnet;
  // Return as soon as everything has started.
  bool Async = false;
  // Fixed DHCP leases: IPv4 address text to MAC text.
  std::map<std::string, std::string> DefaultLeases;
  // Called once the network has been torn down: after ctx ended, or after
  // a start that failed. Runs on the thread that tore it down; empty for
  // no call.
  std::function<void()> Stopped;

  // For tests only; the VM driver leaves them empty. Copied onto the
  // configuration the start builds.
  std::string CaptureFile;
  std::map<std::string, std::string> Forwards;
  // Starts each of the network's own threads; std::thread when empty.
  // Tests give one that fails as std::thread does (std::system_error).
  std::function<std::thread(std::function<void()>)> StartThread;
};

// A service on the host's loopback address the VM may always reach.
struct HostService {
  std::string network;  // "tcp" or "udp"
  uint16_t port = 0;
  friend auto operator<=>(const HostService&, const HostService&) = default;
};

// The process-wide hook slots of the user-mode network. Nothing in this
// program sets them, so they stay empty: every destination is allowed,
// connections are dialled directly on the host, IPv6 frames are switched
// like all others and DNS answers from the zones and the host's resolver.
// A slot must be set before any network starts and not changed while one
// runs; HostServices may change at any time.
struct Hooks {
  Outbound::Func outboundHook;
  DialContextFunc dialHook;
  std::function<void(std::string_view packet)> droppedIPv6Hook;
  std::function<base::Result<std::string>(const base::Context&, std::string_view query)> dnsExchangeHook;
  std::function<bool(std::string_view name)> dnsNamesHook;
  std::function<void(std::string_view name, const std::vector<netip::IPAddr>& ips)> dnsAnsweredHook;

  // The host services set.
  void AddHostService(HostService s);
  void RemoveHostService(const HostService& s);
  bool HasHostService(const HostService& s) const;

 private:
  mutable std::shared_mutex mu_;  // a leaf: hostServices_
  std::set<HostService> hostServices_;
};

// The one set of hook slots.
Hooks& ProcessHooks();

// Builds and starts the network; see the top of this file. Without Async
// it returns when the network has stopped: nothing once ctx ended, or the
// error that stopped it.
base::Error StartGVisorNetstack(const base::Context& ctx, GVisorNetstackOpts opts);

// The outbound policy installed in the configuration: host services on
// 127.0.0.1 always, then the hook's answer, or yes without a hook.
bool outbound(std::string_view network, const netip::IPAddr& ip, uint16_t port);
// The dialer installed in the configuration: directly on the host without
// a dial hook or for a host service on 127.0.0.1, otherwise the hook.
base::Result<std::unique_ptr<web::Conn>> dialGuest(const base::Context& ctx, std::string_view network,
                                                   std::string_view address);

// The network's control API with "/extension/wait_port".
web::HandlerFunc muxWithExtension(VirtualNetwork& network);

// A datagram link whose reads never time out: each read clears the read
// deadline first. Everything else passes through.
class UDPFileConn final : public web::Conn {
 public:
  explicit UDPFileConn(std::shared_ptr<web::Conn> conn) : conn_(std::move(conn)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Result<size_t> Write(std::string_view data) override { return conn_->Write(data); }
  base::Error Close() override { return conn_->Close(); }
  base::Error CloseWrite() override { return conn_->CloseWrite(); }
  base::Error SetReadDeadline(base::Clock::time_point t) override { return conn_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Clock::time_point t) override { return conn_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  std::shared_ptr<web::Conn> conn_;
};

// Parses a MAC of 6 bytes that is unicast and locally administered, in
// the lower-case colon form; "invalid gateway MAC address" otherwise.
base::Result<std::string> ParseGatewayMAC(std::string_view text);

// The configuration a start builds from its options; exposed for tests.
base::Result<Configuration> BuildConfiguration(const GVisorNetstackOpts& opts);

}  // namespace tolv::vm::network::usernet
