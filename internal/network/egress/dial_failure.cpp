/*
 * Explains to the user why the proxy core could not reach a node, using the core's own logged
 * events. coreDialFailure groups the events since an attempt began and picks the leading kind;
 * dialFailureError turns it into title, reason, advice, code and a marker for base::Is. An
 * interface refusal has a shorter path, from coreInterfaceDialRefused to
 * interfaceDialRefusedError. Both scans share ProxyEvents and treat an unreadable log like one
 * without matches.
 */
#include "internal/network/egress/dial_failure.h"

#include <cerrno>
#include <map>
#include <set>
#include <utility>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/usererror/usererror.h"

namespace tolv::network::egress {

// The function itself is the template argument, which gives each marker an instantiation of its
// own.
const base::Error& ErrProxyCouldNotLeave() {
  return base::Sentinel<ErrProxyCouldNotLeave>(
      "proxy could not leave through its network interface");
}
const base::Error& ErrProxyNodeAddressNotResolved() {
  return base::Sentinel<ErrProxyNodeAddressNotResolved>("proxy node address not resolved");
}
const base::Error& ErrProxyNodeHandshakeRefused() {
  return base::Sentinel<ErrProxyNodeHandshakeRefused>("proxy node did not accept the handshake");
}
const base::Error& ErrProxyREALITYAuthFailed() {
  return base::Sentinel<ErrProxyREALITYAuthFailed>("proxy REALITY authentication failed");
}
const base::Error& ErrProxyCoreDialRefused() {
  return base::Sentinel<ErrProxyCoreDialRefused>("proxy core dial refused by the host interface");
}
const base::Error& ErrProxyConnectFailed() {
  return base::Sentinel<ErrProxyConnectFailed>("proxy connect failed");
}
const base::Error& ErrNodeDialAndAllTimedOut() {
  return base::Sentinel<ErrNodeDialAndAllTimedOut>("node dial and all exit probes timed out");
}

namespace {

// Inserted in the REALITY, ECH, not-tls, certificate and general handshake advice. It ends with a
// full stop, so further advice can follow directly.
constexpr std::string_view kNoTLSHelp =
    "这不是目标网站的 TLS 问题，开启“TLS ClientHello 分段传输兼容模式”不会有帮助。";

// The "proxy" events since start; none without a store or on a read error.
std::optional<std::vector<eventlog::Event>> ProxyEvents(
    std::chrono::system_clock::time_point start) {
  // Holding the shared pointer keeps the store alive until the read is over.
  std::shared_ptr<const eventlog::Store> store = eventlog::Default();
  if (!store) return std::nullopt;
  base::Result<std::vector<eventlog::Event>> events = store->EventsSince(start, "proxy");
  if (!events) return std::nullopt;
  return std::move(*events);
}

std::string Joined(const std::vector<std::string>& parts) { return base::JoinStrings(parts, "；"); }

}  // namespace

// Any other hop, the empty one included, gets the neutral word; that is what a failure seen at
// several hops needs.
std::string_view NodeLabel(std::string_view hop) {
  if (hop == "exit") return "代理链中的最终出口节点";
  if (hop == "relay") return "代理链中的中转节点";
  if (hop == "single") return "所选代理节点";
  return "代理节点";
}

// One pass over the log keeps a count per stage and cause and the leader so far. Lines that do not
// parse as a dial failure are skipped and affect neither the leader nor all_timed_out.
std::optional<CoreDialFailure> coreDialFailure(std::chrono::system_clock::time_point start) {
  std::optional<std::vector<eventlog::Event>> events = ProxyEvents(start);
  if (!events) return std::nullopt;
  struct Kind {
    int count = 0;
    std::set<std::string> hops;
    bool by_address = false;
  };
  // The hop is not part of the key, so the same failure at two hops adds up to one kind instead of
  // splitting its count.
  std::map<std::pair<std::string, std::string>, Kind> kinds;
  std::optional<std::pair<std::string, std::string>> leading;
  bool all_timed_out = true;
  for (const eventlog::Event& e : *events) {
    std::optional<DialFailure> f = proxy::ParseDialFailure(e.message);
    if (!f) continue;
    // Judged over all parsed events, not just the leading kind: two time-outs and one refusal give
    // false although the time-outs lead.
    if (f->cause != "timeout") all_timed_out = false;
    std::pair<std::string, std::string> key{f->stage, f->cause};
    Kind& k = kinds[key];
    ++k.count;
    k.hops.insert(f->hop);
    if (!f->domain_server) k.by_address = true;
    // The strict comparison settles ties. For timeout, refused, refused, timeout the leader is
    // timeout at 1, then refused at 2; the last timeout also reaches 2 but does not exceed it, so
    // refused stays.
    if (!leading || k.count > kinds[*leading].count) leading = key;
  }
  if (!leading) return std::nullopt;
  const Kind& k = kinds[*leading];
  CoreDialFailure out;
  out.failure.stage = leading->first;
  out.failure.cause = leading->second;
  // One event with a plain address is enough to make this false, which keeps the advice about the
  // node's domain out of a mixed case.
  out.failure.domain_server = !k.by_address;
  // A hop is named only if all events of the kind agree on it; otherwise it is left unset.
  if (k.hops.size() == 1) out.failure.hop = *k.hops.begin();
  out.all_timed_out = all_timed_out;
  return out;
}

// The stage picks title and marker, the cause picks reason and advice. The last branch on each
// level takes whatever is not listed, so an unknown stage is worded as a handshake failure, and a
// new cause needs its own branch to avoid the general text.
base::Error dialFailureError(const DialFailure& failure, const std::vector<std::string>& failures,
                             std::string_view closing_advice, bool all_timed_out) {
  const std::string node(NodeLabel(failure.hop));
  const std::string& cause = failure.cause;
  std::string title;
  std::string reason;
  std::string advice;
  base::Error marker;
  if (failure.stage == "bind") {
    title = "经本机网卡连接代理节点";
    marker = ErrProxyCouldNotLeave();
    std::string first;
    if (cause == "interface-missing") {
      reason = "代理核心绑定的本机网卡已不存在，连接没有离开本机";
      first =
          "常见于网卡被禁用或拔出、拨号或热点断开。Tolv "
          "发现网卡变化后会自动重新绑定，请确认本机网络已连接后重新检测。";
    } else if (cause == "address-unavailable") {
      reason = "系统拒绝从代理核心绑定的本机网卡发出连接（地址不可用），连接没有离开本机";
      first =
          "常见于该网卡没有可用的 IPv4 "
          "地址，或本机的其他代理软件、虚拟网卡、网络过滤驱动接管了它。请确认该网卡能正常上网，暂时"
          "关闭其他代理软件的 TUN 模式后重新检测。";
    } else {
      reason = "系统拒绝代理核心经本机网卡发出连接，连接没有离开本机";
      first = "请检查安全软件或防火墙是否拦截了 Tolv 的代理核心，然后重新检测。";
    }
    // Shared by the three bind causes, because a connection that did not leave the machine says
    // nothing about the node.
    advice = first + "这不是节点、TLS 或加密 DNS 的问题，更换节点或 DNS 端点不会有帮助；";
  } else if (failure.stage == "connect") {
    title = "连接代理节点";
    marker = ErrProxyConnectFailed();
    if (cause == "refused") {
      reason = node + "拒绝了连接，它的端口没有开放";
      advice = "请核对该节点的服务器地址和端口；节点可能已下线或更换端口，可更新订阅或切换节点。";
    } else if (cause == "unreachable") {
      reason = "本机网络没有到" + node + "的路由";
      advice =
          "请确认本机网络已连接；若该节点位于内网或 Tailscale "
          "等虚拟网络中，请确认对应网络已接通。";
    } else if (cause == "reset") {
      reason = "到" + node + "的连接被重置";
      advice = "连接被对方或途中的网络设备中断，请稍后重试或切换节点。";
    } else {
      // Also reached by a cause not listed above, which is then described as a time-out.
      reason = "连接" + node + "超时，它的端口没有应答";
      advice =
          "本机到该节点的网络不通，或节点已下线；请检查本机网络以及该节点的地址和端口，或切换节点"
          "。";
    }
    // Applies only when the node was given by domain name. A refusal or a reset means that
    // something answered, so only unreachable and timeout cast doubt on the resolved address. The
    // DNS advice goes in front of the general one, which is kept.
    if (failure.domain_server && (cause == "unreachable" || cause == "timeout")) {
      reason += "；节点域名已解析成功，但解析到的地址经本机网卡不可达";
      advice =
          "节点 DNS "
          "可能返回了本机无法连通的地址，常见于服务商的网关域名需由指定 DNS "
          "解析；可在“设置 → 网络与代理 → 加密 DNS → 节点域名解析”中改用能返回可达地址的 "
          "DoH（订阅自带节点 DNS 时以订阅为准），或向服务商确认网关地址。" +
          advice;
    }
  } else if (failure.stage == "resolve") {
    title = "解析代理节点地址";
    marker = ErrProxyNodeAddressNotResolved();
    if (cause == "not-found") {
      reason = node + "的域名没有解析到地址";
      advice =
          "请核对该节点的服务器域名是否仍然有效，订阅可能已更换地址，可先更新订阅；若该域名只能由服"
          "务"
          "商指定的 DNS 解析，请为该订阅填写节点 DNS。";
    } else {
      // Every resolve cause other than not-found is worded as DNS servers that gave no answer.
      reason = "用于解析" + node + "域名的 DNS 均没有应答";
      advice =
          "请确认本机网络已连接并能访问这些 DNS；Tolv 不会改用系统 DNS。若服务商指定了节点 "
          "DNS，请核对其地址。";
    }
  } else if (cause == "reality") {
    title = "代理节点 REALITY 认证";
    // Joined so that base::Is finds both markers: callers that test for any refused handshake
    // still match, and others can single out REALITY.
    marker = base::Join({ErrProxyNodeHandshakeRefused(), ErrProxyREALITYAuthFailed()});
    reason = "代理核心与" + node +
             "握手时 REALITY 认证未通过（核心日志：REALITY authentication "
             "failed），隧道未建立，检测请求没有到达目标网站";
    advice = "常见原因是" + node +
             "的 public-key、short-id 或 servername 与服务端不一致，或代理核心版本与服务端不兼容；";
    // Only the final exit of a chain has a proxy in front of it whose SNI sniffing could divert
    // the handshake.
    if (failure.hop == "exit") {
      advice +=
          "若前置代理开启了服务端 SNI 嗅探，REALITY 伪装域名可能被转发到真实网站，也可改用指向自身"
          "域名的 TLS 协议（如 VLESS+WS+TLS / Trojan）作最终出口，或更换不嗅探 SNI 的前置代理；";
    }
    advice += std::string(kNoTLSHelp);
    advice += "请核对该节点的 REALITY 参数后重新导入并应用，或切换代理节点；";
  } else {
    title = "与代理节点握手";
    marker = ErrProxyNodeHandshakeRefused();
    if (cause == "ech") {
      reason =
          node + "的 ECH（加密 Client Hello）配置不可用或被服务端拒绝，TLS 握手未完成，隧道未建立";
      advice =
          "常见于节点 ech-opts.config 中没有有效配置（例如 public_name "
          "为空）或配置已过期；" +
          std::string(kNoTLSHelp) +
          "请向服务商获取有效的 ECH 配置后重新导入并应用，或在节点 YAML 中关闭 "
          "ech-opts，也可切换节点；";
    } else if (cause == "closed") {
      reason = node + "在握手完成前关闭了连接，隧道未建立";
      advice =
          "常见于该节点的协议、传输方式（如 ws 或 gRPC 的路径）、密码或 UUID "
          "与服务端不一致，或经中转节点到不了它；请核对节点配置后重新导入并应用，或切换节点；";
    } else if (cause == "not-tls") {
      reason = node + "的端口没有按 TLS 应答，隧道未建立";
      advice = "该节点的端口、协议或 tls 设置与服务端不一致；" + std::string(kNoTLSHelp) +
               "请核对节点配置后重新导入并应用，或切换节点；";
    } else if (cause == "timeout") {
      reason = "已向" + node + "发出握手，但没有等到应答，隧道未建立";
      advice =
          "Hysteria2、TUIC 等基于 UDP 的节点，请确认本机网络和该节点端口放行 UDP；未设置 "
          "client-fingerprint 的 TLS 或 gRPC 节点，可在节点 YAML 中添加 client-fingerprint: safari "
          "或 firefox 后重新导入并应用；也可切换节点。";
    } else if (cause == "rejected") {
      reason = node + "拒绝了认证，隧道未建立";
      advice =
          "该节点的密码、UUID "
          "或用户名与服务端不一致，或订阅已到期；请更新订阅或核对后重新导入并应用，或切换节点；";
    } else if (cause == "certificate") {
      reason = node + "的证书没有通过验证，隧道未建立";
      advice =
          "常见于该节点的 servername 与证书不符、使用自签证书但未设置 skip-cert-verify，或 REALITY "
          "节点的 public-key 与服务端不一致；" +
          std::string(kNoTLSHelp) + "请核对节点配置后重新导入并应用，或切换节点；";
    } else {
      reason = "与" + node + "的 TLS 握手失败，隧道未建立";
      advice = "请核对该节点的 servername、alpn、client-fingerprint 等 TLS 设置；" +
               std::string(kNoTLSHelp) + "也可切换节点；";
    }
  }
  // Appended without a separator, so every advice above has to end with its own punctuation.
  advice += closing_advice;
  if (!failures.empty()) reason += "；" + Joined(failures);
  base::Error cause_chain = marker;
  // The deadline error joins the marker, so callers that test for a time-out and callers that test
  // for the stage both recognise the failure.
  if (all_timed_out) {
    cause_chain = base::Join({marker, ErrNodeDialAndAllTimedOut(), base::ErrDeadlineExceeded()});
  }
  // Built from the raw stage and cause, for example "node.connect.timeout"; an unlisted cause
  // therefore still shows in the code although its text is the general one.
  const std::string code = "node." + failure.stage + "." + failure.cause;
  return usererror::Coded(title, reason, advice, code, cause_chain);
}

// An empty error counts as not interrupted. The rest is looked up in the whole chain, so wrapping
// the error does not hide it.
bool connectionInterrupted(const base::Error& err) {
  if (!err) return false;
  return base::Is(err, base::ErrEOF()) || base::Is(err, base::ErrUnexpectedEOF()) ||
         base::IsErrno(err, {ECONNRESET, ECONNABORTED});
}

bool InterfaceDialRefusedLine(std::string_view message) {
  return proxy::InterfaceDialRefused(message);
}

// Stops at the first match. False can also mean that the log could not be read, so it does not
// prove that the interface accepted the dial.
bool coreInterfaceDialRefused(std::chrono::system_clock::time_point start) {
  std::optional<std::vector<eventlog::Event>> events = ProxyEvents(start);
  if (!events) return false;
  for (const eventlog::Event& e : *events) {
    if (InterfaceDialRefusedLine(e.message)) return true;
  }
  return false;
}

base::Error interfaceDialRefusedError(const std::vector<std::string>& failures) {
  std::string reason =
      "代理核心经本机网卡连接代理节点时被 Windows 拒绝（核心日志：connectex: The requested address "
      "is not valid in its context，Winsock 错误 10049）；本次检测的 TLS 连接也在收到响应前中断";
  if (!failures.empty()) reason += "；" + Joined(failures);
  // The code equals the one dialFailureError builds for stage bind and cause address-unavailable,
  // but the marker differs: ErrProxyCoreDialRefused here, ErrProxyCouldNotLeave there. Callers
  // that test by marker have to know both.
  return usererror::Coded(
      "本机网卡连接代理节点", reason,
      "常见原因是代理核心绑定的本机网卡在当前网络下无法发起连接，也可能是节点域名被解析为无效地址（"
      "如 0.0.0.0）。如果拨号失败来自所选节点，更换加密 DNS 端点、开启“TLS ClientHello "
      "分段传输兼容模式”或修改 client-fingerprint "
      "都不会有帮助。可在“诊断”中重启 Tolv "
      "核心，或重新连接当前网络、改用有线网络后重试；仍失败时请导出诊断包反馈；外网保持关闭。",
      "node.bind.address-unavailable", ErrProxyCoreDialRefused());
}

}  // namespace tolv::network::egress
