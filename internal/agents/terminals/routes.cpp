#include "internal/agents/terminals/routes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/web/websocket.h"
#include "internal/foundation/web/websocket_upgrade.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::agents::terminals {

using namespace std::chrono_literals;

namespace {

constexpr char kAccountBin[] = "/usr/local/libexec/claude-account";
constexpr char kWrapperDir[] = "/usr/local/libexec/claude-wrapper";

}  // namespace

const base::Error& ErrLocked() { return base::Sentinel<ErrLocked>("Tolv 已锁定，请重新解锁后操作"); }

std::string RemoteLine(const Core& core, const Spec& spec, const Selection& selection,
                       const std::string& terminal_id) {
  const std::string cd =
      spec.workspace.empty() ? "cd" : "cd " + core.quote(core.guest_path(spec.workspace));
  std::string run;
  if (spec.kind == "claude-login") {
    run = "exec env LOGIN_ID=" + core.quote(selection.guest_id) +
          " LOGIN_CONNECTION=" + core.quote(terminal_id) + " " + kAccountBin + " login " +
          core.quote(selection.guest_id);
  } else if (spec.kind == "claude") {
    // The wrapper folder goes first on PATH after the login shell's profile
    // has run, so that the guest's claude shim is the one found.
    std::string inner = core.claude_command();
    for (const std::string& arg : spec.claude_args) inner += " " + core.quote(arg);
    if (!selection.id.empty()) {
      inner = "export ACCOUNT_PROFILE_ID=" + core.quote(selection.guest_id) +
              " ACCOUNT_SUBJECT=" + core.quote(selection.subject) + " PATH=" + kWrapperDir +
              ":\"$PATH\"; exec " + inner;
    } else {
      inner = "exec " + inner;
    }
    run = "exec bash -lc " + core.quote(inner);
  } else {
    run = "exec env WORKBENCH_TERMINAL=1 bash -l";
  }
  // ssh -tt asks for the guest's terminal with the modes of this host's
  // side, which is raw; the guest's terminal gets the usual modes of an
  // interactive terminal (echo, line editing, CR-LF output, UTF-8 input).
  return "stty sane iutf8 2>/dev/null; " + cd + " && " + run;
}

std::string RemoteCommand(const Core& core, const Spec& spec, const Selection& selection,
                          const std::string& terminal_id) {
  return core.wrap_as_work_user(RemoteLine(core, spec, selection, terminal_id));
}

Routes::Routes(Core core, std::shared_ptr<Manager> manager)
    : core_(std::move(core)), manager_(std::move(manager)) {}

void Routes::List(web::ResponseWriter& w, web::Request&) {
  json::Value out = json::Value::array();
  for (json::Value& s : manager_->Snapshot()) out.push_back(std::move(s));
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  (void)w.Write(out.dump() + "\n");
}

void Routes::Create(web::ResponseWriter& w, web::Request& r) {
  TerminalRequest in;
  if (!webjson::ReadJSON(w, r, in)) return;
  auto authorized = [&] { return core_.authorized(r); };
  // A Claude terminal that starts a conversation opens through it, once
  // the checks that come before the account choice have passed.
  if (core_.open_conversation && in.kind == "claude") {
    if (std::optional<OpenError> refused = Precheck(in, authorized))
      return web::Error(w, refused->error.message(), refused->status);
    if (std::optional<base::Result<std::string>> opened = core_.open_conversation(r.ctx, in)) {
      if (!*opened)
        return web::Error(w, opened->error().message(),
                          base::Is(opened->error(), ErrLocked()) ? 423 : 409);
      std::shared_ptr<Session> s = manager_->Get(**opened);
      if (!s) return web::Error(w, "环境尚未就绪", 409);
      json::Value summary = s->Summary();
      w.header().Set("Content-Type", "application/json; charset=utf-8");
      (void)w.Write(summary.dump() + "\n");
      return;
    }
  }
  auto session = Open(in, {}, authorized);
  if (!session) {
    if (session.error().status == 0) return webjson::RequestError(w, session.error().error);
    return web::Error(w, session.error().error.message(), session.error().status);
  }
  json::Value summary = (*session)->Summary();
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  (void)w.Write(summary.dump() + "\n");
}

std::optional<Routes::OpenError> Routes::Precheck(TerminalRequest& in,
                                                  const std::function<bool()>& authorized) {
  auto fail = [](std::string text, int status) {
    return OpenError{base::Error::New(std::move(text)), status};
  };
  if (in.kind.empty()) in.kind = "shell";
  if (in.kind != "shell" && in.kind != "claude" && in.kind != "claude-login")
    return fail("未知的终端类型", 400);
  if (!authorized()) return OpenError{ErrLocked(), 423};
  if (!core_.ready()) return fail("环境尚未就绪", 409);
  if (!in.workspace.empty()) {
    const std::vector<std::string> allowed = core_.workspaces();
    if (std::find(allowed.begin(), allowed.end(), in.workspace) == allowed.end())
      return fail("项目未授权或已不可用", 400);
  }
  return std::nullopt;
}

