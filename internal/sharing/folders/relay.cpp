/*
 * Keeps expiring path records in a map, which holds the current expiry of a key, and a queue,
 * which holds one record per add in expiry order. Relay wraps two such sets behind one mutex and
 * reads the clock while holding it.
 */
#include "internal/sharing/folders/relay.h"

#include <utility>

namespace tolv::sharing::folders {

// Stopping at the first unexpired record relies on queue order, which holds while callers pass
// times that do not go backwards, since the ttl is fixed.
void ExpiringSet::Purge(TimePoint now) {
  while (front_ < q_.size() && q_[front_].expiry <= now) {
    Record& r = q_[front_];
    auto it = m_.find(r.key);
    // Only an entry neither renewed nor removed since this record goes.
    if (it != m_.end() && it->second == r.expiry) m_.erase(it);
    // Frees the key string now; the emptied slot stays in the deque until compaction.
    r = Record{};
    ++front_;
  }
  // Compacting only when at least half the queue is spent keeps the cost amortised.
  if (front_ >= 1024 && q_.size() <= 2 * front_) {
    q_.erase(q_.begin(), q_.begin() + static_cast<std::ptrdiff_t>(front_));
    front_ = 0;
  }
}

bool ExpiringSet::Add(const std::string& key, TimePoint now) {
  Purge(now);
  // The cap counts queue records, not keys: renewals add records, and Remove leaves its record
  // queued until expiry.
  if (pending() >= kMaxPending) return false;
  const TimePoint expiry = now + ttl_;
  m_[key] = expiry;
  q_.push_back(Record{key, expiry});
  return true;
}

bool ExpiringSet::Remove(const std::string& key, TimePoint now) {
  Purge(now);
  return m_.erase(key) > 0;
}

Relay::Relay(Now now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return base::Clock::now(); };
}

bool Relay::ConsumeNoopRemoval(const std::string& rel) {
  std::lock_guard lock(mu_);
  return tokens_.Remove(rel, now_());
}

void Relay::Removing(const std::string& rel) {
  std::lock_guard lock(mu_);
  own_.Add(rel, now_());
}

base::Error Relay::RemovalFailed(const std::string& rel, base::Error err) {
  // A path that does not exist is gone as intended, so its own entry stays.
  if (err && !base::Is(err, base::ErrNotExist())) {
    std::lock_guard lock(mu_);
    own_.Remove(rel, now_());
  }
  return err;
}

void Relay::Creating(const std::string& rel) {
  std::lock_guard lock(mu_);
  tokens_.Remove(rel, now_());
}

bool Relay::AddToken(const std::string& rel) {
  std::lock_guard lock(mu_);
  return tokens_.Add(rel, now_());
}

bool Relay::TakeOwn(const std::string& rel) {
  std::lock_guard lock(mu_);
  return own_.Remove(rel, now_());
}

}  // namespace tolv::sharing::folders
