// An in-process guest for the area's tests: every one-shot command is
// matched against answers by its first words and recorded; an answer may
// hold the command on a latch until the test lets it go.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/accounts/claudeaccounts/core.h"

namespace tolv::accounts::claudeaccounts::testing {

// The workbench account's lock as the area sees it: an epoch context that
// ends when the account locks.
class FakeLock {
 public:
  FakeLock() { Unlock(); }
  void Lock() {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
    open_ = false;
  }
  void Unlock() {
    std::lock_guard lock(mu_);
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    epoch_ = c;
    cancel_ = cancel;
    open_ = true;
  }
  std::optional<base::Context> Access() {
    std::lock_guard lock(mu_);
    if (!open_) return std::nullopt;
    return epoch_;
  }

 private:
  std::mutex mu_;
  base::Context epoch_;
  base::CancelFunc cancel_;
  bool open_ = false;
};

class FakeGuest {
 public:
  using Answer = std::function<base::Result<std::string>(const base::Context&, const std::string&)>;

  // Answers every command that contains key (the longest key wins).
  void On(const std::string& key, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[key] = std::move(answer);
  }
  void On(const std::string& key, const std::string& out) {
    On(key, [out](const base::Context&, const std::string&) -> base::Result<std::string> {
      return out;
    });
  }

  base::Result<std::string> Run(const base::Context& ctx, const std::string& script) {
    Answer answer;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(script);
      size_t best = 0;
      for (const auto& [key, a] : answers_) {
        if (script.find(key) != std::string::npos && key.size() >= best) {
          best = key.size();
          answer = a;
        }
      }
    }
    cv_.notify_all();
    if (!answer) return base::Fail("no answer for: " + script);
    return answer(ctx, script);
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Count(const std::string& key) {
    int n = 0;
    for (const std::string& c : Calls()) n += c.find(key) != std::string::npos;
    return n;
  }
  // Waits until n commands holding key have started.
  bool WaitFor(const std::string& key, int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      int k = 0;
      for (const std::string& c : calls_) k += c.find(key) != std::string::npos;
      return k >= n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> calls_;
};

// A latch the guest's answer waits on (or the command's context).
class Latch {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // False when ctx ended first.
  bool Wait(const base::Context& ctx) {
    auto stop = base::AfterFunc(ctx, [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_ || ctx.done(); });
    const bool open = open_;
    lock.unlock();
    stop();
    return open;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A core over the fake guest and lock: the environment ready and the VM
// running unless the test says otherwise.
inline Core FakeCore(const std::string& profile, FakeGuest& guest, FakeLock& lock,
                     StateFlags* flags = nullptr, bool* vm = nullptr) {
  Core c;
  c.profile = profile;
  c.access = [&lock] { return lock.Access(); };
  c.flags = [flags] {
    if (flags) return *flags;
    StateFlags f;
    f.ready = true;
    return f;
  };
  c.vm_running = [vm] { return vm ? *vm : true; };
  c.guest = [&guest](const base::Context& ctx, const std::string& script) {
    return guest.Run(ctx, script);
  };
  return c;
}

}  // namespace tolv::accounts::claudeaccounts::testing
