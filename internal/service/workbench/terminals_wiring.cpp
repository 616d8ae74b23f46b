#include "internal/service/workbench/terminals_wiring.h"

#include <algorithm>
#include <any>
#include <functional>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "internal/accounts/claudeaccounts/accounts.h"
#include "internal/agents/conversations/area.h"
#include "internal/agents/conversations/channel.h"
#include "internal/accounts/claudeaccounts/manager.h"
#include "internal/accounts/claudeaccounts/registry.h"
#include "internal/guest/guestlink/link.h"
#include "internal/files/projects/projects.h"
#include "internal/agents/terminals/host_cli.h"
#include "internal/agents/terminals/login_watch.h"
#include "internal/agents/terminals/terminals.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/webjson/webjson.h"
#include "internal/service/workbench/claude_accounts_wiring.h"
#include "internal/service/workbench/fileinput_wiring.h"
#include "internal/service/workbench/guard.h"
#include "internal/service/notifications/notifications.h"
#include "internal/service/workbench/account_network_wiring.h"
#include "internal/service/workbench/routes.h"

namespace tolv::service::workbench {

namespace {

// The terminal table as the core asks it.
class ServiceTerminals : public agents::terminals::Terminals {
 public:
  // connection_of: the CLI connection of a conversation record ("" when
  // it has none).
  ServiceTerminals(std::shared_ptr<agents::terminals::Manager> m,
                   std::shared_ptr<agents::terminals::ShellLoginWatch> watch,
                   std::function<std::string(const std::string&)> connection_of)
      : m_(std::move(m)), watch_(std::move(watch)), connection_of_(std::move(connection_of)) {}
  void Close() override {
    watch_->Stop();
    m_->CloseAll(true);
  }
  void CloseAll() override { m_->CloseAll(false); }
  bool HasLive() override { return m_->HasLive(); }
  std::vector<std::string> Snapshot() override {
    std::vector<std::string> out;
    for (const auto& s : m_->Sessions())
      if (!s->closed()) out.push_back(s->id());
    return out;
  }
  // The channel connections of the live terminals that carry a
  // conversation (their state files are what the notification watch reads).
  std::vector<std::string> ManagedConnections() override {
    std::vector<std::string> out;
    for (const auto& s : m_->Sessions()) {
      const std::string& record = s->spec().cli_session_id;
      if (record.empty() || s->closed()) continue;
      std::string connection = connection_of_(record);
      if (!connection.empty() && std::find(out.begin(), out.end(), connection) == out.end())
        out.push_back(std::move(connection));
    }
    return out;
  }
  // The core channel program, whose "ROOT = " line names the guest's
  // channel state folder.
  std::optional<std::string> GuestChannelProgram() override {
    return std::string(agents::conversations::ChannelCoreProgram());
  }
  std::vector<std::string> ActiveAccounts() override { return {}; }

