// The gateway's Ethernet device: the link layer of the gateway's TCP/IP
// stack on its switch port. Frames from the switch reach the stack without
// their Ethernet header; packets from the stack get one and go to the
// switch. The gateway only answers ARP about its own addresses.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/vm/network/switch/switch.h"

namespace tolv::vm::network::tap {

// The receiving side of the stack.
class NetworkDispatcher {
 public:
  virtual ~NetworkDispatcher() = default;
  virtual void DeliverNetworkPacket(uint16_t protocol, std::string packet) = 0;
};

// One packet the stack sends: the network header and payload, with the
// route's link addresses.
struct OutgoingPacket {
  std::string remote_link_address;
  // Empty for the gateway's own MAC.
  std::string local_link_address;
  uint16_t protocol = 0;
  std::string data;
};

enum LinkCapabilities : uint32_t {
  kCapabilityRXChecksumOffload = 1 << 0,
  kCapabilityResolutionRequired = 1 << 1,
};

class LinkEndpoint final : public VirtualDevice {
 public:
  static base::Result<std::unique_ptr<LinkEndpoint>> New(bool debug, uint32_t mtu, std::string_view mac,
                                                         std::string ip, const std::vector<std::string>& virtual_ips);

  uint32_t MTU() const { return mtu_.load(); }
  void SetMTU(uint32_t mtu) { mtu_.store(mtu); }
  uint32_t MaxHeaderLength() const { return static_cast<uint32_t>(kEthernetHeaderSize); }
  std::string LinkAddress() const override { return mac_; }
  void SetLinkAddress(std::string mac) { mac_ = std::move(mac); }
  uint32_t Capabilities() const { return kCapabilityResolutionRequired | kCapabilityRXChecksumOffload; }
  uint16_t ARPHardwareType() const { return 1; }
  void Attach(NetworkDispatcher* dispatcher) { dispatcher_.store(dispatcher); }
  bool IsAttached() const { return dispatcher_.load() != nullptr; }
  void DeliverNetworkPacket(uint16_t protocol, std::string packet) override;
  void AddHeader(OutgoingPacket&) const {}
  bool ParseHeader(const OutgoingPacket&) const { return true; }
  // Writes the packets in order; stops at the first failure and returns how
  // many went out.
  size_t WritePackets(std::span<const OutgoingPacket> packets);
  // Writes one packet that the stack built with kEthernetHeaderSize bytes
  // of room in front: the Ethernet header goes there, so the packet is not
  // copied once more. remote is the 6 bytes of the destination MAC.
  // With offload, frame is a segment-offload frame (see SegmentOffload).
  // A frame without offload is handed to the switch as it is: frame is
  // left empty.
  base::Error WriteFrame(std::string& frame, std::string_view remote, uint16_t protocol,
                         const SegmentOffload* offload = nullptr);
  // Frames written between BeginBatch and EndBatch on one thread may go to
  // the switch's stream ports in one write at EndBatch (see NetworkSwitch).
  void BeginBatch() {
    if (networkSwitch_) networkSwitch_->BeginBatch();
  }
  void EndBatch() {
    if (networkSwitch_) networkSwitch_->EndBatch();
  }
  // The largest IPv4 packet the switch's ports take as one segment-offload
  // frame now; 0 for none.
  size_t OffloadSize() const { return networkSwitch_ ? networkSwitch_->OffloadSize() : 0; }
  base::Error WriteRawPacket(const OutgoingPacket&) const;
  void Wait() const {}
  void Close() const {}
  void Connect(NetworkSwitch* sw) { networkSwitch_ = sw; }
  const std::string& IP() const { return ip_; }

 private:
  LinkEndpoint(bool debug, uint32_t mtu, std::string mac, std::string ip, std::set<std::string> virtual_ips)
      : debug_(debug), mtu_(mtu), mac_(std::move(mac)), ip_(std::move(ip)), virtualIPs_(std::move(virtual_ips)) {}
  base::Error WritePacket(const OutgoingPacket& packet);
  // frame: room for the Ethernet header, then the packet.
  base::Error Write(std::string& frame, std::string_view remote, std::string_view local, uint16_t protocol,
                    const SegmentOffload* offload = nullptr);

  bool debug_;
  std::atomic<uint32_t> mtu_;
  std::string mac_;
  std::string ip_;
  std::set<std::string> virtualIPs_;
  std::atomic<NetworkDispatcher*> dispatcher_{nullptr};
  NetworkSwitch* networkSwitch_ = nullptr;
};

}  // namespace tolv::vm::network::tap
