/*
 * Runs the desktop end of the remote approval channel, where questions from a remote host are put
 * to the local user. RunRemoteApprovalClientWithUI reconnects until its context or the session
 * ends, and ServeRemoteApprovalOnce opens one connection and reads its frames. A valid "ask"
 * becomes a task in ClientChannel, which tries the web window, then the native dialog, and writes
 * an "answer" frame with the same id. Reading goes on meanwhile, so pings and cancels are handled
 * while a question is open.
 */
#include "internal/tools/approvals/remote_client.h"

#include <map>
#include <mutex>
#include <vector>

#include "internal/foundation/base/format_chars.h"
#include "internal/foundation/base/task_group.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/base/text.h"

namespace tolv::tools::approvals {

namespace {

constexpr const char* kIdeographicSpace = "\u3000";
// The questions of one channel that may wait for the dialog at once.
constexpr size_t kMaxQuestionsWaiting = 16;

std::string ShownHost(const std::string& host) {
  std::string h(base::TrimSpace(host));
  return h.empty() ? "远程主机" : h;
}

bool Blank(const std::string& s) { return base::TrimSpace(s).empty(); }

}  // namespace

base::Error ValidateRemoteApprovalPrompt(const RemotePrompt& p) {
  struct FieldRule {
    const std::string* value;
    size_t max;
  };
  // The rules point into the prompt, so they must not outlive it. Limits are in bytes, and an
  // optional field such as the shell may be empty.
  std::vector<FieldRule> rules;
  if (p.kind == "tool") {
    if (Blank(p.plugin) || Blank(p.tool)) return base::Error::New("tool approval prompt is incomplete");
    rules = {{&p.plugin, 80}, {&p.tool, 200}, {&p.arguments, 4000}};
  } else if (p.kind == "command") {
    if (Blank(p.command) || Blank(p.dir)) return base::Error::New("command approval prompt is incomplete");
    rules = {{&p.command, 4000}, {&p.dir, 1024}, {&p.shell, 32}, {&p.project, 1024}};
  } else {
    return base::Error::New("unknown approval prompt kind");
  }
  for (const auto& r : rules) {
    if (r.value->size() > r.max) return base::Error::New("approval prompt exceeds length limit");
    if (base::HasHiddenCharacters(*r.value))
      return base::Error::New("approval prompt contains control or invisible characters");
  }
  return {};
}

// Returns the title first, then the message. A kind other than "command" gets the plugin wording,
// so the prompt must have been validated before.
std::pair<std::string, std::string> FormatRemoteApprovalDialog(const std::string& host_name, const RemotePrompt& p) {
  std::string host = ShownHost(host_name);
  std::string sp = kIdeographicSpace;
  if (p.kind == "command") {
    std::string m = "远程主机" + sp + host;
    if (!Blank(p.project)) m += "\n项目「" + ApprovalProjectName(p.project) + "」";
    m += "\n目录" + sp + p.dir;
    if (!p.shell.empty()) m += "\nShell" + sp + p.shell;
    m += "\n\n" + p.command +
         "\n\n命令将以远程主机的系统账户权限在该服务器上运行。「始终允许」会记住远程主机上的授权，以后运行命令不再询问；可在插件页随时撤销。";
    return {"允许在远程主机「" + host + "」上运行命令？", m};
  }
  std::string title = p.from_view ? "允许远程主机「" + host + "」上的插件页面使用工具？"
                                  : "允许远程主机「" + host + "」上的 Claude 使用插件？";
  std::string m = "远程主机" + sp + host + "\n插件「" + p.plugin + "」\n工具" + sp + p.tool;
  if (p.from_view) m += "\n来源" + sp + "插件自己的页面";
  m += "\n\n" + p.arguments +
       "\n\n插件将在远程主机上运行。「始终允许」会记住远程主机上对该插件的授权，以后不再询问；可在插件页随时撤销。";
  return {title, m};
}

WebRequest RemoteApprovalUIRequest(const std::string& host_name, const RemotePrompt& p) {
  WebRequest r;
  r.kind = p.kind;
  r.target = "remote";
  r.host_name = ShownHost(host_name);
  r.plugin = p.plugin;
  r.tool = p.tool;
  r.project = p.project;
  r.dir = p.dir;
  r.shell = p.shell;
  r.command = p.command;
  r.arguments = p.arguments;
  r.from_view = p.from_view;
  r.force_ask = p.force_ask;
  if (p.kind == "command") {
    r.project_name = p.project.empty() ? "" : ApprovalProjectName(p.project);
    r.project_grant = p.project_grant;
    // The prompt carries no permission list, so it is rebuilt from the flag. Both lists must stay
    // equal to the ones Approve uses in decision.cpp, or the window would show a different grant
    // from the one stored.
    r.permissions = p.project_grant ? std::vector<std::string>{"commands"}
                                    : std::vector<std::string>{"commands", "files"};
  }
  return r;
}

namespace {

// One open channel of the client.
class ClientChannel : public std::enable_shared_from_this<ClientChannel> {
 public:
  ClientChannel(std::unique_ptr<web::Conn> conn, base::Context ctx, base::CancelFunc cancel)
      : conn_(std::move(conn)), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

