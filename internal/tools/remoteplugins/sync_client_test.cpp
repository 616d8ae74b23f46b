#include "internal/tools/remoteplugins/sync_client.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/foundation/base/text.h"
#include "internal/tools/remoteplugins/test_util.h"

namespace tolv::tools::remoteplugins {
namespace {

using namespace testing;

constexpr SyncPauses kQuick{std::chrono::milliseconds(60), std::chrono::milliseconds(40)};
const std::map<std::string, bool> kSyncing = {{"remote_plugins", true}};

std::vector<std::string> Names(const std::vector<ClientPluginSyncItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.name);
  return out;
}

class SyncClientTest : public ::testing::Test {
 protected:
  std::string Plugins() const { return temp_.Path("plugins"); }
  std::unique_ptr<ClientPluginSyncRunner> Runner(std::map<std::string, bool> caps = kSyncing) {
    session_ = SessionTo(remote_.Origin(), std::move(caps));
    return std::make_unique<ClientPluginSyncRunner>(session_, Plugins(), kQuick);
  }
  // Waits for a pass that ended in one of the final states after `after`
  // lists of the remote.
  ClientPluginSyncStatus Settled(ClientPluginSyncRunner& r, int after) {
    EXPECT_TRUE(WaitFor([&] {
      const std::string st = r.Snapshot().state;
      return remote_.lists() > after && st != "syncing" && st != "idle";
    })) << r.Snapshot().state;
    return r.Snapshot();
  }

