#include "internal/network/proxy/binding_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "internal/network/netconfig/netconfig.h"
#include "internal/network/proxy/binding.h"
#include "internal/network/proxy/ops.h"
#include "internal/network/proxy/test_util.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/records/private.h"

namespace tolv::network::proxy {
namespace {

using test_util::FakeService;

// A core configuration bound to an interface, and a check whose
// verification is replaced by a counted one.
class BindingCheckTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_FALSE(records::WritePrivate(dir_ + "/config.json", netconfig::DefaultConfig()));
    ASSERT_FALSE(platform::EnsurePrivateDir(dir_ + "/proxy"));
    WriteCore("a");
  }
  void WriteCore(const std::string& marker) {
    ASSERT_FALSE(Write(RuntimePath(dir_), "interface-name: eth0\n# " + marker + "\n"));
  }
};

TEST_F(BindingCheckTest, TheKeyFollowsBothFiles) {
  FakeService service(dir_);
  StoreReader reader;
  auto check = std::make_shared<ProxyBindingCheck>(service, reader);
  const std::string first = check->Key();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(check->Key(), first);
  WriteCore("longer marker");
  EXPECT_NE(check->Key(), first);
  ::unlink(RuntimePath(dir_).c_str());
  EXPECT_EQ(check->Key(), "");
}

TEST_F(BindingCheckTest, NothingToVerifyWithoutAnAppliedStore) {
  FakeService service(dir_);
  StoreReader reader;
  auto check = std::make_shared<ProxyBindingCheck>(service, reader);
  base::Result<std::string> r = check->Verify(base::Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  // Concurrent callers all go on.
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      if (!check->EnsureBeforeUse(base::Context::Background())) ++ok;
    });
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(ok.load(), 8);
}

TEST_F(BindingCheckTest, TheOneShotCheckNamesAStaleBinding) {
  CoreOps saved = Ops();
  Ops().physical_interface = [](const base::Context&) -> base::Result<std::string> {
    return std::string("wlan0");
  };
  base::Result<std::string> r = CheckProxyInterfaceBindingName(base::Context::Background(), dir_);
  Ops() = saved;
  ASSERT_FALSE(r);
  const auto* stale = base::As<StaleInterfaceError>(r.error());
  ASSERT_NE(stale, nullptr) << r.error().message();
  EXPECT_EQ(stale->bound(), "eth0");
  EXPECT_EQ(stale->current(), "wlan0");
}

}  // namespace
}  // namespace tolv::network::proxy

