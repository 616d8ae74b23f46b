// The phone turns: Claude Code's run over the guest process, the turn
// command, admission, the turn task, the approval wait and stop.
#include <algorithm>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/agents/conversations/area.h"
#include "internal/foundation/platform/random.h"

namespace tolv::agents::conversations {

namespace {

// Carries a phone message from admission to a saved result. SubmitMobileTurn checks it and writes
// a running turn, then starts TurnTask, which lets Run drive the guest process and feeds its text
// and tool events into the live record. A permission request holds up Run's reading in
// AwaitDecision until AnswerApproval replies, the turn is stopped or the time runs out. These
// steps share the run in the store's active map, whose record is read and changed with the store's
// mu held, while Run itself works without that lock.
constexpr size_t kMaxLine = 16 << 20;
// Compared with the size of the active map, so a run kept there after a failed final write takes a
// place too.
constexpr int kMaxRunningTurns = 4;
constexpr size_t kHistoryRoom = 448 * 1024;
constexpr size_t kMaxTurns = 256;

// Empty for a value that is not an object, a missing key or a value that is not a string, so
// callers can compare types without checking the shape first.
std::string StringAt(const json::Value& v, const char* key) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string Compact(const json::Value& v) {
  auto text = json::Write(v);
  return text ? *text : std::string();
}

// The answer to one permission request on Claude Code's control channel.
std::string ControlResponse(const std::string& request_id, const json::Value& input, bool allow) {
  json::Value decision = json::Value::object();
  if (allow) {
    decision["behavior"] = "allow";
    // An allowed call goes back with the input it asked with; input that is not an object becomes
    // an empty one.
    decision["updatedInput"] = input.is_object() ? input : json::Value::object();
  } else {
    decision["behavior"] = "deny";
    decision["message"] = "用户未允许此操作";
  }
  json::Value response = json::Value::object();
  // "success" stands for a denial as well: it says the request was answered, and the verdict is
  // the inner behavior.
  response["subtype"] = "success";
  response["request_id"] = request_id;
  response["response"] = decision;
  json::Value out = json::Value::object();
  out["type"] = "control_response";
  out["response"] = response;
  return Compact(out) + "\n";
}

std::string UserFrame(const std::string& prompt) {
  // The prompt travels inside JSON, where its line breaks are escaped, so a message of several
  // lines is still one line of input.
  json::Value part = json::Value::object();
  part["type"] = "text";
  part["text"] = prompt;
  json::Value message = json::Value::object();
  message["role"] = "user";
  message["content"] = json::Value::array({part});
  json::Value out = json::Value::object();
  out["type"] = "user";
  out["message"] = message;
  return Compact(out) + "\n";
}

}  // namespace

// ---- Claude Code's run ---------------------------------------------------------------

std::vector<std::string> ClaudeArgs(const TurnInput& turn, bool approvals) {
  std::vector<std::string> args = {"--print",
                                   "--output-format",
                                   "stream-json",
                                   "--verbose",
                                   "--include-partial-messages",
                                   "--safe-mode",
                                   "--setting-sources",
                                   "user",
                                   "--disable-slash-commands"};
  // These flags turn standard input into a stream of JSON lines and route permission questions to
  // this process; Run must then keep the input open to answer them.
  if (approvals) {
    for (const char* a : {"--input-format", "stream-json", "--permission-mode", "manual",
                          "--permission-prompts", "host", "--permission-prompt-tool", "stdio"})
      args.emplace_back(a);
  }
  // The first run names a new session with --session-id; a later one continues it with --resume.
  // TurnTask switches over once the session's init event has been seen.
  args.emplace_back(turn.resume ? "--resume" : "--session-id");
  args.push_back(turn.session_id);
  return args;
}

// Failures come back in the outcome's error, beside whatever was collected before them: the init
// flag, the result text and the denied tools. Callbacks run on the calling thread, between reads,
// and may take the store's mu, so the caller must not hold it.
Outcome Run(Runner& runner, const base::Context& ctx,
            const std::function<void(std::string_view)>& text, const TurnInput& turn) {
  Outcome out;
  auto cmd = runner.command(ctx, turn.workspace, ClaudeArgs(turn, runner.supervised_stdin));
  if (!cmd) {
    out.error = base::WithCause("无法准备 Claude Code 客机命令", cmd.error());
    return out;
  }
  cmd->in = proc::Input::Pipe();
  cmd->out = proc::Sink::Pipe();
  proc::TailBuffer stderr_tail(4096);
  std::mutex tail_mu;
  cmd->err = proc::Sink::To([&](std::string_view b) {
    std::lock_guard lock(tail_mu);
    stderr_tail.Append(b);
  });
  auto child = proc::Start(ctx, std::move(*cmd));
  if (!child) {
    out.error = base::WithCause("无法启动 Claude Code 客机连接", child.error());
    return out;
  }
  proc::Child& c = **child;
  bool input_open = true;
  // A failed write marks the input as closed, so later frames are skipped; the outcome is still
  // decided by what the process prints.
  auto send = [&](const std::string& line) {
    if (input_open && c.in().WriteAll(line)) input_open = false;
  };
  auto close_input = [&] {
    if (input_open) (void)c.in().Close();
    input_open = false;
  };
  send(UserFrame(turn.prompt));
  // Without a supervised input the prompt is the whole input, and its end is sent at once.
  if (!runner.supervised_stdin) close_input();

  std::vector<ToolActivity> tools;
  bool result_seen = false;
  bool result_error = false;
  std::string buf;
  char chunk[65536];
  auto handle = [&](std::string_view line) {
    auto v = json::Parse(line);
    // A line that is not a JSON object is skipped rather than failing the turn.
    if (!v || !v->is_object()) return;
    const std::string type = StringAt(*v, "type");
    if (type == "system") {
      const std::string sub = StringAt(*v, "subtype");
      // An init event of another session does not count, because init_seen decides whether the
      // next turn may resume this session id.
      if (sub == "init" && StringAt(*v, "session_id") == turn.session_id) out.init_seen = true;
      if (sub == "single_turn") out.single_turn = true;
    } else if (type == "stream_event") {
      const json::Value& ev = (*v)["event"];
      if (StringAt(ev, "type") == "content_block_delta" && ev.contains("delta") &&
          StringAt(ev["delta"], "type") == "text_delta") {
        const std::string t = StringAt(ev["delta"], "text");
        if (!t.empty() && text) text(t);
      }
    } else if (type == "assistant" || type == "user") {
      const json::Value& msg = (*v)["message"];
      if (!msg.is_object() || !msg.contains("content") || !msg["content"].is_array()) return;
      bool changed = false;
      // Tool calls and their results are parts of separate messages, so the list lives outside the
      // handler and a result finds its call by id. A result with an unknown id changes nothing.
      for (const json::Value& part : msg["content"]) {
        const std::string kind = StringAt(part, "type");
        if (kind == "tool_use") {
          ToolActivity a;
          a.id = StringAt(part, "id");
          a.name = StringAt(part, "name");
          if (part.contains("input")) {
            std::string detail = Compact(part["input"]);
            // The detail is a shortened JSON text with a limit of 512 and may no longer parse; it
            // is for display.
            detail.resize(CutAt(detail, 512));
            a.detail = detail;
          }
          a.status = "running";
          tools.push_back(std::move(a));
          changed = true;
        } else if (kind == "tool_result") {
          const std::string id = StringAt(part, "tool_use_id");
          const bool failed = part.contains("is_error") && part["is_error"].is_boolean() &&
                              part["is_error"].get<bool>();
          for (ToolActivity& a : tools) {
            if (a.id != id) continue;
            // Only a boolean true in is_error makes a failure; a missing flag counts as completed.
            a.status = failed ? "failed" : "completed";
            changed = true;
          }
        }
      }
      // The whole list is passed each time, so the receiver replaces its copy instead of merging.
      if (changed && runner.on_tools) runner.on_tools(tools);
    } else if (type == "control_request") {
      const json::Value& req = (*v)["request"];
      const std::string request_id = StringAt(*v, "request_id");
      if (StringAt(req, "subtype") != "can_use_tool") return;
      const json::Value input = req.contains("input") ? req["input"] : json::Value::object();
      // The approval blocks this handler and with it the reading of output, so one request is
      // answered before the next line is looked at. Without an approve callback the answer is a
      // denial.
      const bool allow =
          runner.approve && runner.approve(ctx, StringAt(req, "tool_name"), Compact(input));
      send(ControlResponse(request_id, input, allow));
    } else if (type == "result") {
      result_seen = true;
      out.result = StringAt(*v, "result");
      // A result can report failure; its text then becomes the turn's error below.
      result_error = v->contains("is_error") && (*v)["is_error"].is_boolean() &&
                     (*v)["is_error"].get<bool>();
      if (v->contains("permission_denials") && (*v)["permission_denials"].is_array()) {
        for (const json::Value& d : (*v)["permission_denials"]) {
          const std::string name = StringAt(d, "tool_name");
          if (!name.empty()) out.denied_tools.push_back(name);
        }
      }
      // The turn is over: the end of the input ends the lease.
      close_input();
    }
  };
  bool too_long = false;
  for (;;) {
    auto n = c.out().Read(chunk, sizeof chunk);
    if (!n || *n == 0) break;
    buf.append(chunk, *n);
    // Complete lines are handled and the rest waits for the next read. With "ab\ncd\nef" the
    // newlines are at 2 and 5, so "ab" and "cd" are handled, start ends at 6 and "ef" stays in the
    // buffer.
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1)
      handle(std::string_view(buf).substr(start, nl - start));
    buf.erase(0, start);
    // Checked after the finished lines are removed, so the limit of 16 MiB applies to the
    // unfinished line and not to the total output.
    if (buf.size() > kMaxLine) {
      too_long = true;
      (void)c.Kill();
      break;
    }
  }
  // The last line may come without a newline; the remains of an overlong line are not parsed.
  if (!buf.empty() && !too_long) handle(buf);
  // Closed before the wait, since a process still reading its input might otherwise not exit.
  // After a result this does nothing more.
  close_input();
  base::Error waited = c.Wait();
  // The order picks the cause over its symptoms: a cancelled or killed process usually lacks a
  // result too, and would otherwise be reported as that. Once a good result was seen, the exit
  // status does not matter.
  if (ctx.done()) {
    out.error = ctx.err();
  } else if (too_long) {
    out.error = base::Error::New("Claude Code 输出的一行过长");
  } else if (result_error) {
    out.error = base::Error::New(out.result.empty() ? "Claude Code 报告本轮失败" : out.result);
  } else if (!result_seen) {
    std::string detail = waited ? waited.message() : "exit status 0";
    out.error = base::Error::New("Claude Code 未返回本轮结果（" + detail + "）");
  }
  return out;
}

