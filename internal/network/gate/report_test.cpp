#include "internal/network/gate/report.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/foundation/base/text.h"

namespace tolv::network::gate {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const Clock::time_point kCreated = base::FromUnixNanos(1797493474500000000);

// A report whose every check passed, made at kCreated.
SafetyReport Passing(bool managed_host = false) {
  SafetyReport r = NewSafetyReport("0123456789abcdef0123456789abcdef", "run-1", "check-1", "fp",
                                   kCreated, managed_host);
  for (SafetyCheck& c : r.checks) {
    c.state = "passed";
    c.evidence = "已确认";
    c.remedy.clear();
    c.checked_at = ReportTime(kCreated);
  }
  return r;
}

std::string Refusal(const SafetyReport& r, Clock::time_point now = kCreated + 10s,
                    std::string_view run = "run-1", std::string_view fp = "fp") {
  base::Error e = r.Authorizes(run, fp, now);
  return e ? e.message() : "";
}

SafetyCheck* Find(SafetyReport& r, std::string_view id) {
  for (SafetyCheck& c : r.checks)
    if (c.id == id) return &c;
  return nullptr;
}

TEST(SafetyReportTest, StartingValuesAndJSON) {
  SafetyReport r = NewSafetyReport("id", "run", "chk", "fp", kCreated, false);
  ASSERT_EQ(r.checks.size(), 11u);
  EXPECT_EQ(r.policy, "tolv-safety/3");
  EXPECT_EQ(r.checks.front().id, "egress_policy");
  EXPECT_EQ(r.checks.back().id, "exit_consistency");
  for (const SafetyCheck& c : r.checks) {
    EXPECT_EQ(c.state, "unknown");
    EXPECT_TRUE(c.critical);
    EXPECT_EQ(c.evidence, "尚未取得证据");
    EXPECT_EQ(c.remedy, "完成检测后查看结果；未知项目不会自动通过");
    EXPECT_EQ(c.checked_at, r.created_at);
  }
  SafetyReport managed = NewSafetyReport("id", "run", "chk", "fp", kCreated, true);
  ASSERT_EQ(managed.checks.size(), 12u);
  EXPECT_EQ(managed.checks.back().id, "host_isolation");
  EXPECT_EQ(managed.checks.back().title, "宿主机 6 项硬隔离探针");

  SafetyCheck rep = ReputationCheck(kCreated);
  EXPECT_FALSE(rep.critical);
  EXPECT_EQ(*json::Encode(rep),
            R"({"id":"third_party_reputation","title":"第三方 IP 信誉","state":"unknown",)"
            R"("critical":false,"evidence":"未自动获取社区评分。可在 Tolv 浏览器中打开补充检查；)"
            R"(结果不替代底层隔离证据。","checked_at":")" +
                ReportTime(kCreated) + R"("})");
  SafetyCheck lang = LanguageSuggestionCheck(kCreated);
  EXPECT_EQ(lang.remedy, "可在时区与语言设置中关闭自动，并手动选择");
  EXPECT_FALSE(lang.critical);

  // The record's keys in order, and the time read back as the same instant.
  std::string text = *json::Encode(r);
  EXPECT_TRUE(text.starts_with(R"({"policy":"tolv-safety/3","id":"id","run_id":"run",)"
                               R"("check_id":"chk","configuration":"fp","created_at":")"))
      << text;
  EXPECT_EQ(*base::ParseRFC3339(r.created_at), kCreated);
  SafetyReport back;
  ASSERT_FALSE(json::DecodeStrict(text, back));
  EXPECT_EQ(back, r);
}

TEST(SafetyReportTest, CatalogueTitles) {
  const std::vector<CatalogEntry>& cat = Catalogue();
  ASSERT_EQ(cat.size(), 14u);
  int required = 0;
  for (const CatalogEntry& e : cat) required += e.required;
  EXPECT_EQ(required, 11);
  EXPECT_EQ(CatalogueEntry("proxy_transport")->short_title, "代理连接");
  EXPECT_EQ(CatalogueEntry("proxy_transport")->title, "终端检测通道");
  EXPECT_EQ(CatalogueEntry("filesystem_boundary")->short_title, "项目目录共享");
  EXPECT_EQ(CatalogueEntry("exit_consistency")->short_title, "出口 IP 与地区");
  EXPECT_FALSE(CatalogueEntry("nothing"));
}

