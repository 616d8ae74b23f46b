/*
 * Reads and changes the host tools setup for the web interface. A GET gathers preferences, the
 * running instance, stored settings, grants and the plugin folders into one view. A POST may
 * combine several changes, which are applied in a fixed order under an operation lock and answered
 * with a newly built view. The callbacks and stores in env_ may be unset, so their use is guarded
 * or given a fallback. When the tools cannot be brought in line afterwards, preferences written by
 * the same request are put back.
 */
#include "internal/tools/hosttools/api.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "internal/tools/hosttools/command.h"
#include "internal/tools/hosttools/grants.h"
#include "internal/tools/hosttools/market_api.h"
#include "internal/tools/hosttools/pages.h"
#include "internal/tools/hosttools/plugin_off.h"
#include "internal/tools/plugins/market.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::tools::hosttools {

namespace {

constexpr std::string_view kCommands = "commands";
// The view shows this list, and both checking and giving the built-in grant use it, so the three
// stay in agreement.
const std::vector<std::string> kCommandsPermissions = {"commands", "files"};

// The optional fields tell "not sent" from a sent false: without "enabled" host mode stays as it
// is, while "enabled": false turns it off. An empty string in the text fields means that the
// action was not requested.
struct SetHostToolsRequest {
  std::optional<bool> enabled;
  bool reload = false;
  std::string install;
  std::string restore_default;
  std::string remove;
  std::string source;
  bool replace = false;
  std::string plugin;
  std::optional<bool> on;
  std::optional<bool> always;
  std::string project;
  // The inner optional keeps a null value distinct from an empty text.
  std::optional<std::map<std::string, std::optional<std::string>>> settings;
  bool confirm_guest_secrets = false;
};
constexpr auto JsonFields(const SetHostToolsRequest*) {
  using R = SetHostToolsRequest;
  using json::Field;
  return json::Fields(
      Field("enabled", &R::enabled), Field("reload", &R::reload), Field("install", &R::install),
      Field("restore_default", &R::restore_default), Field("remove", &R::remove),
      Field("source", &R::source), Field("replace", &R::replace), Field("plugin", &R::plugin),
      Field("on", &R::on), Field("always", &R::always), Field("project", &R::project),
      Field("settings", &R::settings), Field("confirm_guest_secrets", &R::confirm_guest_secrets));
}

// The sub-folders of the plugins folder that are directories (not links)
// and do not begin with ".", in byte order.
std::vector<std::string> PluginFolders(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With an error code passed in, a missing or unreadable folder gives an empty loop instead of an
  // exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".")) continue;
    struct stat st {};
    // lstat looks at the entry itself, so a link that points to a directory is left out.
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.push_back(std::move(name));
  }
  // Directory iteration has no defined order, so sorting keeps the list stable between requests.
  std::sort(out.begin(), out.end());
  return out;
}

// Follows links to the real absolute path, and gives nothing when the path does not exist.
std::optional<std::string> Resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

void Forbidden(web::ResponseWriter& w, std::string_view text, int status) {
  web::Error(w, text, status);
}

}  // namespace

HostToolsApi::HostToolsApi(HostToolsApiEnv env) : env_(std::move(env)) {}

HostApiState HostToolsApi::State() const { return env_.state ? env_.state() : HostApiState{}; }

bool HostToolsApi::Managed() const { return env_.managed_host && env_.managed_host(); }

void HostToolsApi::CloseTools() {
  if (env_.close_tools) env_.close_tools();
}

// Calls ensure_tools when the service is ready, or when host tools are switched off even if it is
// not. With host tools on and the service not ready, it does nothing and reports success.
base::Error HostToolsApi::Line() {
  const HostApiState st = State();
  if ((st.ready || !st.prefs.host_tools) && env_.ensure_tools) return env_.ensure_tools();
  return {};
}

