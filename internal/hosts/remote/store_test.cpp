/*
 * Exercises the store against real files in a temporary directory. Small helpers build profiles
 * and the exact text the store would write, so tests can plant a file directly and compare bytes
 * afterwards. Refusals are checked by error code or message, and often also by showing that the
 * file on disk did not change. The two import suites extend the basic fixture, one of them with
 * helpers for source and target directories.
 */
#include "internal/hosts/remote/store.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/platform/host.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/hosts/remote/test_util.h"

namespace tolv::hosts::remote {
namespace {

using platform::testing::ListDir;
using platform::testing::ReadFile;

constexpr std::string_view kID1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kID2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// Gives an unsaved profile: id stays empty, so Upsert adds it, and nothing is normalised yet. The
// agent kind with no host key is also what ImportSSHHosts accepts.
HostProfile Profile(std::string name, std::string host = "build.example.com") {
  HostProfile p;
  p.name = std::move(name);
  p.host = std::move(host);
  p.user = "dev";
  p.auth.kind = "agent";
  return p;
}

// A stored entry: normalised, with an id.
HostProfile Saved(std::string_view id, std::string name) {
  HostProfile p = Profile(std::move(name));
  p.id = std::string(id);
  // base::Error tests false when there is no error, so EXPECT_FALSE on such a call asserts
  // success, here and in the tests below.
  EXPECT_FALSE(NormalizeProfile(p));
  return p;
}

// Mirrors WriteLocked: version 1, compact JSON and one newline, which allows byte comparison with
// the file. It validates nothing, so it can also produce files the store must refuse.
std::string FileText(const std::vector<HostProfile>& hosts) {
  auto text = json::Encode(HostsFile{1, hosts});
  EXPECT_TRUE(text);
  return *text + "\n";
}

using testing::CodeOf;
using testing::kFingerprint;

class StoreTest : public platform::testing::TempDirTest {
 protected:
  // The base fixture is set up first and torn down last, so the platform override begins and ends
  // inside its lifetime.
  void SetUp() override {
    TempDirTest::SetUp();
    platform::SetHostPlatformForTesting("linux");
  }
  void TearDown() override {
    platform::SetHostPlatformForTesting("");
    TempDirTest::TearDown();
  }
  std::string HostsPath() const { return Path("remote-hosts.json"); }
  void WriteHosts(const std::string& bytes) {
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_FALSE(platform::WritePrivateFile(HostsPath(), bytes));
  }
  // Only the file itself remains in the directory: no temporary files.
  void ExpectOnlyHostsFile() {
    EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"remote-hosts.json"});
  }
};

TEST_F(StoreTest, MissingFileIsEmptyAndFirstUpsertWritesOneCompactLine) {
  Store store(dir_);
  auto hosts = store.List();
  ASSERT_TRUE(hosts) << hosts.error().message();
  EXPECT_TRUE(hosts->empty());
  EXPECT_TRUE(ListDir(dir_).empty()) << "listing writes nothing";

  // The padded name and, below, port 0 are there to be changed: the saved profile must come back
  // as "Build box" with port 22.
  HostProfile p = Profile("  Build box ");
  p.port = 0;
  auto saved = store.Upsert(p);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_TRUE(IsProfileID(saved->id)) << saved->id;
  EXPECT_EQ(saved->name, "Build box");
  EXPECT_EQ(saved->port, 22);
  EXPECT_EQ(saved->platform, "linux");
  EXPECT_EQ(saved->executable, "tolv");

  // Compares whole bytes, which fixes the key order and shows that an unset host key and the
  // unused auth fields are left out.
  EXPECT_EQ(ReadFile(HostsPath()),
            "{\"version\":1,\"hosts\":[{\"id\":\"" + saved->id +
                "\",\"name\":\"Build box\",\"host\":\"build.example.com\",\"port\":22,"
                "\"user\":\"dev\",\"platform\":\"linux\",\"auth\":{\"kind\":\"agent\"},"
                "\"executable\":\"tolv\"}]}\n");
  EXPECT_EQ(platform::testing::ModeOf(HostsPath()), 0600u);
  EXPECT_FALSE(platform::CheckPrivateFile(HostsPath()));
  ExpectOnlyHostsFile();

  auto got = store.Get(saved->id);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *saved);
}

