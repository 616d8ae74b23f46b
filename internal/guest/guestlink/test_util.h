// What the guest link's tests share: a place in a temporary folder, a
// local stand-in for the SSH program (it runs the remote command after "--"
// with /bin/sh on this machine, after logging its arguments), and a manual
// session clock.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/guest/guestlink/link.h"
#include "internal/guest/guestlink/session.h"

namespace tolv::guest::guestlink::testing {

class FakePlace : public Place {
 public:
  explicit FakePlace(std::string instance_dir) : instance_dir_(std::move(instance_dir)) {}
  std::string InstanceDir() override { return instance_dir_; }
  base::Context LifetimeContext() override { return lifetime_; }
  std::string SSHTarget() override { return target; }

  std::string target = "vuvu-test";
  base::Context lifetime_ = base::Context::Background();

 private:
  std::string instance_dir_;
};

// Writes the local SSH stand-in into dir and returns its path. It appends
// each call's arguments (one per line, then a line "--end--") to
// <dir>/ssh-calls.log.
inline std::string WriteLocalSSH(const std::string& dir) {
  const std::string path = dir + "/ssh";
  std::ofstream f(path);
  f << "#!/bin/sh\n"
       "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '"
    << dir
    << "/ssh-calls.log'; done\n"
       "echo --end-- >> '"
    << dir
    << "/ssh-calls.log'\n"
       "while [ \"$#\" -gt 0 ]; do if [ \"$1\" = \"--\" ]; then shift; break; fi; shift; done\n"
       "PATH=/usr/bin:/bin; export PATH\n"
       "exec /bin/sh -c \"$1\"\n";
  f.close();
  ::chmod(path.c_str(), 0755);
  return path;
}

class ManualClock : public SessionClock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::function<void()> After(std::chrono::nanoseconds d, std::function<void()> f) override {
    std::lock_guard lock(mu_);
    auto timer = std::make_shared<Timer>(Timer{now_ + d, std::move(f), false});
    timers_.push_back(timer);
    return [this, timer] {
      std::lock_guard lock(mu_);
      timer->stopped = true;
    };
  }
  // Moves time on and runs the timers that are due.
  void Advance(std::chrono::nanoseconds d) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      for (auto& t : timers_) {
        if (!t->stopped && t->due <= now_) {
          t->stopped = true;
          due.push_back(t->f);
        }
      }
    }
    for (auto& f : due) f();
  }
  // Timers armed and not yet stopped or run.
  int Armed() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& t : timers_) n += t->stopped ? 0 : 1;
    return n;
  }

 private:
  struct Timer {
    TimePoint due;
    std::function<void()> f;
    bool stopped;
  };
  std::mutex mu_;
  TimePoint now_ = TimePoint{} + std::chrono::hours(1);
  std::vector<std::shared_ptr<Timer>> timers_;
};

}  // namespace tolv::guest::guestlink::testing
