#include "internal/foundation/base/task_group.h"

#include <algorithm>
#include <exception>

namespace tolv::base {

const Error& ErrTaskGroupFull() { return Sentinel<ErrTaskGroupFull>("too many tasks are running"); }

TaskGroup::TaskGroup(const Context& parent, size_t limit) : limit_(limit) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() { Close(); }

Error TaskGroup::Go(std::function<void()> f) {
  std::lock_guard lock(mu_);
  if (closed_) return Error::New("task group closed");
  // Threads that have finished are joined here, so a long-lived owner does
  // not collect one per task it ever ran. Their last step is setting the
  // flag, so these joins return at once.
  std::erase_if(tasks_, [](Task& t) {
    if (!t.finished->load()) return false;
    t.thread.join();
    return true;
  });
  if (limit_ > 0 && tasks_.size() >= limit_) return ErrTaskGroupFull();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    tasks_.reserve(tasks_.size() + 1);  // so that the push below cannot throw
    std::thread thread([f = std::move(f), finished] {
      try {
        f();
      } catch (...) {
        // The task ends here; nothing crosses into the owner.
      }
      finished->store(true);
    });
    tasks_.push_back(Task{std::move(thread), std::move(finished)});
  } catch (const std::exception& e) {
    return Error::New(std::string("start task: ") + e.what());
  }
  return {};
}

size_t TaskGroup::Running() {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(tasks_.begin(), tasks_.end(), [](const Task& t) { return !t.finished->load(); }));
}

void TaskGroup::Close() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    tasks.swap(tasks_);
  }
  if (cancel_) cancel_();
  for (Task& t : tasks) t.thread.join();
}

}  // namespace tolv::base
