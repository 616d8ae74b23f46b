/*
 * Keeps guest file selections by id and decides when their paths go back to the bridge. Each entry
 * shares a lease with its downloads, so the paths are released once the entry is gone and the last
 * reader is done. Release actions are collected under the lock and run after it is dropped, so
 * they may call back into the registry.
 */
#include "internal/files/clipboard/selections.h"

#include "internal/foundation/platform/random.h"

namespace tolv::files::clipboard {

namespace {
void RunAll(std::vector<std::function<void()>>& due) {
  for (auto& f : due) {
    if (f) f();
  }
}
}  // namespace

void Selections::DropAllLocked(std::vector<std::function<void()>>& due) {
  for (auto& [id, entry] : entries_) {
    entry.lease->retired = true;
    // A lease with readers is left to the last of them, whose done action sees the retired mark.
    if (entry.lease->readers == 0) due.push_back(entry.lease->release);
  }
  entries_.clear();
}

base::Result<std::string> Selections::Register(const std::vector<std::string>& paths,
                                               const std::string& user,
                                               const std::string& desktop) {
  // Drawn before the lock; unused when an equal selection exists.
  base::Result<std::string> drawn = platform::RandomUUID();
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    for (const auto& [existing, entry] : entries_) {
      const Selection& s = entry.selection;
      if (s.user == user && s.desktop == desktop && s.paths == paths) return existing;
    }
    if (!drawn) return base::Fail(drawn.error());
    // With 100 entries held, a new selection drops them all and ends up as the only one.
    if (entries_.size() >= kMaxSelections) DropAllLocked(due);
    auto lease = std::make_shared<Lease>();
    if (release_) {
      // Copies the current action, so a later SetRelease does not change where these paths go.
      lease->release = [release = release_, paths] { release(paths); };
    }
    entries_[*drawn] = Entry{Selection{desktop, paths, user}, std::move(lease)};
  }
  RunAll(due);
  return drawn;
}

std::optional<Selection> Selections::Get(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.selection;
}

std::pair<std::optional<Selection>, std::function<void()>> Selections::Acquire(
    const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return {std::nullopt, [] {}};
  std::shared_ptr<Lease> lease = it->second.lease;
  ++lease->readers;
  // Copies of this action share one flag, so repeated calls lower the count just once. It captures
  // this, so the registry must outlive it.
  auto done = [this, lease, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] {
      std::function<void()> release;
      {
        std::lock_guard l(mu_);
        if (--lease->readers == 0 && lease->retired) release = lease->release;
      }
      if (release) release();
    });
  };
  return {it->second.selection, done};
}

void Selections::Retire(const std::string& id) {
  std::function<void()> release;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    it->second.lease->retired = true;
    if (it->second.lease->readers == 0) release = it->second.lease->release;
    // Erasing drops only the registry's share of the lease; a running download keeps its own.
    entries_.erase(it);
  }
  if (release) release();
}

void Selections::Clear() {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    DropAllLocked(due);
  }
  RunAll(due);
}

void Selections::SetRelease(ReleasePaths release) {
  std::lock_guard lock(mu_);
  release_ = std::move(release);
}

size_t Selections::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace tolv::files::clipboard
