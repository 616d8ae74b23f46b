#include "internal/guest/environment/apply.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "internal/guest/environment/attach.h"
#include "internal/guest/environment/exit_location.h"
#include "internal/guest/guestlink/link.h"
#include "internal/foundation/jobs/manager.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/records/private.h"

namespace tolv::guest::environment {

namespace {

constexpr int64_t kMaxBaselineBytes = 1 << 20;
constexpr auto kBrowserControlLimit = std::chrono::seconds(5);

constexpr char kLoginSyncFailed[] = "未能将登录浏览器设置同步到环境，请重新连接后重试";

// "prefix%w": the prefix followed by the cause's text, the cause kept.
base::Error Wrapf(std::string prefix, const base::Error& cause) {
  prefix += cause.message();
  return base::WithCause(std::move(prefix), cause);
}

NetworkConfig FactsOfConfig(const Config& c) {
  NetworkConfig n;
  n.managed_host = c.managed_host;
  n.proxy_url = c.proxy_url;
  n.proxy_revision = c.proxy_revision;
  n.tls_client_hello_split = c.tls_client_hello_split;
  return n;
}

// The location of a probe; empty members when the text is none.
Location ParseLocation(const std::string& text) {
  Location l;
  if (!text.empty()) (void)json::DecodeLenient(text, l);
  return l;
}

void SetMessage(Host& host, std::string_view text) {
  if (std::shared_ptr<jobs::Execution> job = host.CurrentExecution()) job->Message(text);
}

// The configuration of config.json written back privately (a roll-back;
// its error is ignored by the callers).
base::Error WriteConfigFile(Host& host, const Config& config) {
  return records::WritePrivate(host.ConfigPath(), config);
}

std::string HomeOrDefault(const std::string& page) {
  return page.empty() ? std::string(kDefaultHomePage) : page;
}

}  // namespace

void KeepFixedFields(const Config& current, Config& proposed) {
  proposed.proxy_url = current.proxy_url;
  proposed.proxy_revision = current.proxy_revision;
  proposed.managed_host = current.managed_host;
}

Preferences MergeChangedPreferences(const Preferences& previous, const Preferences& proposed,
                                    Preferences now) {
  std::apply(
      [&](const auto&... field) {
        ((proposed.*(field.member) != previous.*(field.member)
              ? void(now.*(field.member) = proposed.*(field.member))
              : void()),
         ...);
      },
      json::detail::kFieldsOf<Preferences>);
  return now;
}

base::Error WriteDNSOptionsFile(const std::string& path, const DNSOptions& options) {
  if (!options.Set()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathErr("remove", path, errno);
    return {};
  }
  DNSOptionsFile f;
  f.fallback_urls = options.FallbackURLs();
  f.bootstrap_urls = options.BootstrapURLs();
  f.public_fallback = options.PublicFallback();
  return records::WritePrivate(path, f);
}

LocationProber HostLocationProber(Host& host) {
  return [&host](const base::Context& ctx, const SavedProfile& profile) {
    return host.ProbeLocation(ctx, profile.config, profile.preferences.location_ipinfo_fallback);
  };
}

LocationProbe ProbeCandidateLocation(Host& host, const base::Context& ctx, const Config& current,
                                     const SavedProfile& proposed, const LocationProber& prober) {
  LocationProbe out;
  auto run = [&](const SavedProfile& candidate) {
    auto [location, err] = prober(ctx, candidate);
    out.location = std::move(location);
    out.error = std::move(err);
  };
  if (current.IsManagedHost() || proposed.config.IsManagedHost()) {
    run(proposed);
    return out;
  }
  if (host.NeedsBootstrapPreflight(current, proposed.config)) {
    auto core = host.StartCandidateCore(ctx, proposed.config);
    if (!core) {
      out.error = core.error();
      return out;
    }
    SavedProfile candidate = proposed;
    candidate.config.proxy_url = core->endpoint;
    run(candidate);
    if (core->stop) core->stop();
    return out;
  }
  if (current.Fingerprint() == proposed.config.Fingerprint()) {
    auto gate = host.LocationProbeGate();
    if (!gate) {
      out.error = gate.error();
      return out;
    }
    out.gate = *gate;
  }
  run(proposed);
  return out;
}

base::Error SyncLoginPreferences(Runtime& rt, const base::Context& ctx, bool on) {
  const std::string marker = guestlink::ShellQuote(kLoginBrowserMarker);
  const std::string script =
      on ? "set -e\nif ! sudo -n test -e " + marker + "; then sudo -n install -m 0644 /dev/null " +
               marker + "; fi\n"
         : "set -e\nif sudo -n test -e " + marker + "; then sudo -n rm -f " + marker + "; fi\n";
  if (auto out = rt.Guest(ctx, script); !out) return base::WithCause(kLoginSyncFailed, out.error());
  return {};
}

base::Error ApplyWithOptions(Host& host, Runtime& rt, const base::Context& ctx, bool verify,
                             bool save_draft, SavedProfile proposal, const ApplySeams& seams) {
  const LocationProber prober = seams.prober ? seams.prober : HostLocationProber(host);
  auto sync_login = [&](const base::Context& c, bool on) {
    return seams.sync_login ? seams.sync_login(c, on) : SyncLoginPreferences(rt, c, on);
  };

  // 1. The current configuration; its fixed facts go into the proposal.
  Config current;
  if (std::optional<base::Result<Config>> loaded = host.LoadConfig()) {
    if (!*loaded) return loaded->error();
    current = **loaded;
  }
  KeepFixedFields(current, proposal.config);

  // 2. The previous preferences, the pause version and whether the
  // environment is alive.
  const Preferences previous = host.PreferencesCopy();
  const std::shared_ptr<jobs::Execution> job = host.CurrentExecution();
  const uint64_t pause_version = job ? job->pause_version() : host.NetworkPauseVersion();
  const bool alive = rt.VMRunning(host.LifetimeContext());

  // 3. The network identity.
  const bool identity_changed = !(proposal.config == current) ||
                                proposal.preferences.auto_timezone != previous.auto_timezone ||
                                proposal.preferences.auto_language != previous.auto_language;

  // 4–7. Verification of the new exit.
  bool draft_pending = false;
  base::Error pending_cause;
  const bool managed_proxy = !host.RequireManagedProxy(FactsOfConfig(current));
  if (identity_changed && verify && (current.IsManagedHost() || managed_proxy)) {
    SetMessage(host, "正在验证新出口，现有环境保持运行…");
    LocationProbe probe = ProbeCandidateLocation(host, ctx, current, proposal, prober);
    if (probe.gate) {
      if (base::Error err = host.FinishLocationProbe(ctx, *probe.gate, probe.error,
                                                     proposal.config, probe.location)) {
        return err;
      }
    }
    const Location found = ParseLocation(probe.location);
    if (!probe.error) {
      if (proposal.preferences.auto_timezone && !found.timezone.empty())
        proposal.config.timezone = found.timezone;
      if (proposal.preferences.auto_language) {
        if (std::optional<RegionalDefaults> d = RegionDefaults(found.country_code)) {
          proposal.config.locale = d->locale;
          proposal.config.browser_language = d->browser_language;
        }
      }
      const Host::ExitVerdict v =
          host.BindAndEvaluateExit(proposal.config.exit_policy, probe.location);
      if (v.state != "passed") return base::Error::New(v.message);
    } else if (!found.ip.empty()) {
      if (proposal.preferences.auto_timezone || proposal.preferences.auto_language)
        return probe.error;
      const Host::ExitVerdict v =
          host.BindAndEvaluateExit(proposal.config.exit_policy, probe.location);
      if (v.state == "unknown") {
        return base::Error::New(
            "时区和语言已选择手动设置，但所有出口仍须确认国家或地区。请重试位置检测或切换节点；静态 "
            "IP 和不限地区不能跳过大陆出口检查，原配置保持不变");
      }
      if (v.state != "passed") return base::Error::New(v.message);
    } else {
      const ExitPolicy& policy = proposal.config.exit_policy;
      const bool is_static = policy.mode == "static";
      const bool named = is_static && !policy.ip.empty();
      const bool changed = is_static && !(policy.Normalized() == current.exit_policy.Normalized());
      if (named) {
        const Host::ExitVerdict v = host.CheckExitAddress(policy.ip);
        if (v.state == "failed") return base::Error::New("静态 IP 基准未保存：" + v.message);
      }
      if (save_draft && named) {
        proposal.config.timezone = current.timezone;
        proposal.config.locale = current.locale;
        proposal.config.browser_language = current.browser_language;
        draft_pending = true;
        pending_cause = probe.error;
      } else if (changed) {
        base::Error err = Wrapf("静态 IP 基准未保存，原规则保持不变：", probe.error);
        if (named) {
          err = base::Error(std::make_shared<jobs::RecoveryError>("static-ip-draft-available", err));
        }
        return err;
      } else {
        return probe.error;
      }
    }
  }

  // 8. A changed identity: the network intent, the baseline, the stop.
  if (identity_changed) {
    if (base::Error err = host.ResumeNetworkIntentAt(pause_version)) return err;
    if (ctx.done()) return ctx.err();
    const std::string dir = host.Profile();
    SavedProfile baseline{current, previous};
    if (base::Error err =
            records::WritePrivate(dir + "/" + std::string(kPreviousProfileFile), baseline)) {
      return err;
    }
    if (base::Error err =
            WriteDNSOptionsFile(dir + "/" + std::string(kPreviousDNSFile), current.dns)) {
      return err;
    }
    if (base::Error err = rt.StopEnvironment(ctx)) return err;
    if (draft_pending) {
      (void)host.CloseProxyGate(
          "已保存待验证的静态 IP 基准，实时出口与完整检查通过前外网保持关闭");
    }
  }

  // 9. The named workspace, connected while the environment runs.
  if (!proposal.preferences.workspace.empty() && rt.VMRunning(ctx)) {
    SetMessage(host, "正在连接项目文件夹…");
    if (base::Error err = host.ConnectProject(ctx, proposal.preferences.workspace)) return err;
  }

  // 10. The login-browser marker, set back when the apply fails before the
  // settings are saved.
  bool marker_armed = false;
  bool saved = false;
  struct MarkerRollback {
    std::function<void()> undo;
    ~MarkerRollback() {
      if (undo) undo();
    }
  } rollback;
  if (!identity_changed &&
      proposal.preferences.reuse_claude_login != previous.reuse_claude_login && rt.VMRunning(ctx)) {
    if (base::Error err = sync_login(ctx, proposal.preferences.reuse_claude_login)) return err;
    marker_armed = true;
    rollback.undo = [&, old = previous.reuse_claude_login] {
      if (marker_armed && !saved) (void)sync_login(host.LifetimeContext(), old);
    };
  }

  // 11. The configuration and its DNS options. Against the applied managed
  // proxy the exit policy is recorded for the store's selected node too; a
  // managed host has no proxy store, so there (as without the applied
  // proxy) config.json alone holds it.
  if (proposal.config.IsManagedHost() || host.RequireManagedProxy(FactsOfConfig(proposal.config))) {
    if (base::Error err = WriteConfigFile(host, proposal.config)) return err;
  } else if (base::Error err = host.SaveExitPolicyConfig(proposal.config)) {
    return err;
  }
  if (base::Error err = host.SaveDNSOptions(proposal.config.dns)) {
    (void)WriteConfigFile(host, current);
    return err;
  }

  // 12–13. The preferences, through the one preferences writer, so that a
  // concurrent single-key change survives; then stored and marked saved.
  if (base::Error err = Writer().Update(host, [&](Preferences& now) {
        now = MergeChangedPreferences(previous, proposal.preferences, now);
      })) {
    (void)WriteConfigFile(host, current);
    (void)host.SaveDNSOptions(current.dns);
    return err;
  }
  saved = true;
  const bool browser_ready = host.Ready();
  const GuestCredentials credentials = host.Credentials();
  if (job) job->SettingsSaved();

  // 14. A new home page, pushed to the running guest browser.
  if (!identity_changed && browser_ready &&
      HomeOrDefault(proposal.preferences.browser_home_url) !=
          HomeOrDefault(previous.browser_home_url)) {
    base::Error err = base::Error::New("browser control is not available");
    if (seams.set_browser_home) {
      auto [control, cancel] = base::WithTimeout(ctx, kBrowserControlLimit);
      err = seams.set_browser_home(control, credentials.token,
                                   HomeOrDefault(proposal.preferences.browser_home_url));
      cancel();
    }
    if (err) return Wrapf("设置已保存，但浏览器暂时未能应用默认网站，请恢复连接后重试：", err);
  }

  // 15. A changed identity: the environment back, or the proxy core's DNS.
  if (identity_changed) {
    if (alive) {
      SetMessage(host, "正在重新连接客机…");
      if (base::Error err = rt.StartEnvironmentDisk(ctx, {false, false})) {
        if (base::As<jobs::NetworkCheckError>(err) != nullptr) {
          return Wrapf("设置已保存，环境已启动。外网仍关闭，修复以下问题后可重新检测：", err);
        }
        return Wrapf("设置已保存，环境尚未恢复就绪。请核对客机状态后重试启动：", err);
      }
    } else if (!draft_pending && !proposal.config.IsManagedHost() &&
               !host.RequireManagedProxy(FactsOfConfig(proposal.config))) {
      if (base::Error err = host.ReapplyProxyDNS(ctx, proposal.config)) {
        return Wrapf("设置已保存，但重启内置代理核心失败：", err);
      }
    }
  }

  // 16. A pending draft.
  if (draft_pending) {
    const base::Error err = Wrapf("已保存待验证的静态 IP 基准（" + proposal.config.exit_policy.ip +
                                      "），外网保持关闭。待代理恢复后请重新检测联网，实时出口、"
                                      "国家与隔离检查全部通过前不会放行外网：",
                                  pending_cause);
    return base::Error(std::make_shared<jobs::StaticDraftPendingError>(err));
  }
  return {};
}

base::Result<SavedProfile> ReadPreviousProfile(const std::string& config_dir) {
  const base::Error none = base::Error::New("没有可恢复的配置");
  SavedProfile profile;
  auto text = records::ReadPrivateBytes(config_dir + "/" + std::string(kPreviousProfileFile),
                                        kMaxBaselineBytes);
  if (!text || json::DecodeLenient(*text, profile)) return base::Fail(none);
  DNSOptionsFile dns;
  auto dns_text =
      records::ReadPrivateBytes(config_dir + "/" + std::string(kPreviousDNSFile), kMaxBaselineBytes);
  if (dns_text) {
    if (json::DecodeLenient(*dns_text, dns)) return base::Fail(none);
  } else if (!base::Is(dns_text.error(), base::ErrNotExist())) {
    return base::Fail(none);
  }
  profile.config.dns = NewDNSOptions(dns.fallback_urls, dns.bootstrap_urls, dns.public_fallback);
  profile.config.tls_client_hello_split = profile.preferences.tls_client_hello_split;
  return profile;
}

base::Error RestoreEnvironment(Host& host, Runtime& rt, const base::Context& ctx,
                               const ApplySeams& seams) {
  auto profile = ReadPreviousProfile(host.Profile());
  if (!profile) return profile.error();
  return RestoreEnvironment(host, rt, ctx, *profile, seams);
}

base::Error RestoreEnvironment(Host& host, Runtime& rt, const base::Context& ctx,
                               const SavedProfile& profile, const ApplySeams& seams) {
  if (base::Error err = ApplyWithOptions(host, rt, ctx, false, false, profile, seams)) return err;
  return rt.StartEnvironmentDisk(ctx, {false, false});
}

}  // namespace tolv::guest::environment
