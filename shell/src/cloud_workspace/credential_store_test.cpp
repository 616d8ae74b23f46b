/*
 * Tests the credential store and the session commits built on it against real files, threads and
 * child processes. Most tests seed a bundle through one store, act through another and then read
 * the file back directly, so both the answer and the stored state are checked. Where nothing may
 * be written, the raw bytes before and after are compared. The lock tests start a helper process
 * that reports on its output when it holds a lock and lets go when its input is closed, which
 * gives them a fixed order of events without guessing at timing.
 */
#include "shell/src/cloud_workspace/credential_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <set>
#include <stdexcept>
#include <thread>

#include "internal/foundation/proc/proc.h"
#include "shell/src/app/app_state.h"
#include "shell/src/cloud_workspace/records_json.h"
#include "shell/src/cloud_workspace/session_commit.h"
#include "shell/src/cloud_workspace/store_test_util.h"

namespace tolv::shell {
namespace {

using namespace std::chrono_literals;
using platform::testing::ReadFile;
using testing::SampleBundle;
using testing::StoreTool;

const std::string kStateText(kCredentialStateText);

// The default refresh token makes the session usable; tests pass a blank one to get a session that
// does not count.
CloudWorkspaceSession Cloud(std::string workspace, std::string refresh = "rt",
                            std::string recovery = "") {
  CloudWorkspaceSession s;
  s.workspace_id = std::move(workspace);
  s.refresh_token = std::move(refresh);
  s.recovery_key = std::move(recovery);
  return s;
}

class CredentialStoreTest : public testing::StoreTest {
 protected:
  // Writes bundle as the stored state, counters and generations as given.
  void Seed(SecretBundle bundle) {
    // A store of its own does the writing, so the process locks of the store under test are not
    // touched by seeding.
    auto store = NewStore();
    auto r = store->Update([&](SecretBundle& b) -> TextResult<bool> {
      b = bundle;
      return true;
    });
    ASSERT_TRUE(r) << r.error();
  }
  // Reads the file without any lock and without a store, so it also works when a store's lock is
  // broken. Call it when no writer is running.
  SecretBundle Stored() {
    auto b = read_secret_bundle(SecretsPath(), *protector_);
    EXPECT_TRUE(b) << b.error();
    return b ? *b : SecretBundle{};
  }

};

TEST_F(CredentialStoreTest, LoadCloudSessionCountsOnlyUsableSessions) {
  struct Case {
    std::string name;
    std::optional<CloudWorkspaceSession> stored;
    bool usable;
  };
  CloudWorkspaceSession access_only = Cloud("ws", "");
  access_only.access_token = "at";
  // Usable means a workspace id that is not blank and at least one token that is not blank. Blank
  // covers tabs and the ideographic space, not just ASCII spaces.
  const Case cases[] = {
      {"none", std::nullopt, false},
      {"workspace id of spaces", Cloud("  \t "), false},
      {"workspace id of ideographic spaces", Cloud("\u3000"), false},
      {"both tokens blank", Cloud("ws", " "), false},
      {"refresh token only", Cloud("ws"), true},
      {"access token only", access_only, true},
  };
  auto store = NewStore();
  // No file at all: nothing, and nothing is created.
  auto none = LoadCloudSession(*store);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_FALSE(platform::testing::Exists(SecretsPath()));
  for (const auto& c : cases) {
    SecretBundle b;
    b.cloud_workspace = c.stored;
    // Seeding replaces the whole bundle, so no case sees what an earlier one stored.
    Seed(b);
    auto loaded = LoadCloudSession(*store);
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
    // An unusable session is a successful answer with nothing in it, not an error, which is why
    // the result is asserted before its content.
    EXPECT_EQ(loaded->has_value(), c.usable) << c.name;
    if (c.usable) {
      EXPECT_EQ(**loaded, *c.stored) << c.name;
    }
  }
}

TEST_F(CredentialStoreTest, SaveSshCredentials) {
  SecretBundle seeded = SampleBundle();
  Seed(seeded);
  const CloudWorkspaceSession before = *seeded.cloud_workspace;
  auto store = NewStore();

  // Blank texts and zero ports keep what is stored; the key, public key,
  // certificate and validity always replace it (an empty certificate too).
  SshCredentials in;
  in.ssh_private_key_pem = "new pem";
  in.ssh_public_key = "new pub";
  in.ssh_certificate = "";
  in.ssh_cert_valid_before = 1800000000;
  in.ssh_host = "  ";
  // The spaces around this value are expected back unchanged: the blank test only decides whether
  // to store a text and does not trim it.
  in.ssh_user = " user2 ";
  in.ssh_ca_public_key = "";
  in.ssh_host_ca_public_key = "ca2";
  in.ssh_host_key_algorithm = "\t";
  in.ssh_host_key_fingerprint = "fp2";
  in.ssh_port = 0;
  in.ssh_tolv_port = 18000;
  auto saved = SaveSshCredentials(*store, before.session_generation, in);
  ASSERT_TRUE(saved) << saved.error();
  // Starting from the old session means that fields not listed below, the host and the port among
  // them, must come through untouched.
  CloudWorkspaceSession want = before;
  want.ssh_private_key_pem = "new pem";
  want.ssh_public_key = "new pub";
  want.ssh_certificate = "";
  want.ssh_cert_valid_before = 1800000000;
  want.ssh_user = " user2 ";
  want.ssh_host_ca_public_key = "ca2";
  want.ssh_host_key_fingerprint = "fp2";
  want.ssh_tolv_port = 18000;
  EXPECT_EQ(*saved, want);
  EXPECT_EQ(*Stored().cloud_workspace, want);
  // The account shares the file with the cloud session and must survive a write meant for the
  // other part.
  EXPECT_EQ(Stored().account, seeded.account);

  // A session of another generation (a new sign-in meanwhile) is kept.
  const std::string bytes = ReadFile(SecretsPath());
  // One above the stored generation is enough to be refused: the match is exact, not a minimum.
  EXPECT_EQ(SaveSshCredentials(*store, before.session_generation + 1, in).error(),
            "QuillBox会话已切换，未保存过期的 SSH 证书。");
  EXPECT_TRUE(ReadFile(SecretsPath()) == bytes);

  // No usable session: the not-signed-in text, nothing written.
  SecretBundle unusable;
  unusable.cloud_workspace = Cloud("ws", "");
  Seed(unusable);
  const std::string unusable_bytes = ReadFile(SecretsPath());
  // Usability is tested before the generation, so the not-signed-in text comes back whatever
  // generation is passed.
  EXPECT_EQ(SaveSshCredentials(*store, 0, in).error(), kNotSignedInText);
  EXPECT_TRUE(ReadFile(SecretsPath()) == unusable_bytes);
}

// The next generation is one more than the larger of the counter and the stored session's
// generation: counter 5 with stored 7 gives 8, and so does 7 with 5. At the largest 64-bit value
// there is no next one, so the answer is empty instead of wrapping to 0.
TEST_F(CredentialStoreTest, GenerationRule) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t counter;
    std::optional<uint64_t> stored;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {0, std::nullopt, 1},
      {5, 7, 8},
      {7, 5, 8},
      {3, 0, 4},
      {kMax - 1, 1, kMax},
      {kMax, std::nullopt, std::nullopt},
      {0, kMax, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextGeneration(c.counter, c.stored), c.want)
        << c.counter << " " << c.stored.value_or(0);
  }
}

