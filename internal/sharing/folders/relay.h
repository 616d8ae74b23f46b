// The removal relay of a folder share.
//
// Two sets of folder-relative paths whose entries expire: tokens (5 s) name
// paths whose next removal by the peer is answered as done without touching
// the folder, and "own" entries (2 s) record what the peer itself is removing
// or renaming away. A token is used up by that removal and cancelled by any
// creation of the path. Nothing in this program adds tokens or reads the own
// set yet, so every removal is carried out; the bookkeeping is kept so that a
// producer can be added without touching the request paths.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

namespace tolv::sharing::folders {

// A set whose entries live for a fixed time. Expiry costs amortised constant
// time: expired records are dropped from the front of the queue on every add
// and remove.
class ExpiringSet {
 public:
  using TimePoint = base::Clock::time_point;
  // At most this many queue records may be pending; further adds are refused.
  static constexpr size_t kMaxPending = size_t{1} << 20;

  explicit ExpiringSet(std::chrono::nanoseconds ttl) : ttl_(ttl) {}

  // Records key until now + ttl (renewing an existing entry). False, and
  // nothing recorded, when kMaxPending records are pending.
  bool Add(const std::string& key, TimePoint now);
  // Whether key was present and live; it is absent afterwards.
  bool Remove(const std::string& key, TimePoint now);
  // Drops the entries whose expiry is not later than now.
  void Purge(TimePoint now);

  size_t pending() const { return q_.size() - front_; }

 private:
  struct Record {
    std::string key;
    TimePoint expiry;
  };
  std::chrono::nanoseconds ttl_;
  std::unordered_map<std::string, TimePoint> m_;
  std::deque<Record> q_;
  size_t front_ = 0;
};

class Relay {
 public:
  using Now = std::function<base::Clock::time_point()>;
  static constexpr std::chrono::seconds kTokenLife{5};
  static constexpr std::chrono::seconds kOwnLife{2};

  // now defaults to the system clock.
  explicit Relay(Now now = {});

  // True when a live token for rel existed; the token is used up.
  bool ConsumeNoopRemoval(const std::string& rel);
  // The peer is removing or renaming rel away.
  void Removing(const std::string& rel);
  // Returns err unchanged; a failure other than "does not exist" withdraws
  // rel from the own set.
  base::Error RemovalFailed(const std::string& rel, base::Error err);
  // rel is being created: a token for it is cancelled.
  void Creating(const std::string& rel);

  // For a producer of tokens: the next removal of rel within the token life
  // is answered without touching the folder. False when the set is full.
  bool AddToken(const std::string& rel);
  // For a reader of the own set: whether the peer removed or renamed rel
  // away within the own life; asking uses the entry up.
  bool TakeOwn(const std::string& rel);

 private:
  Now now_;
  std::mutex mu_;  // guards tokens_ and own_; a leaf lock
  ExpiringSet tokens_{kTokenLife};
  ExpiringSet own_{kOwnLife};
};

}  // namespace tolv::sharing::folders