// ---- The turn command -----------------------------------------------------------------

base::Result<std::vector<std::string>> MobileLaunchArgs(std::string_view command) {
  const std::string_view c = base::TrimSpace(command);
  // An empty setting means plain claude. "work" becomes the words ccs and work, while "ccs work"
  // or a path is refused, since a space or a slash is not allowed in a profile name.
  if (c.empty() || c == "claude") return std::vector<std::string>{"claude"};
  bool profile = c.size() <= 64;
  for (char ch : c)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
          ch == '-' || ch == '_'))
      profile = false;
  if (profile) return std::vector<std::string>{"ccs", std::string(c)};
  return base::Fail(std::string("移动会话支持 claude 或 ccs 配置名，请在主机检查 Claude 启动命令"));
}

std::vector<std::string> MobileIdentityCommand(const std::vector<std::string>& launch,
                                               const std::vector<std::string>& claude_args) {
  // Launch words and Claude's arguments stay separate list entries here; quoting is left to
  // TurnGuestCommand.
  std::vector<std::string> out = {"/usr/bin/python3", "-I", "-c", std::string(IdentityProgram()),
                                  "--"};
  out.insert(out.end(), launch.begin(), launch.end());
  out.insert(out.end(), claude_args.begin(), claude_args.end());
  return out;
}

