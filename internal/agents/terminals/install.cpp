/*
 * Wires the terminals into the service: shared objects go into the registry, a set of callbacks is
 * built for the routes, and the HTTP handlers and a close step are registered. Install gets the
 * terminal table first, then builds the login watch and the service's view of the terminals on it,
 * and then the routes over the same table. The callbacks keep pointers into the service and look
 * up most neighbours when they are called, so the service has to outlive them, and a neighbour
 * registered later is still found.
 */
#include "internal/agents/terminals/install.h"

#include <algorithm>
#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/accounts/claudeaccounts/accounts.h"
#include "internal/accounts/claudeaccounts/manager.h"
#include "internal/accounts/claudeaccounts/registry.h"
#include "internal/accounts/workbenchaccount/epoch.h"
#include "internal/agents/conversations/area.h"
#include "internal/agents/conversations/channel.h"
#include "internal/agents/terminals/host_cli.h"
#include "internal/agents/terminals/login_watch.h"
#include "internal/agents/terminals/session.h"
#include "internal/agents/terminals/service_terminals.h"
#include "internal/files/projects/projects.h"
#include "internal/foundation/serviceapi/account_epoch.h"
#include "internal/foundation/serviceapi/guest_browser.h"
#include "internal/foundation/serviceapi/provide.h"
#include "internal/foundation/serviceapi/stop.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/webjson/webjson.h"
#include "internal/guest/environment/runtime.h"
#include "internal/guest/environment/service_preferences.h"
#include "internal/guest/guestlink/link.h"
#include "internal/network/accountnet/install.h"
#include "internal/service/notifications/notifications.h"

namespace tolv::agents::terminals {

namespace {

// What every stop of the environment does first: the conversation
// terminals' start-up ends, every terminal closes and the host command-line
// uses are cancelled.
class StopTerminals final : public serviceapi::BeforeStop {
 public:
  explicit StopTerminals(const serviceapi::Registry& hood) : hood_(hood) {}
  // Neighbours are looked up at the time of the stop, and one that is not registered is skipped.
  // The conversations come first, so their start-up is told to stop before the terminals close.
  void CloseTerminals() override {
    if (auto area = hood_.Find<conversations::Area>()) area->StopAll();
    if (auto terminals = hood_.Find<Terminals>()) terminals->CloseAll();
    if (auto uses = hood_.Find<HostCLIUses>()) uses->CancelAll();
  }

