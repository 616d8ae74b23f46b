/*
 * Swaps and runs the shared change callback, holding the lock only while the pointer is exchanged
 * or copied.
 */
#include "shell/src/app/app_state.h"

#include <utility>

namespace tolv::shell {

base::Error ChangeNotifier::Set(std::function<void()> callback) {
  auto fn = std::make_shared<std::function<void()>>(std::move(callback));
  std::shared_ptr<std::function<void()>> old;
  {
    auto guard = mu_.Lock();
    if (!guard) return guard.error();
    old = std::exchange(callback_, std::move(fn));
  }
  return {};  // old is released here, outside the lock
}

void ChangeNotifier::Notify() {
  std::shared_ptr<std::function<void()>> fn;
  {
    auto guard = mu_.Lock();
    if (!guard) return;
    // The copy keeps this callback alive if Set replaces it mid-run, and lets the callback itself
    // call Set without deadlock.
    fn = callback_;
  }
  // The pointer is null before the first Set, and the function it holds may itself be empty.
  if (fn && *fn) (*fn)();
}

}  // namespace tolv::shell