std::expected<std::shared_ptr<Session>, Routes::OpenError> Routes::Open(
    TerminalRequest in, Conversation conversation, const std::function<bool()>& authorized) {
  auto fail = [](std::string text, int status) {
    return std::unexpected(OpenError{base::Error::New(std::move(text)), status});
  };
  std::unique_lock slot(create_, std::try_to_lock);
  if (!slot.owns_lock()) return fail("正在创建其他终端，请稍后重试", 409);
  if (std::optional<OpenError> refused = Precheck(in, authorized))
    return std::unexpected(std::move(*refused));
  if (!conversation.record_id.empty() && !conversation.launcher.empty() &&
      base::AsciiFields(conversation.launcher) != base::AsciiFields(core_.claude_command()))
    return fail("主机启动命令与原会话不一致，请恢复原配置后重试", 409);
  Spec spec;
  spec.kind = in.kind;
  spec.workspace = in.workspace;
  spec.background_login = in.background_login;
  spec.cli_session_id = conversation.record_id;
  spec.claude_args = std::move(conversation.claude_args);
  Selection selection;
  if (in.kind != "shell") {
    auto chosen = core_.select(in.claude_account_id, in.kind == "claude-login", in.workspace);
    if (!chosen) return fail(chosen.error().message(), 409);
    selection = *chosen;
    // A login for a new account runs with the node chosen for its draft; a
    // stored account's login with the account's own node.
    if (in.kind == "claude-login" && in.claude_account_id.empty()) {
      if (core_.set_login_draft_node) {
        if (base::Error err = core_.set_login_draft_node(selection.id, in.login_proxy_node))
          return fail(err.message(), 409);
        selection.has_node = !in.login_proxy_node.empty();
      } else if (!in.login_proxy_node.empty()) {
        return fail("账号专属网络启动失败，已阻止回落到环境出口", 409);
      }
    }
    // An account bound to its own node runs only inside that node's
    // network, never on the environment's exit instead.
    if (selection.has_node && !core_.route_account_command)
      return fail("账号专属网络启动失败，已阻止回落到环境出口", 409);
    spec.claude_account_id = selection.id;
    spec.claude_account_source = selection.source;
    spec.claude_guest_id = selection.guest_id;
    spec.claude_subject = selection.subject;
  }
  auto target = core_.ssh_target();
  if (!target) return fail("环境尚未就绪", 409);
  const std::string id = NewTerminalID();
  std::string remote;
  if (selection.has_node) {
    auto routed = core_.route_account_command(core_.lifetime(), selection.id,
                                              RemoteLine(core_, spec, selection, id));
    if (!routed) return fail(routed.error().message(), 409);
    remote = std::move(*routed);
    spec.claude_route = selection.id;
  } else {
    remote = RemoteCommand(core_, spec, selection, id);
  }
  auto cmd = core_.ssh_command({"-tt", *target, "--", remote});
  if (!cmd) return fail("环境尚未就绪", 409);
  // The page's terminal is xterm.js; ssh hands the name to the guest.
  cmd->env.push_back("TERM=xterm-256color");
  auto session = std::make_shared<Session>(id, spec);
  // A conversation terminal reports its start-up from the beginning.
  if (!spec.cli_session_id.empty()) session->OpenCLIStartup();
  // The end holds its own copies of what it calls: the routes, and the
  // manager, may be gone by the time a terminal ends.
  std::weak_ptr<Session> weak = session;
  std::weak_ptr<Manager> weak_manager = manager_;
  auto on_end = [weak, weak_manager, confirm = core_.confirm_login,
                 begin = core_.begin_activity] {
    if (std::shared_ptr<Manager> m = weak_manager.lock()) m->NoteExit();
    std::shared_ptr<Session> s = weak.lock();
    if (!s || s->spec().kind != "claude-login" || !confirm || !begin) return;
    // The login is confirmed off the reader's thread, so the terminal's end
    // is not held up by the guest. Its activity is begun here, before the
    // end is signalled and before the thread starts, so that a close that
    // follows waits for the confirmation; a closing service confirms none.
    base::Result<std::function<void()>> activity = begin();
    if (!activity) return;
    std::thread([s, confirm, end = std::move(*activity)] {
      s->SetLoginNotice(confirm(s->spec().claude_account_id));
      end();
    }).detach();
  };
  if (base::Error err = session->Start(core_.lifetime(), std::move(*cmd), on_end))
    return std::unexpected(OpenError{err, 0});
  if (!manager_->Insert(session)) {
    session->Close();
    return fail("环境尚未就绪", 409);
  }
  if (in.kind == "claude" && !selection.id.empty())
    core_.note_selection(selection.id, in.workspace);
  core_.wake();
  if (in.kind == "shell") core_.shell_started();
  return session;
}

