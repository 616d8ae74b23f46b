// A service of its own for an area's tests: the area installs itself
// against it as against the real one, and the test sends requests through
// its route table.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/sync.h"
#include "internal/foundation/jobs/job.h"
#include "internal/foundation/jobs/manager.h"
#include "internal/foundation/jobs/runner.h"
#include "internal/foundation/serviceapi/service.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/web/mux.h"

namespace tolv::serviceapi::testing {

// One object plays nearly every part of a Service, so View hands out references to this same
// object and it must outlive whatever an install keeps. The public fields are the test's controls
// and its record: flags, facts and tokens to set, patterns and steps to inspect. Monitors, steps
// after a pass and ready steps are only stored; a test that needs them run calls them itself.
class LocalService final : public RouteTable,
                           public Lifetime,
                           public Sessions,
                           public Schedule,
                           public Events,
                           public Environment {
 public:
  LocalService() : job_service_(*this), job_runner_(job_service_, job_manager_) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  }
  // Ends the lifetime context first so that work bound to it can stop, then closes the jobs, then
  // blocks until each activity's end was called. An activity that is never ended hangs the test
  // here.
  ~LocalService() override {
    cancel_();
    job_manager_.Close();
    activities_.wait();
  }

  // This service as an install sees it.
  Service View() {
    // The order has to follow the fields of Service, because one object fills several places.
    return Service{*this, *this, *this, neighbours, facts, *this, *this,
                   job_manager_, job_runner_, *this};
  }

  // Runs install against this service; its error, else the first refused
  // registration.
  base::Error Run(InstallFunc install) {
    Service s = View();
    if (base::Error err = install(s)) return err;
    // errs_ is not cleared, so a second Run reports the refusals of the first as well.
    return base::Join(errs_);
  }

  // ---- RouteTable
  void Handle(std::string_view pattern, web::HandlerFunc handler, Modes modes) override {
    // A route outside the service's modes is skipped silently, not counted as refused. The default
    // of modes belongs to RouteTable: a call made directly on a LocalService has to name them.
    if (!InMode(modes, facts.client_only, facts.desktop_entry)) return;
    if (base::Error err = mux_.Handle(pattern, std::move(handler))) {
      Fail(pattern, err);
      return;
    }
    patterns.emplace_back(pattern);
  }
  void HandleUnlisted(std::string_view pattern, web::HandlerFunc handler) override {
    if (base::Error err = mux_.Handle(pattern, std::move(handler))) Fail(pattern, err);
  }
  void Fail(std::string_view pattern, const base::Error& err) override {
    errs_.push_back(base::Wrap(err, "route " + std::string(pattern)));
  }

  // ---- Lifetime
  base::Context Context() override { return ctx_; }
  base::Result<Activity> BeginActivity(const base::Context& parent) override {
    // Checked before the count goes up, so a refused activity leaves nothing for the destructor to
    // wait for.
    if (closing) return base::Fail(jobs::ErrServiceClosing());
    activities_.add();
    auto [ctx, cancel] = base::WithCancel(parent);
    // The context already ends with its parent; this makes it end with the service's lifetime too.
    auto stop = base::AfterFunc(ctx_, cancel);
    // Shared because std::function copies its closure and a once_flag cannot be copied: all copies
    // of end use one flag, so a repeated call does not lower the count twice.
    auto ended = std::make_shared<std::once_flag>();
    return Activity{ctx, [this, stop, cancel, ended] {
                      std::call_once(*ended, [&] {
                        stop();
                        cancel();
                        // Last, because the destructor may go on as soon as the count reaches
                        // zero, and this object must not be touched after that.
                        activities_.done();
                      });
                    }};
  }
  bool Closing() override { return closing; }
  bool Ready() override { return ready; }
  std::mutex& Lock() override { return mu_; }
  bool ClosingLocked() override { return closing; }
  bool ReadyLocked() override { return ready; }
  std::mutex& OperationLock() override { return op_; }
  // Ends the lifetime context and marks the service closing.
  void Close() {
    // Set before the context ends, so that whatever the cancellation wakes already finds the
    // service closing.
    closing = true;
    cancel_();
  }
  // The full close of this service: Close, then the close steps in the
  // order of close_order (steps of other names after them, by name); the
  // steps' errors joined.
  base::Error CloseAll() {
    Close();
    std::vector<base::Error> errs;
    // A copy, so close_steps still shows the test what was added after the steps ran.
    std::map<std::string, CloseFunc> left = close_steps;
    // With steps a, b and c and the order {"c", "x"}, c runs first, x is skipped as it has no
    // step, then a and b follow by name. A failing step does not stop the later ones.
    for (const std::string& step : close_order) {
      auto it = left.find(step);
      if (it == left.end()) continue;
      errs.push_back(it->second());
      left.erase(it);
    }
    for (auto& [step, close] : left) errs.push_back(close());
    return base::Join(errs);
  }

