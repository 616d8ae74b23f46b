#include "internal/service/workbench/conversations_wiring.h"
#include "internal/accounts/workbenchaccount/epoch.h"

#include <chrono>
#include <any>
#include <string>
#include <vector>

#include "internal/foundation/base/log.h"
#include "internal/accounts/claudeaccounts/accounts.h"
#include "internal/agents/conversations/channel.h"
#include "internal/agents/conversations/handover.h"
#include "internal/files/fileinput/fileinput.h"
#include "internal/guest/guestlink/link.h"
#include "internal/files/projects/area.h"
#include "internal/agents/terminals/routes.h"
#include "internal/agents/terminals/session.h"
#include "internal/network/accountnet/install.h"
#include "internal/foundation/web/http.h"
#include "internal/service/workbench/guard.h"
#include "internal/service/workbench/routes.h"

namespace tolv::service::workbench {

namespace {

// The conversation store as project removal asks it.
class StoreConversations : public files::projects::Conversations {
 public:
  explicit StoreConversations(std::shared_ptr<agents::conversations::Area> area)
      : area_(std::move(area)) {}
  bool CanLaunch() override {
    return agents::conversations::MobileLaunchArgs(area_->core().claude_command()).has_value();
  }
  base::Error Refresh(const base::Context& ctx, const std::vector<std::string>& known) override {
    return area_->RefreshRunningConversations(ctx, known);
  }
  bool Running(const std::vector<std::string>& folders, bool conversation_check) override {
    return area_->ConversationRunsIn(folders, conversation_check);
  }

