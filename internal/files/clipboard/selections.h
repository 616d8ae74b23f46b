// The selection registry: guest file selections handed to the page by id.
// A selection lives until it is retired, the registry is cleared, or a full
// registry drops everything; its guest paths go back to the bridge for
// clean-up once no download holds them.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/foundation/base/error.h"

namespace tolv::files::clipboard {

// The most selections the registry holds.
inline constexpr size_t kMaxSelections = 100;

// Hands guest paths back to the bridge.
using ReleasePaths = std::function<void(const std::vector<std::string>& paths)>;

struct Selection {
  std::string desktop;
  std::vector<std::string> paths;
  std::string user;  // the guest account role that may read them
};

class Selections {
 public:
  // The id of the selection: an equal one (user, desktop, paths in order)
  // keeps its id; a full registry is dropped first.
  base::Result<std::string> Register(const std::vector<std::string>& paths, const std::string& user,
                                     const std::string& desktop);
  // A copy; none for an unknown id.
  std::optional<Selection> Get(const std::string& id);
  // A copy held for a download, and the action that ends the hold (it
  // does nothing for an unknown id).
  std::pair<std::optional<Selection>, std::function<void()>> Acquire(const std::string& id);
  void Retire(const std::string& id);
  void Clear();
  // Replaces the release action; selections registered before keep theirs.
  void SetRelease(ReleasePaths release);
  size_t Size();

 private:
  struct Lease {
    int readers = 0;
    bool retired = false;
    std::function<void()> release;  // empty when none was set
  };
  struct Entry {
    Selection selection;
    std::shared_ptr<Lease> lease;
  };
  // Drops every selection; collects the releases due now.
  void DropAllLocked(std::vector<std::function<void()>>& due);

  // May be taken while the service lock is held, never the reverse. The
  // release actions run outside it.
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  ReleasePaths release_;
};

}  // namespace tolv::files::clipboard
