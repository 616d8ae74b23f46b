#include "internal/tools/hosttools/instance.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/foundation/base/text.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/tools/hosttools/command.h"
#include "internal/tools/hosttools/jobs.h"
#include "internal/tools/hosttools/plugin_off.h"
#include "internal/tools/hosttools/plugin_problems.h"

namespace tolv::tools::hosttools {

using namespace std::chrono_literals;

namespace {

constexpr const char* kSource = "host-tools";

void LogWarn(const std::string& text) { eventlog::Log("warn", kSource, text); }

std::string JoinTitles(const std::vector<std::string>& titles) { return base::JoinStrings(titles, "、"); }

std::set<std::string> OffList(const std::string& text) {
  std::vector<std::string> entries = PluginOffEntries(text);
  return {entries.begin(), entries.end()};
}

approvals::CommandApproval ToApproval(const CommandRequest& r) {
  return {r.command, r.shell, r.dir, r.project, r.stdin_text, r.env, r.background, r.timeout_seconds};
}

}  // namespace

std::vector<ToolInfo> ExternalPlugin::ToolList() const {
  std::vector<ToolInfo> out;
  for (auto& n : ToolNames()) out.push_back({n, "", false});
  return out;
}

std::vector<PromptInfo> ExternalPlugin::PromptList() const {
  std::vector<PromptInfo> out;
  for (auto& n : PromptNames()) out.push_back({n, ""});
  return out;
}

base::Result<mcp::CallResult> ExternalPlugin::CallFromView(const base::Context&, const std::string&,
                                                           const json::Value&, std::chrono::milliseconds) {
  return base::Fail(Refused(ErrNotOfferedToPages()));
}

const base::Error& ErrPluginsLocked() {
  return base::Sentinel<ErrPluginsLocked>("Tolv 已锁定，解锁后插件会重新启动");
}

const std::vector<std::string>& ReservedToolNames() {
  static const std::vector<std::string> names = {"run_command",      "command_job",    "read_local_file",
                                                 "write_local_file", "edit_local_file", "list_local_dir",
                                                 "search_local_files"};
  return names;
}

void ApplyLoadErrors(Instance& inst, const std::vector<base::Error>& errors) {
  for (const base::Error& err : errors) {
    LogWarn("plugin error=" + err.message());
    if (const auto* e = base::As<MissingSettingsError>(err)) {
      std::string problem = "请先在插件的「设置」中填写：" + JoinTitles(e->titles());
      inst.plugin_problems[e->plugin()] = problem;
      inst.problems.push_back(e->plugin() + "：" + problem);
    } else if (const auto* e = base::As<MissingProgramError>(err)) {
      std::string problem = MissingProgramMessage(e->program());
      inst.missing_programs[e->plugin()] = e->program();
      inst.plugin_problems[e->plugin()] = problem;
      inst.problems.push_back(e->plugin() + "：" + problem);
    } else if (const auto* e = base::As<MissingProjectDirError>(err)) {
      inst.plugin_problems[e->plugin()] = kNeedsProjectText;
      inst.problems.push_back(e->plugin() + "：" + kNeedsProjectText);
    } else {
      if (base::Is(err, ErrPluginsLocked())) inst.awaiting_unlock = true;
      const std::string text = err.message();
      inst.problems.push_back(text);
      if (auto named = PluginProblemOfText(text)) inst.plugin_problems[named->first] = named->second;
    }
  }
}

// ---- Instance ------------------------------------------------------------------

Instance::~Instance() {
  for (auto& stop : lock_stops) stop();
}

void Instance::Close() {
  if (cancel) cancel();
  for (auto& stop : lock_stops) stop();
  lock_stops.clear();
  done->wait();
  forward.reset();  // joins the watcher
  if (bridge) (void)bridge->Close();
  if (control && control->close) control->close();
  for (auto& p : plugins) p->Close();
  if (jobs) jobs->Close();
}

// ---- Service ---------------------------------------------------------------------

Service::Service(InstanceEnv env) : env_(std::move(env)) {
  if (env_.op == nullptr) env_.op = &own_op_;
}

Service::~Service() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    closed_ = true;
    tasks = std::move(tasks_);
    tasks_.clear();
  }
  for (auto& t : tasks)
    if (t.thread.joinable()) t.thread.join();
  CloseInstance();
}