void Routes::Delete(web::ResponseWriter& w, web::Request& r) {
  if (!manager_->Remove(r.PathValue("id"))) return web::NotFound(w);
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  (void)w.Write("{\"ok\":true}\n");
}

namespace {

struct LoginLinkReply {
  std::string url;
  bool opened = false;
  std::string error;
};
constexpr auto JsonFields(const LoginLinkReply*) {
  return json::Fields(json::Field("url", &LoginLinkReply::url),
                      json::Field("opened", &LoginLinkReply::opened),
                      json::Field("error", &LoginLinkReply::error, json::OmitEmpty));
}

struct NoInput {};
constexpr auto JsonFields(const NoInput*) { return json::Fields(); }

}  // namespace

void Routes::LoginLink(web::ResponseWriter& w, web::Request& r) {
  std::shared_ptr<Session> s = manager_->Get(r.PathValue("id"));
  if (!s) return web::NotFound(w);
  if (r.content_length != 0) {
    NoInput in;
    if (!webjson::ReadJSON(w, r, in)) return;
  }
  if (!core_.authorized(r)) return web::Error(w, ErrLocked().message(), 423);
  if (s->spec().kind != "claude-login") return web::Error(w, "只有登录终端有登录链接", 409);
  if (s->closed()) return web::Error(w, "登录终端已结束，请重新开始登录", 409);
  std::optional<std::string> link = LoginLinkIn(s->HistoryText());
  if (!link) return web::Error(w, "登录链接尚未出现，请稍候再试", 409);
  LoginLinkReply reply;
  reply.url = *link;
  if (core_.open_login_link) {
    base::Error err =
        core_.open_login_link(r.ctx, *link, s->spec().claude_guest_id, s->spec().claude_route,
                              s->spec().claude_account_id);
    reply.opened = !err;
    if (err) reply.error = err.message();
  }
  webjson::JSONReply(w, reply);
}

void Routes::Stream(web::ResponseWriter& w, web::Request& r) {
  std::shared_ptr<Session> s = manager_->Get(r.PathValue("id"));
  if (!s) return web::NotFound(w);
  auto upgraded = web::UpgradeWithCompression(core_.origin, w, r, false, web::kDefaultReadLimit);
  if (!upgraded) return;
  std::shared_ptr<web::WebSocket> ws = std::move(*upgraded);
  web::StartWebSocketKeepalive(r.ctx, ws.get(), web::kWebSocketKeepalive);

  Pump(s, std::move(ws), r.ctx);
}

void Routes::Pump(const std::shared_ptr<Session>& s, std::shared_ptr<web::WebSocket> ws,
                  const base::Context& ctx) {
  auto viewer = std::make_shared<Viewer>();
  // Dropped by the reader: a write that cannot go out ends soon.
  viewer->on_drop = [ws] { (void)ws->SetWriteDeadline(base::Clock::now() + 2s); };
  s->Attach(viewer);
  // Set once this side's reading has ended the stream: the writer then just
  // leaves.
  auto reading_ended = std::make_shared<std::atomic<bool>>(false);
  std::thread writer([ws, viewer, s, ctx, reading_ended] {
    while (std::optional<std::string> m = viewer->queue->Pop(ctx)) {
      if (ws->WriteMessage(web::MessageType::kBinary, *m)) {
        ws->CloseNow();
        return;
      }
    }
    if (reading_ended->load()) return;
    if (ctx.done()) return ws->CloseNow();
    if (viewer->queue->dropped()) {
      (void)ws->SetWriteDeadline(base::Clock::now() + 2s);
      (void)ws->Close(1013, "terminal viewer fell behind", 2s);
      return;
    }
    if (s->closed()) {
      json::Value exit = {{"type", "exit"}, {"code", s->exit_code()}};
      (void)ws->WriteMessage(web::MessageType::kText, exit.dump());
      (void)ws->Close(1000, "terminal closed", 5s);
      return;
    }
    ws->CloseNow();
  });

  for (;;) {
    auto m = ws->ReadMessage();
    if (!m) break;
    if (m->type == web::MessageType::kBinary) {
      if (s->Type(m->data)) break;
      continue;
    }
    json::Value v = json::Value::parse(m->data, nullptr, false);
    const bool resize = v.is_object() && v.size() == 3 && v.value("type", "") == "resize" &&
                        v["cols"].is_number_integer() && v["rows"].is_number_integer() &&
                        v["cols"].get<int64_t>() >= 1 && v["cols"].get<int64_t>() <= 1000 &&
                        v["rows"].get<int64_t>() >= 1 && v["rows"].get<int64_t>() <= 1000;
    if (!resize) {
      reading_ended->store(true);
      viewer->queue->Drop();
      s->Detach(viewer);
      writer.join();
      (void)ws->Close(1003, "unsupported terminal message", 2s);
      return;
    }
    (void)s->Resize(static_cast<uint16_t>(v["cols"].get<int64_t>()),
                    static_cast<uint16_t>(v["rows"].get<int64_t>()));
  }
  reading_ended->store(true);
  s->Detach(viewer);
  viewer->queue->Drop();
  writer.join();
}

