// The virtual Ethernet switch of a user-mode network. Each VM-side
// connection is one port; the gateway's link endpoint is one more, fixed
// port. The switch learns which MAC sits behind which connection, forwards
// frames between connections, floods broadcasts and hands frames for the
// gateway to the gateway's stack.
//
// Locks, always in this order: writeLock_ -> connLock_ -> camLock_. The read
// lock of camLock_ is released before a write starts. No switch lock is held
// while a frame goes to the gateway.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/vm/network/switch/framing.h"
#include "internal/foundation/web/conn.h"

namespace tolv::vm::network::notification {
class NotificationSender;
}

namespace tolv::vm::network::tap {

inline constexpr size_t kEthernetHeaderSize = 14;
// The largest frame a connection may announce or send: larger prefixes end
// the connection before anything is allocated.
inline constexpr size_t kMaxFrameSize = 131072;
// The most MACs the switch keeps for one connection. A VM has one or a
// few; one that sends from ever new addresses makes the connection's
// least recently seen MAC go, so the table stays bounded and the others'
// entries are untouched. (Entries do not age by time: the switch drops
// frames for unknown MACs rather than flood them, so an idle guest must
// stay reachable.)
inline constexpr size_t kMaxMACsPerConnection = 256;

// "aa:bb:cc:dd:ee:ff" of the bytes of a MAC address.
std::string MACString(std::string_view mac);
// Parses a MAC address of 6, 8 or 20 bytes written as hexadecimal pairs
// separated by ':' or '-', or as groups of four separated by '.'; returns
// the bytes.
base::Result<std::string> ParseMAC(std::string_view text);

// The largest segment-offload frame a port takes: an IPv4 packet of at
// most 65535 bytes behind its Ethernet header.
inline constexpr size_t kMaxOffloadPacket = 65535;

// A TCP segment larger than the link's MTU, which the port's far end cuts
// into segments of segment_size payload bytes (the kernel behind a TAP
// with IFF_VNET_HDR does, or takes it whole). Its TCP checksum field holds
// the pseudo header's sum only: the far end completes it over
// checksum_start onwards and writes it at checksum_start + checksum_offset.
struct SegmentOffload {
  uint16_t segment_size = 0;
  uint16_t header_length = 0;  // Ethernet, IP and TCP headers
  uint16_t checksum_start = 0;
  uint16_t checksum_offset = 0;
};

// What the gateway endpoint sends its frames to.
class NetworkSwitch {
 public:
  virtual ~NetworkSwitch() = default;
  virtual void DeliverNetworkPacket(uint16_t protocol, std::string_view frame) = 0;
  // The largest IPv4 packet the connected ports take as one segment-offload
  // frame; 0 when some port takes none.
  virtual size_t OffloadSize() const { return 0; }
  // A segment-offload frame; dropped where a port cannot take it (the
  // sender's retransmission then goes out in plain segments).
  virtual void DeliverOffloaded(std::string_view /*frame*/, const SegmentOffload& /*offload*/) {}
  // A frame the caller hands over (it may be moved from), so that it need
  // not be copied while it waits to go out.
  virtual void DeliverOwned(uint16_t protocol, std::string&& frame) { DeliverNetworkPacket(protocol, frame); }
  // Between BeginBatch and EndBatch on one thread, frames for stream ports
  // wait and go out together at EndBatch (or when many wait): one write
  // for a burst. Batches on one thread nest.
  virtual void BeginBatch() {}
  virtual void EndBatch() {}
};

// Keeps a batch open for a scope: of a switch, or of a link endpoint's
// switch.
template <class T>
class BatchScope {
 public:
  explicit BatchScope(T* t) : t_(t) {
    if (t_) t_->BeginBatch();
  }
  ~BatchScope() {
    if (t_) t_->EndBatch();
  }
  BatchScope(const BatchScope&) = delete;
  BatchScope& operator=(const BatchScope&) = delete;

 private:
  T* t_;
};

// The most frames, and bytes of them, that wait for one stream port in a
// batch: more go out at once.
inline constexpr size_t kMaxBatchFrames = 64;
inline constexpr size_t kMaxBatchBytes = 256 * 1024;
// How much one read from a stream port takes at most: many frames at a
// time, and always room for a whole frame of the largest size.
inline constexpr size_t kStreamReadSize = 2 * (kMaxFrameSize + 4);

// The gateway port: gets frames addressed to it, without the Ethernet
// header, with the EtherType as protocol number.
class VirtualDevice {
 public:
  virtual ~VirtualDevice() = default;
  virtual void DeliverNetworkPacket(uint16_t protocol, std::string packet) = 0;
  // The 6 bytes of the gateway's MAC.
  virtual std::string LinkAddress() const = 0;
};

class Switch final : public NetworkSwitch {
 public:
  explicit Switch(bool debug);
  ~Switch() override;