ServiceState Service::State() const { return env_.state ? env_.state() : ServiceState{}; }

base::Context Service::Lifetime() const {
  return env_.lifetime ? env_.lifetime() : base::Context::Background();
}

std::chrono::system_clock::time_point Service::Now() const {
  return env_.now ? env_.now() : std::chrono::system_clock::now();
}

std::shared_ptr<Instance> Service::Current() {
  std::lock_guard lock(mu_);
  return current_;
}

bool Service::Serving() {
  std::lock_guard lock(mu_);
  return current_ && current_->serving;
}

InstanceView Service::View() {
  std::lock_guard lock(mu_);
  InstanceView v;
  if (!current_) return v;
  v.present = true;
  v.serving = current_->serving;
  v.plugins = current_->plugins;
  v.problems = current_->problems;
  v.plugin_problems = current_->plugin_problems;
  v.missing_programs = current_->missing_programs;
  return v;
}

base::Error Service::Ensure() {
  if (env_.client_only) return {};
  std::lock_guard build(build_mu_);
  const ServiceState st = State();
  const bool want = st.host_tools && !st.managed_host;
  std::shared_ptr<Instance> cur = Current();
  if (st.closing) {
    CloseInstance();
    return {};
  }
  base::Error removed;
  if (!want) removed = RemoveConfig();
  if (cur) {
    const bool dead = cur->serving && cur->done->notified();
    if (cur->serving == want && !dead) return want ? RefreshConfig(cur) : removed;
    CloseInstance();
  }
  if (want || st.ready) {
    if (base::Error err = Start(want, st)) {
      LogWarn("start error=" + err.message());
      return base::Join({removed, err});
    }
  }
  return removed;
}

void Service::CloseInstance() {
  std::shared_ptr<Instance> inst;
  {
    std::lock_guard lock(mu_);
    inst = std::move(current_);
    current_.reset();
  }
  if (inst) inst->Close();
}

