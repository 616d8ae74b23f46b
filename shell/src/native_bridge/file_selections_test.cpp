/*
 * Exercises the selection cache on real files in a temporary directory, with a clock moved by hand
 * so that ten minutes pass without waiting. The fixture gives every test a fresh cache and one
 * small file. What the cache holds is judged by what Take returns, since its map cannot be seen
 * from outside. One test builds a cache of its own, whose clock can be made to throw, because that
 * cache is unusable afterwards.
 */
#include "shell/src/native_bridge/file_selections.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"

namespace tolv::shell {
namespace {

using namespace std::chrono_literals;
using platform::testing::WriteFile;

// Written out here because the texts in file_selections.cpp sit in an unnamed namespace; a wording
// changed there must be changed here too.
constexpr char kCountText[] = "请选择 1 至 100 个文件。";
constexpr char kNotLocalText[] = "请选择本机磁盘上的普通文件，暂不支持网络共享路径。";
constexpr char kUnreadableText[] = "所选文件不存在或无法读取，请重新选择。";
constexpr char kNotRegularText[] = "请选择普通文件，暂不支持文件夹或符号链接。";
constexpr char kTooLargeText[] = "单个文件不能超过 2 GB。";
constexpr char kExpiredText[] = "文件选择已过期，请重新复制或选择文件。";
constexpr char kBrokenLockText[] = "本机文件选择缓存状态异常。";

// A clock the test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  // The function keeps a pointer to this object, so the clock must stay where it is and outlive
  // the cache that reads it.
  FileSelectionCache::Clock fn() {
    return [this] { return now; };
  }
};

class FileSelectionTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    file_ = Path("a.txt");
    WriteFile(file_, "hello", 0644);
  }

  std::string Error(const base::Result<FileSelectionTicket>& r) {
    return r ? std::string("(filed)") : r.error().message();
  }

  ManualClock clock_;
  FileSelectionCache cache_{clock_.fn()};
  std::string file_;
};

// Expects 36 characters in groups of 8-4-4-4-12, which puts the dashes at 8, 13, 18 and 23 and the
// version digit at 14.
bool IsLowerUUID(const std::string& s) {
  if (s.size() != 36 || s[14] != '4') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : std::string_view("0123456789abcdef").find(s[i]) == std::string::npos)
      return false;
  }
  return true;
}

TEST_F(FileSelectionTest, FilesPathsUnderAFreshIdAndGivesThemBackOnce) {
  std::string other = Path("b\xff name.bin");  // not UTF-8: kept byte for byte
  WriteFile(other, "", 0644);
  // The repeated path is neither merged nor reordered: three entries go in, the count is 3 and the
  // same three come out.
  auto t = cache_.Register({other, file_, other});
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_TRUE(IsLowerUUID(t->id)) << t->id;
  EXPECT_EQ(t->count, 3u);
  EXPECT_EQ(TicketJson(*t).dump(), R"({"fileSelection":")" + t->id + R"(","count":3})");

  auto again = cache_.Register({file_});
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->id, t->id);

  auto paths = cache_.Take(t->id);
  ASSERT_TRUE(paths.has_value()) << paths.error().message();
  EXPECT_EQ(*paths, (std::vector<std::string>{other, file_, other}));
  // Used up: the second take, an unknown id and an empty id read as expired.
  for (std::string id :
       {t->id, std::string("00000000-0000-4000-8000-000000000000"), std::string()}) {
    auto second = cache_.Take(id);
    ASSERT_FALSE(second.has_value()) << id;
    EXPECT_EQ(second.error().message(), kExpiredText) << id;
  }
  EXPECT_TRUE(cache_.Take(again->id).has_value());
}

TEST_F(FileSelectionTest, CountLimits) {
  EXPECT_EQ(Error(cache_.Register({})), kCountText);
  // One file repeated is enough, as the count limit looks at the number of entries and not at
  // distinct files.
  EXPECT_EQ(Error(cache_.Register(std::vector<std::string>(101, file_))), kCountText);
  auto hundred = cache_.Register(std::vector<std::string>(100, file_));
  ASSERT_TRUE(hundred.has_value());
  EXPECT_EQ(hundred->count, 100u);
}

