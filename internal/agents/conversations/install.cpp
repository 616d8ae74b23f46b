#include "internal/agents/conversations/install.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <any>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/accounts/claudeaccounts/accounts.h"
#include "internal/accounts/workbenchaccount/epoch.h"
#include "internal/agents/conversations/area.h"
#include "internal/agents/conversations/channel.h"
#include "internal/agents/terminals/routes.h"
#include "internal/agents/terminals/session.h"
#include "internal/files/fileinput/fileinput.h"
#include "internal/files/projects/area.h"
#include "internal/foundation/base/log.h"
#include "internal/foundation/serviceapi/account_epoch.h"
#include "internal/foundation/web/http.h"
#include "internal/guest/environment/runtime.h"
#include "internal/guest/environment/service_preferences.h"
#include "internal/network/accountnet/install.h"

namespace tolv::agents::conversations {

namespace {
// A login reading of the hand-over runs while it holds the operation lock:
// a guest that does not answer cannot keep it longer than this.
constexpr std::chrono::seconds kProbeLimit{20};

// The conversation store as project removal asks it.
class StoreConversations : public files::projects::Conversations {
 public:
  explicit StoreConversations(std::shared_ptr<Area> area) : area_(std::move(area)) {}
  bool CanLaunch() override { return MobileLaunchArgs(area_->core().claude_command()).has_value(); }
  base::Error Refresh(const base::Context& ctx, const std::vector<std::string>& known) override {
    return area_->RefreshRunningConversations(ctx, known);
  }
  bool Running(const std::vector<std::string>& folders, bool conversation_check) override {
    return area_->ConversationRunsIn(folders, conversation_check);
  }

