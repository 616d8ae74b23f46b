/*
 * Counts a display's viewers and calls the visibility callback when the wanted state differs from
 * the last one known to be in effect. Acquire raises the count and shows; its release lowers the
 * count and, at zero, arms a delayed hide. That hide reads the count again when it fires, so a
 * returning viewer either stops it or turns it into a call that changes nothing. LifetimeScheduler
 * supplies the delay and runs the hide on a task.
 */
#include "internal/desktop/display/view_demand.h"

#include <atomic>
#include <utility>

namespace tolv::desktop::display {

// ---- The lifetime scheduler ------------------------------------------------------------

LifetimeScheduler::LifetimeScheduler(const base::Context& life)
    : group_(std::make_shared<base::TaskGroup>(life)) {}

LifetimeScheduler::~LifetimeScheduler() { Close(); }

void LifetimeScheduler::Close() { group_->Close(); }

std::function<void()> LifetimeScheduler::Schedule(std::chrono::nanoseconds delay,
                                                   std::function<void()> work) {
  auto [ctx, cancel] = base::WithTimeout(group_->context(), delay);
  std::weak_ptr<base::TaskGroup> weak = group_;
  base::Context fired = ctx;
  // Runs on the deadline timer's thread (or the cancelling one), so the
  // work itself goes to a task; a cancel or the group's end starts nothing.
  std::function<bool()> stop =
      base::AfterFunc(ctx, [weak, fired, parent = group_->context(), work = std::move(work)] {
        // The parent is checked as well, since a lifetime that ran into its own deadline could
        // leave the same error.
        if (parent.done() || !base::Is(fired.err(), base::ErrDeadlineExceeded())) return;
        // A group closed meanwhile refuses the work.
        if (auto group = weak.lock()) (void)group->Go(work);
      });
  return [stop = std::move(stop), cancel = std::move(cancel)] {
    // Unregisters the callback before the cancel ends the context. Work already handed to the
    // group runs on.
    stop();
    cancel();
  };
}

// ---- The release ------------------------------------------------------------------------

struct ViewRelease::State {
  std::atomic<bool> done{false};
  std::function<void()> body;
};

ViewRelease::ViewRelease(std::function<void()> body) : state_(std::make_shared<State>()) {
  state_->body = std::move(body);
}

void ViewRelease::operator()() const {
  // The exchange lets one caller through, even among copies, which share the state. The others
  // return at once without waiting for the body to finish.
  if (!state_ || state_->done.exchange(true)) return;
  state_->body();
}

// ---- The demand -------------------------------------------------------------------------

ViewDemand::ViewDemand(std::shared_ptr<Scheduler> scheduler) : scheduler_(std::move(scheduler)) {}

int ViewDemand::Viewers() {
  std::lock_guard lock(mu_);
  return viewers_;
}

base::Result<ViewRelease> ViewDemand::Acquire(const Visibility& visibility) {
  std::function<void()> stop;
  {
    std::lock_guard lock(mu_);
    ++viewers_;
    stop = std::exchange(idle_, nullptr);
  }
  // Too late if the hide has already fired; Apply below then waits for it on op_ and shows the
  // display again.
  if (stop) stop();
  // Holds a bare this, so the demand must outlive its releases.
  ViewRelease release([this, visibility] { Leave(visibility); });
  if (base::Error err = Apply(visibility)) {
    release();
    return base::Fail(err);
  }
  return release;
}

void ViewDemand::Leave(const Visibility& visibility) {
  {
    std::lock_guard lock(mu_);
    --viewers_;
  }
  Background(visibility);
}

void ViewDemand::Background(const Visibility& visibility) {
  std::function<void()> old;
  {
    std::lock_guard lock(mu_);
    if (viewers_ != 0) return;
    old = std::exchange(idle_, nullptr);
  }
  if (old) old();
  // Armed outside mu_: a scheduler may run due work at once.
  std::function<void()> stop =
      scheduler_->Schedule(kHideDelay, [this, visibility] { (void)Apply(visibility); });
  std::function<void()> replaced;
  {
    // Counted again, because an Acquire between the two locked sections found idle_ empty and
    // could not stop this hide. If another Background armed one meanwhile, the exchange hands that
    // one back to be stopped, so idle_ keeps a single hide.
    std::lock_guard lock(mu_);
    if (viewers_ != 0) {
      replaced = std::move(stop);  // a viewer came meanwhile: no hide
    } else {
      replaced = std::exchange(idle_, std::move(stop));
    }
  }
  if (replaced) replaced();
}

base::Error ViewDemand::Apply(const Visibility& visibility) {
  std::lock_guard op(op_);
  bool wanted = false;
  {
    std::lock_guard lock(mu_);
    // Read with op_ held, so the last callback to run follows the latest count, not the order in
    // which callers arrived.
    wanted = viewers_ > 0;
  }
  if (known_ && shown_ == wanted) return {};
  if (base::Error err = visibility(wanted)) {
    // A failed call may have left the display either way, so the next Apply must call again.
    known_ = false;
    return err;
  }
  known_ = true;
  shown_ = wanted;
  return {};
}

void ViewDemand::Reset() {
  // Waits for a callback in progress, which would otherwise set known_ again after the reset.
  std::lock_guard op(op_);
  known_ = false;
}

}  // namespace tolv::desktop::display
