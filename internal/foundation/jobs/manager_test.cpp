/*
 * Runs a Manager, and later a Runner on top of it, through whole job lifetimes and checks the
 * records, task events and side effects they leave. Bodies run on the manager's task threads, so a
 * test steers them with a base::Signal, a mutex it holds itself or the job's context. The record
 * is read once the job has ended; flags and counters that a late task could still change are read
 * after Close, which waits for every task. The tests with FakeService go through Runner::Submit
 * and read the fake's call list to see which service actions a submission caused and in what
 * order.
 */
#include "internal/foundation/jobs/manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/sync.h"
#include "internal/foundation/jobs/runner.h"
#include "internal/foundation/jobs/test_util.h"
#include "internal/foundation/usererror/usererror.h"

namespace tolv::jobs {
namespace {

using namespace std::chrono_literals;

using JobsTest = testing::ManagerTest;

// A body that waits until its job is cancelled, then returns what it is
// told to.
Step WaitCancelled(const Manager& m, base::Error result, std::atomic<bool>* returned = nullptr) {
  // The body keeps a reference to m, so the manager has to outlive it. The flag is set just before
  // the return: whoever sees it true knows the wait has ended.
  return [&m, result, returned] {
    // Active() gives this very execution, since its body is what runs. The temporary shared_ptr
    // lives until wait() returns, which keeps the context reference valid.
    m.Active()->context().wait();
    if (returned != nullptr) returned->store(true);
    return result;
  };
}

TEST_F(JobsTest, StopSupersedesRunningStartAndRunsAfterItsBody) {
  // Declared before the manager, so it is destroyed after it: the manager's destructor waits for
  // tasks that may still hold this mutex.
  std::mutex op;
  Manager m(Options());
  std::atomic<bool> start_returned{false};
  Submission start =
      Request("start", WaitCancelled(m, base::ErrCanceled(), &start_returned), "agent");
  // Both submissions name the same mutex. That is what makes the stop's body wait until the
  // start's body has returned.
  start.lock = &op;
  auto first = m.Submit(start);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id.size(), 12u);
  EXPECT_EQ(first->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The result is a copy made at submission, so it shows the initial text however far the task has
  // come since.
  EXPECT_EQ(first->message, "正在准备…");
  EXPECT_TRUE(first->running);
  // The stop has to arrive while the start's body runs. Superseded any earlier, the start would
  // never run its body and start_returned would stay false. The execution is kept to write through
  // it once it is no longer current.
  auto start_exec = WaitActive(m, first->id);
  ASSERT_TRUE(start_exec);

  std::atomic<bool> stop_saw_start_returned{false};
  Submission stop = Request("stop", [&] {
    // Read inside the stop's body, on its own task: it is true only if the start's body got to its
    // end first.
    stop_saw_start_returned = start_returned.load();
    return base::Error();
  });
  stop.lock = &op;
  auto second = m.Submit(stop);
  ASSERT_TRUE(second);
  EXPECT_NE(second->id, first->id);
  EXPECT_EQ(second->kind, "stop");
  EXPECT_TRUE(second->running);

  // No wait is needed here: the start's record is closed and moved aside within Submit, whether or
  // not its task has ended.
  auto old = m.Find(first->id);
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->running);
  EXPECT_TRUE(old->canceled);
  EXPECT_EQ(old->superseded_by, second->id);
  // The canceller is the stop's initiator, which Request sets to "desktop" when none is given, and
  // not the "agent" that asked for the start.
  EXPECT_EQ(old->canceled_by, "desktop");
  EXPECT_EQ(old->message, "已取消：已被停止环境替换");

  // Output of the superseded job goes nowhere.
  start_exec->Write("late line of the old job\n");
  jobs::Job done = WaitFinished(m);
  EXPECT_EQ(done.id, second->id);
  EXPECT_EQ(done.message, "已完成");
  EXPECT_TRUE(stop_saw_start_returned);
  EXPECT_EQ(done.log.find("late line"), std::string::npos);
  // The superseded record is kept as it was replaced, not as its task ended.
  EXPECT_EQ(m.Find(first->id)->message, "已取消：已被停止环境替换");
  // Close also waits for the superseded start's task, so an event it might write late would be in
  // the store before the lines are read.
  m.Close();
  auto lines = TaskLines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "info start canceled; superseded by stop (desktop)"),
      lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "info stop completed"), lines.end());
  // The start's end is logged once, as superseded. Its task, ending later with ErrCanceled, must
  // not add a plain cancellation line.
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "info start canceled (desktop)"), lines.end());
}

