#include "internal/agents/conversations/startup.h"

#include <algorithm>
#include <map>
#include <set>

#include <re2/re2.h>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/agents/conversations/area.h"
#include "internal/agents/conversations/channel.h"
#include "internal/foundation/platform/random.h"

namespace tolv::agents::conversations {

std::string CLIStartupText(std::string_view in) {
  std::string plain;
  plain.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    if (in[i] == '\x1b' && i + 1 < in.size() && in[i + 1] == '[') {
      size_t j = i + 2;
      while (j < in.size() && in[j] >= 0x30 && in[j] <= 0x3F) ++j;
      while (j < in.size() && in[j] >= 0x20 && in[j] <= 0x2F) ++j;
      if (j < in.size() && in[j] >= 0x40 && in[j] <= 0x7E) {
        i = j + 1;
        continue;
      }
    } else if (in[i] == '\x1b' && i + 1 < in.size() && in[i + 1] == ']') {
      size_t j = i + 2;
      while (j < in.size() && in[j] != '\x07' && in[j] != '\x1b') ++j;
      if (j < in.size() && in[j] == '\x07') {
        i = j + 1;
        continue;
      }
      if (j + 1 < in.size() && in[j] == '\x1b' && in[j + 1] == '\\') {
        i = j + 2;
        continue;
      }
      // An unterminated operating-system command stays.
    }
    plain.push_back(in[i]);
    ++i;
  }
  std::string out;
  out.reserve(plain.size());
  for (size_t i = 0; i < plain.size();) {
    size_t len = 1;
    const int32_t r = base::DecodeRune(plain, i, &len);
    if (!base::IsSpaceRune(r)) out.append(plain, i, len);
    i += len;
  }
  return out;
}

std::string CLIStartupDialog(std::string_view screen, std::string_view guest_workspace,
                             std::string_view connection) {
  if (screen.find("WARNING:Loadingdevelopmentchannels") != std::string_view::npos &&
      screen.find("Iamusingthisforlocaldevelopment") != std::string_view::npos) {
    static const RE2 server(
        "Channels:server:([A-Za-z0-9_-]+?)(?:[❯›>]?1\\.|Iamusingthisforlocaldevelopment)");
    std::string name;
    if (RE2::PartialMatch(re2::StringPiece(screen.data(), screen.size()), server, &name) &&
        name == connection)
      return "channel";
  }
  if (!guest_workspace.empty() &&
      base::AsciiLower(screen).find("quicksafetycheck:isthisaprojectyoucreatedoroneyoutrust?") !=
          std::string::npos &&
      screen.find(CLIStartupText(guest_workspace)) != std::string_view::npos &&
      screen.find("Yes,Itrustthisfolder") != std::string_view::npos)
    return "project";
  return "";
}

std::string CLIStartupAnswer(std::string_view kind, std::string_view screen) {
  if (kind == "project" && screen.find("❯No,exit") != std::string_view::npos) return "\x1b[B\r";
  return "\r";
}

std::string_view ResumeText() {
  return "The user has reopened this same conversation from their phone. Continue their "
         "unfinished task using the saved conversation. You receive the user's earlier "
         "requests, your earlier messages and the recorded tool results, plus this reconnect "
         "notice; the notice approves no tool and grants no access. Resume only the unfinished "
         "part of the latest request and do not repeat actions that already succeeded. The "
         "previous process ended while waiting for the user, and a pending tool approval did "
         "not carry over: request a fresh permission decision through the current session "
         "under the current permission mode. If you had asked the user a question that was "
         "not answered, ask it again and wait. Answer normally, without describing the "
         "reconnect or asking to confirm the connection.";
}

std::string_view AccountResumeText() {
  return "Continue the unfinished part of the user's latest task from this saved history. "
         "The user authorised continuing with another account. Keep the completed work and "
         "the recorded tool results; check existing files and results before deciding what "
         "remains, do not repeat completed commands or external actions, and verify an "
         "uncertain earlier outcome before retrying it. Pending tool permissions do not carry "
         "over: obtain them through this execution's normal approval flow. If the latest "
         "task is already complete, report the result without new work.";
}

namespace {
bool BoolAt(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}
bool IsClientFolder(const std::string& folder) {
  return folder == "/run/client-projects" || folder.starts_with("/run/client-projects/");
}
}  // namespace