TEST_F(CredentialStoreTest, CommitsNumberEachKindOnItsOwn) {
  auto store = NewStore();
  auto first =
      StoreAccountSession(*store, AccountSession{.email = "a@x", .session_generation = 99});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->session_generation, 1u);
  EXPECT_EQ(Stored().next_account_generation, 1u);

  // Account generation 7 with counter 3 (an older file): the next is 8.
  SecretBundle b = SampleBundle();
  b.account->session_generation = 7;
  b.next_account_generation = 7;
  b.cloud_workspace->session_generation = 7;
  b.next_cloud_generation = 7;
  Seed(b);
  auto seeded = Stored();
  // Lower the counters below the stored generations inside the sealed file.
  seeded.next_account_generation = 3;
  seeded.next_cloud_generation = 5;
  // The integrity code is computed again after the counters were changed, so that it matches them.
  // The file is then put in place directly, because writing through the store would recompute the
  // counters.
  seeded.integrity_mac = *bundle_mac(seeded);
  PutFile(SealPlaintext(*BundleFileJson(seeded)));

  auto account = StoreAccountSession(*store, AccountSession{.email = "b@x"});
  ASSERT_TRUE(account) << account.error();
  // The larger of counter 3 and stored generation 7, plus one.
  EXPECT_EQ(account->session_generation, 8u);
  SecretBundle after = Stored();
  EXPECT_EQ(after.next_account_generation, 8u);
  // The cloud part and its counter stay as they were.
  EXPECT_EQ(after.cloud_workspace, seeded.cloud_workspace);
  EXPECT_EQ(after.next_cloud_generation, 5u);

  auto cloud = StoreCloudSession(*store, Cloud("ws-2"));
  ASSERT_TRUE(cloud) << cloud.error();
  // Counter 5 and stored generation 7 give 8 as well, reached from the cloud numbers alone: the
  // account commit before it left this counter at 5.
  EXPECT_EQ(cloud->session_generation, 8u);
  after = Stored();
  EXPECT_EQ(after.next_cloud_generation, 8u);
  EXPECT_EQ(after.account, account.value());
  EXPECT_EQ(after.next_account_generation, 8u);
}

