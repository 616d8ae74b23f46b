#include "internal/eventlog/redact.h"

#include <gtest/gtest.h>

#include "internal/eventlog/redact_cases.h"

#include <string>

namespace tolv::eventlog {
namespace {

using testing::Case;

class RedactTable : public ::testing::TestWithParam<Case> {};

TEST_P(RedactTable, Masks) {
  const Case& c = GetParam();
  EXPECT_EQ(Redact(c.in), c.want) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rules, RedactTable, ::testing::ValuesIn(testing::kRedactCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string n;
                           for (char c : std::string(info.param.name)) {
                             n += (std::isalnum(static_cast<unsigned char>(c)) != 0) ? c : '_';
                           }
                           return n;
                         });

TEST(RedactWithPublicNames, KeepsTheCallersNames) {
  const std::set<std::string, std::less<>> names = {"vm.start", "svc.local:80", "host.example"};
  struct {
    std::string in, want;
  } cases[] = {
      {"op vm.start failed", "op vm.start failed"},
      {"op vm.stop failed", "op [host] failed"},
      {"svc.local:80 down", "svc.local:80 down"},
      {"svc.local:81 down", "[host] down"},
      {"ended at host.example.", "ended at host.example."},
      {"call vm.start", "call vm.start"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactWithPublicNames(c.in, names), c.want) << c.in;
  EXPECT_EQ(Redact("op vm.start failed"), "op [host] failed");
}

TEST(Redact, LongTextIsHandledInOnePass) {
  std::string in;
  std::string want;
  for (int i = 0; i < 2000; ++i) {
    in += "GET https://example.com/x from 10.1.2.3 at /home/u/f\n";
    want += "GET [url] from [ip] at [home path]\n";
  }
  EXPECT_EQ(Redact(in), want);
}

TEST(Redact, IsStableOnItsOwnOutput) {
  const std::string once =
      Redact("Authorization: x\npassword=1 https://a.b/c 10.0.0.1:22 bob@example.com /tmp/x y");
  EXPECT_EQ(Redact(once), once);
}

}  // namespace
}  // namespace tolv::eventlog
