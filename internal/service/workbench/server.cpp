#include "internal/service/workbench/server.h"
#include "internal/service/workbench/service.h"

#include <algorithm>

#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/jobs/job.h"
#include "internal/foundation/web/mux.h"
#include "internal/network/safety/run_cancels.h"

namespace tolv::service::workbench {

// One identity with the job runner's refusal, so that a closing service is
// recognised the same way wherever the refusal comes from.
const base::Error& ErrServiceClosing() { return jobs::ErrServiceClosing(); }

Server::~Server() {
  // The monitors use the record: end and join them first.
  BeginClose();
  {
    std::lock_guard lock(monitors_mu_);
    monitors_.clear();
  }
  // What the limiter left out so far is still said.
  for (LogLimiter::Line& line : http_log_limiter.TakeSummaries()) {
    LogHTTPEvent(std::move(line.level), std::move(line.message));
  }
  std::thread writer;
  {
    std::lock_guard lock(events_mu_);
    events_stop_ = true;
    writer = std::move(events_writer_);
  }
  events_cv_.notify_all();
  if (writer.joinable()) writer.join();
}

// ---- Events of the HTTP layer ----------------------------------------------

namespace {

// Events waiting beyond this are dropped: the limiter keeps the queue far
// below it, unless the disk stalls.
constexpr size_t kMaxQueuedEvents = 4096;

}  // namespace

void Server::LogHTTPEvent(std::string level, std::string message) {
  {
    std::lock_guard lock(events_mu_);
    if (events_stop_ || events_.size() >= kMaxQueuedEvents) return;
    events_.push_back({std::move(level), std::move(message)});
    ++events_queued_;
    if (!events_writer_.joinable()) {
      try {
        events_writer_ = std::thread([this] { WriteHTTPEvents(); });
      } catch (const std::system_error&) {
        // No thread to write with: the event is dropped, as a failed append
        // would be.
        events_.pop_back();
        --events_queued_;
        return;
      }
    }
  }
  events_cv_.notify_all();
}

void Server::FlushHTTPEvents() {
  std::unique_lock lock(events_mu_);
  const uint64_t target = events_queued_;
  events_cv_.wait(lock, [&] { return events_written_ >= target || !events_writer_.joinable(); });
}

void Server::WriteHTTPEvents() {
  std::unique_lock lock(events_mu_);
  for (;;) {
    events_cv_.wait(lock, [&] { return events_stop_ || !events_.empty(); });
    if (events_.empty()) return;  // stopping, everything written
    QueuedEvent e = std::move(events_.front());
    events_.pop_front();
    lock.unlock();
    if (!profile.empty()) {
      if (!events_store_) {
        events_store_ = std::make_unique<eventlog::Store>(eventlog::Store::New(profile + "/logs"));
      }
      // The event log drops its own failures: nothing waits for them.
      try {
        (void)events_store_->Record(e.level, "http", e.message);
      } catch (...) {
      }
    }
    lock.lock();
    ++events_written_;
    events_cv_.notify_all();
  }
}

// ---- Log limits ---------------------------------------------------------------

LogLimiter::LogLimiter(Clock now, int budget, std::chrono::nanoseconds window)
    : now_(std::move(now)), budget_(budget), window_(window) {}

void LogLimiter::SetClock(Clock now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

LogLimiter::Line LogLimiter::Summary(const Window& w) {
  return {w.level,
          w.first_suppressed + " (" + std::to_string(w.suppressed) +
              " similar suppressed in the last minute)",
          true};
}

void LogLimiter::RollOverLocked(std::chrono::steady_clock::time_point now, std::vector<Line>* out) {
  if (now < next_end_) return;
  next_end_ = std::chrono::steady_clock::time_point::max();
  for (auto it = windows_.begin(); it != windows_.end();) {
    const auto end = it->second.start + window_;
    if (now >= end) {
      if (it->second.suppressed > 0) out->push_back(Summary(it->second));
      it = windows_.erase(it);
    } else {
      next_end_ = std::min(next_end_, end);
      ++it;
    }
  }
}

std::vector<LogLimiter::Line> LogLimiter::Admit(std::string_view key, std::string_view level,
                                                std::string_view message) {
  std::vector<Line> out;
  std::lock_guard lock(mu_);
  const auto now = now_ ? now_() : std::chrono::steady_clock::now();
  RollOverLocked(now, &out);
  auto it = windows_.find(std::string(key));
  if (it == windows_.end()) {
    it = windows_.emplace(std::string(key), Window{now, 0, 0, std::string(level), {}}).first;
    next_end_ = std::min(next_end_, now + window_);
  }
  Window& w = it->second;
  if (w.written < budget_) {
    ++w.written;
    out.push_back({std::string(level), std::string(message), false});
  } else {
    if (w.suppressed == 0) {
      w.level = std::string(level);
      w.first_suppressed = std::string(message.substr(0, message.find('\n')));
    }
    ++w.suppressed;
  }
  return out;
}

std::vector<LogLimiter::Line> LogLimiter::TakeSummaries() {
  std::vector<Line> out;
  std::lock_guard lock(mu_);
  for (auto& [key, w] : windows_) {
    if (w.suppressed == 0) continue;
    out.push_back(Summary(w));
    w.suppressed = 0;
    w.first_suppressed.clear();
  }
  return out;
}

void Server::SetEmbedOrigins(std::vector<std::string> origins) {
  std::unique_lock lock(embed_origins_mu_);
  embed_origins_ = std::move(origins);
  security_headers_.store(nullptr, std::memory_order_release);
}

std::vector<std::string> Server::AllowedEmbedOrigins() const {
  std::shared_lock lock(embed_origins_mu_);
  return embed_origins_;
}

bool Server::HasEmbedOrigins() const {
  std::shared_lock lock(embed_origins_mu_);
  return !embed_origins_.empty();
}

// ---- Lifetime -------------------------------------------------------------

base::Context Server::LifetimeContextLocked() {
  if (!have_life_) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    life_ctx_ = ctx;
    life_cancel_ = cancel;
    have_life_ = true;
    if (closing_) life_cancel_();
  }
  return life_ctx_;
}

base::Context Server::LifetimeContext() {
  std::lock_guard lock(mu);
  return LifetimeContextLocked();
}

std::pair<base::Context, base::CancelFunc> Server::ControlContext() {
  return base::WithTimeout(LifetimeContext(), std::chrono::seconds(5));
}

std::pair<base::Context, base::CancelFunc> Server::AttachContext() {
  return base::WithTimeout(LifetimeContext(), std::chrono::seconds(15));
}

base::Result<Server::Activity> Server::BeginActivity(const base::Context& parent) {
  base::Context life;
  {
    std::lock_guard lock(mu);
    if (closing_) return base::Fail(ErrServiceClosing());
    life = LifetimeContextLocked();
    activities_.add();
  }
  auto [ctx, cancel] = base::WithCancel(parent);
  auto stop = base::AfterFunc(life, cancel);
  auto ended = std::make_shared<std::once_flag>();
  return Activity{ctx, [this, stop, cancel, ended] {
                    std::call_once(*ended, [&] {
                      stop();
                      cancel();
                      activities_.done();
                    });
                  }};
}

void Server::BeginClose() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu);
    closing_ = true;
    LifetimeContextLocked();
    cancel = life_cancel_;
    // The running safety check and safety-monitor observation end with the
    // service; their cancel functions only cancel contexts.
    if (std::shared_ptr<network::safety::RunCancels> runs = registry.Find<network::safety::RunCancels>())
      runs->CancelLocked();
  }
  // Cancelling runs the lifetime's callbacks (activities' contexts); do it
  // outside mu so that they may take it.
  cancel();
}

bool Server::Closing() const {
  std::lock_guard lock(mu);
  return closing_;
}

void Server::WaitActivities() { activities_.wait(); }

bool Server::ActivitiesIdle() const { return activities_.wait_for(std::chrono::seconds(0)); }

// ---- Tickets and budget ------------------------------------------------------

}  // namespace tolv::service::workbench
