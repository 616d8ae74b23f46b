/*
 * Reads the component manifest and tool versions from the guest with one shell script, turns the
 * output into a status, and serves that status and the two update jobs over HTTP. The script
 * prints key=value lines that ParseVersionsProbe takes apart, and ClassifyVersions and
 * ComponentsFirst then decide from the parsed manifest. The tool table feeds both the script and
 * the parser, so the two agree on names. The versions route reads within the request, whereas
 * updates are submitted to the runner and carry on under its operation context. A separate route
 * pair shows or clears the guest install record.
 */
#include "internal/guest/environment/versions.h"

#include <mutex>

#include "internal/foundation/base/text.h"
#include "internal/guest/environment/attach.h"
#include "internal/guest/environment/routes.h"
#include "internal/guest/guestos/guestos.h"
#include "internal/foundation/jobs/runner.h"
#include "internal/foundation/usererror/usererror.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/version/version.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::guest::environment {

namespace {

// The guest command each probed tool answers --version through.
const std::vector<std::pair<std::string, std::string>>& ToolCommands() {
  // The first name is the key in the probe's output and in the reply, the second is the shell
  // command; they differ for code_server, run as code-server.
  static const std::vector<std::pair<std::string, std::string>> tools = {
      {"chromium", "chromium"}, {"code_server", "code-server"}, {"claude", "claude"},
      {"gh", "gh"},             {"git", "git"},                 {"mise", "mise"},
  };
  return tools;
}

constexpr std::string_view kUpdatingKey = "updating=";
constexpr std::string_view kManifestKey = "manifest=";
constexpr std::string_view kToolKey = "tool.";

// The job's progress text; nothing outside a job.
void Progress(Host& host, std::string_view text) {
  if (std::shared_ptr<jobs::Execution> exec = host.CurrentExecution()) exec->Message(text);
}

// The refusal of an update without a running environment.
base::Error NotStarted() {
  return usererror::Text("环境尚未启动，请先启动环境", base::Error::New("environment is not running"));
}

}  // namespace

const std::vector<std::string>& ProbedTools() {
  // Built once from the tool table, so a tool added there is probed, required by the parser and
  // reported without a second list to edit.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& [name, command] : ToolCommands()) out.push_back(name);
    return out;
  }();
  return names;
}

std::string VersionsProbeScript() {
  // The script prints a line for each key even when its value is empty, which lets the parser tell
  // an absent tool from cut-off output. sudo -n fails instead of asking for a password, and tr
  // removes line breaks so the manifest stays on one line. Each tool gets at most ten seconds and
  // no input, so one that waits for a terminal does not hang the probe.
  std::string script =
      "u=0\n"
      "if sudo -n test -e /etc/workbench/components.updating || "
      "sudo -n test -e /etc/tolv/components.updating; then u=1; fi\n"
      "m=\n"
      "if sudo -n test -f /etc/workbench/components.json; then "
      "m=$(sudo -n cat /etc/workbench/components.json | tr -d '\\n\\r')\n"
      "elif sudo -n test -f /etc/tolv/components.json; then "
      "m=$(sudo -n cat /etc/tolv/components.json | tr -d '\\n\\r')\n"
      "fi\n"
      "printf 'updating=%s\\nmanifest=%s\\n' \"$u\" \"$m\"\n"
      "tolv_version() {\n"
      "  v=\n"
      "  if command -v \"$2\" >/dev/null 2>&1; then\n"
      "    v=$(timeout 10 \"$2\" --version 2>/dev/null </dev/null | head -n 1 | tr -d '\\r')\n"
      "  fi\n"
      "  printf 'tool.%s=%s\\n' \"$1\" \"$v\"\n"
      "}\n";
  // Names and commands go into the script unquoted, so table entries must stay plain shell words.
  for (const auto& [name, command] : ToolCommands()) {
    script += "tolv_version " + name + " " + command + "\n";
  }
  return script;
}