std::string TurnGuestCommand(const std::string& guest_workspace,
                             const std::vector<std::string>& identity_command) {
  // Keeps what the login shell's start-up files print out of the JSON stream. Descriptor 3 saves
  // the real output and descriptor 1 goes to standard error while bash -l starts; the inner
  // command then restores the output, closes 3, enters the workspace and replaces itself with the
  // remaining words.
  const std::string w = "exec 3>&1 1>&2; exec /bin/bash -lc " +
                        base::ShellQuote("exec 1>&3 3>&-; cd -- \"$1\" && shift && exec \"$@\"") +
                        " \"$0\" \"$@\"";
  // The workspace appears twice: first as an argument for the pipe runner, then as "$1" of the
  // shell, after "tolv-mobile-cli" as its "$0". The inner command shifts it away, so the identity
  // command must follow directly.
  std::vector<std::string> v = {"/usr/bin/python3", "-I", "-c", std::string(PipeRunnerProgram()),
                                guest_workspace,    "/bin/bash", "-c", w,
                                "tolv-mobile-cli",  guest_workspace};
  v.insert(v.end(), identity_command.begin(), identity_command.end());
  std::string out = "exec";
  // Each word is quoted because SSH hands the remote shell a single string, which that shell
  // splits again.
  for (const std::string& word : v) out += " " + base::ShellQuote(word);
  return out;
}