TEST_F(StoreTest, OrderIdsReplaceInPlaceAndDelete) {
  Store store(dir_);
  std::vector<HostProfile> saved;
  for (std::string name : {"a", "b", "c", "d"}) {
    auto s = store.Upsert(Profile(name));
    ASSERT_TRUE(s) << s.error().message();
    saved.push_back(*s);
  }
  std::set<std::string> ids;
  for (const HostProfile& p : saved) ids.insert(p.id);
  EXPECT_EQ(ids.size(), 4u);
  // Equality of the vectors checks the order as well as the content: new profiles go to the end.
  EXPECT_EQ(*store.List(), saved);

  // A change replaces the whole profile in place: a pin that is not sent
  // back is gone.
  HostProfile pinned = saved[1];
  pinned.host_key = HostKey{"ssh-ed25519", kFingerprint};
  ASSERT_TRUE(store.Upsert(pinned));
  EXPECT_EQ((*store.List())[1].host_key, pinned.host_key);
  // Built afresh, so it carries no host key; only the id ties it to the saved entry "b", whose
  // place it must take.
  HostProfile changed = Profile("b2", "10.0.0.2");
  changed.id = saved[1].id;
  auto replaced = store.Upsert(changed);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->id, saved[1].id);
  EXPECT_FALSE(replaced->host_key);
  saved[1] = *replaced;
  EXPECT_EQ(*store.List(), saved);

  // Removes "c" and then "a", with the same erasures made in the local vector, so what must remain
  // is "b2" followed by "d".
  ASSERT_FALSE(store.Delete(saved[2].id));
  saved.erase(saved.begin() + 2);
  EXPECT_EQ(*store.List(), saved);
  ASSERT_FALSE(store.Delete(saved[0].id));
  saved.erase(saved.begin());
  EXPECT_EQ(*store.List(), saved);
  EXPECT_EQ(ReadFile(HostsPath()), FileText(saved));
  ExpectOnlyHostsFile();

  const std::string last = saved[0].id;
  ASSERT_FALSE(store.Delete(last));
  ASSERT_FALSE(store.Delete(saved[1].id));
  EXPECT_EQ(CodeOf(store.Delete(last)), "host_not_found") << "deleted twice";
  // Deleting the last host leaves a file with an empty array rather than no file. ImportOnce looks
  // only at whether the file exists, so an emptied store is not filled again.
  EXPECT_EQ(ReadFile(HostsPath()), "{\"version\":1,\"hosts\":[]}\n");
}

TEST_F(StoreTest, UnknownIdIsHostNotFoundAndWritesNothing) {
  Store store(dir_);
  WriteHosts(FileText({Saved(kID1, "one")}));
  const std::string before = ReadFile(HostsPath());

  HostProfile p = Profile("two");
  // A well-formed id that is not in the file: Upsert must refuse it rather than add a profile
  // under an id chosen by the caller.
  p.id = std::string(kID2);
  auto upserted = store.Upsert(p);
  ASSERT_FALSE(upserted);
  EXPECT_EQ(CodeOf(upserted.error()), "host_not_found");
  EXPECT_EQ(upserted.error().message(), "远程主机配置已不存在");

  base::Error deleted = store.Delete(kID2);
  EXPECT_EQ(CodeOf(deleted), "host_not_found");
  EXPECT_EQ(deleted.message(), "远程主机配置已不存在");

  // Takes 35 of the 36 characters, so a lookup that matched on a prefix would wrongly find the
  // entry.
  auto got = store.Get(std::string(kID1).substr(0, 35));
  ASSERT_FALSE(got);
  EXPECT_EQ(CodeOf(got.error()), "host_not_found");

  EXPECT_EQ(ReadFile(HostsPath()), before);
  ExpectOnlyHostsFile();
}

