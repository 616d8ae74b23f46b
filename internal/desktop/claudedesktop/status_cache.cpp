#include "internal/desktop/claudedesktop/status_cache.h"

#include <utility>

#include "internal/foundation/json/codec.h"

namespace tolv::desktop::claudedesktop {

StatusCache::StatusCache(std::function<Clock::time_point()> now)
    : now_(now ? std::move(now) : [] { return Clock::now(); }) {}

StatusCache::~StatusCache() { Close(); }

bool StatusCache::GoodState(const std::string& bytes) {
  auto v = json::Parse(bytes);
  if (!v || !v->is_object()) return false;
  auto it = v->find("error");
  if (it == v->end() || !it->is_string()) return true;
  return it->get_ref<const std::string&>().empty();
}

void StatusCache::ReapLocked(std::list<Task>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->finished) out.splice(out.end(), tasks_, it);
    it = next;
  }
}

base::Result<std::string> StatusCache::Read(const base::Context& wait,
                                            const base::Context& probe_ctx,
                                            const StatusProbe& probe) {
  if (wait.done()) return base::Fail(wait.err());
  if (probe_ctx.done()) return base::Fail(probe_ctx.err());
  std::list<Task> finished;
  std::shared_ptr<Probe> record;
  {
    std::unique_lock lock(mu_);
    if (closed_) return base::Fail(base::ErrCanceled());
    if (!data_.empty() && now_() < expires_) return data_;
    ReapLocked(finished);
    if (!pending_) {
      pending_ = std::make_shared<Probe>();
      tasks_.emplace_back();
      Task* task = &tasks_.back();
      task->thread = std::thread(&StatusCache::RunProbe, this, probe_ctx, probe, pending_,
                                 generation_, task);
    }
    record = pending_;
  }
  for (Task& t : finished) t.thread.join();

  // Wake this waiter when its own context ends.
  auto stop = base::AfterFunc(wait, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return record->done || wait.done(); });
  const bool done = record->done;
  lock.unlock();
  stop();
  if (!done) return base::Fail(wait.err());
  if (record->err) return base::Fail(record->err);
  return record->data;
}

void StatusCache::RunProbe(base::Context parent, StatusProbe probe, std::shared_ptr<Probe> record,
                           uint64_t generation, Task* task) {
  auto [ctx, cancel] = base::WithTimeout(parent, kStatusProbeLimit);
  base::Result<std::string> out =
      probe ? probe(ctx) : base::Result<std::string>(base::Fail(std::string("no state probe")));
  const bool ended = ctx.done();
  cancel();
  const bool good = out && !ended && GoodState(*out);
  std::lock_guard lock(mu_);
  if (out) {
    record->data = std::move(*out);
  } else {
    record->err = out.error();
  }
  if (generation == generation_) {
    if (good) {
      data_ = record->data;
      expires_ = now_() + kStatusFresh;
    }
    if (pending_ == record) pending_.reset();
  }
  record->done = true;
  task->finished = true;
  cv_.notify_all();
}

void StatusCache::Invalidate() {
  std::lock_guard lock(mu_);
  ++generation_;
  data_.clear();
  pending_.reset();
}

void StatusCache::Close() {
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    all.splice(all.end(), tasks_);
  }
  for (Task& t : all) {
    if (t.thread.joinable()) t.thread.join();
  }
}

}  // namespace tolv::desktop::claudedesktop
