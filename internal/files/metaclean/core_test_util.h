// Helpers of the entry-point and archive tests: a private temporary
// directory as $TMPDIR, open-descriptor counts, streams that deliver in
// small pieces or fail on demand, file writes that fail on demand, and the
// checks of a cleaning that fails.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/stream.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/files/metaclean/core.h"
#include "internal/files/metaclean/errors.h"

namespace tolv::files::metaclean::testing {

// Runs an outside checker (qpdf, python3, ...) on `bytes` written to a
// temporary file whose path follows `args`. Nothing when the tool is not
// installed here.
inline std::optional<base::Result<proc::Output>> RunToolOn(const std::string& tool,
                                                           std::vector<std::string> args,
                                                           const std::string& bytes) {
  auto path_of_tool = proc::LookPath(tool);
  if (!path_of_tool) return std::nullopt;
  char path[] = "/tmp/tolv-metaclean-check-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  if (fd < 0) return std::nullopt;
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  args.push_back(path);
  auto out = proc::Run(base::Context::Background(),
                       proc::Command{.name = *path_of_tool, .args = std::move(args)});
  ::unlink(path);
  return out;
}

// Open descriptors of this process.
inline int OpenFds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (struct dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n - 1;  // the directory stream itself
}

// Each test gets its own $TMPDIR, which must be empty again at the end, and
// must not leak descriptors.
class CoreTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    const char* old = std::getenv("TMPDIR");
    had_tmpdir_ = old != nullptr;
    if (had_tmpdir_) old_tmpdir_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
    fds_ = OpenFds();
  }
  void TearDown() override {
    EXPECT_EQ(OpenFds(), fds_) << "descriptor leak";
    EXPECT_TRUE(platform::testing::ListDir(dir_).empty()) << "temporary files left behind";
    if (had_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    TempDirTest::TearDown();
  }

  bool had_tmpdir_ = false;
  std::string old_tmpdir_;
  int fds_ = 0;
};

// Bytes delivered at most `chunk` at a time; fails with `fail` once
// `fail_at` bytes were delivered (when fail is set). Counts what was read.
class PieceReader final : public base::Reader {
 public:
  explicit PieceReader(std::string data, size_t chunk = 1000)
      : data_(std::move(data)), chunk_(chunk) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (fail && pos_ >= fail_at) return base::Fail(fail);
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    if (fail) k = std::min(k, fail_at - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  size_t consumed() const { return pos_; }

  base::Error fail;
  size_t fail_at = 0;

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// For one scope, every write of this process into a regular file fails
// with EFBIG at byte `limit` and beyond (the file-size limit, with SIGXFSZ
// ignored): a write that reaches the limit stops there short, the next one
// fails. Writes to pipes and terminals go on as usual.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(int64_t limit) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    EXPECT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action_), 0);
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit_), 0);
    struct rlimit small = old_limit_;
    small.rlim_cur = static_cast<rlim_t>(limit);
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
  ~ScopedFileSizeLimit() {
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit_), 0);
    EXPECT_EQ(::sigaction(SIGXFSZ, &old_action_, nullptr), 0);
  }

 private:
  struct sigaction old_action_ {};
  struct rlimit old_limit_ {};
};

inline std::string ReadAll(base::Reader& r) {
  std::string out;
  base::StringWriter w(&out);
  EXPECT_TRUE(base::Copy(r, w).has_value());
  return out;
}

// Prepares `input` (named `name`, delivered `chunk` bytes at a time)
// through `clean`, without and then with unclean passing, for a cleaning
// that fails. Without it the call must fail with ErrCannotCleanSafely, and
// `cause` checks the rest of the error; with it the input must pass exactly
// as it came, marked unclean, never partly cleaned.
inline void ExpectRefusedOrPassedUnclean(detail::Cleaner clean, std::string_view name,
                                         const std::string& input, size_t chunk,
                                         const std::function<void(const base::Error&)>& cause) {
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "unclean passing allowed" : "unclean passing not allowed");
    PieceReader r(input, chunk);
    bool target = false;
    auto p = detail::PrepareWith(clean, name, &r, 0, {.allow_unclean = allow, .unclean = &target});
    EXPECT_EQ(target, allow);
    if (!allow) {
      ASSERT_FALSE(p.has_value());
      EXPECT_TRUE(base::Is(p.error(), ErrCannotCleanSafely()));
      cause(p.error());
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_TRUE(p->unclean);
    EXPECT_EQ(p->size, static_cast<int64_t>(input.size()));
    EXPECT_TRUE(ReadAll(p->body()) == input);
    EXPECT_FALSE(p->Close());
  }
}

// The cleaner that UnderWriteLimit runs, and the byte of every file from
// which its writes fail.
inline detail::Cleaner write_limited_cleaner = nullptr;
inline int64_t write_limit = 0;

// Runs write_limited_cleaner while writes into files fail from write_limit
// on. Prepare has staged the input by then, so only the cleaner's own
// writes fail, as when the disk fills up while it patches.
inline base::Result<bool> UnderWriteLimit(base::Source& in, base::Writer& out,
                                          detail::CleanContext& ctx) {
  ScopedFileSizeLimit limit(write_limit);
  return write_limited_cleaner(in, out, ctx);
}

// Prepares `input` through `clean` while the cleaner's writes into files
// fail from byte `limit` on: the file is refused with the write error, or
// passes exactly as it came, never half patched.
inline void ExpectFailedWritesKeepTheInputWhole(detail::Cleaner clean, std::string_view name,
                                                const std::string& input, int64_t limit) {
  write_limited_cleaner = clean;
  write_limit = limit;
  ExpectRefusedOrPassedUnclean(UnderWriteLimit, name, input, 65536, [](const base::Error& e) {
    EXPECT_EQ(base::ErrnoOf(e), EFBIG) << e.message();
  });
}

}  // namespace tolv::files::metaclean::testing