Runner Area::MobileRunner(const Record& r) {
  Runner runner;
  // Copied, so the command built later in the turn task does not read the record without the
  // store's lock.
  const std::string account_id = r.account.ID;
  runner.command = [this, account_id](const base::Context& ctx, const std::string& workspace,
                                      const std::vector<std::string>& args)
      -> base::Result<proc::Command> {
    // Runs when Run asks for the command, in the turn's task and with mu released; an error here
    // ends the turn as failed instead of refusing the message.
    auto dirs = c_.additional_directories(workspace);
    if (!dirs) return base::Fail(dirs.error());
    std::vector<std::string> claude = args;
    for (const std::string& d : *dirs) {
      claude.push_back("--add-dir");
      claude.push_back(d);
    }
    auto launch = MobileLaunchArgs(c_.claude_command());
    if (!launch) return base::Fail(launch.error());
    std::string guest =
        TurnGuestCommand(c_.guest_path(workspace), MobileIdentityCommand(*launch, claude));
    // A chosen account routes the command; without one it is wrapped for the work user. One of the
    // two applies, never both.
    if (!account_id.empty()) {
      auto routed = c_.route_account_command(ctx, account_id, guest);
      if (!routed) return base::Fail(routed.error());
      guest = *routed;
    } else {
      guest = c_.wrap_as_work_user(guest);
    }
    auto target = c_.ssh_target();
    if (!target) return base::Fail(target.error());
    // -T asks for no terminal, which would alter the byte stream of JSON lines.
    return c_.ssh_command({"-T", *target, "--", guest});
  };
  return runner;
}

// ---- Admission ---------------------------------------------------------------------------

