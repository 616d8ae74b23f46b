#include "internal/service/workbench/terminals_wiring.h"
#include "internal/accounts/workbenchaccount/epoch.h"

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
#include "internal/files/fileinput/install.h"
#include "internal/files/projects/projects.h"
#include "internal/agents/terminals/host_cli.h"
#include "internal/agents/terminals/login_watch.h"
#include "internal/agents/terminals/terminals.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/webjson/webjson.h"
#include "internal/service/workbench/guard.h"
#include "internal/service/notifications/notifications.h"
#include "internal/network/accountnet/install.h"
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

// The terminal table and the host command line's uses, made on first use
// and provided in the registry for the areas that ask them.
void EnsureTerminalTable(Server& s) {
  if (!s.terminal_manager) s.terminal_manager = std::make_shared<agents::terminals::Manager>();
  if (!s.host_cli_uses) s.host_cli_uses = std::make_shared<agents::terminals::HostCLIUses>();
  if (!s.registry.Find<agents::terminals::Manager>())
    (void)s.registry.Provide<agents::terminals::Manager>(s.terminal_manager);
  if (!s.registry.Find<agents::terminals::HostCLIUses>())
    (void)s.registry.Provide<agents::terminals::HostCLIUses>(s.host_cli_uses);
}

}  // namespace

agents::terminals::Core TerminalsCoreFor(Server& s) {
  Server* sp = &s;
  EnsureTerminalTable(s);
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
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = sp->registry.Find<accounts::claudeaccounts::Accounts>();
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
    if (auto accounts = sp->registry.Find<accounts::claudeaccounts::Accounts>()) accounts->NoteClaudeSelection(id, project);
  };
  // Runs inside the activity that begin_activity began for it.
  c.confirm_login = [sp](const std::string& id) -> std::string {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = sp->registry.Find<accounts::claudeaccounts::Accounts>();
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
  c.route_account_command = network::accountnet::AccountCommandRouter(s.registry);
  c.set_login_draft_node = network::accountnet::LoginDraftNodeSetter(s.registry);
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
    auto reply = files::fileinput::GuestBrowserRequest(sp->AreaView(), ctx, "POST", "/login-open", body.dump());
    return reply ? base::Error() : reply.error();
  };
  // A Claude terminal in a project folder starts a conversation, when the
  // Claude command is one a conversation can run with.
  c.open_conversation = [sp](const base::Context& ctx, const agents::terminals::TerminalRequest& in)
      -> std::optional<base::Result<std::string>> {
    std::shared_ptr<agents::conversations::Area> area = sp->registry.Find<agents::conversations::Area>();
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
  if (auto area = s.registry.Find<agents::conversations::Area>()) area->StopAll();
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
  EnsureTerminalTable(s);
  auto manager = s.terminal_manager;
  Server* sp = &s;
  agents::terminals::ShellLoginWatch::Deps watch;
  watch.epoch = [sp] { return accounts::workbenchaccount::OpenAccountEpoch(sp->registry); };
  watch.live_shell = [manager] {
    for (const auto& t : manager->Sessions())
      if (!t->closed() && t->spec().kind == "shell") return true;
    return false;
  };
  watch.inspect = [sp](const base::Context& ctx) {
    if (auto accounts = sp->registry.Find<accounts::claudeaccounts::Accounts>()) (void)accounts->InspectClaudeDefault(ctx, true);
  };
  s.shell_login_watch = std::make_shared<agents::terminals::ShellLoginWatch>(std::move(watch));
  (void)s.registry.Provide<agents::terminals::ShellLoginWatch>(s.shell_login_watch);
  s.terminal_service = std::make_shared<ServiceTerminals>(
      manager, s.shell_login_watch, [sp = &s](const std::string& record) {
        std::shared_ptr<agents::conversations::Area> area = sp->registry.Find<agents::conversations::Area>();
        return area ? area->ConnectionOf(record) : std::string();
      });
  // The terminals as the service asks them: the neighbours' own, when they
  // bring them, else this table.
  if (!s.Neighbourhood().terminals)
    (void)s.registry.Provide<agents::terminals::Terminals>(s.terminal_service);
  auto routes = std::make_shared<agents::terminals::Routes>(TerminalsCoreFor(s), manager);
  s.terminal_routes = routes;
  (void)s.registry.Provide<agents::terminals::Routes>(routes);
  using Handler = void (agents::terminals::Routes::*)(web::ResponseWriter&, web::Request&);
  auto bind = [routes](Handler h) -> web::HandlerFunc {
    return [routes, h](web::ResponseWriter& w, web::Request& r) { ((*routes).*h)(w, r); };
  };
  // The list carries the conversation keys of the terminals' conversations.
  table.HandleFunc("GET /api/terminals", [sp, routes](web::ResponseWriter& w, web::Request& r) {
    std::shared_ptr<agents::conversations::Area> area = sp->registry.Find<agents::conversations::Area>();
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
    std::shared_ptr<agents::conversations::Area> area = sp->registry.Find<agents::conversations::Area>();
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