base::Result<GuestVersions> ParseVersionsProbe(std::string_view output) {
  GuestVersions out;
  // Optionals keep a missing line apart from updating=0 or an empty manifest, both of which are
  // valid answers.
  std::optional<bool> updating;
  std::optional<std::string> manifest;
  while (!output.empty()) {
    const size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (line.starts_with(kUpdatingKey)) {
      line.remove_prefix(kUpdatingKey.size());
      if (line != "0" && line != "1") return base::Fail("versions probe: bad marker line");
      updating = line == "1";
    } else if (line.starts_with(kManifestKey)) {
      manifest = std::string(line.substr(kManifestKey.size()));
    } else if (line.starts_with(kToolKey)) {
      line.remove_prefix(kToolKey.size());
      // Splits at the first '=': tool.git=git version 2.39.5 gives git and its version, and a
      // later '=' stays in the value. Unknown names are skipped.
      const size_t eq = line.find('=');
      if (eq == std::string_view::npos) return base::Fail("versions probe: bad tool line");
      const std::string name(line.substr(0, eq));
      bool known = false;
      for (const std::string& tool : ProbedTools()) known = known || tool == name;
      if (known) out.tools[name] = std::string(base::TrimSpace(line.substr(eq + 1)));
    }
  }
  if (!updating || !manifest) return base::Fail("versions probe: incomplete output");
  for (const std::string& tool : ProbedTools()) {
    // An empty version passes here; only a tool whose line never came makes the output incomplete.
    if (!out.tools.contains(tool)) return base::Fail("versions probe: missing tool " + tool);
  }
  if (*updating) {
    // An update under way: whatever the file holds, it is not current.
    components::GuestManifest m;
    if (!manifest->empty()) {
      // A manifest that does not decode is tolerated: m keeps its defaults, and updating is set
      // below either way, so the status becomes recovery_required.
      if (auto read = components::ReadManifest(*manifest, true)) m = *read;
    }
    m.updating = true;
    out.manifest = m;
  } else if (!manifest->empty()) {
    // A manifest that does not decode leaves the field empty instead of failing the probe, so the
    // guest is classified as recovery_required and not as unknown.
    if (auto read = components::ReadManifest(*manifest, false)) out.manifest = *read;
  }
  return out;
}

std::string_view VersionStatusName(VersionStatus status) {
  switch (status) {
    case VersionStatus::kCurrent:
      return "current";
    case VersionStatus::kUpdateRequired:
      return "update_required";
    case VersionStatus::kRecoveryRequired:
      return "recovery_required";
    case VersionStatus::kUnknown:
      break;
  }
  return "unknown";
}

VersionStatus ClassifyVersions(const std::optional<GuestVersions>& read) {
  if (!read) return VersionStatus::kUnknown;
  // Must come before the Current() test: a manifest being updated is not current either, and would
  // otherwise be reported as update_required.
  if (!read->manifest || read->manifest->updating) return VersionStatus::kRecoveryRequired;
  if (!read->manifest->Current()) return VersionStatus::kUpdateRequired;
  return VersionStatus::kCurrent;
}

std::string VersionStatusMessage(VersionStatus status) {
  switch (status) {
    case VersionStatus::kCurrent:
      return "";
    case VersionStatus::kUpdateRequired:
      return ErrComponentsNeedUpdate().message();
    case VersionStatus::kRecoveryRequired:
      return ErrComponentsMissingOrInterrupted().message();
    case VersionStatus::kUnknown:
      break;
  }
  return std::string(kVersionsUnreadable);
}

bool ComponentsFirst(const std::optional<components::GuestManifest>& manifest) {
  return !manifest || !manifest->Current();
}

base::Result<GuestVersions> ReadGuestVersions(Runtime& rt, const base::Context& ctx) {
  auto [limited, cancel] = base::WithTimeout(ctx, kVersionsLimit);
  base::Result<std::string> out = rt.Guest(limited, VersionsProbeScript());
  cancel();
  if (!out) return base::Fail(out.error());
  return ParseVersionsProbe(*out);
}