TEST_F(StoreTest, RefusedProfileLeavesTheFileByteIdentical) {
  Store store(dir_);
  WriteHosts(FileText({Saved(kID1, "one")}));
  // A rewrite with equal bytes would go unseen in a text comparison, but the rename would bring a
  // new inode. Comparing st_ino shows that no write took place.
  struct stat before_st {};
  ASSERT_EQ(::stat(HostsPath().c_str(), &before_st), 0);
  const std::string before = ReadFile(HostsPath());

  HostProfile bad = Profile("x", "bad..host");
  auto added = store.Upsert(bad);
  ASSERT_FALSE(added);
  EXPECT_EQ(CodeOf(added.error()), "invalid_profile");
  EXPECT_EQ(added.error().message(), "请填写主机名或 IP 地址");

  // Uses an id that is saved, so only the capital letter in the platform can be the cause of the
  // refusal.
  HostProfile bad_change = Saved(kID1, "one");
  bad_change.platform = "Linux";
  auto changed = store.Upsert(bad_change);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "远程主机系统需要选择 Linux 或 Windows");

  EXPECT_EQ(ReadFile(HostsPath()), before);
  struct stat after_st {};
  ASSERT_EQ(::stat(HostsPath().c_str(), &after_st), 0);
  EXPECT_EQ(after_st.st_ino, before_st.st_ino) << "the file was replaced";
  ExpectOnlyHostsFile();
}

TEST_F(StoreTest, FailedWriteKeepsTheOldFileAndNoTemporaryFile) {
  Store store(dir_);
  WriteHosts(FileText({Saved(kID1, "one")}));
  const std::string before = ReadFile(HostsPath());
  // Past a small file-size limit, writes fail with EFBIG (SIGXFSZ ignored).
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  // A second host adds far more than 16 bytes, so the temporary file outgrows the limit and its
  // write fails, while the old file is already within it.
  small.rlim_cur = before.size() + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto added = store.Upsert(Profile("two"));
  // The limit and the signal action are restored before the result is checked, since a failing
  // ASSERT returns at once and would leave them set for later tests.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &old_action, nullptr), 0);

  ASSERT_FALSE(added);
  EXPECT_EQ(CodeOf(added.error()), "profile_write");
  EXPECT_EQ(added.error().message(), "远程主机配置未能保存，现有文件保持不变");
  EXPECT_EQ(ReadFile(HostsPath()), before);
  ExpectOnlyHostsFile();
  ASSERT_TRUE(store.Upsert(Profile("two"))) << "works again once the limit is gone";
}

TEST_F(StoreTest, AtMostOneHundredHosts) {
  std::vector<HostProfile> hosts;
  for (int i = 0; i < 100; ++i) {
    HostProfile p = Profile("host " + std::to_string(i));
    p.id = *NewID();
    ASSERT_FALSE(NormalizeProfile(p));
    hosts.push_back(p);
  }
  // The full list is planted directly instead of through 100 calls to Upsert, and its text is then
  // the reference for the refused addition.
  WriteHosts(FileText(hosts));
  const std::string before = ReadFile(HostsPath());
  Store store(dir_);

  auto added = store.Upsert(Profile("one more"));
  ASSERT_FALSE(added);
  EXPECT_EQ(CodeOf(added.error()), "profile_limit");
  EXPECT_EQ(added.error().message(), "最多保存 100 台远程主机");
  EXPECT_EQ(ReadFile(HostsPath()), before);

  // Replacing does not lengthen the list, so it must still work with 100 hosts saved; index 57
  // also shows that the place is kept.
  HostProfile changed = hosts[57];
  changed.name = "renamed";
  ASSERT_TRUE(store.Upsert(changed));
  hosts[57] = changed;
  EXPECT_EQ(*store.List(), hosts);
}

