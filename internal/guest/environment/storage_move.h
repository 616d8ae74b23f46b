// Moving the environment's storage to a folder of the user's choice, and
// putting things right after a move that was interrupted. A move is a
// transaction: a pending record is written before anything changes, the
// data is copied and proved, a new link is made, and the switch is two
// renames; the record commits it. Whoever takes the exclusive storage lock
// next finishes a committed move or rolls back one that was not.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/guest/environment/storage_location.h"
#include "internal/foundation/json/codec.h"

namespace tolv::guest::environment {

// The transaction a storage runtime takes part in.
struct StorageTransition {
  std::string id;
  std::string source;
  std::string destination;
  std::string backup;
  json::Raw state;
  friend bool operator==(const StorageTransition&, const StorageTransition&) = default;
};

constexpr auto JsonFields(const StorageTransition*) {
  using T = StorageTransition;
  return json::Fields(json::Field("id", &T::id), json::Field("source", &T::source),
                      json::Field("destination", &T::destination),
                      json::Field("backup", &T::backup),
                      json::Field("state", &T::state, json::OmitEmpty));
}

// environment-storage-pending.json.
struct StorageMoveRecord {
  StorageRecord Next;
  bool PreviousCustom = false;
  std::string Runtime;
  StorageTransition Transition;
};

constexpr auto JsonFields(const StorageMoveRecord*) {
  using M = StorageMoveRecord;
  return json::Fields(json::Field("Next", &M::Next), json::Field("PreviousCustom", &M::PreviousCustom),
                      json::Field("Runtime", &M::Runtime, json::OmitEmpty),
                      json::Field("Transition", &M::Transition));
}

// What a runtime's snapshot gives.
struct StorageSnapshot {
  json::Raw state;
  std::vector<std::string> backups;
  std::vector<std::string> managed;
};

// A component that keeps its own bindings to the storage's disks and is
// told about each step of a move. The service installs none.
class StorageRuntime {
 public:
  virtual ~StorageRuntime() = default;
  virtual base::Result<StorageSnapshot> SnapshotMove(const base::Context& ctx,
                                                     const std::string& source) = 0;
  virtual std::string Name() = 0;
  virtual base::Error BeginMove(const base::Context& ctx, const StorageTransition& t) = 0;
  virtual base::Error SwitchMove(const base::Context& ctx, const StorageTransition& t) = 0;
  virtual base::Error RecoverMove(const base::Context& ctx, bool committed,
                                  const StorageTransition& t) = 0;
};

// "环境迁移需要客机管理助手完成恢复，请重新打开原工作台"
const base::Error& ErrStorageRuntimeRequired();

// The checks of a storage target folder, first failure wins.
base::Error ValidateStorageTarget(std::string_view config_dir, std::string_view target);
// The same with the program's folder given.
base::Error validateStorageTarget(std::string_view config_dir, std::string_view target,
                                  std::string_view program_dir);

// Refuses while a VM of the data folder runs or is being launched.
base::Error StoppedStorage(const std::string& data_dir);

// Called with bytes done and bytes in all.
using StorageProgress = std::function<void(uint64_t done, uint64_t total)>;

// A test's view of the move's steps: called after each step from the
// pending record on, and inside the copy. Empty in the service.
using StorageStepHook = std::function<void(std::string_view step)>;
void SetStorageStepHookForTesting(StorageStepHook hook);

struct MoveResult {
  StorageLocation location;
  base::Error error;
};

// Moves the storage (or points a deleted one at a new empty folder) under
// the exclusive storage lock; `seen` is the location the caller showed.
MoveResult MoveStorageWithRuntime(const base::Context& ctx, std::string_view config_dir,
                                  std::string_view target, StorageRuntime* runtime,
                                  const StorageProgress& progress, const StorageLocation& seen);

// Creates the marker in folder holding id; never replaces one.
base::Error ClaimStorageTarget(const std::string& folder, std::string_view id);

// Finishes or rolls back the pending move; the caller holds the exclusive
// lock.
base::Error RecoverStorageWithRuntime(const base::Context& ctx, std::string_view config_dir,
                                      StorageRuntime* runtime);

// Nothing without a pending record; else takes (and so recovers) and
// releases the exclusive lock.
base::Error RecoverStorage(const base::Context& ctx, std::string_view config_dir,
                           StorageRuntime* runtime = nullptr);

// Clears broken storage records so that the environment can be rebuilt:
// records and links are set aside in an archive folder, the data of a
// custom folder is never touched, and the anchor is a fresh private folder.
base::Error ResetBrokenStorageForRebuild(std::string_view config_dir);

}  // namespace tolv::guest::environment