base::Result<View> Area::SubmitMobileTurn(const base::Context& ctx, const std::string& id,
                                          const std::string& request_id, const std::string& text) {
  // Tried and not waited for: a phone gets the busy error at once while another operation holds
  // the lock.
  std::unique_lock op(*c_.op, std::try_to_lock);
  if (!op.owns_lock()) return base::Fail(std::string(kBusy));
  std::lock_guard conversation(conversation_mu);
  auto launch = MobileLaunchArgs(c_.claude_command());
  if (!launch) return base::Fail(launch.error());
  // The activity first: the service's lock is never taken under the
  // store's (or the account's).
  auto activity = c_.begin_activity(c_.lifetime());
  if (!activity) return base::Fail(activity.error());
  bool admitted = false;
  // Ends the activity on a return before admission. Afterwards the turn task, or the branch for a
  // failed start, has to end it.
  base::ScopeExit unused([&] {
    if (!admitted) activity->end();
  });
  // The account's lock is held from the check until the turn is written.
  std::unique_lock<std::mutex> account = HoldAccount();
  if (ctx.done() || !c_.authorized(ctx)) return base::Fail(ErrLocked());
  std::unique_lock lock(store_->mu);
  auto rec = store_->RecordLocked(id);
  if (!rec) return base::Fail(rec.error());
  std::shared_ptr<Record> record = *rec;
  Record& r = *record;
  if (r.deleted) return base::Fail(ErrRecordNotFound());
  if (r.archived) return base::Fail(std::string("此会话已归档，请先撤销归档"));
  // A repeated message is the one sent before, attachments and all.
  for (const Turn& t : r.turns) {
    // Looked up before the checks for a terminal, a running turn and capacity, so a phone that
    // repeats a message after a lost reply gets the current view and starts no second turn.
    if (t.id != request_id) continue;
    // The stored prompt may carry the attachment list after a blank line, while the repeat has the
    // bare text. "hi" therefore matches "hi" and "hi", a blank line, the heading and the paths.
    if (t.prompt == text || t.prompt.starts_with(text + "\n\n" + std::string(kMediaHeading) + "\n"))
      return Snapshot(r);
    return base::Fail(std::string("同一发送编号已用于另一条消息"));
  }
  if (r.terminal) return base::Fail(std::string("此会话由终端承载，请在终端中继续"));
  if (store_->active.contains(id) ||
      static_cast<int>(store_->active.size()) >= kMaxRunningTurns)
    return base::Fail(std::string("已有轮次在运行，请等待或停止后重试"));
  if (r.single_turn) return base::Fail(std::string("此配置只能进行单轮对话，请新建会话"));
  auto attached = store_->media.find(id);
  const std::string prompt =
      attached == store_->media.end() ? text : PromptWithMedia(text, attached->second);
  // Reserves room for the longest answer of the new turn before adding the history, so the answer
  // cannot push the record over the limit later. Each old tool counts 64 bytes beyond its detail
  // for its other fields.
  size_t used = prompt.size() + kMaxTurnText;
  for (const Turn& t : r.turns) {
    used += t.text.size() + t.prompt.size();
    for (const ToolActivity& a : t.tools) used += a.detail.size() + 64;
  }
  if (used > kHistoryRoom || r.turns.size() >= kMaxTurns)
    return base::Fail(std::string("会话已达到移动历史容量，请新建会话继续"));

  // Admission.
  const Record copy = r;
  const bool resume_before = r.resume;
  r.launcher = base::JoinStrings(*launch, " ");
  if (r.turns.empty() && r.title.empty()) {
    const std::string t = base::CollapseSpace(text);
    std::string title;
    size_t runes = 0;
    // Takes up to 40 characters and not bytes, so none is split: 100 Chinese characters of three
    // bytes each give a title of 40 characters and 120 bytes.
    for (size_t i = 0; i < t.size() && runes < 40; ++runes) {
      size_t len = 1;
      (void)base::DecodeRune(t, i, &len);
      title.append(t, i, len);
      i += len;
    }
    r.title = title;
  }
  Turn turn;
  turn.id = request_id;
  turn.prompt = prompt;
  turn.status = "running";
  r.turns.push_back(std::move(turn));
  Changed(r, store_->Now());
  // The turn must be on disk before anything starts. A failed write restores the record, and the
  // early return leaves the attachments in place for the next try.
  if (base::Error err = store_->WriteLocked(r)) {
    r = copy;
    return base::Fail(base::WithCause("无法保存消息，未启动执行", err));
  }
  admitted = true;
  store_->media.erase(id);
  auto run = std::make_shared<MobileRun>();
  run->record = record;
  // Derived from the activity and not from the request, so the turn goes on after the phone's
  // request has ended.
  auto [turn_ctx, cancel] = base::WithCancel(activity->ctx);
  run->cancel = cancel;
  // Entered under the same hold of mu as the write, so nobody can see the running turn without its
  // run.
  store_->active[id] = run;
  store_->PutCatalogLocked(r);
  // Taken before the unlock, since the task may change the record as soon as it gets mu.
  View view = Snapshot(r);
  Runner runner = make_runner ? make_runner(r) : MobileRunner(r);
  lock.unlock();
  if (account.owns_lock()) account.unlock();
  // Counted before the task starts, so WaitTurns cannot miss a turn that is just beginning.
  turns_.add();
  base::Error started = tasks_.Go([this, run, a = *activity, ctx = turn_ctx, cancel = cancel,
                                   runner, prompt, resume_before]() mutable {
    TurnTask(run, std::move(a), ctx, cancel, std::move(runner), prompt, resume_before);
  });
  if (started) {
    // No task: the turn ends here, as a failed one.
    turns_.done();
    std::lock_guard relock(store_->mu);
    r.turns.back().status = "failed";
    r.turns.back().error = started.message();
    Changed(r, store_->Now());
    // After a failed write the run stays in the map, so readers get the live record with the
    // failure and not the file that still says running.
    if (!store_->WriteLocked(r)) store_->active.erase(id);
    cancel();
    run->done->notify();
    activity->end();
    return base::Fail(started);
  }
  return view;
}