  // ---- Schedule
  base::Error AddMonitor(Monitor monitor) override {
    if (monitor.name.empty()) return base::Error::New("a monitor without a name");
    // The copy serves as the key while monitor, its name included, is moved into the value.
    const std::string name = monitor.name;
    if (!monitors.try_emplace(name, std::move(monitor)).second)
      return base::Error::New("monitor " + name + " is added twice");
    return {};
  }
  base::Error AfterPass(std::string_view monitor, MonitorPassFunc step) override {
    if (monitor.empty() || !step) return base::Error::New("a step after a pass without a monitor or a step");
    // The monitor need not have been added yet; the steps are kept under its name either way.
    after_passes[std::string(monitor)].push_back(std::move(step));
    return {};
  }
  base::Error AddReadyStep(StepFunc step) override {
    if (!step) return base::Error::New("a ready step without a step");
    ready_steps.push_back(std::move(step));
    return {};
  }
  base::Error AddCloseStep(std::string_view step, CloseFunc close) override {
    if (step.empty() || !close) return base::Error::New("a close step without a name or a step");
    if (!close_steps.try_emplace(std::string(step), std::move(close)).second)
      return base::Error::New("close step " + std::string(step) + " is added twice");
    return {};
  }

  // ---- Events
  void Log(std::string_view level, std::string_view source, std::string_view message) override {
    // A lock apart from the general one, so an area may log while it holds Lock().
    std::lock_guard lock(events_mu_);
    events.push_back({std::string(level), std::string(source), std::string(message)});
  }
  std::shared_ptr<const eventlog::Store> Store() override { return store; }
  struct Event {
    std::string level, source, message;
    friend bool operator==(const Event&, const Event&) = default;
  };
  std::vector<Event> Logged() {
    // The returned copy is made before the lock is released, so later Log calls do not change it.
    std::lock_guard lock(events_mu_);
    return events;
  }

  // ---- Environment
  std::string GuestTokenLocked() override { return guest_token; }
  std::pair<bool, std::string> StorageRecoveryStatus() override {
    return {!storage_pending.empty(), storage_pending};
  }
  base::Error RequireStorageReady() override {
    if (storage_pending.empty()) return {};
    // The detail follows the fixed sentence directly, so it has to bring its own punctuation or
    // brackets.
    return base::Error::New("环境存储待恢复，请在设置中恢复后继续。" + storage_pending);
  }
  bool ManagedHost() override { return managed_host; }
  uint64_t ConversationGeneration() override { return conversation_generation.load(); }
  uint64_t DesktopCatalogRevision() override { return desktop_catalog_revision.load(); }
  void RaiseDesktopCatalogRevision() override { desktop_catalog_revision.fetch_add(1); }

  jobs::Manager& Jobs() { return job_manager_; }
  jobs::Runner& JobRunner() { return job_runner_; }

  // ---- Sessions
  bool TrustedView(const web::Request& r) override { return trusted_view && trusted_view(r); }
  bool RemoteDesktopView(const web::Request& r) override {
    // The first test keeps an empty std::function from being called, which would throw.
    return remote_desktop_view && remote_desktop_view(r);
  }

