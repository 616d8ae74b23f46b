/*
 * Passes packets between the network stack and the switch: incoming ones go to the attached
 * dispatcher, outgoing ones get their Ethernet header and go to the switch. WritePacket and
 * WriteFrame meet in Write, which expects the frame to start with room for that header. A
 * base::Error that is true is a failure.
 */
#include "internal/vm/network/switch/link_endpoint.h"

#include "internal/foundation/netip/netip.h"

#include "internal/foundation/base/log.h"

namespace tolv::vm::network::tap {
namespace {

// An ARP reply whose sender protocol address is given back in *sender.
bool IsARPReply(std::string_view p, std::string* sender) {
  auto u8 = [&](size_t i) { return static_cast<uint8_t>(p[i]); };
  // The fixed ARP fields and the addresses take 28 bytes, so every offset read below is inside p.
  if (p.size() < 28) return false;
  // Ethernet (1) over IPv4 (0x0800) with 6- and 4-byte addresses: the sender's IP then sits at 8 +
  // 6 = 14.
  bool valid = ((u8(0) << 8) | u8(1)) == 1 && ((u8(2) << 8) | u8(3)) == 0x0800 && u8(4) == 6 && u8(5) == 4;
  if (!valid || ((u8(6) << 8) | u8(7)) != 2) return false;
  *sender = netip::IPAddr{std::string(p.substr(14, 4))}.String();
  return true;
}

}  // namespace

base::Result<std::unique_ptr<LinkEndpoint>> LinkEndpoint::New(bool debug, uint32_t mtu, std::string_view mac,
                                                              std::string ip,
                                                              const std::vector<std::string>& virtual_ips) {
  auto parsed = ParseMAC(mac);
  if (!parsed) return std::unexpected(parsed.error());
  std::set<std::string> set(virtual_ips.begin(), virtual_ips.end());
  return std::unique_ptr<LinkEndpoint>(new LinkEndpoint(debug, mtu, *parsed, std::move(ip), std::move(set)));
}

void LinkEndpoint::DeliverNetworkPacket(uint16_t protocol, std::string packet) {
  // The pointer is loaded once, so that the check and the call see the same dispatcher; with none
  // attached the packet is dropped.
  if (NetworkDispatcher* d = dispatcher_.load()) d->DeliverNetworkPacket(protocol, std::move(packet));
}

size_t LinkEndpoint::WritePackets(std::span<const OutgoingPacket> packets) {
  size_t n = 0;
  for (const OutgoingPacket& p : packets) {
    // The count stops at the first failure. A spoofed ARP reply that Write drops counts as sent.
    if (WritePacket(p)) break;
    n++;
  }
  return n;
}

base::Error LinkEndpoint::WriteRawPacket(const OutgoingPacket&) const {
  return base::Error::New("not supported");
}

base::Error LinkEndpoint::WritePacket(const OutgoingPacket& packet) {
  std::string frame;
  frame.reserve(kEthernetHeaderSize + packet.data.size());
  frame.append(kEthernetHeaderSize, '\0');
  frame.append(packet.data);
  return Write(frame, packet.remote_link_address, packet.local_link_address, packet.protocol);
}

base::Error LinkEndpoint::WriteFrame(std::string& frame, std::string_view remote, uint16_t protocol,
                                     const SegmentOffload* offload) {
  return Write(frame, remote, {}, protocol, offload);
}

base::Error LinkEndpoint::Write(std::string& frame, std::string_view remote, std::string_view local,
                                uint16_t protocol, const SegmentOffload* offload) {
  if (frame.size() < kEthernetHeaderSize || remote.size() != 6 || (!local.empty() && local.size() != 6)) {
    return base::Error::New("link: bad frame or link address");
  }
  std::string sender;
  if (protocol == 0x0806 && IsARPReply(std::string_view(frame).substr(kEthernetHeaderSize), &sender) &&
      sender != ip_ && !virtualIPs_.contains(sender)) {
    base::log::Debug("dropping spoofing packets from the gateway about IP " + sender);
    return {};
  }
  frame.replace(0, 6, remote);
  frame.replace(6, 6, local.empty() ? std::string_view(mac_) : local);
  frame[12] = static_cast<char>(protocol >> 8);
  frame[13] = static_cast<char>(protocol & 0xff);
  if (debug_) base::log::Info(DescribeFrame(frame));
  // With no switch attached the frame is dropped and success is returned.
  if (!networkSwitch_) return {};
  if (offload) {
    networkSwitch_->DeliverOffloaded(frame, *offload);
  } else {
    // The frame is given away here, so the caller must not rely on its string afterwards, and the
    // debug log above has to come first.
    networkSwitch_->DeliverOwned(protocol, std::move(frame));
  }
  return {};
}

}  // namespace tolv::vm::network::tap