 private:
  std::shared_ptr<agents::terminals::Manager> m_;
  std::shared_ptr<agents::terminals::ShellLoginWatch> watch_;
  std::function<std::string(const std::string&)> connection_of_;
};

}  // namespace

void FillClaudeAccountTerminals(Server& s, accounts::claudeaccounts::Core& c) {
  if (!s.terminal_manager) s.terminal_manager = std::make_shared<agents::terminals::Manager>();
  if (!s.host_cli_uses) s.host_cli_uses = std::make_shared<agents::terminals::HostCLIUses>();
  std::shared_ptr<agents::terminals::Manager> m = s.terminal_manager;
  // The running phone turns and the host command line's uses that name an
  // account.
  Server* sp = &s;
  c.active_account_runs = [sp, uses = s.host_cli_uses] {
    std::map<std::string, int> runs = uses->AccountRuns();
    if (std::shared_ptr<agents::conversations::Area> area = sp->conversations_area) {
      for (const auto& [id, n] : area->store().ActiveAccounts())
        if (!id.empty()) runs[id] += n;
    }
    return runs;
  };
  c.terminals = [m] {
    std::vector<accounts::claudeaccounts::TerminalSummary> out;
    for (const auto& t : m->Sessions())
      out.push_back({t->spec().kind, t->spec().claude_account_id, t->closed()});
    return out;
  };
  // The first open terminal of the account decides.
  c.existing_claude_login = [m](std::string_view id) -> base::Result<bool> {
    for (const auto& t : m->Sessions()) {
      if (t->closed() || t->spec().claude_account_id != id) continue;
      if (t->spec().kind == "claude-login") return true;
      return base::Fail(std::string("请先结束此账号的登录或运行中的终端，再更改登录身份"));
    }
    return false;
  };
}

agents::terminals::Core TerminalsCoreFor(Server& s) {
  Server* sp = &s;
  if (!s.host_cli_uses) s.host_cli_uses = std::make_shared<agents::terminals::HostCLIUses>();
  agents::terminals::Core c;
  c.origin = s.origin;
  c.authorized = [](const web::Request& r) {
    const std::any* v = r.ctx.value(AccountEpochKey());
    if (v == nullptr) return false;
    const auto* epoch = std::any_cast<base::Context>(v);
    return epoch != nullptr && !epoch->done();
  };
  c.ready = [sp] {
    std::lock_guard lock(sp->mu);
    return sp->ready && !sp->ClosingLocked();
  };
  c.workspaces = [sp] {
    auto paths = sp->Projects().Paths();
    return paths ? *paths : std::vector<std::string>{};
  };
  // The guest sees the host's folders at the same paths on this system.
  c.guest_path = [](const std::string& path) { return path; };
  c.quote = [](std::string_view word) { return guest::guestlink::ShellQuote(word); };
  c.wrap_as_work_user = [sp](const std::string& line) { return sp->Runtime().WrapAsWorkUser(line); };
  c.ssh_target = [sp] { return sp->Runtime().SSHTarget(); };
  c.ssh_command = [sp](const std::vector<std::string>& args) {
    return sp->Runtime().SSHCommand(args);
  };
  c.claude_command = [sp] {
    std::lock_guard lock(sp->mu);
    const std::string& command = sp->preferences.claude_terminal_command;
    return command.empty() ? std::string("claude") : command;
  };
  c.select = [sp](const std::string& account_id, bool login,
                  const std::string& project) -> base::Result<agents::terminals::Selection> {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = sp->claude_accounts;
    if (!accounts) return base::Fail(std::string("环境尚未就绪"));
    auto chosen = accounts->SelectClaudeAccount(account_id, login, project);
    if (!chosen) return base::Fail(chosen.error());
    agents::terminals::Selection out{chosen->id, chosen->guest_id, chosen->subject, "", false};
    if (!out.id.empty()) {
      std::lock_guard lock(accounts->manager().mu);
      if (auto list = accounts->Load()) {
        if (const accounts::claudeaccounts::ClaudeAccount* a = list->Find(out.id)) {
          out.source = a->source.empty() ? "managed" : a->source;
          out.has_node = !a->proxy_node_id.empty();
        } else if (list->pending_login == out.id) {
          // The login draft runs with the node chosen for it.
          out.has_node = !list->pending_proxy_node.empty();
        }
      }
    }
    return out;
  };
  c.note_selection = [sp](const std::string& id, const std::string& project) {
    if (sp->claude_accounts) sp->claude_accounts->NoteClaudeSelection(id, project);
  };
  // Runs inside the activity that begin_activity began for it.
  c.confirm_login = [sp](const std::string& id) -> std::string {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = sp->claude_accounts;
    if (!accounts) return "";
    (void)accounts->ConfirmLoginTerminal(id);
    std::lock_guard lock(accounts->manager().mu);
    return accounts->manager().login_account == id ? accounts->manager().login_notice : "";
  };
  c.begin_activity = [sp]() -> base::Result<std::function<void()>> {
    auto activity = sp->BeginActivity(sp->LifetimeContext());
    if (!activity) return base::Fail(activity.error());
    return std::move(activity->end);
  };
  c.wake = [sp] {
    if (auto hub = sp->registry.Find<notifications::NotificationHub>()) hub->Wake();
  };
  c.shell_started = [sp] { RefreshShellLoginWatch(*sp); };
  c.lifetime = [sp] { return sp->LifetimeContext(); };
  c.route_account_command = AccountCommandRouter(s);
  c.set_login_draft_node = LoginDraftNodeSetter(s);
  // The host command line waits for the operation lock while no job runs.
  c.lock_operation = [sp](const base::Context& ctx) -> base::Result<std::function<void()>> {
    if (base::Error err = sp->JobRunner().LockCompletion(ctx)) return base::Fail(err);
    return std::function<void()>([sp] { sp->op.unlock(); });
  };
  c.host_cli_uses = s.host_cli_uses;
  // A sign-in link opens in the guest's browser for the login profile, as
  // the login terminal's own browser opener asks it.
  c.open_login_link = [sp](const base::Context& ctx, const std::string& link,
                           const std::string& login_id, const std::string& route,
                           const std::string& account_id) {
    json::Value body = {{"url", link}, {"login", login_id}, {"route", route}, {"account", account_id}};
    auto reply = GuestBrowserRequest(*sp, ctx, "POST", "/login-open", body.dump());
    return reply ? base::Error() : reply.error();
  };
  // A Claude terminal in a project folder starts a conversation, when the
  // Claude command is one a conversation can run with.
  c.open_conversation = [sp](const base::Context& ctx, const agents::terminals::TerminalRequest& in)
      -> std::optional<base::Result<std::string>> {
    std::shared_ptr<agents::conversations::Area> area = sp->conversations_area;
    if (!area || in.workspace.empty()) return std::nullopt;
    if (!agents::conversations::MobileLaunchArgs(area->core().claude_command())) return std::nullopt;
    if (!area->core().project_workspace(in.workspace)) return std::nullopt;
    auto opened = area->OpenNewTerminalConversation(ctx, in.workspace, in.claude_account_id,
                                                    in.auto_handoff);
    // The conversations' lock refusal is answered as the terminals' own.
    if (!opened && base::Is(opened.error(), agents::conversations::ErrLocked()))
      return base::Result<std::string>(base::Fail(agents::terminals::ErrLocked()));
    return opened;
  };
  return c;
}

void CloseTerminalsBeforeStop(Server& s) {
  if (s.conversations_area) s.conversations_area->StopAll();
  s.Terminals().CloseAll();
  if (s.host_cli_uses) s.host_cli_uses->CancelAll();
}

base::Error CheckCLIHostProject(Server& s, const std::string& folder) {
  std::shared_ptr<agents::terminals::HostCLIUses> uses = s.host_cli_uses;
  return uses ? uses->CheckProject(folder) : base::Error();
}

void RefreshShellLoginWatch(Server& s) {
  if (s.shell_login_watch) s.shell_login_watch->Refresh();
}

void RegisterTerminalRoutes(Server& s, RouteTable& table) {
  if (!s.terminal_manager) s.terminal_manager = std::make_shared<agents::terminals::Manager>();
  if (!s.host_cli_uses) s.host_cli_uses = std::make_shared<agents::terminals::HostCLIUses>();
  auto manager = s.terminal_manager;
  Server* sp = &s;
  agents::terminals::ShellLoginWatch::Deps watch;
  watch.epoch = [sp] { return OpenAccountEpoch(*sp); };
  watch.live_shell = [manager] {
    for (const auto& t : manager->Sessions())
      if (!t->closed() && t->spec().kind == "shell") return true;
    return false;
  };
  watch.inspect = [sp](const base::Context& ctx) {
    if (sp->claude_accounts) (void)sp->claude_accounts->InspectClaudeDefault(ctx, true);
  };
  s.shell_login_watch = std::make_shared<agents::terminals::ShellLoginWatch>(std::move(watch));
  s.terminal_service = std::make_shared<ServiceTerminals>(
      manager, s.shell_login_watch, [sp = &s](const std::string& record) {
        std::shared_ptr<agents::conversations::Area> area = sp->conversations_area;
        return area ? area->ConnectionOf(record) : std::string();
      });
  // Kept when the neighbours brought their own terminals.
  (void)s.registry.Provide<agents::terminals::Terminals>(s.terminal_service);
  auto routes = std::make_shared<agents::terminals::Routes>(TerminalsCoreFor(s), manager);
  s.terminal_routes = routes;
  using Handler = void (agents::terminals::Routes::*)(web::ResponseWriter&, web::Request&);
  auto bind = [routes](Handler h) -> web::HandlerFunc {
    return [routes, h](web::ResponseWriter& w, web::Request& r) { ((*routes).*h)(w, r); };
  };
  // The list carries the conversation keys of the terminals' conversations.
  table.HandleFunc("GET /api/terminals", [sp, routes](web::ResponseWriter& w, web::Request& r) {
    std::shared_ptr<agents::conversations::Area> area = sp->conversations_area;
    if (!area) return routes->List(w, r);
    json::Value out = json::Value::array();
    for (json::Value& t : area->TerminalSummaries()) out.push_back(std::move(t));
    w.header().Set("Content-Type", "application/json; charset=utf-8");
    (void)w.Write(out.dump() + "\n");
  });
  table.HandleFunc("POST /api/terminals", bind(&agents::terminals::Routes::Create));
  // Closing a live terminal that carries a conversation archives the
  // conversation, which removes the terminal.
  table.HandleFunc("DELETE /api/terminals/{id}", [sp, routes, manager](web::ResponseWriter& w,
                                                                      web::Request& r) {
    std::shared_ptr<agents::conversations::Area> area = sp->conversations_area;
    std::shared_ptr<agents::terminals::Session> t = manager->Get(r.PathValue("id"));
    if (!area || !t || t->closed() || t->spec().cli_session_id.empty()) return routes->Delete(w, r);
    base::Error err = area->SetSessionArchived(t->spec().cli_session_id, true, nullptr);
    if (err && !base::Is(err, agents::conversations::ErrRecordNotFound()))
      return webjson::RequestError(w, err);
    (void)manager->Remove(t->id());
    webjson::JSONReply(w, webjson::OkReply{});
  });
  table.HandleFunc("GET /api/terminals/{id}/stream", bind(&agents::terminals::Routes::Stream));
  table.HandleFunc("POST /api/terminals/{id}/login-link", bind(&agents::terminals::Routes::LoginLink));
  // Reached only with the host command line's proof (the guard checks it).
  table.HandleFunc("GET /api/host-cli", bind(&agents::terminals::Routes::HostCLI));
}

}  // namespace tolv::service::workbench
