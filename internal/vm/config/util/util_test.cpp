/*
 * Pins down the behaviour of the configuration helpers: names, directories, versions, templates,
 * sizes, UTF-16 decoding, record fields and paths. Most tests compare exact results and error
 * texts, so rewording a message breaks them. The directory tests share a fixture that swaps the
 * environment lookup for a map, and the stream tests feed the decoder through a reader with a
 * chosen read size. Several tests run real system calls and programs and so depend on the host.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/foundation/platform/host.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/vm/config/util/dirnames.h"
#include "internal/vm/config/util/fileutil.h"
#include "internal/vm/config/util/fsutil.h"
#include "internal/vm/config/util/localpathutil.h"
#include "internal/vm/config/util/reflectutil.h"
#include "internal/vm/config/util/usrlocal.h"
#include "internal/vm/config/util/identifiers.h"
#include "internal/vm/config/util/strutil.h"
#include "internal/vm/config/util/textutil.h"
#include "internal/vm/config/util/units.h"
#include "internal/vm/config/util/versionutil.h"

namespace tolv::vm::config {
namespace {

// An error converts to true, so EXPECT_FALSE means the name was accepted. The lengths 76 and 77
// sit on the two sides of the limit.
TEST(Identifiers, AcceptAndRefuseNames) {
  for (const std::string& ok : std::vector<std::string>{"a", "a1", "a.b_c-d", std::string(76, 'x')}) EXPECT_FALSE(identifiers::Validate(ok)) << ok;
  // Separators must stand singly between letters or digits, which rules out "a..b", "a.-b" and a
  // separator at either end.
  for (const std::string& bad : std::vector<std::string>{"", "-a", "a-", "a..b", "a.-b", "_config", "a b", std::string(77, 'x'), "a/b", ".."}) {
    EXPECT_TRUE(identifiers::Validate(bad)) << bad;
  }
  EXPECT_EQ(identifiers::Validate("").message(), "identifier must not be empty");
  EXPECT_EQ(identifiers::Validate(std::string(77, 'x')).message(),
            "identifier `" + std::string(77, 'x') + "` greater than maximum length (76 characters)");
}

TEST(Dirnames, InstanceNameRule) {
  // The identifier's own error is kept whole inside the instance error, pattern included.
  EXPECT_EQ(dirnames::ValidateInstName("a..b").message(),
            "instance name `a..b` is not a valid identifier: identifier `a..b` must match "
            "^[A-Za-z0-9]+(?:[._-](?:[A-Za-z0-9]+))*$");
  for (const char* bad : {"web.yaml", "WEB.YML", "x.yaml"}) EXPECT_TRUE(dirnames::ValidateInstName(bad)) << bad;
  EXPECT_EQ(dirnames::ValidateInstName("WEB.YML").message(),
            "instance name `WEB.YML` must not end with .yml or .yaml suffix");
  // The suffix rule looks at the end of the name and needs the dot, so "web.yaml.d" and plain
  // "yaml" pass.
  for (const char* ok : {"web.yaml.d", "yaml", "g1.test"}) EXPECT_FALSE(dirnames::ValidateInstName(ok)) << ok;
}

// Gives each test its own environment map and temporary directory. Tests write to env_ after
// SetUp, and the installed lookup sees the change because it searches the map at call time.
class DirnamesHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lookup captures this, so it must not outlive the fixture.
    dirnames::SetEnvLookup([this](std::string_view name) -> std::optional<std::string> {
      auto it = env_.find(std::string(name));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
  }
  // Replaces the lookup before env_ is destroyed; left in place, it would point to a dead object
  // in the next test.
  void TearDown() override { dirnames::SetEnvLookup({}); }
  std::map<std::string, std::string> env_;
  platform::testing::TempDir tmp_;
};

TEST_F(DirnamesHome, MissingHomeIsReturnedAsGiven) {
  // The directory does not exist, so there is nothing to resolve: the home comes back untouched,
  // with ".." and the final slash, while the path built from it is cleaned to "/such/_config".
  env_["VUVU_HOME"] = tmp_.path() + "/no/../such/";
  EXPECT_EQ(*dirnames::VuvuDir(), tmp_.path() + "/no/../such/");
  EXPECT_EQ(*dirnames::VuvuConfigDir(), tmp_.path() + "/such/_config");
}

TEST_F(DirnamesHome, LinkedHomeResolvesUnlessLogicalNamesIt) {
  std::string target = tmp_.path() + "/real";
  std::string link = tmp_.path() + "/link";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  env_["VUVU_HOME"] = link;
  auto real = *dirnames::VuvuDir();
  char buf[4096];
  // The expected path goes through realpath too, because the temporary directory may itself lie
  // below a link.
  ASSERT_NE(::realpath(target.c_str(), buf), nullptr);
  EXPECT_EQ(real, buf);
  // The logical name leads to the same directory as the home, so it is preferred over the resolved
  // path, without its final slash. Paths built from the home follow it.
  env_["TOLV_LOGICAL_VUVU_HOME"] = link + "/";
  EXPECT_EQ(*dirnames::VuvuDir(), link);
  EXPECT_EQ(*dirnames::InstanceDir("g1"), link + "/g1");
}

TEST_F(DirnamesHome, NoPathOutsideTheHome) {
  env_["VUVU_HOME"] = tmp_.path();
  EXPECT_FALSE(dirnames::InstanceDir("a/b").has_value());
  EXPECT_FALSE(dirnames::InstanceDir("..").has_value());
  // A disk name may end in ".yaml", which an instance name may not.
  auto disk = dirnames::DiskDir("data.yaml");
  ASSERT_TRUE(disk.has_value());
  EXPECT_TRUE(disk->ends_with("/_disks/data.yaml"));
}

TEST_F(DirnamesHome, UnsetHomeIsDotVuvuInTheUserHome) {
  env_.clear();
  auto dir = dirnames::VuvuDir();
  ASSERT_TRUE(dir.has_value());
  // Only the ending is compared, as the user's home differs between machines.
  EXPECT_TRUE(dir->ends_with("/.vuvu")) << *dir;
}

// Scopes nest: the innermost non-empty home wins, and leaving a block brings back the one around
// it. The blocks in the test exist to end the scopes at known points.
TEST_F(DirnamesHome, ScopedHomeHoldsForItsThreadAndCallOnly) {
  env_["VUVU_HOME"] = tmp_.path() + "/process";
  {
    dirnames::HomeScope outer(tmp_.path() + "/a");
    EXPECT_EQ(*dirnames::VuvuDir(), tmp_.path() + "/a");
    {
      dirnames::HomeScope inner(tmp_.path() + "/b");
      EXPECT_EQ(*dirnames::InstanceDir("g1"), tmp_.path() + "/b/g1");
      dirnames::HomeScope none("");  // an empty home changes nothing
      EXPECT_EQ(*dirnames::VuvuDir(), tmp_.path() + "/b");
    }
    EXPECT_EQ(*dirnames::VuvuDir(), tmp_.path() + "/a");
    std::string other;
    // The new thread has no scope of its own and falls back to the environment. Joining at once
    // makes it safe to read other afterwards.
    std::thread([&] { other = *dirnames::VuvuDir(); }).join();
    EXPECT_EQ(other, tmp_.path() + "/process");
    // A scope changes what VuvuDir answers, not the variable: Env still reports the process value
    // inside it.
    EXPECT_EQ(dirnames::Env("VUVU_HOME"), tmp_.path() + "/process");
  }
  EXPECT_EQ(*dirnames::VuvuDir(), tmp_.path() + "/process");
  EXPECT_FALSE(dirnames::ScopedHome());
}

TEST(Versionutil, ParseAndCompare) {
  // Parse drops everything from the first "-", so "-rc.1" does not reach the number fields.
  auto v = versionutil::Parse("v2.1.0-rc.1");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->major, 2u);
  EXPECT_EQ(v->minor, 1u);
  EXPECT_EQ(v->patch, 0u);
  // All three numbers are required.
  EXPECT_FALSE(versionutil::Parse("2.1").has_value());
  EXPECT_TRUE(versionutil::Parse("2.1.0.m").has_value());
  EXPECT_EQ(versionutil::Compare("", "1.0.0"), -1);
  EXPECT_EQ(versionutil::Compare("", ""), 0);
  // The numbers tie, and the "-" in the recorded text then makes it newer.
  EXPECT_EQ(versionutil::Compare("2.1.0-5-gabc", "2.1.0"), 1);
  EXPECT_EQ(versionutil::Compare("2.0.0", "2.1.0"), -1);
  // A recorded text that cannot be parsed counts as newest.
  EXPECT_EQ(versionutil::Compare("garbage", "2.1.0"), 1);
  EXPECT_EQ(versionutil::Compare("2.1.0", "2.1.0"), 0);
  // A release ranks above a pre-release with the same numbers.
  EXPECT_EQ(versionutil::Compare("2.1.0", "2.1.0-beta.1"), 1);
  // The minor number decides before the patch is looked at, so 9 against 0 does not matter.
  EXPECT_EQ(versionutil::Compare("2.0.9", "2.1.0"), -1);
}

TEST(Textutil, TemplatesAndIndent) {
  textutil::TemplateData data{{"User", std::string("dev")},
                              {"Param", std::map<std::string, std::string>{{"A", "1"}}}};
  EXPECT_EQ(*textutil::ExecuteTemplate("/home/{{.User}}.guest", data), "/home/dev.guest");
  // A key missing from a nested map prints "<no value>", whereas an unknown top-level name, as in
  // "{{.Nope}}" below, is an error.
  EXPECT_EQ(*textutil::ExecuteTemplate("x {{ .Param.A }} {{.Param.B}}", data), "x 1 <no value>");
  // The "-" marks remove the white space on their side of the braces.
  EXPECT_EQ(*textutil::ExecuteTemplate("a  {{- .User -}}  b", data), "adevb");
  EXPECT_FALSE(textutil::ExecuteTemplate("{{.Nope}}", data).has_value());
  EXPECT_FALSE(textutil::ExecuteTemplate("{{ bad }}", data).has_value());
  EXPECT_FALSE(textutil::ExecuteTemplate("{{.User", data).has_value());
  // Empty lines get no indentation, and the final newline does not start another indented line.
  EXPECT_EQ(textutil::IndentString(2, "a\n\nb\n"), "  a\n\n  b\n");
}

TEST(Units, SizesAndTheirErrors) {
  EXPECT_EQ(*units::RAMInBytes("4GiB"), int64_t{4} << 30);
  EXPECT_EQ(*units::RAMInBytes("4 GiB"), int64_t{4} << 30);
  EXPECT_EQ(*units::RAMInBytes("4g"), int64_t{4} << 30);
  EXPECT_EQ(*units::RAMInBytes("128KiB"), 128 * 1024);
  // The fraction is scaled before it is cut to a whole number: 1.5 * 1024 = 1536.
  EXPECT_EQ(*units::RAMInBytes("1.5k"), 1536);
  EXPECT_EQ(*units::RAMInBytes("512"), 512);
  EXPECT_EQ(*units::RAMInBytes("7b"), 7);
  EXPECT_EQ(units::RAMInBytes("4gigs").error().message(), "invalid suffix: 'gigs'");
  // The unit is reported in lower case, because it is lowered before its letter is checked.
  EXPECT_EQ(units::RAMInBytes("4XB").error().message(), "invalid suffix: 'xb'");
  EXPECT_EQ(units::RAMInBytes("GiB").error().message(), "invalid size: 'GiB'");
  EXPECT_EQ(units::RAMInBytes("-1GiB").error().message(), "invalid size: '-1GiB'");
  // The number part is "1..2", which the number reader refuses at the second dot.
  EXPECT_FALSE(units::RAMInBytes("1..2G").has_value());
}

TEST(Strutil, UTF16) {
  // The length is passed explicitly, since the literal holds a NUL byte that would otherwise end
  // the string.
  EXPECT_EQ(*strutil::FromUTF16leToString(std::string("A\0", 2)), "A");
  // The literal is split in two because "A" is a hexadecimal digit and would be read as part of
  // the escape before it.
  EXPECT_EQ(*strutil::FromUTF16leToString(std::string("\xff\xfe" "A\0", 4)), "A");
  EXPECT_EQ(*strutil::FromUTF16leToString(std::string("\xfe\xff\0A", 4)), "A");
  EXPECT_EQ(*strutil::FromUTF16leToString(std::string("\x2d\x4e", 2)), "中");
  // One byte is half a code unit, so the input is refused.
  EXPECT_FALSE(strutil::FromUTF16leToString(std::string("A", 1)).has_value());
}

// Hands out its bytes a few at a time, then fails when told to.
class ChunkReader final : public base::Reader {
 public:
  ChunkReader(std::string data, size_t chunk, bool fail_at_end = false)
      : data_(std::move(data)), chunk_(chunk), fail_(fail_at_end) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // Once the data is used up, zero bytes mean a normal end; with fail_ set, the same point gives
    // an error instead.
    if (pos_ == data_.size()) {
      if (fail_) return base::Fail("pipe broke");
      return size_t{0};
    }
    // The smallest of the three limits keeps the copy within both the caller's buffer and the
    // remaining data.
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  // The most bytes one read returns. It must be above zero, or a read would return 0 and look like
  // the end of the data.
  size_t chunk_;
  bool fail_;
  size_t pos_ = 0;
};

std::string Utf16le(std::u16string_view s) {
  std::string out;
  // The low byte goes first. A character outside the basic plane arrives as two units and so
  // becomes four bytes.
  for (char16_t c : s) out += static_cast<char>(c & 0xFF), out += static_cast<char>(c >> 8);
  return out;
}

TEST(Strutil, UTF16Stream) {
  // 5,000 characters cross the 4,096-byte buffers; the surrogate pair of
  // the emoji is cut between two reads when the chunk is odd.
  std::u16string long_text(5000, u'x');
  // This character is the pair D83D DE00, stored as the bytes 3D D8 00 DE; in UTF-8 it takes the
  // four bytes appended to long_want.
  long_text += u"\U0001F600";
  std::string long_want(5000, 'x');
  long_want += "\xF0\x9F\x98\x80";
  struct Case {
    std::string name;
    std::string in;
    size_t chunk;
    std::string want;
    std::string error;  // set: the read fails with this text
  };
  // Chunk sizes of 1 and 3 split code units between reads, so the decoder has to carry a leftover
  // byte over. In the surrogate case, a chunk of 3 delivers 3D D8 00 first and DE on the next
  // read.
  const std::vector<Case> cases = {
      {"little endian, byte by byte", Utf16le(u"wsl \u4e2d\u6587"), 1, "wsl \xE4\xB8\xAD\xE6\x96\x87", ""},
      {"mark for little endian is dropped", "\xff\xfe" + Utf16le(u"ab"), 5, "ab", ""},
      {"mark for big endian", std::string("\xfe\xff\0a\0b", 6), 3, "ab", ""},
      {"mark split over two reads", "\xff\xfe" + Utf16le(u"q"), 1, "q", ""},
      {"long text over many buffers", Utf16le(long_text), 4097, long_want, ""},
      {"surrogate pair cut between reads", Utf16le(u"\U0001F600"), 3, "\xF0\x9F\x98\x80", ""},
      {"empty", "", 4, "", ""},
      {"odd byte count", Utf16le(u"ab") + "x", 2, "", "utf16: odd number of bytes"},
      {"lone high surrogate at the end", Utf16le(u"a") + "\x3d\xd8", 2, "", "utf16: unpaired surrogate"},
      {"lone low surrogate", Utf16le(u"a") + std::string("\0\xde", 2) + Utf16le(u"b"), 8, "",
       "utf16: unpaired surrogate"},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure, as all cases share the same lines. A failed ASSERT leaves
    // the whole test, so later cases do not run.
    SCOPED_TRACE(c.name);
    ChunkReader in(c.in, c.chunk);
    auto got = strutil::FromUTF16leToString(in);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      // No partial text is returned: valid characters before the bad unit are lost with the error.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(Strutil, UTF16StreamReadsAsItGoes) {
  // Small reads of the decoded stream come out in order, and a read failure
  // of the input is passed on.
  ChunkReader in(Utf16le(u"h\u00e9llo"), 2, /*fail_at_end=*/true);
  strutil::UTF16Reader r = strutil::FromUTF16le(in);
  std::string out;
  char buf[2];
  // Declared outside the loop because the checks below need the result that ended it.
  base::Result<size_t> got;
  while ((got = r.Read(buf, sizeof buf)) && *got > 0) out.append(buf, *got);
  // Text decoded before the failure still arrives in full; the error comes on a later read.
  EXPECT_EQ(out, "h\xC3\xA9llo");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "pipe broke");
}