 private:
  // Held by reference, so the registry must outlive this object, which Install places in that same
  // registry.
  const serviceapi::Registry& hood_;
};

// The terminal table and the host command line's uses, made on first use
// and provided in the registry for the areas that ask them.
std::pair<std::shared_ptr<Manager>, std::shared_ptr<HostCLIUses>> EnsureTerminalTable(
    serviceapi::Registry& hood) {
  // Looking before making lets Install and TerminalsCoreFor share one pair of objects whichever
  // asks first; a second table would split the terminals between the handlers.
  std::shared_ptr<Manager> manager = hood.Find<Manager>();
  if (!manager) {
    manager = std::make_shared<Manager>();
    (void)hood.Provide<Manager>(manager);
  }
  std::shared_ptr<HostCLIUses> uses = hood.Find<HostCLIUses>();
  if (!uses) {
    uses = std::make_shared<HostCLIUses>();
    (void)hood.Provide<HostCLIUses>(uses);
  }
  return {manager, uses};
}

}  // namespace

Core TerminalsCoreFor(serviceapi::Service& s) {
  // The callbacks below copy these pointers, not references to the locals, so they stay valid
  // after this function returns for as long as the service lives.
  serviceapi::Lifetime* life = &s.lifetime;
  jobs::Runner* runner = &s.job_runner;
  const serviceapi::Registry* hood = &s.neighbours;
  // Uses Get where other callbacks use Find: the runtime is taken to be registered by the time a
  // callback runs, and there is no branch for its absence.
  auto runtime = [hood]() -> guest::environment::Runtime& {
    return hood->Get<guest::environment::Runtime>();
  };
  std::shared_ptr<HostCLIUses> uses = EnsureTerminalTable(s.neighbours).second;
  Core c;
  c.origin = s.facts.origin;
  // A request counts as authorized while the account epoch carried in its context has not ended. A
  // missing value is refused, and so is one of another type, since the pointer form of any_cast
  // gives null instead of throwing.
  c.authorized = [](const web::Request& r) {
    const std::any* v = r.ctx.value(serviceapi::AccountEpochKey());
    if (v == nullptr) return false;
    const auto* epoch = std::any_cast<base::Context>(v);
    return epoch != nullptr && !epoch->done();
  };
  // Both states are read under one hold of the lifetime's lock, so the answer cannot mix two
  // moments.
  c.ready = [life] {
    std::lock_guard lock(life->Lock());
    return life->ReadyLocked() && !life->ClosingLocked();
  };
  c.workspaces = [hood] {
    std::shared_ptr<files::projects::Projects> projects = hood->Find<files::projects::Projects>();
    // A missing project area and a failed listing both give an empty list, which a caller cannot
    // tell from having no projects.
    if (!projects) return std::vector<std::string>{};
    auto paths = projects->Paths();
    return paths ? *paths : std::vector<std::string>{};
  };
  // The guest sees the host's folders at the same paths on this system.
  c.guest_path = [](const std::string& path) { return path; };
  c.quote = [](std::string_view word) { return guest::guestlink::ShellQuote(word); };
  c.wrap_as_work_user = [runtime](const std::string& line) { return runtime().WrapAsWorkUser(line); };
  c.ssh_target = [runtime] { return runtime().SSHTarget(); };
  c.ssh_command = [runtime](const std::vector<std::string>& args) {
    return runtime().SSHCommand(args);
  };
  c.claude_command = [life, hood] {
    // The lock covers the read of the preferences, and the command is copied into the returned
    // string before the guard lets go.
    std::lock_guard lock(life->Lock());
    const std::string& command =
        hood->Get<guest::environment::ServicePreferences>().Locked().claude_terminal_command;
    return command.empty() ? std::string("claude") : command;
  };
  c.select = [hood](const std::string& account_id, bool login,
                    const std::string& project) -> base::Result<Selection> {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts =
        hood->Find<accounts::claudeaccounts::Accounts>();
    if (!accounts) return base::Fail(std::string("环境尚未就绪"));
    // The choice is made before the manager's mutex is taken; the mutex then covers only the
    // reading of the account list.
    auto chosen = accounts->SelectClaudeAccount(account_id, login, project);
    if (!chosen) return base::Fail(chosen.error());
    // The choice succeeds even when no details are found: an empty id, a list that fails to load
    // or an id not in it leaves these initial values as they are.
    Selection out{chosen->id, chosen->guest_id, chosen->subject, "", false};
    if (!out.id.empty()) {
      std::lock_guard lock(accounts->manager().mu);
      if (auto list = accounts->Load()) {
        if (const accounts::claudeaccounts::ClaudeAccount* a = list->Find(out.id)) {
          // An account stored without a source is reported as managed; any other source is passed
          // on unchanged.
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
  c.note_selection = [hood](const std::string& id, const std::string& project) {
    if (auto accounts = hood->Find<accounts::claudeaccounts::Accounts>())
      accounts->NoteClaudeSelection(id, project);
  };
  // Runs inside the activity that begin_activity began for it.
  c.confirm_login = [hood](const std::string& id) -> std::string {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts =
        hood->Find<accounts::claudeaccounts::Accounts>();
    if (!accounts) return "";
    (void)accounts->ConfirmLoginTerminal(id);
    // Taken only after ConfirmLoginTerminal has returned. The notice is given out only when it
    // belongs to this login: asked for a while login_account is b, the answer is empty.
    std::lock_guard lock(accounts->manager().mu);
    return accounts->manager().login_account == id ? accounts->manager().login_notice : "";
  };
  // On success the caller receives the function that ends the activity and owes the call to it; a
  // refused activity is passed on as the error.
  c.begin_activity = [life]() -> base::Result<std::function<void()>> {
    auto activity = life->BeginActivity(life->Context());
    if (!activity) return base::Fail(activity.error());
    return std::move(activity->end);
  };
  c.wake = [hood] {
    if (auto hub = hood->Find<service::notifications::NotificationHub>()) hub->Wake();
  };
  c.shell_started = [hood] {
    // Refresh starts the watch if this is the first live shell, and leaves a watch of the same
    // epoch running.
    if (auto watch = hood->Find<ShellLoginWatch>()) watch->Refresh();
  };
  // Fetches the context at each call instead of keeping the one that was current when the core was
  // built.
  c.lifetime = [life] { return life->Context(); };
  c.route_account_command = network::accountnet::AccountCommandRouter(s.neighbours);
  c.set_login_draft_node = network::accountnet::LoginDraftNodeSetter(s.neighbours);
  // The host command line waits for the operation lock while no job runs.
  c.lock_operation = [life, runner](const base::Context& ctx) -> base::Result<std::function<void()>> {
    // Success leaves the operation lock held, and the returned function is what unlocks it, so the
    // caller must run it exactly once. On an error no such function is handed out.
    if (base::Error err = runner->LockCompletion(ctx)) return base::Fail(err);
    return std::function<void()>([life] { life->OperationLock().unlock(); });
  };
  c.host_cli_uses = std::move(uses);
  // A sign-in link opens in the guest's browser for the login profile, as
  // the login terminal's own browser opener asks it.
  c.open_login_link = [hood](const base::Context& ctx, const std::string& link,
                             const std::string& login_id, const std::string& route,
                             const std::string& account_id) {
    std::shared_ptr<serviceapi::GuestBrowser> browser = hood->Find<serviceapi::GuestBrowser>();
    if (!browser) return base::Error::New("browser controller is unreachable");
    json::Value body = {{"url", link}, {"login", login_id}, {"route", route}, {"account", account_id}};
    // Only the failure of the request is looked at; the content of the reply is dropped, and an
    // empty Error means success.
    auto reply = browser->Request(ctx, "POST", "/login-open", body.dump());
    return reply ? base::Error() : reply.error();
  };
  // A Claude terminal in a project folder starts a conversation, when the
  // Claude command is one a conversation can run with.
  c.open_conversation = [hood](const base::Context& ctx, const TerminalRequest& in)
      -> std::optional<base::Result<std::string>> {
    std::shared_ptr<conversations::Area> area = hood->Find<conversations::Area>();
    // An empty optional says the request is not one for a conversation: no conversation area, no
    // workspace, an unsuitable command or a folder that is no project. A filled one holds the
    // outcome of a real attempt, so its error must not be read as "does not apply".
    if (!area || in.workspace.empty()) return std::nullopt;
    if (!conversations::MobileLaunchArgs(area->core().claude_command())) return std::nullopt;
    if (!area->core().project_workspace(in.workspace)) return std::nullopt;
    auto opened = area->OpenNewTerminalConversation(ctx, in.workspace, in.claude_account_id,
                                                    in.auto_handoff);
    // The conversations' lock refusal is answered as the terminals' own.
    if (!opened && base::Is(opened.error(), conversations::ErrLocked()))
      return base::Result<std::string>(base::Fail(ErrLocked()));
    return opened;
  };
  return c;
}

base::Error CheckCLIHostProject(const serviceapi::Registry& hood, const std::string& folder) {
  std::shared_ptr<HostCLIUses> uses = hood.Find<HostCLIUses>();
  // Without registered uses there is nothing to object, so any folder passes.
  return uses ? uses->CheckProject(folder) : base::Error();
}

base::Error Install(serviceapi::Service& s) {
  serviceapi::Registry* hood = &s.neighbours;
  // Only the table is needed here; the uses made along with it are found again by TerminalsCoreFor
  // below.
  std::shared_ptr<Manager> manager = EnsureTerminalTable(s.neighbours).first;
  ShellLoginWatch::Deps watch;
  watch.epoch = [hood] { return accounts::workbenchaccount::OpenAccountEpoch(*hood); };
  watch.live_shell = [manager] {
    // A closed session may still be in the table, so closed() is asked as well as the kind; the
    // first open shell settles the answer.
    for (const auto& t : manager->Sessions())
      if (!t->closed() && t->spec().kind == "shell") return true;
    return false;
  };
  watch.inspect = [hood](const base::Context& ctx) {
    // Without the accounts the round does nothing, and a failed inspection is dropped, so the
    // watch simply tries again after the next period.
    if (auto accounts = hood->Find<accounts::claudeaccounts::Accounts>())
      (void)accounts->InspectClaudeDefault(ctx, true);
  };
  auto login_watch = std::make_shared<ShellLoginWatch>(std::move(watch));
  (void)hood->Provide<ShellLoginWatch>(login_watch);
  auto terminals = std::make_shared<ServiceTerminals>(
      manager, login_watch, [hood](const std::string& record) {
        std::shared_ptr<conversations::Area> area = hood->Find<conversations::Area>();
        // Without a conversation area a record has no connection to report, and the answer is an
        // empty string.
        return area ? area->ConnectionOf(record) : std::string();
      },
      std::string(conversations::ChannelCoreProgram()));
  // The terminals as the service asks them: the neighbours' own, when they
  // bring them, else this table.
  (void)serviceapi::ProvideUnlessPresent<Terminals>(*hood, terminals);
  (void)hood->Provide<serviceapi::BeforeStop>(std::make_shared<StopTerminals>(*hood));
  // The routes share the table with the objects above, so a terminal created over HTTP is seen by
  // the login watch too.
  auto routes = std::make_shared<Routes>(TerminalsCoreFor(s), manager);
  (void)hood->Provide<Routes>(routes);
  // The full close closes the terminals the service asks.
  if (base::Error err = s.schedule.AddCloseStep("terminals", [hood] {
        // Looked up when the close runs, so it reaches the terminals a neighbour provided if those
        // took the place of the ones made here. The step reports success in either case.
        if (std::shared_ptr<Terminals> t = hood->Find<Terminals>()) t->Close();
        return base::Error();
      }))
    return err;
  // Handlers made with bind share ownership of the routes object, which therefore lives as long as
  // any of them.
  auto bind = [routes](auto method) { return serviceapi::Bind(routes, method); };
  // The list carries the conversation keys of the terminals' conversations.
  s.routes.Handle("GET /api/terminals", [hood, routes](web::ResponseWriter& w, web::Request& r) {
    std::shared_ptr<conversations::Area> area = hood->Find<conversations::Area>();
    // Without a conversation area the plain list is answered; otherwise the area's summaries make
    // up the whole reply.
    if (!area) return routes->List(w, r);
    json::Value out = json::Value::array();
    for (json::Value& t : area->TerminalSummaries()) out.push_back(std::move(t));
    w.header().Set("Content-Type", "application/json; charset=utf-8");
    (void)w.Write(out.dump() + "\n");
  });
  s.routes.Handle("POST /api/terminals", bind(&Routes::Create));
  // Closing a live terminal that carries a conversation archives the
  // conversation, which removes the terminal.
  s.routes.Handle("DELETE /api/terminals/{id}", [hood, routes, manager](web::ResponseWriter& w,
                                                                       web::Request& r) {
    std::shared_ptr<conversations::Area> area = hood->Find<conversations::Area>();
    std::shared_ptr<Session> t = manager->Get(r.PathValue("id"));
    // Four cases take the plain delete: no conversation area, an unknown id, a terminal already
    // closed and one without a conversation. The null test has to stay ahead of the calls on t.
    if (!area || !t || t->closed() || t->spec().cli_session_id.empty()) return routes->Delete(w, r);
    base::Error err = area->SetSessionArchived(t->spec().cli_session_id, true, nullptr);
    // A conversation whose record is already gone does not stop the close. Any other failure is
    // answered here, before the terminal is removed.
    if (err && !base::Is(err, conversations::ErrRecordNotFound())) return webjson::RequestError(w, err);
    (void)manager->Remove(t->id());
    webjson::JSONReply(w, webjson::OkReply{});
  });
  s.routes.Handle("GET /api/terminals/{id}/stream", bind(&Routes::Stream));
  s.routes.Handle("POST /api/terminals/{id}/login-link", bind(&Routes::LoginLink));
  // Reached only with the host command line's proof (the guard checks it).
  s.routes.Handle("GET /api/host-cli", bind(&Routes::HostCLI));
  return {};
}

}  // namespace tolv::agents::terminals
