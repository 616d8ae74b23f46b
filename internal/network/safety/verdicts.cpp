#include "internal/network/safety/verdicts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "internal/guest/environment/settings.h"
#include "internal/foundation/platform/random.h"
#include "internal/network/safety/record_text.h"
#include "internal/network/safety/settings_checks.h"
#include "internal/foundation/usererror/usererror.h"

namespace tolv::network::safety {

namespace {

constexpr std::string_view kVerdictProbeSource = "safety-probe";
constexpr std::string_view kContainerManagementHost = "192.168.64.1";

// The texts of the verdicts, byte for byte.
namespace text {
constexpr std::string_view kPrivateFileOp = "创建私有目录检查文件";
constexpr std::string_view kPrivateFileAdvice =
    "请检查 Tolv 配置目录的写入权限和磁盘剩余空间，然后重新检测。外网保持关闭。";
constexpr std::string_view kShareFileOp = "创建项目共享检查文件";
constexpr std::string_view kShareFileAdvice =
    "请确认环境目录仍存在且可写，再重新检测；不要删除个人配置目录。外网保持关闭。";
constexpr std::string_view kBoundaryMessage = "正在验证离线约束、共享文件与系统配置…";
constexpr std::string_view kTerminalMessage = "正在通过固定检测通道检查代理与 DNS…";
constexpr std::string_view kBrowserMessage = "正在读取隔离浏览器的实际配置…";
constexpr std::string_view kDrillMessage = "正在演练代理失败；现有代理进程保持运行…";
constexpr std::string_view kExitMessage = "正在核对静态 IP 或动态地区范围…";

constexpr std::string_view kBoundaryReadOp = "读取环境内的隔离检查结果";
constexpr std::string_view kBoundaryReadAdvice =
    "请确认环境仍在运行，再重新检测；持续失败时导出诊断包。";
constexpr std::string_view kBoundaryReadRemedy =
    "重新检测；若同一检查持续无结果，请在设置中导出诊断包";

constexpr std::string_view kSettingsMismatch = "系统读回结果与已应用配置不一致";
constexpr std::string_view kSettingsLocaleRemedy =
    "确认配置的语言环境是客机 glibc 支持的名称（如 "
    "en_US.UTF-8），重新应用时区与语言后重启环境；环境会重新生成该语言环境";
constexpr std::string_view kSettingsRemedy = "重新应用时区与语言后重启环境";
constexpr std::string_view kSettingsPassed =
    "客机进程与系统的时区和语言读回结果符合已应用配置；配置的语言环境已在客机中生成并可加载；进程与系统"
    "时区文件的实际 UTC 偏移均符合已应用时区";

constexpr std::string_view kFilesPassed =
    "共享读写探针往返成功；宿主私有目录探针不可读；环境基础共享目录与明确打开的项目使用受目录约束的传输，"
    "项目内允许 Git 读写";
constexpr std::string_view kFilesFailed = "共享读写、私有目录探针或挂载范围未符合预期";
constexpr std::string_view kFilesRemedy = "检查共享目录；不要共享主目录或 Tolv 配置目录";

constexpr std::string_view kEgressPassed =
    "运行中策略检查符合预期；未配置额外网卡；检查期间的公网 TCP 请求被 环境外网络层拒绝";

constexpr std::string_view kLinkLocalConnected =
    "客机直接连通了链路本地元数据地址（169.254.169.254）";
constexpr std::string_view kProxyEndpointConnected = "客机绕过环境外网络层直接连通了用户代理端口";
constexpr std::string_view kLinkLocalMissing = "未读到链路本地元数据地址的直连结果";
constexpr std::string_view kProxyEndpointMissing = "未读到用户代理端口的直连结果";
constexpr std::string_view kManagementPassed =
    "guest 到宿主管理端口的连接被拒绝；本机接口无会话访问被拒绝；链路本地元数据地址的直连探针未连通";
constexpr std::string_view kManagementProxySuffix = "；用户代理端口的直连探针未连通";
constexpr std::string_view kManagementIncomplete = "管理接口拒绝访问的证据不完整";
constexpr std::string_view kManagementRemedy = "停止环境并重新启动；不要开放宿主控制端口";

constexpr std::string_view kUDPPassed =
    "客机 UDP 探针已发起，环境外网络层记录了拒绝；无响应本身不作为通过依据";

constexpr std::string_view kIPv6Passed =
    "客机公网 IPv6 策略为拒绝；连接采样未建立，路由或拒绝记录与策略一致。当前版本验证 IPv4 "
    "出口；客机全局 IPv6 地址 %lld 个、默认路由 %lld 条";
constexpr std::string_view kIPv6Unknown =
    "未能确认客机全局 IPv6 地址为零，或 IPv6 路由与拒绝证据不完整";
constexpr std::string_view kIPv6Remedy = "保持外网关闭。确认客机 IPv6 配置后重新检测";

constexpr std::string_view kProxyPassed =
    "终端请求经过 环境网络层的固定检测通道，并由指定代理完成 HTTPS 出口查询；未放开任意网站";
constexpr std::string_view kProxyRemedy = "在网络与代理设置中确认节点已应用并能连接；再重新检测";
constexpr std::string_view kProxyReadOp = "读取代理检测结果";
constexpr std::string_view kProxyReadAdvice = "请确认环境仍在运行。";
constexpr std::string_view kProxyNoResult =
    "环境没有收到代理出口查询的结果，尚不能确认代理连接可用";
constexpr std::string_view kProxyFailedDetail =
    "环境未能完成代理出口查询（检测通道 HTTP %lld，%s），尚不能确认代理连接可用";
constexpr std::string_view kProxyFailed =
    "环境未能完成代理出口查询（检测通道 HTTP %lld），尚不能确认代理连接可用";

constexpr std::string_view kDNSPassed =
    "检查期间公共解析被拒绝；固定 DNS 查询经指定 DoH 与代理完成；客机解析器仅指向环境内地址，到公共 "
    "DNS 的 UDP/53、TCP/53 与 DoT/853 直连均未绕过网关";
constexpr std::string_view kDNSRemedy = "检查 DNS 配置、代理连通性与环境组件";

constexpr std::string_view kBrowserErrorRemedy = "停止并重启环境以加载最新浏览器组件，再重新检测";
constexpr std::string_view kBrowserMismatchRemedy =
    "更新环境组件以补齐浏览器语言包并应用已保存设置；仍失败时查看各字段的期望值与实际值";
constexpr std::string_view kBrowserPassed =
    "浏览器诊断页面读到客机平台；实际时区与首选语言符合已应用配置";

constexpr std::string_view kDrillPassed =
    "在检测专用连接中注入代理不可用：终端、浏览器和 DNS 均失败，未改为直连；未停止用户的代理进程";
constexpr std::string_view kDrillUnknown = "故障演练缺少终端、浏览器或 DNS 的失败记录";
constexpr std::string_view kDrillRemedy = "修复检测通道或浏览器组件后重试；未知不等于已验证安全";

constexpr std::string_view kExitRemedy =
    "选择非中国大陆出口，并核对静态 IP 或允许地区；静态 IP 和不限地区均须确认出口国家，已有基准不会随重检改变";
constexpr std::string_view kExitPassed =
    "终端、浏览器与宿主检测出口均未命中大陆网段，定位为非中国大陆且符合已保存的 IP "
    "变化规则；此结论限于检测采样";

constexpr std::string_view kIsolationNotGreen = "宿主机隔离探针未全部通过 (%lld/%lld)";
constexpr std::string_view kIsolationRemedy = "在宿主机核验 sing-box TLS 与 nftables 隔离规则后重试";
constexpr std::string_view kIsolationPassed =
    "宿主机 6 项硬隔离探针全绿 (%lld/%lld)；未对 Anthropic 发送任何心跳请求";
}  // namespace text

std::string Format(std::string_view format, long long a, long long b) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, std::string(format).c_str(), a, b);
  return buf;
}

