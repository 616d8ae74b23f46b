// A process committing in a loop, killed at random moments: every later read
// gives a complete bundle, old or new, and generations never go back.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "internal/proc/proc.h"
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
  // The start of a child takes a while under the sanitizers; the range
  // spans many commits so kills land at every stage of one.
  std::uniform_int_distribution<int> delay_ms(20, 400);
  auto store = NewStore();
  uint64_t last_cloud = 0, last_account = 0;
  int changed = 0;
  for (int i = 0; i < kKills; ++i) {
    proc::Command cmd;
    cmd.name = TOLV_CREDENTIAL_STORE_TOOL;
    cmd.args = {root_, key_file_, "commit-loop"};
    cmd.err = proc::Sink::Inherit();
    auto child = proc::Start(base::Context::Background(), std::move(cmd));
    ASSERT_TRUE(child) << child.error().message();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    ASSERT_FALSE((*child)->Kill());
    base::Error waited = (*child)->Wait();
    ASSERT_TRUE((*child)->exited());
    EXPECT_EQ((*child)->status().signal, SIGKILL) << waited.message();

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
  // The children got work done between kills.
  EXPECT_GT(changed, kKills / 4);
  EXPECT_GT(last_cloud, 0u);
  EXPECT_TRUE(platform::testing::Exists(stray));
  int leftovers = 0;
  for (const auto& name : platform::testing::ListDir(root_)) leftovers += name.ends_with(".tmp");
  RecordProperty("temporary_files_left", leftovers);
}

}  // namespace
}  // namespace tolv::shell
