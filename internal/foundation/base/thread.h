// Ending a thread that an object owns.
#pragma once

#include <thread>

namespace tolv::base {

// Joins t, or detaches it when called on t itself (an owner destroyed by
// its own task); nothing for a thread that is not joinable.
inline void JoinUnlessSelf(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

}  // namespace tolv::base
