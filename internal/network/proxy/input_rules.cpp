#include "internal/network/proxy/input_rules.h"

#include <algorithm>
#include <array>

#include "internal/foundation/base/text.h"
#include "internal/foundation/netip/netip.h"
#include "internal/foundation/url/url.h"

namespace tolv::network::proxy {

namespace {

// The rules' texts.
constexpr std::string_view kConfirmOnly = "确认更新时仅需提供来源 id 和首次更新的作业 confirm_refresh";
constexpr std::string_view kRouteNoNodeID =
    "proxy.route 只接受 node_ids 或 hops：按入口到最终出口的顺序填写节点 ID 或中转组";
constexpr std::string_view kRouteOneForm = "node_ids 与 hops 只能填写一个";
constexpr std::string_view kRouteNeedsExit = "请至少选择一个最终出口";
constexpr std::string_view kRouteFixedExit = "最终出口必须为单个固定节点，不能使用自动切换组";
constexpr std::string_view kRouteBadHop = "代理链配置无效，请重新配置代理";
constexpr std::string_view kRelayStrategy = "自动切换中转策略无效，请选择故障转移或最低延迟";
constexpr std::string_view kRelayMembers = "自动切换中转组需要指定来源或自选节点列表";
constexpr std::string_view kImportNoID =
    "proxy.import 不按 id 导入：GET /api/proxy/local-configs 列出的配置只能在本机 Tolv 窗口中导入；"
    "请在 content 中提供整份配置，或在 url 中提供订阅链接";
constexpr std::string_view kImportName = "请填写 1–100 字节的来源名称";
constexpr std::string_view kInterval = "更新间隔应为 0–168 小时，0 表示手动更新";
constexpr std::string_view kImportMaterial =
    "缺少 content 或 url：content 填写整份 Clash/Mihomo 配置或节点分享链接文本，url 填写 HTTPS "
    "订阅链接";
constexpr std::string_view kImportURL = "订阅需要完整的 HTTPS 网址，不支持地址内用户名和密码";
constexpr std::string_view kContentSize = "配置为空或超过 8 MiB";
constexpr std::string_view kSelectOnlyNode =
    "proxy.select 只接受 node_id；多跳代理链请使用 proxy.route 的 node_ids 或 hops";
constexpr std::string_view kNeedNodeID = "缺少 node_id：请填写 proxy.status 返回的节点 ID";
constexpr std::string_view kNeedSourceID = "缺少 id：请填写 proxy.status 返回的来源 id";
constexpr std::string_view kEditFields = "名称或更新间隔无效";
constexpr std::string_view kEditURL = "订阅需要完整的 HTTPS 网址";
constexpr std::string_view kServer = "服务器地址无效，请填写 IP 地址或域名";
constexpr std::string_view kServerPort = "节点端口应为 1–65535";
constexpr std::string_view kNeedLocalID =
    "缺少 id：请填写 GET /api/proxy/local-configs 返回的配置 id";
constexpr std::string_view kPort = "代理端口应为 1024–65535";

constexpr std::array<std::string_view, 10> kActions = {
    "import", "import-local", "refresh", "edit", "edit-node",
    "delete", "select",       "restart", "stop", "route"};
constexpr std::array<std::string_view, 7> kReapplying = {
    "import", "import-local", "refresh", "edit-node", "select", "restart", "route"};

base::Error Refuse(std::string_view text) { return base::Error::New(std::string(text)); }

bool IsOneOf(std::string_view action, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), action) != set.end();
}

