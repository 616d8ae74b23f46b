// Local file selections: files of this computer that the user handed to the
// workbench, filed under a random id so the workbench never sees their paths.
//
// A dialog (chooseUploadFiles) or the clipboard (clipboardReadContent) files
// the checked paths here and gives the workbench only {"fileSelection": id,
// "count": n}; a later upload takes the paths out again by id. A selection
// lives ten minutes, can be taken once, and at most sixteen are held.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/error.h"
#include "shell/src/app/app_state.h"
#include "shell/src/app/poison_lock.h"

namespace tolv::shell {

// 1 to 100 files per selection.
inline constexpr size_t kSelectionMaxFiles = 100;
// Each file at most 2 GiB; exactly that size is accepted.
inline constexpr uint64_t kSelectionMaxFileBytes = uint64_t{2} << 30;
// Selections held at once; filing one more drops the one that expires first.
inline constexpr size_t kSelectionsHeld = 16;
// How long a selection stays valid after it is filed.
inline constexpr std::chrono::seconds kSelectionLifetime{600};

// What filing a selection answers.
struct FileSelectionTicket {
  std::string id;  // a lower-case version-4 UUID
  size_t count = 0;
};

// {"fileSelection": id, "count": n}
nlohmann::ordered_json TicketJson(const FileSelectionTicket& ticket);

// The process's selections, in memory only. Every read and change happens
// under one lock held for the map work alone: the file checks run before it
// is taken. Safe to use from several threads.
class FileSelectionCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `now` is the monotonic clock the expiries are measured on; empty means
  // std::chrono::steady_clock.
  explicit FileSelectionCache(Clock now = {});
  FileSelectionCache(const FileSelectionCache&) = delete;
  FileSelectionCache& operator=(const FileSelectionCache&) = delete;

  // Checks the paths and files them under a new id. Each path must be
  // absolute and name a regular file of at most 2 GiB, judged by its own
  // metadata: a symbolic link is refused even when it points at a file, and
  // folders, FIFOs, sockets and devices are refused alike. The first failing
  // path ends the call with its text. A refusal leaves the cache as it was,
  // apart from dropping selections that had already expired.
  base::Result<FileSelectionTicket> Register(std::vector<std::string> paths);

  // Removes the selection and gives its paths in the order they were filed,
  // byte for byte. An empty, unknown, taken or expired id is refused. The
  // selection is used up even when the caller then fails.
  base::Result<std::vector<std::string>> Take(std::string_view id);

 private:
  struct Entry {
    std::vector<std::string> paths;
    std::chrono::steady_clock::time_point expiry;
  };
  // Drops every entry whose expiry is not later than now. Lock held.
  void DropExpired(std::chrono::steady_clock::time_point now);

  Clock now_;
  PoisonableMutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // by id; guarded by mu_
};

// Gives the application state its one selection cache, empty, unless it
// already has one; `now` as for the cache.
void InstallFileSelections(AppState& state, FileSelectionCache::Clock now = {});

// The answer of a file dialog turned into an action result: no file gives
// {"canceled": true}; otherwise the files are filed and the ticket's JSON is
// the result (or the refusal its error).
base::Result<nlohmann::ordered_json> FileSelectionFromDialog(FileSelectionCache& cache,
                                                             std::vector<std::string> chosen);

}  // namespace tolv::shell