TEST_F(FileSelectionTest, SizeLimitIsTwoGiBInclusive) {
  std::string at = Path("at-limit"), over = Path("over-limit");
  WriteFile(at, "", 0644);
  WriteFile(over, "", 0644);
  // Sparse files: no disk space is used.
  ASSERT_EQ(::truncate(at.c_str(), static_cast<off_t>(kSelectionMaxFileBytes)), 0);
  ASSERT_EQ(::truncate(over.c_str(), static_cast<off_t>(kSelectionMaxFileBytes + 1)), 0);
  EXPECT_TRUE(cache_.Register({at}).has_value());
  // The first file, at 2147483648 bytes, passes; the second has one byte more and sinks the whole
  // list.
  EXPECT_EQ(Error(cache_.Register({at, over})), kTooLargeText);
}

TEST_F(FileSelectionTest, RefusedPaths) {
  std::string folder = Path("folder");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  std::string link_to_file = Path("link-to-file");
  ASSERT_EQ(::symlink(file_.c_str(), link_to_file.c_str()), 0);
  std::string link_to_folder = Path("link-to-folder");
  ASSERT_EQ(::symlink(folder.c_str(), link_to_folder.c_str()), 0);
  std::string dangling = Path("dangling");
  ASSERT_EQ(::symlink(Path("nowhere").c_str(), dangling.c_str()), 0);
  std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  std::string sock_path = Path("sock");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // The length 2 keeps the NUL inside the literal. Cut at that NUL the path names the existing
  // a.txt, so without the check for NUL bytes lstat would succeed and the path would be accepted.
  std::string with_nul = file_;
  with_nul += std::string("\0x", 2);

  // The leading slash is checked before the file system is asked, so relative names are refused
  // without a lookup. The dangling link is called not regular rather than unreadable, because
  // lstat finds the link itself.
  struct Case {
    std::string path;
    const char* text;
  } cases[] = {
      {"", kNotLocalText},
      {"a.txt", kNotLocalText},
      {"./a.txt", kNotLocalText},
      {"~/a.txt", kNotLocalText},
      {"\\\\server\\share\\a.txt", kNotLocalText},
      {Path("missing"), kUnreadableText},
      {file_ + "/below-a-file", kUnreadableText},
      {with_nul, kUnreadableText},
      {folder, kNotRegularText},
      {folder + "/", kNotRegularText},
      {link_to_file, kNotRegularText},
      {link_to_folder, kNotRegularText},
      {dangling, kNotRegularText},
      {fifo, kNotRegularText},
      {sock_path, kNotRegularText},
      {"/dev/null", kNotRegularText},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Error(cache_.Register({c.path})), c.text) << c.path;
    // The first failing path decides, wherever it stands in the list.
    EXPECT_EQ(Error(cache_.Register({file_, c.path, Path("missing")})), c.text) << c.path;
  }
  ::close(sock);
}

TEST_F(FileSelectionTest, ExpiresAfterTenMinutes) {
  // Both are filed at the same instant and so expire together; one is taken 1 ms before that and
  // the other exactly on it.
  auto early = cache_.Register({file_});
  auto late = cache_.Register({file_});
  ASSERT_TRUE(early && late);
  clock_.now += kSelectionLifetime - 1ms;
  EXPECT_TRUE(cache_.Take(early->id).has_value());
  // Expiry is "not later than now": at exactly ten minutes it is gone.
  clock_.now += 1ms;
  auto r = cache_.Take(late->id);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kExpiredText);
}

TEST_F(FileSelectionTest, SeventeenthDropsTheOneThatExpiresFirst) {
  std::vector<std::string> ids;
  // Selection i is filed at second i and expires at second 600 + i, which makes ids[0] the one to
  // go. After the loop the clock stands at second 16, so none has expired.
  for (int i = 0; i < 16; ++i) {
    auto t = cache_.Register({file_});
    ASSERT_TRUE(t.has_value());
    ids.push_back(t->id);
    clock_.now += 1s;
  }
  // Refusals change nothing: no live selection makes room for them.
  EXPECT_EQ(Error(cache_.Register({Path("missing")})), kUnreadableText);
  EXPECT_EQ(Error(cache_.Register({})), kCountText);

  auto seventeenth = cache_.Register({file_});
  ASSERT_TRUE(seventeenth.has_value());
  ids.push_back(seventeenth->id);
  auto first = cache_.Take(ids[0]);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), kExpiredText);
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_TRUE(cache_.Take(ids[i]).has_value()) << i;
}

