// Helpers of the storage tests: a configuration directory with its storage
// in one of its layouts, a child process that holds the storage lock, and a
// snapshot of a whole tree to compare before and after.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "internal/environment/runtime.h"
#include "internal/platform/file_lock.h"
#include "internal/platform/test_util.h"

namespace tolv::environment::testing {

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

// Every entry below root (root itself left out) as "d", "f:<content>" or
// "l:<target>", by relative path. Entries named in skip are left out.
inline void Snapshot(const std::string& root, const std::string& rel,
                     std::map<std::string, std::string>& out,
                     const std::vector<std::string>& skip) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  for (const std::string& name : platform::testing::ListDir(dir)) {
    bool skipped = false;
    for (const std::string& s : skip) skipped |= s == name;
    if (skipped) continue;
    const std::string r = rel.empty() ? name : rel + "/" + name;
    const std::string path = root + "/" + r;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
      out[r] = "l:" + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISDIR(st.st_mode)) {
      out[r] = "d";
      Snapshot(root, r, out, skip);
    } else {
      out[r] = "f:" + platform::testing::ReadFile(path);
    }
  }
}

inline std::map<std::string, std::string> Tree(const std::string& root,
                                                const std::vector<std::string>& skip = {
                                                    "environment-storage.lock"}) {
  std::map<std::string, std::string> out;
  Snapshot(root, "", out, skip);
  return out;
}

// A child process that holds the storage lock of a configuration directory
// (shared or exclusive) until the object ends.
class LockHolder {
 public:
  LockHolder(const std::string& lock_path, bool exclusive) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      auto lock = platform::FileLock::Open(lock_path);
      char ok = lock && !lock->TryLock(exclusive) ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char ok = 0;
    held_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  ~LockHolder() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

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

}  // namespace tolv::environment::testing