HostToolsView HostToolsApi::View() {
  // 1-2: the preferences, the instance and the service.
  const HostApiState st = State();
  const InstanceView inst = env_.instance ? env_.instance() : InstanceView{};
  const bool managed = Managed();
  // A managed host never counts as being in host mode, even when the stored preference says so.
  const bool host_mode = st.prefs.host_tools && !managed;
  const std::vector<std::string> off_entries = PluginOffEntries(st.prefs.plugins_off);
  const std::set<std::string> off(off_entries.begin(), off_entries.end());
  HostToolsView v;
  v.available = !env_.client_only && !managed;
  v.enabled = host_mode;
  v.running = inst.present && inst.serving && !managed;
  v.headless = env_.headless && env_.headless();
  v.platform = env_.platform.os;
  v.directory = PluginsDir();
  if (env_.folders) v.folders = env_.folders();
  if (env_.client_bridge) v.client_bridge = env_.client_bridge();

  // 3: the stored settings.
  PluginSettingsMap stored;
  if (env_.settings) {
    // The settings lock is held only while the records are copied, so the slower folder work below
    // does not block a save.
    std::lock_guard lock(env_.settings->Mutex());
    stored = env_.settings->Read();
  }

  // 4: the instance's notices and running plugin servers.
  std::map<std::string, std::shared_ptr<ExternalPlugin>> running;
  if (inst.present) {
    v.problems = inst.problems;
    for (const auto& p : inst.plugins) running.emplace(p->Name(), p);
  }

  // 5: the built-in entry.
  if (!managed) {
    // Built by hand because the built-in tools have no folder or manifest of their own. A managed
    // host does not list them.
    HostPluginView c;
    c.name = std::string(kCommands);
    c.kind = "host";
    c.built_in = true;
    c.supported = true;
    c.permissions = kCommandsPermissions;
    c.tools = BuiltinTools();
    c.prompts = {{"commands",
                  "Run shell commands, launch apps, and read or edit local files anywhere on this "
                  "computer."}};
    c.enabled = !off.contains(c.name);
    if (env_.grants) {
      c.always = env_.grants->Allowed("plugin:commands", kCommandsPermissions);
      c.always_projects = env_.grants->Projects();
    }
    c.loaded = v.running && c.enabled;
    v.plugins.push_back(std::move(c));
  }

  // 6-7: the plugin folders.
  std::set<std::string> default_names;
  if (env_.defaults) {
    for (const auto& d : env_.defaults->Set().All()) default_names.insert(d.manifest.name);
  }
  // Collects only plugins whose folder bears their own name; a misnamed copy does not count as an
  // installed default.
  std::set<std::string> found;
  for (const std::string& folder : PluginFolders(PluginsDir())) {
    const std::string dir = PluginsDir() + "/" + folder;
    auto loaded = plugins::LoadManifest(dir);
    if (!loaded) {
      // A folder without a manifest is not a plugin and is passed over in silence. Other load
      // errors become an entry that shows the problem, except on a managed host, where an
      // unreadable manifest cannot prove that the plugin is a guest one.
      if (base::IsErrno(loaded.error(), {ENOENT})) continue;
      if (managed) continue;
      HostPluginView bad;
      bad.name = folder;
      bad.problem = loaded.error().message();
      v.plugins.push_back(std::move(bad));
      continue;
    }
    const plugins::Manifest& m = *loaded;
    if (managed && m.kind != "guest") continue;
    HostPluginView p;
    p.name = m.name;
    p.display_name = m.display_name;
    p.version = m.version;
    p.description = m.description;
    p.i18n = plugins::LoadI18n(dir);
    p.permissions = m.permission_list();
    p.categories = plugins::ShownCategories(m.categories);
    p.kind = m.kind;
    p.contributes = HostContributes(m);
    p.is_default = default_names.contains(m.name);
    if (p.is_default && env_.defaults)
      p.default_update = env_.defaults->UpdateVersion(m.name, m.version);
    p.icon = !m.icon.empty();
    const std::string reason = m.Unavailable(env_.version, true);
    p.supported = m.Supported(env_.platform) && reason.empty();
    p.enabled = !off.contains(m.name);
    // Settings, grants and pages are keyed by the manifest's name, so only the folder of that name
    // may show them. A folder "notes-copy" whose manifest says "notes" is listed as "notes-copy"
    // with a problem and none of that state.
    const bool own = folder == m.name;
    if (own) {
      found.insert(m.name);
      auto rec = stored.find(m.name);
      const PluginSettingsRecord record =
          rec == stored.end() ? PluginSettingsRecord{} : rec->second;
      p.settings = PluginSettingsView(record, m);
      p.needs_settings = !PluginMissingSettings(record, m).empty();
      // Page addresses are given out only for a plugin that is supported and switched on. Host
      // plugins also need host mode, which guest plugins do not.
      if (p.supported && p.enabled && p.contributes && (host_mode || m.kind == "guest") &&
          env_.pages) {
        const std::string key = env_.pages->Key(m.name);
        if (!key.empty()) {
          for (auto& view : p.contributes->views) {
            // With plugin "notes", key "k1" and view "main" this gives
            // "/plugin-views/notes/k1/main/".
            view.url = "/plugin-views/" + m.name + "/" + key + "/" + view.id + "/";
          }
        }
      }
      // A guest plugin that asks for no permissions has nothing to grant, so it shows as always
      // allowed without a stored grant.
      if (m.kind == "guest" && m.permission_list().empty()) {
        p.always = true;
      } else if (env_.grants) {
        p.always = env_.grants->Allowed("plugin:" + m.name, m.permission_list());
      }
    }
    // The first matching case wins: a wrong folder name hides an unavailable reason, which in turn
    // hides the running state. A start problem is shown only for a plugin that is not running.
    if (!own) {
      p.name = folder;
      p.problem = "文件夹名称须与插件名称 " + m.name + " 一致";
    } else if (!reason.empty()) {
      p.problem = UnavailableText(reason);
    } else if (auto it = running.find(m.name); it != running.end()) {
      p.loaded = true;
      p.tools = it->second->ToolList();
      p.prompts = it->second->PromptList();
    } else if (auto pr = inst.plugin_problems.find(m.name); pr != inst.plugin_problems.end()) {
      p.problem = pr->second;
      if (auto mp = inst.missing_programs.find(m.name); mp != inst.missing_programs.end()) {
        p.missing_program = mp->second;
      }
    }
    v.plugins.push_back(std::move(p));
  }

  // 8.
  if (env_.defaults) v.dismissed_defaults = env_.defaults->DismissedViews(found);
  return v;
}