TEST(SafetyReportTest, Authorizes) {
  const std::string kNotOurs = "检测报告不属于当前环境配置，请重新检测";
  const std::string kExpired = "检测报告已过期，请重新检测";
  struct Case {
    std::string name;
    std::function<void(SafetyReport&)> edit;
    Clock::time_point now;
    std::string run, fp, want;
  } cases[] = {
      {"in order", [](SafetyReport&) {}, kCreated + 10s, "run-1", "fp", ""},
      {"59 s in the future", [](SafetyReport&) {}, kCreated - 59s, "run-1", "fp", ""},
      {"61 s in the future", [](SafetyReport&) {}, kCreated - 61s, "run-1", "fp", kExpired},
      {"23 h 59 min", [](SafetyReport&) {}, kCreated + 23h + 59min, "run-1", "fp", ""},
      {"24 h", [](SafetyReport&) {}, kCreated + 24h, "run-1", "fp", kExpired},
      {"no created_at", [](SafetyReport& r) { r.created_at.clear(); }, kCreated, "run-1", "fp",
       kExpired},
      {"other run", [](SafetyReport& r) { r.run_id = "run-2"; }, kCreated, "run-1", "fp", kNotOurs},
      {"empty check id", [](SafetyReport& r) { r.check_id.clear(); }, kCreated, "run-1", "fp",
       kNotOurs},
      {"empty id", [](SafetyReport& r) { r.id.clear(); }, kCreated, "run-1", "fp", kNotOurs},
      {"old policy", [](SafetyReport& r) { r.policy = "tolv-safety/2"; }, kCreated, "run-1", "fp",
       kNotOurs},
      {"empty run argument", [](SafetyReport& r) { r.run_id.clear(); }, kCreated, "", "fp",
       kNotOurs},
      {"empty fingerprint argument", [](SafetyReport& r) { r.configuration.clear(); }, kCreated,
       "run-1", "", kNotOurs},
      {"other configuration", [](SafetyReport&) {}, kCreated, "run-1", "fp2", kNotOurs},
      {"duplicate", [](SafetyReport& r) { r.checks.push_back(r.checks.front()); }, kCreated,
       "run-1", "fp", "检测报告包含重复项目"},
      {"bad state on a non-critical check",
       [](SafetyReport& r) {
         SafetyCheck c = ReputationCheck(kCreated);
         c.state = "skipped";
         r.checks.push_back(c);
       },
       kCreated, "run-1", "fp", "检测状态无效"},
      {"dns_transport unknown",
       [](SafetyReport& r) {
         SafetyCheck* c = Find(r, "dns_transport");
         c->state = "unknown";
         c->evidence = "DNS 检测通道没有返回响应；";
         c->remedy.clear();
       },
       kCreated, "run-1", "fp",
       "联网检查未通过：DNS 与解析约束未能确认。DNS 检测通道没有返回响应。"
       "打开“检查清单”查看此项结果，重新检测；仍失败时在设置中导出诊断包。外网保持关闭。"},
      {"title equal to id takes the short title",
       [](SafetyReport& r) {
         SafetyCheck* c = Find(r, "proxy_transport");
         c->title = "proxy_transport";
         c->state = "failed";
         c->evidence = "";
         c->remedy = "重新连接。;";
       },
       kCreated, "run-1", "fp",
       "联网检查未通过：代理连接未通过。没有取得检测结果。重新连接。外网保持关闭。"},
      {"unknown id without title",
       [](SafetyReport& r) {
         r.checks.push_back({"extra", "", "failed", true, "x", "", r.created_at});
       },
       kCreated, "run-1", "fp", "联网检查未通过：必需检测项目未通过。x。打开“检查清单”查看此项结果，重新检测；仍失败时在设置中导出诊断包。外网保持关闭。"},
      {"ipv6_policy missing",
       [](SafetyReport& r) { std::erase_if(r.checks, [](auto& c) { return c.id == "ipv6_policy"; }); },
       kCreated, "run-1", "fp",
       "联网检查缺少有效证据：IPv6 出站约束的记录缺失、过期或不完整。请重新检测；仍失败时在设置中导出诊断包。外网保持关闭。"},
      {"ipv6_policy empty evidence", [](SafetyReport& r) { Find(r, "ipv6_policy")->evidence.clear(); },
       kCreated, "run-1", "fp",
       "联网检查缺少有效证据：IPv6 出站约束的记录缺失、过期或不完整。请重新检测；仍失败时在设置中导出诊断包。外网保持关闭。"},
      {"ipv6_policy not critical", [](SafetyReport& r) { Find(r, "ipv6_policy")->critical = false; },
       kCreated, "run-1", "fp",
       "联网检查缺少有效证据：IPv6 出站约束的记录缺失、过期或不完整。请重新检测；仍失败时在设置中导出诊断包。外网保持关闭。"},
      {"ipv6_policy checked before the report",
       [](SafetyReport& r) { Find(r, "ipv6_policy")->checked_at = ReportTime(kCreated - 1s); },
       kCreated, "run-1", "fp",
       "联网检查缺少有效证据：IPv6 出站约束的记录缺失、过期或不完整。请重新检测；仍失败时在设置中导出诊断包。外网保持关闭。"},
      {"short title even with the report's own title",
       [](SafetyReport& r) {
         std::erase_if(r.checks, [](auto& c) { return c.id == "filesystem_boundary"; });
       },
       kCreated, "run-1", "fp",
       "联网检查缺少有效证据：项目目录共享的记录缺失、过期或不完整。请重新检测；仍失败时在设置中导出诊断包。外网保持关闭。"},
      {"non-critical 13 and 14 never block",
       [](SafetyReport& r) {
         r.checks.push_back(ReputationCheck(kCreated));
         r.checks.push_back(LanguageSuggestionCheck(kCreated));
       },
       kCreated + 10s, "run-1", "fp", ""},
  };
  for (Case& c : cases) {
    SafetyReport r = Passing();
    c.edit(r);
    EXPECT_EQ(Refusal(r, c.now, c.run, c.fp), c.want) << c.name;
  }
}

