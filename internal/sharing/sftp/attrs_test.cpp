/*
 * Checks the attribute conversions against expected bytes and values built by hand. Blocks are
 * encoded, decoded and encoded again, then cut short or given counts they cannot hold. Later tests
 * cover mode strings and the mapping between handler information, records and host modes,
 * including times and types that do not survive unchanged.
 */
#include "internal/sharing/sftp/attrs.h"

#include <gtest/gtest.h>

#include "internal/sharing/sftp/wire.h"

namespace tolv::sharing::sftp {
namespace {

std::string U32s(std::initializer_list<uint32_t> vs) {
  std::string out;
  for (uint32_t v : vs) wire::AppendU32(out, v);
  return out;
}

TEST(AttrsTest, BlocksEncodeInWireOrder) {
  FileStat st;
  // The two halves differ, so the words 1 and 2 in the expected bytes also prove that the high
  // half goes first.
  st.size = 0x0000000100000002;
  st.uid = 3;
  st.gid = 4;
  st.mode = 0100644;
  st.atime = 5;
  st.mtime = 6;
  st.extended = {{"t", "d"}};
  struct Case {
    uint32_t flags;
    std::string want;
  };
  const Case cases[] = {
      {0, ""},
      {kAttrSize, U32s({1, 2})},
      {kAttrUidGid, U32s({3, 4})},
      {kAttrPermissions, U32s({0100644})},
      {kAttrAcModTime, U32s({5, 6})},
      {kAttrExtended, U32s({1, 1}) + "t" + U32s({1}) + "d"},
      {0xf, U32s({1, 2, 3, 4, 0100644, 5, 6})},
      // Unknown bits bring no fields.
      {0x11, U32s({1, 2})},
  };
  for (const Case& c : cases) {
    std::string buf;
    MarshalFileStat(buf, c.flags, st);
    EXPECT_EQ(buf, c.want) << c.flags;
    std::string_view in = buf;
    auto back = UnmarshalFileStat(c.flags, in);
    ASSERT_TRUE(back) << c.flags;
    EXPECT_TRUE(in.empty());
    std::string again;
    // Bytes are compared rather than records, because fields whose flag is clear come back zero
    // and would differ from st.
    MarshalFileStat(again, c.flags, *back);
    EXPECT_EQ(again, buf);
  }
}

TEST(AttrsTest, DecodingShortfallsAndTheExtensionCountGuard) {
  std::string_view empty;
  auto zero = UnmarshalFileStat(0, empty);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, FileStat{});

  // Size takes the first two words (0 and 1, so 1) and the other five fields one each: 8 + 5 * 4 =
  // 28 bytes.
  std::string full = U32s({0, 1, 2, 3, 4, 5, 6});
  ASSERT_EQ(full.size(), 28u);
  std::string_view in = full;
  auto all = UnmarshalFileStat(0xf, in);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size, 1u);
  EXPECT_EQ(all->uid, 2u);
  EXPECT_EQ(all->gid, 3u);
  EXPECT_EQ(all->mode, 4u);
  EXPECT_EQ(all->atime, 5u);
  EXPECT_EQ(all->mtime, 6u);
  // One byte less cuts into mtime, the last field, after all the others have been read.
  std::string_view cut = std::string_view(full).substr(0, 27);
  EXPECT_EQ(UnmarshalFileStat(0xf, cut).error(), ErrPacketTooShort());

  // A count of 3 pairs with 20 bytes after it: 20 / 8 = 2, refused before
  // any pair is read.
  std::string three = U32s({3}) + std::string(20, '\0');
  std::string_view t = three;
  EXPECT_EQ(UnmarshalFileStat(kAttrExtended, t).error(), ErrPacketTooShort());
  // Nothing follows the count, so the limit is 0 / 8 = 0 and the huge count is refused before any
  // memory is reserved for it.
  std::string huge = U32s({0xffffffff});
  std::string_view h = huge;
  EXPECT_EQ(UnmarshalFileStat(kAttrExtended, h).error(), ErrPacketTooShort());
  // The exact fit: four zero lengths take 16 bytes, and 16 / 8 = 2 still admits two empty pairs.
  std::string two = U32s({2, 0, 0, 0, 0});
  std::string_view w = two;
  auto pairs = UnmarshalFileStat(kAttrExtended, w);
  ASSERT_TRUE(pairs);
  EXPECT_EQ(pairs->extended, (std::vector<StatExtended>{{"", ""}, {"", ""}}));
  // Only 5 bytes follow the count (a length and "a"), and 5 / 8 = 0, so the count check refuses
  // this before the first string is read.
  std::string missing = U32s({1, 1}) + "a";
  std::string_view m = missing;
  EXPECT_EQ(UnmarshalFileStat(kAttrExtended, m).error(), ErrPacketTooShort());
}