void HostToolsApi::HandleGet(web::ResponseWriter& w, web::Request&) {
  webjson::JSONReply(w, View());
}

// Accepts an open folder either as listed or by its real path, and returns the real path, so both
// spellings lead to the same grant. If "/w/link" is open and points to "/srv/p", both texts give
// "/srv/p". Folders that are not open, or no longer exist, give nothing.
std::optional<std::string> HostToolsApi::HostToolProject(std::string_view folder) {
  if (!env_.folders) return std::nullopt;
  for (const std::string& f : env_.folders()) {
    std::optional<std::string> resolved = Resolved(f);
    if (!resolved) continue;
    if (folder == f || folder == *resolved) return resolved;
  }
  return std::nullopt;
}

// Gives or withdraws a standing grant. The built-in tools can hold one for everything or one for
// each project; other plugins have a single grant, and project is ignored for them.
base::Error HostToolsApi::SetHostPluginAlways(std::string_view plugin, std::string_view project,
                                              bool always) {
  if (plugin == kCommands) {
    if (!always) {
      // The tools are closed before the grant is withdrawn, and also when there is no grant store,
      // so running tools do not carry on with the old permission.
      CloseTools();
      if (!env_.grants) return {};
      // The project is used as sent, without checking that it is open, so a grant can be withdrawn
      // after its project was closed.
      if (!project.empty()) return env_.grants->Revoke("project:" + std::string(project));
      // Without a project both the general grant and the project grants go. Both calls are made
      // even if the first fails, and their errors are joined.
      return base::Join({env_.grants->RevokePlugin(kCommands), env_.grants->RevokeProjects()});
    }
    if (!env_.grants) return base::Error::New("no grant store");
    if (project.empty()) return env_.grants->Grant("plugin:commands", kCommandsPermissions);
    std::optional<std::string> resolved = HostToolProject(project);
    if (!resolved) return base::Error::New("请选择一个已打开的项目");
    return env_.grants->Grant("project:" + *resolved, {"commands"});
  }
  // The name becomes part of a path and a grant key below, so it is checked first.
  if (!PlainPluginName(plugin)) return base::Error::New("插件名称无效");
  if (!always) {
    base::Error err = env_.grants ? env_.grants->RevokePlugin(plugin) : base::Error{};
    // Runs even when withdrawing failed; the error is kept and returned afterwards.
    CloseTools();
    return err;
  }
  auto m = plugins::LoadManifest(PluginsDir() + "/" + std::string(plugin));
  // The manifest has to carry the folder's name, because the grant is stored under that name with
  // the permissions the manifest lists at this moment.
  if (!m || m->name != plugin) return base::Error::New("没有找到这个插件");
  if (!env_.grants) return base::Error::New("no grant store");
  return env_.grants->Grant("plugin:" + std::string(plugin), m->permission_list());
}

