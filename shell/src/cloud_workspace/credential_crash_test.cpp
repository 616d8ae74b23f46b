// A process committing in a loop, killed at random moments: every later read
// gives a complete bundle, old or new, and generations never go back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "internal/foundation/proc/proc.h"
#include "shell/src/cloud_workspace/store_test_util.h"

namespace tolv::shell {
namespace {

using namespace std::chrono_literals;

class CredentialCrashTest : public testing::StoreTest {};

TEST_F(CredentialCrashTest, KilledWritersLeaveTheOldOrTheNewFile) {
  constexpr int kKills = 60;
  ASSERT_TRUE(protector_->Protect("", "make the key before the children share it"));
  ::mkdir(root_.c_str(), 0700);
  // A temporary file left by an earlier crash, full of junk.
  const std::string stray = root_ + "/.secrets.dpapi.0123456789abcdef0123456789abcdef.tmp";
  platform::testing::WriteFile(stray, "QBX1 half written", 0600);

  std::mt19937 rng(std::random_device{}());
  // Each child is killed after it has reported 0, 1 or 2 commits, at a
  // random moment within the commit that follows. A commit's length is
  // learnt from the children themselves (the longest seen so far), so the
  // kills spread over all of its stages however fast this machine is.
  std::uniform_int_distribution<int> whole_commits(0, 2);
  std::chrono::nanoseconds commit_time{0};
  auto store = NewStore();
  uint64_t last_cloud = 0, last_account = 0;
  int changed = 0;
  for (int i = 0; i < kKills; ++i) {
    testing::StoreTool tool = StartTool({"commit-loop"});
    ASSERT_TRUE(tool.child);
    ASSERT_EQ(tool.ReadLine(), "looping");
    // The first child always reports one, so there is a length to go by.
    const int whole = i == 0 ? 1 : whole_commits(rng);
    auto mark = std::chrono::steady_clock::now();
    for (int k = 0; k < whole; ++k) {
      ASSERT_NE(tool.ReadLine(), "") << "the writer ended early";
      const auto now = std::chrono::steady_clock::now();
      commit_time = std::max<std::chrono::nanoseconds>(commit_time, now - mark);
      mark = now;
    }
    std::uniform_int_distribution<int64_t> within(0, commit_time.count());
    std::this_thread::sleep_for(std::chrono::nanoseconds(within(rng)));
    ASSERT_FALSE(tool.child->Kill());
    base::Error waited = tool.child->Wait();
    ASSERT_TRUE(tool.child->exited());
    EXPECT_EQ(tool.child->status().signal, SIGKILL) << waited.message();

    auto b = store->Read();
    ASSERT_TRUE(b) << "after kill " << i << ": " << b.error();
    EXPECT_GE(b->next_cloud_generation, last_cloud);
    EXPECT_GE(b->next_account_generation, last_account);
    if (b->next_cloud_generation + b->next_account_generation > last_cloud + last_account) {
      ++changed;
    }
    if (b->cloud_workspace) {
      // A complete session: the one the writer made, whole.
      EXPECT_EQ(b->cloud_workspace->session_generation, b->next_cloud_generation);
      EXPECT_EQ(b->cloud_workspace->workspace_id, "ws");
      EXPECT_EQ(b->cloud_workspace->ssh_private_key_pem.size(), 256u * 1024);
    }
    last_cloud = b->next_cloud_generation;
    last_account = b->next_account_generation;
  }
  // The commits the children reported are there after the kills.
  EXPECT_GT(changed, kKills / 4);
  EXPECT_GT(last_cloud, 0u);
  EXPECT_TRUE(platform::testing::Exists(stray));
  int leftovers = 0;
  for (const auto& name : platform::testing::ListDir(root_)) leftovers += name.ends_with(".tmp");
  RecordProperty("temporary_files_left", leftovers);
}

}  // namespace
}  // namespace tolv::shell