void Area::WaitTurns() { turns_.wait(); }

base::Result<View> Area::NewMobileSession(const base::Context& ctx, const std::string& workspace) {
  auto r = NewRecord(ctx, workspace);
  if (!r) return base::Fail(r.error());
  std::lock_guard conversation(conversation_mu);
  if (base::Error err = store_->Create(*r)) return base::Fail(err);
  return Snapshot(*r);
}

base::Result<Record> Area::NewRecord(const base::Context& ctx, const std::string& workspace) {
  if (workspace.empty()) return base::Fail(std::string("请选择项目"));
  {
    // Held for the check alone; the folder lookup and the random ids come after its release.
    std::unique_lock<std::mutex> account = HoldAccount();
    if (!c_.authorized(ctx)) return base::Fail(ErrLocked());
  }
  auto folder = c_.project_workspace(workspace);
  if (!folder) return base::Fail(folder.error());
  // Two ids: the first names the record and its file, the second is the session id given to Claude
  // Code.
  auto id = platform::RandomUUID();
  auto cli_id = platform::RandomUUID();
  if (!id || !cli_id) return base::Fail(!id ? id.error() : cli_id.error());
  Record r;
  r.id = *id;
  r.cli_id = *cli_id;
  r.workspace = *folder;
  r.guest_workspace = c_.guest_path(*folder);
  Changed(r, store_->Now());
  return r;
}

// ---- The turn task ---------------------------------------------------------------------------

