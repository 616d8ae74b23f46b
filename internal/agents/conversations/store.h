// The conversation store: the records on disk, the runs of the phone turns
// in progress (whose live records the store hands out instead of the
// files), the summary catalog and the store's generation.
//
// Lock order of the conversation code, always in this order: the service's
// operation lock `op`, the conversation lock, the workbench account's lock,
// the store's `mu`, a terminal session's lock. `mu` is never held across a
// guest call or a wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/sync.h"
#include "internal/foundation/base/task_group.h"
#include "internal/agents/conversations/record.h"

namespace tolv::agents::conversations {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// "file does not exist": a record that is missing, or whose id is not a
// record id. A tombstone counts as missing to the operations.
const base::Error& ErrRecordNotFound();

// One open approval decision of a run.
struct Decision {
  base::Context ctx;
  base::OneSlot<bool> reply;
};

// A slot that one holder at a time owns.
class Gate {
 public:
  // False when ctx ends before the slot is free.
  bool Acquire(const base::Context& ctx);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// A phone turn in progress.
struct MobileRun {
  std::shared_ptr<Record> record;
  base::CancelFunc cancel;  // cleared when the turn's final write failed
  std::shared_ptr<base::Signal> done = std::make_shared<base::Signal>();
  std::shared_ptr<Gate> approval_gate = std::make_shared<Gate>();
  std::shared_ptr<Decision> pending;
};

class Store {
 public:
  // dir: the records' folder.
  Store(std::string dir, Clock now);

  std::mutex mu;  // the store's lock; guards everything below

  // ---- With mu held ----------------------------------------------------------
  // The record of id: the live record of its run, else the file's.
  base::Result<std::shared_ptr<Record>> RecordLocked(const std::string& id);
  // Writes the whole record (a private file).
  base::Error WriteLocked(const Record& r);
  base::Error WriteTombstoneLocked(const Tombstone& t);
  // Removes a record's file (a record that never came into use).
  base::Error RemoveLocked(const std::string& id);
  // Puts the record's summary into the catalog when it exists.
  void PutCatalogLocked(const Record& r);
  std::string GenerationLocked();
  std::map<std::string, std::shared_ptr<MobileRun>> active;
  std::optional<std::map<std::string, Summary>> catalog;
  std::set<std::string> running;  // flagged by discovery
  std::set<std::string> desktop;
  // The guest paths of the files attached to a conversation since its last
  // message, by record id; its next message names them.
  std::map<std::string, std::vector<std::string>> media;

  // ---- Taking mu themselves ---------------------------------------------------
  // Writes a new record.
  base::Error Create(Record r);
  // The conversation list: the catalog refreshed from the files (running
  // turns from their live records), the records whose workspace is one of
  // workspaces and whose archived flag is archived, in list order.
  base::Result<std::vector<Summary>> Summaries(const std::vector<std::string>& workspaces,
                                               bool archived);
  // Account id to the number of running turns whose cancel is set.
  std::map<std::string, int> ActiveAccounts();
  // Cancels every running turn and waits for their ends (mu released).
  void StopAll();

  std::chrono::system_clock::time_point Now() const { return now_(); }
  const std::string& dir() const { return dir_; }
  std::string PathOf(const std::string& id) const { return dir_ + "/" + id + ".json"; }

 private:
  base::Result<std::shared_ptr<Record>> ReadFileLocked(const std::string& id);

  const std::string dir_;
  Clock now_;
  std::string generation_;
};

}  // namespace tolv::agents::conversations
