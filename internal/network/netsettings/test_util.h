// The network tests' stand-in for the service core: the state lock, the
// facts it answers, and what it was asked to do.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/network/netsettings/gate_state.h"

namespace tolv::network::netsettings::nettest {

struct Event {
  std::string level, source, message;
};

class TestCore : public Core {
 public:
  TestCore(std::string config_dir, std::string instance_dir)
      : config_dir_(std::move(config_dir)), instance_dir_(std::move(instance_dir)) {}
  // on_mu runs on the asking thread before the mutex is handed out, so before that caller can lock
  // it. A hook that wants the lock must take mu directly: calling Mu() from inside the hook would
  // run the hook again without end.
  std::mutex& Mu() override {
    if (on_mu) on_mu();
    return mu;
  }
  std::string ConfigDir() override { return config_dir_; }
  std::string ConfigPath() override { return config_dir_ + "/config.json"; }
  std::string InstanceDir() override { return instance_dir_; }
  bool VMRunning() override { return vm_running; }
  bool ReadyLocked() override { return ready; }
  bool ClosingLocked() override { return closing; }
  std::string RunningJobLocked() override { return running_job; }
  std::string LastJobIDLocked() override { return last_job_id; }
  bool ContainerConfigured() override { return container; }
  void CancelCheckAndMonitorLocked() override { ++cancels; }
  // The body is only stored, not run, and the empty error tells the caller that the job was
  // accepted. A test that wants the job's effects calls submitted[i].second() itself, at a moment
  // of its choosing.
  base::Error SubmitJob(std::string_view kind, std::function<base::Error()> body) override {
    submitted.emplace_back(std::string(kind), std::move(body));
    return {};
  }
  // A background context has no deadline and is not cancelled, so a body run by the test goes on
  // until it returns by itself.
  base::Context JobContext() override { return base::Context::Background(); }
  void SetJobMessage(std::string_view text) override { messages.emplace_back(text); }
  base::Context Lifetime() override { return base::Context::Background(); }
  void AppendEvent(std::string_view level, std::string_view source,
                   std::string_view message) override {
    events.push_back({std::string(level), std::string(source), std::string(message)});
  }
  void Log(std::string_view level, std::string_view source, std::string_view message) override {
    logs.push_back({std::string(level), std::string(source), std::string(message)});
  }

  // The same mutex that Mu() returns. The Locked getters above neither take it nor check that it
  // is held.
  std::mutex mu;
  // Called whenever the state lock is asked for (set before any thread
  // that asks runs).
  std::function<void()> on_mu;
  // The defaults describe a service that is up and idle, so a test sets only the facts it wants to
  // differ.
  bool vm_running = true, ready = true, closing = false, container = false;
  std::string running_job, last_job_id;
  int cancels = 0;
  std::vector<std::pair<std::string, std::function<base::Error()>>> submitted;
  std::vector<std::string> messages;
  std::vector<Event> events, logs;

 private:
  std::string config_dir_, instance_dir_;
};

}  // namespace tolv::network::netsettings::nettest