  // Serves conn as a new port until reading fails, the connection closes or
  // ctx ends (ending ctx closes conn). A failure after ctx ended is success.
  base::Error Accept(const base::Context& ctx, std::shared_ptr<web::Conn> conn,
                     std::string_view protocol);
  // Transmits a frame from the gateway; a failure is logged.
  void DeliverNetworkPacket(uint16_t protocol, std::string_view frame) override;
  // kMaxOffloadPacket while every port has a virtio-net header (and one is
  // there), else 0.
  size_t OffloadSize() const override;
  void DeliverOffloaded(std::string_view frame, const SegmentOffload& offload) override;
  void DeliverOwned(uint16_t protocol, std::string&& frame) override;
  void BeginBatch() override;
  void EndBatch() override;
  void Connect(VirtualDevice* gateway);
  // The MAC table: MAC text to connection id.
  std::map<std::string, int> CAM() const;
  void SetDroppedIPv6(std::function<void(std::string_view)> hook);
  void SetNotificationSender(notification::NotificationSender* sender);

  // Frame bytes written to connections (each flooded copy counts).
  std::atomic<uint64_t> Sent{0};
  // Bytes of frames of 14 bytes or more received from connections.
  std::atomic<uint64_t> Received{0};

 private:
  struct ProtocolConn {
    std::shared_ptr<web::Conn> conn;
    const Framing* framing;
  };

  int Register(std::shared_ptr<web::Conn> conn, const Framing* framing);
  base::Error RxStream(const base::Context& ctx, int id, web::Conn& conn, const Framing& framing);
  base::Error RxNonStream(const base::Context& ctx, int id, web::Conn& conn, const Framing& framing);
  void RxBuf(int id, std::string_view frame);
  // owned, when given, holds frame's bytes and may be moved from.
  base::Error TxPkt(std::string_view frame, const SegmentOffload* offload = nullptr, std::string* owned = nullptr);
  // With connLock_ held.
  base::Error TxBuf(int id, const ProtocolConn& pc, std::string_view frame, const SegmentOffload* offload,
                    std::string* owned = nullptr);
  // With writeLock_ and connLock_ held: writes what waits for the port.
  base::Error FlushPort(int id, const ProtocolConn& pc);
  // Writes what waits for every port; a failure is logged.
  void Flush();
  // Whether this thread keeps a batch of this switch open.
  bool Batching() const;
  void Disconnect(int id, web::Conn& conn);

  bool debug_;
  std::function<void(std::string_view)> droppedIPv6_;
  VirtualDevice* gateway_ = nullptr;
  notification::NotificationSender* notificationSender_ = nullptr;

  std::mutex writeLock_;  // serialises transmissions; before connLock_
  std::mutex connLock_;   // conns_, nextConnID_ and every write to a connection; before camLock_
  int nextConnID_ = 0;
  std::map<int, ProtocolConn> conns_;
  // Registered ports with and without a virtio-net header.
  std::atomic<int> offloadPorts_{0}, plainPorts_{0};
  std::string txbuf_;  // with connLock_ held: a frame with its header
  // With connLock_ held: the frames that wait for a stream port, each
  // behind its prefix.
  struct Pending {
    std::vector<std::string> frames;
    std::vector<std::array<char, 4>> prefixes;
    size_t bytes = 0;
  };
  std::map<int, Pending> pending_;
  struct CAMEntry {
    int id;
    std::list<std::string>::iterator seen;  // in seen_[id]
  };
  // With camLock_ held for writing: src was seen on connection id.
  bool Learn(std::string_view src, int id);
  mutable std::shared_mutex camLock_;           // a leaf: cam_, seen_
  std::unordered_map<std::string, CAMEntry> cam_;  // MAC bytes -> connection
  std::map<int, std::list<std::string>> seen_;  // each connection's MACs, least recently seen first
};

// A text rendering of a frame for debug lines.
std::string DescribeFrame(std::string_view frame);

}  // namespace tolv::vm::network::tap