void Area::TurnTask(std::shared_ptr<MobileRun> run, Activity activity, base::Context ctx,
                    base::CancelFunc cancel, Runner runner, std::string prompt,
                    bool resume_before) {
  std::unique_lock lock(store_->mu, std::defer_lock);
  // Declared after the lock, so it runs first on every way out and releases mu before it calls
  // out; ending the activity under the store's lock would break the lock order. turns_.done comes
  // last, so WaitTurns returns when the activity has ended too.
  base::ScopeExit end([&] {
    if (lock.owns_lock()) lock.unlock();
    cancel();
    run->done->notify();
    activity.end();
    turns_.done();
  });
  runner.approve = [this, run](const base::Context& c, const std::string& tool,
                               const std::string& input) {
    return AwaitDecision(c, run, tool, input);
  };
  runner.on_tools = [this, run](const std::vector<ToolActivity>& tools) {
    std::lock_guard l(store_->mu);
    // Progress goes into the live record in memory; the file is written again when the turn ends.
    run->record->turns.back().tools = tools;
    Changed(*run->record, store_->Now());
  };
  auto on_text = [this, run](std::string_view chunk) {
    std::lock_guard l(store_->mu);
    Turn& t = run->record->turns.back();
    // Once a stop has changed the status, or a chunk was cut, later text is dropped.
    if (t.status != "running" || t.truncated || chunk.empty()) return;
    // The min keeps the subtraction from wrapping below zero. With 10 bytes of room and a chunk of
    // 25, at most 10 are added and the turn is marked truncated.
    const size_t room = kMaxTurnText - std::min(kMaxTurnText, t.text.size());
    const size_t n = CutAt(chunk, room);
    t.text.append(chunk.substr(0, n));
    t.truncated = n < chunk.size();
    Changed(*run->record, store_->Now());
  };
  TurnInput input;
  {
    std::lock_guard l(store_->mu);
    input.workspace = run->record->workspace;
    input.session_id = run->record->cli_id;
  }
  input.prompt = std::move(prompt);
  input.resume = resume_before;
  // Called with mu free, because the callbacks above take it.
  Outcome out = Run(runner, ctx, on_text, input);

  lock.lock();
  Record& r = *run->record;
  Turn& t = r.turns.back();
  // A turn that fails before its init event leaves resume as it was, so the next one tries
  // --session-id again; once set, the flag stays.
  r.resume = resume_before || out.init_seen;
  r.single_turn = out.single_turn && out.init_seen;
  t.approval.reset();
  run->pending.reset();
  // A stop wins over any result or error that arrived meanwhile, and the end of the surrounding
  // lifetime counts as a stop as well.
  if (ctx.done() || t.status == "stopping") {
    t.status = "stopped";
    t.error.clear();
  } else if (out.error) {
    t.status = "failed";
    t.error = out.error.message();
  } else {
    t.status = "completed";
    t.error.clear();
  }
  // The final result replaces the streamed text, also for a failed turn; when it is empty, the
  // streamed part is kept.
  if (!out.result.empty()) {
    const size_t n = CutAt(out.result, kMaxTurnText);
    t.text = out.result.substr(0, n);
    t.truncated = n < out.result.size();
  }
  t.denied_tools = out.denied_tools;
  Changed(r, store_->Now());
  if (base::Error err = store_->WriteLocked(r)) {
    base::log::Warn("conversation turn result not saved", {{"id", r.id}, {"error", err.message()}});
    t.error = std::string(kSaveFailed);
    t.status = "failed";
    // With no cancel the run is no longer stoppable or counted as running by account, yet it stays
    // in the map so that readers see the unsaved end of the turn.
    run->cancel = nullptr;
  } else {
    auto it = store_->active.find(r.id);
    // Compares the run itself, so an entry for the same id that belongs to another run is left
    // alone.
    if (it != store_->active.end() && it->second == run) store_->active.erase(it);
  }
  store_->PutCatalogLocked(r);
}

// ---- Approvals and stop -------------------------------------------------------------------------