TEST_F(CredentialStoreTest, ExhaustedCountersStoreNothing) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  auto store = NewStore();
  SecretBundle b;
  // No account is stored, so here the counter alone must stop the commit; the cloud part has both
  // its counter and its session at the limit.
  b.next_account_generation = kMax;
  b.cloud_workspace = Cloud("ws");
  b.cloud_workspace->session_generation = kMax;
  b.next_cloud_generation = kMax;
  Seed(b);
  const std::string bytes = ReadFile(SecretsPath());
  EXPECT_EQ(StoreAccountSession(*store, AccountSession{.email = "a"}).error(),
            kAccountCounterExhaustedText);
  EXPECT_EQ(StoreCloudSession(*store, Cloud("ws")).error(), kCloudCounterExhaustedText);
  EXPECT_TRUE(ReadFile(SecretsPath()) == bytes);
}

TEST_F(CredentialStoreTest, RecoveryKeyIsCarriedOnlyWithinTheSameWorkspace) {
  struct Case {
    std::string name;
    std::optional<CloudWorkspaceSession> stored;
    CloudWorkspaceSession fresh;
    bool carry;
    std::string want;
  };
  // A stored key is carried over only when carrying is asked for, the new session's own key is
  // blank, the stored session is usable and the workspace ids are equal to the letter. If one of
  // these fails, the new session keeps the key it came with, even an empty one.
  const Case cases[] = {
      {"same workspace", Cloud("ws", "rt", "OLD"), Cloud("ws"), true, "OLD"},
      {"another workspace", Cloud("ws", "rt", "OLD"), Cloud("ws2"), true, ""},
      {"workspace id differs in case", Cloud("WS", "rt", "OLD"), Cloud("ws"), true, ""},
      {"reply has its own key", Cloud("ws", "rt", "OLD"), Cloud("ws", "rt", "NEW"), true, "NEW"},
      {"blank reply key", Cloud("ws", "rt", "OLD"), Cloud("ws", "rt", "  "), true, "OLD"},
      {"stored unusable", Cloud("ws", " ", "OLD"), Cloud("ws"), true, ""},
      {"nothing stored", std::nullopt, Cloud("ws"), true, ""},
      {"recovery-key sign-in never takes a stored key", Cloud("ws", "rt", "OLD"),
       Cloud("ws", "rt", "TYPED"), false, "TYPED"},
      {"no carrying asked", Cloud("ws", "rt", "OLD"), Cloud("ws"), false, ""},
  };
  auto store = NewStore();
  for (const auto& c : cases) {
    SecretBundle b;
    b.cloud_workspace = c.stored;
    Seed(b);
    auto stored = StoreCloudSession(*store, c.fresh, {.carry_recovery_key = c.carry});
    ASSERT_TRUE(stored) << c.name << ": " << stored.error();
    EXPECT_EQ(stored->recovery_key, c.want) << c.name;
    // The answer and the file are checked apart, since the caller goes on with the first and the
    // next start with the second.
    EXPECT_EQ(Stored().cloud_workspace->recovery_key, c.want) << c.name;
  }
}