// ---- The host command line ----------------------------------------------------------

void Routes::HostCLI(web::ResponseWriter& w, web::Request& r) {
  std::string kind = url::QueryValue(r.raw_query, "kind");
  const std::string workspace = url::QueryValue(r.raw_query, "workspace");
  if (kind.empty()) kind = "shell";
  if (kind != "shell" && kind != "claude") return web::Error(w, "未知的终端类型", 400);
  if (!workspace.empty()) {
    const std::vector<std::string> allowed = core_.workspaces();
    if (std::find(allowed.begin(), allowed.end(), workspace) == allowed.end())
      return web::Error(w, "项目未授权或已不可用", 400);
  }
  if (!core_.lock_operation || !core_.host_cli_uses)
    return web::Error(w, "环境尚未就绪", 409);
  // The start waits for the operation lock, so that it never overlaps a
  // start, stop or hand-over, and then for readiness.
  auto release = core_.lock_operation(r.ctx);
  if (!release) return web::Error(w, release.error().message(), 409);
  base::ScopeExit unlock([&release] {
    if (*release) (*release)();
  });
  if (!core_.ready()) return web::Error(w, "环境尚未就绪", 409);
  Spec spec;
  spec.kind = kind;
  spec.workspace = workspace;
  Selection selection;
  if (kind == "claude") {
    auto chosen = core_.select("", false, workspace);
    if (!chosen) return web::Error(w, chosen.error().message(), 409);
    selection = *chosen;
    if (selection.has_node && !core_.route_account_command)
      return web::Error(w, "账号专属网络启动失败，已阻止回落到环境出口", 409);
    spec.claude_account_id = selection.id;
    spec.claude_guest_id = selection.guest_id;
    spec.claude_subject = selection.subject;
  }
  auto target = core_.ssh_target();
  if (!target) return web::Error(w, "环境尚未就绪", 409);
  const std::string id = NewTerminalID();
  std::string remote;
  if (selection.has_node) {
    auto routed = core_.route_account_command(core_.lifetime(), selection.id,
                                              RemoteLine(core_, spec, selection, id));
    if (!routed) return web::Error(w, routed.error().message(), 409);
    remote = std::move(*routed);
    spec.claude_route = selection.id;
  } else {
    remote = RemoteCommand(core_, spec, selection, id);
  }
  auto cmd = core_.ssh_command({"-tt", *target, "--", remote});
  if (!cmd) return web::Error(w, "环境尚未就绪", 409);
  cmd->env.push_back("TERM=xterm-256color");
  auto session = std::make_shared<Session>(id, spec);
  if (base::Error err = session->Start(core_.lifetime(), std::move(*cmd), {}))
    return webjson::RequestError(w, err);
  // The environment's stop ends the use.
  std::weak_ptr<Session> weak = session;
  HostCLIUse use;
  use.workspace = workspace;
  use.account_id = selection.id;
  if (!workspace.empty()) use.folders = {workspace};
  use.cancel = [weak] {
    if (std::shared_ptr<Session> t = weak.lock()) t->Close();
  };
  std::shared_ptr<HostCLIUses> uses = core_.host_cli_uses;
  const uint64_t key = uses->Add(std::move(use));
  base::ScopeExit end([&] {
    uses->Remove(key);
    session->Close();
  });
  (*release)();
  *release = nullptr;

  auto upgraded = web::UpgradeWithCompression(core_.origin, w, r, false, web::kDefaultReadLimit);
  if (!upgraded) return;
  std::shared_ptr<web::WebSocket> ws = std::move(*upgraded);
  web::StartWebSocketKeepalive(r.ctx, ws.get(), web::kWebSocketKeepalive);
  Pump(session, std::move(ws), r.ctx);
}

}  // namespace tolv::agents::terminals
