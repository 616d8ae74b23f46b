/*
 * Runs a `codex` program as a child process and feeds it tasks from a mailbox, one at a time.
 * RunCodexRequests reads a task, starts a CodexConversation when it has none, passes the text to
 * Ask and sends the outcome back; a conversation is kept for later tasks until one fails. Requests
 * go through Send, and replies, notifications and the program's own requests come back through
 * Next over one shared buffer, so the methods must run one at a time. Start must succeed before
 * Ask. Time limits work by cancelling the conversation's context, which ends a blocked read, so a
 * timed-out conversation cannot be used again.
 */
#include "internal/agents/conversations/codex.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/agents/conversations/record.h"
#include "internal/foundation/platform/host.h"
#include "internal/foundation/platform/private_files.h"

namespace tolv::agents::conversations {

namespace {

// 16 << 20 is 16,777,216 bytes. Next tests it before a read, so the buffer can pass it by up to
// one 65,536-byte chunk before the conversation fails.
constexpr size_t kMaxCodexLine = 16 << 20;

constexpr std::string_view kDeveloperInstructions =
    "You are a collaborator that another coding agent consults. Work only inside the project "
    "folder you were given. Answer the request you receive with a complete, self-contained "
    "result. Do not ask questions back; state your assumptions instead.";

// Ask returns this as a successful result when a refusal left the turn without a usable answer, so
// the caller learns the reason instead of getting the general failure text.
constexpr std::string_view kRefusedNotice =
    "Codex wanted to run a command that needs approval; it was refused in this delegated "
    "session.";

// A missing key, a value of another type and a non-object all give an empty string, so callers
// test for emptiness instead of checking types.
std::string Str(const json::Value& v, const char* key) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// The pointer refers into v, so v must outlive it and stay unchanged while it is used.
const json::Value* Obj(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it != v.end() && it->is_object() ? &*it : nullptr;
}

// The workspace path becomes a quoted key in an inline table, where a raw quote would end the key
// early: a"b has to be written as "a\"b".
std::string TomlString(std::string_view s) {
  // JSON's string escapes are valid in a TOML basic string.
  auto text = json::Write(json::Value(std::string(s)));
  return text ? *text : "\"\"";
}

// Counts characters, not bytes, so the cut does not split a multi-byte one: "héllo" cut to 2 gives
// "hé", which is 3 bytes.
std::string CutRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t runes = 0; i < s.size() && runes < n; ++runes) {
    size_t len = 1;
    (void)base::DecodeRune(s, i, &len);
    i += len;
  }
  return std::string(s.substr(0, i));
}