base::Result<Record> Area::ConnectableRecord(const std::string& id) {
  std::lock_guard lock(store_->mu);
  auto rec = store_->RecordLocked(id);
  if (!rec) return base::Fail(rec.error());
  // A terminal is not opened for an archived conversation, nor for one
  // whose record is only a tombstone.
  if ((*rec)->deleted || (*rec)->archived)
    return base::Fail(std::string("此会话已归档或删除，请先从已归档会话恢复"));
  if (store_->active.contains(id))
    return base::Fail(std::string("已有轮次在运行，请等待或停止后重试"));
  if ((*rec)->account_switch && (*rec)->account_switch->phase == "preparing")
    return base::Fail(std::string("账号交接尚未完成，请先重试或取消交接"));
  return **rec;
}

base::Result<std::string> Area::OpenInTerminal(const base::Context& ctx, const std::string& id) {
  std::lock_guard conversation(conversation_mu);
  return OpenInTerminalLocked(ctx, id);
}

base::Result<std::string> Area::OpenInTerminalLocked(const base::Context& ctx,
                                                     const std::string& id) {
  auto connectable = ConnectableRecord(id);
  if (!connectable) return base::Fail(connectable.error());
  Record r = std::move(*connectable);
  // The terminal that carries it already.
  if (!r.terminal_id.empty()) {
    std::optional<std::string> carried = c_.terminal_conversation(r.terminal_id);
    if (carried && *carried == id) return r.terminal_id;
  }
  // The terminal's own channel connection, and the job request its
  // channel server starts with. A session taken over from another account
  // starts on the hand-over's connection.
  const bool taken_over = !r.resume_transcript.empty() && r.account_switch.has_value();
  if (taken_over) {
    r.connection = r.account_switch->id;
  } else {
    auto connection = platform::RandomUUID();
    if (!connection) return base::Fail(connection.error());
    r.connection = *connection;
  }
  r.guest_workspace = c_.guest_path(r.workspace);
  json::Value job = json::Value::object();
  job["cli_id"] = r.cli_id;
  job["resume"] = r.resume;
  job["codex"] = !IsClientFolder(r.workspace) && c_.codex_window().has_value();
  job["account_resume"] = taken_over;
  // The channel programs are installed before Claude Code starts them; a
  // guest that cannot be asked still gets its terminal.
  {
    json::Value probe = json::Value::object();
    probe["cli_id"] = r.cli_id;
    probe["config"] = r.guest_config;
    probe["connection"] = r.connection;
    json::Value reply;
    (void)RunCLIChannel(ctx, "view", probe, reply);
  }
  std::vector<std::string> args = TerminalChannelArgs(r.connection, job.dump());
  args.push_back(r.resume ? "--resume" : "--session-id");
  args.push_back(r.cli_id);
  auto opened = c_.open_terminal(ctx, r, args);
  if (!opened) return base::Fail(opened.error());
  base::Error err;
  {
    std::lock_guard lock(store_->mu);
    auto rec = store_->RecordLocked(id);
    err = rec ? base::Error() : rec.error();
    if (!err) {
      Record& live = **rec;
      const Record copy = live;
      live.terminal = true;
      live.terminal_id = opened->id;
      live.terminal_running = true;
      live.connection = r.connection;
      live.guest_workspace = r.guest_workspace;
      // The conversation runs with the terminal's account, under the
      // Claude command it was started with.
      if (!opened->account.empty()) live.account = opened->account;
      if (live.launcher.empty()) {
        if (auto launch = MobileLaunchArgs(c_.claude_command()))
          live.launcher = base::JoinStrings(*launch, " ");
      }
      // Claude Code in the terminal holds the session's history from now on.
      live.resume = true;
      Changed(live, store_->Now());
      err = store_->WriteLocked(live);
      if (err) {
        live = copy;
      } else {
        store_->PutCatalogLocked(live);
      }
    }
  }
  if (err) {
    // An unbound terminal does not stay.
    opened->startup->finish_startup();
    c_.remove_terminal(opened->id);
    return base::Fail(err);
  }
  if (base::Error err = PrepareCLIConnection(opened->startup, id))
    base::log::Warn("conversation start-up not started", {{"error", err.message()}});
  WatchTerminal(opened->startup, id, opened->id);
  if (on_claude_terminal) on_claude_terminal(opened->startup, id);
  return opened->id;
}

base::Result<std::string> Area::OpenNewTerminalConversation(const base::Context& ctx,
                                                            const std::string& workspace,
                                                            const std::string& account_id,
                                                            std::optional<bool> auto_handoff) {
  std::lock_guard connect(connect_mu);
  auto r = NewRecord(ctx, workspace);
  if (!r) return base::Fail(r.error());
  r->account.ID = account_id;
  if (auto_handoff)
    r->switch_policy = *auto_handoff ? "allow" : "wait";
  else if (c_.default_switch_policy)
    r->switch_policy = c_.default_switch_policy();
  const std::string id = r->id;
  std::lock_guard conversation(conversation_mu);
  if (base::Error err = store_->Create(std::move(*r))) return base::Fail(err);
  auto opened = OpenInTerminalLocked(ctx, id);
  if (!opened) {
    std::lock_guard lock(store_->mu);
    if (base::Error err = store_->RemoveLocked(id))
      base::log::Warn("unused conversation record not removed", {{"error", err.message()}});
  }
  return opened;
}