TEST_F(JobsTest, SupersededBeforeItsBodyRanNeverRunsIt) {
  std::mutex op;
  Manager m(Options());
  std::unique_lock held(op);  // someone else holds the operation lock
  std::atomic<bool> start_ran{false};
  Submission start = Request("start", [&] {
    start_ran = true;
    return base::Error();
  });
  start.lock = &op;
  auto first = m.Submit(start);
  ASSERT_TRUE(first);
  // The empty result only says that no body was running. The job is cancelled all the same, with
  // "agent" as its canceller, and the stop below then puts "desktop" in its place.
  EXPECT_EQ(m.CancelRunningBy("agent"), "");  // no body runs yet
  Submission stop = Request(
      "stop", [] { return base::Error(); }, "desktop");
  stop.lock = &op;
  auto second = m.Submit(stop);
  ASSERT_TRUE(second);
  // A record superseded while running names the superseding initiator.
  EXPECT_EQ(m.Find(first->id)->canceled_by, "desktop");
  EXPECT_EQ(m.Find(first->id)->message, "已取消：已被停止环境替换");
  // Until here neither body can run. From now on the start's task can get the mutex too, and has
  // to notice its cancellation instead of running the body.
  held.unlock();
  EXPECT_EQ(WaitFinished(m).message, "已完成");
  m.Close();
  // Checked after Close because the stop finishing does not show that the start's task is done; a
  // body run late would be missed.
  EXPECT_FALSE(start_ran);
}

TEST_F(JobsTest, CancelledBeforeItsBodyRanEndsCancelled) {
  std::mutex op;
  Manager m(Options());
  std::unique_lock held(op);
  std::atomic<bool> ran{false};
  // A plain bool is enough: it is read only after Close has waited for the task that could write
  // it.
  bool after_ran = false;
  Submission s = Request("settings", [&] {
    ran = true;
    return base::Error();
  });
  s.lock = &op;
  s.after_success = [&] {
    after_ran = true;
    return base::Error();
  };
  ASSERT_TRUE(m.Submit(s));
  // The task still waits for the mutex, so no body result exists to end the job with. The
  // cancellation alone has to decide the final record and keep the after-success step from
  // running.
  m.CancelRunningBy("setup");
  held.unlock();
  jobs::Job j = WaitFinished(m);
  EXPECT_TRUE(j.canceled);
  EXPECT_EQ(j.canceled_by, "setup");
  EXPECT_EQ(j.message, "已取消");
  m.Close();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(after_ran);
}

TEST_F(JobsTest, SecondJobWhileOneRunsIsBusyUnlessStop) {
  Manager m(Options());
  base::Signal release;
  auto first = m.Submit(Request("mystery-kind", [&] {
    release.wait();
    return base::Error();
  }));
  ASSERT_TRUE(first);
  // At this level "logout" is refused like the other kinds; turning a logout into a stop is the
  // Runner's work, not the manager's.
  for (std::string kind : {"start", "settings", "logout"}) {
    auto busy = m.Submit(Request(kind, [] { return base::Error(); }));
    ASSERT_FALSE(busy) << kind;
    // Is() and not equality, because the returned error wraps ErrOperationBusy() to add the text
    // that names the running kind.
    EXPECT_TRUE(base::Is(busy.error(), ErrOperationBusy()));
    // The running kind has no display name of its own.
    EXPECT_EQ(busy.error().message(),
              "另一个操作仍在进行，请稍候：当前正在本次操作。请等待完成，或先停止当前操作。");
  }
  // A refusal must leave the slot alone: the current record is still that of the first job.
  EXPECT_EQ(m.Snapshot().id, first->id);
  release.notify();
  jobs::Job j = WaitFinished(m);
  EXPECT_EQ(j.message, "已完成");
  m.Close();
}