base::Error UpgradeEnvironmentTools(Host& host, Runtime& rt, const base::Context& ctx,
                                    const RunTolvOptions& options) {
  if (!rt.VMRunning(ctx)) return NotStarted();
  base::Result<GuestVersions> read = ReadGuestVersions(rt, ctx);
  if (!read) return usererror::Text(std::string(kVersionsUnreadable), read.error());
  if (ComponentsFirst(read->manifest)) {
    Progress(host, "正在更新环境组件…");
    // vm-start restarts the components, so the guest is attached again before update-tools runs;
    // an error in either step ends the job before the tools update begins.
    if (base::Error err = RunTolv(host, rt, {"vm-start"}, options)) return err;
    if (base::Error err = rt.AttachGuest(ctx)) return err;
  }
  Progress(host, "正在更新开发工具…");
  return RunTolv(host, rt, {"update-tools"}, options);
}

base::Error UpdateEnvironment(Host& host, Runtime& rt, const base::Context& ctx,
                              const RunTolvOptions& options) {
  if (!rt.VMRunning(ctx)) return NotStarted();
  // The message gets an ellipsis for display, while the error that SynchronizeEnvironment receives
  // as its reason carries the bare text.
  Progress(host, std::string(kUpdatingComponents) + "…");
  return SynchronizeEnvironment(host, rt, ctx, base::Error::New(std::string(kUpdatingComponents)),
                                options);
}

// ---- Routes ---------------------------------------------------------------------

