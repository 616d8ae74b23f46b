/*
 * Changes stored conversation records under the account check and carries the effects on to
 * running turns, terminals and the guest. An edit alters the record in the store's memory, writes
 * it to disk and refreshes the catalog only if the write succeeded; a failed write restores the
 * old copy. Locks are taken in the order op, conversation_mu, account, store mu. A purge spans
 * several guest calls, so it marks the record first and leaves a tombstone only once every call
 * has succeeded. Those calls go through RunCLIChannel, which ends them when the account's epoch
 * ends.
 */
#include "internal/agents/conversations/area.h"

#include <algorithm>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"

namespace tolv::agents::conversations {

// Callers compare by identity, but the text is spelled out here and again in kLocked, so a change
// to one must be made to both.
const base::Error& ErrLocked() { return base::Sentinel<ErrLocked>("Tolv 已锁定，请重新解锁后操作"); }

// c_ is declared before store_, so it already holds the moved core when the store's folder is
// built from it; the parameter core must not be read after the move.
Area::Area(Core core)
    : c_(std::move(core)),
      store_(std::make_unique<Store>(c_.config_dir + "/" + std::string(kRecordFolder), c_.now)) {
  if (!c_.now) c_.now = [] { return std::chrono::system_clock::now(); };
  if (!c_.codex_window) c_.codex_window = [dir = c_.config_dir] { return CodexWindow(dir); };
}

Area::~Area() {
  // Both calls run in the destructor's body, while c_ and store_ still exist for the tasks that
  // use them.
  StopAll();
  // Ends the start-up tasks and delegates too, and joins every task.
  tasks_.Close();
}

// ---- Rename and pin ------------------------------------------------------------------

base::Result<View> Area::UpdateSessionMetadata(const std::string& id,
                                               const std::optional<std::string>& title,
                                               std::optional<bool> pinned,
                                               const base::Context* ctx) {
  // Tried, not waited for: a rename during another operation returns kBusy at once, whereas
  // SetSessionArchived waits for the same lock.
  std::unique_lock op(*c_.op, std::try_to_lock);
  if (!op.owns_lock()) return base::Fail(std::string(kBusy));
  if (!title && !pinned) return base::Fail(std::string("请选择要修改的会话信息"));
  std::string trimmed;
  if (title) {
    trimmed = std::string(base::TrimSpace(*title));
    // The limit counts characters after trimming, not bytes: 100 Chinese characters (300 bytes in
    // UTF-8) pass, while a title of spaces is refused, so a custom title cannot be cleared here.
    if (trimmed.empty() || !base::ValidUTF8(trimmed) || base::RuneCount(trimmed) > 100)
      return base::Fail(std::string("会话名称需要 1 至 100 个字符"));
  }
  std::lock_guard conversation(conversation_mu);
  // The account's lock is held from the check until the record is written.
  std::unique_lock<std::mutex> account;
  // Without a context there is no account check and no account lock.
  if (ctx) {
    account = HoldAccount();
    if (!c_.authorized(*ctx)) return base::Fail(ErrLocked());
  }
  std::lock_guard lock(store_->mu);
  auto rec = store_->RecordLocked(id);
  if (!rec) return base::Fail(rec.error());
  Record& r = **rec;
  if (r.deleted) return base::Fail(ErrRecordNotFound());
  // r refers to the store's own record, so this copy is what undoes the edit when the write fails.
  const Record copy = r;
  if (title) r.custom_title = trimmed;
  if (pinned) r.pinned = *pinned;
  r.metadata_set = true;
  Changed(r, store_->Now());
  if (base::Error err = store_->WriteLocked(r)) {
    r = copy;
    return base::Fail(err);
  }
  store_->PutCatalogLocked(r);
  return Snapshot(r);
}

// ---- Archive and restore -----------------------------------------------------------------

base::Error Area::SetSessionArchived(const std::string& id, bool archived,
                                     const base::Context* ctx) {
  if (ctx && ctx->done()) return ctx->err();
  std::lock_guard op(*c_.op);
  // Checked again because the request may have ended while this call waited for op.
  if (ctx && ctx->done()) return ctx->err();
  std::lock_guard conversation(conversation_mu);
  // The account's lock is held from the check until the record is written.
  std::unique_lock<std::mutex> account;
  if (ctx) {
    account = HoldAccount();
    if (!c_.authorized(*ctx)) return ErrLocked();
  }
  std::shared_ptr<base::Signal> wait;
  std::string terminal_id;
  {
    std::lock_guard lock(store_->mu);
    auto rec = store_->RecordLocked(id);
    if (!rec) return rec.error();
    Record& r = **rec;
    if (r.deleted) return ErrRecordNotFound();
    // A started purge may already have been carried out for some executions in the guest, so the
    // record cannot come back; it can only be purged again.
    if (!archived && r.deleting) return base::Error::New("永久删除尚未完成，请先重试删除");
    const Record copy = r;
    r.archived = archived;
    if (archived) r.paused = false;
    Changed(r, store_->Now());
    if (base::Error err = store_->WriteLocked(r)) {
      r = copy;
      return err;
    }
    store_->PutCatalogLocked(r);
    if (archived) {
      auto it = store_->active.find(id);
      // The turn is cancelled under the store's lock but awaited after it is released, so a turn
      // that needs that lock can still finish. The copied pointer keeps the signal alive even if
      // the active entry goes.
      if (it != store_->active.end() && it->second->cancel) {
        it->second->cancel();
        wait = it->second->done;
      }
    }
    terminal_id = r.terminal_id;
  }
  // Other account work need not wait for the terminal's removal or the turn's end; op and
  // conversation_mu stay held until the return. The lock is unowned when there was no context or
  // no hold_account.
  if (account.owns_lock()) account.unlock();
  if (archived && !terminal_id.empty()) {
    // The stored terminal id may be out of date: if the terminal now carries another conversation,
    // or none, it is left open.
    std::optional<std::string> carried = c_.terminal_conversation(terminal_id);
    if (carried && *carried == id) c_.remove_terminal(terminal_id);
  }
  if (wait) wait->wait();
  return {};
}

// ---- Purge ---------------------------------------------------------------------------------

base::Error Area::PurgeSession(const base::Context& ctx, const std::string& id) {
  std::unique_lock op(*c_.op, std::try_to_lock);
  if (!op.owns_lock()) return base::Error::New(std::string(kBusy));
  std::lock_guard conversation(conversation_mu);
  {
    // Held for the check alone, so the account's lock is free during the guest calls below.
    std::unique_lock<std::mutex> account = HoldAccount();
    if (!c_.authorized(ctx)) return ErrLocked();
  }
  Record r;
  {
    std::lock_guard lock(store_->mu);
    auto rec = store_->RecordLocked(id);
    if (!rec) return rec.error();
    r = **rec;
  }
  if (auto ok = c_.project_workspace(r.workspace); !ok) return ok.error();
  // Purging a finished purge again succeeds without asking the guest.
  if (r.deleted && r.purged) return {};
  if (!r.archived) return base::Error::New("请先归档会话，再从已归档会话中永久删除");
  if (c_.channel_available && !c_.channel_available())
    return base::Error::New("电脑未能准备会话通道，聊天记录已保留。");
  {
    std::lock_guard lock(store_->mu);
    auto rec = store_->RecordLocked(id);
    if (!rec) return rec.error();
    Record& live = **rec;
    const Record copy = live;
    // Written before the first guest call, so a purge that stops halfway leaves a record that
    // cannot be restored but, being still archived, can be purged again.
    live.deleting = true;
    Changed(live, store_->Now());
    if (base::Error err = store_->WriteLocked(live)) {
      live = copy;
      return err;
    }
    store_->PutCatalogLocked(live);
    r = live;
  }
  std::vector<Execution> executions = r.executions;
  // The current execution goes last: a record with two earlier executions makes three guest calls.
  // A failure at any of them returns at once, and a retry starts again from the first.
  executions.push_back({r.cli_id, r.account, r.guest_config});
  const std::string guest_workspace = c_.guest_path(r.workspace);
  for (const Execution& e : executions) {
    json::Value request = json::Value::object();
    request["cli_id"] = e.cli_id;
    request["config"] = e.config;
    request["account"] = e.account.GuestID;
    request["workspace"] = guest_workspace;
    // Earlier executions are always expected to have history; the current one only if the record's
    // resume flag is set.
    request["expect_history"] = e.cli_id == r.cli_id ? r.resume : true;
    json::Value reply;
    if (base::Error err = RunCLIChannel(ctx, "purge", request, reply)) return err;
    // Only a boolean true counts as success; a missing "ok" or a number such as 1 is a failure,
    // reported with the guest's own text if it sent one.
    const bool ok = reply.is_object() && reply.contains("ok") && reply["ok"].is_boolean() &&
                    reply["ok"].get<bool>();
    if (!ok) {
      std::string text = "电脑未能读取会话状态，聊天记录已保留。";
      if (reply.is_object() && reply.contains("error") && reply["error"].is_string() &&
          !reply["error"].get<std::string>().empty())
        text = reply["error"].get<std::string>();
      return base::Error::New(text);
    }
  }
  std::lock_guard lock(store_->mu);
  auto rec = store_->RecordLocked(id);
  if (!rec) return rec.error();
  // Works on a copy, so a failed tombstone write leaves the live record marked as deleting, ready
  // for a retry.
  Record done = **rec;
  Changed(done, store_->Now());
  if (base::Error err = store_->WriteTombstoneLocked(TombstoneOf(done))) return err;
  store_->active.erase(id);
  if (store_->catalog) store_->catalog->erase(id);
  return {};
}

// ---- Terminal summaries ----------------------------------------------------------------------

std::vector<json::Value> Area::TerminalSummaries() {
  // Fetched before the store's lock is taken. Summaries without a usable record are returned
  // unchanged.
  std::vector<json::Value> list = c_.terminal_summaries();
  std::lock_guard lock(store_->mu);
  for (json::Value& s : list) {
    if (!s.is_object() || !s.contains("cli_session_id") || !s["cli_session_id"].is_string())
      continue;
    const std::string id = s["cli_session_id"].get<std::string>();
    if (id.empty()) continue;
    auto rec = store_->RecordLocked(id);
    if (!rec || (*rec)->deleted) continue;
    const Record& r = **rec;
    s["custom_title"] = r.custom_title;
    s["pinned"] = r.pinned;
    s["metadata_set"] = r.metadata_set;
    s["title"] = Snapshot(r).title;
  }
  return list;
}

std::string Area::ConnectionOf(const std::string& id) {
  std::lock_guard lock(store_->mu);
  auto rec = store_->RecordLocked(id);
  if (!rec || (*rec)->deleted) return {};
  return (*rec)->connection;
}

// ---- The guest channel -------------------------------------------------------------------------

base::Error Area::RunCLIChannel(const base::Context& ctx, const std::string& action,
                                const json::Value& request, json::Value& reply) {
  std::optional<base::Context> epoch = c_.access();
  if (!epoch) return ErrLocked();
  auto [call, cancel] = base::WithCancel(ctx);
  // Locking the workbench during a call cancels it, including an installation in progress.
  std::function<bool()> unwatch = base::AfterFunc(*epoch, cancel);
  // The end step: the watch on the account goes, then the call's context.
  base::ScopeExit end([&] {
    unwatch();
    cancel();
  });
  auto input = json::Write(request);
  if (!input) return input.error();
  // At most two attempts: exit status 75 on the first installs the channel programs and tries
  // again, while a second 75 falls through to the general failure. Each attempt has its own time
  // limit, which does not cover the installation.
  for (int attempt = 0;; ++attempt) {
    auto [one, stop] = base::WithTimeout(call, c_.channel_attempt);
    ChannelAttempt a = c_.channel(one, action, *input);
    const bool timed_out = base::Is(one.err(), base::ErrDeadlineExceeded());
    stop();
    if (!a.error && a.exit_code == 75 && attempt == 0) {
      if (base::Error err = c_.install_channel(call)) return err;
      continue;
    }
    if (!a.error && a.exit_code == 76)
      return base::Error::New("Claude Code 正在安装或更新，请等待完成后重试");
    if (!a.error && a.exit_code == 0) {
      // Exit status 0 is not enough: output such as [] parses but is no object, so it is logged as
      // "other" with exit 0 and reply stays untouched.
      auto parsed = json::Parse(base::TrimSpace(a.out));
      if (parsed && parsed->is_object()) {
        reply = std::move(*parsed);
        return {};
      }
    }
    // A timeout takes precedence over a connection failure, in the log and in the text returned.
    const char* failure = timed_out ? "timeout" : a.ssh_failed ? "ssh" : "other";
    base::log::Warn("cli channel call failed",
                    {{"source", "cli-channel"},
                     {"action", action},
                     {"failure", failure},
                     {"exit", std::to_string(a.exit_code)},
                     {"error", a.error ? a.error.message() : ""}});
    if (timed_out) return base::Error::New("电脑读取运行环境超时，暂时无法获取会话状态。");
    if (a.ssh_failed) return base::Error::New("电脑暂时无法连接运行环境，聊天记录已保留。");
    return base::Error::New("电脑未能读取会话状态，聊天记录已保留。");
  }
}

}  // namespace tolv::agents::conversations