TEST_F(StoreTest, FileSizeCapIsOneMebibyte) {
  Store store(dir_);
  std::string text = FileText({Saved(kID1, "one")});
  // Trailing white space is allowed; the size counts all of it.
  std::string at_cap = text + std::string(kMaxHostsFileBytes - text.size(), ' ');
  WriteHosts(at_cap);
  auto hosts = store.List();
  ASSERT_TRUE(hosts) << hosts.error().message();
  EXPECT_EQ(hosts->size(), 1u);

  // One space more makes 1048577 bytes against a cap of 1048576, so the size check refuses the
  // file although its JSON is still valid.
  WriteHosts(at_cap + " ");
  hosts = store.List();
  ASSERT_FALSE(hosts);
  EXPECT_EQ(CodeOf(hosts.error()), "profile_invalid");
  EXPECT_EQ(hosts.error().message(), "远程主机配置过大或无法读取");
  // Upsert reads the list before writing, so a file that cannot be read also blocks additions and
  // is not overwritten.
  auto added = store.Upsert(Profile("two"));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "远程主机配置过大或无法读取");
  EXPECT_EQ(ReadFile(HostsPath()).size(), static_cast<size_t>(kMaxHostsFileBytes) + 1);
}

TEST_F(StoreTest, FileContentRules) {
  const std::string kCorrupt = "远程主机配置损坏，现有文件未修改";
  const std::string kContent = "远程主机配置内容无效";
  const std::string entry1 = FileText({Saved(kID1, "one")});
  // Drops the final newline, so that the cases below can put their own text directly after the
  // value.
  const std::string one = entry1.substr(0, entry1.size() - 1);
  std::string no_id = FileText({Saved("", "one")});
  std::string duplicate = FileText({Saved(kID1, "one"), Saved(kID1, "two")});
  HostProfile bad_port = Saved(kID1, "one");
  // Set after Saved has normalised the profile; 70000 is above the highest port, 65535, so the
  // entry is refused when the file is read.
  bad_port.port = 70000;
  std::string invalid_entry = FileText({bad_port});
  std::vector<HostProfile> many;
  // These profiles are not normalised, which does not matter here: the host count is checked
  // before the entries, so 101 of them give the "corrupt" message.
  for (int i = 0; i < 101; ++i) {
    HostProfile p = Profile("h" + std::to_string(i));
    p.id = *NewID();
    many.push_back(p);
  }
  std::string too_many = FileText(many);
  std::string unknown_nested = one;
  // Replaces the 8 characters that open the auth object with the same text plus an unknown key, so
  // strict decoding is tested below the top level.
  unknown_nested.replace(unknown_nested.find("\"auth\":{"), 8, "\"auth\":{\"extra\":1,");

  // An empty message marks a file that must read well, and only then is hosts compared.
  struct Case {
    std::string name, text;
    size_t hosts;         // when message is empty
    std::string message;  // empty: reads
  };
  // The trailing text cases differ by their first value. In "two values" the first is a valid
  // list, so the content message is due; in "bad first value before trailing" the version is 2,
  // which ReadLocked reports as corrupt before it considers the extra text.
  const std::vector<Case> cases = {
      {"empty array", "{\"version\":1,\"hosts\":[]}\n", 0, ""},
      {"null hosts", "{\"version\":1,\"hosts\":null}\n", 0, ""},
      {"no hosts key", "{\"version\":1}", 0, ""},
      {"white space around", " \n" + one + "\n\t \n", 1, ""},
      {"version 2", "{\"version\":2,\"hosts\":[]}", 0, kCorrupt},
      {"no version", "{\"hosts\":[]}", 0, kCorrupt},
      {"extra top-level key", "{\"version\":1,\"hosts\":[],\"extra\":true}", 0, kCorrupt},
      {"unknown key in a host", unknown_nested, 0, kCorrupt},
      {"not JSON", "remote hosts", 0, kCorrupt},
      {"empty file", "", 0, kCorrupt},
      {"null", "null", 0, kCorrupt},
      {"wrong type", "{\"version\":\"1\",\"hosts\":[]}", 0, kCorrupt},
      {"101 hosts", too_many, 0, kCorrupt},
      {"two values", one + one, 0, kContent},
      {"value then text", one + " x", 0, kContent},
      {"bad first value before trailing", "{\"version\":2}{}", 0, kCorrupt},
      {"entry without id", no_id, 0, kContent},
      {"duplicate id", duplicate, 0, kContent},
      {"invalid entry", invalid_entry, 0, kContent},
  };
  // One store can serve all the cases because each List call reads the file again.
  Store store(dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteHosts(c.text);
    auto hosts = store.List();
    if (c.message.empty()) {
      ASSERT_TRUE(hosts) << hosts.error().message();
      EXPECT_EQ(hosts->size(), c.hosts);
      continue;
    }
    ASSERT_FALSE(hosts);
    EXPECT_EQ(CodeOf(hosts.error()), "profile_invalid");
    EXPECT_EQ(hosts.error().message(), c.message);
    // Every change fails until the file is repaired, and the file stays.
    EXPECT_FALSE(store.Upsert(Profile("new")));
    // The two checks read in opposite ways: Upsert gives a Result, which is false on failure,
    // while Delete gives an Error, which is true on failure.
    EXPECT_TRUE(store.Delete(kID1));
    EXPECT_EQ(ReadFile(HostsPath()), c.text);
  }
}

