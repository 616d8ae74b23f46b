// projects.json and the two lists made from it.
#include "internal/files/projects/store.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_temp_dir.h"

namespace tolv::files::projects {
namespace {

using Folders = std::vector<std::string>;

// A file that cannot be opened gives empty text rather than an error, so the exact comparisons
// below fail on it.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const std::string& path, const std::string& text) {
  // The temporary stream truncates the file and closes at the end of the statement, so the text is
  // on file before the next read.
  std::ofstream(path) << text;
}

TEST(ProjectsFile, AMissingFileIsAnEmptyRecordAndABrokenOneAnError) {
  platform::testing::TempDir dir("projects-store");
  auto empty = ReadSharedProjects(dir.path());
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, SharedProjects{});

  // The unknown key "other" must not spoil the record, since newer or foreign keys are ignored on
  // reading.
  WriteText(dir.path() + "/projects.json", "{\"paths\": [\"/a\"], \"other\": 1}");
  auto lenient = ReadSharedProjects(dir.path());
  ASSERT_TRUE(lenient) << lenient.error().message();
  EXPECT_EQ(lenient->paths, Folders{"/a"});

  // Valid JSON with a string where the list belongs must fail too, and not pass as an empty
  // record.
  WriteText(dir.path() + "/projects.json", "{\"paths\": \"/a\"}");
  EXPECT_FALSE(ReadSharedProjects(dir.path()));
  WriteText(dir.path() + "/projects.json", "not json");
  EXPECT_FALSE(ReadSharedProjects(dir.path()));
}

TEST(ProjectsFile, WrittenWholePrivateAndIndentedWithGroupsLeftOutWhenEmpty) {
  platform::testing::TempDir dir("projects-store");
  // An Error is true on failure, the reverse of a Result, hence ASSERT_FALSE for a write that must
  // succeed.
  ASSERT_FALSE(WriteSharedProjects(dir.path(), {{"/a"}, {}}));
  const std::string path = dir.path() + "/projects.json";
  EXPECT_EQ(ReadText(path), "{\n  \"paths\": [\n    \"/a\"\n  ]\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Writes over the file from above, so the exact text also shows that nothing of the old content
  // is left.
  SharedProjects record{{"/a", "/b"}, {{"/a", "演示", {"/a", "/b"}}}};
  ASSERT_FALSE(WriteSharedProjects(dir.path(), record));
  EXPECT_EQ(ReadText(path),
            "{\n  \"paths\": [\n    \"/a\",\n    \"/b\"\n  ],\n  \"groups\": [\n    {\n"
            "      \"workspace\": \"/a\",\n      \"name\": \"演示\",\n      \"folders\": [\n"
            "        \"/a\",\n        \"/b\"\n      ]\n    }\n  ]\n}\n");
  auto back = ReadSharedProjects(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, record);
}

TEST(KnownFolders, StoredThenActiveThenClientMountsWithoutEmptiesOrRepeats) {
  // The empty entry and the second "/b" drop out, then "/c" is appended. Of the client mounts only
  // "/run/client-projects/x" is new, because "/a" is already stored.
  SharedProjects record{{"/b", "", "/a", "/b"}, {}};
  EXPECT_EQ(KnownFolders(record, "/c", {"/run/client-projects/x", "/a"}),
            (Folders{"/b", "/a", "/c", "/run/client-projects/x"}));
  // An active workspace that is already stored keeps its stored place and does not move to the
  // end.
  EXPECT_EQ(KnownFolders(record, "/a", {}), (Folders{"/b", "/a"}));
  EXPECT_EQ(KnownFolders({}, "", {"/run/client-projects/x"}), Folders{"/run/client-projects/x"});
  // Exact strings: another spelling is another folder.
  EXPECT_EQ(KnownFolders({{"/A"}, {}}, "/a", {}), (Folders{"/A", "/a"}));
}

TEST(ListGroups, TheCasesOfTheProjectList) {
  struct Case {
    const char* name;
    SharedProjects record;
    Folders known;
    std::vector<ProjectGroup> want;
  };
  // In the last case the list starts with "/p/a"; "/p/x" is not known, "/p/c" is added, and the
  // later "/p/a" and "/p/c" are repeats. The third case shows a folder losing its group name when
  // the group's default folder is unknown.
  const Case cases[] = {
      {"only client shares", {}, {"/run/client-projects/x"},
       {{"/run/client-projects/x", "x", {"/run/client-projects/x"}}}},
      {"a known folder outside every group is a single-folder project",
       {{"/p/a", "/p/b", "/q/solo"}, {{"/p/a", "P", {"/p/a", "/p/b"}}}},
       {"/p/a", "/p/b", "/q/solo"},
       {{"/p/a", "P", {"/p/a", "/p/b"}}, {"/q/solo", "solo", {"/q/solo"}}}},
      {"a group whose workspace is not known is not listed; its folders stand alone",
       {{"/p/b"}, {{"/p/a", "P", {"/p/a", "/p/b"}}}},
       {"/p/b"},
       {{"/p/b", "b", {"/p/b"}}}},
      {"unknown folders are left out and the workspace comes first",
       {{"/p/a", "/p/c"}, {{"/p/a", "P", {"/p/x", "/p/c", "/p/a", "/p/c"}}}},
       {"/p/a", "/p/c"},
       {{"/p/a", "P", {"/p/a", "/p/c"}}}},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the printed name tells which one
  // failed.
  for (const Case& c : cases) EXPECT_EQ(ListGroups(c.record, c.known), c.want) << c.name;
}

TEST(ListGroups, FoldersOfTheFirstProjectHoldingAFolderOrTheFolderAlone) {
  std::vector<ProjectGroup> list = {{"/a", "A", {"/a", "/b"}}, {"/c", "c", {"/c"}}};
  EXPECT_EQ(FoldersOf(list, "/b"), (Folders{"/a", "/b"}));
  EXPECT_EQ(FoldersOf(list, "/c"), Folders{"/c"});
  // "/z" is in no project, so it comes back as a list of itself and not as an empty list.
  EXPECT_EQ(FoldersOf(list, "/z"), Folders{"/z"});
}

TEST(ListGroups, LastPathElement) {
  EXPECT_EQ(LastPathElement("/home/u/work"), "work");
  EXPECT_EQ(LastPathElement("/home/u/work/"), "work");
  // Backslashes separate as well, so Windows host paths get a short name too.
  EXPECT_EQ(LastPathElement("C:\\Users\\u\\proj"), "proj");
  EXPECT_EQ(LastPathElement("/"), "/");
}

}  // namespace
}  // namespace tolv::files::projects
