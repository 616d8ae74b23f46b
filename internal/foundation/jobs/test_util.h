// The fixture of the job manager's tests, shared with the tests of packages
// that feed a manager (the environment's setup progress, for one).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/eventlog/test_util.h"
#include "internal/foundation/jobs/job.h"
#include "internal/foundation/jobs/manager.h"

namespace tolv::jobs::testing {

// A job manager over a fresh event store, with a clock the test moves.
class ManagerTest : public eventlog::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = std::make_shared<const eventlog::Store>(eventlog::Store::New(logs_));
  }

  // Options over the test's store and clock; no progress parser.
  Manager::Options Options() {
    Manager::Options o;
    o.store = store_;
    o.now = [this] { return t0_ + std::chrono::nanoseconds(clock_.load()); };
    return o;
  }
  void Tick(std::chrono::nanoseconds d) { clock_ += d.count(); }

  static Submission Request(std::string kind, Step body, std::string initiator = "desktop") {
    Submission s;
    s.kind = std::move(kind);
    s.initiator = std::move(initiator);
    s.body = std::move(body);
    return s;
  }

  // Waits (bounded) until the current record has finished.
  static Job WaitFinished(const Manager& m) {
    for (int i = 0; i < 4000; i++) {
      Job j = m.Snapshot();
      if (!j.running) return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "job did not finish";
    return m.Snapshot();
  }

  // Waits (bounded) until the body of the job with this id runs.
  static std::shared_ptr<Execution> WaitActive(const Manager& m, const std::string& id) {
    for (int i = 0; i < 4000; i++) {
      auto exec = m.Active();
      if (exec && exec->id() == id) return exec;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "job body did not start";
    return nullptr;
  }

  std::vector<std::string> TaskLines(std::string_view source = "task") {
    auto events = store_->EventsSince({}, source);
    EXPECT_TRUE(events.has_value());
    std::vector<std::string> out;
    if (events) {
      for (const auto& e : *events) out.push_back(e.level + " " + e.message);
    }
    return out;
  }

  std::shared_ptr<const eventlog::Store> store_;
  const std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> clock_{0};
};

}  // namespace tolv::jobs::testing