base::Result<std::string> Area::ContinueInTerminal(const base::Context& ctx,
                                                  const std::string& id) {
  {
    std::unique_lock op(*c_.op, std::try_to_lock);
    if (!op.owns_lock()) return base::Fail(std::string(kBusy));
    {
      std::unique_lock<std::mutex> account = HoldAccount();
      if (!c_.authorized(ctx)) return base::Fail(ErrLocked());
    }
    auto connectable = ConnectableRecord(id);
    if (!connectable) return base::Fail(connectable.error());
    const Record r = std::move(*connectable);
    // The channel of a terminal that runs the conversation leaves its pause.
    std::optional<std::string> carried;
    if (!r.terminal_id.empty()) carried = c_.terminal_conversation(r.terminal_id);
    if (carried && *carried == id && !r.connection.empty()) {
      json::Value request = json::Value::object();
      request["action"] = "continue";
      request["cli_id"] = r.cli_id;
      request["connection"] = r.connection;
      json::Value reply;
      if (base::Error err = RunCLIChannel(ctx, "rpc", request, reply)) return base::Fail(err);
      if (!BoolAt(reply, "ok")) {
        auto text = reply.find("error");
        return base::Fail(text != reply.end() && text->is_string() && !text->get<std::string>().empty()
                              ? text->get<std::string>()
                              : std::string("电脑未能读取会话状态，聊天记录已保留。"));
      }
      // The terminal takes typed text again.
      if (c_.pause_terminal) c_.pause_terminal(r.terminal_id, id, false);
    }
    std::lock_guard lock(store_->mu);
    auto rec = store_->RecordLocked(id);
    if (!rec) return base::Fail(rec.error());
    Record& live = **rec;
    if (live.paused) {
      const Record copy = live;
      live.paused = false;
      Changed(live, store_->Now());
      if (base::Error err = store_->WriteLocked(live)) {
        live = copy;
        return base::Fail(err);
      }
      store_->PutCatalogLocked(live);
    }
  }
  return OpenInTerminal(ctx, id);
}

void Area::WatchTerminal(std::shared_ptr<StartupTerminal> t, std::string id,
                         std::string terminal_id) {
  auto activity = c_.begin_activity(c_.lifetime());
  if (!activity) return;
  turns_.add();
  base::Error err = tasks_.Go([this, t, id, terminal_id, a = *activity]() mutable {
    base::ScopeExit end([&] {
      a.end();
      turns_.done();
    });
    // Ends with the service (or the area) as well; the record then keeps
    // its flag, as a terminal ends with the service anyway.
    const base::Context& area = tasks_.context();
    while (!t->ended()) {
      if (a.ctx.wait_for(c_.startup.tick) || area.done()) return;
    }
    std::lock_guard lock(store_->mu);
    auto rec = store_->RecordLocked(id);
    if (!rec || (*rec)->deleted || (*rec)->terminal_id != terminal_id || !(*rec)->terminal_running)
      return;
    Record& r = **rec;
    const Record copy = r;
    r.terminal_running = false;
    Changed(r, store_->Now());
    if (base::Error write = store_->WriteLocked(r)) {
      r = copy;
      base::log::Warn("conversation terminal end not saved", {{"error", write.message()}});
      return;
    }
    store_->PutCatalogLocked(r);
  });
  if (err) {
    turns_.done();
    activity->end();
  }
}

base::Error Area::PrepareCLIConnection(std::shared_ptr<StartupTerminal> terminal,
                                       const std::string& record_id) {
  auto activity = c_.begin_activity(c_.lifetime());
  if (!activity) {
    terminal->finish_startup();
    return activity.error();
  }
  turns_.add();
  base::Error err = tasks_.Go([this, terminal, record_id, a = *activity]() mutable {
    StartupTask(terminal, record_id, std::move(a));
  });
  if (err) {
    turns_.done();
    terminal->finish_startup();
    activity->end();
  }
  return err;
}

