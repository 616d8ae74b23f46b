#include "internal/agents/conversations/handover.h"

#include <algorithm>
#include <mutex>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/log.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::agents::conversations {

namespace {

constexpr std::string_view kNotReady = "环境尚未就绪或正在重启";
constexpr std::string_view kNotSwitchable = "此会话不能进行账号接续";
constexpr std::string_view kPending = "已有账号交接待恢复，请重试原操作";
constexpr std::string_view kSourceChanged = "会话账号已变化，请刷新后确认";
constexpr std::string_view kManual = "当前会话需要手动确认切换";
constexpr std::string_view kHeadroom = "尚未确认订阅额度耗尽，保留原账号";
constexpr std::string_view kNoTarget = "目标账号不可用，请将允许接续的账号设置为同一分组并检查额度";
constexpr std::string_view kTargetLogin = "无法确认目标账号登录，请先检查账号状态";
constexpr std::string_view kSourceLogin = "原账号身份已改变，请先检查原会话登录";
constexpr std::string_view kPaused = "Claude 已暂停，原会话仍占用此账号，请先继续对话";
constexpr std::string_view kTargetChanged = "目标账号或接续分组已变化，请取消本次交接后重新选择";
constexpr std::string_view kTargetLoginChanged = "目标账号登录已变化，请取消交接后检查账号";
constexpr std::string_view kNoConfig = "原会话历史位置未就绪，请刷新会话列表后重试";
constexpr std::string_view kNoTranscript = "原会话历史未确认，未启动目标账号";
constexpr std::string_view kTargetIdentity = "目标账号身份无法确认，保留待恢复历史";
constexpr std::string_view kTakenOver = "目标账号已接管历史，请在当前会话继续";
constexpr std::string_view kNotStarted = "目标账号未建立会话，请重试交接";
constexpr std::string_view kSwitchChannelFailed = "电脑未能读取会话状态，聊天记录已保留。";

base::Error SwitchError(std::string_view text) { return base::Error::New(text); }

bool ReplyFlag(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}
std::string ReplyText(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The members of the guest's conversation view that the record takes over.
struct ViewReply {
  std::optional<std::string> title;
  std::optional<std::string> guest_config;
  std::optional<std::string> connection;
  std::optional<std::string> guest_workspace;
  std::optional<std::string> account_failure;
  std::optional<bool> terminal_running;
  std::optional<bool> paused;
  std::optional<bool> active;
  std::optional<std::vector<Turn>> turns;
};
constexpr auto JsonFields(const ViewReply*) {
  using V = ViewReply;
  return json::Fields(
      json::Field("title", &V::title), json::Field("guest_config", &V::guest_config),
      json::Field("connection", &V::connection),
      json::Field("guest_workspace", &V::guest_workspace),
      json::Field("account_failure", &V::account_failure),
      json::Field("terminal_running", &V::terminal_running), json::Field("paused", &V::paused),
      json::Field("active", &V::active), json::Field("turns", &V::turns));
}

template <class T>
void TakeMember(T& member, const std::optional<T>& value) {
  if (value) member = *value;
}

struct SwitchOption {
  std::string id;
  std::string label;
};
constexpr auto JsonFields(const SwitchOption*) {
  return json::Fields(json::Field("id", &SwitchOption::id),
                      json::Field("label", &SwitchOption::label));
}

// The reply of every action of the route.
struct AccountReply {
  View session;
  std::string source_id;
  std::string switch_policy;
  std::vector<SwitchOption> candidates;
  bool supported = false;
  bool unopened = false;
};
constexpr auto JsonFields(const AccountReply*) {
  using R = AccountReply;
  return json::Fields(
      json::Field("session", &R::session), json::Field("source_id", &R::source_id),
      json::Field("switch_policy", &R::switch_policy), json::Field("candidates", &R::candidates),
      json::Field("supported", &R::supported), json::Field("unopened", &R::unopened));
}

const SwitchTarget* FindSwitchTarget(const HandoverRegistry& reg, std::string_view id) {
  for (const SwitchTarget& t : reg.candidates)
    if (t.id == id) return &t;
  return nullptr;
}

// Writes next as the stored record's new state (marked changed), with the
// store's lock held; the stored record stays as it was on a failure.
base::Error WriteChangedLocked(Store& store, Record& stored, Record& next) {
  Changed(next, store.Now());
  if (base::Error err = store.WriteLocked(next)) return err;
  stored = next;
  store.PutCatalogLocked(next);
  return {};
}

bool UnfinishedSwitch(const Record& r) {
  return r.account_switch && r.account_switch->phase != "completed";
}

}  // namespace

bool ValidSwitchPolicy(std::string_view policy) {
  return policy == "ask" || policy == "allow" || policy == "wait";
}

bool CanSwitchRecord(const Record& r) {
  if (r.archived || r.deleted || !r.terminal || r.account.ID.empty()) return false;
  if (r.launcher == "claude") return true;
  return r.launcher.empty() && (!r.guest_config.empty() || r.account_switch.has_value());
}

Handover::Handover(std::shared_ptr<Area> area, HandoverCore core)
    : area_(std::move(area)), core_(std::move(core)) {
  if (!core_.now) core_.now = [] { return std::chrono::system_clock::now(); };
}

Handover::~Handover() { tasks_.Close(); }

std::string Handover::NewUUID() const {
  if (core_.new_uuid) return core_.new_uuid();
  auto id = platform::RandomUUID();
  return id ? *id : std::string();
}

base::Result<Record> Handover::Read(const std::string& id) {
  Store& store = area_->store();
  std::lock_guard lock(store.mu);
  auto rec = store.RecordLocked(id);
  if (!rec) return base::Fail(rec.error());
  return **rec;
}

base::Error Handover::Save(Record& r) {
  Store& store = area_->store();
  std::lock_guard lock(store.mu);
  auto rec = store.RecordLocked(r.id);
  if (!rec) return rec.error();
  Record& stored = **rec;
  r.custom_title = stored.custom_title;
  r.pinned = stored.pinned;
  r.deleted = stored.deleted;
  r.archived = stored.archived;
  r.switch_policy = stored.switch_policy;
  r.revision = stored.revision;
  return WriteChangedLocked(store, stored, r);
}

base::Error Handover::Fail(Record& r, base::Error err) {
  if (r.account_switch) {
    r.account_switch->error = err.message();
    if (base::Error save = Save(r))
      base::log::Warn("hand-over error not saved", {{"error", save.message()}});
  }
  return err;
}

base::Error Handover::Switch(const base::Context& ctx, const std::string& id, bool automatic,
                             const SwitchInput& in) {
  const Core& c = area_->core();
  std::unique_lock op(*c.op, std::try_to_lock);
  if (!op.owns_lock()) return SwitchError(kBusy);
  std::lock_guard conversation(area_->conversation_mu);
  if (!c.authorized(ctx)) return SwitchError(kLocked);
  if (!core_.ready() || c.claude_command() != "claude") return SwitchError(kNotReady);
  return SwitchLocked(ctx, id, automatic, in);
}

base::Error Handover::SwitchLocked(const base::Context& ctx, const std::string& id, bool automatic,
                                   const SwitchInput& in) {
  const Core& c = area_->core();
  auto loaded = Read(id);
  if (!loaded) return loaded.error();
  Record r = std::move(*loaded);
  auto reg = core_.load(r.account);
  if (!reg) return reg.error();
  if (!CanSwitchRecord(r)) return SwitchError(kNotSwitchable);
  const bool same = r.account_switch && r.account_switch->id == in.request_id;
  if (same && r.account_switch->phase == "completed") return {};
  if (r.account_switch && !same && r.account_switch->phase != "completed")
    return SwitchError(kPending);
  if (in.source_id != r.cli_id && !(same && r.account_switch->source.cli_id == in.source_id))
    return SwitchError(kSourceChanged);

  if (!same) {
    if (automatic) {
      const std::string policy = r.switch_policy.empty() ? reg->default_policy : r.switch_policy;
      if (policy != "allow" || r.account_failure != "rate_limit" || !reg->found)
        return SwitchError(kManual);
      if (!reg->exhausted) return SwitchError(kHeadroom);
    }
    const SwitchTarget* target = FindSwitchTarget(*reg, in.target);
    if (!target) return SwitchError(kNoTarget);
    auto login = core_.probe_login(ctx, target->guest_id);
    if (!login || *login != target->subject) return SwitchError(kTargetLogin);
    if (!r.connection.empty()) {
      auto source = core_.probe_code_login(ctx, r.account.GuestID, r.account.ID);
      if (!source || *source != r.account.Subject) return SwitchError(kSourceLogin);
    }
    if (!r.guest_config.empty()) {
      json::Value reply;
      json::Value request = {{"cli_id", r.cli_id}, {"config", r.guest_config}};
      if (base::Error err = area_->RunCLIChannel(ctx, "active", request, reply)) return err;
      if (ReplyFlag(reply, "paused")) return SwitchError(kPaused);
    }
    AccountSwitch s;
    s.id = in.request_id;
    s.phase = "preparing";
    s.source = Execution{r.cli_id, r.account, r.guest_config};
    s.target = AccountSelection{target->id, target->guest_id, target->subject};
    s.target_cli_id = NewUUID();
    if (s.target_cli_id.empty()) return SwitchError(kSwitchChannelFailed);
    s.target_label = target->label;
    s.connection = r.connection;
    s.continue_task = in.continue_task;
    r.account_switch = s;
    if (base::Error err = Save(r)) return err;
  }

  AccountSwitch& s = *r.account_switch;
  if (s.phase == "preparing") {
    const SwitchTarget* target = FindSwitchTarget(*reg, s.target.ID);
    if (!target || target->guest_id != s.target.GuestID || target->subject != s.target.Subject)
      return Fail(r, SwitchError(kTargetChanged));
    auto login = core_.probe_login(ctx, s.target.GuestID);
    if (!login || *login != s.target.Subject) return Fail(r, SwitchError(kTargetLoginChanged));
    if (s.source.config.empty()) return Fail(r, SwitchError(kNoConfig));
    json::Value request = {{"cli_id", s.source.cli_id},        {"config", s.source.config},
                           {"connection", s.connection},       {"workspace", r.guest_workspace},
                           {"target_cli_id", s.target_cli_id}, {"switch_id", s.id}};
    json::Value reply;
    if (base::Error err = area_->RunCLIChannel(ctx, "account-switch", request, reply))
      return Fail(r, err);
    if (std::string refused = ReplyText(reply, "error"); !refused.empty())
      return Fail(r, SwitchError(refused));
    const std::string transcript = ReplyText(reply, "transcript");
    if (transcript.empty() || transcript[0] != '/') return Fail(r, SwitchError(kNoTranscript));
    // The source session is frozen: its terminal goes, the record takes the
    // target.
    if (!r.terminal_id.empty()) {
      std::optional<std::string> carried = c.terminal_conversation(r.terminal_id);
      if (carried && *carried == id) c.remove_terminal(r.terminal_id);
    }
    r.executions.push_back(s.source);
    r.cli_id = s.target_cli_id;
    r.account = s.target;
    r.account_label = s.target_label;
    r.account_notice.clear();
    r.launcher = "claude";
    r.guest_config.clear();
    r.connection.clear();
    r.terminal_id.clear();
    r.resume = false;
    r.terminal_running = false;
    r.active = false;
    r.paused = false;
    r.resume_transcript = transcript;
    r.account_failure.clear();
    s.phase = "prepared";
    s.error.clear();
    if (base::Error err = Save(r)) return err;
  }

  if (s.phase == "prepared") {
    json::Value request = {
        {"cli_id", r.cli_id}, {"config", r.guest_config}, {"account", r.account.GuestID}};
    json::Value reply;
    if (base::Error err = area_->RunCLIChannel(ctx, "active", request, reply)) return Fail(r, err);
    if (ReplyFlag(reply, "running")) {
      s.phase = "starting";
      return Save(r);
    }
    auto login = core_.probe_code_login(ctx, r.account.GuestID, r.account.ID);
    if (!login || *login != r.account.Subject) return Fail(r, SwitchError(kTargetIdentity));
    auto opened = area_->OpenInTerminalLocked(ctx, id);
    if (!opened) return Fail(r, opened.error());
    // The terminal's start wrote the record, and its tasks may write it
    // again at any moment (its end, for one): the phase moves on in the
    // same hold of the store's lock as the read, so nothing they wrote is
    // lost.
    Store& store = area_->store();
    std::lock_guard lock(store.mu);
    auto rec = store.RecordLocked(id);
    if (!rec) return rec.error();
    Record fresh = **rec;
    if (!fresh.account_switch) return {};
    fresh.account_switch->phase = "starting";
    return WriteChangedLocked(store, **rec, fresh);
  }
  return {};
}

base::Error Handover::Cancel(const base::Context& ctx, const std::string& id,
                             const std::string& switch_id) {
  const Core& c = area_->core();
  std::unique_lock op(*c.op, std::try_to_lock);
  if (!op.owns_lock()) return SwitchError(kBusy);
  std::lock_guard conversation(area_->conversation_mu);
  if (!c.authorized(ctx)) return SwitchError(kLocked);
  auto loaded = Read(id);
  if (!loaded) return loaded.error();
  Record r = std::move(*loaded);
  if (!r.account_switch) return {};
  const AccountSwitch& s = *r.account_switch;
  if (s.id != switch_id || s.phase != "preparing") return SwitchError(kTakenOver);
  json::Value request = {
      {"cli_id", s.source.cli_id}, {"connection", s.connection}, {"switch_id", s.id}};
  json::Value reply;
  if (base::Error err = area_->RunCLIChannel(ctx, "account-switch-cancel", request, reply))
    return err;
  if (!ReplyFlag(reply, "ok")) {
    const std::string refused = ReplyText(reply, "error");
    return SwitchError(refused.empty() ? kSwitchChannelFailed : std::string_view(refused));
  }
  r.account_switch.reset();
  return Save(r);
}

base::Error Handover::ReadTerminalConversation(const base::Context& ctx, const std::string& id,
                                               View* view, CodeLoginObservation* login) {
  const Core& c = area_->core();
  std::lock_guard conversation(area_->conversation_mu);
  auto loaded = Read(id);
  if (!loaded) return loaded.error();
  const Record& r = *loaded;
  json::Value request = {{"cli_id", r.cli_id},
                         {"config", r.guest_config},
                         {"connection", r.connection},
                         {"account", r.account.GuestID}};
  const bool observed = login != nullptr && r.launcher == "claude";
  if (observed) request["login_stamp"] = login->stamp;
  json::Value reply;
  base::Error err = area_->RunCLIChannel(ctx, "view", request, reply);
  if (!err && observed) {
    const std::string stamp = ReplyText(reply, "login_stamp");
    if (!stamp.empty()) login->stamp = stamp;
    login->hint = ReplyFlag(reply, "login_changed");
  }
  ViewReply merged;
  if (!err) {
    auto text = json::Write(reply);
    if (!text || json::DecodeLenient(*text, merged)) merged = ViewReply{};
  }
  Store& store = area_->store();
  std::lock_guard lock(store.mu);
  auto rec = store.RecordLocked(id);
  if (!rec) return err ? err : rec.error();
  Record& live = **rec;
  if (!err && !live.deleted) {
    Record next = live;
    TakeMember(next.title, merged.title);
    TakeMember(next.guest_config, merged.guest_config);
    TakeMember(next.connection, merged.connection);
    TakeMember(next.guest_workspace, merged.guest_workspace);
    TakeMember(next.account_failure, merged.account_failure);
    TakeMember(next.terminal_running, merged.terminal_running);
    TakeMember(next.paused, merged.paused);
    TakeMember(next.active, merged.active);
    TakeMember(next.turns, merged.turns);
    // A started hand-over whose target session the guest reports.
    if (next.account_switch && next.account_switch->phase == "starting" &&
        ReplyText(reply, "cli_id") == next.account_switch->target_cli_id) {
      AccountSwitch& s = *next.account_switch;
      const bool running = ReplyFlag(reply, "running");
      if ((ReplyFlag(reply, "channel_ready") && !ReplyFlag(reply, "resume_pending")) ||
          (ReplyFlag(reply, "history") && !running)) {
        s.phase = "completed";
        s.error.clear();
        if (ReplyFlag(reply, "native_history")) next.resume_transcript.clear();
      } else if (!running) {
        std::optional<std::string> carried;
        if (!next.terminal_id.empty()) carried = c.terminal_conversation(next.terminal_id);
        if (!carried || *carried != id) {
          s.phase = "prepared";
          s.error = std::string(kNotStarted);
        }
      }
    }
    // The terminal that runs the conversation follows the guest's pause.
    if (!next.terminal_id.empty() && c.pause_terminal)
      c.pause_terminal(next.terminal_id, id, next.paused);
    if (next != live) {
      if (base::Error write = WriteChangedLocked(store, live, next))
        base::log::Warn("conversation view not saved", {{"error", write.message()}});
    }
  }
  if (view) *view = Snapshot(live);
  return err;
}

void Handover::Route(web::ResponseWriter& w, web::Request& r) {
  const std::string id = r.PathValue("id");
  std::optional<View> found = area_->AuthorizedRecord(w, id);
  if (!found) return;
  SwitchInput in;
  if (!webjson::ReadJSON(w, r, in)) return;
  const Core& c = area_->core();
  // "policy" holds op until its reply is written.
  std::unique_lock<std::mutex> op;
  if (in.action == "switch") {
    if (!in.confirm || !IsRecordID(in.request_id) || !IsCLIUUID(in.source_id))
      return web::Error(w, "请确认本次账号接续并提供当前会话标识", 400);
    if (base::Error err = Switch(r.ctx, id, false, in)) return web::Error(w, err.message(), 409);
  } else if (in.action == "cancel") {
    if (base::Error err = Cancel(r.ctx, id, in.request_id))
      return web::Error(w, err.message(), 409);
  } else if (in.action == "policy") {
    if (!ValidSwitchPolicy(in.policy)) return web::Error(w, "切换授权无效", 400);
    op = std::unique_lock(*c.op, std::try_to_lock);
    if (!op.owns_lock()) return web::Error(w, std::string(kBusy), 409);
    if (!c.authorized(r.ctx)) return web::Error(w, std::string(kLocked), 423);
    base::Error err;
    {
      Store& store = area_->store();
      std::lock_guard lock(store.mu);
      auto rec = store.RecordLocked(id);
      if (!rec) {
        err = rec.error();
      } else if (UnfinishedSwitch(**rec)) {
        err = SwitchError("账号交接中，请等待完成后修改授权");
      } else {
        Record next = **rec;
        next.switch_policy = in.policy;
        err = WriteChangedLocked(store, **rec, next);
      }
    }
    if (err) return webjson::RequestError(w, err);
  } else if (in.action != "inspect") {
    return web::Error(w, "未知账号操作", 400);
  }
  if (found->terminal) {
    base::Error err = ReadTerminalConversation(r.ctx, id, nullptr);
    if (err && in.action != "inspect") return web::Error(w, err.message(), 503);
  }
  auto record = Read(id);
  if (!record) return webjson::RequestError(w, record.error());
  auto reg = core_.load(record->account);
  if (!reg) return webjson::RequestError(w, reg.error());
  AccountReply reply;
  reply.session = Snapshot(*record);
  if (reg->found) reply.session.account_label = reg->label;
  reply.source_id = record->cli_id;
  reply.switch_policy = record->switch_policy.empty() ? reg->default_policy : record->switch_policy;
  for (const SwitchTarget& t : reg->candidates) reply.candidates.push_back({t.id, t.label});
  reply.supported = CanSwitchRecord(*record);
  reply.unopened = record->connection.empty() && record->launcher.empty();
  webjson::JSONReply(w, reply);
}

// ---- The monitor -------------------------------------------------------------------------

bool Handover::ObserveCodeLogin(const base::Context& ctx, const std::string& id,
                                CodeLoginObservation& login) {
  if (login.hint) login.pending = true;
  if (!login.pending) return false;
  const auto now = Now();
  if (login.last_read != std::chrono::system_clock::time_point{} &&
      now - login.last_read < core_.login_read_every)
    return false;
  login.last_read = now;
  auto loaded = Read(id);
  if (!loaded) return false;
  const AccountSelection before = loaded->account;
  // The session logs in under its account's login profile, or the
  // guest's default login without an account.
  auto subject = before.ID.empty()
                     ? core_.probe_login(ctx, "default")
                     : core_.probe_code_login(ctx, before.GuestID.empty() ? "default" : before.GuestID,
                                              before.ID);
  // A reading that fails is tried again later.
  if (!subject) return false;
  login.pending = false;
  if (*subject == before.Subject) return false;
  std::lock_guard conversation(area_->conversation_mu);
  Store& store = area_->store();
  std::lock_guard lock(store.mu);
  auto rec = store.RecordLocked(id);
  // A hand-over that rebound the record meanwhile decides instead.
  if (!rec || (*rec)->deleted || (*rec)->account != before || UnfinishedSwitch(**rec)) return false;
  Record next = **rec;
  next.account.Subject = *subject;
  next.account_failure.clear();
  next.account_notice = std::string(kLoginChanged);
  if (base::Error err = WriteChangedLocked(store, **rec, next)) {
    base::log::Warn("conversation login change not saved", {{"error", err.message()}});
    return false;
  }
  return true;
}

void Handover::Tick(const base::Context& ctx, const std::string& id,
                    std::chrono::system_clock::time_point& last_refresh,
                    CodeLoginObservation* login) {
  if (login) login->hint = false;
  if (ReadTerminalConversation(ctx, id, nullptr, login)) return;
  if (login && ObserveCodeLogin(ctx, id, *login)) return;
  auto loaded = Read(id);
  if (!loaded) return;
  const Record& r = *loaded;
  if (r.deleted || r.paused || r.account_failure != "rate_limit" || r.switch_policy != "allow" ||
      UnfinishedSwitch(r))
    return;
  auto reg = core_.load(r.account);
  if (!reg || reg->candidates.empty()) return;
  const auto now = Now();
  if (last_refresh == std::chrono::system_clock::time_point{} ||
      now - last_refresh >= core_.refresh_every) {
    last_refresh = now;
    core_.refresh_usage(ctx, r.account.ID);
  }
  std::vector<std::string> ids;
  for (const SwitchTarget& t : reg->candidates) ids.push_back(t.id);
  const std::string picked = core_.pick(ids);
  if (picked.empty()) return;
  SwitchInput in;
  in.target = picked;
  in.request_id = NewUUID();
  in.source_id = r.cli_id;
  in.continue_task = true;
  if (in.request_id.empty()) return;
  (void)Switch(ctx, id, true, in);
}

void Handover::Monitor(std::shared_ptr<StartupTerminal> terminal, const std::string& id) {
  const Core& c = area_->core();
  auto activity = c.begin_activity(c.lifetime());
  if (!activity) return;
  base::Error err = tasks_.Go([this, terminal, id, a = *activity]() mutable {
    auto [ctx, cancel] = base::WithCancel(a.ctx);
    std::function<bool()> unlink = base::AfterFunc(tasks_.context(), cancel);
    base::ScopeExit end([&] {
      unlink();
      cancel();
      a.end();
    });
    std::chrono::system_clock::time_point last_refresh{};
    CodeLoginObservation login;
    auto next = Now() + core_.monitor_tick;
    while (!ctx.wait_for(core_.monitor_poll)) {
      if (terminal->ended()) return;
      if (Now() < next) continue;
      next = Now() + core_.monitor_tick;
      std::optional<base::Context> epoch = area_->core().access();
      if (!epoch) continue;
      auto [tick, stop] = base::WithCancel(core_.with_epoch(ctx, *epoch));
      std::function<bool()> unwatch = base::AfterFunc(*epoch, stop);
      Tick(tick, id, last_refresh, &login);
      unwatch();
      stop();
    }
  });
  if (err) activity->end();
}

}  // namespace tolv::agents::conversations