base::Error Service::Start(bool host_mode, const ServiceState& st) {
  if (st.managed_host) host_mode = false;
  // The endpoint's token; a pages-only instance has no endpoint and leaves
  // the file alone.
  std::string token;
  if (host_mode) {
    auto read = HostToolsToken(env_.config_dir);
    if (!read) return read.error();
    token = std::move(*read);
  }

  auto inst = std::make_shared<Instance>();
  auto ap = std::make_shared<approvals::HostApprovals>();
  ap->ask = env_.native_ask;
  ap->ui_ask = env_.web_ask;
  ap->remote_ask = env_.remote_ask;
  ap->check_project = env_.check_project;
  ap->allow_any_dir = true;
  ap->never_always = {"use-tolv/workspace_manage_extension", "use-tolv/workspace_update_preferences"};
  inst->approvals = ap;
  inst->jobs = std::make_shared<Jobs>();
  std::tie(inst->ctx, inst->cancel) = base::WithCancel(Lifetime());

  std::set<std::string> off = OffList(st.plugins_off);
  if (st.managed_host) {
    off.insert("commands");
    off.insert("use-tolv");
  }

  if (host_mode && !off.contains("use-tolv") && env_.start_workspace_control) {
    struct stat sb {};
    const std::string entry = env_.config_dir + "/plugins/use-tolv";
    if (::lstat(entry.c_str(), &sb) == 0) {
      auto control = env_.start_workspace_control();
      if (control) {
        inst->control = std::move(*control);
      } else {
        LogWarn("workspace-control bridge error=" + control.error().message());
      }
    }
  }

  if (env_.plugins) {
    LoadOptions o;
    o.dir = env_.config_dir + "/plugins";
    o.taken_tools = ReservedToolNames();
    o.taken_prompts = {kReservedPrompt};
    o.off = off;
    o.version = env_.version;
    o.project_dir = ActiveProjectDir();
    o.check_project = env_.check_project;
    o.approve_tool = [ap](const base::Context& ctx, const ToolRequest& r) {
      return ap->ApproveTool(ctx, {r.plugin, r.tool, r.arguments, r.from_view});
    };
    std::optional<ControlBridge> control = inst->control;
    o.host_env = [control](std::string_view name, std::string_view kind) -> std::vector<std::string> {
      if (control && control->plugin_env) return control->plugin_env(name, kind);
      return {};
    };
    o.guest_command = env_.guest_plugin_command;
    o.guest_life = inst->ctx;
    o.settings_env = env_.plugin_settings_env;
    o.uses_secrets = env_.plugin_uses_secrets;
    o.guest_only = !host_mode;
    LoadResult loaded = env_.plugins->LoadPlugins(inst->ctx, o);
    inst->plugins = std::move(loaded.plugins);
    ApplyLoadErrors(*inst, loaded.errors);
  }

  PluginList list;
  if (host_mode && !off.contains("commands")) {
    auto c = std::make_shared<Command>();
    c->dirs = [this] { return ToolDirs(); };
    c->default_dir = [this] { return ActiveProjectDir(); };
    c->map_dir = [](const std::string& p) { return p; };
    c->approve = [ap](const base::Context& ctx, const CommandRequest& r) { return ap->Approve(ctx, ToApproval(r)); };
    c->approve_file = [ap](const base::Context& ctx, const FileRequest& r) {
      return ap->ApproveFile(ctx, {r.tool, r.path, r.summary, r.write});
    };
    c->jobs = inst->jobs;
    c->allow_any_dir = true;
    const std::string cfg = env_.config_dir;
    c->protected_dirs = [cfg]() -> std::vector<std::string> {
      if (base::TrimSpace(cfg).empty()) return {};
      return {cfg};
    };
    inst->commands = c;
    list.push_back(c);
  }
  for (const auto& p : inst->plugins) list.push_back(p);

  ap->grants = env_.grants;
  for (const auto& p : inst->plugins) {
    std::vector<std::string> perms = p->Permissions();
    ap->permissions[p->Name()] = perms;
    if (p->Guest() && perms.empty()) ap->unasked.insert(p->Name());
  }

  inst->serving = host_mode;
  StopSecretPluginsOnLock(inst);

  if (!host_mode) {
    inst->done->notify();
    const std::string counts = "plugins=" + std::to_string(inst->plugins.size()) +
                               " left_out=" + std::to_string(inst->problems.size());
    {
      std::lock_guard lock(mu_);
      std::swap(current_, inst);
    }
    if (inst) inst->Close();  // never replaced without being closed
    eventlog::Log("info", kSource, "started pages only " + counts);
    return {};
  }

  auto bridge = Bridge::Start(token, list);
  if (!bridge) {
    inst->done->notify();
    inst->Close();
    return bridge.error();
  }
  inst->bridge = *bridge;
  if (env_.apply_to_bridge) env_.apply_to_bridge(*inst->bridge);

  auto forward = Forward::Start(inst->ctx, env_.link, inst->bridge->Addr());
  if (!forward) {
    inst->done->notify();
    inst->Close();
    return forward.error();
  }
  inst->forward = std::move(*forward);
  eventlog::Log("info", kSource,
                "started plugins=" + std::to_string(inst->plugins.size()) +
                    " left_out=" + std::to_string(inst->problems.size()));
  inst->forward->Watch(inst->done);

  {
    auto [ctx, cancel] = base::WithTimeout(inst->ctx, 15s);
    base::Error err = ApplyConfig(ctx, token);
    cancel();
    if (err) {
      inst->Close();
      return err;
    }
  }
  inst->configured = Now();
  {
    std::lock_guard lock(mu_);
    std::swap(current_, inst);
    removed_ = false;
  }
  if (inst) inst->Close();
  return {};
}