TEST_F(StoreTest, FileThatIsNotPrivateIsRefused) {
  Store store(dir_);
  WriteHosts(FileText({Saved(kID1, "one")}));
  // Mode 0644 lets other users read the file, which is enough for a refusal although the content
  // is valid.
  ASSERT_EQ(::chmod(HostsPath().c_str(), 0644), 0);
  auto hosts = store.List();
  ASSERT_FALSE(hosts);
  EXPECT_EQ(CodeOf(hosts.error()), "profile_permissions");
  EXPECT_EQ(hosts.error().message(), "远程主机配置权限不安全");

  // A link in the file's place is refused too, even to a private file.
  ASSERT_EQ(::chmod(HostsPath().c_str(), 0600), 0);
  ASSERT_EQ(::rename(HostsPath().c_str(), Path("real.json").c_str()), 0);
  ASSERT_EQ(::symlink("real.json", HostsPath().c_str()), 0);
  hosts = store.List();
  ASSERT_FALSE(hosts);
  EXPECT_EQ(hosts.error().message(), "远程主机配置权限不安全");
  // The change must fail at the read. If it reached the rename, the link would be replaced by a
  // new file and the list behind it would be lost from view.
  EXPECT_FALSE(store.Upsert(Profile("two")));
  EXPECT_EQ(ReadFile(Path("real.json")), FileText({Saved(kID1, "one")}));
}

