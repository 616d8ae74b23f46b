#include "internal/agents/agentcli/doctor.h"

#include <sys/stat.h>

#include "internal/agents/agentops/errors.h"
#include "internal/agents/agentcli/transport.h"
#include "internal/guest/environment/records.h"
#include "internal/guest/guestos/guestos.h"
#include "internal/network/netconfig/netconfig.h"
#include "internal/foundation/platform/private_files.h"

namespace tolv::agents::agentcli {

namespace {

constexpr const char* kClientHostMessage =
    "轻量客户端连接远程主机，本机不运行虚拟机，无需本机虚拟化。远程主机的虚拟化由该主机检查：在远程"
    "主机上运行 tolv agent doctor 或 tolv agent host.inspect。";

json::Value Check(std::string code, std::string status, std::string next) {
  json::Value v = json::Value::object();
  v["code"] = std::move(code);
  v["status"] = std::move(status);
  v["next_action"] = std::move(next);
  return v;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool Bool(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

std::string Text(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string HostPlatformText() { return "linux/" + std::string(guest::guestos::BuildArch()); }

json::Value InspectHost(const base::Context& ctx) {
  auto [inspect_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(20));
  guest::guestos::Inspection in = guest::guestos::Inspect(inspect_ctx);
  cancel();
  auto text = json::Encode(in);
  auto v = text ? json::Parse(*text) : base::Result<json::Value>(json::Value::object());
  return v ? *v : json::Value::object();
}

json::Value HostVirtualizationCheck(const base::Context& ctx, const std::string& config_dir,
                                    bool client) {
  json::Value v;
  if (client) {
    v = Check("host_virtualization_not_applicable", "not_applicable", "");
    v["message"] = kClientHostMessage;
  } else if (guest::environment::ContainerConfigured(config_dir)) {
    v = Check("host_virtualization_not_applicable", "not_applicable", "");
    v["message"] = "此配置使用容器运行时，不启动本机虚拟机，不检查本机硬件虚拟化。";
  } else {
    auto [inspect_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(20));
    guest::guestos::Inspection in = guest::guestos::Inspect(inspect_ctx);
    cancel();
    const std::string& d = in.detail;
    if (in.workbenchSupport == "unsupported-host") {
      v = Check("host_virtualization_unsupported", "blocked", "use_remote_host");
      v["message"] = d + " 本机无法运行 Debian 环境，可改为连接远程主机。";
    } else if (in.hostCheckPassed) {
      v = Check("host_virtualization_ready", "ok", "");
      v["message"] = d;
    } else if (in.undetermined) {
      v = Check("host_virtualization_unknown", "unknown", "host.inspect");
      v["message"] = d +
                     " 当前上下文无法确认本机虚拟化，这不是主机不支持的结论；请在宿主普通终端运行 "
                     "tolv agent host.inspect 复核。";
    } else {
      v = Check("host_virtualization_unavailable", "blocked", "fix_host_virtualization");
      v["message"] = (d.empty() ? std::string("本机虚拟化检查未通过。") : d) +
                     "\nTolv 不会修改系统功能或启动设置；按上述说明由用户或管理员处理并重启后，"
                     "重新运行 tolv agent doctor。";
    }
  }
  v["platform"] = HostPlatformText();
  return v;
}

json::Value EnvironmentCheck(const json::Value& status) {
  json::Value job = json::Value::object();
  if (auto it = status.find("job"); it != status.end() && it->is_object()) job = *it;
  if (Bool(job, "running")) return Check("job_running", "waiting", "job " + Text(job, "id"));
  if (!Text(job, "error").empty()) return Check("job_failed", "blocked", "diagnostics");
  if (Bool(status, "environment_update_required")) {
    return Check("environment_update_required", "blocked", "environment.update");
  }
  if (!Bool(status, "ready") || !Bool(status, "vm_running")) {
    return Check("environment_not_ready", "blocked", "environment.start");
  }
  if (!Text(status, "network_error").empty()) {
    return Check("network_not_ready", "blocked", "inspect_network_policy");
  }
  if (Bool(status, "network_paused")) return Check("network_paused", "blocked", "network.check");
  if (auto safety = status.find("safety"); safety != status.end() && safety->is_object()) {
    if (auto gate = safety->find("gate"); gate != safety->end() && gate->is_object()) {
      if (Text(*gate, "mode") == "checking") return Check("network_checking", "waiting", "status");
    }
  }
  auto open = status.find("network_open");
  if (open == status.end() || (open->is_boolean() && open->get<bool>())) {
    return Check("environment_ready", "ok", "");
  }
  return Check("network_closed", "blocked", "network.check");
}

json::Value Doctor(const base::Context& ctx, const std::string& config_path, bool client) {
  const std::string dir = DirOf(config_path);
  json::Value checks = json::Value::array();
  json::Value report = json::Value::object();
  report["note"] = "Read-only snapshot. No repairs were applied; missing services were not started.";

  // 1. The configuration.
  const bool config_exists = Exists(config_path);
  if (!config_exists) {
    checks.push_back(Check("config_missing", "blocked", "init"));
  } else if (auto cfg = network::netconfig::Load(config_path); !cfg) {
    checks.push_back(Check("config_invalid", "blocked", "diagnostics"));
  } else {
    checks.push_back(Check("config_valid", "ok", ""));
  }
  // 2. The virtual machine's socket paths.
  if (!client && !guest::environment::ContainerConfigured(dir)) {
    if (base::Error err = guest::environment::ValidateProfileVuvuSocketPaths(dir)) {
      json::Value v = base::Is(err, guest::environment::ErrVuvuSocketPath())
                          ? Check("vuvu_socket_path_too_long", "blocked",
                                  "use_shorter_local_config_or_storage_path")
                          : Check("vuvu_home_unavailable", "blocked", "diagnostics");
      v["message"] = err.message();
      checks.push_back(std::move(v));
    } else {
      checks.push_back(Check("vuvu_socket_path", "ok", ""));
    }
  }
  // 3. The host.
  checks.push_back(HostVirtualizationCheck(ctx, dir, client));
  // 4. Private records.
  for (const std::string& record : {dir + "/account.json", dir + "/proxy/sources.json"}) {
    base::Error err = platform::CheckPrivateFile(record);
    if (err && !base::Is(err, base::ErrNotExist())) {
      checks.push_back(Check("private_file_permissions", "blocked", "repair_profile_permissions"));
    }
  }
  auto finish = [&]() {
    json::Value out = json::Value::object();
    out["note"] = report["note"];
    out["checks"] = checks;
    if (report.contains("proxy")) out["proxy"] = report["proxy"];
    if (report.contains("environment")) out["environment"] = report["environment"];
    return out;
  };
  // 5. The account.
  auto account = CallTarget(ctx, config_path, "local", "", "account.status", "");
  if (!account) {
    agentops::AgentErrorRecord e = agentops::RecordOf(account.error());
    std::string code = base::As<agentops::AgentError>(account.error()) ? e.code : "service_unavailable";
    std::string next =
        base::As<agentops::AgentError>(account.error()) ? e.next_action : "service.start";
    if (code == "service_unavailable" && !config_exists) next = "init";
    checks.push_back(Check(code, "blocked", next));
    if (code == "service_unavailable" && !client && !Exists(dir + "/account.json")) {
      checks.push_back(Check("account_missing", "blocked", "account.create"));
    }
    return finish();
  }
  auto acc = json::Parse(account->empty() ? "{}" : *account);
  json::Value a = acc && acc->is_object() ? *acc : json::Value::object();
  if (!Bool(a, "exists")) {
    checks.push_back(Check("account_missing", "blocked", "account.create"));
    return finish();
  }
  if (!Bool(a, "unlocked")) {
    checks.push_back(Check("account_locked", "blocked", "account.unlock"));
    return finish();
  }
  checks.push_back(Check("account_unlocked", "ok", ""));
  // 6. The proxy.
  auto proxy = CallTarget(ctx, config_path, "local", "", "proxy.status", "");
  if (!proxy) {
    checks.push_back(Check("proxy_status_unavailable", "blocked", "diagnostics"));
  } else {
    auto p = json::Parse(proxy->empty() ? "null" : *proxy);
    json::Value pv = p ? *p : json::Value();
    report["proxy"] = pv;
    if (!pv.is_object()) pv = json::Value::object();
    if (auto core = pv.find("core_available");
        core != pv.end() && core->is_boolean() && !core->get<bool>()) {
      checks.push_back(Check("proxy_core_missing", "blocked", "reinstall"));
    }
    auto sources = pv.find("sources");
    bool have_sources = sources != pv.end() && sources->is_array() && !sources->empty();
    if (have_sources) {
      if (Bool(pv, "active") && Bool(pv, "running")) {
        checks.push_back(Check("proxy_running", "ok", ""));
      } else if (Bool(pv, "active")) {
        checks.push_back(Check("proxy_stopped", "blocked", "proxy.restart"));
      } else {
        checks.push_back(Check("proxy_unapplied", "blocked", "proxy.select"));
      }
    } else {
      checks.push_back(Check("proxy_missing", "blocked", "proxy.import"));
    }
  }
  // 7. The environment.
  auto status = CallTarget(ctx, config_path, "local", "", "status", "");
  if (!status) {
    checks.push_back(Check("environment_status_unavailable", "blocked", "diagnostics"));
  } else {
    auto s = json::Parse(status->empty() ? "null" : *status);
    json::Value sv = s ? *s : json::Value();
    report["environment"] = sv;
    checks.push_back(EnvironmentCheck(sv.is_object() ? sv : json::Value::object()));
  }
  return finish();
}

}  // namespace tolv::agents::agentcli