// Labels of letters, digits and inner hyphens, 1 to 63 each, joined by dots.
bool HostName(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

bool ValidServerAddress(std::string_view server) {
  std::string_view s = base::Trim(base::TrimSpace(server), "[]");
  if (s.size() > 253) return false;
  return netip::ParseIP(s, false).has_value() || HostName(s);
}

namespace {

// A hop carries a relay when any of the relay's fields is set.
bool HasRelay(const InputHop& hop) {
  return !hop.relay.strategy.empty() || !hop.relay.source_id.empty() ||
         !hop.relay.node_ids.empty();
}

base::Error CheckHop(const InputHop& hop) {
  const bool has_relay = HasRelay(hop);
  if (hop.node_id.empty() == !has_relay) return Refuse(kRouteBadHop);
  if (!has_relay) return {};
  if (hop.relay.strategy != "fallback" && hop.relay.strategy != "url-test")
    return Refuse(kRelayStrategy);
  const bool by_source = !base::TrimSpace(hop.relay.source_id).empty();
  const bool by_list = !hop.relay.node_ids.empty();
  if (by_source == by_list) return Refuse(kRelayMembers);
  return {};
}

}  // namespace

bool KnownProxyAction(std::string_view action) {
  return std::find(kActions.begin(), kActions.end(), action) != kActions.end();
}

bool ReapplyingProxyAction(std::string_view action) {
  return std::find(kReapplying.begin(), kReapplying.end(), action) != kReapplying.end();
}

bool SubscriptionURL(std::string_view text) {
  base::Result<url::URL> u = url::Parse(text);
  if (!u) return false;
  return u->scheme == "https" && !u->host.empty() && !u->has_user && u->fragment.empty() &&
         text.find('#') == std::string_view::npos;
}

base::Error CheckProxyInput(std::string_view action, const Input& in) {
  // 1
  if (!in.confirm_refresh.empty() &&
      (action != "refresh" || !in.content.empty() || !in.url.empty() || in.host_download))
    return Refuse(kConfirmOnly);
  if (action == "route") {
    if (!in.node_id.empty()) return Refuse(kRouteNoNodeID);                      // 2
    if (!in.node_ids.empty() && !in.hops.empty()) return Refuse(kRouteOneForm);  // 3
    if (in.node_ids.empty() && in.hops.empty()) return Refuse(kRouteNeedsExit);  // 4
    if (!in.hops.empty()) {
      const InputHop& last = in.hops.back();
      if (HasRelay(last))
        return Refuse(kRouteFixedExit);  // 5
      for (const InputHop& hop : in.hops) {  // 6-8, hop by hop
        if (base::Error e = CheckHop(hop)) return e;
      }
    }
  }
  if (action == "import") {
    if (!in.id.empty()) return Refuse(kImportNoID);  // 9
    const std::string_view name = base::TrimSpace(in.name);
    if (name.empty() || name.size() > 100) return Refuse(kImportName);              // 10
    if (in.interval_hours < 0 || in.interval_hours > 168) return Refuse(kInterval);  // 11
    if (in.url.empty() && base::TrimSpace(in.content).empty()) return Refuse(kImportMaterial);  // 12
    if (!in.url.empty() && !SubscriptionURL(in.url)) return Refuse(kImportURL);      // 13
    if (in.content.size() > kMaxSourceContent) return Refuse(kContentSize);          // 14
  }
  if (action == "select") {
    if (!in.node_ids.empty() || !in.hops.empty()) return Refuse(kSelectOnlyNode);  // 15
    if (in.node_id.empty()) return Refuse(kNeedNodeID);                            // 16
  }
  if (IsOneOf(action, {"edit", "delete", "refresh", "edit-node"})) {
    if (in.id.empty()) return Refuse(kNeedSourceID);                         // 17
    if (in.content.size() > kMaxSourceContent) return Refuse(kContentSize);  // 18
  }
  if (action == "edit") {
    if (base::TrimSpace(in.name).empty() || in.name.size() > 100 || in.interval_hours < 0 ||
        in.interval_hours > 168)
      return Refuse(kEditFields);                                     // 19
    if (!in.url.empty() && !SubscriptionURL(in.url)) return Refuse(kEditURL);  // 20
  }
  if (action == "edit-node") {
    if (in.node_id.empty()) return Refuse(kNeedNodeID);                          // 21
    if (!ValidServerAddress(in.server)) return Refuse(kServer);                       // 22
    if (in.server_port < 1 || in.server_port > 65535) return Refuse(kServerPort);  // 23
  }
  if (action == "import-local" && in.id.empty()) return Refuse(kNeedLocalID);  // 24
  if (IsOneOf(action, {"select", "restart", "route"}) && in.port != 0 &&
      (in.port < 1024 || in.port > 65535))
    return Refuse(kPort);  // 25
  return {};
}

}  // namespace tolv::network::proxy
