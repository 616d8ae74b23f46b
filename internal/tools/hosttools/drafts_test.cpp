/*
 * Checks the draft functions against real files in a temporary directory. The path check, tree
 * digest, tree copy and tar unpacking are tried first on their own. The later tests go through
 * DraftGuest: Submit writes a submission under the guest's home, SnapshotDraft brings its files to
 * config/plugin-draft-review on the host, and the lookup, preview and discard calls then work from
 * that copy. Steps inside one test depend on their order, since they reuse the files, digests and
 * links left by the steps before them. Error texts are mostly compared word for word, so a change
 * of wording in the code fails here.
 */
#include "internal/tools/hosttools/drafts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/foundation/crypto/crypto.h"
#include "internal/tools/hosttools/drafts_test_util.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::tools::hosttools {
namespace {

namespace fs = std::filesystem;
using platform::testing::ModeOf;
using platform::testing::ReadFile;
using testing::DraftGuest;
using testing::kDraftExtension;

// A path of 200 characters is the longest accepted and 201 the first refused. The check refuses
// and does not tidy: "./a" and "a//b" would name plain files once cleaned, yet they fail here,
// while ExtractPlainTar below accepts entries spelled like that and cleans them itself.
TEST(DraftPathTest, ValidDraftRelPath) {
  const struct {
    std::string path;
    bool ok;
  } cases[] = {
      {"extension.json", true},
      {"view/app.js", true},
      {"a/b/c.txt", true},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {"", false},
      {"a\\b", false},
      {"/abs", false},
      {"dir/", false},
      {"a//b", false},
      {"./a", false},
      {"a/./b", false},
      {"../x", false},
      {"a/..", false},
      {"..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidDraftRelPath(c.path), c.ok) << c.path;
}

// The digest test reads dir_ itself as the draft tree, so whatever is written there counts as part
// of the draft.
class DraftTreeTest : public platform::testing::TempDirTest {};

TEST_F(DraftTreeTest, DigestCoversNamesContentAndExecuteBitsOnly) {
  // A folder without files is a valid tree, not an error. It contributes no lines, so its digest
  // is that of zero bytes.
  auto empty = ReadDraftTree(dir_);
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(empty->digest, crypto::Sha256Hex(""));
  EXPECT_TRUE(empty->files.empty());

  testing::WriteDraftFile(Path("b.txt"), "hello", 0644);
  // The length 4 is spelled out because the content starts with a NUL; built from the bare
  // literal, the string would be empty. This file is also the one expected to be reported as not
  // text.
  testing::WriteDraftFile(Path("a/run.sh"), std::string("\0bin", 4), 0755);
  auto tree = ReadDraftTree(dir_);
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  ASSERT_EQ(tree->files.size(), 2u);
  // a/run.sh was written second but comes first: the list is ordered by path, which keeps the
  // digest independent of creation order.
  EXPECT_EQ(tree->files[0].path, "a/run.sh");
  EXPECT_FALSE(tree->files[0].text);
  EXPECT_EQ(tree->files[1].path, "b.txt");
  EXPECT_EQ(tree->files[1].size, 5);
  EXPECT_EQ(tree->files[1].sha256, crypto::Sha256Hex("hello"));
  EXPECT_TRUE(tree->files[1].text);
  // The digest's input is one line for each file in path order: path, NUL, "true" or "false" for
  // the execute bit, NUL, the content's SHA-256 in hex, newline. The explicit lengths keep the
  // NULs inside the literals: "a/run.sh" is 8 bytes and "true" 4, with two NULs 14; "b.txt" is 5
  // and "false" 5, with two NULs 12.
  const std::string lines = std::string("a/run.sh\0true\0", 14) +
                            crypto::Sha256Hex(std::string("\0bin", 4)) + "\n" +
                            std::string("b.txt\0false\0", 12) + crypto::Sha256Hex("hello") + "\n";
  EXPECT_EQ(tree->digest, crypto::Sha256Hex(lines));

  // Empty folders and times leave it; a name, content or execute bit not.
  fs::create_directories(Path("empty/deeper"));
  // A null time argument sets both file times to now, so the times really change before the digest
  // is compared.
  ASSERT_EQ(::utimes(Path("b.txt").c_str(), nullptr), 0);
  EXPECT_EQ(ReadDraftTree(dir_)->digest, tree->digest);
  ::chmod(Path("b.txt").c_str(), 0744);
  // From 0644 to 0744 only the owner's execute bit is added, and that is enough to turn "false"
  // into "true" in the file's line.
  const std::string exec = ReadDraftTree(dir_)->digest;
  EXPECT_NE(exec, tree->digest);
  ::chmod(Path("b.txt").c_str(), 0644);
  // "hellO" has the same length as "hello", so the difference must come from the content hash and
  // not from the size. Writing the old bytes back restores the first digest, which shows that it
  // depends on the present state alone.
  testing::WriteDraftFile(Path("b.txt"), "hellO", 0644);
  EXPECT_NE(ReadDraftTree(dir_)->digest, tree->digest);
  testing::WriteDraftFile(Path("b.txt"), "hello", 0644);
  EXPECT_EQ(ReadDraftTree(dir_)->digest, tree->digest);
  // The bytes and mode stay the same here; only the path part of the line differs.
  fs::rename(Path("b.txt"), Path("c.txt"));
  EXPECT_NE(ReadDraftTree(dir_)->digest, tree->digest);

  ASSERT_EQ(::symlink("c.txt", Path("a/l").c_str()), 0);
  // One link fails the whole read instead of being left out of the list, so a digest never stands
  // for a tree with an unreported entry.
  auto linked = ReadDraftTree(dir_);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message(), "a/l 不是普通文件或文件夹");
}

TEST_F(DraftTreeTest, CopyPlainTreeKeepsFilesFoldersAndExecuteBits) {
  const std::string src = Path("src");
  const std::string dst = Path("dst");
  // The source modes 0700 and 0600 differ from what the copy should have, so the mode checks below
  // can tell setting modes from merely keeping them.
  testing::WriteDraftFile(src + "/server.py", "print(1)\n", 0700);
  testing::WriteDraftFile(src + "/view/index.html", "<p>", 0600);
  fs::create_directories(src + "/empty");
  fs::create_directories(dst);
  // A base::Error tests true when it holds a failure, so ASSERT_FALSE on one asserts success, here
  // and in the rest of the tests.
  ASSERT_FALSE(CopyPlainTree(src, dst));
  // Modes are reduced to two: 0700 has the execute bit and becomes 0755, 0600 has none and becomes
  // 0644. Folders get 0755.
  EXPECT_EQ(ModeOf(dst + "/server.py"), 0755u);
  EXPECT_EQ(ModeOf(dst + "/view/index.html"), 0644u);
  EXPECT_EQ(ModeOf(dst + "/empty"), 0755u);
  EXPECT_EQ(ReadFile(dst + "/view/index.html"), "<p>");
  // The digests agree although the modes differ, because just the execute bit enters the digest.
  // The empty folder does not enter it at all, which is why it has its own check above.
  EXPECT_EQ(ReadDraftTree(src)->digest, ReadDraftTree(dst)->digest);

  // Never over an existing file, never a link, never a missing source.
  base::Error again = CopyPlainTree(src, dst);
  // dst still holds the first copy, so the second one meets files that exist and must report
  // EEXIST instead of replacing them.
  EXPECT_TRUE(base::IsErrno(again, {EEXIST})) << again.message();
  ASSERT_EQ(::symlink("/etc/passwd", (src + "/view/l").c_str()), 0);
  fs::create_directories(Path("dst2"));
  // The link sits one folder down, so the walk has to find it, and the message gives its path
  // relative to the source root.
  EXPECT_EQ(CopyPlainTree(src, Path("dst2")).message(), "view/l 不是普通文件或文件夹");
  EXPECT_EQ(CopyPlainTree(Path("missing"), Path("dst2")).message(), "没有找到该待审核草稿");
  // Here the source root itself is a link to a real folder. It gets the same answer as a missing
  // folder, and the root is judged before the view/l inside it is met.
  ASSERT_EQ(::symlink(src.c_str(), Path("linked").c_str()), 0);
  EXPECT_EQ(CopyPlainTree(Path("linked"), Path("dst2")).message(), "没有找到该待审核草稿");
}

TEST_F(DraftTreeTest, ExtractPlainTarUnpacksPlainEntriesAndRefusesTheRest) {
  // A stream as the guest's tar writes it: "./" first, folders, modes.
  const std::string good = testing::PythonTar(dir_, R"(
add(t, "./", kind=tarfile.DIRTYPE)
add(t, "./view/", kind=tarfile.DIRTYPE)
add(t, "./view/index.html", b"<p>")
add(t, "./run.sh", b"#!/bin/sh\n", mode=0o700)
add(t, "plain//a/./b.txt", b"b")
add(t, "x/../y.txt", b"y")
)");
  // PythonTar leaves its script and its tar in dir_, so the unpacked files go into a folder of
  // their own.
  fs::create_directories(Path("out"));
  // Names are cleaned before use. "plain//a/./b.txt" lands at plain/a/b.txt, though the stream has
  // no entry for those folders, and "x/../y.txt" stays inside the root and becomes y.txt. The mode
  // 0700 of run.sh turns into 0755, as in CopyPlainTree.
  ASSERT_FALSE(ExtractPlainTar(good, Path("out")));
  EXPECT_EQ(ReadFile(Path("out/view/index.html")), "<p>");
  EXPECT_EQ(ModeOf(Path("out/view/index.html")), 0644u);
  EXPECT_EQ(ModeOf(Path("out/run.sh")), 0755u);
  EXPECT_EQ(ModeOf(Path("out/view")), 0755u);
  EXPECT_EQ(ReadFile(Path("out/plain/a/b.txt")), "b");
  EXPECT_EQ(ReadFile(Path("out/y.txt")), "y");

  // 2000 files and many folders pass; the 2001st file does not.
  const std::string many = testing::PythonTar(dir_, R"(
for i in range(300):
    add(t, "d%d/" % i, kind=tarfile.DIRTYPE)
for i in range(2000):
    add(t, "f%d" % i, b"")
)");
  fs::create_directories(Path("many"));
  // These are 300 folders and 2000 files, 2300 entries in all, so folders do not count toward the
  // limit of 2000 files.
  EXPECT_FALSE(ExtractPlainTar(many, Path("many")));

  // Illegal-path errors quote the name as the stream spells it, with a backslash escaped: a\b is
  // shown as "a\\b". Special-file errors give the cleaned name, so "./l" is shown as "l".
  // Duplicates are found after cleaning, which makes "./a" and "a" collide. The row over 100 MiB
  // passes a size without data, so it writes just a header, and the refusal has to come from the
  // declared size. The error is a std::string because the "long" row builds its text at run time.
  const struct {
    const char* name;
    const char* body;
    std::string error;
  } refused[] = {
      {"dotdot", R"(add(t, "../x", b"x"))", R"(草稿包含非法路径 "../x")"},
      {"inner dotdot", R"(add(t, "./a/../../x", b"x"))", R"(草稿包含非法路径 "./a/../../x")"},
      {"absolute", R"(add(t, "/abs", b"x"))", R"(草稿包含非法路径 "/abs")"},
      {"backslash", R"(add(t, "a\\b", b"x"))", R"(草稿包含非法路径 "a\\b")"},
      {"long", R"(add(t, "a" * 201, b"x"))", "草稿包含非法路径 \"" + std::string(201, 'a') + "\""},
      {"symlink", R"(add(t, "./l", kind=tarfile.SYMTYPE, link="/etc/passwd"))",
       R"(草稿包含不允许的特殊文件 "l")"},
      {"hard link", R"(add(t, "a", b"x")
add(t, "./h", kind=tarfile.LNKTYPE, link="a"))",
       R"(草稿包含不允许的特殊文件 "h")"},
      {"fifo", R"(add(t, "p", kind=tarfile.FIFOTYPE))", R"(草稿包含不允许的特殊文件 "p")"},
      {"device", R"(add(t, "c", kind=tarfile.CHRTYPE))", R"(草稿包含不允许的特殊文件 "c")"},
      {"2001 files", R"(for i in range(2001): add(t, "f%d" % i, b""))",
       "草稿文件数量或体积超过限制"},
      {"over 100 MiB", R"(add(t, "big", size=100 * 1024 * 1024 + 1))",
       "草稿文件数量或体积超过限制"},
      {"duplicate", R"(add(t, "./a", b"x")
add(t, "a", b"y"))",
       R"(草稿包含非法路径 "a")"},
      {"file over folder", R"(add(t, "d/", kind=tarfile.DIRTYPE)
add(t, "d", b"y"))",
       R"(草稿包含非法路径 "d")"},
      {"folder over file", R"(add(t, "d", b"y")
add(t, "d/", kind=tarfile.DIRTYPE))",
       R"(草稿包含非法路径 "d/")"},
      {"through a file", R"(add(t, "d", b"y")
add(t, "d/e", b"z"))",
       R"(草稿包含非法路径 "d/e")"},
  };
  // Gathering the bodies lets one Python run make the whole set of streams. They come back in
  // table order, which the loop below relies on when it pairs stream n with row n.
  std::vector<std::string_view> refused_bodies;
  for (const auto& c : refused) refused_bodies.push_back(c.body);
  const std::vector<std::string> refused_streams = testing::PythonTars(dir_, refused_bodies);
  // A short result would make the indexing below read past the end, so the test stops here instead
  // of going on.
  ASSERT_EQ(refused_streams.size(), std::size(refused));
  int n = 0;
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string& stream = refused_streams[static_cast<size_t>(n)];
    // Each row unpacks into its own folder, refused0, refused1 and so on; a file left by one row
    // could otherwise cause a duplicate refusal in the next. The increment must stay after the
    // stream lookup, which uses the same n.
    const std::string out = Path("refused" + std::to_string(n++));
    fs::create_directories(out);
    base::Error err = ExtractPlainTar(stream, out);
    EXPECT_EQ(err.message(), c.error);
    // A machine may have an /abs of its own, so the check fails only if the file holds the "x"
    // from the "absolute" row.
    EXPECT_FALSE(fs::exists("/abs") && ReadFile("/abs") == "x");
    // From a folder such as refused0, both "../x" and "./a/../../x" would end up at dir_/x.
    EXPECT_FALSE(fs::exists(dir_ + "/x"));
  }

  // A file whose data ends before its declared size.
  std::string cut = testing::PythonTar(dir_, R"(add(t, "short", b"z" * 4000))");
  // A tar header takes 512 bytes, so this keeps the header, which declares 4000 bytes, and the
  // first 1000 bytes of data.
  cut.resize(512 + 1000);
  fs::create_directories(Path("short"));
  EXPECT_TRUE(ExtractPlainTar(cut, Path("short")).message().starts_with("草稿文件大小不一致"))
      << ExtractPlainTar(cut, Path("short2")).message();
  // Not a tar stream at all, or a compressed one.
  EXPECT_TRUE(
      ExtractPlainTar("not a tar stream", Path("short")).message().starts_with("解包草稿失败："));
}

class PluginDraftsTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    // The base SetUp has to run first: DraftGuest creates its home and config folders under dir_
    // as soon as it is built.
    TempDirTest::SetUp();
    guest_ = std::make_unique<DraftGuest>(dir_);
  }
  // Held by pointer because it can be built only once dir_ is known, and because its ready
  // callback captures its address, so it must not move afterwards.
  std::unique_ptr<DraftGuest> guest_;
};

TEST_F(PluginDraftsTest, ListingReadsTheGuestsSubmissions) {
  DraftGuest& g = *guest_;
  // Not ready: nothing runs in the guest.
  g.ready = false;
  // A guest that is not ready is an ordinary answer and not an error: err stays empty, and the
  // caller tells this case from an empty list by the ready flag.
  DraftListing idle = g.drafts->ListSubmittedDrafts(base::Context::Background());
  EXPECT_FALSE(idle.ready);
  EXPECT_FALSE(idle.err);
  EXPECT_TRUE(idle.drafts.empty());
  EXPECT_EQ(g.runs.load(), 0);

  g.ready = true;
  // No submissions folder exists yet. That too gives an empty list without an error, and it takes
  // exactly one run in the guest.
  DraftListing none = g.drafts->ListSubmittedDrafts(base::Context::Background());
  EXPECT_TRUE(none.ready);
  EXPECT_FALSE(none.err) << none.err.message();
  EXPECT_TRUE(none.drafts.empty());
  EXPECT_EQ(g.runs.load(), 1);

  // The record carries a field named extra to show that an unknown field does not get it dropped.
  g.Submit("echo-kit",
           R"({"name":"echo-kit","summary":"s","submittedAt":"2026-01-02T03:04:05+00:00",)"
           R"("tools":[{"name":"echo_kit_run","description":"d","page_only":false}],"extra":1})",
           {{"extension.json", kDraftExtension}});
  g.Submit("alpha", R"({"name":"alpha","warnings":["w"]})", {});
  g.Submit(".staging", R"({"name":"hidden"})", {});
  g.Submit("broken", "{not json", {});
  fs::create_directories(g.Submissions() + "/empty");
  testing::WriteDraftFile(g.Submissions() + "/file", "{}", 0644);
  ASSERT_EQ(::symlink((g.Submissions() + "/alpha").c_str(), (g.Submissions() + "/linked").c_str()),
            0);
  fs::create_directories(g.Submissions() + "/recordlink");
  ASSERT_EQ(::symlink((g.Submissions() + "/alpha/submission.json").c_str(),
                      (g.Submissions() + "/recordlink/submission.json").c_str()),
            0);
  DraftListing listed = g.drafts->ListSubmittedDrafts(base::Context::Background());
  ASSERT_FALSE(listed.err) << listed.err.message();
  // Eight entries exist and two are listed. Left out without an error are the name with a leading
  // dot, the record that is not JSON, the folder without a record, the plain file, the linked
  // folder and the folder whose record is a link. The order is by name, although echo-kit was
  // submitted first.
  ASSERT_EQ(listed.drafts.size(), 2u);
  EXPECT_EQ(listed.drafts[0].name, "alpha");
  EXPECT_EQ(listed.drafts[0].warnings, std::vector<std::string>{"w"});
  EXPECT_EQ(listed.drafts[1].name, "echo-kit");
  EXPECT_EQ(listed.drafts[1].summary, "s");
  EXPECT_EQ(listed.drafts[1].submitted_at, "2026-01-02T03:04:05+00:00");
  ASSERT_EQ(listed.drafts[1].tools.size(), 1u);
  EXPECT_EQ(listed.drafts[1].tools[0].name, "echo_kit_run");

  // One record of a wrong type fails the whole listing.
  g.Submit("zeta", R"({"name":"zeta","tools":"run"})", {});
  // This record is valid JSON with a string where the tool list belongs. Unlike "broken" it is not
  // skipped, and the two good drafts are not returned either.
  DraftListing wrong = g.drafts->ListSubmittedDrafts(base::Context::Background());
  EXPECT_TRUE(wrong.ready);
  EXPECT_TRUE(wrong.err);
  EXPECT_TRUE(wrong.drafts.empty());

  // More than 4 MiB of records.
  g.Submit("zeta", R"({"name":"zeta","summary":")" + std::string(4u << 20, 'x') + "\"}", {});
  // The summary alone is 4 MiB (4194304 bytes), so the rest of the record takes it over the limit.
  // Submit replaced the zeta folder, so the wrong type from before can no longer be the cause of
  // the error.
  DraftListing big = g.drafts->ListSubmittedDrafts(base::Context::Background());
  EXPECT_TRUE(big.ready);
  EXPECT_EQ(big.err.message(), "待审核草稿元数据过大");
}