  platform::testing::TempDir temp_{"tolv-sync-client"};
  StandInRemote remote_;
  std::shared_ptr<hosts::remote::Session> session_;
};

TEST_F(SyncClientTest, WithoutTheCapabilityNothingIsAskedAndNothingWaits) {
  WritePlugin(Plugins(), "echo-kit", "1.0.0");
  auto r = Runner({{"remote_plugins", false}});
  EXPECT_TRUE(r->Done().notified());
  EXPECT_EQ(r->Snapshot().state, "unsupported");
  r->Trigger();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(remote_.lists(), 0);
  EXPECT_EQ(json::Encode(r->Snapshot()).value(), R"({"state":"unsupported","synced":[],"skipped":[],"failed":[]})");
}

TEST_F(SyncClientTest, APassUploadsWhatDiffersAndASecondRunListsNothingNew) {
  WritePlugin(Plugins(), "echo-kit", "1.0.0");
  WritePlugin(Plugins(), "mac-only", "1.0.0", "host", R"(,"platforms":["darwin"])");
  WritePlugin(Plugins(), "older", "1.0.0");
  WritePlugin(Plugins(), "odd-version", "x.y");
  WritePlugin(Plugins(), "named-else", "1.0.0");
  WriteTestFile(Plugins() + "/named-else/plugin.json", R"({"name":"other"})");
  WriteTestFile(Plugins() + "/.hidden/plugin.json", "{}");
  WriteTestFile(Plugins() + "/loose-file", "x");
  remote_.Edit([](StandInRemote::Script& s) {
    s.list.plugins.push_back({"older", "2.0.0", "host", std::string(64, 'a'), true});
    s.list.plugins.push_back({"odd-version", "1.0.0", "host", std::string(64, 'b'), true});
  });
  auto r = Runner();
  ClientPluginSyncStatus st = Settled(*r, 0);
  EXPECT_EQ(st.state, "done");
  EXPECT_EQ(st.error, "");
  EXPECT_EQ(Names(st.synced), (std::vector<std::string>{"echo-kit", "odd-version"}));
  EXPECT_EQ(st.synced[0].version, "1.0.0");
  EXPECT_EQ(st.synced[0].reason, "");
  ASSERT_EQ(st.skipped.size(), 2u);
  EXPECT_EQ(st.skipped[0], (ClientPluginSyncItem{"mac-only", "1.0.0", "不支持远程主机系统（linux）"}));
  EXPECT_EQ(st.skipped[1], (ClientPluginSyncItem{"older", "1.0.0", "远程版本（2.0.0）高于本机"}));
  EXPECT_TRUE(st.failed.empty());
  EXPECT_TRUE(std::regex_match(st.last_sync_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << st.last_sync_at;
  EXPECT_TRUE(base::ParseRFC3339(st.last_sync_at).has_value());
  EXPECT_EQ(remote_.uploads(), (std::vector<std::string>{"echo-kit application/gzip", "odd-version application/gzip"}));

  // Nothing changed here: the second run uploads nothing, and the skipped
  // plugins are listed again.
  r->Trigger();
  st = Settled(*r, 1);
  EXPECT_EQ(st.state, "done");
  EXPECT_TRUE(st.synced.empty());
  EXPECT_EQ(Names(st.skipped), (std::vector<std::string>{"mac-only", "older"}));
  EXPECT_EQ(remote_.uploads().size(), 2u);
  // The runner waits for a trigger now.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(remote_.lists(), 2);
}

TEST_F(SyncClientTest, ALockedRemoteIsAskedAgainUntilItIsUnlocked) {
  WritePlugin(Plugins(), "echo-kit", "1.0.0");
  remote_.Edit([](StandInRemote::Script& s) {
    s.list_status = 423;
    s.list_text = "Tolv 已锁定，请先登录";
  });
  auto r = Runner();
  ASSERT_TRUE(WaitFor([&] { return remote_.lists() >= 3; })) << "asked again by itself";
  ClientPluginSyncStatus st = r->Snapshot();
  EXPECT_TRUE(st.state == "locked" || st.state == "syncing") << st.state;
  EXPECT_TRUE(remote_.uploads().empty());
  remote_.Edit([](StandInRemote::Script& s) { s.list_status = 200; });
  ASSERT_TRUE(WaitFor([&] { return r->Snapshot().state == "done"; })) << r->Snapshot().state;
  EXPECT_EQ(Names(r->Snapshot().synced), (std::vector<std::string>{"echo-kit"}));
}

TEST_F(SyncClientTest, FailedListsAndBusyUploads) {
  struct Case {
    const char* what;
    int list_status;
    std::string list_text;
    std::string state;
    std::string error;
  };
  const Case cases[] = {
      {"an older remote without the route", 404, "404 page not found", "unsupported", ""},
      {"another failure", 500, "  boom  ", "error", "boom"},
  };
  WritePlugin(Plugins(), "echo-kit", "1.0.0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    remote_.Edit([&](StandInRemote::Script& s) {
      s.list_status = c.list_status;
      s.list_text = c.list_text;
    });
    const int before = remote_.lists();
    auto r = Runner();
    ClientPluginSyncStatus st = Settled(*r, before);
    EXPECT_EQ(st.state, c.state);
    EXPECT_EQ(st.error, c.error);
    EXPECT_EQ(st.last_sync_at, "");
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(remote_.lists(), before + 1) << "no run of its own";
  }

  // Every upload refused as busy: still "syncing", tried again by itself.
  remote_.Edit([](StandInRemote::Script& s) {
    s.list_status = 200;
    s.upload_status = 409;
    s.upload_text = "环境正在执行其他操作，请稍后再试";
  });
  const int before = remote_.lists();
  auto r = Runner();
  ASSERT_TRUE(WaitFor([&] { return remote_.lists() >= before + 3; }));
  ClientPluginSyncStatus st = r->Snapshot();
  EXPECT_EQ(st.state, "syncing");
  ASSERT_EQ(st.failed.size(), 1u);
  EXPECT_EQ(st.failed[0].reason, "环境正在执行其他操作，请稍后再试");
  // An upload refused without a text names its status.
  remote_.Edit([](StandInRemote::Script& s) {
    s.upload_status = 400;
    s.upload_text = "";
  });
  ASSERT_TRUE(WaitFor([&] { return r->Snapshot().state == "done"; }));
  EXPECT_EQ(r->Snapshot().failed.at(0).reason, "同步失败（HTTP 400）");
}

TEST_F(SyncClientTest, HeadlessRemotesAndMissingFolders) {
  // No local plugins folder: a complete pass with empty lists.
  {
    auto r = Runner();
    ClientPluginSyncStatus st = Settled(*r, 0);
    EXPECT_EQ(st.state, "done");
    EXPECT_TRUE(st.synced.empty() && st.skipped.empty() && st.failed.empty());
    EXPECT_FALSE(st.last_sync_at.empty());
  }
  WritePlugin(Plugins(), "screen-host", "1.0.0", "host", "", R"(["screen"])");
  WritePlugin(Plugins(), "screen-guest", "1.0.0", "guest", "", R"(["input"])");
  remote_.Edit([](StandInRemote::Script& s) { s.list.headless = true; });
  const int before = remote_.lists();
  auto r = Runner();
  ClientPluginSyncStatus st = Settled(*r, before);
  EXPECT_EQ(st.state, "done");
  EXPECT_EQ(Names(st.synced), (std::vector<std::string>{"screen-guest"}));
  ASSERT_EQ(st.skipped.size(), 1u);
  EXPECT_EQ(st.skipped[0].reason, "远程主机无图形桌面，可改用本机反向共享");
}

TEST_F(SyncClientTest, CancelEndsTheLoopAndTheStatusStaysReadable) {
  auto r = Runner();
  (void)Settled(*r, 0);
  r->Cancel();
  EXPECT_TRUE(r->Done().wait_for(5s));
  r->Trigger();  // never taken
  EXPECT_EQ(r->Snapshot().state, "done");
  // The session's end ends a runner too.
  auto other = Runner();
  (void)session_->Close();
  EXPECT_TRUE(other->Done().wait_for(5s));
}

}  // namespace
}  // namespace tolv::tools::remoteplugins