TEST_F(FileSelectionTest, ExpiredSelectionsMakeRoomBeforeAnyLiveOneIsDropped) {
  std::vector<std::string> ids;
  auto stale = cache_.Register({file_});
  ASSERT_TRUE(stale.has_value());
  clock_.now += 1s;
  for (int i = 0; i < 15; ++i) {
    auto t = cache_.Register({file_});
    ASSERT_TRUE(t.has_value());
    ids.push_back(t->id);
  }
  // Only the first has expired when the seventeenth filing comes.
  clock_.now += kSelectionLifetime - 1s;
  // The stale selection expires at second 600 and the fifteen others at 601. The clock now stands
  // at 1 + 599 = 600, so dropping the stale one leaves 15 and the new one fits without pushing out
  // a live one.
  auto fresh = cache_.Register({file_});
  ASSERT_TRUE(fresh.has_value());
  ids.push_back(fresh->id);
  for (const std::string& id : ids) EXPECT_TRUE(cache_.Take(id).has_value()) << id;
  EXPECT_FALSE(cache_.Take(stale->id).has_value());
}

TEST_F(FileSelectionTest, AFailureUnderTheLockBreaksTheCacheForGood) {
  std::atomic<bool> fail{false};
  FileSelectionCache cache([&] {
    if (fail) throw std::runtime_error("clock failed");
    return clock_.now;
  });
  auto t = cache.Register({file_});
  ASSERT_TRUE(t.has_value());
  fail = true;
  // The clock is read while the lock is held, so the exception passes through the guarded section
  // and marks the mutex as broken. The clock working again does not undo that, and the selection
  // filed before it can no longer be taken.
  EXPECT_THROW((void)cache.Register({file_}), std::runtime_error);
  fail = false;
  auto reg = cache.Register({file_});
  ASSERT_FALSE(reg.has_value());
  EXPECT_EQ(reg.error().message(), kBrokenLockText);
  auto take = cache.Take(t->id);
  ASSERT_FALSE(take.has_value());
  EXPECT_EQ(take.error().message(), kBrokenLockText);
  // The path checks still come first.
  EXPECT_EQ(Error(cache.Register({Path("missing")})), kUnreadableText);
}

TEST_F(FileSelectionTest, ConcurrentFilingsAndTakesStayConsistent) {
  // Several workers file and take at once; each gets its own paths back.
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  // Each worker holds at most one selection at a time, so no more than 4 of the 16 places are in
  // use and none is pushed out before its Take.
  for (int w = 0; w < 4; ++w) {
    std::string mine = Path("w" + std::to_string(w));
    WriteFile(mine, "x", 0644);
    workers.emplace_back([this, mine, &failures] {
      for (int i = 0; i < 50; ++i) {
        auto t = cache_.Register({mine});
        if (!t) {
          ++failures;
          continue;
        }
        auto p = cache_.Take(t->id);
        if (!p || *p != std::vector<std::string>{mine}) ++failures;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(FileSelectionTest, DialogAnswers) {
  auto canceled = FileSelectionFromDialog(cache_, {});
  ASSERT_TRUE(canceled.has_value());
  EXPECT_EQ(canceled->dump(), R"({"canceled":true})");

  auto filed = FileSelectionFromDialog(cache_, {file_, file_});
  ASSERT_TRUE(filed.has_value());
  EXPECT_EQ((*filed)["count"], 2);
  auto paths = cache_.Take((*filed)["fileSelection"].get<std::string>());
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->size(), 2u);

  // This path names a folder, so the refusal from Register must come through with its text
  // unchanged.
  auto refused = FileSelectionFromDialog(cache_, {Path(".")});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kNotRegularText);
}

}  // namespace
}  // namespace tolv::shell