 private:
  std::shared_ptr<agents::conversations::Area> area_;
};

}  // namespace

bool MobileAuthorized(Server& s, const base::Context& ctx) {
  std::shared_ptr<Account> account = s.registry.Find<Account>();
  if (!account || !account->HoldsKey()) return false;
  const std::any* v = ctx.value(AccountEpochKey());
  if (v == nullptr) return false;
  const auto* epoch = std::any_cast<base::Context>(v);
  if (epoch == nullptr) return false;
  std::optional<base::Context> current = account->CurrentEpoch();
  return current && current->state() == epoch->state() && !epoch->done() && !ctx.done();
}

std::shared_ptr<files::projects::Conversations> ProjectConversations(
    std::shared_ptr<agents::conversations::Area> area) {
  if (!area) return nullptr;
  return std::make_shared<StoreConversations>(std::move(area));
}

agents::conversations::Core ConversationsCoreFor(Server& s) {
  Server* sp = &s;
  agents::conversations::Core c;
  c.config_dir = s.profile;
  c.op = &s.op;
  c.authorized = [sp](const base::Context& ctx) { return MobileAuthorized(*sp, ctx); };
  c.access = [sp] { return accounts::workbenchaccount::OpenAccountEpoch(sp->registry); };
  c.hold_account = [sp] {
    std::shared_ptr<Account> account = sp->registry.Find<Account>();
    return account ? account->Hold() : std::unique_lock<std::mutex>();
  };
  c.project_workspace = [sp](const std::string& folder) -> base::Result<std::string> {
    std::shared_ptr<files::projects::Area> area = sp->project_area;
    if (!area) return base::Fail(std::string("项目未授权或已不可用"));
    return area->ProjectWorkspace(folder);
  };
  c.additional_directories =
      [sp](const std::string& folder) -> base::Result<std::vector<std::string>> {
    std::shared_ptr<files::projects::Area> area = sp->project_area;
    if (!area) return std::vector<std::string>{};
    auto folders = area->ProjectFolders(folder);
    if (!folders) return base::Fail(folders.error());
    std::vector<std::string> out;
    // The guest sees the host's folders at the same paths on this system.
    for (const std::string& f : *folders)
      if (f != folder) out.push_back(f);
    return out;
  };
  c.workspaces = [sp] {
    auto paths = sp->Projects().Paths();
    return paths ? *paths : std::vector<std::string>{};
  };
  c.guest_path = [](const std::string& path) { return path; };
  c.ssh_target = [sp] { return sp->Runtime().SSHTarget(); };
  c.ssh_command = [sp](const std::vector<std::string>& args) {
    return sp->Runtime().SSHCommand(args);
  };
  c.wrap_as_work_user = [sp](const std::string& line) { return sp->Runtime().WrapAsWorkUser(line); };
  // A command for an account with a node runs only inside that account's
  // network; the others as the work user.
  c.route_account_command = network::accountnet::AccountCommandRouter(s.registry);
  c.claude_command = [sp] {
    std::lock_guard lock(sp->mu);
    const std::string& command = sp->preferences.claude_terminal_command;
    return command.empty() ? std::string("claude") : command;
  };
  // The guest channel: each call is one `ssh -T` running the loader (as
  // the work user on a managed host) with the request on its input.
  auto channel_process = [sp](const base::Context& ctx, const std::string& guest_command,
                              std::string input) {
    agents::conversations::ChannelAttempt failed;
    auto target = sp->Runtime().SSHTarget();
    if (!target) {
      failed.error = target.error();
      failed.ssh_failed = true;
      return failed;
    }
    auto cmd = sp->Runtime().SSHCommand(
        {"-T", *target, "--", sp->Runtime().WrapAsWorkUser(guest_command)});
    if (!cmd) {
      failed.error = cmd.error();
      failed.ssh_failed = true;
      return failed;
    }
    return agents::conversations::RunChannelProcess(ctx, std::move(*cmd), std::move(input));
  };
  c.channel = [channel_process](const base::Context& ctx, const std::string& action,
                                const std::string& input) {
    return channel_process(ctx, agents::conversations::ChannelActionCommand(action), input);
  };
  c.install_channel = [channel_process](const base::Context& ctx) {
    auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(15));
    agents::conversations::ChannelAttempt a = channel_process(
        limited, agents::conversations::ChannelInstallCommand(), agents::conversations::ChannelPayload());
    cancel();
    if (!a.error && a.exit_code == 0) return base::Error();
    const std::string context =
        a.error ? a.error.message() : "exit status " + std::to_string(a.exit_code);
    base::log::Warn("operation=install failure=guest_command context=" + context,
                    {{"source", "cli-channel"}});
    return base::Error::New("电脑未能准备会话通道，聊天记录已保留。");
  };
  // A discovery's memo holds only while no terminal ended.
  c.discovery_generation = [sp] {
    return std::pair<uint64_t, uint64_t>{
        0, sp->terminal_manager ? sp->terminal_manager->exits() : uint64_t{0}};
  };
  c.terminal_summaries = [sp] {
    if (!sp->terminal_manager) return std::vector<json::Value>{};
    return sp->terminal_manager->Snapshot();
  };
  c.terminal_conversation = [sp](const std::string& id) -> std::optional<std::string> {
    if (!sp->terminal_manager) return std::nullopt;
    std::shared_ptr<agents::terminals::Session> t = sp->terminal_manager->Get(id);
    if (!t) return std::nullopt;
    json::Value summary = t->Summary();
    auto it = summary.find("cli_session_id");
    if (it == summary.end() || !it->is_string()) return std::string();
    return it->get<std::string>();
  };
  c.open_terminal = [sp](const base::Context& ctx, const agents::conversations::Record& r,
                         const std::vector<std::string>& args)
      -> base::Result<agents::conversations::OpenedTerminal> {
    std::shared_ptr<agents::terminals::Routes> routes = sp->terminal_routes;
    if (!routes) return base::Fail(std::string("环境尚未就绪"));
    agents::terminals::TerminalRequest in;
    in.kind = "claude";
    in.workspace = r.workspace;
    in.claude_account_id = r.account.ID;
    auto opened = routes->Open(in, {r.id, args, r.launcher}, [sp, ctx] { return MobileAuthorized(*sp, ctx); });
    if (!opened) {
      // The terminals' lock refusal is the conversations' own.
      if (base::Is(opened.error().error, agents::terminals::ErrLocked()))
        return base::Fail(agents::conversations::ErrLocked());
      return base::Fail(opened.error().error);
    }
    std::shared_ptr<agents::terminals::Session> t = *opened;
    auto startup = std::make_shared<agents::conversations::StartupTerminal>();
    startup->history = [t] { return t->HistoryText(); };
    startup->enqueue = [t](const base::Context& c, const std::string& text) {
      return t->input().Enqueue(c, text);
    };
    startup->ended = [t] { return t->closed(); };
    startup->finish_startup = [t] { t->FinishCLIStartup(); };
    return agents::conversations::OpenedTerminal{
        t->id(), startup,
        {t->spec().claude_account_id, t->spec().claude_guest_id, t->spec().claude_subject}};
  };
  c.default_switch_policy = [sp] {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = sp->registry.Find<accounts::claudeaccounts::Accounts>();
    if (!accounts) return std::string();
    auto facts = accounts->LoadHandoverFacts({});
    if (!facts || !agents::conversations::ValidSwitchPolicy(facts->default_policy)) return std::string();
    return facts->default_policy;
  };
  c.pause_terminal = [sp](const std::string& terminal_id, const std::string& record_id,
                          bool paused) {
    if (!sp->terminal_manager) return;
    std::shared_ptr<agents::terminals::Session> t = sp->terminal_manager->Get(terminal_id);
    if (t && t->spec().cli_session_id == record_id) t->SetPaused(paused);
  };
  c.remove_terminal = [sp](const std::string& id) {
    if (sp->terminal_manager) (void)sp->terminal_manager->Remove(id);
  };
  c.begin_activity =
      [sp](const base::Context& parent) -> base::Result<agents::conversations::Activity> {
    auto activity = sp->BeginActivity(parent);
    if (!activity) return base::Fail(activity.error());
    return agents::conversations::Activity{activity->ctx, std::move(activity->end)};
  };
  c.lifetime = [sp] { return sp->LifetimeContext(); };
  // An attachment is cleaned and saved as every file input is; the
  // workspace is a project folder, which the guest sees through its share.
  c.save_media = [sp](const std::string& folder, std::string_view subfolder,
                      const std::string& name, base::Reader* body, int64_t length, int64_t limit,
                      std::string_view too_large)
      -> std::expected<agents::conversations::SavedMedia, agents::conversations::MediaRefusal> {
    bool allow_unclean = false;
    {
      std::lock_guard lock(sp->mu);
      allow_unclean = sp->preferences.transfer_allow_unclean;
    }
    auto saved = files::fileinput::SaveCleanedFile(folder, subfolder, name, body, length, limit,
                                            too_large, allow_unclean);
    if (!saved) return std::unexpected(agents::conversations::MediaRefusal{saved.error().text,
                                                                   saved.error().status});
    return agents::conversations::SavedMedia{saved->name, saved->size, saved->unclean};
  };
  return c;
}

