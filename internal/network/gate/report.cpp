#include "internal/network/gate/report.h"

#include <set>

#include "internal/foundation/base/text.h"
#include "internal/foundation/eventlog/redact.h"

namespace tolv::network::gate {

namespace {

constexpr std::string_view kNotOurs = "检测报告不属于当前环境配置，请重新检测";
constexpr std::string_view kExpired = "检测报告已过期，请重新检测";

// The text through the event log's redaction, without trailing "。", "；"
// and ";".
std::string Tidy(std::string_view text) {
  std::string s = eventlog::RedactWithPublicNames(text, {});
  while (true) {
    if (s.ends_with("。"))
      s.resize(s.size() - std::string_view("。").size());
    else if (s.ends_with("；"))
      s.resize(s.size() - std::string_view("；").size());
    else if (s.ends_with(";"))
      s.pop_back();
    else
      break;
  }
  return s;
}

std::optional<std::chrono::system_clock::time_point> Instant(std::string_view text) {
  if (text.empty()) return std::nullopt;
  base::Result<std::chrono::system_clock::time_point> t = base::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

const std::vector<CatalogEntry>& Catalogue() {
  static const std::vector<CatalogEntry> catalogue = {
      {"egress_policy", "环境外出站约束", "环境外出站约束", true},
      {"proxy_transport", "终端检测通道", "代理连接", true},
      {"dns_transport", "DNS 与解析约束", "DNS 解析", true},
      {"guest_settings", "系统时区与语言", "系统时区与语言", true},
      {"browser_settings", "浏览器时区与语言", "浏览器时区与语言", true},
      {"filesystem_boundary", "共享文件与宿主私有目录", "项目目录共享", true},
      {"management_boundary", "宿主管理接口", "宿主管理接口隔离", true},
      {"fail_closed", "代理故障关闭", "代理故障断网", true},
      {"udp_policy", "UDP 出站约束", "UDP 出站约束", true},
      {"ipv6_policy", "IPv6 出站约束", "IPv6 出站约束", true},
      {"exit_consistency", "出口符合已保存规则", "出口 IP 与地区", true},
      {"host_isolation", "宿主机 6 项硬隔离探针", "", false},
      {"third_party_reputation", "第三方 IP 信誉", "", false},
      {"language_suggestion", "地区语言建议", "", false},
  };
  return catalogue;
}

std::optional<CatalogEntry> CatalogueEntry(std::string_view id) {
  for (const CatalogEntry& e : Catalogue())
    if (e.id == id) return e;
  return std::nullopt;
}

std::string ReportTime(std::chrono::system_clock::time_point t) {
  return base::FormatRFC3339NanoLocal(t);
}

SafetyReport NewSafetyReport(std::string id, std::string run_id, std::string check_id,
                             std::string configuration, std::chrono::system_clock::time_point created,
                             bool managed_host) {
  SafetyReport r;
  r.policy = std::string(kSafetyPolicy);
  r.id = std::move(id);
  r.run_id = std::move(run_id);
  r.check_id = std::move(check_id);
  r.configuration = std::move(configuration);
  r.created_at = ReportTime(created);
  for (const CatalogEntry& e : Catalogue()) {
    if (!e.required && !(managed_host && e.id == "host_isolation")) continue;
    r.checks.push_back({std::string(e.id), std::string(e.title), "unknown", true, "尚未取得证据",
                        "完成检测后查看结果；未知项目不会自动通过", r.created_at});
  }
  return r;
}

SafetyCheck ReputationCheck(std::chrono::system_clock::time_point now) {
  return {"third_party_reputation", "第三方 IP 信誉", "unknown", false,
          "未自动获取社区评分。可在 Tolv 浏览器中打开补充检查；结果不替代底层隔离证据。", "",
          ReportTime(now)};
}

SafetyCheck LanguageSuggestionCheck(std::chrono::system_clock::time_point now) {
  return {"language_suggestion", "地区语言建议", "unknown", false,
          "当前地区没有可用的自动语言建议，已保留配置中的语言。",
          "可在时区与语言设置中关闭自动，并手动选择", ReportTime(now)};
}

base::Error SafetyReport::Authorizes(std::string_view want_run, std::string_view want_config,
                                     std::chrono::system_clock::time_point now) const {
  using namespace std::chrono_literals;
  if (policy != kSafetyPolicy || id.empty() || check_id.empty() || want_run.empty() ||
      want_config.empty() || run_id != want_run)
    return base::Error::New(std::string(kNotOurs));
  if (configuration != want_config) return base::Error::New(std::string(kNotOurs));
  std::optional<std::chrono::system_clock::time_point> created = Instant(created_at);
  if (!created || *created > now + 60s || !(now < *created + 24h))
    return base::Error::New(std::string(kExpired));

  std::set<std::string_view> seen;
  for (const SafetyCheck& c : checks) {
    if (!seen.insert(c.id).second) return base::Error::New("检测报告包含重复项目");
    if (c.state != "passed" && c.state != "failed" && c.state != "unknown")
      return base::Error::New("检测状态无效");
    if (c.critical && c.state != "passed") {
      std::string name;
      if (!c.title.empty() && c.title != c.id) {
        name = c.title;
      } else if (std::optional<CatalogEntry> e = CatalogueEntry(c.id); e && !e->short_title.empty()) {
        name = std::string(e->short_title);
      } else {
        name = "必需检测项目";
      }
      std::string evidence = Tidy(c.evidence);
      if (evidence.empty()) evidence = "没有取得检测结果";
      std::string remedy = Tidy(c.remedy);
      if (remedy.empty()) remedy = "打开“检查清单”查看此项结果，重新检测；仍失败时在设置中导出诊断包";
      return base::Error::New("联网检查未通过：" + name + (c.state == "unknown" ? "未能确认" : "未通过") +
                              "。" + evidence + "。" + remedy + "。外网保持关闭。");
    }
  }

  for (const CatalogEntry& e : Catalogue()) {
    if (!e.required) continue;
    const SafetyCheck* found = nullptr;
    for (const SafetyCheck& c : checks)
      if (c.id == e.id) found = &c;
    std::optional<std::chrono::system_clock::time_point> at =
        found ? Instant(found->checked_at) : std::nullopt;
    if (!found || !found->critical || found->state != "passed" || found->evidence.empty() || !at ||
        *at < *created || *at > now + 60s)
      return base::Error::New("联网检查缺少有效证据：" + std::string(e.short_title) +
                              "的记录缺失、过期或不完整。请重新检测；仍失败时在设置中导出诊断包。外网保持关闭。");
  }
  return {};
}

}  // namespace tolv::network::gate