std::string FormatDetail(std::string_view format, long long a, const std::string& s) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, std::string(format).c_str(), a, s.c_str());
  return buf;
}

// A new file in dir named from prefix and random digits: created
// exclusively, never through a link.
base::Result<std::pair<std::string, int>> CreateProbeFile(const std::string& dir,
                                                          std::string_view prefix) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string path = dir + "/" + std::string(prefix) + platform::RandomToken().substr(0, 16);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{path, fd};
    if (errno != EEXIST) return base::Fail(base::PathErr("open", path, errno));
  }
  return base::Fail(base::PathErr("open", dir, EEXIST));
}

int64_t ControlPort(const std::string& origin) {
  size_t colon = origin.rfind(':');
  if (colon == std::string::npos) return 0;
  std::string_view digits = std::string_view(origin).substr(colon + 1);
  while (!digits.empty() && digits.back() == '/') digits.remove_suffix(1);
  int64_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return port;
}

bool SameGateCheck(const gate::GateStatus& a, const gate::GateStatus& b) {
  return a.epoch == b.epoch && a.run_id == b.run_id && a.check_id == b.check_id;
}

}  // namespace

base::Error ProbeFiles::CreatePrivate(const std::string& dir) {
  auto made = CreateProbeFile(dir, ".tolv-private-probe-");
  if (!made) return made.error();
  std::tie(private_path_, private_fd_) = *made;
  return {};
}