TEST(SafetyReportTest, ManagedHostIsolationBlocks) {
  SafetyReport r = Passing(true);
  EXPECT_EQ(Refusal(r), "");
  SafetyCheck* iso = Find(r, "host_isolation");
  ASSERT_TRUE(iso);
  iso->state = "failed";
  iso->evidence = "探针失败。";
  EXPECT_EQ(Refusal(r),
            "联网检查未通过：宿主机 6 项硬隔离探针未通过。探针失败。"
            "打开“检查清单”查看此项结果，重新检测；仍失败时在设置中导出诊断包。外网保持关闭。");
}

TEST(SafetyReportTest, TimesAreInstantsWhateverTheZone) {
  SafetyReport r = Passing();
  // The same instant written in another offset authorises alike.
  r.created_at = "2026-12-17T15:44:34.5+08:00";
  EXPECT_EQ(Refusal(r, kCreated + 10s), "");
  // A check dated in the future beyond a minute is not valid evidence.
  Find(r, "udp_policy")->checked_at = ReportTime(kCreated + 10s + 61s);
  EXPECT_EQ(Refusal(r, kCreated + 10s),
            "联网检查缺少有效证据：UDP 出站约束的记录缺失、过期或不完整。请重新检测；仍失败时在设置中导出诊断包。外网保持关闭。");
}

TEST(SafetyReportTest, EvidenceIsRedacted) {
  SafetyReport r = Passing();
  SafetyCheck* c = Find(r, "egress_policy");
  c->state = "failed";
  c->evidence = "代理 socks5://user:secret@127.0.0.1:1080 拒绝";
  std::string msg = Refusal(r);
  EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
  EXPECT_TRUE(msg.starts_with("联网检查未通过：环境外出站约束未通过。")) << msg;
}

}  // namespace
}  // namespace tolv::network::gate