TEST_F(JobsTest, StopWhileStopRunsGivesTheRunningStop) {
  Manager m(Options());
  base::Signal release;
  // Two counters, so the end of the test can tell which of the two after-success steps ran, and
  // that it ran once.
  int first_after = 0, second_after = 0;
  Submission first = Request("stop", [&] {
    release.wait();
    return base::Error();
  });
  first.after_success = [&] {
    ++first_after;
    return base::Error();
  };
  auto a = m.Submit(first);
  ASSERT_TRUE(a);
  Submission again = Request(
      "stop", [] { return base::Error(); }, "agent");
  again.after_success = [&] {
    ++second_after;
    return base::Error();
  };
  // Of this second stop only the after-success step is taken over. Its body is dropped and its
  // initiator is not recorded, so the result is the first stop's record, still with "desktop".
  auto b = m.Submit(again);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id, a->id);
  EXPECT_EQ(b->initiator, "desktop");
  // A stop is never cancelled by request.
  m.CancelRunningBy("agent");
  release.notify();
  jobs::Job j = WaitFinished(m);
  EXPECT_EQ(j.id, a->id);
  EXPECT_EQ(j.message, "已完成");
  EXPECT_FALSE(j.canceled);
  m.Close();
  EXPECT_EQ(first_after, 0);  // replaced by the later one
  EXPECT_EQ(second_after, 1);
  // No new record was made for the second stop, so nothing has superseded the first.
  EXPECT_FALSE(m.Find(a->id)->superseded_by.size());
}

TEST_F(JobsTest, CancelledBodyThatReturnsSuccessCountsAsCancelled) {
  Manager m(Options());
  bool after_ran = false;
  // The empty base::Error means success: the body ends normally although it was cancelled, and the
  // cancellation still has to win over that result.
  Submission s = Request("start", WaitCancelled(m, base::Error()));
  s.after_success = [&] {
    after_ran = true;
    return base::Error();
  };
  auto started = m.Submit(s);
  ASSERT_TRUE(started);
  // Without this wait the cancel could come before the body runs; it would then give an empty id
  // instead of the job's.
  WaitActive(m, started->id);
  EXPECT_EQ(m.CancelRunningBy("agent"), started->id);
  jobs::Job j = WaitFinished(m);
  EXPECT_TRUE(j.canceled);
  EXPECT_EQ(j.canceled_by, "agent");
  EXPECT_EQ(j.message, "已取消");
  EXPECT_TRUE(j.error.empty());
  m.Close();
  // Success alone does not trigger the after-success step; a cancelled job skips it even when its
  // body reports no error.
  EXPECT_FALSE(after_ran);
  auto lines = TaskLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "info start canceled (agent)"), lines.end());
}

TEST_F(JobsTest, SettingsSavedChangesProgressAndCancelTexts) {
  Manager m(Options());
  base::Signal saved;
  auto started = m.Submit(Request("settings", [&] {
    auto exec = m.Active();
    exec->Message("正在应用");
    exec->SettingsSaved();
    // The same call gives a different text after SettingsSaved: "正在重启环境" is stored as
    // "设置已保存，正在重启环境".
    exec->Message("正在重启环境");
    // Signalled after the second Message, so the snapshot taken by the test sees the prefixed text
    // and not an earlier one.
    saved.notify();
    exec->context().wait();
    return base::Error();
  }));
  ASSERT_TRUE(started);
  saved.wait();
  EXPECT_EQ(m.Snapshot().message, "设置已保存，正在重启环境");
  EXPECT_TRUE(m.Snapshot().settings_saved);
  // An empty initiator still cancels the job; it only leaves canceled_by empty. As the settings
  // were saved, the final text is the longer one and not the bare "已取消".
  m.CancelRunningBy("");
  jobs::Job j = WaitFinished(m);
  EXPECT_EQ(j.message, "设置已保存，后续操作已取消");
  EXPECT_EQ(j.canceled_by, "");
  m.Close();
}

