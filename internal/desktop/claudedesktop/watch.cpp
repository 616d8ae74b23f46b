// The desktop login watch: a watcher program in the guest prints "changed"
// when a desktop session appears, goes or reports its login; each such
// line runs one inspection and reconciliation under the operation lock and
// raises the catalogue revision.
#include <utility>
#include <vector>

#include "internal/foundation/base/text.h"
#include "internal/desktop/claudedesktop/claudedesktop.h"

namespace tolv::desktop::claudedesktop {

namespace {

constexpr size_t kMaxWatchLine = 64 * 1024;
constexpr auto kWatchPassLimit = std::chrono::seconds(90);

}  // namespace

void Desktops::Watch() {
  if (core_.watch_desktop_logins) return core_.watch_desktop_logins();
  WatchDesktopLogins();
}

uint64_t Desktops::WatchStarts() {
  std::lock_guard lock(watch_.mu);
  return watch_.starts;
}

bool Desktops::Watching() {
  std::lock_guard lock(watch_.mu);
  return watch_.active;
}

void Desktops::WatchDesktopLogins() {
  std::optional<base::Context> epoch = core_.access ? core_.access() : std::nullopt;
  if (!epoch) return;
  uint64_t started = 0;
  {
    std::lock_guard lock(watch_.mu);
    started = ++watch_.starts;
    if (watch_.active || watch_.closed) return;
    watch_.active = true;
  }
  base::Result<Core::Activity> activity =
      core_.begin_activity ? core_.begin_activity(*epoch)
                           : base::Result<Core::Activity>(base::Fail(std::string("closing")));
  if (!activity) {
    std::lock_guard lock(watch_.mu);
    watch_.active = false;
    return;
  }
  // Finished watcher threads are joined as new ones start (outside the
  // lock: they only return).
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(watch_.mu);
    for (auto it = watch_.threads.begin(); it != watch_.threads.end();) {
      const std::thread::id id = it->get_id();
      if (id == std::this_thread::get_id()) {
        it->detach();  // the restart from within: this thread ends at once
        std::erase(watch_.finished, id);
        it = watch_.threads.erase(it);
      } else if (std::erase(watch_.finished, id) > 0) {
        ended.push_back(std::move(*it));
        it = watch_.threads.erase(it);
      } else {
        ++it;
      }
    }
    watch_.threads.emplace_back(&Desktops::RunWatcher, this, started, activity->ctx,
                                std::move(activity->end));
  }
  for (std::thread& t : ended) t.join();
}

size_t Desktops::WatcherThreads() {
  std::lock_guard lock(watch_.mu);
  return watch_.threads.size();
}

void Desktops::HandleWatcherLine(const base::Context& ctx) {
  std::unique_lock<std::mutex> op;
  if (core_.op) op = std::unique_lock<std::mutex>(*core_.op);
  if (ctx.done()) return;
  auto [pass, cancel] = base::WithTimeout(ctx, kWatchPassLimit);
  auto seen = InspectDesktops(pass);
  if (seen) {
    (void)ReconcileDesktops(pass, *seen);
    if (core_.raise_catalog_revision) core_.raise_catalog_revision();
  }
  cancel();
}

void Desktops::RunWatcher(uint64_t started, base::Context ctx, std::function<void()> end) {
  auto target = core_.ssh_target ? core_.ssh_target()
                                 : base::Result<std::string>(base::Fail(std::string("not running")));
  if (target && core_.ssh_command) {
    std::string command =
        "exec /usr/bin/python3 -I -c " + base::ShellSingleQuote(LoginWatcherProgram());
    if (core_.wrap_as_work_user) command = core_.wrap_as_work_user(command);
    auto cmd = core_.ssh_command({"-T", *target, "--", command});
    if (cmd) {
      // Lines up to 64 KiB; a longer one is dropped whole.
      auto line = std::make_shared<std::string>();
      auto overlong = std::make_shared<bool>(false);
      cmd->out = proc::Sink::To([this, ctx, line, overlong](std::string_view data) {
        for (char c : data) {
          if (c != '\n') {
            if (line->size() < kMaxWatchLine) {
              line->push_back(c);
            } else {
              *overlong = true;
            }
            continue;
          }
          if (!*overlong && *line == "changed") HandleWatcherLine(ctx);
          line->clear();
          *overlong = false;
        }
      });
      cmd->err = proc::Sink::Null();
      if (auto child = proc::Start(ctx, std::move(*cmd))) (void)(*child)->Wait();
    }
  }
  bool again = false;
  {
    std::lock_guard lock(watch_.mu);
    watch_.active = false;
    again = watch_.starts != started && !watch_.closed;
  }
  const bool alive = !ctx.done();
  // The activity ends before a restart begins its own; nothing of this
  // watcher runs after the restart.
  if (end) end();
  {
    // This thread is joined by the next start; one that restarts the
    // watch below detaches itself instead. Nothing of this object is
    // touched after that call.
    std::lock_guard lock(watch_.mu);
    watch_.finished.push_back(std::this_thread::get_id());
  }
  if (again && alive) WatchDesktopLogins();
}

}  // namespace tolv::desktop::claudedesktop
