// Helpers shared by the tests of the event log and of its users.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/text.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::eventlog::testing {

using TimePoint = std::chrono::system_clock::time_point;
using platform::testing::Exists;
using platform::testing::ListDir;
using platform::testing::ReadFile;

// A fresh directory removed after the test; the store lives in its "logs".
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("tolv-diag");
    ASSERT_TRUE(*temp_);
    root_ = temp_->path();
    logs_ = root_ + "/logs";
  }
  void TearDown() override {
    if (!root_.empty()) {
      EXPECT_FALSE(temp_->Remove()) << root_;
    }
  }

  // A store of logs_ whose clock reads now_.
  Store MakeStore() {
    return Store::New(logs_).WithClock([this] { return base::FromUnixNanos(now_.load()); });
  }
  void SetNow(TimePoint t) { now_ = base::UnixNanos(t); }
  TimePoint Now() const { return base::FromUnixNanos(now_.load()); }
  void Advance(std::chrono::nanoseconds d) { now_ += d.count(); }

  std::string LogPath(const std::string& name) const { return logs_ + "/" + name; }

  std::optional<platform::testing::TempDir> temp_;
  std::string root_;
  std::string logs_;
  std::atomic<int64_t> now_{0};
};

// Today's UTC midnight by the real clock. The store compares the active
// file's modification time, which the file system sets from the real clock,
// with its own clock's date, so tests that append more than once keep their
// clock on the real date.
inline TimePoint Midnight() {
  static const TimePoint t =
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return t;
}

// Noon of that day.
inline TimePoint Noon() { return Midnight() + std::chrono::hours(12); }

// Writes a private (0600) file.
inline void WriteFile(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ::fchmod(fd, mode);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

inline void SetMtime(const std::string& path, TimePoint t) {
  int64_t ns = base::UnixNanos(t);
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline int64_t FileSize(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

// The names of the rotated event files in dir.
inline std::vector<std::string> Rotated(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& n : ListDir(dir)) {
    if (n.starts_with("events-") && n.ends_with(".jsonl")) out.push_back(n);
  }
  return out;
}

// Decodes every line of an event file; undecodable lines fail the test.
inline std::vector<Event> ReadEvents(const std::string& path) {
  std::vector<Event> out;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    Event ev;
    base::Error err = json::DecodeLenient(line, ev);
    EXPECT_FALSE(err) << path << ": " << line.substr(0, 200);
    if (!err) out.push_back(std::move(ev));
  }
  return out;
}

inline std::vector<std::string> Messages(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(e.message);
  return out;
}

}  // namespace tolv::eventlog::testing
