/*
 * Turns facts that the caller has already gathered into texts, job kinds, errors and decisions for
 * the environment routes. The functions take no lock and do no I/O, so their answers are only as
 * current as the facts passed in. The start and hand-over deciders are chains of early returns,
 * where moving a check changes which refusal a client sees. Both start outcomes and refusals
 * travel in one StartDecision, built mostly by the small helpers in the unnamed namespace.
 */
#include "internal/guest/environment/rules.h"

#include "internal/guest/environment/network.h"
#include "internal/foundation/usererror/usererror.h"

namespace tolv::guest::environment {

std::string ProjectWarning(ClientShareState share, bool has_share_errors) {
  if (share == ClientShareState::kDetached) {
    return "当前本机项目已断开，请重新共享或选择其他项目。";
  }
  if (has_share_errors) return "部分项目文件夹尚未连接，环境和浏览器可继续使用。";
  return "";
}

void SetGuestSystem(StatusSnapshot& s, const std::string& system, const std::string& error) {
  // Clearing both first keeps a reused snapshot from carrying an old value, so at most one of the
  // two is ever set.
  s.guest_system.reset();
  s.guest_system_error.reset();
  if (!error.empty()) {
    s.guest_system_error = error;
    return;
  }
  if (system != "debian-13") s.guest_system = system;
}

std::string SettingsJobKind(const SettingsChange& c) {
  // A save that changes nothing is still "settings", because workspace_differs is false; so is a
  // new folder combined with a changed timezone.
  const bool only_project = c.config_loaded && c.config_same && c.auto_timezone_same &&
                            c.auto_language_same && c.workspace_differs;
  return only_project ? "project" : "settings";
}

base::Error ProxyNotReadyError() {
  return usererror::New("验证代理出口", "内置代理未就绪；外网保持关闭", "请先启动环境", {});
}

const base::Error& ErrExitProbeServicesBlocked() {
  return base::Sentinel<ErrExitProbeServicesBlocked>(
      "exit probe services blocked by the proxy exit");
}

base::Error ProbeFailureError(const ProbeFailure& f, const base::Error& err) {
  // Every condition must hold; if the run has changed since the measurement, for example, err goes
  // back untouched. services_blocked only picks the wording.
  const bool retrying = f.have_gate && f.gate_mode_open && !f.location_has_ip && f.transient &&
                        f.network_open_now && f.same_run;
  if (!retrying) return err;
  const std::string_view reason = f.services_blocked
                                      ? "经所选代理可以访问连通性检查地址，但出口地址查询未得到应答"
                                      : "本次采样未取得出口地址";
  return usererror::New("验证代理出口", reason, "出口检测暂时超时，正在重试；现有联网许可未延长",
                        err);
}

namespace {

std::string_view SystemDisplayName(std::string_view system) {
  if (system == "macos") return "macOS";
  if (system == "ubuntu" || system == "ubuntu-22.04" || system == "ubuntu-24.04") return "Ubuntu";
  if (system == "windows" || system == "windows-11") return "Windows";
  return "所选";
}

bool RequestedUnsupported(std::string_view system) {
  // Bare "ubuntu" and "windows" are not matched here, so such a request goes on to the later
  // checks in DecideStart.
  return system == "macos" || system == "windows-11" || system == "ubuntu-22.04" ||
         system == "ubuntu-24.04";
}

StartDecision Refuse(int status, std::string text) {
  // The action stays at its default, kRefuse.
  StartDecision d;
  d.status = status;
  d.text = std::move(text);
  return d;
}

StartDecision StartJob(std::string kind, bool set_aside) {
  StartDecision d;
  d.action = StartDecision::Action::kStartJob;
  d.kind = std::move(kind);
  d.set_aside = set_aside;
  return d;
}

}  // namespace

std::string UnsupportedSystemText(std::string_view system) {
  const std::string_view name = SystemDisplayName(system);
  std::string out = "Tolv 已不再支持 ";
  out += name;
  out += " 客机，现在只提供 Debian 环境；原有客机数据仍保留在数据目录中，未被改动。";
  // Testing the display name covers all three Ubuntu spellings at once.
  if (name == "Ubuntu") out += "可在 Tolv 窗口选择“保留旧 Ubuntu 环境并新建 Debian”。";
  return out;
}

StartDecision DecideStart(const StartRequest& req, const StartFacts& f) {
  if (f.initiator == "agent" && f.onboarding_active) {
    StartDecision d = Refuse(409,
                             "桌面端正在进行首次引导，请先在 Tolv 窗口完成引导；如需由 Agent "
                             "继续，请先调用 initialization.set 并传入 {\"action\":\"release\"}");
    d.recovery_header = "initialization.set";
    return d;
  }
  const bool rebuild = !req.reset_disk_token.empty();
  const bool has_profile = !req.guest_profile.is_null();
  // The 403 comes before the 409, so a caller without the proof learns nothing about the container
  // or the option conflicts.
  if (rebuild) {
    if (!f.trusted_view || !f.connection_local || !f.token_proof_ok) {
      return Refuse(403, "请从本机 Tolv 终端命令确认重建虚拟磁盘");
    }
    if (f.container || req.set_aside_abandoned || !req.guest_system.empty() || has_profile) {
      return Refuse(409, "只支持重建现有本机虚拟机");
    }
  }
  if (has_profile && !f.guest_profile_valid) return Refuse(400, f.guest_profile_error);
  if (RequestedUnsupported(req.guest_system)) {
    return Refuse(409, UnsupportedSystemText(req.guest_system));
  }
  // This branch always returns, so the installation facts below are not read for it. A rebuild
  // cannot get here, as the combination was refused above.
  if (req.set_aside_abandoned) {
    if (!f.trusted_view || f.initiator == "agent" || !f.full_mode || f.container) {
      return Refuse(403, "请在本机 Tolv 窗口确认保留旧 Ubuntu 环境并新建 Debian");
    }
    if (!req.guest_system.empty() && req.guest_system != "debian-13") {
      return Refuse(409, "新环境只提供 Debian 13");
    }
    if (f.abandoned_system.empty()) return Refuse(409, "没有需要保留的旧 Ubuntu 环境");
    return StartJob("start", true);
  }
  if (f.installation_unreadable) return Refuse(409, "客户机安装记录无法读取，请保留现有数据");
  // A record settles the request without reading the installed_* facts. With "debian-12" recorded,
  // an empty guest_system continues that install, while "debian-13" gets 409.
  if (f.installation_system) {
    const std::string& recorded = *f.installation_system;
    if (recorded != "debian-12" && recorded != "debian-13") {
      return Refuse(409, UnsupportedSystemText(recorded));
    }
    if (!req.guest_system.empty() && req.guest_system != recorded) {
      return Refuse(409, "此环境已绑定所选 Linux 系统，请继续原安装");
    }
    if (rebuild) return Refuse(409, "请先完成现有安装，再重建本机虚拟机");
    StartDecision d;
    d.action = StartDecision::Action::kGuestInstall;
    d.system = recorded;
    return d;
  }
  if (!f.installed_abandoned.empty()) {
    return Refuse(409, UnsupportedSystemText(f.installed_abandoned));
  }
  if (!f.installed_error.empty()) return Refuse(400, f.installed_error);
  // An empty guest_system accepts whatever is installed.
  if (!req.guest_system.empty() && req.guest_system != f.installed_system) {
    return Refuse(409, "当前环境无法启动所选客户机系统，请保留原环境并重新检查安装选择");
  }
  return StartJob(rebuild ? "rebuild" : "start", false);
}

std::optional<HandoffRefusal> DecideHandoff(const HandoffFacts& f) {
  if (f.closing) return HandoffRefusal{503, "后台正在更新，请重新打开 Tolv。"};
  if (f.job_running) return HandoffRefusal{409, "有环境任务正在运行。"};
  // With check_owners false, even a failed owner listing does not refuse.
  if (f.check_owners) {
    if (f.owners_failed) return HandoffRefusal{409, "无法确认环境是否已停止。"};
    // One owner may remain if it equals a non-empty expected_owner: {"a"} with "a" passes, {"a",
    // "b"} does not.
    const bool stopped = f.owners.empty() || (f.owners.size() == 1 && !f.expected_owner.empty() &&
                                              f.owners[0] == f.expected_owner);
    if (!stopped) return HandoffRefusal{409, "环境仍在运行。"};
  }
  if (f.live_terminals) return HandoffRefusal{409, "仍有终端会话在运行。"};
  if (f.phone_active) return HandoffRefusal{409, "手机仍在使用此环境。"};
  if (!f.have_shutdown) return HandoffRefusal{409, "后台尚未准备好交接。"};
  return std::nullopt;
}

}  // namespace tolv::guest::environment
