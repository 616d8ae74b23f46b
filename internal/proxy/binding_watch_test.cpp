/*
 * Exercises the binding check on real files in a temporary folder: how the key reacts to the core
 * configuration, how callers fare when there is nothing to verify, and what the one-shot check
 * reports for a stale binding. No core is started; the last test swaps the interface lookup in the
 * Ops table for a fixed answer.
 */
#include "internal/proxy/binding_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/netconfig/netconfig.h"
#include "internal/proxy/binding.h"
#include "internal/proxy/ops.h"
#include "internal/platform/test_util.h"
#include "internal/records/private.h"

namespace tolv::proxy {
namespace {

// Supplies only the two paths; everything else behaves as the Service base class has it.
class CheckService : public Service {
 public:
  explicit CheckService(std::string dir) : dir_(std::move(dir)) {}
  std::string ConfigDir() override { return dir_; }
  std::string ConfigPath() override { return dir_ + "/config.json"; }

 private:
  std::string dir_;
};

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
  // The marker sits in a YAML comment, so it changes the file but not the bound interface.
  void WriteCore(const std::string& marker) {
    ASSERT_FALSE(Write(RuntimePath(dir_), "interface-name: eth0\n# " + marker + "\n"));
  }
};

TEST_F(BindingCheckTest, TheKeyFollowsBothFiles) {
  CheckService service(dir_);
  StoreReader reader;
  auto check = std::make_shared<ProxyBindingCheck>(service, reader);
  const std::string first = check->Key();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(check->Key(), first);
  // The longer text changes the size, so the key differs even if both writes carry the same
  // modification time.
  WriteCore("longer marker");
  EXPECT_NE(check->Key(), first);
  ::unlink(RuntimePath(dir_).c_str());
  EXPECT_EQ(check->Key(), "");
}

TEST_F(BindingCheckTest, NothingToVerifyWithoutAnAppliedStore) {
  CheckService service(dir_);
  StoreReader reader;
  auto check = std::make_shared<ProxyBindingCheck>(service, reader);
  base::Result<std::string> r = check->Verify(base::Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  // Concurrent callers all go on.
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  // A result with nothing to verify is not cached, so callers either share a running verification
  // or start the next one.
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      if (!check->EnsureBeforeUse(base::Context::Background())) ++ok;
    });
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(ok.load(), 8);
}

TEST_F(BindingCheckTest, TheOneShotCheckNamesAStaleBinding) {
  // Ops() is shared between tests, so the saved table is put back before the first assertion that
  // could leave this test early.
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
}  // namespace tolv::proxy
