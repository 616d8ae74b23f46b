// The lower layers of the gateway's TCP/IP stack: the Internet checksum,
// IPv4 headers, fragmentation on send and bounded reassembly on receive,
// ARP and ICMP echo. Values in, bytes out: no state but the reassembler's.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/netip/netip.h"

namespace tolv::vm::network::stack {

inline constexpr uint16_t kEtherTypeIPv4 = 0x0800;
inline constexpr uint16_t kEtherTypeARP = 0x0806;
inline constexpr uint8_t kProtocolICMP = 1;
inline constexpr uint8_t kProtocolTCP = 6;
inline constexpr uint8_t kProtocolUDP = 17;

// The one's complement sum of RFC 1071 over data, folded, not inverted,
// starting from initial.
uint16_t ChecksumSum(std::string_view data, uint32_t initial = 0);
// The checksum to write: the inverted sum.
uint16_t Checksum(std::string_view data, uint32_t initial = 0);
// The sum of the TCP/UDP pseudo header.
uint32_t PseudoHeaderSum(const netip::IPAddr& src, const netip::IPAddr& dst, uint8_t protocol, size_t length);

struct IPv4Header {
  uint8_t tos = 0;
  uint16_t id = 0;
  bool dont_fragment = false;
  bool more_fragments = false;
  uint16_t fragment_offset = 0;  // in bytes
  uint8_t ttl = 64;
  uint8_t protocol = 0;
  netip::IPAddr src;
  netip::IPAddr dst;
};

struct IPv4Packet {
  IPv4Header header;
  std::string payload;
};

// Parses a packet: version 4, a header of 20 to 60 bytes with a valid
// checksum, a total length within the bytes (trailing padding is cut).
base::Result<IPv4Packet> ParseIPv4(std::string_view bytes);
// The packet with a 20-byte header and its checksum.
std::string BuildIPv4(const IPv4Header& header, std::string_view payload);
// Writes the header into the 20 bytes of packet from at on, whose payload
// follows them to its end.
void WriteIPv4Header(std::string& packet, const IPv4Header& header, size_t at = 0);
// The packet as pieces of at most mtu bytes each (payload pieces of a
// multiple of 8 bytes but the last); one piece when it fits. A packet that
// must not be fragmented and does not fit fails.
base::Result<std::vector<std::string>> Fragment(const IPv4Header& header, std::string_view payload, size_t mtu);

// Puts fragments back together. It holds at most kMaxDatagrams datagrams at
// once, each for at most kTimeout and at most kMaxSize bytes: a fragment
// beyond those bounds is dropped, and the oldest datagram makes room for a
// new one, so a guest cannot make it hold more.
class Reassembler {
 public:
  static constexpr size_t kMaxDatagrams = 64;
  static constexpr std::chrono::seconds kTimeout{30};
  static constexpr size_t kMaxSize = 65535;

  using Clock = std::chrono::steady_clock;

  // The whole datagram once its last missing piece arrives; a packet that
  // is no fragment comes back as it is.
  std::optional<IPv4Packet> Add(IPv4Packet fragment, Clock::time_point now = Clock::now());
  size_t Pending() const { return datagrams_.size(); }

 private:
  using Key = std::tuple<std::string, std::string, uint16_t, uint8_t>;
  struct Datagram {
    Clock::time_point started;
    IPv4Header first;  // the header of the fragment at offset 0
    bool have_first = false;
    std::map<size_t, std::string> pieces;  // offset -> bytes
    std::optional<size_t> total;           // known once the last piece came
    size_t bytes = 0;
  };
  void Expire(Clock::time_point now);

  std::map<Key, Datagram> datagrams_;
};

// ---- UDP -----------------------------------------------------------------

struct UDPDatagram {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  std::string payload;
};

// Parses a UDP datagram carried from src to dst; a checksum of 0 means none
// was sent, any other must match.
base::Result<UDPDatagram> ParseUDP(std::string_view bytes, const netip::IPAddr& src, const netip::IPAddr& dst);
// The datagram with its checksum (0 is sent as 0xffff).
std::string BuildUDP(const UDPDatagram& d, const netip::IPAddr& src, const netip::IPAddr& dst);

// ---- ARP -----------------------------------------------------------------

struct ARPPacket {
  uint16_t op = 0;  // 1 request, 2 reply
  std::string sender_mac;
  netip::IPAddr sender_ip;
  std::string target_mac;
  netip::IPAddr target_ip;
};

// An Ethernet/IPv4 ARP packet (hardware type 1, protocol 0x0800, lengths 6
// and 4).
base::Result<ARPPacket> ParseARP(std::string_view bytes);
std::string BuildARP(const ARPPacket& p);

// ---- ICMP ----------------------------------------------------------------

// The echo reply to an echo request (type 8), or nothing for any other
// message or a bad checksum.
std::optional<std::string> ICMPEchoReply(std::string_view icmp);

}  // namespace tolv::vm::network::stack
