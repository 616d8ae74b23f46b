// The record that configures one user-mode network, with its DNS zones, the
// frame protocol of taken-over connections and the outbound policy. The
// caller builds it in code and leaves it unchanged once the network holds it;
// nothing reads or writes it as a file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/netip/netip.h"
#include "internal/foundation/web/conn.h"
#include "internal/foundation/web/dialer.h"

namespace re2 {
class RE2;
}

namespace tolv::vm::network {

// The frame protocol of a VM connection: "qemu", "bess" and "vfkit" select
// those framings; any other value, the empty one too, the two-byte length.
using Protocol = std::string;

// One name of a zone: a plain label, or a pattern the label must match.
struct Record {
  std::string Name;
  std::string IP;
  // Compiled from RegexpText; empty for a plain name.
  std::shared_ptr<const re2::RE2> Regexp;
  std::string RegexpText;
};

// A local DNS zone the gateway answers.
struct Zone {
  std::string Name;
  std::vector<Record> Records;
  std::string DefaultIP;
};

// How the TCP forwarder dials the host side of a VM connection.
using DialContextFunc = std::function<base::Result<std::unique_ptr<web::Conn>>(
    const base::Context&, std::string_view network, std::string_view address)>;
// The same dial begun without waiting, on the stack's own thread: it must
// not block (what would wait goes into the result's wait).
using DialBeginFunc = std::function<web::BegunDial(std::string_view network, std::string_view address)>;

// The outbound policy: network "tcp" or "udp", destination address and port.
class Outbound {
 public:
  using Func = std::function<bool(std::string_view network, const netip::IPAddr& ip, uint16_t port)>;
  Outbound() = default;
  explicit Outbound(Func f) : f_(std::move(f)) {}
  explicit operator bool() const { return static_cast<bool>(f_); }
  // True without a hook; otherwise the hook's answer.
  bool Allows(std::string_view network, const netip::IPAddr& ip, uint16_t port) const;

 private:
  Func f_;
};

// The gateway's address of a subnet address: two above it, carried across
// bytes (192.168.5.0 gives "192.168.5.2").
std::string GatewayIP(const netip::IPAddr& subnet);

struct Configuration {
  // Receives each IPv6 packet from the VM (the frame without its Ethernet
  // header) instead of the switch.
  std::function<void(std::string_view packet)> DroppedIPv6;
  DialContextFunc DialContext;
  // Begins the TCP forwarder's dials without waiting; without it (or where
  // it leaves the whole dial to its wait) DialContext dials on a thread of
  // its own.
  DialBeginFunc DialBegin;
  // Answers every DNS query instead of the zones and the host's resolver.
  std::function<base::Result<std::string>(const base::Context&, std::string_view query)> DNSExchange;

  bool Debug = false;
  std::string CaptureFile;
  int64_t MTU = 0;
  std::string Subnet;
  std::string GatewayIP;
  std::string GatewayMacAddress;
  std::vector<Zone> DNS;
  std::vector<std::string> DNSSearchDomains;
  std::map<std::string, std::string> Forwards;
  std::map<std::string, std::string> NAT;
  std::vector<std::string> GatewayVirtualIPs;
  std::map<std::string, std::string> DHCPStaticLeases;
  std::map<std::string, std::string> VpnKitUUIDMacAddresses;
  network::Protocol Protocol;
  bool Ec2MetadataAccess = false;
  network::Outbound Outbound;
  // False makes the DNS server answer that the name does not exist.
  std::function<bool(std::string_view name)> DNSNames;
  // Told each name resolved through the host's resolver, with its IPv4
  // addresses.
  std::function<void(std::string_view name, const std::vector<netip::IPAddr>& ips)> DNSAnswered;
};

// ---- The JSON records of the control API, shared by its handlers and its
// client. Their members carry the field names as keys.
struct RecordJSON {
  std::string Name;
  std::string IP;
  std::string Regexp;
};
constexpr auto JsonFields(const RecordJSON*) {
  return json::Fields(json::Field("Name", &RecordJSON::Name), json::Field("IP", &RecordJSON::IP),
                      json::Field("Regexp", &RecordJSON::Regexp, json::OmitEmpty));
}

struct ZoneJSON {
  std::string Name;
  // Null when the zone has no records.
  std::optional<std::vector<RecordJSON>> Records;
  std::string DefaultIP;
};
constexpr auto JsonFields(const ZoneJSON*) {
  return json::Fields(json::Field("Name", &ZoneJSON::Name), json::Field("Records", &ZoneJSON::Records),
                      json::Field("DefaultIP", &ZoneJSON::DefaultIP));
}

// "tcp", "udp", "unix" or "npipe".
using TransportProtocol = std::string;

struct ExposeRequest {
  std::string local;
  std::string remote;
  TransportProtocol protocol;
};
constexpr auto JsonFields(const ExposeRequest*) {
  return json::Fields(json::Field("local", &ExposeRequest::local), json::Field("remote", &ExposeRequest::remote),
                      json::Field("protocol", &ExposeRequest::protocol));
}

struct UnexposeRequest {
  std::string local;
  TransportProtocol protocol;
};
constexpr auto JsonFields(const UnexposeRequest*) {
  return json::Fields(json::Field("local", &UnexposeRequest::local),
                      json::Field("protocol", &UnexposeRequest::protocol));
}

}  // namespace tolv::vm::network