TEST_F(CredentialStoreTest, RemovalsOnlyTakeTheExpectedSession) {
  struct Case {
    std::string name;
    CloudRemoval expect;
    bool removed;
  };
  // The sample's cloud session has generation 7. A condition that is left out matches anything,
  // those given must all match, and the token is compared exactly, white space included.
  const Case cases[] = {
      {"unconditional", {}, true},
      {"same generation", {.generation = 7}, true},
      {"another generation", {.generation = 6}, false},
      {"same generation and token", {.generation = 7, .refresh_token = "rt-7"}, true},
      {"token rotated meanwhile", {.generation = 7, .refresh_token = "rt-6"}, false},
      {"token differs by white space", {.generation = 7, .refresh_token = " rt-7"}, false},
  };
  auto store = NewStore();
  for (const auto& c : cases) {
    SecretBundle b = SampleBundle();
    b.cloud_workspace->refresh_token = "rt-7";
    Seed(b);
    const SecretBundle before = Stored();
    auto removed = RemoveCloudSession(*store, c.expect);
    // A session that does not match is a normal outcome: the call succeeds and answers false.
    ASSERT_TRUE(removed) << c.name << ": " << removed.error();
    EXPECT_EQ(*removed, c.removed) << c.name;
    SecretBundle after = Stored();
    EXPECT_EQ(after.cloud_workspace.has_value(), !c.removed) << c.name;
    // The counter and the account stay either way.
    EXPECT_EQ(after.next_cloud_generation, 7u) << c.name;
    EXPECT_EQ(after.account, before.account) << c.name;
  }
  // After a removal, the next sign-in still counts up.
  auto next = StoreCloudSession(*store, Cloud("ws"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->session_generation, 8u);

  // The generation 1 given here is not the stored account's, so the account stays and the answer
  // is false; the call without a generation then removes it.
  auto gone = RemoveAccountSession(*store, 1);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  gone = RemoveAccountSession(*store);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  EXPECT_FALSE(Stored().account);
  // Removing the account must leave the cloud session in the same file alone.
  EXPECT_TRUE(Stored().cloud_workspace);
  // Nothing left to remove writes nothing.
  const std::string bytes = ReadFile(SecretsPath());
  gone = RemoveAccountSession(*store);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_TRUE(ReadFile(SecretsPath()) == bytes);
}

TEST_F(CredentialStoreTest, ConcurrentCommitsLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  auto store = NewStore();
  // Sized before the threads start, and each thread appends only to its own entry, so the results
  // need no lock.
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Even threads commit cloud sessions and odd ones account sessions. Both kinds rewrite the
        // same file, so an update outside the lock would lose one of the other kind too.
        if (t % 2 == 0) {
          auto s = StoreCloudSession(*store, Cloud("ws", "rt-" + std::to_string(t)));
          // A failed assertion in a thread leaves only its lambda; the missing numbers then show
          // up in the set sizes below.
          ASSERT_TRUE(s) << s.error();
          got[t].push_back(s->session_generation);
        } else {
          auto s = StoreAccountSession(*store, AccountSession{.email = std::to_string(t)});
          ASSERT_TRUE(s) << s.error();
          got[t].push_back(s->session_generation);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint64_t> cloud, account;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread sees its own generations strictly increase.
    for (size_t i = 1; i < got[t].size(); ++i) EXPECT_LT(got[t][i - 1], got[t][i]);
    (t % 2 == 0 ? cloud : account).insert(got[t].begin(), got[t].end());
  }
  // Four threads of each kind with 25 commits make 100. A hundred different cloud numbers with
  // smallest 1 and largest 100 leave no room for a gap, and a number given out twice would make
  // the set smaller.
  const size_t per_kind = kThreads / 2 * kEach;
  EXPECT_EQ(cloud.size(), per_kind);
  EXPECT_EQ(account.size(), per_kind);
  EXPECT_EQ(*cloud.begin(), 1u);
  EXPECT_EQ(*cloud.rbegin(), per_kind);
  EXPECT_EQ(*account.rbegin(), per_kind);
  SecretBundle b = Stored();
  EXPECT_EQ(b.next_cloud_generation, per_kind);
  EXPECT_EQ(b.next_account_generation, per_kind);
  EXPECT_EQ(b.cloud_workspace->session_generation, per_kind);
}

TEST_F(CredentialStoreTest, ProcessesCommittingAtOnceLoseNothing) {
  constexpr int kEach = 20;
  ASSERT_TRUE(protector_->Protect("", "make the key before the children share it"));
  // Both children are started before this process begins its own loop, so that the three writers
  // can overlap. Only the byte in the lock file keeps them apart, as a mutex does not reach across
  // processes.
  StoreTool a = StartTool({"commit", std::to_string(kEach)});
  StoreTool b = StartTool({"commit", std::to_string(kEach)});
  ASSERT_TRUE(a.child && b.child);
  auto store = NewStore();
  std::set<uint64_t> all;
  for (int i = 0; i < kEach; ++i) {
    auto s = StoreCloudSession(*store, Cloud("ws", "mine"));
    ASSERT_TRUE(s) << s.error();
    all.insert(s->session_generation);
  }
  for (StoreTool* t : {&a, &b}) {
    uint64_t last = 0;
    for (int i = 0; i < kEach; ++i) {
      std::string line = t->ReadLine();
      // The helper prints one generation a line for each commit. With last starting at 0, the
      // first must be at least 1 and later ones must grow.
      uint64_t g = std::stoull(line);
      EXPECT_GT(g, last);
      last = g;
      all.insert(g);
    }
    EXPECT_FALSE(t->child->Wait());
  }
  // Three writers with 20 commits each: 60 different numbers, the largest being 60, so none was
  // given out twice or skipped.
  EXPECT_EQ(all.size(), 3u * kEach);
  EXPECT_EQ(*all.rbegin(), 3u * kEach);
  EXPECT_EQ(Stored().next_cloud_generation, 3u * kEach);
}

TEST_F(CredentialStoreTest, AnotherProcessHoldingTheLockIsWaitedForWithinBounds) {
  ASSERT_TRUE(protector_->Protect("", "key"));
  StoreTool tool = StartTool({"hold"});
  ASSERT_TRUE(tool.child);
  // Waiting for this line makes sure the child has the lock before the store tries for it.
  ASSERT_EQ(tool.ReadLine(), "held");

  // A short wait runs out: the state text, and nothing is written.
  auto impatient = NewStore(100ms);
  EXPECT_EQ(impatient->Read().error(), kStateText);
  EXPECT_EQ(StoreAccountSession(*impatient, AccountSession{.email = "x"}).error(), kStateText);
  EXPECT_FALSE(platform::testing::Exists(SecretsPath()));
  // The refresh lock is another byte: free while the credential lock is held.
  auto refresh = impatient->LockRefresh();
  ASSERT_TRUE(refresh) << refresh.error();
  refresh->reset();

  // A patient one gets the lock once the other process lets go.
  auto patient = NewStore(10s);
  auto commit = std::async(std::launch::async, [&] {
    return StoreAccountSession(*patient, AccountSession{.email = "later"});
  });
  // Still waiting after 200 ms shows that the commit is held up by the lock and has neither failed
  // early nor gone past it.
  EXPECT_EQ(commit.wait_for(200ms), std::future_status::timeout);
  // Closing the child's input is the signal to let go; the commit polling in the other thread can
  // then take the byte.
  ASSERT_FALSE(tool.child->in().Close());
  auto stored = commit.get();
  ASSERT_TRUE(stored) << stored.error();
  // The first number, because the commit that timed out earlier used none up.
  EXPECT_EQ(stored->session_generation, 1u);
  EXPECT_FALSE(tool.child->Wait());
}

TEST_F(CredentialStoreTest, RefreshLockExcludesOtherProcessesAndThreads) {
  ASSERT_TRUE(protector_->Protect("", "key"));
  StoreTool tool = StartTool({"hold-refresh"});
  ASSERT_TRUE(tool.child);
  ASSERT_EQ(tool.ReadLine(), "held");
  // The second argument bounds the refresh wait. The long credential wait shows that the 100 ms
  // belongs to the refresh lock alone.
  auto store = NewStore(10s, 100ms);
  EXPECT_EQ(store->LockRefresh().error(), kStateText);
  // The credential lock stays usable while a refresh is under way.
  EXPECT_TRUE(store->Read());
  ASSERT_FALSE(tool.child->in().Close());
  EXPECT_FALSE(tool.child->Wait());

  auto held = store->LockRefresh();
  ASSERT_TRUE(held) << held.error();
  // This attempt must come from another thread, since trying a mutex again on the thread that owns
  // it is undefined. It is the mutex that refuses here: both attempts use the store's one open
  // lock file, whose byte locks do not conflict with each other.
  auto other_thread = std::async(std::launch::async, [&] { return store->LockRefresh(); });
  auto second = other_thread.get();
  EXPECT_EQ(second.error(), kStateText);
  held->reset();
  // The earlier timeouts did not break the lock, so it can be taken again once the holder has let
  // go.
  EXPECT_TRUE(store->LockRefresh());
}

TEST_F(CredentialStoreTest, AHolderThatEndsAbnormallyLeavesTheLockBroken) {
  Seed(SampleBundle());
  const std::string bytes = ReadFile(SecretsPath());
  auto store = NewStore();
  auto r = store->Update([](SecretBundle& b) -> TextResult<bool> {
    // The bundle is altered before the throw, so a half-made change reaching the file would show
    // in the byte comparison.
    b.account.reset();
    throw std::runtime_error("holder failed half way");
  });
  EXPECT_EQ(r.error(), kStateText);
  EXPECT_TRUE(ReadFile(SecretsPath()) == bytes);
  // Every later use of this store's credential lock answers the same.
  EXPECT_EQ(store->Read().error(), kStateText);
  EXPECT_EQ(LoadCloudSession(*store).error(), kStateText);
  EXPECT_EQ(StoreAccountSession(*store, AccountSession{.email = "x"}).error(), kStateText);
  EXPECT_TRUE(ReadFile(SecretsPath()) == bytes);
  // The byte lock was released: another store (another process) goes on.
  EXPECT_TRUE(NewStore(1s)->Read());
}

TEST_F(CredentialStoreTest, ALockFileThatCannotBeOpenedIsTheStateText) {
  // The data root is a file: the lock file cannot be made in it.
  platform::testing::WriteFile(root_, "not a folder", 0600);
  auto store = NewStore(100ms, 100ms);
  // Both locks share the one lock file, so each of them fails on the open, before polling for its
  // byte begins.
  EXPECT_EQ(store->Read().error(), kStateText);
  EXPECT_EQ(store->LockRefresh().error(), kStateText);
}

TEST_F(CredentialStoreTest, InstallGivesTheAppStateItsStore) {
  AppState state;
  state.core = std::make_shared<CoreState>();
  state.core->data_root = root_;
  InstallCredentialStore(state, protector_);
  ASSERT_TRUE(state.core->credential_store);
  // The path follows from the data root set above, which must be in place before the store is
  // installed.
  EXPECT_EQ(state.core->credential_store->path(), SecretsPath());
  auto stored = StoreCloudSession(*state.core->credential_store, Cloud("ws"));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(Stored().cloud_workspace->workspace_id, "ws");
  // The mask 077 picks the group and other permission bits; none may be set on the lock file.
  EXPECT_EQ(platform::testing::ModeOf(root_ + "/secrets.dpapi.lock") & 077, 0);

  // Without a protector of its own the store seals with the user's key file
  // in the user's data folder.
  platform::testing::ScopedEnv data_home("XDG_DATA_HOME", Path("xdg"));
  AppState fresh;
  fresh.core = std::make_shared<CoreState>();
  fresh.core->data_root = Path("other-root");
  InstallCredentialStore(fresh);
  ASSERT_TRUE(StoreCloudSession(*fresh.core->credential_store, Cloud("ws")));
  EXPECT_TRUE(platform::testing::Exists(Path("xdg/Tolv/data-protection/user-key.json")));
  EXPECT_TRUE(ReadFile(Path("other-root/secrets.dpapi")).starts_with("QBX1"));
}

}  // namespace
}  // namespace tolv::shell