TEST_F(JobsTest, FailureOutcomes) {
  const std::string advice =
      "打开“操作详情”查看失败记录；仍无法处理时，在设置中导出诊断包，并附上出错时正在执行的操作。";
  base::Error plain = base::Error::New("boom");
  // kind, settings_saved and err are what the body is given; the other fields are what the
  // finished record must show.
  struct Case {
    std::string name, kind;
    bool settings_saved;
    base::Error err;
    std::string message, recovery, workspace;
    bool network_check_failed;
  };
  // This error carries a recovery hint and a workspace path. Both must reach the record even from
  // below a wrapper, as in the "share" row, and also when a RecoveryError is joined to it.
  auto share = base::Error(
      std::make_shared<ShareError>("share failed", "project-share", "/home/u/proj", plain));
  auto network = base::Error(std::make_shared<NetworkCheckError>(plain));
  auto draft = base::Error(std::make_shared<StaticDraftPendingError>(plain));
  auto recovery = base::Error(std::make_shared<RecoveryError>("vm-repair", plain));
  auto route = base::Error(std::make_shared<RouteRemovedError>("route removed"));
  // The same network error ends in three ways. For "start" and "rebuild" it gives "环境已启动，联网检查未通过"
  // and sets network_check_failed. For "settings" that were saved the text also says so, and the
  // flag stays false. For "settings" not saved it is an ordinary failure, "应用设置失败".
  const std::vector<Case> cases = {
      {"plain", "start", false, plain, "启动环境失败", "", "", false},
      {"unknown kind", "odd-kind", false, plain, "本次操作失败", "", "", false},
      {"share", "project", false, base::Wrap(share, "connect"), "连接项目目录失败", "project-share",
       "/home/u/proj", false},
      {"route removed", "proxy", false, route, "应用代理节点失败", "proxy-route-removed", "",
       false},
      {"share hint wins over a job hint", "project", false, base::Join({share, recovery}),
       "连接项目目录失败", "project-share", "/home/u/proj", false},
      {"job recovery hint", "start", false, recovery, "启动环境失败", "vm-repair", "", false},
      {"start network check", "start", false, network, "环境已启动，联网检查未通过", "", "", true},
      {"rebuild network check, saved", "rebuild", true, network, "环境已启动，联网检查未通过", "",
       "", true},
      {"settings network check", "settings", true, network,
       "设置已保存，环境已启动，联网检查未通过", "", "", false},
      {"settings static draft", "settings", true, draft, "已保存待验证的静态 IP，外网保持关闭", "",
       "", false},
      {"settings other failure", "settings", true, plain, "设置已保存，等待环境恢复", "", "",
       false},
      {"network check of an unsaved settings job", "settings", false, network, "应用设置失败", "",
       "", false},
  };
  // One manager serves all rows, so a hint, workspace or flag left over from the row before would
  // show up as a mismatch in the next.
  Manager m(Options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = m.Submit(Request(c.kind, [&m, &c] {
      if (c.settings_saved) m.Active()->SettingsSaved();
      return c.err;
    }));
    ASSERT_TRUE(started);
    jobs::Job j = WaitFinished(m);
    EXPECT_FALSE(j.running);
    EXPECT_FALSE(j.canceled);
    EXPECT_EQ(j.message, c.message);
    EXPECT_EQ(j.recovery, c.recovery);
    EXPECT_EQ(j.workspace, c.workspace);
    EXPECT_EQ(j.network_check_failed, c.network_check_failed);
    // Whatever the row's message, the error text starts with the kind's display name. The message
    // can differ entirely, as when the environment did start but the check failed.
    EXPECT_TRUE(j.error.starts_with(std::string(JobName(c.kind)) + "失败：")) << j.error;
    EXPECT_TRUE(j.error.ends_with(advice)) << j.error;
  }
  m.Close();
  // The failure is logged with the raw kind and the cause it wraps.
  auto lines = TaskLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "error odd-kind: boom; cause=<nil>"),
            lines.end());
  // Only the next error down is logged as the cause. The row wraps share with "connect", so the
  // cause is "share failed", not the "boom" that share itself wraps.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "error project: connect: share failed; cause=share failed"),
            lines.end());
}

// A start whose environment came up but whose network check failed shows
// the check's own reason: the service knows it, so it is never the unknown
// one.
TEST_F(JobsTest, ANetworkCheckFailureShowsTheChecksReason) {
  const std::string reason = "联网检查未通过：DNS 与解析约束未能确认。检查 DNS 配置。外网保持关闭。";
  for (const char* kind : {"start", "rebuild", "settings"}) {
    SCOPED_TRACE(kind);
    Manager m(Options());
    auto network = base::Error(std::make_shared<NetworkCheckError>(base::Error::New(reason)));
    auto started = m.Submit(Request(kind, [&m, network] {
      // Needed for the "settings" round: there a network check failure is told apart from other
      // failures only once the settings are saved.
      m.Active()->SettingsSaved();
      // The wrapper puts "start" in front of the error's own text, yet the expected text below
      // holds only the reason. It has to come from the error inside the NetworkCheckError, not
      // from the outermost message.
      return base::Wrap(network, "start");
    }));
    ASSERT_TRUE(started);
    jobs::Job j = WaitFinished(m);
    EXPECT_EQ(j.error, usererror::Message(JobName(kind), reason, kFailureAdvice));
    EXPECT_EQ(j.error.find("未能取得可识别的错误原因"), std::string::npos) << j.error;
    m.Close();
  }
}

