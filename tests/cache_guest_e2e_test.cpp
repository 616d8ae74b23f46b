// The cache maintenance program in the stand-in guest, run the way the
// service runs it: the one-shot script with the program on sudo's command
// line and the request in a quoted here-document, the guest's own ps
// deciding which clients run.
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/context.h"
#include "internal/guest/cachemaint/cachemaint.h"
#include "internal/foundation/proc/proc.h"
#include "tests/fixtures/standin_suite.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;

using Outcome = e2e::GuestOutcome;

class CacheGuestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { guest_.Up(TOLV_STANDIN_GUEST_PATH, "tolv-cache-guest"); }
  static void TearDownTestSuite() { guest_.Down(); }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the private stand-in guest needs root";
    ASSERT_EQ(guest_.error(), "");
    // Each test starts without the files of the others.
    ASSERT_EQ(Guest("rm -rf /home/tolv/.claude /home/tolv/.cache-maintenance-recovery").code, 0);
  }

  static Outcome Guest(const std::string& script) { return guest_.Run(script); }
  static std::string Read(const std::string& path) { return guest_.Read(path); }

  static e2e::SharedStandinGuest guest_;
};

e2e::SharedStandinGuest CacheGuestTest::guest_;

TEST_F(CacheGuestTest, InventoryCleanAndRestoreInTheGuest) {
  ASSERT_EQ(Guest("install -d -o tolv -g tolv /home/tolv/.claude/cache && "
                  "printf 12345 > /home/tolv/.claude/cache/a && chown tolv: /home/tolv/.claude/cache/a")
                .code,
            0);
  auto run = [](const guest::cachemaint::ProgramRequest& request) {
    auto out = Guest(guest::cachemaint::ProgramScript(guest::cachemaint::ProgramText(),
                                               guest::cachemaint::EncodeProgramRequest(request)));
    EXPECT_EQ(out.code, 0) << out.err;
    return nlohmann::json::parse(out.out, nullptr, false);
  };
  auto inv = run({.action = "inspect"});
  ASSERT_TRUE(inv.is_object());
  ASSERT_EQ(inv.value("version", 0), 1) << inv.dump();
  const auto& item = inv["items"][0];
  EXPECT_EQ(item["id"], "cli-default");
  ASSERT_EQ(item["state"], "ready") << item.dump() << " (the guest's own processes decide)";
  EXPECT_EQ(item["bytes"], 5);

  auto clean = run({.action = "clean",
                    .scope = inv["scope"],
                    .items = {{"cli-default", item["fingerprint"]}}});
  ASSERT_EQ(clean.value("status", ""), "complete") << clean.dump();
  const std::string batch = clean["batch"];
  EXPECT_EQ(Guest("test -e /home/tolv/.claude/cache || echo moved; stat -c %a "
                  "/home/tolv/.cache-maintenance-recovery")
                .out,
            "moved\n700\n");
  auto restore = run({.action = "restore", .batch = batch});
  EXPECT_EQ(restore.value("status", ""), "complete") << restore.dump();
  EXPECT_EQ(Guest("cat /home/tolv/.claude/cache/a").out, "12345");

  // A process named claude in the guest keeps the cache where it is.
  ASSERT_EQ(Guest("install -d /run/cache-test && cp /bin/sleep /run/cache-test/claude && "
                  "(setsid /run/cache-test/claude 60 </dev/null >/dev/null 2>&1 &)")
                .code,
            0);
  auto busy = run({.action = "inspect"});
  EXPECT_EQ(busy["items"][0]["reason"], "相关客户端正在运行，缓存已保留；正常退出后可重新盘点。")
      << busy["items"][0].dump();
  (void)Guest("pkill -x claude; true");

  // A request whose values would be shell text reaches the program as data:
  // it is refused as a request, and nothing ran.
  auto odd = run({.action = "restore", .batch = "$(touch /tmp/cache-guest-pwned)`id`$HOME"});
  EXPECT_EQ(odd.value("error", ""), "operation_refused");
  EXPECT_NE(Guest("test -e /tmp/cache-guest-pwned || echo absent").out.find("absent"),
            std::string::npos);
}

}  // namespace
}  // namespace tolv