bool Area::AwaitDecision(const base::Context& ctx, const std::shared_ptr<MobileRun>& run,
                         const std::string& tool, const std::string& input) {
  // One limit covers both the queue at the gate and the answer: of ten minutes, four spent at the
  // gate leave six for the user.
  auto [wait, end_wait] = base::WithTimeout(ctx, c_.approval_wait);
  base::ScopeExit end([&] { end_wait(); });
  if (!run->approval_gate->Acquire(wait)) return false;
  base::ScopeExit release([&] { run->approval_gate->Release(); });
  auto decision = std::make_shared<Decision>();
  decision->ctx = wait;
  {
    std::lock_guard l(store_->mu);
    Turn& t = run->record->turns.back();
    // The turn may have been stopped while this request queued, so its state is read again before
    // the question is shown.
    if (wait.done() || t.status != "running") return false;
    auto approval_id = platform::RandomUUID();
    if (!approval_id) return false;
    run->pending = decision;
    t.approval = Approval{*approval_id, tool, json::Raw{input}, ""};
    Changed(*run->record, store_->Now());
  }
  // Runs before the gate is released, so the next request does not meet this one's approval.
  base::ScopeExit cleanup([&] {
    std::lock_guard l(store_->mu);
    // An answer, a stop or the end of the turn has already cleared the pending decision; the
    // approval then is not this call's to remove.
    if (run->pending != decision) return;
    run->pending.reset();
    run->record->turns.back().approval.reset();
    Changed(*run->record, store_->Now());
  });
  std::optional<bool> reply = decision->reply.Wait(wait);
  // No reply counts as a refusal, and so does a yes that arrives as the wait ends.
  return reply && *reply && !wait.done();
}

base::Result<View> Area::AnswerApproval(const base::Context& ctx, const std::string& id,
                                        const std::string& turn_id,
                                        const std::string& approval_id, bool allow) {
  std::unique_lock<std::mutex> account = HoldAccount();
  if (!c_.authorized(ctx)) return base::Fail(ErrLocked());
  std::lock_guard lock(store_->mu);
  const base::Error gone = base::Error::New("这项请求已结束或由其他设备处理，请重新读取会话");
  auto it = store_->active.find(id);
  if (it == store_->active.end()) return base::Fail(gone);
  std::shared_ptr<MobileRun> run = it->second;
  Record& r = *run->record;
  if (r.turns.empty()) return base::Fail(gone);
  Turn& t = r.turns.back();
  // Both ids must match the open question, so a late tap on an earlier request cannot allow a
  // newer one.
  if (t.id != turn_id || !t.approval || t.approval->id != approval_id || t.status != "running" ||
      !run->pending)
    return base::Fail(gone);
  // The waiting call holds its own share of the decision, so clearing the run's pointer next does
  // not destroy it. A second device then finds no pending decision and gets the error above.
  run->pending->reply.Put(allow);
  run->pending.reset();
  t.approval.reset();
  Changed(r, store_->Now());
  return Snapshot(r);
}

base::Result<View> Area::StopMobileTurn(const std::string& id, const std::string& turn_id) {
  std::lock_guard lock(store_->mu);
  auto rec = store_->RecordLocked(id);
  if (!rec) return base::Fail(rec.error());
  Record& r = **rec;
  if (r.deleted) return base::Fail(ErrRecordNotFound());
  auto found = std::find_if(r.turns.begin(), r.turns.end(),
                            [&](const Turn& t) { return t.id == turn_id; });
  if (found == r.turns.end()) return base::Fail(ErrRecordNotFound());
  auto it = store_->active.find(id);
  Turn& last = r.turns.back();
  // Stopping a known turn that has ended, or is already stopping, changes nothing and returns the
  // current view.
  if (last.id == turn_id && last.status == "running" && it != store_->active.end() &&
      it->second->cancel) {
    // Set before the cancel, so the view returned here already says stopping. TurnTask turns it
    // into stopped once the process has ended.
    last.status = "stopping";
    last.approval.reset();
    it->second->pending.reset();
    Changed(r, store_->Now());
    // The task wakes here but needs mu to finish, so the snapshot below is taken before it can
    // change the record.
    it->second->cancel();
  }
  return Snapshot(r);
}

}  // namespace tolv::agents::conversations
