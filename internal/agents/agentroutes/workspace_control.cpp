#include "internal/agents/agentroutes/workspace_control.h"

#include <optional>

#include "internal/desktop/appearance/appearance.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/tools/hosttools/plugin_off.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/records/private.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/mux.h"
#include "internal/foundation/web/server.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::agents::agentroutes {

namespace {

constexpr int64_t kUpdateLimit = 65536;
constexpr int64_t kExtensionLimit = 16384;

struct AppearanceUpdate {
  std::optional<std::string> mode;
  std::optional<int64_t> ui_font_size;
  std::optional<int64_t> code_font_size;
  std::optional<bool> pointer_cursors;
  std::optional<bool> font_smoothing;
  std::optional<std::string> reduced_motion;
  std::optional<std::string> light_accent;
  std::optional<std::string> dark_accent;
  std::optional<std::string> light_surface;
  std::optional<std::string> dark_surface;
  std::optional<std::string> light_ink;
  std::optional<std::string> dark_ink;
};
constexpr auto JsonFields(const AppearanceUpdate*) {
  using A = AppearanceUpdate;
  using json::Field;
  return json::Fields(Field("mode", &A::mode), Field("ui_font_size", &A::ui_font_size),
                      Field("code_font_size", &A::code_font_size),
                      Field("pointer_cursors", &A::pointer_cursors),
                      Field("font_smoothing", &A::font_smoothing),
                      Field("reduced_motion", &A::reduced_motion),
                      Field("light_accent", &A::light_accent),
                      Field("dark_accent", &A::dark_accent),
                      Field("light_surface", &A::light_surface),
                      Field("dark_surface", &A::dark_surface), Field("light_ink", &A::light_ink),
                      Field("dark_ink", &A::dark_ink));
}

// The summary in replies: the twelve keys of the update, all present.
using AppearanceSummary = AppearanceUpdate;

AppearanceSummary SummaryOf(const desktop::appearance::Appearance& a) {
  AppearanceSummary s;
  s.mode = a.mode;
  s.ui_font_size = a.uiFontSize;
  s.code_font_size = a.codeFontSize;
  s.pointer_cursors = a.pointerCursors;
  s.font_smoothing = a.fontSmoothing;
  s.reduced_motion = a.reducedMotion;
  s.light_accent = a.lightTheme.accent;
  s.dark_accent = a.darkTheme.accent;
  s.light_surface = a.lightTheme.surface;
  s.dark_surface = a.darkTheme.surface;
  s.light_ink = a.lightTheme.ink;
  s.dark_ink = a.darkTheme.ink;
  return s;
}

struct PreferencesUpdate {
  std::optional<bool> balanced_display;
  std::optional<bool> clock_12_hour;
  std::optional<bool> auto_timezone;
  std::optional<bool> auto_language;
  std::optional<bool> project_file_cache;
  std::optional<std::string> browser_home_url;
  std::optional<std::string> claude_terminal_command;
};
constexpr auto JsonFields(const PreferencesUpdate*) {
  using P = PreferencesUpdate;
  using json::Field;
  return json::Fields(Field("balanced_display", &P::balanced_display),
                      Field("clock_12_hour", &P::clock_12_hour),
                      Field("auto_timezone", &P::auto_timezone),
                      Field("auto_language", &P::auto_language),
                      Field("project_file_cache", &P::project_file_cache),
                      Field("browser_home_url", &P::browser_home_url),
                      Field("claude_terminal_command", &P::claude_terminal_command));
}

// The summary in replies: the seven keys of the update, all present.
using PreferencesSummary = PreferencesUpdate;

struct ExtensionRequest {
  std::string action;
  std::string name;
};
constexpr auto JsonFields(const ExtensionRequest*) {
  return json::Fields(json::Field("action", &ExtensionRequest::action),
                      json::Field("name", &ExtensionRequest::name));
}


struct StatusReply {
  AppearanceSummary appearance;
  PreferencesSummary preferences;
  std::vector<std::string> project_folders;
  std::vector<ExtensionSummary> extensions;
  int64_t pending_draft_count = 0;
};
constexpr auto JsonFields(const StatusReply*) {
  using S = StatusReply;
  using json::Field;
  return json::Fields(Field("appearance", &S::appearance), Field("preferences", &S::preferences),
                      Field("project_folders", &S::project_folders),
                      Field("extensions", &S::extensions),
                      Field("pending_draft_count", &S::pending_draft_count));
}

struct AppearanceReply {
  bool updated = true;
  AppearanceSummary appearance;
};
constexpr auto JsonFields(const AppearanceReply*) {
  return json::Fields(json::Field("updated", &AppearanceReply::updated),
                      json::Field("appearance", &AppearanceReply::appearance));
}

struct PreferencesReply {
  bool updated = true;
  PreferencesSummary preferences;
};
constexpr auto JsonFields(const PreferencesReply*) {
  return json::Fields(json::Field("updated", &PreferencesReply::updated),
                      json::Field("preferences", &PreferencesReply::preferences));
}

struct ExtensionReply {
  bool ok = true;
  std::string action;
  std::string name;
  bool reloading = true;
};
constexpr auto JsonFields(const ExtensionReply*) {
  using E = ExtensionReply;
  return json::Fields(json::Field("ok", &E::ok), json::Field("action", &E::action),
                      json::Field("name", &E::name, json::OmitEmpty),
                      json::Field("reloading", &E::reloading));
}

// The body, at most limit bytes, read in pieces of 1024.
base::Result<std::string> ReadLimitedBody(web::Request& r, int64_t limit) {
  if (r.body == nullptr) return base::Fail(base::Error::New("empty request body"));
  std::string out;
  char buf[1024];
  while (true) {
    auto n = r.body->Read(buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    if (static_cast<int64_t>(out.size() + *n) > limit) {
      return base::Fail(base::Error::New("request body too large"));
    }
    out.append(buf, *n);
  }
}

template <class T>
base::Error DecodeStrictJSON(web::Request& r, T& out, int64_t limit) {
  auto body = ReadLimitedBody(r, limit);
  if (!body) return body.error();
  base::Error err = json::DecodeStrict(*body, out);
  if (!err) return {};
  if (const auto* d = base::As<json::DecodeError>(err);
      d != nullptr && d->type() == json::DecodeError::Type::TrailingData) {
    return base::Error::New("unexpected trailing JSON content");
  }
  return err;
}

PreferencesSummary PreferencesOf(const guest::environment::Preferences& p, const std::string& home) {
  PreferencesSummary s;
  s.balanced_display = p.balanced_display;
  s.clock_12_hour = p.clock_12_hour;
  s.auto_timezone = p.auto_timezone;
  s.auto_language = p.auto_language;
  s.project_file_cache = p.project_file_cache;
  s.browser_home_url = p.browser_home_url.empty() ? home : p.browser_home_url;
  std::string_view cmd = base::TrimSpace(p.claude_terminal_command);
  s.claude_terminal_command = cmd.empty() ? "claude" : std::string(cmd);
  return s;
}

// An absolute http or https URL with a host, at most 2048 bytes, and no
// user name or password (those would be stored in clear in workbench.json).
bool ValidHomePage(std::string_view url) {
  if (url.size() > 2048) return false;
  auto u = url::Parse(url);
  if (!u) return false;
  return (u->scheme == "http" || u->scheme == "https") && !u->host.empty() && !u->has_user &&
         !u->has_password;
}

}  // namespace

std::string ExtensionName(std::string_view folder) {
  if (folder == "use-tolv") return "workspace-control";
  if (folder == "tolv-plugin") return "plugin-studio";
  return std::string(folder);
}

std::string ExtensionFolder(std::string_view name) {
  if (name == "workspace-control") return "use-tolv";
  if (name == "plugin-studio") return "tolv-plugin";
  return std::string(name);
}

base::Result<std::unique_ptr<WorkspaceControlBridge>> WorkspaceControlBridge::Start(
    WorkspaceControlEnv env) {
  std::unique_ptr<WorkspaceControlBridge> b(new WorkspaceControlBridge(std::move(env)));
  b->token_ = platform::RandomToken();
  if (b->token_.size() != 64) return base::Fail(base::Error::New("no random token"));
  web::ServerOptions opts;
  opts.handler = b->Handler();
  opts.read_header_timeout = std::chrono::seconds(5);
  opts.max_header_bytes = 16384;
  opts.error_log = [](std::string_view) {};
  auto server = web::Server::Listen("127.0.0.1:0", std::move(opts));
  if (!server) return base::Fail(server.error());
  b->server_ = std::move(*server);
  if (base::Error err = b->server_->Start()) return base::Fail(err);
  return b;
}

WorkspaceControlBridge::WorkspaceControlBridge(WorkspaceControlEnv env) : env_(std::move(env)) {}

WorkspaceControlBridge::~WorkspaceControlBridge() { Close(); }

std::string WorkspaceControlBridge::URL() const {
  return "http://127.0.0.1:" + std::to_string(server_ ? server_->port() : 0);
}

void WorkspaceControlBridge::Close() {
  std::call_once(close_once_, [this] {
    if (server_) (void)server_->Close();
  });
}

web::HandlerFunc WorkspaceControlBridge::Handler() {
  auto mux = std::make_shared<web::ServeMux>();
  (void)mux->Handle("GET /status", [this](web::ResponseWriter& w, web::Request& r) { Status(w, r); });
  (void)mux->Handle("POST /appearance",
                    [this](web::ResponseWriter& w, web::Request& r) { Appearance(w, r); });
  (void)mux->Handle("POST /preferences",
                    [this](web::ResponseWriter& w, web::Request& r) { Preferences(w, r); });
  (void)mux->Handle("POST /extensions",
                    [this](web::ResponseWriter& w, web::Request& r) { Extensions(w, r); });
  web::HandlerFunc routes = mux->AsHandler();
  return [this, mux, routes](web::ResponseWriter& w, web::Request& r) {
    const std::string want = "Bearer " + token_;
    if (!crypto::ConstantTimeEqual(r.header.Get("Authorization"), want)) {
      web::Error(w, "unauthorized", 401);
      return;
    }
    routes(w, r);
  };
}

void WorkspaceControlBridge::Status(web::ResponseWriter& w, web::Request& r) {
  StatusReply reply;
  reply.appearance = SummaryOf(desktop::appearance::ReadSavedAppearance(env_.config_dir));
  reply.preferences = PreferencesOf(env_.preferences ? env_.preferences() : guest::environment::Preferences{},
                                    env_.default_home_page);
  if (env_.view) {
    HostToolsView view = env_.view();
    reply.project_folders = std::move(view.project_folders);
    reply.extensions = std::move(view.extensions);
  }
  if (env_.pending_drafts) {
    if (auto n = env_.pending_drafts(r.ctx)) reply.pending_draft_count = *n;
  }
  webjson::JSONReply(w, reply);
}

void WorkspaceControlBridge::Appearance(web::ResponseWriter& w, web::Request& r) {
  AppearanceUpdate u;
  if (base::Error err = DecodeStrictJSON(r, u, kUpdateLimit)) {
    web::Error(w, "invalid appearance update: " + err.message(), 400);
    return;
  }
  AppearanceSummary summary;
  {
    std::lock_guard lock(appearance_mu_);
    desktop::appearance::Appearance a = desktop::appearance::ReadSavedAppearance(env_.config_dir);
    if (u.mode) a.mode = *u.mode;
    if (u.ui_font_size) a.uiFontSize = *u.ui_font_size;
    if (u.code_font_size) a.codeFontSize = *u.code_font_size;
    if (u.pointer_cursors) a.pointerCursors = *u.pointer_cursors;
    if (u.font_smoothing) a.fontSmoothing = *u.font_smoothing;
    if (u.reduced_motion) a.reducedMotion = *u.reduced_motion;
    if (u.light_accent) a.lightTheme.accent = *u.light_accent;
    if (u.dark_accent) a.darkTheme.accent = *u.dark_accent;
    if (u.light_surface) a.lightTheme.surface = *u.light_surface;
    if (u.dark_surface) a.darkTheme.surface = *u.dark_surface;
    if (u.light_ink) a.lightTheme.ink = *u.light_ink;
    if (u.dark_ink) a.darkTheme.ink = *u.dark_ink;
    if (base::Error err = desktop::appearance::Validate(a)) {
      web::Error(w, err.message(), 400);
      return;
    }
    if (records::WritePrivate(env_.config_dir + "/" + std::string(desktop::appearance::kAppearanceFile), a)) {
      web::Error(w, "failed to save appearance settings", 500);
      return;
    }
    summary = SummaryOf(a);
  }
  webjson::JSONReply(w, AppearanceReply{true, summary});
}

void WorkspaceControlBridge::Preferences(web::ResponseWriter& w, web::Request& r) {
  PreferencesUpdate u;
  if (base::Error err = DecodeStrictJSON(r, u, kUpdateLimit)) {
    web::Error(w, "invalid preferences update: " + err.message(), 400);
    return;
  }
  if (u.browser_home_url) {
    u.browser_home_url = std::string(base::TrimSpace(*u.browser_home_url));
    if (!ValidHomePage(*u.browser_home_url)) {
      web::Error(w, "browser_home_url must be a valid http or https URL", 400);
      return;
    }
  }
  if (u.claude_terminal_command) {
    u.claude_terminal_command = std::string(base::TrimSpace(*u.claude_terminal_command));
    const std::string& cmd = *u.claude_terminal_command;
    if (cmd.empty() || cmd.size() > 200 || cmd.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      web::Error(w, "claude_terminal_command must be a single-line command up to 200 characters", 400);
      return;
    }
  }
  if (!env_.update_preferences) {
    web::Error(w, "failed to save preferences", 500);
    return;
  }
  auto updated = env_.update_preferences([&u](guest::environment::Preferences& p) {
    if (u.balanced_display) p.balanced_display = *u.balanced_display;
    if (u.clock_12_hour) p.clock_12_hour = *u.clock_12_hour;
    if (u.auto_timezone) p.auto_timezone = *u.auto_timezone;
    if (u.auto_language) p.auto_language = *u.auto_language;
    if (u.project_file_cache) p.project_file_cache = *u.project_file_cache;
    if (u.browser_home_url) p.browser_home_url = *u.browser_home_url;
    if (u.claude_terminal_command) p.claude_terminal_command = *u.claude_terminal_command;
  });
  if (!updated) {
    web::Error(w, "failed to save preferences", 500);
    return;
  }
  webjson::JSONReply(w, PreferencesReply{true, PreferencesOf(*updated, env_.default_home_page)});
}

void WorkspaceControlBridge::Extensions(web::ResponseWriter& w, web::Request& r) {
  ExtensionRequest req;
  if (base::Error err = DecodeStrictJSON(r, req, kExtensionLimit)) {
    web::Error(w, "invalid extension request: " + err.message(), 400);
    return;
  }
  if (req.action == "reload") {
    if (env_.schedule_reload) env_.schedule_reload();
    webjson::JSONReply(w, ExtensionReply{true, "reload", "", true});
    return;
  }
  if (req.action != "enable" && req.action != "disable") {
    web::Error(w, "action must be enable, disable, or reload", 400);
    return;
  }
  const std::string folder = ExtensionFolder(req.name);
  if (folder == "commands") {
    web::Error(w, "built-in core tools cannot be changed by this action", 403);
    return;
  }
  if (!tools::hosttools::ValidPluginName(folder)) {
    web::Error(w, "invalid extension name", 400);
    return;
  }
  if (!env_.set_plugin_on) {
    web::Error(w, "没有找到这个插件", 400);
    return;
  }
  if (base::Error err = env_.set_plugin_on(folder, req.action == "enable")) {
    web::Error(w, err.message(), 400);
    return;
  }
  if (env_.schedule_reload) env_.schedule_reload();
  webjson::JSONReply(w, ExtensionReply{true, req.action, ExtensionName(folder), true});
}

std::vector<std::string> WorkspaceControlPluginEnv(const WorkspaceControlBridge* bridge,
                                                   std::string_view manifest_name,
                                                   std::string_view manifest_kind) {
  if (bridge == nullptr || manifest_name != "use-tolv" || manifest_kind != "host") return {};
  return {"WORKSPACE_CONTROL_URL=" + bridge->URL(), "WORKSPACE_CONTROL_TOKEN=" + bridge->Token()};
}

void ReloadScheduler::Schedule() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  tasks_.emplace_back([this] {
    std::this_thread::sleep_for(env_.delay);
    std::unique_lock op(*env_.op, std::try_to_lock);
    if (!op.owns_lock()) return;  // another operation runs: the next start applies it
    if (env_.closing && env_.closing()) return;
    if (env_.close_host_tools) env_.close_host_tools();
    const bool ready = env_.ready && env_.ready();
    const bool on = env_.host_tools_on && env_.host_tools_on();
    if ((ready || !on) && env_.ensure_host_tools) env_.ensure_host_tools();
  });
}

void ReloadScheduler::Close() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    tasks.swap(tasks_);
  }
  for (std::thread& t : tasks) {
    if (t.joinable()) t.join();
  }
}

}  // namespace tolv::agents::agentroutes
