#include "internal/network/accountnet/install.h"

#include <sys/stat.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/serviceapi/test_util.h"
#include "internal/guest/environment/preferences.h"

namespace tolv::network::accountnet {
namespace {

// The zone an account's routed commands get: the node's recorded location
// in the service's configuration directory, only while the automatic time
// zone is on.
TEST(AccountExitTimeZone, NodeLocationUnderThePreference) {
  platform::testing::TempDir dir("tolv-exit-zone");
  const std::string policies = dir.path() + "/proxy/account-policy";
  ASSERT_EQ(::mkdir((dir.path() + "/proxy").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(policies.c_str(), 0700), 0);
  const std::string tokyo = "0123456789abcdef01234567";
  const std::string local = "1123456789abcdef01234567";
  const std::string unknown = "2123456789abcdef01234567";
  const std::string none = "3123456789abcdef01234567";
  platform::testing::WriteFile(policies + "/" + tokyo + ".location.json",
                               R"({"country_code":"JP","timezone":"Asia/Tokyo"})", 0600);
  platform::testing::WriteFile(policies + "/" + local + ".location.json", R"({"timezone":"Local"})",
                               0600);
  platform::testing::WriteFile(policies + "/" + unknown + ".location.json",
                               R"({"timezone":"Mars/Olympus_Mons"})", 0600);
  struct Case {
    std::string node;
    bool automatic;
    std::string zone;
  } cases[] = {
      {tokyo, true, "Asia/Tokyo"}, {tokyo, false, ""}, {local, true, ""},
      {unknown, true, ""},         {none, true, ""},   {"", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node + (c.automatic ? " automatic" : " fixed"));
    serviceapi::testing::LocalService s;
    s.facts.profile = dir.path();
    auto preferences = std::make_shared<guest::environment::Preferences>();
    preferences->auto_timezone = c.automatic;
    ASSERT_FALSE(s.neighbours.Provide<guest::environment::Preferences>(preferences));
    serviceapi::Service view = s.View();
    EXPECT_EQ(AccountExitTimeZone(view, c.node), c.zone);
  }
}

}  // namespace
}  // namespace tolv::network::accountnet
