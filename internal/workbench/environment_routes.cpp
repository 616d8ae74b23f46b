#include "internal/workbench/environment_routes.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "internal/crypto/crypto.h"
#include "internal/diagnostics/store.h"
#include "internal/environment/preferences.h"
#include "internal/environment/runtime.h"
#include "internal/jobs/job.h"
#include "internal/json/codec.h"
#include "internal/remote/gateway.h"
#include "internal/url/url.h"
#include "internal/usererror/usererror.h"
#include "internal/webjson/webjson.h"
#include "internal/workbench/environment_rules.h"
#include "internal/workbench/managed_host.h"
#include "internal/workbench/neighbours.h"
#include "internal/workbench/routes.h"
#include "internal/workbench/sessions.h"

namespace tolv::workbench {
namespace {

// The first value of a query parameter; empty when absent or unreadable.
std::string QueryParam(const web::Request& r, std::string_view name) {
  auto values = url::ParseQuery(r.raw_query);
  if (!values) return "";
  for (const auto& [k, v] : *values) {
    if (k == name) return v;
  }
  return "";
}

std::string Initiator(const web::Request& r) {
  return jobs::RequestInitiator(true, r.header.Get("X-Tolv-Initiator"), r.path);
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool RegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Decodes each JSON object text of a neighbour's list into a record;
// texts that do not decode are left out.
template <class T>
std::vector<T> DecodeEach(const std::vector<std::string>& texts) {
  std::vector<T> out;
  for (const std::string& text : texts) {
    T v;
    if (!json::DecodeLenient(text, v)) out.push_back(std::move(v));
  }
  return out;
}

// ---- Status ---------------------------------------------------------------

void HandleStatus(Server& s, web::ResponseWriter& w, web::Request& r) {
  environment::Runtime& rt = s.Runtime();
  const Neighbours& n = s.Neighbourhood();
  if (Initiator(r) == "setup") rt.TouchDesktopOnboarding();
  const NetworkStatus net = n.network.status ? n.network.status() : NetworkStatus{};

  if (QueryParam(r, "view") == "runtime") {
    RuntimeView view;
    view.vm_running = rt.VMRunning(r.ctx);
    view.network_open = net.open;
    view.network_paused = net.paused;
    {
      std::lock_guard lock(s.mu);
      view.ready = s.ready;
      view.job = s.Jobs().Snapshot();
    }
    webjson::JSONReply(w, view);
    return;
  }

  // Everything slow, or that asks a neighbour, comes before mu.
  StatusSnapshot snap;
  if (n.areas.project_paths) {
    auto projects = n.areas.project_paths();
    if (!projects) {
      web::Error(w, "无法读取项目列表，请检查项目配置", 400);
      return;
    }
    snap.projects = std::move(*projects);
  }
  if (n.areas.project_groups) {
    snap.project_groups = DecodeEach<ProjectGroupView>(n.areas.project_groups());
  }
  if (n.areas.project_share_errors) {
    snap.project_errors = DecodeEach<ProjectShareErrorView>(n.areas.project_share_errors());
  }
  snap.vm_running = rt.VMRunning(r.ctx);
  snap.managed_host = StatusManagedHost(s);
  const bool container = rt.ContainerConfigured();
  snap.account_desktops_supported = !container;
  snap.local_vm_storage = !s.client_only && !container;
  snap.environment_directory = rt.EnvironmentDir(s.profile);
  snap.environment_identity_directory = rt.EnvironmentIdentityDir(s.profile);
  snap.abandoned_guests = rt.AbandonedSystems();
  const environment::GuestUpdate update = rt.GuestUpdateState();
  snap.environment_update_required = update.required;
  snap.environment_update_error = update.error;
  SetGuestSystem(snap, rt.InstalledLinuxSystem(), "");
  snap.network_open = net.open;
  snap.network_paused = net.paused;
  snap.network_error = net.error;
  if (!net.interruption_json.empty()) {
    NetworkInterruptionView v;
    if (!json::DecodeLenient(net.interruption_json, v)) snap.network_interruption = v;
  }
  if (n.network.safety_state_json) {
    auto safety = json::Parse(n.network.safety_state_json());
    if (safety && safety->is_object()) snap.safety = std::move(*safety);
  }
  const auto [recovery_pending, recovery_error] = s.StorageRecoveryStatus();
  snap.storage_recovery.required = recovery_pending;
  snap.storage_recovery.error = recovery_error;
  // The project open from a client share, if any, read under the table's
  // own hold of mu before the snapshot takes mu itself.
  const vm::sharing::ClientMounts::OpenShare open_share = s.client_mounts.OpenProjectShare();
  const ClientShareState share = open_share.guest_path.empty() ? ClientShareState::kNone
                                 : open_share.usable           ? ClientShareState::kUsable
                                                               : ClientShareState::kDetached;
  snap.project_error = ProjectWarning(share, !snap.project_errors.empty());

  // The Server's fields are copied under mu, so the snapshot is consistent
  // with them; it is written after mu is released, so a client that reads
  // slowly never holds up the service's lock.
  {
    std::lock_guard lock(s.mu);
    snap.can_restore = FileExists(s.profile + "/previous-profile.json");
    snap.auto_timezone = s.preferences.auto_timezone;
    snap.keyboard = s.preferences.keyboard;
    snap.workspace =
        open_share.guest_path.empty() ? s.preferences.workspace : open_share.guest_path;
    snap.storage_missing = s.deleted_storage_missing;
    snap.ready = s.ready;
    snap.job = s.Jobs().Snapshot();
  }
  webjson::JSONReply(w, snap);
}

// ---- Settings ---------------------------------------------------------------

// The proposal of a settings request: the current values the body may
// leave out, the body over them, and the keys it may not change put back.
bool Proposal(Server& s, web::ResponseWriter& w, web::Request& r,
              environment::SettingsProposal& p) {
  environment::Preferences current;
  {
    std::lock_guard lock(s.mu);
    current = s.preferences;
  }
  p.mobile_relay = current.mobile_relay;
  p.balanced_display = current.balanced_display;
  p.project_file_cache = current.project_file_cache;
  p.reuse_claude_login = current.reuse_claude_login;
  p.transfer_allow_unclean = current.transfer_allow_unclean;
  p.clock_12_hour = current.clock_12_hour;
  p.browser_home_url = current.browser_home_url;
  p.install_tls12_compat = current.install_tls12_compat;
  p.tls_client_hello_split = current.tls_client_hello_split;
  p.location_ipinfo_fallback = current.location_ipinfo_fallback;
  if (!webjson::ReadJSON(w, r, p)) return false;
  p.host_tools = current.host_tools;
  p.host_plugins_off = current.host_plugins_off;
  auto proposed = s.Runtime().ProposedSettings(s.profile, p);
  if (!proposed) {
    webjson::RequestError(w, proposed.error());
    return false;
  }
  return true;
}

// Every settings route answers 501 before reading a body while the
// environment has no settings operations.
bool SettingsMissing(Server& s, web::ResponseWriter& w) {
  if (s.Runtime().HasSettings()) return false;
  web::Error(w, NotBuiltText("环境状态与设置"), 501);
  return true;
}

void HandleGetSettings(Server& s, web::ResponseWriter& w, web::Request&) {
  if (SettingsMissing(s, w)) return;
  environment::Preferences prefs;
  {
    std::lock_guard lock(s.mu);
    prefs = s.preferences;
  }
  auto view = s.Runtime().SettingsView(prefs);
  if (!view) {
    webjson::RequestError(w, view.error());
    return;
  }
  webjson::JSONReply(w, *view);
}

// The measured location with the classification of its address added as
// its last member; the location's own text is kept as it is. A location that
// is no JSON object, one already classified, or a failed lookup leaves it as
// it is.
std::string ClassifiedLocation(Server& s, const base::Context& ctx, const std::string& location) {
  const Neighbours& n = s.Neighbourhood();
  if (!n.network.lookup_ip_classification) return location;
  auto v = json::Parse(location);
  if (!v || !v->is_object() || v->contains("ip_classification")) return location;
  auto ip = v->find("ip");
  if (ip == v->end() || !ip->is_string() || ip->get<std::string>().empty()) return location;
  auto cls = n.network.lookup_ip_classification(
      ctx, (std::filesystem::path(s.profile) / "IP2PROXY.BIN").string(), ip->get<std::string>());
  if (!cls) return location;
  auto parsed = json::Parse(*cls);
  if (!parsed || !parsed->is_object()) return location;
  auto compact = json::Write(*parsed);
  const size_t close = location.find_last_not_of(" \t\r\n");
  if (!compact || close == std::string::npos || location[close] != '}') return location;
  std::string out = location.substr(0, close);
  if (!v->empty()) out += ',';
  out += "\"ip_classification\":" + *compact + "}";
  return out;
}

bool LocationHasIP(const std::string& location) {
  auto v = json::Parse(location);
  if (!v || !v->is_object()) return false;
  auto ip = v->find("ip");
  return ip != v->end() && ip->is_string() && !ip->get<std::string>().empty();
}

void HandleProbe(Server& s, web::ResponseWriter& w, web::Request& r) {
  if (SettingsMissing(s, w)) return;
  environment::SettingsProposal p;
  if (!Proposal(s, w, r, p)) return;
  environment::Runtime& rt = s.Runtime();
  const Neighbours& n = s.Neighbourhood();

  // Without a network configuration loader the configuration is the
  // default one: no managed host.
  NetworkConfig current;
  if (n.network.load) {
    auto loaded = n.network.load(s.config_path);
    if (!loaded) {
      webjson::RequestError(w, loaded.error());
      return;
    }
    current = *loaded;
  }
  // A proposal keeps the configuration's managed-host mark.
  if (!current.managed_host) {
    if (n.network.check_applied) {
      if (base::Error err = n.network.check_applied(current, p)) {
        webjson::RequestError(w, err);
        return;
      }
    }
    if (!rt.NeedsBootstrapPreflight(p)) {
      if (!rt.VMRunning(r.ctx)) {
        auto [ctx, cancel] = base::WithTimeout(r.ctx, std::chrono::seconds(2));
        const bool running = n.network.proxy_running && n.network.proxy_running(ctx);
        cancel();
        if (!running) {
          webjson::RequestError(w, ProxyNotReadyError());
          return;
        }
      }
      if (n.network.ensure_proxy_interface) {
        if (base::Error err = n.network.ensure_proxy_interface(r.ctx)) {
          webjson::RequestError(w, err);
          return;
        }
      }
    }
  }

  environment::LocationProbe probe = rt.ProbeCandidateLocation(r.ctx, p);
  if (probe.gate && n.network.finish_location_probe) {
    if (base::Error err =
            n.network.finish_location_probe(*probe.gate, probe.error, p, probe.location)) {
      webjson::RequestError(w, err);
      return;
    }
  }
  if (probe.error) {
    ProbeFailure f;
    f.have_gate = probe.gate.has_value();
    f.gate_mode_open = probe.gate && probe.gate->mode == "open";
    f.location_has_ip = LocationHasIP(probe.location);
    f.transient = n.network.exit_probe_transient && n.network.exit_probe_transient(probe.error);
    f.services_blocked = base::Is(probe.error, ErrExitProbeServicesBlocked());
    {
      std::lock_guard lock(s.mu);
      f.network_open_now = n.network.status && n.network.status().open;
      std::optional<environment::GateStatus> now =
          n.network.gate_status ? n.network.gate_status() : std::nullopt;
      f.same_run =
          now && probe.gate && now->run_id == probe.gate->run_id && now->epoch == probe.gate->epoch;
    }
    webjson::RequestError(w, ProbeFailureError(f, probe.error));
    return;
  }
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  (void)w.Write(ClassifiedLocation(s, r.ctx, probe.location) + "\n");
}

void HandleCheckDNS(Server& s, web::ResponseWriter& w, web::Request& r) {
  if (SettingsMissing(s, w)) return;
  environment::SettingsProposal p;
  if (!Proposal(s, w, r, p)) return;
  const Neighbours& n = s.Neighbourhood();
  if (!n.network.check_dns) {
    webjson::RequestError(w, base::Error::New(NotBuiltText("环境状态与设置")));
    return;
  }
  auto result = n.network.check_dns(r.ctx);
  if (!result) {
    webjson::RequestError(w, result.error());
    return;
  }
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  (void)w.Write(*result + "\n");
}

void HandleSaveSettings(Server& s, web::ResponseWriter& w, web::Request& r) {
  if (SettingsMissing(s, w)) return;
  auto p = std::make_shared<environment::SettingsProposal>();
  if (!Proposal(s, w, r, *p)) return;
  environment::Preferences current;
  {
    std::lock_guard lock(s.mu);
    current = s.preferences;
  }
  SettingsChange change;
  const Neighbours& n = s.Neighbourhood();
  std::optional<NetworkConfig> loaded;
  if (n.network.load) {
    if (auto cfg = n.network.load(s.config_path)) loaded = std::move(*cfg);
  }
  change.config_loaded = loaded.has_value();
  auto view = s.Runtime().SettingsView(current);
  if (loaded && view) {
    // The proposed configuration is built fresh from the proposal: it never
    // marks a managed host, and its ClientHello split is the proposal's.
    const environment::Settings& v = *view;
    change.config_same =
        !loaded->managed_host && p->tls_client_hello_split == loaded->tls_client_hello_split &&
        p->dns_url == v.dns_url && p->dns_fallback_urls == v.dns_fallback_urls &&
        p->dns_public_fallback == v.dns_public_fallback &&
        p->dns_bootstrap_urls == v.dns_bootstrap_urls && p->timezone == v.timezone &&
        p->locale == v.locale && p->browser_language == v.browser_language &&
        p->exit_policy == v.exit_policy;
  }
  change.auto_timezone_same = p->auto_timezone == current.auto_timezone;
  change.auto_language_same = p->auto_language == current.auto_language;
  change.workspace_differs = p->workspace != current.workspace;
  Server* sp = &s;
  AnswerSubmission(
      w, s.JobRunner().Submit(Initiator(r), SettingsJobKind(change), "", [sp, p]() -> base::Error {
        {
          // This route never changes the browser home page.
          std::lock_guard lock(sp->mu);
          p->browser_home_url = sp->preferences.browser_home_url;
        }
        return sp->Runtime().ApplyWithOptions(sp->JobRunner().OperationContext(), *p, true);
      }));
}

// ---- Start, stop, restore ---------------------------------------------------

// Non-empty, equal lengths and bytes, compared over the whole length.
bool SameSecret(std::string_view a, std::string_view b) {
  return !a.empty() && crypto::ConstantTimeEqual(a, b);
}

void HandleStart(Server& s, web::ResponseWriter& w, web::Request& r) {
  environment::Runtime& rt = s.Runtime();
  const Neighbours& n = s.Neighbourhood();
  StartRequest req;
  if (r.content_length != 0 && !webjson::ReadJSON(w, r, req)) return;

  StartFacts facts;
  facts.initiator = Initiator(r);
  facts.onboarding_active = facts.initiator == "agent" && rt.DesktopOnboardingActive();
  facts.full_mode = !s.client_only;
  facts.container = rt.ContainerConfigured();
  if (!req.reset_disk_token.empty() || req.set_aside_abandoned) {
    facts.trusted_view = HasTrustedView(s, r);
    facts.connection_local = remote::RequestConnection(r) == "local";
    if (!req.reset_disk_token.empty() && n.areas.host_cli_proof) {
      facts.token_proof_ok = SameSecret(req.reset_disk_token, n.areas.host_cli_proof(s.token));
    }
  }
  if (!req.guest_profile.is_null()) {
    if (base::Error err = rt.ValidateGuestProfile(req.guest_system)) {
      facts.guest_profile_valid = false;
      facts.guest_profile_error = err.message();
    }
  }
  if (base::Error err = rt.LoadInstallation(s.profile)) {
    facts.installation_unreadable = true;
  } else if (std::string system = rt.InstalledLinuxSystem(); !system.empty()) {
    facts.installation_system = system;
  } else {
    facts.installed_system = rt.Template();
  }

  const StartDecision d = DecideStart(req, facts);
  if (d.action == StartDecision::Action::kRefuse) {
    if (!d.recovery_header.empty()) w.header().Set("X-Tolv-Recovery", d.recovery_header);
    if (d.status == 400) {
      webjson::RequestError(w, base::Error::New(d.text));
    } else {
      web::Error(w, d.text, d.status);
    }
    return;
  }
  Server* sp = &s;
  const std::string system = req.guest_system;
  if (d.action == StartDecision::Action::kGuestInstall) {
    if (base::Error err = rt.BeginGuestInstall()) {
      webjson::RequestError(w, err);
      return;
    }
    AnswerSubmission(w, s.JobRunner().Submit(facts.initiator, "guest-install", "", [sp] {
      return sp->Runtime().StartEnvironmentDisk(sp->JobRunner().OperationContext(), {true, false});
    }));
    return;
  }
  const bool rebuild = d.kind == "rebuild";
  AnswerSubmission(
      w, s.JobRunner().Submit(facts.initiator, d.kind, "", [sp, rebuild, system]() -> base::Error {
        environment::Runtime& rt = sp->Runtime();
        const base::Context ctx = sp->JobRunner().OperationContext();
        if (base::Error err = rt.PrepareGuestProfile(system)) return err;
        if (base::Error err = rt.PrepareEnvironment(ctx)) return err;
        if (rebuild) {
          const std::string state = sp->profile + "/state";
          if (!RegularFile(state + "/.burrowkit-base-version") ||
              !rt.InstanceReady(state + "/vuvu/base")) {
            return base::Error::New("基础虚拟机尚未准备好，请先运行 tolv setup");
          }
          if (base::Error err = rt.StopEnvironment(ctx)) return err;
          return rt.StartEnvironmentDisk(ctx, {true, true});
        }
        const Neighbours& n = sp->Neighbourhood();
        if (rt.VMRunning(ctx) && n.areas.recover_browser_control) {
          n.areas.recover_browser_control();
        }
        if (base::Error err = rt.HookStartEnv(ctx)) return err;
        return rt.StartEnvironmentDisk(ctx, {true, false});
      }));
}

void HandleStop(Server& s, web::ResponseWriter& w, web::Request& r) { RequestStop(s, w, r, false); }

// The saved profile of previous-profile.json.
struct SavedProfile {
  json::Value config;
  environment::Preferences preferences;
};
constexpr auto JsonFields(const SavedProfile*) {
  return json::Fields(json::Field("config", &SavedProfile::config),
                      json::Field("preferences", &SavedProfile::preferences));
}

base::Result<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail("cannot read " + path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void HandleRestore(Server& s, web::ResponseWriter& w, web::Request& r) {
  const Neighbours& n = s.Neighbourhood();
  SavedProfile profile;
  auto text = ReadText(s.profile + "/previous-profile.json");
  bool ok = text && !json::DecodeLenient(*text, profile);
  if (ok) {
    const std::string dns = s.profile + "/previous-dns.json";
    if (n.network.load_dns_options) {
      ok = n.network.load_dns_options(dns).has_value();
    } else if (FileExists(dns)) {
      auto dns_text = ReadText(dns);
      ok = dns_text && json::Parse(*dns_text).has_value();
    }
  }
  if (!ok) {
    webjson::RequestError(w, base::Error::New("没有可恢复的配置"));
    return;
  }
  Server* sp = &s;
  AnswerSubmission(w, s.JobRunner().Submit(Initiator(r), "restore", "", [sp] {
    return sp->Runtime().RestoreEnvironment(sp->JobRunner().OperationContext());
  }));
}

}  // namespace

void AnswerSubmission(web::ResponseWriter& w, const base::Result<jobs::Job>& job) {
  if (job) {
    webjson::JSONReply(w, *job);
    return;
  }
  const jobs::Refusal refusal = jobs::RefusalFor(job.error());
  if (refusal.status == 400) {
    webjson::RequestError(w, job.error());
    return;
  }
  web::Error(w, refusal.text, refusal.status);
}

void RequestStop(Server& s, web::ResponseWriter& w, web::Request& r, bool logout) {
  if (base::Error err = s.RequireStorageReady()) {
    web::Error(w, err.message(), 409);
    return;
  }
  environment::Runtime& rt = s.Runtime();
  const Neighbours& n = s.Neighbourhood();
  const std::string initiator = Initiator(r);
  const std::string state = s.profile + "/state";
  // Child jobs of the environment's instance and of the base being built
  // are asked to stop first, then the running job is cancelled on the
  // initiator's behalf (a running stop is not).
  for (const std::string& instance :
       {rt.InstanceName(s.profile, rt.EnvironmentDir(s.profile)), std::string("base-building")}) {
    if (instance.empty()) continue;
    if (std::string id = rt.InstanceJobID(state, instance); !id.empty()) {
      (void)rt.RequestJobStop(s.profile, id);
    }
  }
  if (std::string id = s.Jobs().CancelRunningBy(initiator); !id.empty()) {
    (void)rt.RequestJobStop(s.profile, id);
  }
  if (n.network.revoke_network_now) (void)n.network.revoke_network_now("正在停止环境", true);
  Server* sp = &s;
  AnswerSubmission(w, s.JobRunner().Submit(initiator, logout ? "logout" : "stop", "", [sp] {
    return sp->Runtime().StopEnvironment(sp->JobRunner().OperationContext());
  }));
}

void RegisterEnvironmentRoutes(Server& s, RouteTable& table) {
  using Route = void (*)(Server&, web::ResponseWriter&, web::Request&);
  auto bind = [&s](Route route) -> web::HandlerFunc {
    return [&s, route](web::ResponseWriter& w, web::Request& r) { route(s, w, r); };
  };
  table.HandleFunc("GET /api/status", bind(HandleStatus));
  table.HandleFunc("GET /api/settings", bind(HandleGetSettings));
  table.HandleFunc("POST /api/settings", bind(HandleSaveSettings));
  table.HandleFunc("POST /api/settings/probe", bind(HandleProbe));
  table.HandleFunc("POST /api/settings/dns-check", bind(HandleCheckDNS));
  table.HandleFunc("POST /api/start", bind(HandleStart));
  table.HandleFunc("POST /api/stop", bind(HandleStop));
  table.HandleFunc("POST /api/restore", bind(HandleRestore));
}

}  // namespace tolv::workbench