  // One request through the route table.
  web::ResponseRecorder Send(std::string method, std::string target, std::string body = "",
                             std::string content_type = "application/json") {
    web::Request r;
    r.method = std::move(method);
    r.target = target;
    const size_t q = target.find('?');
    // "/a?x=1" gives q = 2, path "/a" and raw_query "x=1". Without a question mark q is npos, and
    // substr takes the whole target as the path.
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    // An empty body sends no Content-Type, whatever content_type says.
    if (!body.empty()) r.header.Set("Content-Type", content_type);
    // Declared outside the if because r.body points to it until ServeHTTP returns.
    web::StringBody b(body);
    if (!body.empty()) {
      r.content_length = static_cast<int64_t>(body.size());
      r.body = &b;
    }
    web::ResponseRecorder w;
    mux_.ServeHTTP(w, r);
    return w;
  }

  // Set the mode flags before Run; a later change does not add or remove routes.
  Facts facts;
  // Declared before mux_ and so destroyed after it: the registry still exists while the route
  // handlers and the objects they keep are destroyed.
  Registry neighbours;
  bool ready = false;
  // Close sets it. Setting it by hand makes BeginActivity refuse but leaves the lifetime context
  // running.
  bool closing = false;
  // Empty: no request is of that kind.
  std::function<bool(const web::Request&)> trusted_view;
  std::function<bool(const web::Request&)> remote_desktop_view;
  std::vector<std::string> patterns;  // the listed ones, in registration order
  // What the installs added, by name.
  std::map<std::string, Monitor> monitors;
  std::map<std::string, CloseFunc> close_steps;
  std::map<std::string, std::vector<MonitorPassFunc>> after_passes;  // by monitor, in order
  std::vector<StepFunc> ready_steps;
  std::vector<std::string> close_order;  // the order CloseAll runs them in
  // The store Store() gives; null: none.
  std::shared_ptr<const eventlog::Store> store;
  std::string guest_token;      // the guest credentials' token (empty: not ready)
  std::string storage_pending;  // non-empty: a storage recovery is pending, with this detail
  bool managed_host = false;
  std::atomic<uint64_t> conversation_generation{0};
  std::atomic<uint64_t> desktop_catalog_revision{0};

 private:
  // The job runner's view of this service: its locks and closing mark, no
  // storage failure, no network pause, no gate and no account.
  class JobService final : public jobs::Service {
   public:
    explicit JobService(LocalService& s) : s_(s) {}
    // The same mutex that Lifetime::Lock gives out, so areas and the job runner exclude each other
    // as they would in one service.
    std::mutex& StateLock() override { return s_.mu_; }
    std::mutex& OperationLock() override { return s_.op_; }
    bool ClosingLocked() override { return s_.closing; }
    std::string StorageRecoveryErrorLocked() override { return {}; }
    uint64_t NetworkPauseVersionLocked() override { return 0; }
    base::Error SaveNetworkIntentUnpausedLocked() override { return {}; }
    void CancelSafetyObservationLocked() override {}
    void ReleaseOnboardingLeaseLocked() override {}
    bool VMEnvironmentUnprepared() override { return false; }
    void CloseProxyGate(std::string_view) override {}
    base::Error LockAccount() override { return {}; }
    base::Context LifetimeContext() override { return s_.ctx_; }

   private:
    LocalService& s_;
  };

  std::mutex mu_;
  std::mutex op_;
  std::mutex events_mu_;
  std::vector<Event> events;
  base::WaitGroup activities_;
  // These three are built in the order of declaration, and the runner is given the other two, so
  // it has to stay the last of them.
  JobService job_service_;
  jobs::Manager job_manager_;
  jobs::Runner job_runner_;
  web::ServeMux mux_;
  std::vector<base::Error> errs_;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

}  // namespace tolv::serviceapi::testing