void Area::StartupTask(std::shared_ptr<StartupTerminal> t, std::string id, Activity a) {
  auto [ctx, cancel] = base::WithCancel(a.ctx);
  // The area's close ends the task as well.
  std::function<bool()> unlink = base::AfterFunc(tasks_.context(), cancel);
  base::ScopeExit end([&] {
    unlink();
    cancel();
    t->finish_startup();
    a.end();
    turns_.done();
  });
  Record r;
  {
    std::lock_guard lock(store_->mu);
    auto rec = store_->RecordLocked(id);
    if (!rec || (*rec)->deleted) return;
    r = **rec;
  }
  const StartupTiming& T = c_.startup;
  auto deadline = c_.now() + T.deadline;
  auto next_view = c_.now();
  bool paused = false;
  // The pause the terminal was last told (a new terminal is not paused).
  bool carried = false;
  std::map<std::string, std::chrono::system_clock::time_point> first_seen;
  std::set<std::string> answered;
  for (;;) {
    if (ctx.wait_for(T.tick) || t->ended()) return;
    if (!paused && c_.now() > deadline) return;
    if (c_.now() >= next_view) {
      json::Value request = {{"cli_id", r.cli_id}, {"config", r.guest_config},
                             {"connection", r.connection}};
      json::Value view;
      if (RunCLIChannel(ctx, "view", request, view)) {
        next_view = c_.now() + T.view_every;
        paused = false;
        continue;
      }
      if (paused) deadline = c_.now() + T.deadline;
      paused = BoolAt(view, "paused");
      if (paused != carried && c_.pause_terminal && !r.terminal_id.empty()) {
        c_.pause_terminal(r.terminal_id, id, paused);
        carried = paused;
      }
      if (paused) {
        next_view = c_.now() + T.view_every;
        continue;
      }
      if (BoolAt(view, "channel_ready") || BoolAt(view, "can_send")) {
        json::Value resume = {{"cli_id", r.cli_id},
                              {"connection", r.connection},
                              {"action", "resume"},
                              {"resume_text", ResumeText()},
                              {"account_resume_text", AccountResumeText()}};
        if (!r.resume_transcript.empty() && r.account_switch) {
          // The session starts from the history frozen by the hand-over.
          resume["resume_transcript"] = r.resume_transcript;
          resume["resume"] = "";
          resume["switch_id"] = r.account_switch->id;
          resume["continue_after_switch"] = r.account_switch->continue_task;
        }
        json::Value reply;
        if (RunCLIChannel(ctx, "rpc", resume, reply) || !BoolAt(reply, "ok")) continue;
        if (!IsClientFolder(r.workspace)) ServeCodexChannel(t, r, c_.codex_window());
        return;
      }
      auto notice = view.find("connection_notice");
      if (BoolAt(view, "active") ||
          (notice != view.end() && notice->is_string() && !notice->get<std::string>().empty()))
        return;
      next_view = c_.now() + T.view_every;
    }
    if (paused) continue;
    const std::string screen = CLIStartupText(t->history());
    const std::string kind = CLIStartupDialog(screen, r.guest_workspace, r.connection);
    if (kind.empty() || answered.contains(kind)) continue;
    auto seen = first_seen.find(kind);
    if (seen == first_seen.end()) {
      first_seen[kind] = c_.now();
    } else if (c_.now() - seen->second >= T.dialog_delay) {
      if (t->enqueue(ctx, CLIStartupAnswer(kind, screen))) return;
      answered.insert(kind);
    }
  }
}

base::Error Area::DiscoverConversations(const base::Context& ctx,
                                        const std::vector<std::string>& workspaces, bool cached) {
  std::lock_guard conversation(conversation_mu);
  std::pair<uint64_t, uint64_t> generation =
      c_.discovery_generation ? c_.discovery_generation() : std::pair<uint64_t, uint64_t>{};
  generation.first += invalidations_.load();
  std::vector<std::string> guest_workspaces;
  for (const std::string& w : workspaces) guest_workspaces.push_back(c_.guest_path(w));
  json::Value request = {{"accounts", c_.guest_accounts ? c_.guest_accounts()
                                                         : std::vector<std::string>{}},
                         {"workspaces", guest_workspaces}};
  auto key = json::Write(request);
  if (!key) return key.error();
  const auto now = c_.now();
  if (cached && discovery_.set && discovery_.key == *key && discovery_.generation == generation &&
      now >= discovery_.at && now - discovery_.at <= c_.discovery_memo)
    return {};
  discovery_ = {};
  if (!cached) request["fresh"] = true;
  json::Value reply;
  if (base::Error err = RunCLIChannel(ctx, "discover", request, reply)) return err;
  // The guest names Claude Code's sessions; the store flags the records
  // that carry them (their current session or an earlier execution's).
  auto sessions = [&reply](const char* name) {
    std::set<std::string> out;
    auto it = reply.find(name);
    if (it == reply.end() || !it->is_array()) return out;
    for (const json::Value& v : *it)
      if (v.is_string() && !v.get<std::string>().empty()) out.insert(v.get<std::string>());
    return out;
  };
  const std::set<std::string> running = sessions("running");
  const std::set<std::string> desktop = sessions("desktop");
  bool has_catalog = false;
  {
    std::lock_guard lock(store_->mu);
    has_catalog = store_->catalog.has_value();
  }
  if (!has_catalog) {
    auto listed = store_->Summaries(workspaces, false);
    if (!listed) return listed.error();
  }
  {
    std::lock_guard lock(store_->mu);
    store_->running.clear();
    store_->desktop.clear();
    std::vector<std::string> ids;
    if (store_->catalog)
      for (const auto& entry : *store_->catalog) ids.push_back(entry.first);
    for (const std::string& id : ids) {
      auto rec = store_->RecordLocked(id);
      if (!rec || (*rec)->deleted) continue;
      const Record& r = **rec;
      auto carried = [&r](const std::set<std::string>& names) {
        if (names.contains(r.cli_id)) return true;
        for (const Execution& e : r.executions)
          if (names.contains(e.cli_id)) return true;
        return false;
      };
      if (carried(running)) store_->running.insert(id);
      if (carried(desktop)) store_->desktop.insert(id);
    }
  }
  discovery_ = {*key, generation, now, true};
  return {};
}

