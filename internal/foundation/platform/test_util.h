// Helpers shared by the platform tests.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/platform/file_lock.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_temp_dir.h"

namespace tolv::platform::testing {

// Sets (or with nullopt unsets) an environment variable for one scope and
// puts the earlier value, or its absence, back after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh directory (TempDir) for each test, in dir_; dir_ is removed after
// the test, which fails when that does not succeed.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace();
    ASSERT_TRUE(*temp_) << "cannot make a temporary directory";
    dir_ = temp_->path();
  }
  void TearDown() override {
    if (!dir_.empty()) {
      EXPECT_FALSE(RemoveAllWritable(dir_)) << dir_;
    }
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;

 private:
  std::optional<TempDir> temp_;
};

// The threads of this process now.
inline size_t ThreadCount() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// Whether the thread tid of this process is asleep (blocked, not running or
// spinning), looking for that for at most 10 s.
inline bool ThreadSleeps(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat(path);
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto name_end = text.rfind(')');
    if (name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'S') return true;
    ::usleep(10000);
  }
  return false;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes, mode_t mode) {
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every entry below root (root itself left out) as "d", "f:<content>" or
// "l:<target>", by relative path. Entries named in skip are left out.
inline void Snapshot(const std::string& root, const std::string& rel,
                     std::map<std::string, std::string>& out,
                     const std::vector<std::string>& skip) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  for (const std::string& name : ListDir(dir)) {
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
      out[r] = "f:" + ReadFile(path);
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

// A child process that holds the lock on byte 0 of a lock file (shared or
// exclusive) until the object ends.
class LockHolder {
 public:
  LockHolder(const std::string& lock_path, bool exclusive) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      auto lock = FileLock::Open(lock_path);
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

}  // namespace tolv::platform::testing
