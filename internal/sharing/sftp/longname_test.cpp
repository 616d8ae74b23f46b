/*
 * Checks whole listing lines character by character, column padding included. The fixture pins the
 * local zone to UTC, since the code under test reads times in that zone, and each test passes its
 * own "now" to place a file on one side or the other of the six-month limit. The last test asks
 * the real system accounts, so it depends on the machine it runs on.
 */
#include "internal/sharing/sftp/longname.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace tolv::sharing::sftp {
namespace {

using std::chrono::sys_days;
using namespace std::chrono;

class LongNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The value is copied before setenv runs, because changing the variable may invalidate the
    // pointer from getenv.
    if (tz) saved_ = tz;
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // localtime_r need not look at TZ again by itself, so tzset has to follow each change of the
    // variable.
    tzset();
  }
  void TearDown() override {
    // A variable that was unset is removed again rather than set to an empty value, which is a
    // different state.
    if (had_tz_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // Leaves the ids and the system data unset, so the owner and group columns show 0 unless a test
  // fills them in.
  static FileInfo File(std::string name, int64_t size, uint32_t mode, sys_seconds mtime) {
    FileInfo fi;
    fi.name = std::move(name);
    fi.size = size;
    fi.mode = mode;
    fi.mtime = mtime;
    return fi;
  }

 private:
  std::string saved_;
  bool had_tz_ = false;
};

sys_seconds At(year_month_day d, int h, int m, int s = 0) {
  return sys_seconds(sys_days(d)) + hours(h) + minutes(m) + seconds(s);
}

class Names : public NameLookupFileLister {
 public:
  // For id 7 this gives 13 characters, more than the owner column's 8, to show what an overlong
  // name does.
  std::string LookupUserName(const std::string& uid) override { return "u" + uid + "abcdefghijk"; }
  std::string LookupGroupName(const std::string& gid) override { return "g" + gid; }
};

TEST_F(LongNameTest, RecentFilesShowTheTimeOlderOnesTheYear) {
  // This puts the limit at March 1, 12:00; the cases below sit on it, one second before it and
  // well to either side.
  auto now = At(2025y / September / 1d, 12, 0);
  EXPECT_EQ(RunLsAt(nullptr, File("notes.txt", 1234, 0100644, At(2025y / March / 7d, 9, 5)), now),
            "-rw-r--r--    1 0        0            1234 Mar 7 09:05 notes.txt");
  EXPECT_EQ(RunLsAt(nullptr, File("src", 0, 040777, At(2025y / January / 15d, 8, 0)), now),
            "drwxrwxrwx    1 0        0               0 Jan 15  2025 src");
  // Exactly six calendar months back still shows the time; the future too.
  EXPECT_EQ(RunLsAt(nullptr, File("f", 1, 0100600, At(2025y / March / 1d, 12, 0)), now),
            "-rw-------    1 0        0               1 Mar 1 12:00 f");
  EXPECT_EQ(RunLsAt(nullptr, File("f", 1, 0100600, At(2025y / March / 1d, 11, 59, 59)), now),
            "-rw-------    1 0        0               1 Mar 1  2025 f");
  EXPECT_EQ(RunLsAt(nullptr, File("f", 1, 0100600, At(2031y / December / 25d, 23, 1)), now),
            "-rw-------    1 0        0               1 Dec 25 23:01 f");
}

TEST_F(LongNameTest, SixMonthsBackOverflowsShortMonths) {
  // August 31 minus six months is "February 31", which is March 3 in a
  // common year.
  auto now = At(2023y / August / 31d, 12, 0);
  // The limit is March 3, 12:00, so a file from March 2 shows its year although it is less than
  // six months old by day count.
  EXPECT_EQ(RunLsAt(nullptr, File("a", 0, 0100644, At(2023y / March / 2d, 13, 0)), now),
            "-rw-r--r--    1 0        0               0 Mar 2  2023 a");
  EXPECT_EQ(RunLsAt(nullptr, File("a", 0, 0100644, At(2023y / March / 3d, 12, 0)), now),
            "-rw-r--r--    1 0        0               0 Mar 3 12:00 a");
}

TEST_F(LongNameTest, OwnersComeFromTheInformationAndTheLookup) {
  auto now = At(2025y / September / 1d, 12, 0);
  // The size has 11 digits and its column 8, so it is written in full and widens the line.
  auto fi = File("x", 99999999999, 0120777, At(2025y / August / 1d, 0, 0));
  fi.uid = 1000;
  fi.gid = 100;
  EXPECT_EQ(RunLsAt(nullptr, fi, now),
            "lrwxrwxrwx    1 1000     100      99999999999 Aug 1 00:00 x");
  FileStat sys;
  sys.uid = 7;
  sys.gid = 8;
  // The system data now gives 7 and 8, which must win over the 1000 and 100 still set on the
  // entry.
  fi.sys = sys;
  Names names;
  // A long owner name is written whole and pushes the columns right.
  EXPECT_EQ(RunLsAt(&names, fi, now),
            "lrwxrwxrwx    1 u7abcdefghijk g8       99999999999 Aug 1 00:00 x");
}

TEST_F(LongNameTest, SystemAccounts) {
  OsIdLookup lookup;
  EXPECT_EQ(lookup.LookupUserName("0"), "root");
  EXPECT_EQ(lookup.LookupGroupName("0"), "root");
  // The id fits in 32 bits, so it reaches the system lookup unchanged; the test relies on no
  // account having it.
  EXPECT_EQ(lookup.LookupUserName("4000000123"), "4000000123");
  EXPECT_EQ(lookup.LookupGroupName("4000000123"), "4000000123");
  auto l = lookup.Filelist(Request{});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "unimplemented stub");
}

}  // namespace
}  // namespace tolv::sharing::sftp