void Service::StopSecretPluginsOnLock(const std::shared_ptr<Instance>& inst) {
  if (!env_.account_epoch) return;
  std::optional<base::Context> epoch = env_.account_epoch();
  if (!epoch) return;
  std::weak_ptr<Instance> weak = inst;
  for (const auto& p : inst->plugins) {
    if (!p->UsesSecrets()) continue;
    std::shared_ptr<ExternalPlugin> plugin = p;
    std::function<bool()> stop = base::AfterFunc(*epoch, [this, weak, plugin] {
      Spawn([this, weak, plugin] {
        std::shared_ptr<Instance> in = weak.lock();
        if (!in || in->ctx.done()) return;
        plugin->Withdraw();
        RecordProjectPluginProblem(in, plugin->Name(), ErrPluginsLocked());
        std::lock_guard lock(mu_);
        in->awaiting_unlock = true;
      });
    });
    std::function<bool()> unregister = base::AfterFunc(inst->ctx, [stop] { stop(); });
    inst->lock_stops.push_back(stop);
    inst->lock_stops.push_back(unregister);
  }
}

bool Service::Spawn(std::function<void()> task) {
  std::lock_guard lock(tasks_mu_);
  if (closed_) return false;
  // The tasks that have ended are joined here.
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::thread([task = std::move(task), done] {
                      task();
                      done->store(true);
                    }),
                    done});
  return true;
}

void Service::RestartPluginsAfterUnlock() {
  std::shared_ptr<Instance> inst;
  {
    std::lock_guard lock(mu_);
    if (!current_ || !current_->awaiting_unlock) return;
    inst = current_;
  }
  std::weak_ptr<Instance> weak = inst;
  Spawn([this, weak] {
    // The operation lock, tried until it is free, the instance is no longer
    // current (closed meanwhile) or the service closes.
    while (!env_.op->try_lock()) {
      {
        std::lock_guard lock(tasks_mu_);
        if (closed_) return;
      }
      std::shared_ptr<Instance> same = weak.lock();
      if (!same || Current() != same) return;
      std::this_thread::sleep_for(20ms);
    }
    std::lock_guard op(*env_.op, std::adopt_lock);
    std::shared_ptr<Instance> same = weak.lock();
    if (!same || Current() != same || State().closing) return;
    CloseInstance();
    (void)Ensure();
  });
}

std::vector<std::string> Service::ToolDirs() {
  ServiceState st = State();
  std::vector<std::string> out;
  std::vector<std::string> shares = st.project_shares;
  std::sort(shares.begin(), shares.end());
  shares.erase(std::unique(shares.begin(), shares.end()), shares.end());
  bool workspace_shared = false;
  for (const auto& f : shares) {
    if (f == st.workspace) {
      workspace_shared = true;
    } else {
      out.push_back(f);
    }
  }
  if (workspace_shared) out.insert(out.begin(), st.workspace);
  return out;
}

std::string Service::ActiveProjectDir() {
  ServiceState st = State();
  if (!st.client_workspace.empty() || st.workspace.empty()) return "";
  for (const auto& f : st.project_shares)
    if (f == st.workspace) return st.workspace;
  return "";
}

std::string Service::GuestActiveProjectDir() {
  ServiceState st = State();
  if (!st.client_workspace.empty()) return st.client_workspace;
  std::string host = ActiveProjectDir();
  if (host.empty() || !env_.guest_path) return "";
  return env_.guest_path(host);
}

base::Error Service::CheckRestartedToolNames(const std::shared_ptr<Instance>& inst, ExternalPlugin& plugin) {
  std::vector<std::string> tools = ReservedToolNames();
  std::vector<std::string> prompts = {kReservedPrompt};
  for (const auto& other : inst->plugins) {
    if (other.get() == &plugin) continue;
    for (auto& t : other->ToolNames()) tools.push_back(t);
    for (auto& p : other->PromptNames()) prompts.push_back(p);
  }
  for (const auto& t : plugin.ToolNames()) {
    if (std::find(tools.begin(), tools.end(), t) != tools.end()) {
      plugin.Withdraw();
      return base::Error::New("plugin " + plugin.Name() + ": tool name " + t + " is already in use");
    }
  }
  for (const auto& p : plugin.PromptNames()) {
    if (std::find(prompts.begin(), prompts.end(), p) != prompts.end()) {
      plugin.Withdraw();
      return base::Error::New("plugin " + plugin.Name() + ": prompt name " + p + " is already in use");
    }
  }
  return {};
}