  void Send(const ApprovalFrame& f) {
    auto line = EncodeFrame(f);
    if (!line) return;
    // Question tasks and the read loop write to the same connection; the lock keeps their frames
    // from mixing. A failed write is ignored here, while SendChecked reports it.
    std::lock_guard lock(write_mu_);
    (void)conn_->Write(*line);
  }
  base::Error SendChecked(const ApprovalFrame& f) {
    auto line = EncodeFrame(f);
    if (!line) return line.error();
    std::lock_guard lock(write_mu_);
    auto n = conn_->Write(*line);
    return n ? base::Error() : n.error();
  }

  void Ask(const ApprovalFrame& f, const std::string& host, const NativePrompt& native, const WebPrompt& web) {
    // Accepts 1 to 119 seconds and uses 120 for everything else: 30 stays 30, while 0 and 300 both
    // become 120.
    auto wait = (f.timeout_sec >= 1 && f.timeout_sec <= 119) ? std::chrono::seconds(f.timeout_sec)
                                                              : std::chrono::seconds(120);
    // The clock starts now, before the question gets its turn at the dialog. A 30-second question
    // behind one that stays open for 40 seconds expires without being shown.
    auto [qctx, qcancel] = base::WithTimeout(ctx_, wait);
    {
      std::lock_guard lock(mu_);
      // Registered before the task starts, so that a "cancel" frame read right after the "ask"
      // finds the question.
      waiting_[f.id] = qcancel;
    }
    auto self = shared_from_this();
    auto done = [self, qcancel, id = f.id] {
      qcancel();
      std::lock_guard lock(self->mu_);
      self->waiting_.erase(id);
    };
    // Everything is captured by value because the task outlives this call and the frame is gone
    // after one turn of the read loop. Holding self keeps the channel alive until the question is
    // done.
    base::Error started = questions_.Go([self, f, host, native, web, qctx, done] {
      std::lock_guard dialog(self->dialog_mu_);
      // The question may have expired or been cancelled while it queued; it is then reported as
      // unanswered and no window opens.
      if (qctx.done()) {
        self->Send({"answer", f.id, std::nullopt, 0, "deny", false});
        done();
        return;
      }
      Answer a;
      if (web) {
        a = web(qctx, RemoteApprovalUIRequest(host, *f.prompt));
      }
      if (!a.answered && native) {
        auto [title, message] = FormatRemoteApprovalDialog(host, *f.prompt);
        a = native(qctx, title, message);
      }
      const char* scope = a.scope == Scope::Once ? "once" : a.scope == Scope::Always ? "always" : "deny";
      self->Send({"answer", f.id, std::nullopt, 0, scope, a.answered});
      done();
    });
    // An Error is true on failure, so this branch runs when the task could not be started, as when
    // too many questions are waiting.
    if (started) {
      // Nobody here can be asked now: the remote workbench hears so at once
      // and asks its own surfaces.
      eventlog::Log("info", "host-tools", "remote approval question not shown: " + started.message());
      Send({"answer", f.id, std::nullopt, 0, "deny", false});
      done();
    }
  }

  void Cancel(const std::string& id) {
    base::CancelFunc c;
    {
      std::lock_guard lock(mu_);
      auto it = waiting_.find(id);
      if (it == waiting_.end()) return;
      c = it->second;
      waiting_.erase(it);
    }
    // Called after mu_ is released, since the question that this ends takes mu_ itself in done().
    // The task still sends its answer frame.
    c();
  }

  void Finish() {
    std::map<std::string, base::CancelFunc> waiting;
    {
      std::lock_guard lock(mu_);
      // Emptying the map under the lock lets the cancel functions run outside it; a question that
      // finishes meanwhile erases an id that is already gone, which does no harm.
      waiting.swap(waiting_);
    }
    for (auto& [id, c] : waiting) c();
    cancel_();
    (void)conn_->Close();
    // Closed last, after the questions are cancelled and the connection is shut, so that prompts
    // watching their context are already giving up.
    questions_.Close();
  }

  web::Conn& conn() { return *conn_; }

