// A DialogPort for tests: answers from a queue (cancel when it runs out)
// and remembers every dialog shown and the thread it was shown on.
#pragma once

#include <pthread.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/src/native_bridge/ports.h"

namespace tolv::shell::testing {

class FakeDialogs : public DialogPort {
 public:
  base::Result<std::vector<std::string>> Show(const DialogRequest& request,
                                              DialogOwner owner) override {
    std::lock_guard lock(mu_);
    shown.push_back(request);
    owners.push_back(owner);
    threads.push_back(std::this_thread::get_id());
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    thread_names.emplace_back(name);
    if (answers.empty()) return std::vector<std::string>{};
    auto answer = std::move(answers.front());
    answers.pop_front();
    return answer;
  }

  // Queues the answer of a later dialog: the chosen paths (none: cancel)
  // or an error text.
  void Answer(std::vector<std::string> paths) {
    std::lock_guard lock(mu_);
    answers.emplace_back(std::move(paths));
  }
  void Fail(std::string text) {
    std::lock_guard lock(mu_);
    answers.emplace_back(base::Fail(std::move(text)));
  }
  // A copy of the dialogs shown so far, safe while others are shown.
  std::vector<DialogRequest> Shown() {
    std::lock_guard lock(mu_);
    return shown;
  }

  std::mutex mu_;
  std::deque<base::Result<std::vector<std::string>>> answers;
  std::vector<DialogRequest> shown;
  std::vector<DialogOwner> owners;
  std::vector<std::thread::id> threads;
  std::vector<std::string> thread_names;
};

}  // namespace tolv::shell::testing
