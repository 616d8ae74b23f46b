#include "internal/vm/drivers/iso9660/writer.h"

#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <sstream>

#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/drivers/iso9660/iso9660.h"

namespace tolv::vm::drivers::iso9660 {
namespace {

class WriterTest : public platform::testing::TempDirTest {};

const unsigned char* U(const std::string& s, size_t off) { return reinterpret_cast<const unsigned char*>(s.data()) + off; }
uint32_t LE32(const std::string& s, size_t off) {
  const unsigned char* p = U(s, off);
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint32_t BE32(const std::string& s, size_t off) {
  const unsigned char* p = U(s, off);
  return uint32_t{p[3]} | (uint32_t{p[2]} << 8) | (uint32_t{p[1]} << 16) | (uint32_t{p[0]} << 24);
}
uint16_t LE16(const std::string& s, size_t off) { return static_cast<uint16_t>(*U(s, off) | (*U(s, off + 1) << 8)); }
uint16_t BE16(const std::string& s, size_t off) { return static_cast<uint16_t>((*U(s, off) << 8) | *U(s, off + 1)); }

// The seed volume's files, with one that spans several sectors and an empty one.
std::vector<File> SeedFiles() {
  std::string big;
  for (int i = 0; big.size() < 5000; ++i) big += "line " + std::to_string(i) + "\n";
  return {
      {"HOSTNAME", "tolv-test-guest\n"},
      {"USER", "tolv"},
      {"HOSTKEY", "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\n"},
      {"HOSTKEY.PUB", "ssh-ed25519 AAAA host\n"},
      {"AUTHKEYS", big},
      {"EMPTY_1", ""},
  };
}

proc::Output MustRun(std::vector<std::string> argv) {
  proc::Command cmd;
  cmd.name = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  auto out = proc::Run(base::Context::Background(), cmd);
  EXPECT_TRUE(out) << argv.front() << ": " << (out ? "" : out.error().message());
  return out ? *out : proc::Output{};
}

// The names in the volume's root, as xorriso reads them without any
// extension (plain ISO 9660 names, version and empty extension stripped).
std::set<std::string> ListedNames(const std::string& iso) {
  proc::Output out = MustRun({"xorriso", "-abort_on", "FAILURE", "-indev", iso, "-lsl", "/"});
  std::set<std::string> names;
  std::istringstream lines(out.out);
  for (std::string line; std::getline(lines, line);) {
    size_t q = line.rfind('\'');
    if (line.empty() || line[0] != '-' || q == std::string::npos) continue;
    size_t p = line.rfind('\'', q - 1);
    if (p == std::string::npos) continue;
    names.insert(line.substr(p + 1, q - p - 1));
  }
  return names;
}

TEST_F(WriterTest, SeedVolumeReadsBackThroughXorriso) {
  if (!proc::LookPath("xorriso")) GTEST_SKIP() << "xorriso is not installed";
  const std::string iso = Path("cidata.iso");
  std::vector<File> files = SeedFiles();
  ASSERT_FALSE(WriteISO(iso, "CIDATA", files));

  auto yes = IsISO9660(iso);
  ASSERT_TRUE(yes) << yes.error().message();
  EXPECT_TRUE(*yes);
  struct stat st {};
  ASSERT_EQ(::stat(iso.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size % 2048, 0);

  std::set<std::string> want;
  for (const File& f : files) want.insert(f.name);
  EXPECT_EQ(ListedNames(iso), want);

  // The volume id as a reader reports it.
  proc::Output pvd = MustRun({"xorriso", "-indev", iso, "-pvd_info"});
  EXPECT_NE(pvd.out.find("Volume Id    : CIDATA"), std::string::npos) << pvd.out;

  const std::string out = Path("out");
  MustRun({"xorriso", "-abort_on", "FAILURE", "-osirrox", "on", "-indev", iso, "-extract", "/", out});
  for (const File& f : files) {
    EXPECT_EQ(platform::testing::ReadFile(out + "/" + f.name), f.data) << f.name;
  }
}

TEST_F(WriterTest, RootDirectoryOfManySectorsReadsBack) {
  if (!proc::LookPath("xorriso")) GTEST_SKIP() << "xorriso is not installed";
  // 200 records of 44 bytes take five sectors of the root directory.
  std::vector<File> files;
  std::set<std::string> want;
  for (int i = 199; i >= 0; --i) {
    std::string name = "FILE" + std::to_string(1000 + i) + ".TXT";
    files.push_back({name, "content of " + name});
    want.insert(name);
  }
  const std::string iso = Path("many.iso");
  ASSERT_FALSE(WriteISO(iso, "MANY_FILES", files));
  EXPECT_EQ(ListedNames(iso), want);
  const std::string out = Path("out");
  MustRun({"xorriso", "-abort_on", "FAILURE", "-osirrox", "on", "-indev", iso, "-extract", "/", out});
  for (const File& f : files) EXPECT_EQ(platform::testing::ReadFile(out + "/" + f.name), f.data) << f.name;
}

// The descriptor's fields as the format lays them out: both byte orders agree,
// the path tables name the root, the dates are the time of writing in UTC,
// and the root's records are sorted and do not cross a sector's end.
TEST_F(WriterTest, DescriptorFieldsAndDates) {
  const std::string iso = Path("seed.iso");
  time_t before = ::time(nullptr);
  ASSERT_FALSE(WriteISO(iso, "CIDATA", SeedFiles()));
  time_t after = ::time(nullptr);
  const std::string b = platform::testing::ReadFile(iso);
  ASSERT_GE(b.size(), 21u * 2048);
  const size_t d = 16 * 2048;
  EXPECT_EQ(b[d], 1);
  EXPECT_EQ(b.substr(d + 1, 5), "CD001");
  EXPECT_EQ(b.substr(d + 40, 32), "CIDATA" + std::string(26, ' '));
  EXPECT_EQ(LE32(b, d + 80), b.size() / 2048);
  EXPECT_EQ(BE32(b, d + 84), b.size() / 2048);
  EXPECT_EQ(LE16(b, d + 128), 2048);
  EXPECT_EQ(BE16(b, d + 130), 2048);
  EXPECT_EQ(LE16(b, d + 120), BE16(b, d + 122));
  EXPECT_EQ(LE16(b, d + 124), BE16(b, d + 126));
  EXPECT_EQ(LE32(b, d + 132), BE32(b, d + 136));
  const uint32_t root = LE32(b, d + 156 + 2);
  EXPECT_EQ(BE32(b, d + 156 + 6), root);
  // Type L and type M path tables: one record, the root, its own parent.
  const size_t lt = LE32(b, d + 140) * size_t{2048}, mt = BE32(b, d + 148) * size_t{2048};
  EXPECT_EQ(LE32(b, lt + 2), root);
  EXPECT_EQ(LE16(b, lt + 6), 1);
  EXPECT_EQ(BE32(b, mt + 2), root);
  EXPECT_EQ(BE16(b, mt + 6), 1);
  // The terminator follows.
  EXPECT_EQ(static_cast<unsigned char>(b[17 * 2048]), 255);
  EXPECT_EQ(b.substr(17 * 2048 + 1, 5), "CD001");

  // Creation date: digits of a UTC time between before and after.
  auto date_of = [](const std::string& digits) {
    struct tm t {};
    t.tm_year = std::stoi(digits.substr(0, 4)) - 1900;
    t.tm_mon = std::stoi(digits.substr(4, 2)) - 1;
    t.tm_mday = std::stoi(digits.substr(6, 2));
    t.tm_hour = std::stoi(digits.substr(8, 2));
    t.tm_min = std::stoi(digits.substr(10, 2));
    t.tm_sec = std::stoi(digits.substr(12, 2));
    return ::timegm(&t);
  };
  for (size_t off : {813u, 830u, 864u}) {
    time_t when = date_of(b.substr(d + off, 16));
    EXPECT_GE(when, before) << off;
    EXPECT_LE(when, after) << off;
    EXPECT_EQ(b[d + off + 16], 0) << "UTC offset at " << off;
  }
  EXPECT_EQ(b.substr(d + 847, 16), std::string(16, '0'));  // no expiry
  // The root record's short date is the same moment.
  struct tm rt {};
  rt.tm_year = static_cast<unsigned char>(b[d + 156 + 18]);
  rt.tm_mon = b[d + 156 + 19] - 1;
  rt.tm_mday = b[d + 156 + 20];
  rt.tm_hour = b[d + 156 + 21];
  rt.tm_min = b[d + 156 + 22];
  rt.tm_sec = b[d + 156 + 23];
  time_t rwhen = ::timegm(&rt);
  EXPECT_GE(rwhen, before);
  EXPECT_LE(rwhen, after);

  // Root records: ".", "..", then the files in name order, each a version-1
  // identifier with the separator, both-endian extents and sizes.
  std::vector<std::string> ids;
  size_t pos = root * size_t{2048};
  const size_t end = pos + LE32(b, d + 156 + 10);
  while (pos < end) {
    unsigned char len = *U(b, pos);
    if (len == 0) {  // the rest of this sector is unused
      pos = (pos / 2048 + 1) * 2048;
      continue;
    }
    EXPECT_EQ(len % 2, 0);
    EXPECT_LE(pos % 2048 + len, 2048u);
    EXPECT_EQ(LE32(b, pos + 2), BE32(b, pos + 6));
    EXPECT_EQ(LE32(b, pos + 10), BE32(b, pos + 14));
    ids.push_back(b.substr(pos + 33, static_cast<unsigned char>(b[pos + 32])));
    pos += len;
  }
  std::vector<std::string> want = {std::string(1, '\0'), std::string(1, '\1'), "AUTHKEYS.;1", "EMPTY_1.;1",
                                   "HOSTKEY.;1", "HOSTKEY.PUB;1", "HOSTNAME.;1", "USER.;1"};
  EXPECT_EQ(ids, want);
}

TEST_F(WriterTest, BadNamesAndVolumeIdsWriteNothing) {
  struct Case {
    const char* what;
    std::string volume;
    std::vector<File> files;
  };
  const std::vector<Case> cases = {
      {"empty volume id", "", {{"A", "x"}}},
      {"lower-case volume id", "cidata", {{"A", "x"}}},
      {"volume id with a dash", "CI-DATA", {{"A", "x"}}},
      {"volume id of 33 characters", std::string(33, 'V'), {{"A", "x"}}},
      {"empty name", "CIDATA", {{"", "x"}}},
      {"lower-case name", "CIDATA", {{"hostname", "x"}}},
      {"base name of 9 characters", "CIDATA", {{"ABCDEFGHI", "x"}}},
      {"extension of 4 characters", "CIDATA", {{"A.ABCD", "x"}}},
      {"two dots", "CIDATA", {{"A.B.C", "x"}}},
      {"trailing dot", "CIDATA", {{"NAME.", "x"}}},
      {"no base name", "CIDATA", {{".PUB", "x"}}},
      {"slash", "CIDATA", {{"A/B", "x"}}},
      {"version suffix", "CIDATA", {{"A;1", "x"}}},
      {"NUL byte", "CIDATA", {{std::string("A\0B", 3), "x"}}},
      {"name given twice", "CIDATA", {{"USER", "x"}, {"USER", "y"}}},
      {"bad name after good ones", "CIDATA", {{"USER", "x"}, {"HOSTNAME", "y"}, {"bad", "z"}}},
  };
  const std::string fresh = Path("fresh.iso");
  const std::string kept = Path("kept.iso");
  platform::testing::WriteFile(kept, "earlier contents", 0644);
  for (const Case& c : cases) {
    EXPECT_TRUE(WriteISO(fresh, c.volume, c.files)) << c.what;
    EXPECT_TRUE(WriteISO(kept, c.volume, c.files)) << c.what;
  }
  struct stat st {};
  EXPECT_NE(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(platform::testing::ReadFile(kept), "earlier contents");
  // Nothing else was left beside them either.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"kept.iso"});

  // The limits themselves are fine.
  EXPECT_FALSE(WriteISO(fresh, std::string(32, 'V'), {{"ABCDEFGH.ABC", "x"}, {"A_1", ""}}));
  EXPECT_FALSE(WriteISO(fresh, "CIDATA", {}));
  auto yes = IsISO9660(fresh);
  ASSERT_TRUE(yes);
  EXPECT_TRUE(*yes);
}

TEST_F(WriterTest, ReplacesAnEarlierVolume) {
  const std::string iso = Path("cidata.iso");
  platform::testing::WriteFile(iso, "old", 0644);
  ASSERT_FALSE(WriteISO(iso, "CIDATA", {{"USER", "tolv"}}));
  struct stat st {};
  ASSERT_EQ(::stat(iso.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto yes = IsISO9660(iso);
  ASSERT_TRUE(yes);
  EXPECT_TRUE(*yes);
  // A missing folder is an error, not a crash.
  EXPECT_TRUE(WriteISO(Path("missing/cidata.iso"), "CIDATA", {{"USER", "tolv"}}));
}

}  // namespace
}  // namespace tolv::vm::drivers::iso9660