TEST_F(JobsTest, AUserFailureOfTheBodyKeepsItsReason) {
  const std::string advice(kFailureAdvice);
  // error is the whole expected text: job name, "失败：", reason, "。" and advice. The first two rows
  // hold the same reason words, but only the usererror one may show them; the plain error gets the
  // general "未能取得可识别的错误原因".
  struct Case {
    std::string name;
    base::Error err;
    std::string error;
  } cases[] = {
      {"user failure", usererror::New("启动环境", "此版本尚未提供该功能：本机环境", advice, {}),
       "启动环境失败：此版本尚未提供该功能：本机环境。" + advice},
      {"plain error", base::Error::New("此版本尚未提供该功能：本机环境"),
       "启动环境失败：未能取得可识别的错误原因。" + advice},
      // Only a user failure at the top counts; one below a wrapper is a
      // cause like any other.
      {"wrapped user failure", base::Wrap(usererror::New("启动环境", "inner", advice, {}), "outer"),
       "启动环境失败：未能取得可识别的错误原因。" + advice},
  };
  Manager m(Options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing c by reference works because the job is waited for before the loop moves on.
    ASSERT_TRUE(m.Submit(Request("start", [&c] { return c.err; })));
    jobs::Job j = WaitFinished(m);
    EXPECT_EQ(j.message, "启动环境失败");
    EXPECT_EQ(j.error, c.error);
  }
  m.Close();
}

TEST_F(JobsTest, FaultInBodyFailsTheJobAndReleasesTheLock) {
  std::mutex op;
  Manager m(Options());
  Submission s =
      Request("start", []() -> base::Error { throw std::runtime_error("boom in body"); });
  s.lock = &op;
  ASSERT_TRUE(m.Submit(s));
  jobs::Job j = WaitFinished(m);
  EXPECT_EQ(j.message, "启动环境失败");
  EXPECT_FALSE(j.error.empty());
  // The record can be finished before the task has let go of the mutex. Close waits for the task
  // itself, so the try_lock that follows tests the release and not the timing.
  m.Close();
  EXPECT_TRUE(op.try_lock());
  op.unlock();
  auto events = store_->EventsSince({}, "task");
  ASSERT_TRUE(events);
  bool found = false;
  for (const auto& e : *events) {
    // The event's text is the exception's what() on the first line with the stack after it, so
    // only the start is compared here and the length further down.
    if (e.level == "error" && e.message.starts_with("panic: boom in body\n")) {
      found = true;
      EXPECT_GT(e.message.size(), std::string("panic: boom in body\n").size());  // the stack
    }
  }
  EXPECT_TRUE(found);
  // The slot takes the next job.
  Manager again(Options());
  EXPECT_TRUE(again.Submit(Request("stop", [] { return base::Error(); })));
}

TEST_F(JobsTest, LogKeepsTheLast24000BytesOfOutputLines) {
  Manager m(Options());
  std::string all;
  auto started = m.Submit(Request("start", [&] {
    auto exec = m.Active();
    for (int i = 0; i < 400; i++) {
      std::string line = "output line " + std::to_string(i) + " " + std::string(80, 'x');
      all += line + "\n";
      // Lines arrive in pieces, as pipes deliver them.
      exec->Write(line.substr(0, 10));
      // This second piece brings the newline that completes the line; the ten bytes before it must
      // be held until then.
      exec->Write(line.substr(10) + "\n");
    }
    return base::Error();
  }));
  ASSERT_TRUE(started);
  jobs::Job j = WaitFinished(m);
  m.Close();
  ASSERT_GT(all.size(), kMaxLogBytes);
  EXPECT_EQ(j.log.size(), kMaxLogBytes);
  EXPECT_EQ(j.log, all.substr(all.size() - kMaxLogBytes));
  // Every line still reaches the event store under the job's source.
  auto events = store_->EventsSince({}, "task/start");
  ASSERT_TRUE(events);
  // There were 800 writes but only 400 lines: an event is one completed line, not one Write, and
  // the log's size limit does not apply to the store.
  EXPECT_EQ(events->size(), 400u);
}

