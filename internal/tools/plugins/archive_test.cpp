/*
 * Builds small plugin folders below a temporary root, packs them, installs or unpacks the result,
 * and checks entries, digests, modes and exact error texts. The usual path runs from the fixture's
 * folder builder through ArchivePlugin to InstallArchive, with ArchivePlugin run again on the
 * installed copy to compare digests. Python's tarfile and hashlib give an independent second
 * reading of the format and also make archives the packer would not write, so the tests need
 * /usr/bin/python3. The name and version tests are plain tables and touch no disk.
 */
#include "internal/tools/plugins/archive.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::tools::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Parents are made first, so callers may name nested paths at once. An existing file is truncated,
// which lets a test replace its content. The stream is a temporary that closes at the end of its
// statement, so the bytes are flushed before the next call reads them.
void Write(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// The extra text goes in raw before the closing brace, so it must be empty or begin with a comma:
// ,"command":["x"] ends the object as "permissions":[],"command":["x"]}. Neither argument is
// escaped.
std::string ManifestText(const std::string& name, const std::string& extra = "") {
  return R"({"name":")" + name + R"(","version":"1.0.0","description":"d","permissions":[])" + extra + "}";
}

class ArchiveTest : public ::testing::Test {
 protected:
  // A failed assertion here makes GoogleTest skip the test body, so no test runs with an empty
  // root_ and writes to paths like /src/demo.
  void SetUp() override {
    ASSERT_TRUE(temp_);
    root_ = temp_.path();
  }
  // A plugin folder <root>/<where>/<name> with a manifest and a few files.
  std::string Plugin(const std::string& where, const std::string& name = "demo",
                     const std::string& manifest_extra =
                         R"(,"engines":{"tolv":">=0.1.0"},"kind":"guest","contributes":{})") {
    const std::string dir = root_ + "/" + where + "/" + name;
    Write(dir + "/plugin.json", ManifestText(name, manifest_extra));
    // These two names tell byte order from a folder walk. "-" is 0x2d and "/" is 0x2f, so by whole
    // path a-b sorts before a/c, while a walk that finishes folder a first would put a/c before
    // a-b. Their 3 and 2 bytes of content are counted in the content limit test.
    Write(dir + "/a/c", "ccc");
    Write(dir + "/a-b", "ab");
    return dir;
  }
  // The archive's entries as Python's tarfile reads them: name, type, mode,
  // size, uid, gid, mtime.
  std::string Describe(const std::string& bytes) {
    // One fixed path, overwritten on each call. Python sees it as sys.argv[1], since with -c the
    // arguments after the program text start there.
    const std::string path = root_ + "/archive.tgz";
    std::ofstream(path, std::ios::binary) << bytes;
    proc::Command cmd;
    cmd.name = "/usr/bin/python3";
    cmd.args = {"-c",
                "import sys,tarfile\n"
                "t=tarfile.open(sys.argv[1],'r:gz')\n"
                "for m in t.getmembers(): print(m.name, 'D' if m.isdir() else 'F', oct(m.mode), m.size, m.uid, m.gid, m.mtime, m.uname or '-', m.gname or '-')\n",
                path};
    auto out = proc::Run(base::Context::Background(), std::move(cmd));
    // A non-fatal check, because GoogleTest's ASSERT macros cannot stand in a function that
    // returns a value. A failed run yields an empty string, which then fails the caller's
    // comparison.
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return out ? out->out : "";
  }

  // An archive made by Python's tarfile: f(name, data) adds a file, l(name)
  // a symbolic link.
  std::string MakeTar(const std::string& body) {
    // The body is Python source placed between the two helpers and t.close(), so it must hold
    // unindented statements, joined by ";" when there are several. Entries are written just as
    // named: f('demo/x') gives an archive with no entry for the folder demo itself.
    const std::string path = root_ + "/made.tgz";
    proc::Command cmd;
    cmd.name = "/usr/bin/python3";
    cmd.args = {"-c",
                "import io,sys,tarfile\n"
                "t=tarfile.open(sys.argv[1],'w:gz')\n"
                "def f(name,data=b''):\n"
                "  i=tarfile.TarInfo(name); i.size=len(data); t.addfile(i,io.BytesIO(data))\n"
                "def l(name):\n"
                "  i=tarfile.TarInfo(name); i.type=tarfile.SYMTYPE; i.linkname='/etc/passwd'; t.addfile(i)\n" +
                    body + "\nt.close()\n",
                path};
    auto out = proc::Run(base::Context::Background(), std::move(cmd));
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  platform::testing::TempDir temp_{"tolv-plugins"};
  std::string root_;
};

TEST(Names, ValidPluginName) {
  // The two tables sit on both sides of each limit: 40 letters pass and 41 fail, a hyphen between
  // groups passes, but one at the start, at the end or doubled does not.
  for (const std::string ok : std::vector<std::string>{"a", "a1", "a-b", "abc-123-x", "0", std::string(40, 'a')})
    EXPECT_TRUE(ValidPluginName(ok)) << ok;
  for (std::string bad : {std::string(""), std::string("-a"), std::string("a-"), std::string("a--b"),
                          std::string("A"), std::string("a_b"), std::string("a.b"), std::string(41, 'a'),
                          std::string("a b")})
    EXPECT_FALSE(ValidPluginName(bad)) << bad;
}

TEST(Versions, CompareVersions) {
  struct Case {
    const char* a;
    const char* b;
    int order;
    bool ok;
  };
  // Numbers compare as numbers: 1.2.3 is below 1.10.0 because 2 < 10, though as text "2" sorts
  // after "1". The part from "-" is cut first, so 1.2.3-beta.1 equals 1.2.3. A failed read also
  // gives order 0, so a caller must look at ok before it takes 0 for equal.
  const Case cases[] = {
      {"1.2.3", "1.10.0", -1, true}, {"1.10.0", "1.2.3", 1, true},   {"1.2.3-beta.1", "1.2.3", 0, true},
      {" 1.2.3 ", "1.2.3", 0, true}, {"01.2.3", "1.2.3", 0, true},   {"+1.2.3", "1.2.3", 0, true},
      {"1.2", "1.2.0", 0, false},    {"v1.2.3", "1.2.3", 0, false},  {"1.2.3.4", "1.2.3", 0, false},
      {"1..3", "1.2.3", 0, false},   {"1.2.x", "1.2.3", 0, false},   {"", "1.2.3", 0, false},
  };
  for (const auto& c : cases) {
    auto r = CompareVersions(c.a, c.b);
    EXPECT_EQ(r.order, c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(r.ok, c.ok) << c.a << " vs " << c.b;
  }
}

TEST_F(ArchiveTest, EntriesInByteOrderWithFixedModesAndTimes) {
  const std::string dir = Plugin("src");
  ::chmod((dir + "/a-b").c_str(), 0600);
  auto archive = ArchivePlugin(dir, "demo");
  ASSERT_TRUE(archive) << archive.error().message();
  // The file set to 0600 above must still show 0o755, and the top folder has an entry of its own.
  // The last two columns print "-" where the owner and group names are empty.
  EXPECT_EQ(Describe(archive->bytes),
            "demo D 0o755 0 0 0 0 - -\n"
            "demo/a D 0o755 0 0 0 0 - -\n"
            "demo/a-b F 0o755 2 0 0 0 - -\n"
            "demo/a/c F 0o755 3 0 0 0 - -\n"
            "demo/plugin.json F 0o755 " +
                std::to_string(fs::file_size(dir + "/plugin.json")) + " 0 0 0 - -\n");
  // The gzip header carries no name and no time.
  ASSERT_GE(archive->bytes.size(), 10u);
  // The cast matters where char is signed: there 0x8b or any byte above 0x7f would compare as
  // negative. 0x1f is the first byte of the gzip magic number, byte 3 holds the flags and bytes 4
  // to 7 the time.
  EXPECT_EQ(static_cast<unsigned char>(archive->bytes[0]), 0x1f);
  EXPECT_EQ(archive->bytes[3], 0) << "no FNAME flag";
  EXPECT_EQ(archive->bytes.substr(4, 4), std::string(4, '\0')) << "no time";
  // The digest over the "a, a-b, a/c" order, computed independently.
  proc::Command cmd;
  cmd.name = "/usr/bin/python3";
  // The doubled backslashes reach Python as \0. Folder a adds D NUL a NUL LF, and a-b with content
  // "ab" adds F NUL a-b NUL 2 NUL ab LF. The order is written out by hand, so a file added to the
  // fixture's folder must be added here in its byte-order place.
  cmd.args = {"-c",
              "import hashlib,sys,os\n"
              "d=sys.argv[1]\n"
              "h=hashlib.sha256()\n"
              "for rel,kind in [('a','D'),('a-b','F'),('a/c','F'),('plugin.json','F')]:\n"
              "  p=os.path.join(d,rel)\n"
              "  if kind=='D': h.update(b'D\\0'+rel.encode()+b'\\0\\n')\n"
              "  else:\n"
              "    b=open(p,'rb').read(); h.update(b'F\\0'+rel.encode()+b'\\0'+str(len(b)).encode()+b'\\0'+b+b'\\n')\n"
              "print(h.hexdigest())\n",
              dir};
  auto want = proc::Run(base::Context::Background(), std::move(cmd));
  ASSERT_TRUE(want);
  // Python's print ends the line, hence the newline added to the digest.
  EXPECT_EQ(archive->digest + "\n", want->out);
}

TEST_F(ArchiveTest, DigestInvariants) {
  const std::string one = Plugin("one");
  const std::string digest = ArchivePlugin(one, "demo")->digest;
  // Copied elsewhere, with other times and modes: the same.
  const std::string two = Plugin("two");
  ::chmod((two + "/a/c").c_str(), 0700);
  // The time is set 100 hours back so that it surely differs from the first folder's, whatever the
  // clock's resolution.
  fs::last_write_time(two + "/a-b", fs::file_time_type::clock::now() - 100h);
  EXPECT_EQ(ArchivePlugin(two, "demo")->digest, digest);
  // An empty folder, a moved file, one byte: different.
  fs::create_directories(two + "/empty");
  // The empty folder counts because a folder has a record even with nothing in it.
  EXPECT_NE(ArchivePlugin(two, "demo")->digest, digest);
  fs::remove(two + "/empty");
  // The same bytes under another path: the path is part of the file's record, so the digest
  // changes. The renames also touch the folders' times, yet moving the file back restores the
  // first digest.
  fs::rename(two + "/a-b", two + "/a/b");
  EXPECT_NE(ArchivePlugin(two, "demo")->digest, digest);
  fs::rename(two + "/a/b", two + "/a-b");
  EXPECT_EQ(ArchivePlugin(two, "demo")->digest, digest);
  // The new content has the same length, so the size field stays 2 and the difference can come
  // from the content byte alone.
  Write(two + "/a-b", "aB");
  EXPECT_NE(ArchivePlugin(two, "demo")->digest, digest);
}

TEST_F(ArchiveTest, PackingRefusals) {
  const std::string dir = Plugin("src");
  // "Demo" also differs from the manifest's "demo", so this text shows that the name rule is
  // checked before the manifest name.
  EXPECT_EQ(ArchivePlugin(dir, "Demo").error().message(), "invalid plugin name");
  EXPECT_EQ(ArchivePlugin(dir, "other").error().message(),
            "manifest name \"demo\" does not match \"other\"");
  fs::create_symlink("/etc/passwd", dir + "/a/link");
  EXPECT_EQ(ArchivePlugin(dir, "demo").error().message(), "a/link is not a plain file or folder");
  // The link must go before the next case, which expects an error about the folder itself.
  fs::remove(dir + "/a/link");
  fs::create_directory_symlink(dir, root_ + "/linked");
  // The link's target is a folder that packs without error, so the refusal is about the link.
  EXPECT_EQ(ArchivePlugin(root_ + "/linked", "demo").error().message(),
            "plugin directory is not a plain folder");
  auto missing = ArchivePlugin(root_ + "/nothing", "demo");
  ASSERT_FALSE(missing);
  // The manifest reader's error comes back unchanged: a missing file is a
  // not-found error, not a bad manifest.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist())) << missing.error().message();
}

TEST_F(ArchiveTest, FileCountAndContentLimits) {
  // The loop below writes files 3 to 1999, which is 1997, and with the three present that makes
  // 2000.
  const std::string dir = Plugin("many");
  // Three files already: plugin.json, a/c, a-b.
  for (int i = 3; i < kMaxFiles; ++i) Write(dir + "/f/" + std::to_string(i), "");
  // Folders a and f are not counted as files: 2000 files and two folders still pass.
  EXPECT_TRUE(ArchivePlugin(dir, "demo")) << "2000 files pass";
  // The extra file is empty, so the file count is what goes over, not the content size.
  Write(dir + "/f/extra", "");
  EXPECT_EQ(ArchivePlugin(dir, "demo").error().message(), "the plugin archive is too large");

  const std::string big = Plugin("big");
  // The 5 is the content of a/c and a-b, 3 + 2 bytes; the manifest is measured because its length
  // depends on the text built above.
  const int64_t used = static_cast<int64_t>(fs::file_size(big + "/plugin.json")) + 5;
  {
    // The inner scope closes the stream, so the blob is wholly on disk before it is packed.
    std::ofstream f(big + "/blob", std::ios::binary);
    // Fills the content to exactly 100 MiB. One repeated letter compresses to far less than 20
    // MiB, so the compressed limit cannot be the one that answers.
    f << std::string(static_cast<size_t>(kMaxContentBytes - used), 'z');
  }
  auto at_limit = ArchivePlugin(big, "demo");
  EXPECT_TRUE(at_limit) << (at_limit ? "" : at_limit.error().message());
  Write(big + "/one", "1");
  EXPECT_EQ(ArchivePlugin(big, "demo").error().message(), "the plugin archive is too large");
}

TEST_F(ArchiveTest, CompressedLimit) {
  const std::string dir = Plugin("noise");
  // Random bytes do not compress: just over 20 MiB of them.
  std::string noise(static_cast<size_t>(kMaxArchiveBytes) + 4096, '\0');
  // A xorshift generator with a fixed start gives the same bytes in each run. The start must not
  // be zero, since a zero state would stay zero and give bytes that compress well.
  uint64_t x = 88172645463325252ULL;
  for (char& c : noise) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  Write(dir + "/noise", noise);
  EXPECT_EQ(ArchivePlugin(dir, "demo").error().message(), "the compressed plugin archive is too large");
}

TEST_F(ArchiveTest, InstallRoundTripAndRefusals) {
  const std::string dir = Plugin("src");
  auto archive = ArchivePlugin(dir, "demo");
  ASSERT_TRUE(archive);
  // Neither folder of this path exists yet; the install has to make both.
  const std::string plugins = root_ + "/plugins/nested";
  auto m = InstallArchive(archive->bytes, "demo", plugins, "0.2.5");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->name, "demo");
  // Packing the installed copy must give the digest of the archive it came from, so nothing was
  // lost, added or renamed on the way.
  EXPECT_EQ(ArchivePlugin(plugins + "/demo", "demo")->digest, archive->digest);
  EXPECT_EQ(fs::status(plugins + "/demo/a/c").permissions(), fs::perms(0755));
  EXPECT_EQ(InstallArchive(archive->bytes, "demo", plugins, "0.2.5").error().message(),
            "plugin demo is already installed");

  const std::string fresh = root_ + "/fresh";
  EXPECT_EQ(InstallArchive("", "demo", fresh, "0.2.5").error().message(),
            "the plugin archive is empty or too large");
  EXPECT_EQ(InstallArchive(std::string(static_cast<size_t>(kMaxArchiveBytes) + 1, 'x'), "demo",
                           fresh, "0.2.5")
                .error()
                .message(),
            "the plugin archive is empty or too large");
  // Exactly 20 MiB passes the size check (and then fails to unpack).
  auto exact = InstallArchive(std::string(static_cast<size_t>(kMaxArchiveBytes), 'x'), "demo", fresh, "0.2.5");
  // The error is read next, so the test must stop here if the install succeeded.
  ASSERT_FALSE(exact);
  EXPECT_NE(exact.error().message(), "the plugin archive is empty or too large");
  // Installed under another name: the manifest does not match; no staging
  // folder is left.
  EXPECT_EQ(InstallArchive(archive->bytes, "other", fresh, "0.2.5").error().message(),
            "the plugin archive holds an unexpected path \"demo/\"");
  // An archive of "other" whose manifest names demo.
  auto foreign = MakeTar("f('other/plugin.json', b'" + ManifestText("demo", R"(,"command":["x"])") + "')");
  EXPECT_EQ(InstallArchive(foreign, "other", fresh, "0.2.5").error().message(),
            "the plugin manifest name does not match");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(fresh)) left.push_back(e.path().filename());
  // GoogleTest evaluates the streamed part when the check fails, and then left has an element, so
  // front() is valid.
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(ArchiveTest, InstallChecksManifestPlatformAndVersion) {
  struct Case {
    std::string extra;
    std::string error;
  };
  // An empty error means the install must succeed. Against version 0.2.5 a caret range with major
  // 0 holds the minor number: ^0.1.0 ends below 0.2.0 and is refused, while ^0.2.1 covers 0.2.1 up
  // to 0.3.0 and passes. The platform cases expect the tests to run on Linux.
  const Case cases[] = {
      {R"(,"command":["x"],"platforms":["darwin"])", "the plugin does not support this system"},
      {R"(,"command":["x"],"platforms":["darwin","windows"])", "the plugin does not support this system"},
      {R"(,"command":["x"],"platforms":["darwin","linux"])", ""},
      {R"(,"engines":{"tolv":">=9.0.0"},"kind":"host","contributes":{})",
       "the plugin is not compatible with this version (engine)"},
      {R"(,"engines":{"tolv":"^0.1.0"},"kind":"host","contributes":{})",
       "the plugin is not compatible with this version (engine)"},
      {R"(,"engines":{"tolv":"^0.2.1"},"kind":"host","contributes":{})", ""},
      {R"(,"engines":{"tolv":">=0.1.0"},"kind":"host","contributes":{"mcpServers":[{"id":"a","command":["x"]},{"id":"b","command":["y"]}]})",
       "the plugin is not compatible with this version (servers)"},
      {R"(,"engines":{"tolv":">=0.1.0"},"kind":"guest","contributes":{})", ""},
  };
  // Gives each case its own plugin name, p0, p1 and so on, because they share one plugins folder
  // and a repeated name would be refused as already installed.
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "p" + std::to_string(n++);
    const std::string dir = root_ + "/src/" + name;
    Write(dir + "/plugin.json", ManifestText(name, c.extra));
    auto archive = ArchivePlugin(dir, name);
    // Packing accepts each of these manifests, so a refusal below comes from the install.
    ASSERT_TRUE(archive) << c.extra << ": " << archive.error().message();
    auto m = InstallArchive(archive->bytes, name, root_ + "/plugins", "0.2.5");
    if (c.error.empty()) {
      EXPECT_TRUE(m) << c.extra << ": " << m.error().message();
    } else {
      ASSERT_FALSE(m) << c.extra;
      EXPECT_EQ(m.error().message(), c.error);
      EXPECT_FALSE(fs::exists(root_ + "/plugins/" + name));
    }
  }
  for (const auto& e : fs::directory_iterator(root_ + "/plugins"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".syncing-")) << e.path();
}

TEST_F(ArchiveTest, UnpackRefusesForeignPathsAndSpecialEntries) {
  // Archives made by Python's tarfile with what the packer never writes.
  struct Case {
    std::string body;
    std::string error;
  };
  // The backslash case passes through three layers: the C++ literal gives Python 'demo/a\\b',
  // which names the entry demo/a\b, and the error text shows it quoted, with the backslash doubled
  // again.
  const Case cases[] = {
      {"f('demo/../evil')", "the plugin archive holds an unexpected path \"demo/../evil\""},
      {"f('/demo/x')", "the plugin archive holds an unexpected path \"/demo/x\""},
      {"f('other/x')", "the plugin archive holds an unexpected path \"other/x\""},
      {"f('demo/a\\\\b')", "the plugin archive holds an unexpected path \"demo/a\\\\b\""},
      {"f('demo//x')", "the plugin archive holds an unexpected path \"demo//x\""},
      {"l('demo/link')", "the plugin archive holds \"demo/link\", which is neither a file nor a folder"},
      {"f('demo/x'); f('demo/x')", ""},
  };
  for (const auto& c : cases) {
    const std::string dest = root_ + "/dest";
    // A new empty destination for each case, so that what one case unpacked cannot make the next
    // one fail.
    fs::remove_all(dest);
    fs::create_directories(dest);
    base::Error err = UnpackPlugin(MakeTar(c.body), "demo", dest);
    // Unlike in the install table, an empty text here still means failure, with the message left
    // open. An Error is true when it holds one.
    if (c.error.empty()) {
      EXPECT_TRUE(err) << "a file named twice fails";
    } else {
      EXPECT_EQ(err.message(), c.error) << c.body;
    }
    // This is where dest/../evil would land, one level above the destination.
    EXPECT_FALSE(fs::exists(root_ + "/evil"));
  }
  EXPECT_TRUE(UnpackPlugin("not gzip", "demo", root_));
}

}  // namespace
}  // namespace tolv::tools::plugins