void Service::RecordProjectPluginProblem(const std::shared_ptr<Instance>& inst, const std::string& plugin,
                                         const base::Error& err) {
  if (err) LogWarn("plugin restart error=" + err.message());
  std::optional<std::string> problem;
  if (err) {
    if (base::As<MissingProjectDirError>(err)) {
      problem = kNeedsProjectText;
    } else if (const auto* e = base::As<MissingProgramError>(err)) {
      problem = MissingProgramMessage(e->program());
    } else {
      problem = err.message();
    }
  }
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> problems = inst->plugin_problems;
  if (problem) {
    problems[plugin] = *problem;
  } else {
    problems.erase(plugin);
  }
  inst->plugin_problems = std::move(problems);
  inst->problems = WithPluginProblem(inst->problems, plugin, problem);
}

std::shared_ptr<base::Signal> Service::RestartProjectPlugins() {
  auto signal = std::make_shared<base::Signal>();
  std::shared_ptr<Instance> inst = Current();
  std::vector<std::shared_ptr<ExternalPlugin>> collected;
  if (inst) {
    for (const auto& p : inst->plugins)
      if (p->UsesProjectDir()) collected.push_back(p);
  }
  if (collected.empty()) {
    signal->notify();
    return signal;
  }
  const bool spawned = Spawn([this, inst, collected, signal] {
    std::lock_guard serial(project_restarts_);
    auto [ctx, cancel] = base::WithTimeout(inst->ctx, 60s);
    for (const auto& p : collected) {
      if (inst->ctx.done()) break;
      std::optional<std::string> dir;
      if (!p->Guest()) dir = ActiveProjectDir();
      base::Error err = p->Restart(ctx, dir);
      if (!err) err = CheckRestartedToolNames(inst, *p);
      if (inst->ctx.done()) {
        p->Close();
        break;
      }
      RecordProjectPluginProblem(inst, p->Name(), err);
    }
    cancel();
    signal->notify();
  });
  if (!spawned) signal->notify();
  return signal;
}

// ---- The guest client configuration ----------------------------------------------

base::Error Service::ApplyConfig(const base::Context& ctx, const std::string& token) {
  std::lock_guard lock(config_mu_);
  const ServiceState st = State();
  // A managed host never serves agents: its configuration is removed even
  // with the preference set (an "add" there would carry no token).
  if (st.host_tools && !st.managed_host) {
    const bool host_mode = !OffList(st.plugins_off).contains("commands");
    return WriteHostToolsConfigMode(ctx, env_.guest_input, token, "add", host_mode);
  }
  return WriteHostToolsConfigMode(ctx, env_.guest_input, "", "remove", false);
}

base::Error Service::RefreshConfig(const std::shared_ptr<Instance>& inst) {
  {
    std::lock_guard lock(mu_);
    if (Now() - inst->configured < 60s) return {};
    inst->configured = Now();
  }
  auto token = HostToolsToken(env_.config_dir);
  if (!token) return token.error();
  auto [ctx, cancel] = base::WithTimeout(Lifetime(), 15s);
  base::Error err = ApplyConfig(ctx, *token);
  cancel();
  if (err) LogWarn("refresh error=" + err.message());
  return err;
}

base::Error Service::RemoveConfig() {
  {
    std::lock_guard lock(mu_);
    if (removed_) return {};
  }
  if (!State().ready) return {};
  auto [ctx, cancel] = base::WithTimeout(Lifetime(), 15s);
  base::Error err = ApplyConfig(ctx, "");
  cancel();
  if (err) {
    LogWarn("remove error=" + err.message());
    return err;
  }
  std::lock_guard lock(mu_);
  removed_ = true;
  return {};
}

void Service::SyncConfigNow(const base::Context& ctx) {
  if (env_.client_only || State().managed_host || !Serving()) return;
  auto token = HostToolsToken(env_.config_dir);
  if (!token) return;
  auto [c, cancel] = base::WithTimeout(ctx, 15s);
  base::Error err = ApplyConfig(c, *token);
  cancel();
  if (err) LogWarn("sync error=" + err.message());
}

void Service::Close() { CloseInstance(); }

}  // namespace tolv::tools::hosttools