TEST_F(JobsTest, FindAndExecutions) {
  Manager m(Options());
  EXPECT_FALSE(m.Find(""));
  EXPECT_FALSE(m.Find("000000000000"));
  auto empty = m.CurrentExecution();
  EXPECT_EQ(empty->id(), "");
  EXPECT_FALSE(empty->context().done());
  empty->Message("ignored");
  // "dropped\n" is 8 bytes. The full count is returned although nothing is kept, so a writer does
  // not take the drop for a short write.
  EXPECT_EQ(empty->Write("dropped\n"), 8u);

  auto a = m.Submit(Request("setup", [] { return base::Error(); }));
  ASSERT_TRUE(a);
  WaitFinished(m);
  auto b = m.Submit(Request("stop", [] { return base::Error(); }));
  ASSERT_TRUE(b);
  WaitFinished(m);
  // The third submission pushes the first record out: c becomes the current one, b the previous
  // one, and a can no longer be found.
  auto c = m.Submit(Request("stop", [] { return base::Error(); }));
  ASSERT_TRUE(c);
  WaitFinished(m);
  EXPECT_FALSE(m.Find(""));
  EXPECT_EQ(m.Find(c->id)->id, c->id);
  EXPECT_EQ(m.Find(b->id)->id, b->id);
  EXPECT_FALSE(m.Find(a->id));  // only the current and the previous record are kept
  // b had finished before c came. It is still marked as superseded, but not as cancelled, which
  // happens only to a job replaced while running.
  EXPECT_EQ(m.Find(b->id)->superseded_by, c->id);
  EXPECT_FALSE(m.Find(b->id)->canceled);
  m.Close();
}

TEST_F(JobsTest, CloseCancelsTheRunningJobAndRefusesLaterOnes) {
  Manager m(Options());
  auto started = m.Submit(Request("start", WaitCancelled(m, base::ErrCanceled())));
  ASSERT_TRUE(started);
  WaitActive(m, started->id);
  m.Close();  // returns once the task has ended
  jobs::Job j = m.Snapshot();
  EXPECT_FALSE(j.running);
  EXPECT_TRUE(j.canceled);
  // Nobody asked for this cancellation by name, so Close records "desktop".
  EXPECT_EQ(j.canceled_by, "desktop");
  // The stop is in the list because its right to replace a running job does not get it past a
  // closed manager.
  for (std::string kind : {"start", "stop"}) {
    auto refused = m.Submit(Request(kind, [] { return base::Error(); }));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ErrServiceClosing());
  }
}

// ---- The service's rules ------------------------------------------------------

class FakeService : public Service {
 public:
  // Public so that a test can hold op itself and play another operation that keeps jobs waiting.
  std::mutex mu, op;
  bool closing = false;
  std::string storage_error;
  base::Error intent_error;
  bool unprepared = true;
  base::Error account_error;
  // What was asked, in order.
  std::vector<std::string> calls;
  base::Context life = base::Context::Background();

  std::mutex& StateLock() override { return mu; }
  std::mutex& OperationLock() override { return op; }
  bool ClosingLocked() override { return closing; }
  std::string StorageRecoveryErrorLocked() override { return storage_error; }
  // A fixed value other than the default 0, so a test can tell that it came through the submission
  // to the execution.
  uint64_t NetworkPauseVersionLocked() override { return 7; }
  base::Error SaveNetworkIntentUnpausedLocked() override {
    // Noted before the result is returned, so a failed attempt shows in the list too.
    calls.push_back("save intent");
    return intent_error;
  }
  void CancelSafetyObservationLocked() override { calls.push_back("cancel observation"); }
  void ReleaseOnboardingLeaseLocked() override { calls.push_back("release lease"); }
  // A question like this one leaves no entry in calls. Tests compare the whole list, so an entry
  // added here would break them.
  bool VMEnvironmentUnprepared() override { return unprepared; }
  void CloseProxyGate(std::string_view reason) override {
    calls.push_back("close gate " + std::string(reason));
  }
  base::Error LockAccount() override {
    calls.push_back("lock account");
    return account_error;
  }
  base::Context LifetimeContext() override { return life; }
};

TEST_F(JobsTest, ServiceRefusesWhileClosingOrWithStoragePending) {
  FakeService svc;
  Manager m(Options());
  Runner r(svc, m);
  svc.closing = true;
  auto closing = r.Submit("agent", "start", "", [] { return base::Error(); });
  ASSERT_FALSE(closing);
  EXPECT_EQ(closing.error(), ErrServiceClosing());

  svc.closing = false;
  svc.storage_error = "存储目录不可用";
  for (std::string kind : {"start", "stop", "logout"}) {
    auto refused = r.Submit("desktop", kind, "", [] { return base::Error(); });
    ASSERT_FALSE(refused) << kind;
    EXPECT_EQ(refused.error().message(), "环境存储待恢复，请在设置中恢复后继续。存储目录不可用");
  }
  // The refusals come before any action on the service: even the refused "start" did not try to
  // save the network intent.
  EXPECT_TRUE(svc.calls.empty());
  EXPECT_FALSE(m.Snapshot().running);
  // storage_error is still set. These two kinds are let through in spite of it, while even a stop
  // was refused above.
  for (std::string kind : {"storage-recovery", "device-reset"}) {
    auto ok = r.Submit("desktop", kind, "", [] { return base::Error(); });
    ASSERT_TRUE(ok) << kind;
    WaitFinished(m);
  }
  m.Close();
}

