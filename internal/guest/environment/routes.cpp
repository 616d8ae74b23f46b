/*
 * Answers the HTTP routes that show the environment's status, read, test and save its settings,
 * and start, stop or restore it. The handlers are free functions over one shared RoutesEnv, which
 * the bound routes and the queued jobs keep alive by holding the pointer. Saving, starting,
 * stopping and restoring check the request first and then submit a job to the runner, which does
 * the work under its own operation context. Preferences and the job snapshot are read under mu,
 * while slow calls and those that take the lock themselves run before it is held.
 */
#include "internal/guest/environment/routes.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "internal/foundation/crypto/crypto.h"
#include "internal/guest/environment/apply.h"
#include "internal/guest/environment/preferences.h"
#include "internal/guest/environment/initialization.h"
#include "internal/guest/environment/resources_routes.h"
#include "internal/guest/environment/rules.h"
#include "internal/guest/environment/storage_routes.h"
#include "internal/guest/environment/runtime.h"
#include "internal/guest/environment/versions.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/guest/hostimage/hostimage.h"
#include "internal/foundation/jobs/job.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::guest::environment {
namespace {

using Env = std::shared_ptr<const RoutesEnv>;

// The first value of a query parameter; empty when absent or unreadable.
std::string QueryParam(const web::Request& r, std::string_view name) {
  return url::QueryValue(r.raw_query, name);
}

// The result does more than label jobs: "setup" touches the desktop onboarding in HandleStatus,
// "agent" can be held back by it in HandleStart, and RequestStop cancels the running job on the
// initiator's behalf.
std::string Initiator(const web::Request& r) {
  return jobs::RequestInitiator(true, r.header.Get("X-Tolv-Initiator"), r.path);
}

// The error_code overload does not throw on a failed lookup; it counts as absent. Links are
// followed here, unlike in RegularFile.
bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// lstat looks at the entry itself, so a symbolic link is not accepted even when it points to a
// regular file.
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
    // The decoder returns an error that tests true on failure, so the negation means the text
    // decoded.
    if (!json::DecodeLenient(text, v)) out.push_back(std::move(v));
  }
  return out;
}

// ---- Status ---------------------------------------------------------------