TEST_F(StoreTest, DirectoryThatCannotBeMadePrivateIsRefused) {
  ASSERT_EQ(::mkdir(Path("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("real", Path("link").c_str()), 0);
  // The link leads to an empty directory, so reading finds no file and counts as no hosts; the
  // refusal comes from EnsurePrivateDir when Upsert goes on to write.
  Store store(Path("link"));
  auto added = store.Upsert(Profile("one"));
  ASSERT_FALSE(added);
  EXPECT_EQ(CodeOf(added.error()), "profile_permissions");
  EXPECT_EQ(added.error().message(), "无法创建私有远程主机配置目录");
  EXPECT_TRUE(ListDir(Path("real")).empty());
}

TEST_F(StoreTest, StoresOfOneDirectoryShareTheLock) {
  // Different spellings of the same directory, each with its own stores:
  // without one shared lock the read-modify-write cycles would lose hosts.
  const std::string base = platform::BaseOf(dir_);
  // For a directory "/t/x" these are "/t/x", "/t/x/", "/t/x/./" and "/t/x/../x", and LockKey turns
  // all four into "/t/x".
  const std::vector<std::string> spellings = {dir_, dir_ + "/", dir_ + "/./", dir_ + "/../" + base};
  // Four threads with 12 hosts each make 48, well below the limit of 100, so no addition may fail
  // for lack of room.
  constexpr int kPerThread = 12;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (size_t t = 0; t < spellings.size(); ++t) {
    // t is captured by value because the loop goes on changing it; the rest can be references, as
    // the threads are joined before those variables go out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // A new store for each addition, so the shared lock has to come from the registry and not
        // from a shared object.
        Store store(spellings[t]);
        if (!store.Upsert(Profile("t" + std::to_string(t) + "-" + std::to_string(i)))) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto hosts = Store(dir_).List();
  ASSERT_TRUE(hosts);
  EXPECT_EQ(hosts->size(), spellings.size() * kPerThread);
  std::set<std::string> names;
  for (const HostProfile& p : *hosts) names.insert(p.name);
  // Distinct names show that the 48 entries are the 48 profiles sent, with none saved twice in
  // place of a lost one.
  EXPECT_EQ(names.size(), spellings.size() * kPerThread);
  ExpectOnlyHostsFile();
}

class ImportOnceTest : public StoreTest {
 protected:
  // Writes a complete hosts file into a subdirectory and returns the directory, which is the form
  // ImportOnce takes.
  std::string Source(const std::string& name, const std::vector<HostProfile>& hosts) {
    std::string dir = Path(name);
    EXPECT_FALSE(platform::WritePrivateFile(dir + "/remote-hosts.json", FileText(hosts)));
    return dir;
  }
  // Only names the path: the target must have no hosts file when a test starts, or ImportOnce
  // would return without reading a source.
  std::string Target() const { return Path("target"); }
  std::string TargetFile() const { return Path("target/remote-hosts.json"); }
};

TEST_F(ImportOnceTest, EqualCopiesKeptOnceAndDifferentOnesRenamed) {
  HostProfile a = Saved(kID1, "Alpha");
  a.host_key = HostKey{"ssh-ed25519", kFingerprint};
  HostProfile b = Saved(kID2, "Beta");
  // Keeps the id of a but has another host, so the two are different profiles under one id.
  HostProfile a_changed = a;
  a_changed.host = "alpha.example.org";
  std::string s1 = Source("s1", {a, b});
  std::string s2 = Source("s2", {b, a_changed});
  std::string missing = Path("missing");

  Store target(Target());
  // The directory in the middle has no hosts file; it counts as an empty source and must not stop
  // the import before s2.
  ASSERT_FALSE(target.ImportOnce({s1, missing, s2}));
  auto hosts = target.List();
  ASSERT_TRUE(hosts) << hosts.error().message();
  ASSERT_EQ(hosts->size(), 3u);
  EXPECT_EQ((*hosts)[0], a);
  EXPECT_EQ((*hosts)[1], b);
  // From s1 come a and b. In s2 the equal copy of b is dropped and a_changed clashes with a, so it
  // lands third, under a new id and without the host key it was given.
  const HostProfile& copy = (*hosts)[2];
  EXPECT_TRUE(IsProfileID(copy.id));
  EXPECT_NE(copy.id, a.id);
  EXPECT_EQ(copy.name, "旧入口 · Alpha");
  EXPECT_EQ(copy.host, "alpha.example.org");
  EXPECT_FALSE(copy.host_key);

  // Once the file exists the import never runs again.
  const std::string written = ReadFile(TargetFile());
  std::string s3 = Source("s3", {Saved("9f1c2c4e-1b2a-4c3d-8e4f-5a6b7c8d9e0f", "Gamma")});
  // Skipping the import is a success, not an error, so only the unchanged file shows that s3 was
  // ignored.
  ASSERT_FALSE(target.ImportOnce({s3}));
  EXPECT_EQ(ReadFile(TargetFile()), written);
}

TEST_F(ImportOnceTest, LongRenamedNameTakesTheEarlierEntrysName) {
  HostProfile a = Saved(kID1, "Alpha");
  // The name is accepted as it stands, at 195 bytes. The prefix adds 13 bytes and would make 208,
  // which is over the limit, so the renamed copy falls back to "Alpha".
  HostProfile long_name = Saved(kID1, std::string(195, 'n'));
  Store target(Target());
  ASSERT_FALSE(target.ImportOnce({Source("s1", {a}), Source("s2", {long_name})}));
  auto hosts = target.List();
  ASSERT_TRUE(hosts);
  ASSERT_EQ(hosts->size(), 2u);
  EXPECT_EQ((*hosts)[1].name, "Alpha");
  EXPECT_NE((*hosts)[1].id, a.id);
}

TEST_F(ImportOnceTest, NoSourceHostsStillWritesTheFile) {
  Store target(Target());
  ASSERT_FALSE(target.ImportOnce({Path("nothing-here")}));
  // An empty list is still written, and its presence is what stops later imports.
  EXPECT_EQ(ReadFile(TargetFile()), "{\"version\":1,\"hosts\":[]}\n");
  // The target itself among the sources is skipped rather than locked twice.
  Store other(Path("other"));
  // The second source is the target of the step above, whose file holds no hosts, so the result is
  // again an empty list.
  ASSERT_FALSE(other.ImportOnce({Path("other"), Target()}));
  EXPECT_EQ(ReadFile(Path("other/remote-hosts.json")), "{\"version\":1,\"hosts\":[]}\n");
}

TEST_F(ImportOnceTest, FailuresWriteNothing) {
  std::string good = Source("good", {Saved(kID1, "one")});
  std::string bad = Path("bad");
  ASSERT_FALSE(platform::WritePrivateFile(bad + "/remote-hosts.json", "{\"version\":7}"));
  Store target(Target());
  // The good source is read first and its profile already collected, yet the failure of the second
  // must end the import before the file is written.
  base::Error err = target.ImportOnce({good, bad});
  EXPECT_EQ(CodeOf(err), "profile_invalid");
  EXPECT_FALSE(platform::testing::Exists(TargetFile()));

  std::vector<HostProfile> sixty1, sixty2;
  for (int i = 0; i < 60; ++i) {
    HostProfile p = Profile("h" + std::to_string(i));
    p.id = *NewID();
    ASSERT_FALSE(NormalizeProfile(p));
    sixty1.push_back(p);
    // The same profile under a fresh id is not a duplicate for ImportOnce, which compares ids
    // first. The two lists therefore make 120 entries, and the import stops at the 101st.
    p.id = *NewID();
    sixty2.push_back(p);
  }
  err = target.ImportOnce({Source("big1", sixty1), Source("big2", sixty2)});
  EXPECT_EQ(CodeOf(err), "profile_limit");
  EXPECT_EQ(err.message(), "已有主机列表合计超过 100 项，请整理后重试；原配置已保留");
  EXPECT_FALSE(platform::testing::Exists(TargetFile()));

  // Exactly 100 from two sources, with equal duplicates dropped, fits.
  std::vector<HostProfile> forty(sixty2.begin(), sixty2.begin() + 40);
  // The failed attempts left no target file, so the same store can try again. Here 60 and 40 fill
  // the list, and the copy of sixty1[0] is dropped before the limit is checked.
  ASSERT_FALSE(target.ImportOnce(
      {Source("big3", sixty1), Source("big4", forty), Source("big5", {sixty1[0]})}));
  EXPECT_EQ(target.List()->size(), 100u);
}

class ImportSSHHostsTest : public StoreTest {};

TEST_F(ImportSSHHostsTest, SelectionRules) {
  Store store(dir_);
  const std::string kCount = "请选择 1 至 100 个 SSH 主机";
  const std::string kKind = "导入只接受未保存的 SSH agent 主机";
  auto none = store.ImportSSHHosts({});
  ASSERT_FALSE(none);
  EXPECT_EQ(CodeOf(none.error()), "ssh_config_selection");
  EXPECT_EQ(none.error().message(), kCount);
  // The count is checked before names are compared, so 101 equal profiles are refused for their
  // number and not reduced to one.
  EXPECT_EQ(store.ImportSSHHosts(std::vector<HostProfile>(101, Profile("x"))).error().message(),
            kCount);

  HostProfile with_id = Profile("a");
  with_id.id = std::string(kID1);
  HostProfile key_file = Profile("b");
  key_file.auth = {"key_file", "/home/dev/.ssh/id", "", ""};
  HostProfile pinned = Profile("c");
  pinned.host_key = HostKey{"ssh-ed25519", kFingerprint};
  // Each unsuitable profile follows a suitable one, so the test shows that a single bad entry
  // refuses the whole selection.
  for (const HostProfile& p : {with_id, key_file, pinned}) {
    auto r = store.ImportSSHHosts({Profile("fine"), p});
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), "ssh_config_selection");
    EXPECT_EQ(r.error().message(), kKind);
  }
  // Passes the checks on id, auth kind and host key but fails normalisation, so the error keeps
  // the code from NormalizeProfile instead of ssh_config_selection.
  auto invalid = store.ImportSSHHosts({Profile("fine"), Profile("bad", "a_b")});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(CodeOf(invalid.error()), "invalid_profile");
  // None of the refusals above may leave a file behind, not even for the valid profile "fine".
  EXPECT_TRUE(ListDir(dir_).empty());
}

TEST_F(ImportSSHHostsTest, PassesOverKnownHostsAndWritesOnlyWhenAdding) {
  Store store(dir_);
  HostProfile saved = Profile("Work", "work.example.com");
  saved.port = 2222;
  ASSERT_TRUE(store.Upsert(saved));
  const std::string before = ReadFile(HostsPath());

  // The first profile matches the saved one by name alone, in another letter case; the second has
  // a new name but the same host, port 2222 and user.
  HostProfile same_name = Profile("work", "other.example.com");
  HostProfile same_endpoint = Profile("work2", "WORK.example.com");
  same_endpoint.port = 2222;
  // Nothing new: no write.
  auto added = store.ImportSSHHosts({same_name, same_endpoint});
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_TRUE(added->empty());
  EXPECT_EQ(ReadFile(HostsPath()), before);

  HostProfile other_user = same_endpoint;
  other_user.name = "work3";
  other_user.user = "Dev";  // the user is compared exactly
  HostProfile first = Profile("box", "box.lan");
  HostProfile second = Profile("box-again", "BOX.lan");
  // The first is new because "Dev" is not "dev". Then "box" is added, and "box-again" is passed
  // over because its host, port and user match "box" from the same call.
  added = store.ImportSSHHosts({other_user, first, second});
  ASSERT_TRUE(added) << added.error().message();
  ASSERT_EQ(added->size(), 2u);
  EXPECT_EQ((*added)[0].name, "work3");
  EXPECT_EQ((*added)[1].name, "box");
  auto hosts = store.List();
  ASSERT_TRUE(hosts);
  ASSERT_EQ(hosts->size(), 3u);
  // The added profiles follow the saved one in the order they were given, and the returned values
  // equal what is read back from the file.
  EXPECT_EQ((*hosts)[1], (*added)[0]);
  EXPECT_EQ((*hosts)[2], (*added)[1]);
  EXPECT_TRUE(IsProfileID((*added)[0].id));
}

TEST_F(ImportSSHHostsTest, LimitRefusesTheWholeImport) {
  std::vector<HostProfile> hosts;
  for (int i = 0; i < 99; ++i) {
    // Each entry has its own name and host, so the later match on "h5" can concern one saved entry
    // only.
    HostProfile p = Profile("h" + std::to_string(i), "h" + std::to_string(i) + ".lan");
    p.id = *NewID();
    ASSERT_FALSE(NormalizeProfile(p));
    hosts.push_back(p);
  }
  WriteHosts(FileText(hosts));
  const std::string before = ReadFile(HostsPath());
  Store store(dir_);
  // Either profile would fit alone, but 99 and two make 101, so neither may be saved.
  auto added = store.ImportSSHHosts({Profile("new1", "n1.lan"), Profile("new2", "n2.lan")});
  ASSERT_FALSE(added);
  EXPECT_EQ(CodeOf(added.error()), "profile_limit");
  EXPECT_EQ(added.error().message(), "最多保存 100 台远程主机，现有配置未修改");
  EXPECT_EQ(ReadFile(HostsPath()), before);
  // One more fits, and one that is already saved does not count.
  added = store.ImportSSHHosts({Profile("h5", "x.lan"), Profile("new1", "n1.lan")});
  ASSERT_TRUE(added) << added.error().message();
  // "h5" is known by its name although its host differs, so only "new1" is added and the list
  // reaches exactly 100.
  EXPECT_EQ(added->size(), 1u);
}

}  // namespace
}  // namespace tolv::hosts::remote