TEST_F(JobsTest, ServiceSavesNetworkIntentForStartsAndClosesGateWhenItCannot) {
  FakeService svc;
  Manager m(Options());
  Runner r(svc, m);
  svc.intent_error = base::Error::New("disk full");
  for (std::string kind : {"safety", "start", "restore"}) {
    svc.calls.clear();
    auto refused = r.Submit("desktop", kind, "", [] { return base::Error(); });
    ASSERT_FALSE(refused) << kind;
    EXPECT_EQ(refused.error(), svc.intent_error);
    // The failed save is followed by closing the gate and nothing else; the safety observation is
    // not cancelled for a job that never starts.
    EXPECT_EQ(svc.calls, (std::vector<std::string>{
                             "save intent", "close gate 网络恢复意图无法保存，外网保持关闭"}));
  }
  EXPECT_FALSE(m.Snapshot().running);
  // The empty id shows that no record was made at all, not just that a job ended quickly.
  EXPECT_EQ(m.Snapshot().id, "");

  svc.calls.clear();
  // intent_error is still set here, yet the stop goes through because it does not save the intent.
  auto stop = r.Submit("desktop", "stop", "", [] { return base::Error(); });
  ASSERT_TRUE(stop);
  WaitFinished(m);
  EXPECT_EQ(svc.calls, std::vector<std::string>{"cancel observation"});

  svc.calls.clear();
  svc.intent_error = {};
  std::atomic<uint64_t> version{0};
  auto start = r.Submit("desktop", "start", "", [&] {
    // The fake's 7 has to travel from the service into the submission and on to the execution that
    // the body sees.
    version = m.Active()->pause_version();
    return base::Error();
  });
  ASSERT_TRUE(start);
  EXPECT_EQ(start->target, "");
  WaitFinished(m);
  EXPECT_EQ(version, 7u);
  EXPECT_EQ(svc.calls, (std::vector<std::string>{"save intent", "cancel observation"}));
  m.Close();
}

TEST_F(JobsTest, AgentStartOfUnpreparedEnvironmentReleasesOnboardingLease) {
  struct Case {
    std::string initiator, kind;
    bool unprepared;
    bool released;
  };
  // Only the agent releases the lease. Its "start" does so just when the environment is
  // unprepared, its "guest-install" even when it is prepared, and its "setup" not at all.
  for (const Case& c : std::vector<Case>{
           {"agent", "start", true, true},
           {"agent", "guest-install", false, true},
           {"agent", "start", false, false},
           {"desktop", "start", true, false},
           {"agent", "setup", true, false},
       }) {
    // A new fake for each row, since calls only grows and an earlier release would count for later
    // rows.
    FakeService svc;
    svc.unprepared = c.unprepared;
    Manager m(Options());
    Runner r(svc, m);
    ASSERT_TRUE(r.Submit(c.initiator, c.kind, "", [] { return base::Error(); }));
    WaitFinished(m);
    m.Close();
    bool released =
        std::find(svc.calls.begin(), svc.calls.end(), "release lease") != svc.calls.end();
    EXPECT_EQ(released, c.released) << c.initiator << " " << c.kind;
  }
}

