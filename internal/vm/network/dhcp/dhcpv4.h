// DHCPv4 messages: the fixed BOOTP header (RFC 2131), the options that
// follow the magic cookie (RFC 2132) and the domain search list of option 119
// in its compressed form (RFC 3397).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/netip/netip.h"

namespace tolv::vm::network::dhcp {

enum OptionCode : uint8_t {
  kOptionPad = 0,
  kOptionSubnetMask = 1,
  kOptionRouter = 3,
  kOptionDomainNameServer = 6,
  kOptionInterfaceMTU = 26,
  kOptionRequestedIPAddress = 50,
  kOptionIPAddressLeaseTime = 51,
  kOptionDHCPMessageType = 53,
  kOptionServerIdentifier = 54,
  kOptionClientIdentifier = 61,
  kOptionRelayAgentInformation = 82,
  kOptionDomainSearch = 119,
  kOptionEnd = 255,
};

enum class MessageType : uint8_t {
  kNone = 0,
  kDiscover = 1,
  kOffer = 2,
  kRequest = 3,
  kDecline = 4,
  kAck = 5,
  kNak = 6,
  kRelease = 7,
  kInform = 8,
};

// "DISCOVER", "OFFER", ...; "UNKNOWN(<n>)" for other values.
std::string MessageTypeName(MessageType t);

inline constexpr uint8_t kBootRequest = 1;
inline constexpr uint8_t kBootReply = 2;

struct Message {
  uint8_t op = kBootRequest;
  uint8_t htype = 1;
  uint8_t hlen = 6;
  uint8_t hops = 0;
  uint32_t xid = 0;
  uint16_t secs = 0;
  uint16_t flags = 0;
  netip::IPAddr ciaddr = netip::FromV4(0);
  netip::IPAddr yiaddr = netip::FromV4(0);
  netip::IPAddr siaddr = netip::FromV4(0);
  netip::IPAddr giaddr = netip::FromV4(0);
  std::string chaddr = std::string(16, '\0');
  std::string sname = std::string(64, '\0');
  std::string file = std::string(128, '\0');
  // In the order they are written; one entry per code.
  std::vector<std::pair<uint8_t, std::string>> options;

  const std::string* Option(uint8_t code) const;
  // Replaces the option's value, or appends it.
  void SetOption(uint8_t code, std::string value);
  void DeleteOption(uint8_t code);
  MessageType Type() const;
  // The first hlen bytes of chaddr.
  std::string HardwareAddress() const;
};

// Decodes a message. Options that occur more than once are joined
// (RFC 3396).
base::Result<Message> Decode(std::string_view data);
// Encodes a message: option 53 first, then the others in order, each split
// into pieces of at most 255 bytes, the end option, padding to 300 bytes.
std::string Encode(const Message& m);

// The reply skeleton of a request: a boot reply with the request's hardware
// type and address, transaction id, flags and relay agent address, and its
// client identifier and relay agent information options.
base::Result<Message> NewReplyFromRequest(const Message& request);

// The option 119 value of a list of domain names, names compressed against
// the names written before them.
base::Result<std::string> EncodeDomainSearch(const std::vector<std::string>& domains);

// Option value helpers.
std::string IPv4Option(const netip::IPAddr& ip);
std::string Uint32Option(uint32_t v);
std::string Uint16Option(uint16_t v);

}  // namespace tolv::vm::network::dhcp
