/*
 * Runs BuildCloudMeta over tables of workspace records and compares the resulting facts. The first
 * test follows the region label through its fallbacks (record, session, default) and its
 * rewriting. The second gives the remaining members good and malformed values and checks that a
 * bad one falls back without disturbing its neighbours.
 */
#include "shell/src/cloud_workspace/quota_meta.h"

#include <gtest/gtest.h>

namespace tolv::shell {
namespace {

using Json = nlohmann::ordered_json;

TEST(QuotaMeta, RegionLabel) {
  struct Case {
    const char* name;
    std::string session_label;
    std::optional<Json> record;
    std::string want;
  };
  // Doubled braces build JSON objects, since a list of pairs that each start with a string becomes
  // an object; the one array case therefore has to call Json::array.
  const Case cases[] = {
      {"record label rewritten", "会话", Json{{"workspace", {{"region_label", "静态家宽东京"}}}},
       "专属工作区东京"},
      {"record label trimmed", "", Json{{"workspace", {{"region_label", "  新加坡 \n"}}}},
       "新加坡"},
      {"bare label", "", Json{{"workspace", {{"region_label", "家宽"}}}}, "专属工作区"},
      {"both forms", "", Json{{"workspace", {{"region_label", "静态家宽/家宽"}}}},
       "专属工作区/专属工作区"},
      {"blank record label", " 家宽香港 ", Json{{"workspace", {{"region_label", "   "}}}},
       "专属工作区香港"},
      {"label of another type", "东京", Json{{"workspace", {{"region_label", 5}}}}, "东京"},
      {"no record", "大阪", std::nullopt, "大阪"},
      {"record not an object", "大阪", Json::array({1}), "大阪"},
      {"workspace not an object", "大阪", Json{{"workspace", "静态家宽东京"}}, "大阪"},
      {"nothing at all", "  ", std::nullopt, "独享专属工作区"},
  };
  for (const auto& c : cases) {
    // Declared outside the condition so that the pointer passed below stays valid during the call;
    // a case without a record passes null.
    std::optional<WorkspaceRecord> record;
    if (c.record) record = WorkspaceRecord{*c.record};
    CloudMeta meta = BuildCloudMeta(c.session_label, record ? &*record : nullptr);
    EXPECT_EQ(meta.isp_region, c.want) << c.name;
    EXPECT_TRUE(meta.managed_cloud);
  }
}

TEST(QuotaMeta, EachMemberOnItsOwn) {
  // No record: the defaults.
  CloudMeta none = BuildCloudMeta("", nullptr);
  // Comparing the dumped text also pins the member order and the number forms, such as 100.0 for a
  // double.
  EXPECT_EQ(
      CloudMetaJson(none).dump(),
      R"({"managed_cloud":true,"isp_region":"独享专属工作区","validity_days":0,"expires_at":"","traffic_used_gib":0.0,"traffic_limit_gib":100.0})");

  struct Case {
    const char* name;
    Json workspace;
    int64_t days;
    std::string expires;
    double used, limit;
  };
  // 18446744073709551615 appears twice on purpose: as days it does not fit int64_t and reads as 0,
  // but as used traffic it is accepted and converted to double.
  const Case cases[] = {
      {"all given",
       {{"remaining_days", 12},
        {"expires_at", " 2027-01-01T00:00:00Z "},
        {"traffic", {{"used_gib", 5}, {"total_quota_gib", 250.5}}}},
       12,
       " 2027-01-01T00:00:00Z ",
       5.0,
       250.5},
      {"negative days kept", {{"remaining_days", -3}}, -3, "", 0, 100},
      {"fractional days", {{"remaining_days", 12.0}}, 0, "", 0, 100},
      {"days as text", {{"remaining_days", "12"}}, 0, "", 0, 100},
      {"days beyond 64 bits", {{"remaining_days", 18446744073709551615u}}, 0, "", 0, 100},
      {"expiry not a text", {{"expires_at", 1797537600}}, 0, "", 0, 100},
      {"limit missing", {{"traffic", {{"used_gib", 1.25}}}}, 0, "", 1.25, 100},
      {"traffic values of other types",
       {{"traffic", {{"used_gib", "5"}, {"total_quota_gib", nullptr}}}},
       0,
       "",
       0,
       100},
      {"traffic not an object", {{"remaining_days", 7}, {"traffic", 5}}, 7, "", 0, 100},
      {"unsigned used",
       {{"traffic", {{"used_gib", 18446744073709551615u}}}},
       0,
       "",
       18446744073709551615.0,
       100},
  };
  for (const auto& c : cases) {
    WorkspaceRecord record{Json{{"workspace", c.workspace}}};
    CloudMeta meta = BuildCloudMeta("", &record);
    EXPECT_EQ(meta.validity_days, c.days) << c.name;
    EXPECT_EQ(meta.expires_at, c.expires) << c.name;
    // Exact comparison works because 5, 1.25 and 250.5 have exact binary forms, and the huge value
    // rounds to the same double on both sides.
    EXPECT_EQ(meta.traffic_used_gib, c.used) << c.name;
    EXPECT_EQ(meta.traffic_limit_gib, c.limit) << c.name;
  }
}

}  // namespace
}  // namespace tolv::shell