TEST_F(PluginDraftsTest, SnapshotsAreTheHostsOwnCheckedCopies) {
  DraftGuest& g = *guest_;
  const auto ctx = base::Context::Background();
  g.Submit("echo-kit", R"({"name":"echo-kit"})",
           {{"extension.json", kDraftExtension},
            {"server.py", "print('hi')\n"},
            {"docs/readme.txt", "r"}});
  ::chmod((g.Submissions() + "/echo-kit/files/server.py").c_str(), 0755);
  // The snapshot fetches the files folder from the guest, unpacks it on the host and checks its
  // extension.json. Its digest is what a caller must later present to ReviewedDraftDir.
  auto snap = g.drafts->SnapshotDraft(ctx, "echo-kit");
  ASSERT_TRUE(snap.has_value()) << snap.error().message();
  EXPECT_EQ(snap->manifest.name, "echo-kit");
  // The draft's extension.json has no kind field, so "guest" is filled in on the host side.
  EXPECT_EQ(snap->manifest.kind, "guest");
  // The three files are the content of files/; submission.json stays outside the snapshot and its
  // digest.
  ASSERT_EQ(snap->files.size(), 3u);
  EXPECT_EQ(snap->files[0].path, "docs/readme.txt");
  EXPECT_EQ(snap->files[1].path, "extension.json");
  EXPECT_EQ(snap->files[2].path, "server.py");
  const std::string snapshot = dir_ + "/config/plugin-draft-review/echo-kit";
  EXPECT_EQ(ModeOf(dir_ + "/config/plugin-draft-review"), 0700u);
  EXPECT_EQ(ModeOf(snapshot + "/server.py"), 0755u);
  EXPECT_EQ(ReadDraftTree(snapshot)->digest, snap->digest);
  // The exact listing also proves that no working folder from the fetch remains beside the
  // finished snapshot.
  EXPECT_EQ(platform::testing::ListDir(dir_ + "/config/plugin-draft-review"),
            std::vector<std::string>{"echo-kit"});

  // The digest check.
  EXPECT_EQ(*g.drafts->ReviewedDraftDir("echo-kit", snap->digest), snapshot);
  EXPECT_EQ(g.drafts->ReviewedDraftDir("echo-kit", "").error().message(),
            "请先在待审核草稿中查看这个插件，再安装");
  EXPECT_EQ(g.drafts->ReviewedDraftDir("echo-kit", std::string(64, '0')).error().message(),
            "草稿在审核后发生了变化，请刷新待审核草稿并重新查看");
  EXPECT_EQ(g.drafts->ReviewedDraftDir("other", snap->digest).error().message(),
            "草稿在审核后发生了变化，请刷新待审核草稿并重新查看");
  EXPECT_EQ(g.drafts->ReviewedDraftDir("Bad", snap->digest).error().message(), "插件名称无效");

  // A change in the guest shows only after the next snapshot.
  testing::WriteDraftFile(g.Submissions() + "/echo-kit/files/docs/readme.txt", "changed", 0644);
  // The lookup compares with the host's copy, which the write in the guest did not touch, so the
  // old digest still opens it.
  EXPECT_TRUE(g.drafts->ReviewedDraftDir("echo-kit", snap->digest).has_value());
  auto again = g.drafts->SnapshotDraft(ctx, "echo-kit");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_NE(again->digest, snap->digest);
  // The second snapshot replaced the first, and a digest from the earlier look no longer opens
  // anything.
  EXPECT_FALSE(g.drafts->ReviewedDraftDir("echo-kit", snap->digest).has_value());

  // Preview reads.
  EXPECT_EQ(*g.drafts->ReadReviewedDraftFile("echo-kit", "docs/readme.txt"), "changed");
  // The preview limit is inclusive: 256 * 1024 = 262144 bytes can be read and one byte more is
  // refused.
  testing::WriteDraftFile(snapshot + "/limit.txt", std::string(262144, 'a'), 0644);
  EXPECT_EQ(g.drafts->ReadReviewedDraftFile("echo-kit", "limit.txt")->size(), 262144u);
  testing::WriteDraftFile(snapshot + "/limit.txt", std::string(262145, 'a'), 0644);
  EXPECT_EQ(g.drafts->ReadReviewedDraftFile("echo-kit", "limit.txt").error().message(),
            "文件超过 256 KB 预览限制");
  // These are refused for their spelling. "./a" and "docs/" get this error and not the one for a
  // missing file, so the form is checked before the disk.
  for (const char* bad : {"a//b", "./a", "docs/", "/etc/passwd", "../x", "a\\b"}) {
    EXPECT_EQ(g.drafts->ReadReviewedDraftFile("echo-kit", bad).error().message(),
              "无效的草稿或文件路径")
        << bad;
  }
  EXPECT_EQ(g.drafts->ReadReviewedDraftFile("Bad", "server.py").error().message(),
            "无效的草稿或文件路径");
  ASSERT_EQ(::symlink("/etc/passwd", (snapshot + "/l").c_str()), 0);
  // A missing file, a folder and a link give the same not-exist error. The link points to a file
  // that normally exists, so the answer shows that it is not followed.
  for (const char* missing : {"nothing.txt", "docs", "l"}) {
    auto r = g.drafts->ReadReviewedDraftFile("echo-kit", missing);
    ASSERT_FALSE(r.has_value()) << missing;
    EXPECT_TRUE(base::Is(r.error(), base::ErrNotExist())) << missing << ": " << r.error().message();
  }
  EXPECT_TRUE(
      base::Is(g.drafts->ReadReviewedDraftFile("gone", "server.py").error(), base::ErrNotExist()));
}

