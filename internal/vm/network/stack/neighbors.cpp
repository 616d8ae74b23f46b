/*
 * Keeps two tables, each a hash map paired with a list of its keys in age order. Every map element
 * stores an iterator to its own list node, so map and list must change together. Learn, Lookup and
 * Hold first call Expire, which needs times that never run backwards.
 */
#include "internal/vm/network/stack/neighbors.h"

namespace tolv::vm::network::stack {

void Neighbors::Expire(Clock::time_point now) {
  // Both lists run oldest first, so only their fronts need looking at.
  while (!byConfirmed_.empty()) {
    auto it = entries_.find(byConfirmed_.front());
    // An entry confirmed exactly 300 seconds ago already goes.
    if (now - it->second.confirmed < kLifetime) break;
    byConfirmed_.pop_front();
    entries_.erase(it);
  }
  while (!byAsked_.empty()) {
    auto it = resolving_.find(byAsked_.front());
    if (now - it->second.asked < kResolveTimeout) break;
    DropAsk(it);
  }
}

void Neighbors::DropAsk(std::unordered_map<std::string, Ask>::iterator it) {
  // Counted before the erase, which destroys the packets.
  held_ -= it->second.packets.size();
  byAsked_.erase(it->second.order);
  resolving_.erase(it);
}

void Neighbors::Learn(const std::string& ip, const std::string& mac, Clock::time_point now) {
  Expire(now);
  if (auto it = entries_.find(ip); it != entries_.end()) {
    it->second.mac = mac;
    it->second.confirmed = now;
    // Splicing relinks the node, so the stored iterator stays valid.
    byConfirmed_.splice(byConfirmed_.end(), byConfirmed_, it->second.order);
    return;
  }
  if (entries_.size() >= kMaxEntries) {
    // The map goes first: front() is the key it needs.
    entries_.erase(byConfirmed_.front());
    byConfirmed_.pop_front();
  }
  byConfirmed_.push_back(ip);
  entries_.emplace(ip, Entry{mac, now, std::prev(byConfirmed_.end())});
}

std::optional<std::string> Neighbors::Lookup(const std::string& ip, Clock::time_point now) {
  Expire(now);
  auto it = entries_.find(ip);
  if (it == entries_.end()) return std::nullopt;
  return it->second.mac;
}

bool Neighbors::Hold(const std::string& ip, std::string packet, Clock::time_point now) {
  Expire(now);
  if (auto it = resolving_.find(ip); it != resolving_.end()) {
    // A 17th packet is dropped. Waiting packets leave the ask's time alone, so they can't prolong
    // it.
    if (it->second.packets.size() < kMaxWaitingPerAddress) {
      it->second.packets.push_back(std::move(packet));
      held_++;
    }
    return false;
  }
  // The oldest ask loses all its packets.
  if (resolving_.size() >= kMaxResolving) DropAsk(resolving_.find(byAsked_.front()));
  byAsked_.push_back(ip);
  std::vector<std::string> packets;
  packets.push_back(std::move(packet));
  resolving_.emplace(ip, Ask{now, std::move(packets), std::prev(byAsked_.end())});
  held_++;
  return true;
}

std::vector<std::string> Neighbors::Take(const std::string& ip) {
  // No Expire here: overdue packets are still returned unless an earlier call, such as Learn,
  // dropped them.
  auto it = resolving_.find(ip);
  if (it == resolving_.end()) return {};
  held_ -= it->second.packets.size();
  std::vector<std::string> packets = std::move(it->second.packets);
  byAsked_.erase(it->second.order);
  resolving_.erase(it);
  return packets;
}

}  // namespace tolv::vm::network::stack