TEST_F(JobsTest, LogoutIsAStopThatLocksTheAccount) {
  // Nothing runs: the logout starts a stop that locks after success.
  {
    FakeService svc;
    Manager m(Options());
    Runner r(svc, m);
    auto j = r.Submit("desktop", "logout", "", [] { return base::Error(); });
    ASSERT_TRUE(j);
    // The record shows the kind the job runs as, so a caller looking for "logout" in it would not
    // find it.
    EXPECT_EQ(j->kind, "stop");
    EXPECT_EQ(WaitFinished(m).message, "已完成");
    m.Close();
    EXPECT_EQ(std::count(svc.calls.begin(), svc.calls.end(), "lock account"), 1);
  }
  // A stop runs: the logout attaches the lock to it and starts nothing.
  {
    FakeService svc;
    Manager m(Options());
    Runner r(svc, m);
    base::Signal release;
    auto stop = r.Submit("desktop", "stop", "", [&] {
      release.wait();
      return base::Error();
    });
    ASSERT_TRUE(stop);
    auto logout = r.Submit("agent", "logout", "", [] { return base::Error(); });
    ASSERT_TRUE(logout);
    EXPECT_EQ(logout->id, stop->id);
    // The stop's body still waits for release, so its after-success step, which locks the account,
    // cannot have run yet.
    EXPECT_TRUE(std::find(svc.calls.begin(), svc.calls.end(), "lock account") == svc.calls.end());
    release.notify();
    EXPECT_EQ(WaitFinished(m).message, "已完成");
    m.Close();
    EXPECT_EQ(std::count(svc.calls.begin(), svc.calls.end(), "lock account"), 1);
  }
  // The account cannot be locked: the stop fails with that error.
  {
    FakeService svc;
    // The body succeeds and only the step after it fails. That is enough to fail the job, and the
    // message speaks of the stop, not of a logout.
    svc.account_error = base::Error::New("account store unavailable");
    Manager m(Options());
    Runner r(svc, m);
    ASSERT_TRUE(r.Submit("desktop", "logout", "", [] { return base::Error(); }));
    jobs::Job j = WaitFinished(m);
    EXPECT_EQ(j.message, "停止环境失败");
    m.Close();
  }
}

TEST_F(JobsTest, OperationContextAndMessageFollowTheRunningBody) {
  FakeService svc;
  auto [life, end_life] = base::WithCancel(base::Context::Background());
  svc.life = life;
  Manager m(Options());
  Runner r(svc, m);
  r.SetMessage("nobody hears this");
  // Comparing the states checks for the very same context and not a similar one: while no body
  // runs, it is the service's lifetime context.
  EXPECT_EQ(r.OperationContext().state(), life.state());
  EXPECT_FALSE(r.Busy());
  base::Signal in_body, release;
  auto j = r.Submit("desktop", "resources", "", [&] {
    in_body.notify();
    release.wait();
    return base::Error();
  });
  ASSERT_TRUE(j);
  // Until the body has begun there is no active execution, and OperationContext would still give
  // the lifetime context.
  in_body.wait();
  EXPECT_TRUE(r.Busy());
  base::Context op_ctx = r.OperationContext();
  EXPECT_EQ(op_ctx.state(), m.Active()->context().state());
  r.SetMessage("正在调整");
  EXPECT_EQ(m.Snapshot().message, "正在调整");
  release.notify();
  WaitFinished(m);
  EXPECT_TRUE(op_ctx.done());  // a job's context ends with the job
  // The end of a job must not reach the service's lifetime context, or one finished job would
  // cancel whatever else depends on it.
  EXPECT_FALSE(life.done());
  m.Close();
  end_life();
}

TEST_F(JobsTest, LockCompletion) {
  FakeService svc;
  Manager m(Options());
  Runner r(svc, m, Runner::Options{std::chrono::milliseconds(5), std::chrono::milliseconds(80)});

  // Free: the caller holds the lock afterwards.
  ASSERT_FALSE(r.LockCompletion(base::Context::Background()));
  EXPECT_FALSE(svc.op.try_lock());
  // Held by another operation until the limit: the time-out text.
  EXPECT_EQ(r.LockCompletion(base::Context::Background()), ErrCompletionTimeout());
  // Held, and the caller's context ends with a cause: that cause.
  base::Error why = base::Error::New("client gone");
  auto [ctx, cancel] = base::WithCancelCause(base::Context::Background());
  cancel(why);
  // The same lock is held as in the time-out case. The context has already ended, so its cause
  // must be returned and not the time-out error.
  EXPECT_EQ(r.LockCompletion(ctx), why);
  // Gives back the lock taken by the first LockCompletion call; the unique_lock below would
  // otherwise wait for it forever.
  svc.op.unlock();

  // A job runs (waiting for the lock, here): busy at once.
  std::unique_lock held(svc.op);
  ASSERT_TRUE(r.Submit("desktop", "start", "", [] { return base::Error(); }));
  // The job counts as running from its submission, although its body is stuck behind held. That
  // gives the busy error and not a time-out on the same lock.
  EXPECT_EQ(r.LockCompletion(base::Context::Background()), ErrOperationBusy());
  // Must come before WaitFinished: the job's task needs this mutex to run its body and finish.
  held.unlock();
  WaitFinished(m);
  m.Close();
}

}  // namespace
}  // namespace tolv::jobs