TEST_F(PluginDraftsTest, FailedSnapshotsLeaveNoSnapshotAndNoFetchFolder) {
  DraftGuest& g = *guest_;
  const auto ctx = base::Context::Background();
  const std::string review = dir_ + "/config/plugin-draft-review";
  // Holds when the review folder has nothing besides "keep", which covers both a stale snapshot
  // and a leftover fetch folder, whatever the latter is called.
  auto none_left = [&] {
    for (const std::string& name : platform::testing::ListDir(review)) {
      if (name != "keep") return false;
    }
    return true;
  };
  fs::create_directories(review + "/keep");

  // The record's name decides, not its folder's.
  g.Submit("folder", R"({"name":"echo-kit"})", {});
  g.Submit("echo-kit", R"({"name":"echo-kit"})", {{"extension.json", kDraftExtension}});
  // This first snapshot succeeds so that an old copy exists for the next failure to clear away.
  ASSERT_TRUE(g.drafts->SnapshotDraft(ctx, "echo-kit").has_value());
  ASSERT_TRUE(fs::exists(review + "/echo-kit"));

  // The draft's own check fails: the old snapshot is gone too.
  testing::WriteDraftFile(g.Submissions() + "/echo-kit/files/extension.json",
                          std::string(kDraftExtension).replace(9, 8, "otherkit"), 0644);
  // The text {"name":" is 9 characters long, so replace(9, 8) swaps exactly the value echo-kit for
  // otherkit. The record still says echo-kit, and the two names must agree.
  auto mismatch = g.drafts->SnapshotDraft(ctx, "echo-kit");
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message(), R"(draft name "otherkit" does not match "echo-kit")");
  EXPECT_TRUE(none_left());

  // A files folder that is a link, or missing.
  fs::remove_all(g.Submissions() + "/echo-kit/files");
  fs::create_directories(dir_ + "/elsewhere");
  testing::WriteDraftFile(dir_ + "/elsewhere/extension.json", kDraftExtension, 0644);
  ASSERT_EQ(::symlink((dir_ + "/elsewhere").c_str(), (g.Submissions() + "/echo-kit/files").c_str()),
            0);
  // The link leads to a folder with a valid extension.json, so following it would have produced a
  // snapshot. The refusal reads the same as for an unknown draft.
  EXPECT_EQ(g.drafts->SnapshotDraft(ctx, "echo-kit").error().message(), "没有找到该待审核草稿");
  EXPECT_EQ(g.drafts->SnapshotDraft(ctx, "missing").error().message(), "没有找到该待审核草稿");
  EXPECT_EQ(g.drafts->SnapshotDraft(ctx, "Bad").error().message(), "插件名称无效");
  EXPECT_TRUE(none_left());

  // Hostile streams from the guest's tar.
  const struct {
    const char* name;
    const char* body;
    std::string error;
  } hostile[] = {
      {"dotdot", R"(add(t, "../x", b"x"))", R"(草稿包含非法路径 "../x")"},
      {"absolute", R"(add(t, "/abs", b"x"))", R"(草稿包含非法路径 "/abs")"},
      {"backslash", R"(add(t, "a\\b", b"x"))", R"(草稿包含非法路径 "a\\b")"},
      {"symlink", R"(add(t, "./l", kind=tarfile.SYMTYPE, link="extension.json"))",
       R"(草稿包含不允许的特殊文件 "l")"},
      {"hard link", R"(add(t, "./a", b"x")
add(t, "./h", kind=tarfile.LNKTYPE, link="./a"))",
       R"(草稿包含不允许的特殊文件 "h")"},
      {"fifo", R"(add(t, "./p", kind=tarfile.FIFOTYPE))", R"(草稿包含不允许的特殊文件 "p")"},
      {"2001 files", R"(for i in range(2001): add(t, "./f%d" % i, b""))",
       "草稿文件数量或体积超过限制"},
      {"duplicate", R"(add(t, "./extension.json", b"{}")
add(t, "./extension.json", b"{}"))",
       R"(草稿包含非法路径 "./extension.json")"},
  };
  // The folder has no submission.json; a files folder is enough here for the snapshot to get as
  // far as the tar.
  fs::create_directories(g.Submissions() + "/evil/files");
  std::vector<std::string_view> hostile_bodies;
  for (const auto& c : hostile) hostile_bodies.push_back(c.body);
  const std::vector<std::string> hostile_streams = testing::PythonTars(dir_, hostile_bodies);
  ASSERT_EQ(hostile_streams.size(), std::size(hostile));
  size_t next_stream = 0;
  for (const auto& c : hostile) {
    SCOPED_TRACE(c.name);
    g.FakeTar(hostile_streams[next_stream++]);
    auto r = g.drafts->SnapshotDraft(ctx, "evil");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(none_left()) << ::testing::PrintToString(platform::testing::ListDir(review));
  }
  std::string cut = testing::PythonTar(dir_, R"(add(t, "./short", b"z" * 4000))");
  // The same cut as in the unpacking test, this time to see that a stream ending early also leaves
  // nothing behind.
  cut.resize(512 + 1000);
  g.FakeTar(cut);
  auto short_file = g.drafts->SnapshotDraft(ctx, "evil");
  ASSERT_FALSE(short_file.has_value());
  EXPECT_TRUE(short_file.error().message().starts_with("草稿文件大小不一致"))
      << short_file.error().message();
  EXPECT_TRUE(none_left());
  // "../x" would land in one of these two places, depending on how deep the fetch folder lies.
  EXPECT_FALSE(fs::exists(dir_ + "/config/x"));
  EXPECT_FALSE(fs::exists(review + "/x"));
}

