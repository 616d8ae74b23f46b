#include "internal/network/proxy/apply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "internal/network/netconfig/netconfig.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/network/proxy/ops.h"
#include "internal/network/proxy/test_util.h"

namespace tolv::network::proxy {
namespace {

std::optional<std::string> Bytes(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A core start that fails rolls both files back to what they were before
// the apply: a file that did not exist is absent again (no store with a
// fresh auth, no config.json appears), and one that did keeps its bytes.
TEST(ApplyRollBackTest, RestoresBytesAndAbsence) {
  struct Case {
    std::string name;
    bool store_before;
    bool config_before;
  } cases[] = {
      {"neither", false, false},
      {"store only", true, false},
      {"config only", false, true},
      {"both", true, true},
  };
  CoreOps saved = Ops();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir dir("tolv-apply");
    test_util::FakeService service(dir.path());
    const std::string store_path = StorePath(dir.path());
    const std::string config_path = service.ConfigPath();
    if (c.store_before) {
      Store s = DefaultStore();
      s.auth = std::string(48, 'b');
      ASSERT_FALSE(Save(s, dir.path()));
    }
    if (c.config_before) std::ofstream(config_path) << "{\"keep\": \"these bytes\"}\n";
    const std::optional<std::string> store_bytes = Bytes(store_path);
    const std::optional<std::string> config_bytes = Bytes(config_path);
    ASSERT_EQ(store_bytes.has_value(), c.store_before);
    ASSERT_EQ(config_bytes.has_value(), c.config_before);

    int starts = 0;
    Ops().validate = [](const base::Context&, const std::string&, const Store&) {
      return base::Error();
    };
    Ops().stop = [](const std::string&) { return base::Error(); };
    Ops().start = [&](const base::Context&, const std::string&, const Store& s) {
      ++starts;
      // The new store and configuration were written before the start.
      EXPECT_TRUE(Bytes(store_path).has_value());
      EXPECT_TRUE(Bytes(config_path).has_value());
      EXPECT_FALSE(s.revision.empty());
      return base::Error::New("core start failed");
    };
    Store next = DefaultStore();
    next.auth = std::string(48, 'a');
    next.auto_port = false;
    next.port = 17999;
    base::Error err =
        ApplyProxy(service, std::nullopt, false, next, netconfig::DefaultConfig());
    EXPECT_EQ(err.message(), "core start failed");
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(Bytes(store_path), store_bytes);
    EXPECT_EQ(Bytes(config_path), config_bytes);
    Ops() = saved;
  }
}

// Before a start the store must be the one the configuration was applied
// from; an out-of-date core (here: no running configuration bound to the
// interface) is applied again, and a refusal starts nothing.
TEST(EnsureAppliedBeforeStartTest, MatchesThenAppliesWhatIsOutOfDate) {
  struct Case {
    std::string name;
    bool selected;
    bool same_revision;
    bool same_url;
    bool interface_found;
    std::string error;  // "" for success
    int starts;
  } cases[] = {
      {"applied, core not bound", true, true, true, true, "", 1},
      {"nothing selected", false, true, true, true, std::string(kStartNotAppliedText), 0},
      {"another revision", true, false, true, true, std::string(kStartNotAppliedText), 0},
      {"another listener", true, true, false, true, std::string(kStartNotAppliedText), 0},
      {"no interface", true, true, true, false, "no uplink", 0},
  };
  CoreOps saved = Ops();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir dir("tolv-ensure");
    test_util::FakeService service(dir.path());
    Store s = test_util::OneNodeStore(c.selected);
    s.port = 17998;
    ASSERT_FALSE(Save(s, dir.path()));
    guest::environment::Config config = netconfig::DefaultConfig();
    config.proxy_url = c.same_url ? Endpoint(s) : "socks5://tolv:x@127.0.0.1:1";
    config.proxy_revision = c.same_revision ? s.revision : Token();

    int starts = 0;
    Ops().physical_interface = [&](const base::Context&) -> base::Result<std::string> {
      if (!c.interface_found) return base::Fail("no uplink");
      return std::string("eth0");
    };
    Ops().validate = [](const base::Context&, const std::string&, const Store&) {
      return base::Error();
    };
    Ops().stop = [](const std::string&) { return base::Error(); };
    Ops().start = [&](const base::Context&, const std::string&, const Store& next) {
      ++starts;
      EXPECT_EQ(next.selected, s.sources[0].nodes[0].id);
      return base::Error();
    };
    base::Error err =
        EnsureAppliedBeforeStart(service, base::Context::Background(), dir.path(), config);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(starts, c.starts);
    Ops() = saved;
  }
}

}  // namespace
}  // namespace tolv::network::proxy