// An allow list: a variable that is not named here does not reach the program, whatever this
// process holds. Names that are not set are left out. TMPDIR points into the conversation's
// folder, so temporary files made there go when Close removes it.
std::vector<std::string> CleanEnvironment(const std::string& folder) {
  std::vector<std::string> env = {"TMPDIR=" + folder};
  for (const char* name : {"PATH", "HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "CODEX_HOME"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

// Cancels cancel once d has passed, until the returned stop runs.
std::function<void()> Watchdog(std::chrono::milliseconds d, base::CancelFunc cancel) {
  auto [timer, stop_timer] = base::WithTimeout(base::Context::Background(), d);
  // The timer's context also ends when it is stopped early, so the callback cancels the
  // conversation only if the deadline was really reached.
  std::function<bool()> unwatch = base::AfterFunc(timer, [timer = timer, cancel] {
    if (base::Is(timer.err(), base::ErrDeadlineExceeded())) cancel();
  });
  // The callback is removed before the timer is stopped, so that an ordinary stop does not set it
  // off.
  return [unwatch, stop_timer = stop_timer] {
    unwatch();
    stop_timer();
  };
}

}  // namespace

std::optional<std::string> CodexWindow(const std::string& config_dir) {
  struct stat st {};
  const std::string marker = config_dir + "/" + std::string(kCodexMarker);
  // lstat does not follow links, so a symbolic link is refused even when it points at a regular
  // file.
  if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto program = proc::LookPath("codex");
  // A relative entry in the search path could give a relative result, which would mean another
  // file once the child runs in its temporary folder.
  if (!program || !program->starts_with('/')) return std::nullopt;
  return *program;
}

// For the workspace /p the table denies "/", makes /p writable and keeps /p/.git, /p/.agents and
// /p/.codex read-only. A non-interactive session adds eight more "-c" pairs, giving 2 + 16 + 3 =
// 21 arguments; an interactive one has 5.
std::vector<std::string> CodexArgs(const std::string& workspace, bool interactive) {
  const std::string ws = workspace;
  std::vector<std::string> args = {
      "-c", "permissions.delegated.filesystem={" + TomlString("/") + "=\"deny\"," +
                TomlString(":minimal") + "=\"read\"," + TomlString(ws) + "=\"write\"," +
                TomlString(ws + "/.git") + "=\"read\"," + TomlString(ws + "/.agents") +
                "=\"read\"," + TomlString(ws + "/.codex") + "=\"read\"}"};
  if (!interactive) {
    for (const char* pair :
         {"default_permissions=\"delegated\"", "permissions.delegated.network.enabled=false",
          "shell_environment_policy.inherit=\"none\"", "features.hooks=false",
          "features.plugins=false", "features.memories=false", "features.apps=false",
          "tools.web_search=false"}) {
      args.emplace_back("-c");
      args.emplace_back(pair);
    }
  }
  for (const char* a : {"app-server", "--listen", "stdio://"}) args.emplace_back(a);
  return args;
}

// ---- The conversation ------------------------------------------------------------------

CodexConversation::~CodexConversation() { Close(); }

base::Result<std::unique_ptr<CodexConversation>> CodexConversation::Start(
    const base::Context& ctx, const std::string& program, const std::string& workspace,
    bool interactive, const CodexTiming& timing) {
  std::string folder = platform::TempDir() + "/conversation-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr)
    return base::Fail(base::SysErr("mkdtemp " + folder, errno));
  // The folder is handed over at once, so each later way out removes it through Close or the
  // destructor.
  std::unique_ptr<CodexConversation> conv(new CodexConversation());
  conv->folder_ = folder;
  conv->timing_ = timing;
  auto [c, cancel] = base::WithCancel(ctx);
  conv->ctx_ = c;
  conv->cancel_ = cancel;
  proc::Command cmd;
  cmd.name = program;
  cmd.args = CodexArgs(workspace, interactive);
  // The program runs in the temporary folder, not in the workspace. It learns the workspace from
  // its arguments and from thread/start.
  cmd.dir = folder;
  cmd.env_mode = proc::EnvMode::Replace;
  cmd.env = CleanEnvironment(folder);
  cmd.in = proc::Input::Pipe();
  cmd.out = proc::Sink::Pipe();
  auto child = proc::Start(c, std::move(cmd));
  if (!child) {
    // There is no child yet, so Close skips the wait and just removes the folder.
    conv->Close();
    return base::Fail(child.error());
  }
  conv->child_ = std::move(*child);
  // The failure step: a half-started conversation is closed.
  bool started = false;
  base::ScopeExit failure([&] {
    if (!started) conv->Close();
  });
  std::function<void()> stop_watchdog = Watchdog(timing.startup, cancel);
  // Declared after the failure step, so it is destroyed first: the timer is stopped before a
  // failed conversation is closed.
  base::ScopeExit watchdog([&] { stop_watchdog(); });

  json::Value info = {{"name", "collaborator"}, {"title", "Tolv"}, {"version", "1"}};
  // The order is fixed: initialize, its confirmation, the configuration check, the thread, then
  // the tool check. A failure at any point returns and lets the failure step clean up.
  auto init = conv->Call("initialize", {{"clientInfo", info}});
  if (!init) return base::Fail(init.error());
  if (base::Error err = conv->Send({{"method", "initialized"}})) return base::Fail(err);
  auto config = conv->Call("config/read", json::Value::object());
  if (!config) return base::Fail(config.error());
  if (!Obj(*config, "config")) return base::Fail(std::string("Invalid Codex configuration"));
  json::Value params = {{"ephemeral", true},
                        {"cwd", workspace},
                        {"approvalPolicy", "never"},
                        {"permissions", "delegated"},
                        {"runtimeRoots", json::Value::array({workspace})},
                        {"developerInstructions", std::string(kDeveloperInstructions)}};
  auto thread = conv->Call("thread/start", params);
  if (!thread) return base::Fail(thread.error());
  const json::Value* t = Obj(*thread, "thread");
  // The reported folder must equal the workspace byte for byte; another spelling of the same
  // folder, such as one with a trailing slash, is refused.
  if (!t || Str(*t, "id").empty() || Str(*t, "cwd") != workspace)
    return base::Fail(std::string("Codex did not establish the requested project boundary"));
  conv->thread_id_ = Str(*t, "id");
  auto tools = conv->Call("mcpServerStatus/list", json::Value::object());
  if (!tools) return base::Fail(tools.error());
  auto data = tools->is_object() ? tools->find("data") : tools->end();
  if (!tools->is_object() || data == tools->end() || !data->is_array())
    return base::Fail(std::string("Unexpected external tool catalog"));
  // The session is accepted only with an empty catalog, so one listed external tool is enough to
  // fail the start.
  if (!data->empty()) return base::Fail(std::string("External tools enabled in the delegated session"));
  // Must be set before the return, which moves conv away; the failure step would otherwise call
  // Close through an empty pointer.
  started = true;
  return conv;
}

base::Error CodexConversation::Send(const json::Value& v) {
  auto text = json::Write(v);
  if (!text) return text.error();
  return child_->in().WriteAll(*text + "\n");
}

// Hands out one line at a time and keeps the rest in buffer_ for the next call, since one read may
// bring several messages or part of one. Lines that are not JSON objects are skipped. End of
// output and a read error both end the conversation; if the context is done, its error is given as
// the cause.
base::Result<json::Value> CodexConversation::Next() {
  char chunk[65536];
  for (;;) {
    const size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      auto v = json::Parse(base::TrimSpace(line));
      if (v && v->is_object()) return *v;
      continue;
    }
    if (buffer_.size() > kMaxCodexLine) return base::Fail(std::string("Codex sent a line too long"));
    auto n = child_->out().Read(chunk, sizeof chunk);
    if (!n || *n == 0) {
      if (ctx_.done()) return base::Fail(base::WithCause("Codex stopped", ctx_.err()));
      return base::Fail(std::string("Codex ended the conversation"));
    }
    buffer_.append(chunk, *n);
  }
}

void CodexConversation::AnswerServerRequest(const json::Value& request) {
  const std::string method = Str(request, "method");
  json::Value reply = {{"id", request["id"]}};
  if (method.find("requestApproval") != std::string::npos) {
    // Nothing is granted in a delegated session.
    reply["result"] = {{"decision", "decline"}};
    // Noted only while a turn runs, so a refusal during startup cannot become the answer to a
    // later task.
    if (!turn_id_.empty()) refused_notice_ = std::string(kRefusedNotice);
  } else {
    // Requests of other kinds get an error reply rather than silence, so the program is not left
    // waiting for one.
    reply["error"] = {{"code", -32601}, {"message", "unsupported request"}};
  }
  (void)Send(reply);
}

// Ids count up from 1. While waiting, a message with both method and id is the program's own
// request and is answered, one with only a method is dropped, and a reply with another id is
// ignored. A reply without a result counts as an empty object.
base::Result<json::Value> CodexConversation::Call(const std::string& method, json::Value params) {
  const int64_t id = ++next_id_;
  if (base::Error err = Send({{"id", id}, {"method", method}, {"params", std::move(params)}}))
    return base::Fail(base::WithCause("Codex rejected " + method + ": no input", err));
  for (;;) {
    auto m = Next();
    if (!m) return base::Fail(m.error());
    const bool has_method = m->contains("method");
    if (has_method && m->contains("id")) {
      AnswerServerRequest(*m);
      continue;
    }
    if (has_method) continue;  // a notification
    auto got = m->find("id");
    if (got == m->end() || !got->is_number_integer() || got->get<int64_t>() != id) continue;
    if (const json::Value* err = Obj(*m, "error")) {
      return base::Fail("Codex rejected " + method + ": " + CutRunes(Str(*err, "message"), 300));
    }
    auto result = m->find("result");
    if (result == m->end()) return json::Value::object();
    return *result;
  }
}

base::Result<std::string> CodexConversation::Ask(const std::string& message) {
  std::function<void()> stop_watchdog = Watchdog(timing_.task, cancel_);
  base::ScopeExit watchdog([&] { stop_watchdog(); });
  json::Value input = json::Value::array({{{"type", "text"}, {"text", message}}});
  auto started = Call("turn/start", {{"threadId", thread_id_}, {"input", input}});
  if (!started) return base::Fail(started.error());
  const json::Value* turn = Obj(*started, "turn");
  if (!turn || Str(*turn, "id").empty())
    return base::Fail(std::string("Codex did not start a turn"));
  // Set once the turn is known and cleared on every way out. AnswerServerRequest reads it to tell
  // whether a turn is running, and the loop below uses it to recognise the end of this turn.
  turn_id_ = Str(*turn, "id");
  refused_notice_.clear();
  base::ScopeExit clear_turn([&] { turn_id_.clear(); });
  std::string answer;
  std::string status;
  for (;;) {
    auto m = Next();
    if (!m) return base::Fail(m.error());
    const std::string method = Str(*m, "method");
    if (!method.empty() && m->contains("id")) {
      AnswerServerRequest(*m);
      continue;
    }
    const json::Value* params = Obj(*m, "params");
    if (!params) continue;
    if (method == "item/completed") {
      const json::Value* item = Obj(*params, "item");
      // Each finished agent message replaces the one before, so the last one is the answer.
      if (item && Str(*item, "type") == "agentMessage") answer = Str(*item, "text");
    } else if (method == "turn/completed") {
      const json::Value* done = Obj(*params, "turn");
      if (done && Str(*done, "id") == turn_id_) {
        status = Str(*done, "status");
        break;
      }
    }
  }
  // A failed turn discards any text already received. The refusal notice, if there is one, takes
  // precedence over the error.
  if (answer.empty() || status == "failed") {
    if (!refused_notice_.empty()) return refused_notice_;
    return base::Fail(std::string("Codex did not return a deliverable answer"));
  }
  answer.resize(CutAt(answer, kCodexMessageLimit));
  return answer;
}

// May be called repeatedly; the destructor calls it too. The context is cancelled first so that
// the wait can finish, and the folder goes last because the child uses it as its working
// directory.
void CodexConversation::Close() {
  if (closed_) return;
  closed_ = true;
  if (cancel_) cancel_();
  if (child_) (void)child_->Wait();
  if (!folder_.empty()) (void)platform::RemoveAll(folder_);
}

// ---- The mailbox loop ------------------------------------------------------------------

void RunCodexRequests(const base::Context& ctx, const CodexLoop& loop) {
  std::unique_ptr<CodexConversation> conv;
  base::ScopeExit close([&] {
    if (conv) conv->Close();
  });
  std::string last_id, last_status, last_answer;
  auto done = [&](const std::string& id, const std::string& status, const std::string& answer) {
    json::Value reply;
    // The result is not checked: a lost answer brings the task back, and
    // its id gets the same answer again.
    (void)loop.fetch(ctx,
                     {{"action", "codex-done"}, {"id", id}, {"status", status}, {"answer", answer}},
                     reply);
  };
  // Checked between tasks, not during one. A running task ends early through ctx, from which the
  // conversation's context is derived.
  while (!ctx.done() && loop.alive() && loop.window() == loop.program) {
    json::Value reply;
    if (loop.fetch(ctx, {{"action", "codex-read"}}, reply)) {
      // The pause keeps a failing mailbox from being polled without rest; it ends the loop if ctx
      // finishes meanwhile.
      if (ctx.wait_for(loop.timing.retry)) break;
      continue;
    }
    const std::string id = Str(reply, "id");
    if (id.empty()) {
      auto ok = reply.is_object() ? reply.find("ok") : reply.end();
      // No id but "ok": true means there is no task yet, so the mailbox is read again at once. Any
      // other reply without an id ends the loop.
      if (reply.is_object() && ok != reply.end() && ok->is_boolean() && ok->get<bool>()) continue;
      break;
    }
    const std::string message = Str(reply, "message");
    if (!IsRecordID(id) || base::TrimSpace(message).empty() ||
        message.size() > kCodexMessageLimit)
      break;
    if (id == last_id) {
      done(last_id, last_status, last_answer);
      continue;
    }
    // Asked again for each new task, since the folder may stop being a project between two tasks.
    // The trailing slash in the prefix keeps a sibling such as /run/client-projects-old from
    // matching.
    if (!loop.project_ok(loop.workspace) || loop.workspace == "/run/client-projects" ||
        loop.workspace.starts_with("/run/client-projects/"))
      break;
    std::string status = "failed";
    std::string answer(kCodexFailed);
    if (!conv) {
      auto started =
          CodexConversation::Start(ctx, loop.program, loop.workspace, loop.interactive, loop.timing);
      if (started) {
        conv = std::move(*started);
      } else {
        base::log::Warn("codex conversation did not start", {{"error", started.error().message()}});
      }
    }
    if (conv) {
      auto asked = conv->Ask(message);
      if (asked) {
        status = "completed";
        answer = *asked;
      } else {
        base::log::Warn("codex task failed", {{"error", asked.error().message()}});
        // After a timeout or a lost program the conversation is unusable, so it is dropped and the
        // next task starts another.
        conv->Close();
        conv.reset();
      }
    }
    // Kept for failures as well, so a repeated id gets the same outcome instead of running the
    // task a second time.
    last_id = id;
    last_status = status;
    last_answer = answer;
    done(id, status, answer);
  }
}

}  // namespace tolv::agents::conversations