namespace {

using Env = std::shared_ptr<const RoutesEnv>;

struct CurrentComponents {
  std::string revision;
  std::string app_version;
};
constexpr auto JsonFields(const CurrentComponents*) {
  return json::Fields(json::Field("revision", &CurrentComponents::revision),
                      json::Field("app_version", &CurrentComponents::app_version));
}

struct VersionsReply {
  std::string status;
  std::string message;
  CurrentComponents current;
  // Empty both when the guest could not be read and when it has no usable manifest; status tells
  // the two apart.
  std::optional<components::GuestManifest> installed;
  std::map<std::string, std::string> required_tools;
  std::map<std::string, std::string> installed_tools;
};
constexpr auto JsonFields(const VersionsReply*) {
  using R = VersionsReply;
  return json::Fields(json::Field("status", &R::status),
                      json::Field("message", &R::message, json::OmitEmpty),
                      json::Field("current", &R::current), json::Field("installed", &R::installed),
                      json::Field("required_tools", &R::required_tools),
                      json::Field("installed_tools", &R::installed_tools));
}

std::string Initiator(const web::Request& r) {
  return jobs::RequestInitiator(true, r.header.Get("X-Tolv-Initiator"), r.path);
}

void HandleVersions(const Env& env, web::ResponseWriter& w, web::Request& r) {
  Runtime& rt = env->runtime();
  std::optional<GuestVersions> read;
  // A failed reading is dropped, not sent as an HTTP error: the reply then says unknown and still
  // carries the current revision and required tools.
  if (auto got = ReadGuestVersions(rt, r.ctx)) read = std::move(*got);
  const VersionStatus status = ClassifyVersions(read);
  VersionsReply reply;
  reply.status = std::string(VersionStatusName(status));
  reply.message = VersionStatusMessage(status);
  reply.current = {components::CurrentRevision(), version::Version()};
  reply.required_tools = components::RequiredToolVersions();
  if (read) {
    reply.installed = read->manifest;
    reply.installed_tools = read->tools;
  }
  webjson::JSONReply(w, reply);
}

void HandleTools(const Env& env, web::ResponseWriter& w, web::Request& r) {
  if (base::Error err = env->require_storage_ready()) {
    web::Error(w, err.message(), 409);
    return;
  }
  // The job copies env, which keeps the routes' state alive after this handler returns, and it
  // runs under the runner's context because the request's belongs to a call that may be over.
  AnswerSubmission(w, env->runner->Submit(Initiator(r), "environment-tools", "", [env] {
    return env->runtime().UpgradeEnvironmentTools(env->runner->OperationContext());
  }));
}

void HandleUpdate(const Env& env, web::ResponseWriter& w, web::Request& r) {
  if (base::Error err = env->require_storage_ready()) {
    web::Error(w, err.message(), 409);
    return;
  }
  AnswerSubmission(w, env->runner->Submit(Initiator(r), "environment-update", "", [env] {
    return env->runtime().SynchronizeEnvironment(env->runner->OperationContext());
  }));
}

struct InstallView {
  bool new_environment = false;
  std::optional<guestos::Installation> installation;
  bool unstarted = false;
};
constexpr auto JsonFields(const InstallView*) {
  return json::Fields(json::Field("new_environment", &InstallView::new_environment),
                      json::Field("installation", &InstallView::installation),
                      json::Field("unstarted", &InstallView::unstarted));
}

struct ClearRequest {
  std::string id;
};
constexpr auto JsonFields(const ClearRequest*) {
  return json::Fields(json::Field("id", &ClearRequest::id));
}

struct Cleared {
  bool cleared = true;
};
constexpr auto JsonFields(const Cleared*) { return json::Fields(json::Field("cleared", &Cleared::cleared)); }

// Serves both methods: DELETE clears the record named by id, and any other method shows the view.
void HandleGuestSystems(const Env& env, web::ResponseWriter& w, web::Request& r) {
  const RoutesEnv& e = *env;
  if (r.method == "DELETE") {
    ClearRequest req;
    if (!webjson::ReadJSON(w, r, req)) return;
    if (req.id.empty()) {
      webjson::RequestError(w, base::Error::New("缺少安装选择 id"));
      return;
    }
    // The record changes only while no environment operation runs.
    std::unique_lock lock(*e.op, std::try_to_lock);
    // The lock is tried, not waited for, so a running operation answers 409 at once. Once taken it
    // is held until return, which keeps operations that take the same mutex from starting while
    // the record is cleared.
    if (!lock.owns_lock() || e.runner->Busy()) {
      web::Error(w, "另一个操作仍在进行，请稍候", 409);
      return;
    }
    if (base::Error err = guestos::ClearUnstartedInstallation(e.profile, req.id)) {
      web::Error(w, err.message(), 409);
      return;
    }
    webjson::JSONReply(w, Cleared{});
    return;
  }
  InstallView view;
  view.new_environment = !e.runtime().EnvironmentPrepared();
  auto record = guestos::LoadInstallation(e.profile);
  // A record that fails to load is a 500, while an absent one is a normal answer with installation
  // empty and unstarted false.
  if (!record) {
    web::Error(w, record.error().message(), 500);
    return;
  }
  if (*record) {
    auto unstarted = guestos::UnstartedInstallation(e.profile, **record);
    if (!unstarted) {
      web::Error(w, unstarted.error().message(), 500);
      return;
    }
    view.unstarted = *unstarted;
    // Moved last, because UnstartedInstallation above still reads the record.
    view.installation = std::move(*record);
  }
  webjson::JSONReply(w, view);
}

}  // namespace

std::vector<std::pair<std::string, web::HandlerFunc>> VersionRoutes(const Env& env) {
  auto bind = [&env](void (*route)(const Env&, web::ResponseWriter&, web::Request&)) {
    // env is copied into the handler here; bind itself only refers to the caller's pointer, which
    // need not outlive this call.
    return web::HandlerFunc(
        [env, route](web::ResponseWriter& w, web::Request& r) { route(env, w, r); });
  };
  return {
      {"GET /api/environment/versions", bind(HandleVersions)},
      {"POST /api/environment/tools", bind(HandleTools)},
      {"POST /api/environment/update", bind(HandleUpdate)},
      {"GET /api/environment/guest-systems", bind(HandleGuestSystems)},
      {"DELETE /api/environment/guest-systems", bind(HandleGuestSystems)},
  };
}

}  // namespace tolv::guest::environment
