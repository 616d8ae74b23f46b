/*
 * Keeps each conversation as a private file named by its id and serves records from there or from
 * the turn that holds them in memory. Methods ending in Locked expect the caller to hold mu; the
 * other Store methods take it themselves. A lookup prefers the record of an active run and reads
 * the disk only without one, and such a read may repair the record and write it back. The catalog
 * of summaries exists once Summaries has built it, after which creating and removing records keep
 * it in step.
 */
#include "internal/agents/conversations/store.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "internal/foundation/base/log.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/records/private.h"

namespace tolv::agents::conversations {

// Callers compare against this with base::Is to tell a missing record from a broken one.
const base::Error& ErrRecordNotFound() {
  return base::Sentinel<ErrRecordNotFound>("file does not exist");
}

// Waits until the gate is free or the context is done, and returns true only if the caller now
// holds it. A context that is done wins even when the gate is free.
bool Gate::Acquire(const base::Context& ctx) {
  std::function<bool()> stop = base::AfterFuncJoined(ctx, [this] {
    // Taking the lock before notifying keeps the wake-up from falling between a waiter's check of
    // the context and its sleep.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  bool ok = false;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !held_ || ctx.done(); });
    if (!held_ && !ctx.done()) {
      held_ = true;
      ok = true;
    }
  }
  // Comes after the lock is let go, because the callback needs mu_ and waiting for it with the
  // lock held would never end.
  stop();
  return ok;
}

void Gate::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  // Wakes all waiters: a single one might have a finished context and leave the free gate unused.
  cv_.notify_all();
}

Store::Store(std::string dir, Clock now) : dir_(std::move(dir)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

// Made on first use and then kept for the life of the store; a random token stands in if no UUID
// can be had.
std::string Store::GenerationLocked() {
  if (generation_.empty()) {
    auto id = platform::RandomUUID();
    generation_ = id ? *id : platform::RandomToken();
  }
  return generation_;
}

namespace {
// Whether the document has a `turns` list.
struct TurnsProbe {
  // Kept as raw text because the decoded record cannot tell a missing list from an empty one.
  json::Raw turns;
};
constexpr auto JsonFields(const TurnsProbe*) {
  return json::Fields(json::Field("turns", &TurnsProbe::turns));
}
}  // namespace

base::Result<std::shared_ptr<Record>> Store::ReadFileLocked(const std::string& id) {
  // The extra byte lets a record of exactly the limit pass while a longer one is noticed.
  auto bytes = records::ReadPrivateBytes(PathOf(id), kMaxRecordBytes + 1);
  if (!bytes) {
    if (base::Is(bytes.error(), base::ErrNotExist())) return base::Fail(ErrRecordNotFound());
    return base::Fail(bytes.error());
  }
  if (static_cast<int64_t>(bytes->size()) > kMaxRecordBytes)
    return base::Fail(std::string("CLI 会话记录过大"));
  auto r = std::make_shared<Record>();
  TurnsProbe probe;
  const base::Error invalid = base::Error::New("CLI 会话记录无效，请从备份恢复");
  if (json::DecodeLenient(*bytes, *r) || json::DecodeLenient(*bytes, probe))
    return base::Fail(invalid);
  // The id inside must equal the one in the file name, so a file copied under another name is
  // refused.
  if (r->id != id || !IsRecordID(r->cli_id) || r->workspace.empty() ||
      !probe.turns.text.starts_with('['))
    return base::Fail(invalid);
  bool rewrite = false;
  if (r->deleted && !r->purged) {
    // The older form of an archived record.
    r->deleted = false;
    r->archived = true;
    rewrite = true;
  }
  r->generation = GenerationLocked();
  // No run in memory owns a record read from disk here, so a turn still marked running was cut
  // off. Its approval goes too, as no turn waits for it.
  if (!r->terminal && !r->turns.empty()) {
    Turn& last = r->turns.back();
    if (last.status == "running" || last.status == "stopping") {
      last.status = "interrupted";
      last.error = "主机服务重新启动。请检查本轮结果后再发送消息。";
      last.approval.reset();
      rewrite = true;
    }
  }
  if (rewrite) {
    // A failed write is only logged: the caller still gets the repaired record, and the next read
    // repairs it again.
    if (base::Error err = WriteLocked(*r))
      base::log::Warn("conversation record rewrite failed",
                      {{"id", id}, {"error", err.message()}});
  }
  return r;
}

base::Result<std::shared_ptr<Record>> Store::RecordLocked(const std::string& id) {
  // Checked before the id becomes part of a path.
  if (!IsRecordID(id)) return base::Fail(ErrRecordNotFound());
  auto it = active.find(id);
  if (it != active.end()) {
    std::shared_ptr<MobileRun> run = it->second;
    // An empty cancel marks a run that is over but not yet saved. If the write fails again the run
    // stays, so the newer record in memory is not lost to the older file.
    if (!run->cancel) {
      // The turn's final write failed: write it again, and drop the run
      // once it is on disk.
      std::shared_ptr<Record> live = run->record;
      if (!WriteLocked(*live)) active.erase(it);
      return live;
    }
    return run->record;
  }
  return ReadFileLocked(id);
}

base::Error Store::WriteLocked(const Record& r) { return records::WritePrivate(PathOf(r.id), r); }

// Uses the record's own path, so the tombstone takes the place of the conversation.
base::Error Store::WriteTombstoneLocked(const Tombstone& t) {
  return records::WritePrivate(PathOf(t.id), t);
}

base::Error Store::RemoveLocked(const std::string& id) {
  if (!IsRecordID(id)) return ErrRecordNotFound();
  std::error_code ec;
  // A file that is already gone is no error here, so removing twice succeeds.
  std::filesystem::remove(PathOf(id), ec);
  if (ec) return base::PathErr("remove", PathOf(id), ec.value());
  if (catalog) catalog->erase(id);
  return {};
}

void Store::PutCatalogLocked(const Record& r) {
  if (!catalog) return;
  if (r.deleted)
    catalog->erase(r.id);
  else
    (*catalog)[r.id] = SummaryOf(r);
}

base::Error Store::Create(Record r) {
  std::lock_guard lock(mu);
  if (!IsRecordID(r.id)) return ErrRecordNotFound();
  r.generation = GenerationLocked();
  if (base::Error err = WriteLocked(r)) return err;
  PutCatalogLocked(r);
  return {};
}

// Reads every record, so one damaged file fails the whole list, while a missing directory gives an
// empty one.
base::Result<std::vector<Summary>> Store::Summaries(const std::vector<std::string>& workspaces,
                                                    bool archived) {
  std::lock_guard lock(mu);
  std::map<std::string, Summary> fresh;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return base::Fail(base::PathErr("readdir", dir_, ec.value()));
  if (!ec) {
    for (const auto& entry : it) {
      const std::string name = entry.path().filename().string();
      if (!name.ends_with(".json")) continue;
      const std::string id = name.substr(0, name.size() - 5);
      if (!IsRecordID(id)) continue;
      auto r = RecordLocked(id);
      if (!r) {
        if (base::Is(r.error(), ErrRecordNotFound())) continue;
        return base::Fail(r.error());
      }
      if ((*r)->deleted) continue;
      fresh[id] = SummaryOf(**r);
    }
  }
  // Stored before filtering, so it covers all workspaces and archived records too. An earlier
  // failure leaves the old catalog in place.
  catalog = fresh;
  std::vector<Summary> out;
  for (auto& [id, s] : fresh) {
    if (s.archived != archived) continue;
    if (std::find(workspaces.begin(), workspaces.end(), s.workspace) == workspaces.end()) continue;
    out.push_back(s);
  }
  std::sort(out.begin(), out.end(), ListsBefore);
  return out;
}

std::map<std::string, int> Store::ActiveAccounts() {
  std::lock_guard lock(mu);
  std::map<std::string, int> out;
  for (const auto& [id, run] : active)
    if (run->cancel) ++out[run->record->account.ID];
  return out;
}

// Cancels under the lock but waits outside it, so that a turn needing mu to finish can get it. The
// copied signals stay valid even if their runs are erased meanwhile.
void Store::StopAll() {
  std::vector<std::shared_ptr<base::Signal>> waits;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, run] : active) {
      if (run->cancel) run->cancel();
      waits.push_back(run->done);
    }
  }
  for (const auto& done : waits) done->wait();
}

}  // namespace tolv::agents::conversations