void RegisterConversationRoutes(Server& s, RouteTable& table) {
  // Only a full-mode service has conversations of its own; the routes of
  // the other kinds never reach their handlers (the gateway answers first).
  std::shared_ptr<agents::conversations::Area> area = s.conversations_area;
  if (!area) area = std::make_shared<agents::conversations::Area>(ConversationsCoreFor(s));
  if (!s.client_only && !s.desktop_entry) {
    s.conversations_area = area;
    (void)s.registry.Provide<agents::conversations::Area>(area);
  }
  using Handler = void (agents::conversations::Area::*)(web::ResponseWriter&, web::Request&);
  auto bind = [area](Handler h) -> web::HandlerFunc {
    return [area, h](web::ResponseWriter& w, web::Request& r) { ((*area).*h)(w, r); };
  };
  using A = agents::conversations::Area;
  for (const char* base : {"/api/cli/sessions", "/api/mobile/cli/sessions"}) {
    const std::string b = base;
    table.HandleFunc("GET " + b, bind(&A::Sessions));
    table.HandleFunc("GET " + b + "/{id}", bind(&A::SessionView));
    table.HandleFunc("POST " + b + "/{id}/metadata", bind(&A::SessionMetadata));
    table.HandleFunc("POST " + b + "/{id}/archive", bind(&A::ArchiveSession));
    table.HandleFunc("POST " + b + "/{id}/restore", bind(&A::RestoreSession));
    table.HandleFunc("POST " + b + "/{id}/purge", bind(&A::PurgeSessionRoute));
  }
  table.HandleFunc("POST /api/mobile/cli/sessions/{id}/delete", bind(&A::ArchiveSession));
  table.HandleFunc("GET /api/mobile/cli/projects", bind(&A::Projects));
  table.HandleFunc("POST /api/cli/sessions/{id}/open", bind(&A::OpenTerminal));
  table.HandleFunc("POST /api/mobile/cli/sessions/{id}/open", bind(&A::OpenTerminal));
  table.HandleFunc("POST /api/cli/sessions/{id}/continue", bind(&A::ContinueTerminal));
  table.HandleFunc("POST /api/mobile/cli/sessions/{id}/continue", bind(&A::ContinueTerminal));
  table.HandleFunc("POST /api/mobile/cli/sessions", bind(&A::NewSession));
  table.HandleFunc("POST /api/mobile/cli/sessions/{id}/media", bind(&A::SessionMedia));
  table.HandleFunc("POST /api/mobile/cli/sessions/{id}/messages", bind(&A::Message));
  table.HandleFunc("POST /api/mobile/cli/sessions/{id}/stop", bind(&A::Stop));
  table.HandleFunc("POST /api/mobile/cli/sessions/{id}/approval", bind(&A::ApprovalResponse));
  table.HandleFunc("POST /api/terminals/{id}/metadata", bind(&A::TerminalSessionMetadata));
}

}  // namespace tolv::service::workbench