struct Inner {
  std::optional<int64_t> size;
};
// The pointer parameter is unnamed and serves only to select the overload by type.
constexpr auto JsonFields(const Inner*) { return json::Fields(json::Field("size", &Inner::size, json::OmitEmpty)); }

// Holds one field of each sort the reflection test tells apart: optional, list, map, plain scalar,
// nested record and raw JSON.
struct Sample {
  std::optional<std::string> mount_type;
  std::vector<std::string> mounts;
  std::map<std::string, std::string> env;
  bool plain = false;
  int64_t count = 0;
  std::string text;
  std::optional<bool> nat;
  Inner inner;
  json::Value raw;
};
// The order here is the order in which the test expects names back, whatever order a case sets
// them in.
constexpr auto JsonFields(const Sample*) {
  return json::Fields(json::Field("mountType", &Sample::mount_type), json::Field("mounts", &Sample::mounts),
                      json::Field("env", &Sample::env), json::Field("plain", &Sample::plain),
                      json::Field("count", &Sample::count), json::Field("text", &Sample::text),
                      json::Field("natMode", &Sample::nat), json::Field("inner", &Sample::inner),
                      json::Field("raw", &Sample::raw));
}
constexpr std::optional<std::string_view> RecordFieldName(const Sample*, std::string_view key) {
  // The default turns "natMode" into "NatMode" by raising the first letter, so this name needs an
  // entry of its own. Other keys return nullopt and keep the default.
  if (key == "natMode") return "NATMode";
  return std::nullopt;
}