 private:
  std::unique_ptr<web::Conn> conn_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex write_mu_;
  std::mutex dialog_mu_;
  std::mutex mu_;
  std::map<std::string, base::CancelFunc> waiting_;
  // The questions' tasks: each waits its turn at the dialog, so only a few
  // may wait at once; a finished one is joined when the next one starts.
  base::TaskGroup questions_{base::Context::Background(), kMaxQuestionsWaiting};
};

}  // namespace

base::Error ServeRemoteApprovalOnce(const base::Context& ctx, const RemoteChannelSession& session,
                                    const std::string& host_name, const NativePrompt& native, const WebPrompt& web) {
  auto [cctx, ccancel] = base::WithCancel(ctx);
  // Makes cctx end with the session as well as with the caller's context.
  auto stop_with_session = base::AfterFunc(session.context, ccancel);
  struct Release {
    std::function<bool()> stop;
    base::CancelFunc cancel;
    // Runs on every return, the early ones included, so the hook on the session context does not
    // outlast this call.
    ~Release() {
      stop();
      cancel();
    }
  } release{stop_with_session, ccancel};
  if (!session.open) return base::Error::New("no remote session transport");
  auto reply = session.open(cctx);
  if (!reply) return reply.error();
  if (reply->status == 403 || reply->status == 404 || reply->status == 423)
    return base::Error::New("status " + std::to_string(reply->status));
  // Needs all three: status 101, a connection, and the approval protocol named in the upgrade
  // reply, compared without regard to case.
  if (reply->status != 101 || !reply->conn || !base::AsciiEqualFold(reply->upgrade, kApprovalProtocol))
    return base::Error::New("unexpected upgrade response " + std::to_string(reply->status));
  auto channel = std::make_shared<ClientChannel>(std::move(reply->conn), cctx, ccancel);
  web::Conn* conn = &channel->conn();
  // The callback holds the channel: when the context ends on another thread
  // just as the loop ends, the callback may still be running after
  // close_on_end() has returned.
  auto close_on_end = base::AfterFunc(cctx, [channel] { (void)channel->conn().Close(); });
  base::Error result;
  FrameReader reader(*conn);
  while (true) {
    auto next = reader.Next();
    if (!next) {
      result = next.error();
      break;
    }
    // An empty frame without an error is an ordinary end of the stream; result stays empty and the
    // caller logs nothing.
    if (!*next) break;
    const ApprovalFrame& f = **next;
    if (f.type == "ping") {
      if (auto err = channel->SendChecked({"pong"})) {
        result = err;
        break;
      }
    } else if (f.type == "cancel") {
      channel->Cancel(f.id);
    } else if (f.type == "ask" && !f.id.empty() && f.prompt) {
      if (ValidateRemoteApprovalPrompt(*f.prompt)) {
        // Sent with answered set to true, so a malformed prompt is a final refusal. The replies in
        // Ask that use false say that nobody was asked.
        channel->Send({"answer", f.id, std::nullopt, 0, "deny", true});
      } else {
        channel->Ask(f, host_name, native, web);
      }
    }
  }
  close_on_end();
  channel->Finish();
  return result;
}

void RunRemoteApprovalClientWithUI(const base::Context& ctx, const RemoteChannelSession& session,
                                   const std::string& host_name, NativePrompt native, WebPrompt web,
                                   const PauseFunc& pause, const std::function<void(const std::string&)>& log) {
  if (!native) {
    native = [](const base::Context& c, const std::string& title, const std::string& message) {
      return approvalprompt::AskScope(c, title, message);
    };
  }
  // The pause doubles while it is below 5 seconds, giving 0.5, 1, 2, 4 and then 8 seconds for
  // every later try.
  std::chrono::nanoseconds wait = std::chrono::milliseconds(500);
  auto ended = [&] { return ctx.done() || session.context.done(); };
  while (!ended()) {
    base::Error err = ServeRemoteApprovalOnce(ctx, session, host_name, native, web);
    if (ended()) return;
    if (err) {
      std::string line = "remote approval channel ended: " + err.message();
      if (log) {
        log(line);
      } else {
        eventlog::Log("info", "host-tools", line);
      }
    }
    bool slept;
    if (pause) {
      // A supplied pause sees ctx alone; the end of the session is noticed by ended() after it
      // returns. The built-in sleep below wakes for either one.
      slept = pause(ctx, wait);
    } else {
      auto [both, stop] = base::WithCancel(ctx);
      auto with_session = base::AfterFunc(session.context, stop);
      slept = base::SleepFor(both, wait);
      with_session();
      stop();
    }
    if (!slept || ended()) return;
    if (wait < std::chrono::seconds(5)) wait *= 2;
  }
}

}  // namespace tolv::tools::approvals
