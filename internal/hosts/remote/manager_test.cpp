/*
 * Runs Manager through whole connection attempts with a scripted connector in place of a real one.
 * A test calls Connect, the manager's task blocks inside the fake, the test hands over an outcome,
 * and WaitState polls snapshots until the state has moved on. The sessions that the fake hands out
 * are kept, so a test can close one behind the manager's back, and they share one counter of
 * closes. Checks on what the fake recorded come after WaitStarted, because the attempt runs on
 * another thread.
 */
#include "internal/hosts/remote/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>

#include "internal/foundation/platform/test_util.h"

namespace tolv::hosts::remote {
namespace {

using namespace std::chrono_literals;

// A connect function the test drives: each attempt blocks until the test
// hands it an outcome (or its context ends).
class FakeConnector {
 public:
  // The phases are reported first in either case; err is used only when succeed is false.
  struct Outcome {
    base::Error err;       // fail with this
    bool succeed = false;  // else hand out a session
    std::vector<std::string> phases;
  };

  // The returned function captures this, so the connector must outlive every attempt task that the
  // manager runs.
  ConnectFunc Func() {
    return [this](const base::Context& ctx, bool deploy, std::span<const unsigned char> pass,
                  const PhaseFunc& phase,
                  const HostProfile& profile) -> base::Result<std::shared_ptr<Session>> {
      // Wake the wait below when the attempt's context ends.
      auto stop = base::AfterFunc(ctx, [this] {
        // ctx.done() turns true without mu_ held. Taking the lock before notifying keeps the
        // wake-up from falling between the waiter's check of its predicate and its sleep, where it
        // would be lost and the wait would last the full 10 seconds.
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      {
        // The arguments are recorded under the same lock as the count, so whoever sees started_
        // rise also sees what this attempt was given.
        std::unique_lock lock(mu_);
        ++started_;
        last_deploy_ = deploy;
        last_passphrase_.assign(pass.begin(), pass.end());
        last_host_ = profile.host;
        cv_.notify_all();
        cv_.wait_for(lock, 10s, [&] { return !outcomes_.empty() || ctx.done(); });
        // Reached with no outcome when the context ended or 10 seconds passed; both count as
        // cancelled. An outcome that is already queued wins even over an ended context, which is
        // how an attempt can succeed late.
        if (outcomes_.empty()) {
          // Unlocked before stop(), since the callback takes the same mutex.
          lock.unlock();
          stop();
          return base::Fail(base::ErrCanceled());
        }
      }
      stop();
      Outcome o;
      {
        std::lock_guard lock(mu_);
        o = outcomes_.front();
        outcomes_.pop_front();
      }
      for (const auto& p : o.phases) phase(p);
      if (!o.succeed) return base::Fail(o.err);
      // The session's context is a child of the attempt's: cancelling the attempt ends the session
      // too, while closing the session leaves the attempt's context alone.
      auto [sctx, scancel] = base::WithCancel(ctx);
      // The closer holds its own reference to the counter, so a session may be closed after the
      // connector is gone.
      auto closes = closes_;
      PublicManifest m;
      m.instance_id = "inst-1";
      m.capabilities["shares"] = true;
      auto s = std::make_shared<Session>(sctx, m, "http://127.0.0.1:9", [scancel, closes] {
        scancel();
        closes->fetch_add(1);
        return base::Error{};
      });
      std::lock_guard lock(mu_);
      sessions_.push_back(s);
      return s;
    };
  }

  // May be called before the attempt starts: the outcome stays queued and the attempt's wait then
  // returns at once. Outcomes are taken in the order given.
  void Give(Outcome o) {
    std::lock_guard lock(mu_);
    outcomes_.push_back(std::move(o));
    cv_.notify_all();
  }
  // n counts all attempts since the connector was made, not those since the last call. A timeout
  // records a failure but returns only from this helper, so the test goes on.
  void WaitStarted(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return started_ >= n; }));
  }
  // Null when fewer than i + 1 sessions have been handed out.
  std::shared_ptr<Session> session(size_t i) {
    std::lock_guard lock(mu_);
    return i < sessions_.size() ? sessions_[i] : nullptr;
  }
  int closes() const { return closes_->load(); }
  std::vector<unsigned char> last_passphrase() {
    std::lock_guard lock(mu_);
    return last_passphrase_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Outcome> outcomes_;
  std::vector<std::shared_ptr<Session>> sessions_;
  int started_ = 0;
  bool last_deploy_ = false;
  std::vector<unsigned char> last_passphrase_;
  std::string last_host_;
  std::shared_ptr<std::atomic<int>> closes_ = std::make_shared<std::atomic<int>>(0);
};

// Waits until the manager's state satisfies pred.
template <class Pred>
ConnectionState WaitState(const Manager& m, Pred pred) {
  // After 10 seconds the latest snapshot is returned even though pred does not hold, so callers
  // check the state they get.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    ConnectionState s = m.Snapshot();
    if (pred(s) || std::chrono::steady_clock::now() > deadline) return s;
    std::this_thread::sleep_for(2ms);
  }
}

class ManagerTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    store_ = std::make_shared<Store>(dir_);
    HostProfile p;
    p.name = "box";
    p.host = "127.0.0.1";
    p.user = "me";
    p.auth.kind = "agent";
    auto saved = store_->Upsert(p);
    ASSERT_TRUE(saved) << saved.error().message();
    host_id_ = saved->id;
    manager_ = std::make_unique<Manager>(store_, fake_.Func());
  }

  void TearDown() override {
    // Destroying the manager cancels a running attempt and waits for its task, so this must come
    // while fake_ and the temporary directory still exist.
    manager_.reset();
    TempDirTest::TearDown();
  }

  std::shared_ptr<Store> store_;
  std::string host_id_;
  FakeConnector fake_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(ManagerTest, ConnectsAndLendsTheSessionOnlyForItsId) {
  auto [started, err] = manager_->Connect(host_id_, ConnectSecrets{true, {'p', 'w'}});
  ASSERT_FALSE(err) << err.message();
  // These values are set before Connect returns; the fake has not reported any phase yet.
  EXPECT_EQ(started.state, "connecting");
  EXPECT_EQ(started.phase, "ssh_connect");
  EXPECT_EQ(started.message, "正在连接远程主机");
  EXPECT_EQ(started.host_id, host_id_);
  EXPECT_TRUE(IsProfileID(started.connection_id));
  fake_.WaitStarted(1);
  EXPECT_EQ(fake_.last_passphrase(), (std::vector<unsigned char>{'p', 'w'}));

  // A second attempt while the first runs is refused with the first's state.
  auto [second, busy] = manager_->Connect(host_id_, {});
  ASSERT_TRUE(busy);
  EXPECT_EQ(FindError(busy)->code(), "connection_active");
  EXPECT_EQ(second.connection_id, started.connection_id);

  fake_.Give({.succeed = true, .phases = {"ssh_auth", "server_handshake"}});
  auto s = WaitState(*manager_, [](auto& st) { return st.state == "connected"; });
  ASSERT_EQ(s.state, "connected");
  EXPECT_EQ(s.instance_id, "inst-1");
  EXPECT_EQ(s.message, "已连接");
  EXPECT_TRUE(s.phase.empty());
  ASSERT_TRUE(s.manifest.has_value());
  auto encoded = json::Encode(s);
  ASSERT_TRUE(encoded);
  // rfind with position 0 matches only at the start, so this checks that the text begins with
  // state followed directly by connection_id.
  EXPECT_EQ(encoded->rfind(R"({"state":"connected","connection_id":")", 0), 0u) << *encoded;

  auto got = manager_->Acquire(s.connection_id);
  ASSERT_TRUE(got) << got.error().message();
  // The fake puts no connection or host id on the session, so these come from the manager.
  EXPECT_EQ((*got)->ref.id, s.connection_id);
  EXPECT_EQ((*got)->ref.host_id, host_id_);
  EXPECT_EQ((*got)->ref.instance_id, "inst-1");

  for (std::string_view bad : {std::string_view{}, std::string_view{"other"}}) {
    auto refused = manager_->Acquire(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(FindError(refused.error())->code(), "connection_changed");
    EXPECT_EQ(refused.error().message(), "连接已断开或切换，请重新连接后重试");
  }

  // A snapshot taken now keeps its manifest when the state changes later.
  ConnectionState before = manager_->Snapshot();
  // An Error converts to true when it holds a failure, so true here means refused.
  EXPECT_TRUE(manager_->Disconnect(""));  // empty id: refused, connection kept
  EXPECT_EQ(FindError(manager_->Disconnect(""))->message(), "连接已切换，未断开其他连接");
  EXPECT_EQ(manager_->Snapshot().state, "connected");

  EXPECT_FALSE(manager_->Disconnect(s.connection_id));
  EXPECT_EQ(manager_->Snapshot().state, "disconnected");
  EXPECT_EQ(fake_.closes(), 1);
  EXPECT_EQ(before.manifest->capabilities.at("shares"), true);
  EXPECT_FALSE(manager_->Acquire(s.connection_id));
  // Disconnected: nothing to do, no error.
  EXPECT_FALSE(manager_->Disconnect("anything"));
}

TEST_F(ManagerTest, LostConnectionTurnsFailed) {
  auto [started, err] = manager_->Connect(host_id_, {});
  ASSERT_FALSE(err);
  // No WaitStarted is needed: the outcome waits in the queue if the attempt has not reached the
  // fake.
  fake_.Give({.succeed = true});
  WaitState(*manager_, [](auto& st) { return st.state == "connected"; });
  // The SSH connection ends (or the remote answered 401): the session closes.
  ASSERT_NE(fake_.session(0), nullptr);
  (void)fake_.session(0)->Close();
  auto s = WaitState(*manager_, [](auto& st) { return st.state == "failed"; });
  EXPECT_EQ(s.state, "failed");
  EXPECT_EQ(s.error_code, "connection_lost");
  EXPECT_EQ(s.message, "远程连接已中断，请重新连接并核对云端任务");
  EXPECT_EQ(s.instance_id, "inst-1");
  EXPECT_EQ(s.connection_id, started.connection_id);
  // The state still names this connection id, yet there is no live session left to lend.
  EXPECT_FALSE(manager_->Acquire(started.connection_id));

  // A failed manager accepts a new attempt, with a new id.
  auto [again, err2] = manager_->Connect(host_id_, {});
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_NE(again.connection_id, started.connection_id);
}

TEST_F(ManagerTest, FailedAttemptsShowTheirFailure) {
  struct Case {
    base::Error err;
    std::string code, message;
    bool key;
  };
  // The cases are a failure that carries a host key, a failure wrapped in another error whose code
  // must still be found, and a plain error, which gets a general code and text instead of its own
  // message.
  std::vector<Case> cases = {
      {HostKeyFailure("host_key_unknown", "请核对并确认 SSH 主机密钥指纹后重新连接",
                      HostKey{"ssh-ed25519", "SHA256:x"}),
       "host_key_unknown", "请核对并确认 SSH 主机密钥指纹后重新连接", true},
      {base::Wrap(Failure("ssh_auth_failed", "SSH 认证未完成，请检查用户名和密钥"), "dial"),
       "ssh_auth_failed", "SSH 认证未完成，请检查用户名和密钥", false},
      {base::Error::New("socket exploded"), "connection_failed", "远程连接未完成", false},
  };
  // The fake's count is never reset, so the three attempts wait for 1, 2 and 3.
  int n = 0;
  for (const auto& c : cases) {
    auto [started, err] = manager_->Connect(host_id_, {});
    ASSERT_FALSE(err) << err.message();
    fake_.WaitStarted(++n);
    fake_.Give({.err = c.err, .phases = {"ssh_auth"}});
    // Connect has already replaced the previous case's "failed" state, so this cannot match a
    // stale one.
    auto s = WaitState(*manager_, [](auto& st) { return st.state == "failed"; });
    EXPECT_EQ(s.state, "failed");
    EXPECT_EQ(s.error_code, c.code);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(s.host_key.has_value(), c.key);
    // A failure keeps the last phase reported, whereas success clears it.
    EXPECT_EQ(s.phase, "ssh_auth");
    EXPECT_EQ(s.connection_id, started.connection_id);
    EXPECT_EQ(s.host_id, host_id_);
  }
}

TEST_F(ManagerTest, DisconnectWhileConnectingDropsTheResult) {
  auto [started, err] = manager_->Connect(host_id_, {});
  ASSERT_FALSE(err);
  fake_.WaitStarted(1);
  EXPECT_FALSE(manager_->Disconnect(started.connection_id));
  EXPECT_EQ(manager_->Snapshot().state, "disconnected");
  // The attempt's context ended: the fake gives up; and a late success is
  // closed and leaves the state alone.
  fake_.Give({.succeed = true});
  // That nothing changes cannot be polled for, so the test gives a late result time to arrive.
  // Whether the fake gave up or took the outcome depends on timing; the state must be the same
  // either way.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(manager_->Snapshot().state, "disconnected");
}

TEST_F(ManagerTest, UnknownHostAndClose) {
  auto [st, err] = manager_->Connect("no-such-id", {});
  ASSERT_TRUE(err);
  EXPECT_EQ(FindError(err)->code(), "host_not_found");

  HostProfile bad;
  bad.name = "x";
  bad.host = "bad host name";
  bad.user = "u";
  bad.auth.kind = "agent";
  // Like the unknown host above, this is refused by the call itself, not through a later "failed"
  // state.
  auto [st2, err2] = manager_->ConnectProfile(bad, {});
  ASSERT_TRUE(err2);
  EXPECT_EQ(FindError(err2)->code(), "invalid_profile");

  auto [started, err3] = manager_->Connect(host_id_, {});
  ASSERT_FALSE(err3);
  fake_.WaitStarted(1);
  // No outcome was given, so the fake returns early only because its context ends. There is no
  // session yet, hence no close error.
  EXPECT_FALSE(manager_->Close());  // cancels the attempt and waits for it
  EXPECT_EQ(manager_->Snapshot().state, "disconnected");
  auto [st4, err4] = manager_->Connect(host_id_, {});
  ASSERT_TRUE(err4);
  EXPECT_EQ(FindError(err4)->code(), "manager_closed");
  EXPECT_EQ(err4.message(), "远程连接服务已关闭");
}

}  // namespace
}  // namespace tolv::hosts::remote