 private:
  std::shared_ptr<Area> area_;
};

// The Claude terminal command of the preferences ("claude" when unset).
std::string ClaudeCommand(serviceapi::Lifetime* life, const serviceapi::Registry* hood) {
  std::lock_guard lock(life->Lock());
  const std::string& command =
      hood->Get<guest::environment::ServicePreferences>().Locked().claude_terminal_command;
  return command.empty() ? std::string("claude") : command;
}


}  // namespace

bool MobileAuthorized(const serviceapi::Registry& hood, const base::Context& ctx) {
  std::shared_ptr<accounts::workbenchaccount::Account> account =
      hood.Find<accounts::workbenchaccount::Account>();
  if (!account || !account->HoldsKey()) return false;
  const std::any* v = ctx.value(serviceapi::AccountEpochKey());
  if (v == nullptr) return false;
  const auto* epoch = std::any_cast<base::Context>(v);
  if (epoch == nullptr) return false;
  std::optional<base::Context> current = account->CurrentEpoch();
  return current && current->state() == epoch->state() && !epoch->done() && !ctx.done();
}

Core ConversationsCoreFor(serviceapi::Service& s) {
  serviceapi::Lifetime* life = &s.lifetime;
  const serviceapi::Registry* hood = &s.neighbours;
  auto runtime = [hood]() -> guest::environment::Runtime& {
    return hood->Get<guest::environment::Runtime>();
  };
  auto terminals = [hood] { return hood->Find<agents::terminals::Manager>(); };
  Core c;
  c.config_dir = s.facts.profile;
  c.op = &life->OperationLock();
  c.authorized = [hood](const base::Context& ctx) { return MobileAuthorized(*hood, ctx); };
  c.access = [hood] { return accounts::workbenchaccount::OpenAccountEpoch(*hood); };
  c.hold_account = [hood] {
    std::shared_ptr<accounts::workbenchaccount::Account> account =
        hood->Find<accounts::workbenchaccount::Account>();
    return account ? account->Hold() : std::unique_lock<std::mutex>();
  };
  c.project_workspace = [hood](const std::string& folder) -> base::Result<std::string> {
    std::shared_ptr<files::projects::Area> area = hood->Find<files::projects::Area>();
    if (!area) return base::Fail(std::string("项目未授权或已不可用"));
    return area->ProjectWorkspace(folder);
  };
  c.additional_directories =
      [hood](const std::string& folder) -> base::Result<std::vector<std::string>> {
    std::shared_ptr<files::projects::Area> area = hood->Find<files::projects::Area>();
    if (!area) return std::vector<std::string>{};
    auto folders = area->ProjectFolders(folder);
    if (!folders) return base::Fail(folders.error());
    std::vector<std::string> out;
    // The guest sees the host's folders at the same paths on this system.
    for (const std::string& f : *folders)
      if (f != folder) out.push_back(f);
    return out;
  };
  c.workspaces = [hood] {
    std::shared_ptr<files::projects::Projects> projects = hood->Find<files::projects::Projects>();
    if (!projects) return std::vector<std::string>{};
    auto paths = projects->Paths();
    return paths ? *paths : std::vector<std::string>{};
  };
  c.guest_path = [](const std::string& path) { return path; };
  c.ssh_target = [runtime] { return runtime().SSHTarget(); };
  c.ssh_command = [runtime](const std::vector<std::string>& args) {
    return runtime().SSHCommand(args);
  };
  c.wrap_as_work_user = [runtime](const std::string& line) { return runtime().WrapAsWorkUser(line); };
  // A command for an account with a node runs only inside that account's
  // network; the others as the work user.
  c.route_account_command = network::accountnet::AccountCommandRouter(*hood);
  c.claude_command = [life, hood] { return ClaudeCommand(life, hood); };
  // The guest channel: each call is one `ssh -T` running the loader (as
  // the work user on a managed host) with the request on its input.
  auto channel_process = [runtime](const base::Context& ctx, const std::string& guest_command,
                                   std::string input) {
    ChannelAttempt failed;
    auto target = runtime().SSHTarget();
    if (!target) {
      failed.error = target.error();
      failed.ssh_failed = true;
      return failed;
    }
    auto cmd = runtime().SSHCommand({"-T", *target, "--", runtime().WrapAsWorkUser(guest_command)});
    if (!cmd) {
      failed.error = cmd.error();
      failed.ssh_failed = true;
      return failed;
    }
    return RunChannelProcess(ctx, std::move(*cmd), std::move(input));
  };
  c.channel = [channel_process](const base::Context& ctx, const std::string& action,
                                const std::string& input) {
    return channel_process(ctx, ChannelActionCommand(action), input);
  };
  c.install_channel = [channel_process](const base::Context& ctx) {
    auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(15));
    ChannelAttempt a = channel_process(limited, ChannelInstallCommand(), ChannelPayload());
    cancel();
    if (!a.error && a.exit_code == 0) return base::Error();
    const std::string context =
        a.error ? a.error.message() : "exit status " + std::to_string(a.exit_code);
    base::log::Warn("operation=install failure=guest_command context=" + context,
                    {{"source", "cli-channel"}});
    return base::Error::New("电脑未能准备会话通道，聊天记录已保留。");
  };
  // A discovery's memo holds only while no terminal ended.
  c.discovery_generation = [terminals] {
    std::shared_ptr<agents::terminals::Manager> m = terminals();
    return std::pair<uint64_t, uint64_t>{0, m ? m->exits() : uint64_t{0}};
  };
  c.terminal_summaries = [terminals] {
    std::shared_ptr<agents::terminals::Manager> m = terminals();
    if (!m) return std::vector<json::Value>{};
    return m->Snapshot();
  };
  c.terminal_conversation = [terminals](const std::string& id) -> std::optional<std::string> {
    std::shared_ptr<agents::terminals::Manager> m = terminals();
    if (!m) return std::nullopt;
    std::shared_ptr<agents::terminals::Session> t = m->Get(id);
    if (!t) return std::nullopt;
    json::Value summary = t->Summary();
    auto it = summary.find("cli_session_id");
    if (it == summary.end() || !it->is_string()) return std::string();
    return it->get<std::string>();
  };
  c.open_terminal = [hood](const base::Context& ctx, const Record& r,
                           const std::vector<std::string>& args) -> base::Result<OpenedTerminal> {
    std::shared_ptr<agents::terminals::Routes> routes = hood->Find<agents::terminals::Routes>();
    if (!routes) return base::Fail(std::string("环境尚未就绪"));
    agents::terminals::TerminalRequest in;
    in.kind = "claude";
    in.workspace = r.workspace;
    in.claude_account_id = r.account.ID;
    auto opened = routes->Open(in, {r.id, args, r.launcher},
                               [hood, ctx] { return MobileAuthorized(*hood, ctx); });
    if (!opened) {
      // The terminals' lock refusal is the conversations' own.
      if (base::Is(opened.error().error, agents::terminals::ErrLocked())) return base::Fail(ErrLocked());
      return base::Fail(opened.error().error);
    }
    std::shared_ptr<agents::terminals::Session> t = *opened;
    auto startup = std::make_shared<StartupTerminal>();
    startup->history = [t] { return t->HistoryText(); };
    startup->enqueue = [t](const base::Context& c, const std::string& text) {
      return t->input().Enqueue(c, text);
    };
    startup->ended = [t] { return t->closed(); };
    startup->finish_startup = [t] { t->FinishCLIStartup(); };
    return OpenedTerminal{
        t->id(), startup,
        {t->spec().claude_account_id, t->spec().claude_guest_id, t->spec().claude_subject}};
  };
  c.default_switch_policy = [hood] {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts =
        hood->Find<accounts::claudeaccounts::Accounts>();
    if (!accounts) return std::string();
    auto facts = accounts->LoadHandoverFacts({});
    if (!facts || !ValidSwitchPolicy(facts->default_policy)) return std::string();
    return facts->default_policy;
  };
  c.pause_terminal = [terminals](const std::string& terminal_id, const std::string& record_id,
                                 bool paused) {
    std::shared_ptr<agents::terminals::Manager> m = terminals();
    if (!m) return;
    std::shared_ptr<agents::terminals::Session> t = m->Get(terminal_id);
    if (t && t->spec().cli_session_id == record_id) t->SetPaused(paused);
  };
  c.remove_terminal = [terminals](const std::string& id) {
    if (std::shared_ptr<agents::terminals::Manager> m = terminals()) (void)m->Remove(id);
  };
  c.begin_activity = [life](const base::Context& parent) -> base::Result<Activity> {
    auto activity = life->BeginActivity(parent);
    if (!activity) return base::Fail(activity.error());
    return Activity{activity->ctx, std::move(activity->end)};
  };
  c.lifetime = [life] { return life->Context(); };
  // An attachment is cleaned and saved as every file input is; the
  // workspace is a project folder, which the guest sees through its share.
  c.save_media = [life, hood](const std::string& folder, std::string_view subfolder,
                              const std::string& name, base::Reader* body, int64_t length,
                              int64_t limit, std::string_view too_large)
      -> std::expected<SavedMedia, MediaRefusal> {
    bool allow_unclean = false;
    {
      std::lock_guard lock(life->Lock());
      allow_unclean = hood->Get<guest::environment::ServicePreferences>().Locked().transfer_allow_unclean;
    }
    auto saved = files::fileinput::SaveCleanedFile(folder, subfolder, name, body, length, limit,
                                                   too_large, allow_unclean);
    if (!saved) return std::unexpected(MediaRefusal{saved.error().text, saved.error().status});
    return SavedMedia{saved->name, saved->size, saved->unclean};
  };
  return c;
}