TEST_F(PluginDraftsTest, DiscardRemovesTheSubmissionAndTheSnapshot) {
  DraftGuest& g = *guest_;
  const auto ctx = base::Context::Background();
  g.Submit("echo-kit", R"({"name":"echo-kit"})", {{"extension.json", kDraftExtension}});
  ASSERT_TRUE(g.drafts->SnapshotDraft(ctx, "echo-kit").has_value());
  // One call has to clear both sides: the submission in the guest and the snapshot on the host.
  ASSERT_FALSE(g.drafts->DiscardSubmittedDraft(ctx, "echo-kit"));
  EXPECT_FALSE(fs::exists(g.Submissions() + "/echo-kit"));
  EXPECT_FALSE(fs::exists(dir_ + "/config/plugin-draft-review/echo-kit"));
  // Missing, or a link: left alone, and a success.
  EXPECT_FALSE(g.drafts->DiscardSubmittedDraft(ctx, "echo-kit"));
  fs::create_directories(dir_ + "/kept");
  ASSERT_EQ(::symlink((dir_ + "/kept").c_str(), (g.Submissions() + "/linked").c_str()), 0);
  // The link is neither followed nor removed, so its target cannot be deleted through it.
  EXPECT_FALSE(g.drafts->DiscardSubmittedDraft(ctx, "linked"));
  EXPECT_TRUE(fs::is_symlink(g.Submissions() + "/linked"));
  EXPECT_TRUE(fs::exists(dir_ + "/kept"));
  // Joined to the submissions folder, this name would lead out of it, so the name check has to
  // come before the path is used.
  EXPECT_EQ(g.drafts->DiscardSubmittedDraft(ctx, "../kept").message(), "插件名称无效");
}