TEST(Reflectutil, UnknownNonEmptyFields) {
  using Names = std::vector<std::string>;
  struct Case {
    std::string name;
    std::function<void(Sample&)> set;
    Names want;
  };
  // An optional counts as set once it holds a value, even "" or false, while a plain field counts
  // only when it differs from its empty value. The nested record follows the same rule: a size of
  // 0 makes Inner set.
  const std::vector<Case> cases = {
      {"nothing set", [](Sample&) {}, {}},
      {"set field outside the known list", [](Sample& s) { s.mount_type = "9p"; }, {"MountType"}},
      {"present empty text counts as set", [](Sample& s) { s.mount_type = ""; }, {"MountType"}},
      {"known field is left out", [](Sample& s) { s.mounts = {"a"}; }, {}},
      {"empty list and map are unset", [](Sample& s) { s.env.clear(); s.mounts.clear(); }, {}},
      {"map with an entry", [](Sample& s) { s.env["A"] = "1"; }, {"Env"}},
      {"false, 0 and empty text are unset", [](Sample& s) { s.plain = false; s.count = 0; s.text = ""; }, {}},
      {"scalars in declared order",
       [](Sample& s) { s.text = "t"; s.plain = true; s.count = 2; },
       {"Plain", "Count", "Text"}},
      {"optional false is set, under the record's own name", [](Sample& s) { s.nat = false; }, {"NATMode"}},
      {"nested record with a set field", [](Sample& s) { s.inner.size = 0; }, {"Inner"}},
      {"null JSON value is unset, others set", [](Sample& s) { s.raw = json::Value::parse("{}"); }, {"Raw"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case keeps one setter's fields out of the next.
    Sample s;
    c.set(s);
    EXPECT_EQ(reflectutil::UnknownNonEmptyFields(s, "Mounts"), c.want);
    EXPECT_EQ(reflectutil::UnknownNonEmptyFields(&s, "Mounts"), c.want);  // a pointer is followed
  }
  Sample all;
  all.mount_type = "x";
  all.mounts = {"m"};
  // With no known names given, both set fields are reported. The extra parentheses keep the comma
  // in the braces from splitting the macro's arguments.
  EXPECT_EQ(reflectutil::UnknownNonEmptyFields(all), (Names{"MountType", "Mounts"}));
  // Known names may mix literals and std::string objects in one call.
  EXPECT_EQ(reflectutil::UnknownNonEmptyFields(all, "MountType", std::string("Mounts")), Names{});
}

TEST(Localpathutil, Expand) {
  EXPECT_EQ(*localpathutil::Expand("~"), platform::HomeDir());
  // The ".." is removed together with the "x" before it, leaving the home and "/y".
  EXPECT_EQ(*localpathutil::Expand("~/x/../y"), platform::HomeDir() + "/y");
  EXPECT_EQ(localpathutil::Expand("~user/x").error().message(), "unexpandable path `~user/x`");
  EXPECT_EQ(localpathutil::Expand("").error().message(), "empty path");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // A relative path is joined to the working directory; "rel" need not exist.
  EXPECT_EQ(*localpathutil::Expand("rel"), std::string(cwd) + "/rel");
}

TEST(Fsutil, WindowsPaths) {
  EXPECT_EQ(*fsutil::WindowsSubsystemPathWithoutCygpath("C:\\Users\\me\\src"), "/c/Users/me/src");
  EXPECT_EQ(*fsutil::WindowsSubsystemPathWithoutCygpath("D:\\"), "/d/");
  // A network share has no drive letter to turn into "/c"-style form.
  EXPECT_TRUE(fsutil::WindowsSubsystemPathWithoutCygpath("\\\\server\\share\\x")
                  .error()
                  .message()
                  .ends_with("to an MSYS-style path: input is not an absolute drive-letter path"));
  auto ctx = base::Context::Background();
  // A tool that cannot be found is no error: the built-in conversion takes over.
  EXPECT_EQ(*fsutil::WindowsSubsystemPathWithCygpath(ctx, "no-such-cygpath-tolv", "C:\\Work"), "/c/Work");
  // This program exists but exits with a failure, which is reported instead of falling back.
  auto failed = fsutil::WindowsSubsystemPathWithCygpath(ctx, "false", "C:\\Work");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("failed to run `false` on ")) << failed.error().message();
  // echo returns its argument, so an answer without "/c" shows that the tool's output is used,
  // with its line end removed and forward slashes.
  EXPECT_EQ(*fsutil::WindowsSubsystemPathWithCygpath(ctx, "echo", "C:\\Work"), "C:/Work");
}

TEST(Usrlocal, SelfDirsAndLibexec) {
  auto dirs = usrlocal::SelfDirs();
  ASSERT_FALSE(dirs.empty());
  // The executable's own directory is added last, so the last entry is the one expected to be
  // absolute.
  EXPECT_TRUE(dirs.back().starts_with("/"));
  // Which folders exist depends on the machine, and the list may be empty, so just the form of its
  // entries is checked.
  for (const auto& d : usrlocal::LibexecVuvu()) {
    EXPECT_TRUE(d.ends_with("/libexec/vuvu") || d.ends_with("/lib/vuvu")) << d;
  }
}

TEST(Fileutil, ReadFileErrorsNameThePath) {
  auto missing = fileutil::ReadFile("/no/such/file");
  ASSERT_FALSE(missing.has_value());
  // The error can still be recognised as "not found" although its text also carries the path.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist()));
  EXPECT_NE(missing.error().message().find("/no/such/file"), std::string::npos);
  // A directory exists but cannot be read as a file.
  EXPECT_FALSE(fileutil::ReadFile("/").has_value());
}

}  // namespace
}  // namespace tolv::vm::config
