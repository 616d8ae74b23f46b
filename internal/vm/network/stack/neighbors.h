// Where the gateway's stack sends to on the link: the MAC of each address
// learned from ARP, and the packets that wait while an address is being
// asked for. Whatever the guest puts in its frames, both tables stay
// bounded: entries age out, and when a table is full the stalest entry
// makes room. An address that has aged out is simply asked for again.
// Not locked: the stack's owner of the protocol state uses it.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tolv::vm::network::stack {

class Neighbors {
 public:
  using Clock = std::chrono::steady_clock;

  // A guest on the link has an address or a few; a thousand leaves room
  // for many VMs on one network.
  static constexpr size_t kMaxEntries = 1024;
  // An entry not confirmed by the address's own ARP for this long is asked
  // for again (the ageing time bridges use by default, IEEE 802.1D).
  static constexpr Clock::duration kLifetime = std::chrono::seconds(300);
  // Addresses asked for at once, and how long an ask waits for its answer
  // before its packets are dropped and the next packet asks again.
  static constexpr size_t kMaxResolving = 64;
  static constexpr Clock::duration kResolveTimeout = std::chrono::seconds(3);
  // Packets held for one address meanwhile.
  static constexpr size_t kMaxWaitingPerAddress = 16;

  // Notes that ip (its 4 bytes) is at mac.
  void Learn(const std::string& ip, const std::string& mac, Clock::time_point now);
  // The MAC of ip, unless it is unknown or aged out.
  std::optional<std::string> Lookup(const std::string& ip, Clock::time_point now);
  // Holds packet until ip is resolved. True when ip is to be asked for: its
  // first packet, or the first after an ask that got no answer in time.
  bool Hold(const std::string& ip, std::string packet, Clock::time_point now);
  // The packets held for ip, which are no longer held.
  std::vector<std::string> Take(const std::string& ip);

  size_t size() const { return entries_.size(); }
  size_t resolving() const { return resolving_.size(); }
  size_t held() const { return held_; }

 private:
  struct Entry {
    std::string mac;
    Clock::time_point confirmed;
    std::list<std::string>::iterator order;
  };
  struct Ask {
    Clock::time_point asked;
    std::vector<std::string> packets;
    std::list<std::string>::iterator order;
  };
  void Expire(Clock::time_point now);
  void DropAsk(std::unordered_map<std::string, Ask>::iterator it);

  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> byConfirmed_;  // oldest first
  std::unordered_map<std::string, Ask> resolving_;
  std::list<std::string> byAsked_;  // oldest first
  size_t held_ = 0;                 // packets in resolving_
};

}  // namespace tolv::vm::network::stack