std::shared_ptr<files::projects::Conversations> ProjectConversations(std::shared_ptr<Area> area) {
  if (!area) return nullptr;
  return std::make_shared<StoreConversations>(std::move(area));
}

base::Error Install(serviceapi::Service& s) {
  // Only a full-mode service has conversations of its own; the routes of
  // the other kinds never reach their handlers (the gateway answers first).
  std::shared_ptr<Area> area = s.neighbours.Find<Area>();
  if (!area) {
    area = std::make_shared<Area>(ConversationsCoreFor(s));
    if (!s.facts.client_only && !s.facts.desktop_entry) {
      if (base::Error err = s.neighbours.Provide<Area>(area)) return err;
    }
  }
  auto bind = [area](auto method) { return serviceapi::Bind(area, method); };
  for (const char* base : {"/api/cli/sessions", "/api/mobile/cli/sessions"}) {
    const std::string b = base;
    s.routes.Handle("GET " + b, bind(&Area::Sessions));
    s.routes.Handle("GET " + b + "/{id}", bind(&Area::SessionView));
    s.routes.Handle("POST " + b + "/{id}/metadata", bind(&Area::SessionMetadata));
    s.routes.Handle("POST " + b + "/{id}/archive", bind(&Area::ArchiveSession));
    s.routes.Handle("POST " + b + "/{id}/restore", bind(&Area::RestoreSession));
    s.routes.Handle("POST " + b + "/{id}/purge", bind(&Area::PurgeSessionRoute));
  }
  s.routes.Handle("POST /api/mobile/cli/sessions/{id}/delete", bind(&Area::ArchiveSession));
  s.routes.Handle("GET /api/mobile/cli/projects", bind(&Area::Projects));
  s.routes.Handle("POST /api/cli/sessions/{id}/open", bind(&Area::OpenTerminal));
  s.routes.Handle("POST /api/mobile/cli/sessions/{id}/open", bind(&Area::OpenTerminal));
  s.routes.Handle("POST /api/cli/sessions/{id}/continue", bind(&Area::ContinueTerminal));
  s.routes.Handle("POST /api/mobile/cli/sessions/{id}/continue", bind(&Area::ContinueTerminal));
  s.routes.Handle("POST /api/mobile/cli/sessions", bind(&Area::NewSession));
  s.routes.Handle("POST /api/mobile/cli/sessions/{id}/media", bind(&Area::SessionMedia));
  s.routes.Handle("POST /api/mobile/cli/sessions/{id}/messages", bind(&Area::Message));
  s.routes.Handle("POST /api/mobile/cli/sessions/{id}/stop", bind(&Area::Stop));
  s.routes.Handle("POST /api/mobile/cli/sessions/{id}/approval", bind(&Area::ApprovalResponse));
  s.routes.Handle("POST /api/terminals/{id}/metadata", bind(&Area::TerminalSessionMetadata));
  return {};
}