namespace tolv::network::proxy {
namespace {

using test_util::FakeService;

class InterfaceWatchTest : public platform::testing::TempDirTest {
 protected:
  using Clock = std::chrono::system_clock;
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_FALSE(platform::EnsurePrivateDir(dir_ + "/proxy"));
    // An applied store and its running configuration, bound to eth0.
    Store s = test_util::OneNodeStore();
    ASSERT_FALSE(Save(s, dir_));
    guest::environment::Config c = netconfig::DefaultConfig();
    c.proxy_url = Endpoint(s);
    c.proxy_revision = s.revision;
    ASSERT_FALSE(records::WritePrivate(dir_ + "/config.json", c));
    fingerprint_ = c.Fingerprint();
    ASSERT_FALSE(Write(RuntimePath(dir_), "interface-name: eth0\nproxies: []\n"));
  }
  InterfaceObservation Seen(std::string current, bool matches) {
    InterfaceObservation o;
    o.fingerprint = fingerprint_;
    o.job_id = "job-1";
    o.bound = "eth0";
    o.current = std::move(current);
    o.matches = matches;
    return o;
  }
  std::string fingerprint_;
  StoreReader reader_;
  Clock::time_point now_ = Clock::now();
};

TEST_F(InterfaceWatchTest, ChangesCloseTheGateAndRebindOncePerRetry) {
  FakeService s(dir_);
  s.vm_running = true;
  s.last_job = "job-1";
  auto check = std::make_shared<ProxyBindingCheck>(s, reader_);
  InterfaceWatch watch(s, reader_, check);

  // A stale observation (a job ran in between) does nothing.
  s.last_job = "job-2";
  watch.Apply(Seen("wlan0", false), now_);
  EXPECT_TRUE(s.closes.empty());
  s.last_job = "job-1";

  // A new default interface.
  watch.Apply(Seen("wlan0", false), now_);
  ASSERT_EQ(s.closes.size(), 1u);
  EXPECT_EQ(s.closes[0], kUplinkChanged);
  EXPECT_EQ(s.jobs, std::vector<std::string>{"proxy-network"});
  EXPECT_TRUE(s.loss.network_lost);
  EXPECT_EQ(s.loss.retry, now_ + std::chrono::seconds(15));

  // While the rebind's retry is not due, nothing more; after it, again.
  watch.Apply(Seen("wlan0", false), now_ + std::chrono::seconds(10));
  EXPECT_EQ(s.jobs.size(), 1u);
  watch.Apply(Seen("wlan0", false), now_ + std::chrono::seconds(16));
  EXPECT_EQ(s.jobs.size(), 2u);

  // The same uplink with a changed route interface.
  s.loss = {};
  watch.Apply(Seen("eth0", false), now_);
  EXPECT_EQ(s.closes.back(), kRouteInterfaceChanged);
  // A matching binding is left alone.
  s.loss = {};
  const size_t jobs = s.jobs.size();
  watch.Apply(Seen("eth0", true), now_);
  EXPECT_EQ(s.jobs.size(), jobs);
}

TEST_F(InterfaceWatchTest, NoUplinkPutsTheLookupTextEverywhere) {
  FakeService s(dir_);
  s.vm_running = true;
  s.last_job = "job-1";
  auto check = std::make_shared<ProxyBindingCheck>(s, reader_);
  InterfaceWatch watch(s, reader_, check);
  InterfaceObservation o = Seen("", false);
  o.current_err = ErrNoPhysicalIPv4Interface();
  watch.Apply(o, now_);
  const std::string text = ErrNoPhysicalIPv4Interface().message();
  ASSERT_EQ(s.closes.size(), 1u);
  EXPECT_EQ(s.closes[0], text);
  EXPECT_EQ(s.loss.monitor_error, text);
  EXPECT_EQ(s.loss.interface_error, text);
  EXPECT_TRUE(s.loss.interface_lost);
  EXPECT_TRUE(s.jobs.empty());
}

// The check before use over the applied store, bound to a live eth0: the
// core's readiness answer (the verification's first look at the core) is
// counted and held until the test lets it go.
class BeforeUseTest : public InterfaceWatchTest {
 protected:
  void SetUp() override {
    InterfaceWatchTest::SetUp();
    saved_ = Ops();
    Ops().physical_interface = [](const base::Context&) -> base::Result<std::string> {
      return std::string("eth0");
    };
    Ops().interfaces = []() -> base::Result<std::vector<platform::NetLink>> {
      return std::vector<platform::NetLink>{{2, "eth0", true, true, false, ""}};
    };
    Ops().addresses = [](const platform::NetLink&) -> base::Result<std::vector<std::string>> {
      return std::vector<std::string>{"192.168.1.2/24"};
    };
    Ops().running = [this](const base::Context&, const std::string&, const Store&) {
      ++verifications_;
      entered_.notify();
      release_.wait();
      if (during_) during_();
      return true;
    };
  }
  void TearDown() override {
    Ops() = saved_;
    InterfaceWatchTest::TearDown();
  }
  CoreOps saved_;
  std::atomic<int> verifications_{0};
  base::Signal entered_, release_;
  std::function<void()> during_;
};

TEST_F(BeforeUseTest, ConcurrentCallersShareOneVerificationThenTheCacheAnswers) {
  FakeService s(dir_);
  auto check = std::make_shared<ProxyBindingCheck>(s, reader_);
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i)
    callers.emplace_back([&] {
      if (!check->EnsureBeforeUse(base::Context::Background())) ++ok;
    });
  ASSERT_TRUE(entered_.wait_for(std::chrono::seconds(30)));
  release_.notify();
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(verifications_.load(), 1);
  // Within 3 s the pass answers without asking the core.
  EXPECT_FALSE(check->EnsureBeforeUse(base::Context::Background()));
  EXPECT_EQ(verifications_.load(), 1);
  // A dropped pass makes the next caller verify again.
  check->Invalidate();
  EXPECT_FALSE(check->EnsureBeforeUse(base::Context::Background()));
  EXPECT_EQ(verifications_.load(), 2);
}

TEST_F(BeforeUseTest, ACoreConfigRewrittenDuringTheVerificationRecordsNoPass) {
  FakeService s(dir_);
  auto check = std::make_shared<ProxyBindingCheck>(s, reader_);
  during_ = [this] {
    ASSERT_FALSE(Write(RuntimePath(dir_), "interface-name: eth0\nproxies: []\n# rewritten\n"));
  };
  release_.notify();
  // The verification itself found the binding right, so the caller goes on.
  EXPECT_FALSE(check->EnsureBeforeUse(base::Context::Background()));
  EXPECT_EQ(verifications_.load(), 1);
  during_ = nullptr;
  // Its pass was for the old file: the next caller verifies again, and that
  // pass then holds.
  EXPECT_FALSE(check->EnsureBeforeUse(base::Context::Background()));
  EXPECT_EQ(verifications_.load(), 2);
  EXPECT_FALSE(check->EnsureBeforeUse(base::Context::Background()));
  EXPECT_EQ(verifications_.load(), 2);
}

TEST_F(BeforeUseTest, ACallerWhoseContextEndsStopsWaiting) {
  FakeService s(dir_);
  auto check = std::make_shared<ProxyBindingCheck>(s, reader_);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread caller([&, c = ctx] {
    base::Error e = check->EnsureBeforeUse(c);
    EXPECT_TRUE(e);
    EXPECT_TRUE(c.done());
  });
  ASSERT_TRUE(entered_.wait_for(std::chrono::seconds(30)));
  cancel();
  caller.join();
  // The verification goes on for the next caller, which shares it.
  release_.notify();
  EXPECT_FALSE(check->EnsureBeforeUse(base::Context::Background()));
  EXPECT_EQ(verifications_.load(), 1);
}

}  // namespace
}  // namespace tolv::network::proxy