base::Error Area::RefreshRunningConversations(const base::Context& ctx,
                                              const std::vector<std::string>& known) {
  auto list = store_->Summaries(known, false);
  if (!list) return list.error();
  // Letting folders go must not rest on an answer of a moment ago.
  return DiscoverConversations(ctx, known, false);
}

bool Area::ConversationRunsIn(const std::vector<std::string>& folders, bool with_discovery) {
  auto in = [&folders](const std::string& f) {
    return std::find(folders.begin(), folders.end(), f) != folders.end();
  };
  std::lock_guard lock(store_->mu);
  for (const auto& [id, run] : store_->active)
    if (run->cancel && in(run->record->workspace)) return true;
  if (!with_discovery || !store_->catalog) return false;
  for (const std::string& id : store_->running) {
    auto it = store_->catalog->find(id);
    if (it != store_->catalog->end() && in(it->second.workspace)) return true;
  }
  return false;
}

void Area::ServeCodexChannel(std::shared_ptr<StartupTerminal> t, const Record& r,
                             const std::optional<std::string>& program) {
  if (!program) return;
  std::optional<base::Context> epoch = c_.access();
  if (!epoch) return;
  auto [ctx, cancel] = base::WithCancel(c_.lifetime());
  // The account's lock and the area's close end the delegate.
  std::function<bool()> unwatch_epoch = base::AfterFunc(*epoch, cancel);
  std::function<bool()> unwatch_area = base::AfterFunc(tasks_.context(), cancel);
  std::function<bool()> unwatch = [unwatch_epoch, unwatch_area] {
    unwatch_area();
    return unwatch_epoch();
  };
  auto activity = c_.begin_activity(ctx);
  if (!activity) {
    unwatch();
    cancel();
    return;
  }
  CodexLoop loop;
  loop.program = *program;
  loop.workspace = r.workspace;
  loop.alive = [t] { return !t->ended(); };
  loop.fetch = [this, cli_id = r.cli_id, connection = r.connection](
                   const base::Context& c, json::Value request, json::Value& reply) {
    request["connection"] = connection;
    request["cli_id"] = cli_id;
    return RunCLIChannel(c, "rpc", request, reply);
  };
  loop.window = [this] { return c_.codex_window(); };
  loop.project_ok = [this](const std::string& ws) { return c_.project_workspace(ws).has_value(); };
  loop.timing = c_.codex;
  turns_.add(2);
  // The session watcher: the end of the terminal ends the delegate.
  base::Error watching = tasks_.Go([this, t, ctx = ctx, cancel = cancel] {
    base::ScopeExit end([&] { turns_.done(); });
    while (!ctx.wait_for(c_.startup.tick)) {
      if (t->ended()) {
        cancel();
        return;
      }
    }
  });
  if (watching) turns_.done();
  base::Error started = tasks_.Go([this, loop, ctx = ctx, cancel = cancel, unwatch,
                                   a = *activity]() mutable {
    base::ScopeExit end([&] {
      unwatch();
      cancel();
      a.end();
      turns_.done();
    });
    RunCodexRequests(ctx, loop);
  });
  if (started) {
    turns_.done();
    unwatch();
    cancel();
    activity->end();
  }
}

}  // namespace tolv::agents::conversations