base::Error HostToolsApi::RecordHostPluginOn(std::string_view name, bool on) {
  const HostPrefs current = State().prefs;
  return hosttools::RecordHostPluginOn(
      name, on, current.plugins_off, [&](const std::string& off_list) -> base::Error {
        if (!env_.write_prefs) return base::Error::New("the preferences cannot be written");
        // The preferences are read again just before writing and only the off list is replaced, so
        // other fields keep their current values.
        HostPrefs next = State().prefs;
        next.plugins_off = off_list;
        return env_.write_prefs(next);
      });
}

base::Error HostToolsApi::SetHostPluginOn(std::string_view name, bool on) {
  // Switching needs an existing plugin, so this check comes first. Removal calls
  // RecordHostPluginOn directly, as the folder has already been moved away by then.
  if (base::Error err = CheckHostPlugin(env_.config_dir, name)) return err;
  return RecordHostPluginOn(name, on);
}

void HostToolsApi::HandlePost(web::ResponseWriter& w, web::Request& r) {
  // 1-3.
  SetHostToolsRequest req;
  if (!webjson::ReadJSON(w, r, req, webjson::kDefaultBodyLimit)) return;
  // Without the callback no caller is accepted, so a missing setup refuses changes instead of
  // allowing them.
  if (!(env_.plugin_control_view && env_.plugin_control_view(r))) {
    return Forbidden(w, "请在受信任的 Tolv 窗口更改主机工具", 403);
  }
  if (env_.client_only) return Forbidden(w, "此环境不支持主机工具", 409);

  // 4: a managed host allows guest plugins only.
  if (Managed()) {
    // Only switching on is refused here; "enabled": false passes this test on a managed host.
    if ((req.enabled && *req.enabled) || req.plugin == kCommands || req.plugin == "use-tolv") {
      return Forbidden(w, "托管云端环境已禁用主机模式", 403);
    }
    if (!req.plugin.empty()) {
      // The plain-name check runs before the name is joined to the plugins path, and a bad name
      // ends in the same refusal as an unknown plugin.
      auto m = PlainPluginName(req.plugin)
                   ? plugins::LoadManifest(PluginsDir() + "/" + req.plugin)
                   : base::Result<plugins::Manifest>(base::Fail("bad name"));
      if (!m || m->name != req.plugin || m->kind != "guest") {
        return Forbidden(w, "托管云端环境仅允许环境内插件", 403);
      }
    }
    if (!req.install.empty()) {
      // Starts as false, so an unknown name or a missing market is refused just like a host
      // plugin.
      bool guest = false;
      if (env_.market) {
        for (const auto& e : env_.market->Entries(r.ctx, false).entries) {
          if (e.name == req.install) guest = e.kind == "guest";
        }
      }
      if (!guest) return Forbidden(w, "托管云端环境仅允许安装环境内插件", 403);
    }
    if (!req.restore_default.empty()) {
      std::optional<plugins::DefaultPlugin> d;
      if (env_.defaults) d = env_.defaults->Set().ByName(req.restore_default);
      if (!d || d->manifest.kind != "guest")
        return Forbidden(w, "托管云端环境仅允许恢复环境内插件", 403);
    }
  }

  // 5: the operation lock, only tried; held until the answer is written.
  std::mutex& op = env_.op ? *env_.op : own_op_;
  // A second change gets 409 at once instead of queueing behind a slow install. The lock lasts
  // until the function returns, so the view in the reply is built under it too.
  std::unique_lock held(op, std::try_to_lock);
  if (!held.owns_lock()) return Forbidden(w, "环境正在执行其他操作，请稍后再试", 409);

  // 6-7.
  const HostApiState before = State();
  if (before.closing) return Forbidden(w, "服务正在关闭", 503);
  const bool commands = req.plugin == kCommands;
  // Granting the built-in tools while switching them or host mode off contradicts itself, so it is
  // refused before anything is written.
  if (commands && req.always && *req.always &&
      ((req.on && !*req.on) || (req.enabled && !*req.enabled))) {
    return webjson::RequestError(w, base::Error::New("无法在停用主机模式的同时授予权限"));
  }

  // 8-10: host mode and the built-in tools on the preferences.
  HostPrefs next = before.prefs;
  if (req.enabled) {
    next.host_tools = *req.enabled;
    // Turning host mode off also switches the built-in tools off, while turning it on changes
    // host_tools alone. The next step runs later, so an explicit "on" for the built-in tools in
    // the same request has the last word.
    if (!*req.enabled) next.plugins_off = PluginOffList(kCommands, false, next.plugins_off);
  }
  if (commands && req.on) next.plugins_off = PluginOffList(kCommands, *req.on, next.plugins_off);
  // Switching off withdraws the built-in grants as well, so switching on again does not bring back
  // the old permission. This comes before the preferences are written, and a failure here leaves
  // them unchanged.
  if ((commands && req.on && !*req.on) || (req.enabled && !*req.enabled)) {
    if (base::Error err = SetHostPluginAlways(kCommands, "", false))
      return webjson::RequestError(w, err);
  }
  const bool changed = next != before.prefs;
  if (changed) {
    base::Error err = env_.write_prefs ? env_.write_prefs(next)
                                       : base::Error::New("the preferences cannot be written");
    if (err) return webjson::RequestError(w, err);
  }

  // 11-13: the plugin's switch, grant and settings.
  if (!req.plugin.empty() && !commands && req.on) {
    if (base::Error err = SetHostPluginOn(req.plugin, *req.on))
      return webjson::RequestError(w, err);
  }
  // Granting the built-in tools is left for the end, after the tools have been brought in line.
  // Withdrawing that grant, and either change for another plugin, happens here.
  if (!req.plugin.empty() && req.always && !(commands && *req.always)) {
    if (base::Error err = SetHostPluginAlways(req.plugin, req.project, *req.always)) {
      return webjson::RequestError(w, err);
    }
  }
  if (!req.plugin.empty() && req.settings) {
    base::Error err =
        env_.settings ? env_.settings->Save(req.plugin, *req.settings, req.confirm_guest_secrets)
                      : base::Error::New("这个插件没有可填写的设置");
    if (err) return webjson::RequestError(w, err);
  }

  // 14-16: install, restore, remove.
  if (!req.install.empty()) {
    base::Error err = env_.market ? env_.market->Install(r.ctx, req.install, req.replace)
                                  : base::Error::New("插件市场里没有这个插件");
    // The tools are brought in line even after a failed install, and the result of that is dropped
    // so that the caller sees the install error.
    if (err) {
      (void)Line();
      return webjson::RequestError(w, base::WithCause("插件安装失败：" + err.message(), err));
    }
  }
  if (!req.restore_default.empty()) {
    base::Error err = env_.defaults ? env_.defaults->Restore(req.restore_default, req.replace)
                                    : base::Error::New("这不是默认插件");
    if (err) {
      (void)Line();
      return webjson::RequestError(w, base::WithCause("默认插件安装失败：" + err.message(), err));
    }
  }
  if (!req.remove.empty()) {
    // Closed first, so that no tool is still running from the folder while it is moved.
    CloseTools();
    auto moved = SetAsideHostPlugin(env_.config_dir, req.remove,
                                    env_.now ? env_.now() : std::chrono::system_clock::now());
    if (!moved) {
      (void)Line();
      return webjson::RequestError(w, moved.error());
    }
    (void)RecordHostPluginOn(req.remove, true);
    // The grant and settings are stored by name and would otherwise pass to a plugin installed
    // later under the same name. Failing to withdraw the grant does not undo the removal.
    if (env_.grants) (void)env_.grants->RevokePlugin(req.remove);
    if (env_.settings) env_.settings->Forget(req.remove);
    // Marks the name as dismissed, which is kept apart from the list of installed plugins.
    if (env_.defaults) env_.defaults->MarkDismissed(req.remove, true);
  }

  // 17-18: host tools brought in line; the built-in grant last.
  base::Error failed;
  // For "on" and "settings" it is their presence that counts, so "on": false restarts the tools as
  // well.
  if (req.reload || !req.install.empty() || !req.restore_default.empty() ||
      (!req.plugin.empty() && (req.on || req.settings))) {
    CloseTools();
    failed = Line();
  }
  if (!failed && commands && req.always && *req.always)
    failed = SetHostPluginAlways(kCommands, req.project, true);
  // Undoes the preference change when the tools could not be brought in line or the final grant
  // failed. If this request changed no preferences, there is nothing to put back.
  if (failed && changed) {
    CloseTools();
    // write_prefs needs no check here: changed is true only if the write above went through, which
    // required it to be set.
    base::Error back = env_.write_prefs(before.prefs);
    // If putting the preferences back fails too, the caller gets both errors.
    failed = back ? base::Join({failed, back}) : failed;
  }
  if (failed) return webjson::RequestError(w, failed);
  webjson::JSONReply(w, View());
}

}  // namespace tolv::tools::hosttools