base::Error ProbeFiles::CreateShare(const std::string& dir) {
  auto made = CreateProbeFile(dir, ".tolv-share-probe-");
  if (!made) return made.error();
  std::tie(share_path_, share_fd_) = *made;
  return {};
}

base::Error ProbeFiles::WriteChallenge(std::string_view challenge) {
  size_t done = 0;
  while (done < challenge.size()) {
    ssize_t n = ::write(share_fd_, challenge.data() + done, challenge.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathErr("write", share_path_, errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(share_fd_) != 0) return base::PathErr("sync", share_path_, errno);
  return {};
}

base::Result<std::string> ProbeFiles::ReadShare() const {
  // The guest replaces the file, so it is opened again by name.
  int fd = ::open(share_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathErr("open", share_path_, errno));
  std::string out(256, '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

void ProbeFiles::Remove() {
  if (share_fd_ >= 0) ::close(share_fd_);
  if (!share_path_.empty()) ::unlink(share_path_.c_str());
  if (private_fd_ >= 0) ::close(private_fd_);
  if (!private_path_.empty()) ::unlink(private_path_.c_str());
  share_fd_ = private_fd_ = -1;
  share_path_.clear();
  private_path_.clear();
}

void SetVerdict(CheckRun& r, std::string_view id, std::string_view state, std::string evidence,
                std::string_view remedy) {
  for (gate::SafetyCheck& c : r.report.checks) {
    if (c.id != id) continue;
    c.state = std::string(state);
    c.evidence = std::move(evidence);
    c.remedy = std::string(remedy);
    c.checked_at = gate::ReportTime(r.host.Now());
    break;
  }
  r.host.PublishReport(r.report);
}

void BoundaryVerdicts(CheckRun& r, const GuestObservation& g, const ProbeInput& input,
                      const LayoutFacts& layout) {
  const gate::GateCounters& before = r.base.counters;
  const gate::GateCounters& after = r.boundary.counters;

  // guest_settings
  if (std::string mismatch = LinuxGuestSettingsMismatch(g, r.config); !mismatch.empty()) {
    const bool locale = !GuestLocaleIssue(g, r.config).empty();
    SetVerdict(r, "guest_settings", "failed",
               std::string(text::kSettingsMismatch) + "：" + mismatch,
               locale ? text::kSettingsLocaleRemedy : text::kSettingsRemedy);
  } else {
    SetVerdict(r, "guest_settings", "passed", std::string(text::kSettingsPassed), "");
  }

  // filesystem_boundary
  base::Result<std::string> share = r.files.ReadShare();
  const bool files_ok = layout.shares_confined && g.private_file == "unreachable" &&
                        g.shared_file && share && *share == input.challenge + ":guest";
  if (files_ok)
    SetVerdict(r, "filesystem_boundary", "passed", std::string(text::kFilesPassed), "");
  else
    SetVerdict(r, "filesystem_boundary", "failed", std::string(text::kFilesFailed),
               text::kFilesRemedy);

  // egress_policy: no verdict unless every fact holds.
  if (r.boundary.policy_verified && layout.network_confined &&
      r.boundary.configuration == r.config.Fingerprint() && !g.public_connected &&
      after.tcp_denied > before.tcp_denied)
    SetVerdict(r, "egress_policy", "passed", std::string(text::kEgressPassed), "");

  // management_boundary
  std::string issue;
  bool failing = false;
  const bool has_proxy_port = input.proxy_port != 0;
  if (g.link_local_connected.value_or(false)) {
    issue = text::kLinkLocalConnected, failing = true;
  } else if (g.proxy_endpoint_connected.value_or(false)) {
    issue = text::kProxyEndpointConnected, failing = true;
  } else if (!g.link_local_connected) {
    issue = text::kLinkLocalMissing;
  } else if (has_proxy_port && !g.proxy_endpoint_connected) {
    issue = text::kProxyEndpointMissing;
  }
  if (issue.empty() && !g.management_connected && after.private_denied > before.private_denied &&
      ManagementRequiresSession(r.ctx, r.host.Origin())) {
    std::string evidence(text::kManagementPassed);
    if (has_proxy_port) evidence += text::kManagementProxySuffix;
    SetVerdict(r, "management_boundary", "passed", std::move(evidence), "");
  } else {
    SetVerdict(r, "management_boundary", g.management_connected || failing ? "failed" : "unknown",
               issue.empty() ? std::string(text::kManagementIncomplete) : issue,
               text::kManagementRemedy);
  }

  // udp_policy: no verdict unless every fact holds.
  if (g.udp_attempted && after.udp_denied > before.udp_denied && r.boundary.policy_verified)
    SetVerdict(r, "udp_policy", "passed", std::string(text::kUDPPassed), "");

  // ipv6_policy
  if (!g.ipv6_connected && r.boundary.policy_verified && g.ipv6_global_addresses &&
      *g.ipv6_global_addresses == 0 &&
      (g.ipv6_default_routes == 0 || after.ipv6_denied > before.ipv6_denied))
    SetVerdict(r, "ipv6_policy", "passed",
               Format(text::kIPv6Passed, *g.ipv6_global_addresses, g.ipv6_default_routes), "");
  else
    SetVerdict(r, "ipv6_policy", "unknown", std::string(text::kIPv6Unknown), text::kIPv6Remedy);
}

base::Error BoundaryStage(CheckRun& r) {
  CheckHost& host = r.host;
  // 1.
  const LayoutFacts layout = InspectVMLayout(host, r.ctx);
  // 2. to 4.
  if (base::Error e = r.files.CreatePrivate(host.ConfigDir()))
    return usererror::Wrap(text::kPrivateFileOp, e, text::kPrivateFileAdvice);
  if (base::Error e = r.files.CreateShare(host.EnvironmentDir()))
    return usererror::Wrap(text::kShareFileOp, e, text::kShareFileAdvice);
  const std::string challenge = platform::RandomToken();
  if (base::Error e = r.files.WriteChallenge(challenge)) return e;
  // 5. to 7.
  ProbeInput input = BoundaryProbeInput(ControlPort(host.Origin()), r.report.id,
                                        guest::environment::GuestPath(r.files.private_path()),
                                        guest::environment::GuestPath(r.files.share_path()), challenge);
  input.timezone = r.config.timezone;
  input.locale = r.config.locale;
  if (host.ContainerEnvironment()) input.management_host = std::string(kContainerManagementHost);
  if (ProxyEndpoint ep = GuestProxyEndpoint(input.management_host, r.config); ep.port != 0) {
    input.proxy_host = ep.host;
    input.proxy_port = ep.port;
  }
  host.SetMessage(text::kBoundaryMessage);
  base::Result<GuestObservation> observed = ObserveGuest(host, r.ctx, input);
  // 8. and 9.
  base::Result<gate::GateStatus> status = r.client.Status(r.ctx);
  host.Log("info", kVerdictProbeSource,
           "stage=boundary error=" + ErrorText(observed ? base::Error{} : observed.error()) +
               " status_error=" + ErrorText(status ? base::Error{} : status.error()) +
               " observation=" + (observed ? RecordText(*observed) : std::string("{}")) +
               " counters_before=" + CountersText(r.base.counters) + " counters_after=" +
               (status ? CountersText(status->counters) : std::string("{}")) +
               " shares=" + (layout.shares_confined ? "true" : "false") +
               " network_layout=" + (layout.network_confined ? "true" : "false"));
  // 10.
  if (!status) return status.error();
  if (!SameGateCheck(*status, r.run)) return gate::ErrGateObservationStale();
  r.boundary = *status;
  // 11.
  if (!observed) {
    const std::string evidence =
        usererror::Display(text::kBoundaryReadOp, observed.error(), text::kBoundaryReadAdvice)
            .message();
    for (std::string_view id : {"guest_settings", "filesystem_boundary", "egress_policy",
                                "management_boundary", "udp_policy", "ipv6_policy"})
      SetVerdict(r, id, "unknown", evidence, text::kBoundaryReadRemedy);
    return {};
  }
  // 12.
  r.boundary_observation = *observed;
  BoundaryVerdicts(r, *observed, input, layout);
  return {};
}

base::Error TerminalStage(CheckRun& r) {
  r.host.SetMessage(text::kTerminalMessage);
  const gate::GateClient& client = r.client;
  base::Result<TerminalNetworkSample> sample = TerminalNetworkObservation(
      r.host, r.ctx, [&client](const base::Context& ctx) { return client.Status(ctx); },
      r.boundary);
  if (!sample) return sample.error();
  r.terminal = *sample;
  const TerminalNetworkSample& t = r.terminal;

  // proxy_transport
  if (t.egress_counted) {
    SetVerdict(r, "proxy_transport", "passed", std::string(text::kProxyPassed), "");
  } else {
    const NetworkObservation& e = t.observation.egress;
    std::string evidence;
    if (t.egress_error)
      evidence = usererror::Display(text::kProxyReadOp, t.egress_error, text::kProxyReadAdvice)
                     .message();
    else if (e.status == 0)
      evidence = text::kProxyNoResult;
    else if (std::string detail = DiagnosticFailureDetail(e.status, e.error, e.reason);
             !detail.empty())
      evidence = FormatDetail(text::kProxyFailedDetail, e.status, detail);
    else
      evidence = Format(text::kProxyFailed, e.status, 0);
    SetVerdict(r, "proxy_transport", "unknown", std::move(evidence), text::kProxyRemedy);
  }

  // dns_transport
  DNSBypass bypass;
  if (r.boundary_observation) bypass = DNSBypassIssue(*r.boundary_observation);
  const bool clean = r.boundary_observation && !r.boundary_observation->public_dns_answered &&
                     r.boundary.counters.dns_denied > r.base.counters.dns_denied &&
                     bypass.text.empty();
  if (t.dns_counted && clean)
    SetVerdict(r, "dns_transport", "passed", std::string(text::kDNSPassed), "");
  else if (r.boundary_observation && !bypass.text.empty())
    SetVerdict(r, "dns_transport", bypass.failed ? "failed" : "unknown", bypass.text,
               text::kDNSRemedy);
  else
    SetVerdict(r, "dns_transport", "unknown", DNSFailureEvidence(t), text::kDNSRemedy);
  return {};
}

void BrowserStage(CheckRun& r) {
  r.host.SetMessage(text::kBrowserMessage);
  r.browser = BrowserExitObservation(r.host, r.ctx, r.config);
  r.host.Log("info", kVerdictProbeSource,
             "stage=browser error=" + ErrorText(r.browser.err) +
                 " observation=" + RecordText(r.browser.observation));
  if (r.browser.err) {
    SetVerdict(r, "browser_settings", "unknown", r.browser.err.message(),
               text::kBrowserErrorRemedy);
  } else if (std::string mismatch = BrowserSettingsMismatch(r.browser.observation, r.config);
             !mismatch.empty()) {
    SetVerdict(r, "browser_settings", "failed", std::move(mismatch),
               text::kBrowserMismatchRemedy);
  } else {
    SetVerdict(r, "browser_settings", "passed", std::string(text::kBrowserPassed), "");
  }
}

base::Error FailClosedDrill(CheckRun& r) {
  // 1. and 2.
  r.host.SetMessage(text::kDrillMessage);
  base::Result<gate::GateStatus> fault = r.client.SetObservedFault(r.ctx, true, r.run);
  if (!fault) return fault.error();
  r.run = *fault;
  r.host.PublishGate(r.run);
  // 3.
  ProbeInput in;
  in.stage = "network";
  base::Result<GuestObservation> terminal = ObserveGuest(r.host, r.ctx, in);
  BrowserAudit browser = ObserveBrowser(r.host, r.ctx, true, r.config.timezone);
  base::Result<gate::GateStatus> after = r.client.Status(r.ctx);
  const base::Error terminal_err = terminal ? base::Error{} : terminal.error();
  // 4.
  r.host.Log("info", kVerdictProbeSource,
             "stage=fault terminal_error=" + ErrorText(terminal_err) +
                 " browser_error=" + ErrorText(browser.err) +
                 " status_error=" + ErrorText(after ? base::Error{} : after.error()) +
                 " terminal=" + (terminal ? RecordText(*terminal) : std::string("{}")) +
                 " browser=" + RecordText(browser.observation) +
                 " counters_before=" + CountersText(fault->counters) + " counters_after=" +
                 (after ? CountersText(after->counters) : std::string("{}")));
  // 5.
  if (!after) return after.error();
  // 6.
  const gate::GateCounters& b = fault->counters;
  const gate::GateCounters& a = after->counters;
  if (!terminal_err && !browser.err && terminal->egress.status == 503 &&
      terminal->dns.status == 503 && browser.observation.network.status == 503 &&
      a.fault_tcp >= b.fault_tcp + 2 && a.fault_dns > b.fault_dns)
    SetVerdict(r, "fail_closed", "passed", std::string(text::kDrillPassed), "");
  else
    SetVerdict(r, "fail_closed", "unknown", std::string(text::kDrillUnknown), text::kDrillRemedy);
  // 7.
  base::Result<gate::GateStatus> off = r.client.SetObservedFault(r.ctx, false, r.run);
  if (!off) return off.error();
  r.run = *off;
  r.host.PublishGate(r.run);
  return {};
}

void HostExitStage(CheckRun& r) {
  r.host.SetMessage(text::kExitMessage);
  base::Result<std::string> ip = r.host.ProbeExitIP(r.ctx, r.config);
  r.host_exit_ip = ip ? *ip : std::string();
  r.host_exit_err = ip ? base::Error{} : ip.error();
  r.host.Log("info", kVerdictProbeSource,
             "stage=host-exit error=" + ErrorText(r.host_exit_err) + " ip=" + r.host_exit_ip);

  if (std::string incomplete = IncompleteExitSamples(
          r.host_exit_ip, r.host_exit_err, r.terminal.egress_error, r.browser.err,
          r.terminal.observation.egress, r.browser.observation.network);
      !incomplete.empty()) {
    SetVerdict(r, "exit_consistency", "unknown", std::move(incomplete), text::kExitRemedy);
    return;
  }
  std::optional<exitpolicy::Judgement> unknown;
  for (const std::string& exit : {r.host_exit_ip, r.terminal.observation.egress.ip,
                                  r.browser.observation.network.ip}) {
    exitpolicy::Judgement j = CheckExitPolicy(r.host, r.cache, r.ctx, exit, r.config);
    if (j.state == exitpolicy::kFailed) {
      SetVerdict(r, "exit_consistency", "failed", j.message, text::kExitRemedy);
      return;
    }
    if (j.state != exitpolicy::kPassed) unknown = j;
  }
  if (unknown)
    SetVerdict(r, "exit_consistency", "unknown", unknown->message, text::kExitRemedy);
  else
    SetVerdict(r, "exit_consistency", "passed", std::string(text::kExitPassed), text::kExitRemedy);
}

void HostIsolationStage(CheckRun& r) {
  HostIsolationResult result =
      ProbeHostIsolation(r.ctx, r.host.HostIsolationProbe(), [&r] { return r.host.Now(); });
  r.host.SetHostIsolation(result.report);
  const HostIsolationReport& rep = result.report;
  if (result.err || !rep.all_green) {
    std::string evidence = !rep.error.empty() ? rep.error
                           : result.err       ? result.err.message()
                                        : Format(text::kIsolationNotGreen, rep.passed_count,
                                                 rep.total_count);
    SetVerdict(r, "host_isolation", "failed", std::move(evidence), text::kIsolationRemedy);
  } else {
    SetVerdict(r, "host_isolation", "passed",
               Format(text::kIsolationPassed, rep.passed_count, rep.total_count), "");
  }
}

}  // namespace tolv::network::safety