// The set-id and sticky cases come with and without the execute bit beneath them, which decides
// the letter's case. 02755 has no type bits and so starts with '?'.
TEST(AttrsTest, ModeStrings) {
  const std::pair<uint32_t, const char*> cases[] = {
      {040755, "drwxr-xr-x"},  {0104755, "-rwsr-xr-x"}, {041777, "drwxrwxrwt"},
      {0101644, "-rw-r--r-T"}, {02755, "?rwxr-sr-x"},   {0120777, "lrwxrwxrwx"},
      {0102644, "-rw-r-Sr--"}, {0104644, "-rwSr--r--"}, {010600, "prw-------"},
      {020600, "crw-------"},  {060600, "brw-------"},  {0140755, "srwxr-xr-x"},
  };
  for (auto [mode, want] : cases) EXPECT_EQ(FileModeString(mode), want) << std::oct << mode;
}

TEST(AttrsTest, FileInformationBecomesAttributes) {
  FileInfo fi;
  fi.name = "f";
  fi.size = 1234;
  fi.mode = 0100644;
  fi.mtime = std::chrono::sys_seconds(std::chrono::seconds(1700000000));
  auto [flags, st] = FileStatFromInfo(fi);
  // 13 is size (1), permissions (4) and times (8).
  EXPECT_EQ(flags, 13u);
  EXPECT_EQ(st.size, 1234u);
  EXPECT_EQ(st.mode, 0100644u);
  EXPECT_EQ(st.mtime, 1700000000u);
  EXPECT_EQ(st.atime, st.mtime);
  std::string block;
  MarshalFileInfo(block, fi);
  EXPECT_EQ(block, U32s({13, 0, 1234, 0100644, 1700000000, 1700000000}));

  fi.uid = 1000;
  fi.gid = 50;
  // A list that is present but empty must not set the extension flag: the ids alone raise 13 to
  // 15.
  fi.extended = std::vector<StatExtended>{};
  EXPECT_EQ(FileStatFromInfo(fi).first, 15u);
  fi.extended->push_back({"k", "v"});
  auto [f2, st2] = FileStatFromInfo(fi);
  EXPECT_EQ(f2, 15u | kAttrExtended);
  EXPECT_EQ(st2.uid, 1000u);
  EXPECT_EQ(st2.extended.size(), 1u);

  // Times before 1970 wrap modulo 2^32: 1601-01-01 is -11644473600 s.
  FileInfo old;
  old.mtime = std::chrono::sys_seconds(std::chrono::seconds(-11644473600LL));
  // Adding 3 * 2^32 (12884901888) brings the value into range, so 1240428288 is sent.
  EXPECT_EQ(FileStatFromInfo(old).second.mtime,
            static_cast<uint32_t>(static_cast<uint64_t>(-11644473600LL)));

  // Irregular types are sent without type bits; setuid and friends stay.
  const std::pair<uint32_t, uint32_t> modes[] = {
      {0100755, 0100755},
      {040700, 040700},
      {0120777, 0120777},
      {010644, 010644},
      {0140600, 0140600},
      {060600, 060600},
      {020600, 020600},
      {0, 0},
      {0170644, 0644},
      {0107755, 0107755},
      {0, 0},
  };
  // 0170644 has an unknown type and loses only that, giving 0644; 0107755 keeps its type and all
  // three special bits.
  for (auto [host, want] : modes) EXPECT_EQ(PosixMode(host), want) << std::oct << host;
}

TEST(AttrsTest, AttributesBackToHostForm) {
  FileStat st;
  st.mode = 0x41ED;
  EXPECT_EQ(st.FileMode(), kModeDir | 0755);
  // 0x0124 is 0444 without a type, which reads as a regular file.
  st.mode = 0x0124;
  EXPECT_EQ(st.FileMode(), kModeRegular | 0444);
  // An unknown type with setuid and a bit above the mode word: the type falls back to regular,
  // setuid stays and 0x10000 is dropped.
  st.mode = 0xF000 | 04755 | 0x10000;
  EXPECT_EQ(st.FileMode(), kModeRegular | 04755);
  // The largest stored time must come back positive, not as one second before 1970.
  st.mtime = 0xffffffff;
  st.atime = 7;
  EXPECT_EQ(st.ModTime().time_since_epoch().count(), 4294967295LL);
  EXPECT_EQ(st.AccessTime().time_since_epoch().count(), 7);
}

}  // namespace
}  // namespace tolv::sharing::sftp