HandoverCore HandoverCoreFor(const serviceapi::Registry& hood) {
  const serviceapi::Registry* h = &hood;
  auto claude_accounts = [h] { return h->Find<accounts::claudeaccounts::Accounts>(); };
  HandoverCore c;
  c.ready = [claude_accounts] {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = claude_accounts();
    if (!accounts) return false;
    const accounts::claudeaccounts::StateFlags f = accounts->Flags();
    return f.ready && !f.closing && !f.guest_update_required;
  };
  c.load = [claude_accounts](const AccountSelection& a) -> base::Result<HandoverRegistry> {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = claude_accounts();
    if (!accounts) return HandoverRegistry{};
    auto facts = accounts->LoadHandoverFacts({a.ID, a.GuestID, a.Subject});
    if (!facts) return base::Fail(facts.error());
    HandoverRegistry reg;
    reg.found = facts->found;
    reg.label = facts->label;
    reg.exhausted = facts->exhausted;
    reg.default_policy = facts->default_policy;
    for (const accounts::claudeaccounts::ClaudeAccount& t : facts->candidates)
      reg.candidates.push_back(
          {t.id, t.label, accounts::claudeaccounts::GuestID(t), accounts::claudeaccounts::Subject(t)});
    return reg;
  };
  c.probe_login = [claude_accounts](const base::Context& ctx,
                                    const std::string& profile) -> base::Result<std::string> {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = claude_accounts();
    if (!accounts) return base::Fail(std::string("环境尚未就绪"));
    auto [bounded, cancel] = base::WithTimeout(ctx, kProbeLimit);
    auto reading = accounts->ProbeClaude(bounded, profile);
    cancel();
    if (!reading) return base::Fail(reading.error());
    return reading->Subject();
  };
  c.probe_code_login = [claude_accounts](const base::Context& ctx, const std::string& profile,
                                         const std::string& account_id) -> base::Result<std::string> {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = claude_accounts();
    if (!accounts) return base::Fail(std::string("环境尚未就绪"));
    auto [bounded, cancel] = base::WithTimeout(ctx, kProbeLimit);
    auto reading = accounts->ProbeCodeLogin(bounded, profile, account_id);
    cancel();
    if (!reading) return base::Fail(reading.error());
    return reading->Subject();
  };
  c.pick = [claude_accounts](const std::vector<std::string>& ids) {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = claude_accounts();
    return accounts ? accounts->PickHandoverTarget(ids) : std::string();
  };
  c.refresh_usage = [claude_accounts](const base::Context& ctx, const std::string& id) {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = claude_accounts();
    if (!accounts) return;
    accounts::claudeaccounts::ClaudeAccountInput in;
    in.action = "refresh";
    in.id = id;
    (void)accounts->RefreshClaudeUsage(ctx, in);
  };
  c.with_epoch = [](const base::Context& parent, const base::Context& epoch) {
    return serviceapi::WithAccountEpoch(parent, epoch);
  };
  return c;
}

base::Error InstallHandover(serviceapi::Service& s) {
  // The conversations area is made before the hand-over installs (the
  // list's order); only a full service has one.
  std::shared_ptr<Handover> handover;
  if (std::shared_ptr<Area> area = s.neighbours.Find<Area>()) {
    handover = std::make_shared<Handover>(area, HandoverCoreFor(s.neighbours));
    std::weak_ptr<Handover> weak = handover;
    area->on_claude_terminal = [weak](std::shared_ptr<StartupTerminal> t, const std::string& id) {
      if (std::shared_ptr<Handover> h = weak.lock()) h->Monitor(std::move(t), id);
    };
  }
  auto route = [handover](web::ResponseWriter& w, web::Request& r) {
    if (!handover) return web::NotFound(w);
    handover->Route(w, r);
  };
  s.routes.Handle("POST /api/cli/sessions/{id}/account", route);
  s.routes.Handle("POST /api/mobile/cli/sessions/{id}/account", route);
  return {};
}

}  // namespace tolv::agents::conversations
