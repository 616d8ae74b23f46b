/*
 * Exercises writing and reading of private records against real files in a temporary directory.
 * Small record types with their JSON field lists go through WritePrivate and come back through the
 * strict or lenient reader. The cases cover the exact text and modes on disk, failed encoding,
 * refused files, the size cap and unknown keys. A base::Error tests true when it holds a failure,
 * so ASSERT_FALSE around a call means that it succeeded.
 */
#include "internal/foundation/records/private.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"

namespace tolv::records {
namespace {

using platform::testing::ListDir;
using platform::testing::ModeOf;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

struct Inner {
  std::string name;
  std::vector<int64_t> ids;
};
// The pointer only selects the overload for the type; it is unnamed and never read.
constexpr auto JsonFields(const Inner*) {
  return json::Fields(json::Field("name", &Inner::name), json::Field("ids", &Inner::ids));
}

struct Rec {
  std::string title;
  double ratio = 0;
  Inner inner;
  std::map<std::string, bool> flags;
};
// The order here is the order of the keys in the text that the first test expects.
constexpr auto JsonFields(const Rec*) {
  return json::Fields(json::Field("title", &Rec::title), json::Field("ratio", &Rec::ratio),
                      json::Field("inner", &Rec::inner), json::Field("flags", &Rec::flags));
}

struct Small {
  std::string title;
};
constexpr auto JsonFields(const Small*) {
  return json::Fields(json::Field("title", &Small::title));
}

Rec Sample() {
  Rec r;
  r.title = "a<b";
  r.ratio = 0.5;
  r.inner.name = "n";
  r.inner.ids = {1, 2};
  // Given out of order on purpose: std::map sorts its keys, so "a" is written before "z".
  r.flags = {{"z", true}, {"a", false}};
  return r;
}

class RecordsTest : public platform::testing::TempDirTest {};

TEST_F(RecordsTest, WriteIntoMissingDirectoryAndReadBack) {
  std::string dir = Path("state/records");
  std::string path = dir + "/rec.json";
  ASSERT_FALSE(WritePrivate(path, Sample()));
  EXPECT_FALSE(platform::CheckPrivateFile(path));
  EXPECT_FALSE(platform::CheckPrivateDir(dir));
  EXPECT_EQ(ModeOf(dir), 0700u);
  // The exact listing also proves that the atomic write leaves no temporary file behind.
  EXPECT_EQ(ListDir(dir), std::vector<std::string>{"rec.json"});

  const std::string want =
      "{\n"
      "  \"title\": \"a\\u003cb\",\n"
      "  \"ratio\": 0.5,\n"
      "  \"inner\": {\n"
      "    \"name\": \"n\",\n"
      "    \"ids\": [\n"
      "      1,\n"
      "      2\n"
      "    ]\n"
      "  },\n"
      "  \"flags\": {\n"
      "    \"a\": false,\n"
      "    \"z\": true\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(ReadFile(path), want);

  Rec back;
  ASSERT_FALSE(ReadPrivate(path, back, 1 << 20));
  EXPECT_EQ(back.title, "a<b");
  EXPECT_EQ(back.inner.ids, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(back.flags.size(), 2u);

  // A record that need not outlive its process is written the same way.
  Rec second = Sample();
  second.title = "second";
  ASSERT_FALSE(WritePrivate(path, second, platform::WriteOptions{.durable = false}));
  ASSERT_FALSE(ReadPrivate(path, back, 1 << 20));
  EXPECT_EQ(back.title, "second");
  EXPECT_FALSE(platform::CheckPrivateFile(path));
  EXPECT_EQ(ListDir(dir), std::vector<std::string>{"rec.json"});
}

TEST_F(RecordsTest, EncodingErrorTouchesNothing) {
  Rec bad = Sample();
  // JSON has no form for NaN, so encoding fails before the path is used.
  bad.ratio = std::nan("");
  std::string missing_dir = Path("never");
  EXPECT_TRUE(WritePrivate(missing_dir + "/rec.json", bad));
  std::string existing = Path("rec.json");
  WriteFile(existing, "old", 0600);
  EXPECT_TRUE(WritePrivate(existing, bad));
  EXPECT_EQ(ReadFile(existing), "old");
  // Neither the directory "never" nor a temporary file may appear beside the old record.
  EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"rec.json"});
}

TEST_F(RecordsTest, ReadRefusesUnprotectedFiles) {
  std::string path = Path("rec.json");
  ASSERT_FALSE(WritePrivate(path, Small{"x"}));
  std::string link = Path("link.json");
  // The link points to a valid private record, so the refusal is due to the link itself.
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  Small out;
  EXPECT_EQ(ReadPrivate(link, out, 1024), platform::ErrNotRegular());
  EXPECT_EQ(ReadPrivate(dir_, out, 1024), platform::ErrNotRegular());

  // Read permission for group and others is enough for both readers to refuse the file.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(ReadPrivate(path, out, 1024), platform::ErrAccessibleToOthers());
  EXPECT_EQ(ReadPrivateLenient(path, out, 1024), platform::ErrAccessibleToOthers());
  // The refused reads above must leave out as it was.
  EXPECT_EQ(out.title, "");

  base::Error err = ReadPrivate(Path("missing.json"), out, 1024);
  EXPECT_TRUE(base::Is(err, base::ErrNotExist())) << err.message();
}

TEST_F(RecordsTest, SizeCap) {
  std::string path = Path("rec.json");
  ASSERT_FALSE(WritePrivate(path, Small{"0123456789"}));
  // Taken from the file, so it counts the indentation and the final newline: 28 bytes for this
  // record.
  const int64_t size = static_cast<int64_t>(ReadFile(path).size());
  Small out;
  EXPECT_FALSE(ReadPrivate(path, out, size));
  EXPECT_EQ(out.title, "0123456789");
  // A negative cap means no limit.
  EXPECT_FALSE(ReadPrivate(path, out, -1));

  // With a cap of 27, ReadPrivate asks for 28 bytes, one more than allowed, so the decoder sees
  // the excess and reports it instead of parsing a cut text.
  base::Error err = ReadPrivate(path, out, size - 1);
  ASSERT_TRUE(err);
  EXPECT_NE(base::As<json::DecodeError>(err), nullptr) << err.message();

  // The raw reader cuts at its limit without an error: the brace, the newline and two spaces make
  // 4 bytes.
  auto bytes = ReadPrivateBytes(path, 4);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "{\n  ");
}

TEST_F(RecordsTest, StrictAndLenientReading) {
  std::string path = Path("rec.json");
  // Written by hand because Small has no field for "extra"; mode 0600 gets it past the protection
  // check.
  WriteFile(path, "{\"title\": \"t\", \"extra\": 1}\n", 0600);
  Small out;
  base::Error err = ReadPrivate(path, out, 1024);
  ASSERT_TRUE(err);
  EXPECT_NE(base::As<json::DecodeError>(err), nullptr) << err.message();
  ASSERT_FALSE(ReadPrivateLenient(path, out, 1024));
  EXPECT_EQ(out.title, "t");
}

}  // namespace
}  // namespace tolv::records