void HandleStatus(const Env& env, web::ResponseWriter& w, web::Request& r) {
  const RoutesEnv& e = *env;
  Runtime& rt = e.runtime();
  if (Initiator(r) == "setup") rt.TouchDesktopOnboarding();
  // This must come before mu is taken, because network_status takes the state lock itself.
  const NetworkStatus net = e.network_status();

  // The short view skips the project list and the other neighbours, so it still answers when the
  // project list cannot be read.
  if (QueryParam(r, "view") == "runtime") {
    RuntimeView view;
    view.vm_running = rt.VMRunning(r.ctx);
    view.network_open = net.open;
    view.network_paused = net.paused;
    {
      std::lock_guard lock(*e.mu);
      view.ready = e.ready();
      view.job = e.jobs->Snapshot();
    }
    webjson::JSONReply(w, view);
    return;
  }

  // Everything slow, or that asks a neighbour, comes before mu.
  StatusSnapshot snap;
  // Only an unreadable project list ends the request. The later failures are carried in error
  // fields of the snapshot or leave their field unset.
  auto projects = e.project_paths();
  if (!projects) {
    web::Error(w, "无法读取项目列表，请检查项目配置", 400);
    return;
  }
  snap.projects = std::move(*projects);
  snap.project_groups = DecodeEach<ProjectGroupView>(e.project_groups());
  snap.project_errors = DecodeEach<ProjectShareErrorView>(e.project_share_errors());
  snap.vm_running = rt.VMRunning(r.ctx);
  snap.managed_host = e.managed_host();
  // A container has neither account desktops nor local VM storage; the latter also needs full
  // mode.
  const bool container = rt.ContainerConfigured();
  snap.account_desktops_supported = !container;
  snap.local_vm_storage = e.full_mode && !container;
  snap.environment_directory = rt.EnvironmentDir(e.profile);
  snap.environment_identity_directory = rt.EnvironmentIdentityDir(e.profile);
  snap.abandoned_guests = rt.AbandonedSystems();
  const GuestUpdate update = rt.GuestUpdateState();
  snap.environment_update_required = update.required;
  snap.environment_update_error = update.error;
  // The installed guest template's system (not the install record's).
  if (base::Result<std::string> installed = rt.TemplateSystem(); installed) {
    SetGuestSystem(snap, *installed, "");
  } else {
    // The system and the error exclude each other: one of the two arguments is empty in either
    // call.
    SetGuestSystem(snap, "", installed.error().message());
  }
  snap.network_open = net.open;
  snap.network_paused = net.paused;
  snap.network_error = net.error;
  if (!net.interruption_json.empty()) {
    NetworkInterruptionView v;
    if (!json::DecodeLenient(net.interruption_json, v)) snap.network_interruption = v;
  }
  if (!net.location_json.empty()) {
    auto location = json::Parse(net.location_json);
    if (location && location->is_object()) snap.location = std::move(*location);
  }
  // Carried as written: the record's keys keep their order.
  std::string safety_text = e.safety_state_json();
  // The parse only decides whether the text is a JSON object. What gets sent is the original text,
  // moved into a raw value.
  auto safety = json::Parse(safety_text);
  if (safety && safety->is_object()) snap.safety = json::Raw{std::move(safety_text)};
  const auto [recovery_pending, recovery_error] = e.storage_recovery();
  snap.storage_recovery.required = recovery_pending;
  snap.storage_recovery.error = recovery_error;
  // The project open from a client share, if any, read under the table's
  // own hold of mu before the snapshot takes mu itself.
  const OpenClientShare open_share = e.open_client_share();
  // A share with a path that is no longer usable counts as detached, not as absent, so
  // ProjectWarning can tell a lost share from none at all.
  const ClientShareState share = open_share.guest_path.empty() ? ClientShareState::kNone
                                 : open_share.usable           ? ClientShareState::kUsable
                                                               : ClientShareState::kDetached;
  snap.project_error = ProjectWarning(share, !snap.project_errors.empty());
  // The callback is optional; without it the revision is 0.
  snap.desktop_catalog_revision = e.desktop_catalog_revision ? e.desktop_catalog_revision() : 0;

  // The service's fields are copied under mu, so the snapshot is consistent
  // with them; it is written after mu is released, so a client that reads
  // slowly never holds up the service's lock.
  {
    std::lock_guard lock(*e.mu);
    snap.can_restore = FileExists(e.profile + "/previous-profile.json");
    snap.auto_timezone = e.preferences->auto_timezone;
    snap.keyboard = e.preferences->keyboard;
    // An open client share takes the place of the saved workspace in this reply only; the
    // preferences themselves are not changed.
    snap.workspace =
        open_share.guest_path.empty() ? e.preferences->workspace : open_share.guest_path;
    // These two callbacks run with mu held, unlike network_status and open_client_share, which are
    // called before it.
    snap.storage_missing = e.storage_missing();
    snap.ready = e.ready();
    snap.job = e.jobs->Snapshot();
  }
  webjson::JSONReply(w, snap);
}

// ---- Settings ---------------------------------------------------------------

Preferences CurrentPreferences(const RoutesEnv& e) {
  // Returns a copy, so callers can work on it without holding mu. It can be out of date by the
  // time a queued job runs.
  std::lock_guard lock(*e.mu);
  return *e.preferences;
}

// The proposal of a settings request: the current values the body may
// leave out, the body over them, and the keys it may not change put back.
bool Proposal(const RoutesEnv& e, web::ResponseWriter& w, web::Request& r, SettingsProposal& p) {
  // False means the reply has already been written, and callers simply return. The order carries
  // the rule: the body is decoded over the values set here, so a body without clock_12_hour keeps
  // the saved one.
  const Preferences current = CurrentPreferences(e);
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
  // Set after the body is read, so whatever the body says about these two keys is overwritten.
  p.host_tools = current.host_tools;
  p.host_plugins_off = current.host_plugins_off;
  // Used only as a check of the finished proposal; the returned settings are dropped.
  auto proposed = e.runtime().ProposedSettings(e.profile, p);
  if (!proposed) {
    webjson::RequestError(w, proposed.error());
    return false;
  }
  return true;
}