TEST_F(PluginDraftsTest, ExistingPluginSource) {
  DraftGuest& g = *guest_;
  // No plugin folder has been written at this point, so "commands" is known to the program itself
  // and not from the configuration directory.
  ExistingPlugin commands = g.drafts->ExistingPluginSource("commands");
  EXPECT_TRUE(commands.present);
  EXPECT_EQ(commands.source, "builtin");
  EXPECT_TRUE(commands.is_protected);
  EXPECT_FALSE(g.drafts->ExistingPluginSource("echo-kit").present);
  testing::WriteDraftFile(dir_ + "/config/plugins/use-tolv/plugin.json", "{}", 0644);
  // A folder under config/plugins does not by itself mean "installed": for this name the source is
  // "default". The manifest is just {}, so the version comes back empty without an error.
  ExistingPlugin builtin_default = g.drafts->ExistingPluginSource("use-tolv");
  EXPECT_TRUE(builtin_default.present);
  EXPECT_EQ(builtin_default.source, "default");
  EXPECT_EQ(builtin_default.version, "");
  EXPECT_FALSE(builtin_default.is_protected);
  testing::WriteDraftFile(
      dir_ + "/config/plugins/echo-kit/plugin.json",
      R"({"name":"echo-kit","version":"1.2.3","description":"d","engines":{"tolv":">=0.2.0"},)"
      R"("kind":"guest","permissions":[],"contributes":{"mcpServers":[{"id":"main","command":["python3","s.py"]}]}})",
      0644);
  // The same object reported this name as absent above, so the lookup goes to the disk again and
  // does not remember its earlier answer.
  ExistingPlugin installed = g.drafts->ExistingPluginSource("echo-kit");
  EXPECT_TRUE(installed.present);
  EXPECT_EQ(installed.source, "installed");
  EXPECT_EQ(installed.version, "1.2.3");
}

}  // namespace
}  // namespace tolv::tools::hosttools
