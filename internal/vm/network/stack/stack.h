// The gateway's TCP/IP stack on its link endpoint. One thread owns all
// protocol state: packets from the switch and datagrams the gateway's
// sockets send are queued to it. It answers ARP (the endpoint lets out only
// replies about the gateway's own addresses), answers ICMP echo for its
// addresses, and delivers UDP to the sockets bound on it. Guest addresses
// are resolved by ARP; packets wait for the answer (a few per address).
//
// Not yet here: TCP, and the forwarding of traffic for other destinations.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "internal/base/blocking_queue.h"
#include "internal/json/codec.h"
#include "internal/netip/netip.h"
#include "internal/vm/network/capture.h"
#include "internal/vm/network/packet_conn.h"
#include "internal/vm/network/stack/ipv4.h"
#include "internal/vm/network/switch/link_endpoint.h"

namespace tolv::vm::network::stack {

struct StackOptions {
  tap::LinkEndpoint* endpoint = nullptr;
  netip::Prefix subnet;
  netip::IPAddr gateway;
  std::vector<netip::IPAddr> virtual_ips;
  // Each IP packet received and sent, when set.
  PcapWriter* capture = nullptr;
};

class Stack final : public tap::NetworkDispatcher {
 public:
  explicit Stack(StackOptions options);
  ~Stack() override;

  // From the link endpoint (the switch's threads): queued for the stack.
  void DeliverNetworkPacket(uint16_t protocol, std::string packet) override;

  // A UDP socket on addr (0.0.0.0 for any of the stack's addresses) and
  // port. With broadcast it also gets datagrams to the broadcast addresses
  // and may send to them.
  base::Result<std::unique_ptr<PacketConn>> ListenUDP(const netip::IPAddr& addr, uint16_t port, bool broadcast);

  // The counters, as nested objects of unsigned numbers.
  json::Value Stats() const;

  // Ends the stack's thread; sockets fail from then on.
  void Close();

 private:
  class UDPSocket;
  struct Inbound {
    uint16_t protocol;
    std::string packet;
  };
  struct SendUDP {
    netip::IPAddr src;
    uint16_t src_port;
    UDPAddr to;
  };
  struct Event {
    std::variant<Inbound, std::pair<SendUDP, std::string>> what;
  };

  void Loop();
  void HandleARP(std::string_view packet);
  void HandleIPv4(std::string_view packet);
  void HandleUDP(const IPv4Packet& p);
  void SendIPv4(const IPv4Header& header, std::string_view payload);
  void Transmit(const netip::IPAddr& dst, std::string packet);
  void WriteFrame(const std::string& mac, uint16_t protocol, std::string data);
  bool IsLocal(const netip::IPAddr& ip) const;
  bool IsBroadcast(const netip::IPAddr& ip) const;
  void Unbind(UDPSocket* socket);

  StackOptions o_;
  base::BlockingQueue<Event> events_{4096};
  std::thread loop_;
  std::atomic<bool> closed_{false};

  // Owned by the loop thread.
  Reassembler reassembler_;
  std::map<std::string, std::string> neighbors_;               // IPv4 bytes -> MAC
  std::map<std::string, std::vector<std::string>> waiting_;    // IPv4 bytes -> packets
  uint16_t next_id_ = 1;

  std::mutex bindLock_;  // udp_; taken before a socket's own lock
  std::map<std::pair<std::string, uint16_t>, UDPSocket*> udp_;

  struct Counters {
    std::atomic<uint64_t> ip_received{0}, ip_sent{0}, ip_malformed{0}, ip_not_local{0}, fragments_received{0};
    std::atomic<uint64_t> arp_requests_received{0}, arp_replies_received{0}, arp_requests_sent{0}, arp_replies_sent{0};
    std::atomic<uint64_t> icmp_echo_requests{0}, icmp_echo_replies{0};
    std::atomic<uint64_t> udp_received{0}, udp_sent{0}, udp_unknown_port{0}, udp_malformed{0}, udp_receive_dropped{0};
  };
  mutable Counters c_;
};

}  // namespace tolv::vm::network::stack