// Every settings route answers 501 before reading a body while the
// environment has no settings operations.
bool SettingsMissing(const RoutesEnv& e, web::ResponseWriter& w) {
  // True means the reply has been sent and the caller must return.
  if (e.runtime().HasSettings()) return false;
  webjson::NotBuilt(w, "环境状态与设置");
  return true;
}

void HandleGetSettings(const Env& env, web::ResponseWriter& w, web::Request&) {
  const RoutesEnv& e = *env;
  if (SettingsMissing(e, w)) return;
  auto view = e.runtime().SettingsView(CurrentPreferences(e));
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
std::string ClassifiedLocation(const RoutesEnv& e, const base::Context& ctx,
                               const std::string& location) {
  // Works on two forms of the same data: the parsed value answers the questions, while the
  // original text is the one extended and returned.
  auto v = json::Parse(location);
  if (!v || !v->is_object() || v->contains("ip_classification")) return location;
  auto ip = v->find("ip");
  if (ip == v->end() || !ip->is_string() || ip->get<std::string>().empty()) return location;
  auto cls = e.classify_ip(ctx, (std::filesystem::path(e.profile) / "IP2PROXY.BIN").string(),
                           ip->get<std::string>());
  if (!cls) return location;
  // The classifier's answer is parsed and written again, so only a well-formed object in compact
  // form is spliced into the text.
  auto parsed = json::Parse(*cls);
  if (!parsed || !parsed->is_object()) return location;
  auto compact = json::Write(*parsed);
  // Finds the closing brace behind any trailing white space, cuts there and adds the new member.
  // For example, {"ip":"x"} with the classification {"k":1} becomes
  // {"ip":"x","ip_classification":{"k":1}}.
  const size_t close = location.find_last_not_of(" \t\r\n");
  if (!compact || close == std::string::npos || location[close] != '}') return location;
  std::string out = location.substr(0, close);
  if (!v->empty()) out += ',';
  out += "\"ip_classification\":" + *compact + "}";
  return out;
}

bool LocationHasIP(const std::string& location) {
  // Text that does not parse, a value that is no object, and an address that is missing, empty or
  // no string all give false.
  auto v = json::Parse(location);
  if (!v || !v->is_object()) return false;
  auto ip = v->find("ip");
  return ip != v->end() && ip->is_string() && !ip->get<std::string>().empty();
}

void HandleProbe(const Env& env, web::ResponseWriter& w, web::Request& r) {
  const RoutesEnv& e = *env;
  if (SettingsMissing(e, w)) return;
  SettingsProposal p;
  if (!Proposal(e, w, r, p)) return;
  Runtime& rt = e.runtime();

  // Without a network configuration loader the configuration is the
  // default one: no managed host.
  NetworkConfig current;
  // There are two levels here: an empty optional means there is no loader and keeps the default
  // configuration, while a loader that fails ends the request.
  if (auto loaded = e.load_config(e.config_path)) {
    if (!*loaded) {
      webjson::RequestError(w, loaded->error());
      return;
    }
    current = **loaded;
  }
  // A proposal keeps the configuration's managed-host mark.
  if (!current.managed_host) {
    // With a managed host this whole block is skipped and the probe runs at once. Otherwise the
    // proposal is checked against the current configuration first, and the proxy is only looked at
    // when no bootstrap preflight is needed.
    if (base::Error err = e.check_applied(current, p)) {
      webjson::RequestError(w, err);
      return;
    }
    if (!rt.NeedsBootstrapPreflight(p)) {
      // A running VM makes the question about the proxy unnecessary. Without one the proxy gets
      // two seconds to answer, so a silent proxy cannot hold the request; cancel is called before
      // the result is tested, so both outcomes release the timeout.
      if (!rt.VMRunning(r.ctx)) {
        auto [ctx, cancel] = base::WithTimeout(r.ctx, std::chrono::seconds(2));
        const bool running = e.proxy_running(ctx);
        cancel();
        if (!running) {
          webjson::RequestError(w, ProxyNotReadyError());
          return;
        }
      }
      if (base::Error err = e.ensure_proxy_interface(r.ctx)) {
        webjson::RequestError(w, err);
        return;
      }
    }
  }

  LocationProbe probe = rt.ProbeCandidateLocation(r.ctx, p);
  if (probe.gate) {
    // Runs before the probe's own error is examined, because the gate has to be finished after a
    // failed probe too. If finishing fails, that error is answered in place of the probe's.
    if (base::Error err = e.finish_location_probe(r.ctx, *probe.gate, probe.error, p, probe.location)) {
      webjson::RequestError(w, err);
      return;
    }
  }
  if (probe.error) {
    ProbeFailure f;
    // Collects what ProbeFailureError needs to choose its answer. Without a gate, the mode and run
    // comparisons stay false.
    f.have_gate = probe.gate.has_value();
    f.gate_mode_open = probe.gate && probe.gate->mode == "open";
    f.location_has_ip = LocationHasIP(probe.location);
    f.transient = e.exit_probe_transient(probe.error);
    f.services_blocked = base::Is(probe.error, ErrExitProbeServicesBlocked());
    // The network state takes the state lock itself.
    f.network_open_now = e.network_status().open;
    {
      std::lock_guard lock(*e.mu);
      std::optional<GateStatus> now = e.gate_status();
      // The gate may have changed while the probe ran. It counts as the same run only when both
      // the run ID and the epoch still match; for instance, the same ID with a newer epoch does
      // not.
      f.same_run =
          now && probe.gate && now->run_id == probe.gate->run_id && now->epoch == probe.gate->epoch;
    }
    webjson::RequestError(w, ProbeFailureError(f, probe.error));
    return;
  }
  // The location is already JSON text, so it is written directly and not encoded a second time.
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  (void)w.Write(ClassifiedLocation(e, r.ctx, probe.location) + "\n");
}

void HandleCheckDNS(const Env& env, web::ResponseWriter& w, web::Request& r) {
  const RoutesEnv& e = *env;
  if (SettingsMissing(e, w)) return;
  SettingsProposal p;
  if (!Proposal(e, w, r, p)) return;
  auto result = e.check_dns(r.ctx, p);
  if (!result) {
    webjson::RequestError(w, result.error());
    return;
  }
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  (void)w.Write(*result + "\n");
}

void HandleSaveSettings(const Env& env, web::ResponseWriter& w, web::Request& r) {
  const RoutesEnv& e = *env;
  if (SettingsMissing(e, w)) return;
  // Shared because the job needs the proposal after this handler has returned and still writes to
  // it.
  auto p = std::make_shared<SettingsProposal>();
  if (!Proposal(e, w, r, *p)) return;
  const Preferences current = CurrentPreferences(e);
  SettingsChange change;
  std::optional<NetworkConfig> loaded;
  // A missing loader and a failed load are treated alike here: the request goes on with
  // config_loaded false, whereas HandleProbe answers a failed load with an error.
  if (auto cfg = e.load_config(e.config_path); cfg && *cfg) loaded = std::move(**cfg);
  change.config_loaded = loaded.has_value();
  auto view = e.runtime().SettingsView(current);
  if (loaded && view) {
    // The proposed configuration is built fresh from the proposal: it never
    // marks a managed host, and its ClientHello split is the proposal's.
    const Settings& v = *view;
    // One differing field is enough to make this false. Without a loaded configuration or a
    // settings view the comparison is skipped and config_same keeps its default.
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
  AnswerSubmission(
      w, e.runner->Submit(Initiator(r), SettingsJobKind(change), "", [env, p]() -> base::Error {
        {
          // This route never changes the browser home page.
          std::lock_guard lock(*env->mu);
          // Read when the job runs, not when the request came in, so a home page changed in
          // between is kept. The inner scope releases mu before the settings are applied.
          p->browser_home_url = env->preferences->browser_home_url;
        }
        // The job uses the runner's context, not the request's, because it can go on after the
        // request has ended.
        return env->runtime().ApplyWithOptions(env->runner->OperationContext(), *p, true);
      }));
}

// ---- Start, stop, restore ---------------------------------------------------

// Non-empty, equal lengths and bytes, compared over the whole length.
bool SameSecret(std::string_view a, std::string_view b) {
  // The emptiness test comes first because two empty strings would otherwise compare equal.
  return !a.empty() && crypto::ConstantTimeEqual(a, b);
}

void HandleStart(const Env& env, web::ResponseWriter& w, web::Request& r) {
  const RoutesEnv& e = *env;
  Runtime& rt = e.runtime();
  // The handler gathers facts and leaves the verdict to DecideStart; only then does it act. A new
  // condition for starting therefore needs a fact filled in before that call.
  StartFacts facts;
  facts.initiator = Initiator(r);
  facts.onboarding_active = facts.initiator == "agent" && rt.DesktopOnboardingActive();
  // An agent held back by the desktop onboarding is answered before its
  // body is read.
  if (facts.onboarding_active) {
    // The body has not been read, so an empty request stands in, and the decision's text and
    // status are sent whatever its action.
    const StartDecision d = DecideStart(StartRequest{}, facts);
    if (!d.recovery_header.empty()) w.header().Set("X-Tolv-Recovery", d.recovery_header);
    web::Error(w, d.text, d.status);
    return;
  }
  StartRequest req;
  // A length of zero leaves the request at its defaults, so a POST without a body is a plain
  // start.
  if (r.content_length != 0 && !webjson::ReadJSON(w, r, req)) return;

  facts.full_mode = e.full_mode;
  facts.container = rt.ContainerConfigured();
  if (req.set_aside_abandoned) facts.abandoned_system = rt.AbandonedEnvironmentSystem();
  // The caller's origin is looked up only for requests that want to reset the disk or set an
  // abandoned system aside; the token proof is computed only when a token was sent.
  if (!req.reset_disk_token.empty() || req.set_aside_abandoned) {
    facts.trusted_view = e.trusted_view(r);
    facts.connection_local = e.connection(r) == "local";
    if (!req.reset_disk_token.empty()) {
      facts.token_proof_ok = SameSecret(req.reset_disk_token, e.host_cli_proof(e.token));
    }
  }
  if (!req.guest_profile.is_null()) {
    // A bad profile is recorded, not answered here, so DecideStart settles which refusal comes
    // first when several apply.
    if (base::Error err = rt.ValidateGuestProfile(req.guest_system, req.guest_profile)) {
      facts.guest_profile_valid = false;
      facts.guest_profile_error = err.message();
    }
  }
  // The first branch that matches wins, so only one of these facts is set. The system of the
  // install record goes before that of the template, and an abandoned system is told apart from
  // other template errors.
  if (base::Error err = rt.LoadInstallation(e.profile)) {
    facts.installation_unreadable = true;
  } else if (std::string system = rt.InstalledLinuxSystem(); !system.empty()) {
    facts.installation_system = system;
  } else if (auto installed = rt.TemplateSystem(); installed) {
    facts.installed_system = *installed;
  } else if (const auto* abandoned = base::As<hostimage::AbandonedSystemError>(installed.error())) {
    facts.installed_abandoned = abandoned->System();
  } else {
    facts.installed_error = installed.error().message();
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
  // Copies for the job, since the request object ends with this handler. The system is the one the
  // request names; the guest install below uses the decision's system instead.
  const std::string system = req.guest_system;
  const json::Value guest_profile = req.guest_profile;
  if (d.action == StartDecision::Action::kGuestInstall) {
    // The guest install continues the recorded system with the request's
    // profile options, editor terms, media and SHA-256.
    const GuestInstallStart start{req.guest_profile, req.editor_terms, d.system, req.media,
                                  req.sha256};
    // Runs within the request, so a failure is answered directly and no job is submitted.
    if (base::Error err = rt.BeginGuestInstall(start)) {
      webjson::RequestError(w, err);
      return;
    }
    AnswerSubmission(w, e.runner->Submit(facts.initiator, "guest-install", "", [env, start] {
      return env->runtime().GuestInstall(env->runner->OperationContext(), start);
    }));
    return;
  }
  const bool rebuild = d.kind == "rebuild";
  const bool set_aside = d.set_aside;
  AnswerSubmission(
      w, e.runner->Submit(
             facts.initiator, d.kind, "",
             [env, rebuild, set_aside, system, guest_profile]() -> base::Error {
               Runtime& rt = env->runtime();
               const base::Context ctx = env->runner->OperationContext();
               // The abandoned Ubuntu environment goes aside first; a new
               // Debian one starts beside its kept data.
               if (set_aside) {
                 if (base::Error err = rt.SetAsideAbandonedEnvironment(ctx)) return err;
               }
               // Each step returns its error at once, so the environment is not started after a
               // failed preparation.
               if (base::Error err = rt.PrepareGuestProfile(system, guest_profile)) return err;
               if (base::Error err = rt.PrepareEnvironment(ctx)) return err;
               if (rebuild) {
                 const std::string state = env->profile + "/state";
                 // Checked before the environment is stopped: a rebuild without a finished base
                 // fails here and leaves a running environment up.
                 if (!RegularFile(state + "/.burrowkit-base-version") ||
                     !rt.InstanceReady(state + "/vuvu/base")) {
                   return base::Error::New("基础虚拟机尚未准备好，请先运行 tolv setup");
                 }
                 if (base::Error err = rt.StopEnvironment(ctx)) return err;
                 return rt.StartEnvironmentDisk(ctx, {true, true});
               }
               // The hook is optional and is called only when the VM already runs, before the
               // start hook.
               if (env->recover_browser_control && rt.VMRunning(ctx)) {
                 if (base::Error err = env->recover_browser_control()) return err;
               }
               return rt.HookStartEnv(ctx);
             }));
}

void HandleStop(const Env& env, web::ResponseWriter& w, web::Request& r) {
  RequestStop(env, w, r, false);
}

// The saved profile of previous-profile.json, its configuration as JSON.
struct PreviousProfileFile {
  // The configuration stays generic JSON because this record only serves to test that the saved
  // file decodes; the profile the job applies comes from ReadPreviousProfile.
  json::Value config;
  Preferences preferences;
};
// The pointer parameter is unnamed and never read; its type alone ties this field list to the
// record.
constexpr auto JsonFields(const PreviousProfileFile*) {
  return json::Fields(json::Field("config", &PreviousProfileFile::config),
                      json::Field("preferences", &PreviousProfileFile::preferences));
}

base::Result<std::string> ReadText(const std::string& path) {
  // Binary mode keeps the bytes as stored on every platform.
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail("cannot read " + path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void HandleRestore(const Env& env, web::ResponseWriter& w, web::Request& r) {
  const RoutesEnv& e = *env;
  PreviousProfileFile file;
  auto text = ReadText(e.profile + "/previous-profile.json");
  bool ok = text && !json::DecodeLenient(*text, file);
  if (ok) {
    const std::string dns = e.profile + "/previous-dns.json";
    // With a loader, its result decides. Without one, a DNS file that exists must at least parse
    // as JSON, while a missing file is accepted.
    if (auto options = e.load_dns_options(dns)) {
      ok = options->has_value();
    } else if (FileExists(dns)) {
      auto dns_text = ReadText(dns);
      ok = dns_text && json::Parse(*dns_text).has_value();
    }
  }
  // The profile with its DNS options and ClientHello split, as the job
  // applies it.
  base::Result<SavedProfile> profile =
      ok ? ReadPreviousProfile(e.profile) : base::Result<SavedProfile>(base::Fail("none"));
  // An absent file, broken JSON and unusable DNS options all end in this one answer.
  if (!profile) {
    webjson::RequestError(w, base::Error::New("没有可恢复的配置"));
    return;
  }
  // The job carries its own copy of the profile, so a later change to the file does not alter what
  // is restored.
  AnswerSubmission(w, e.runner->Submit(Initiator(r), "restore", "", [env, p = *profile] {
    return env->runtime().RestoreEnvironment(env->runner->OperationContext(), p);
  }));
}

}  // namespace


void RequestStop(const std::shared_ptr<const RoutesEnv>& env, web::ResponseWriter& w,
                 web::Request& r, bool logout) {
  // Stop and logout share this path and differ only in the kind of job submitted. Storage is
  // checked first, so the 409 answer leaves jobs and network untouched.
  const RoutesEnv& e = *env;
  if (base::Error err = e.require_storage_ready()) {
    web::Error(w, err.message(), 409);
    return;
  }
  Runtime& rt = e.runtime();
  const std::string initiator = Initiator(r);
  const std::string state = e.profile + "/state";
  // Child jobs of the environment's instance and of the base being built
  // are asked to stop first, then the running job is cancelled on the
  // initiator's behalf (a running stop is not).
  for (const std::string& instance :
       {rt.InstanceName(e.profile, rt.EnvironmentDir(e.profile)), std::string("base-building")}) {
    // An empty name or an empty job ID means there is nothing to ask, and the loop moves on to the
    // next instance.
    if (instance.empty()) continue;
    if (std::string id = rt.InstanceJobID(state, instance); !id.empty()) {
      (void)rt.RequestJobStop(e.profile, id);
    }
  }
  // Results of the stop requests are ignored: the stop job below is submitted either way.
  if (std::string id = e.jobs->CancelRunningBy(initiator); !id.empty()) {
    (void)rt.RequestJobStop(e.profile, id);
  }
  // Done here and not in the job, so the network is revoked without waiting for the job to get its
  // turn.
  e.revoke_network_now("正在停止环境", true);
  AnswerSubmission(w, e.runner->Submit(initiator, logout ? "logout" : "stop", "", [env] {
    // Terminals are closed before the environment goes down, where that callback is set.
    if (env->close_terminals) env->close_terminals();
    return env->runtime().StopEnvironment(env->runner->OperationContext());
  }));
}

std::vector<std::pair<std::string, web::HandlerFunc>> Routes(
    const std::shared_ptr<const RoutesEnv>& env) {
  using Route = void (*)(const Env&, web::ResponseWriter&, web::Request&);
  // The inner lambda copies the shared pointer, so each handler keeps the RoutesEnv alive after
  // Routes returns, although bind itself only refers to it.
  auto bind = [&env](Route route) -> web::HandlerFunc {
    return [env, route](web::ResponseWriter& w, web::Request& r) { route(env, w, r); };
  };
  // GET and POST for storage go to the same handler, which therefore serves both methods.
  std::vector<std::pair<std::string, web::HandlerFunc>> out = {
      {"GET /api/status", bind(HandleStatus)},
      {"GET /api/settings", bind(HandleGetSettings)},
      {"POST /api/settings", bind(HandleSaveSettings)},
      {"POST /api/settings/probe", bind(HandleProbe)},
      {"POST /api/settings/dns-check", bind(HandleCheckDNS)},
      {"POST /api/start", bind(HandleStart)},
      {"POST /api/stop", bind(HandleStop)},
      {"POST /api/restore", bind(HandleRestore)},
      {"GET /api/environment/storage", bind(HandleStorage)},
      {"POST /api/environment/storage", bind(HandleStorage)},
      {"POST /api/environment/storage/recover", bind(HandleRecoverStorage)},
  };
  // The other groups' routes are appended after these, each in its own order, and moved because
  // their lists are temporary.
  for (auto& route : ResourceRoutes(env)) out.push_back(std::move(route));
  for (auto& route : InitializationRoutes(env)) out.push_back(std::move(route));
  for (auto& route : VersionRoutes(env)) out.push_back(std::move(route));
  return out;
}

}  // namespace tolv::guest::environment
