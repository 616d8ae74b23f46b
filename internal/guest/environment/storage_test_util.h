// Helpers of the storage tests: a configuration directory with its storage
// in one of its layouts and a child process that holds the storage lock.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "internal/guest/environment/runtime.h"
#include "internal/foundation/platform/file_lock.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::guest::environment::testing {

inline void MakeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0700);
  }
}

inline void Put(const std::string& path, const std::string& bytes) {
  size_t slash = path.rfind('/');
  MakeDirs(path.substr(0, slash));
  platform::testing::WriteFile(path, bytes, 0600);
}

using platform::testing::Tree;

using platform::testing::LockHolder;

// The service as the environment's records see it: its configuration
// directory, its preferences (under a lock of their own) and its projects.
class FakeHost : public Host {
 public:
  std::string profile, config;
  std::vector<std::string> projects;
  std::mutex op;
  const std::string& Profile() const override { return profile; }
  const std::string& ConfigPath() const override { return config; }
  base::Context LifetimeContext() override { return base::Context::Background(); }
  std::mutex& OperationLock() override { return op; }
  bool JobBusy() override { return false; }
  void SetReady(bool, const GuestCredentials&) override {}
  bool Ready() override { return false; }
  std::shared_ptr<jobs::Execution> CurrentExecution() override { return nullptr; }
  base::Result<std::vector<std::string>> ProjectPaths() override { return projects; }
  Preferences PreferencesCopy() override {
    std::lock_guard lock(mu_);
    return prefs_;
  }
  void StorePreferences(const Preferences& p) override {
    std::lock_guard lock(mu_);
    prefs_ = p;
  }
  Preferences& prefs() { return prefs_; }

 private:
  std::mutex mu_;
  Preferences prefs_;
};

}  // namespace tolv::guest::environment::testing
