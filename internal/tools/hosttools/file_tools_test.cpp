#include "internal/tools/hosttools/file_tools.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/tools/hosttools/test_util.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::tools::hosttools {
namespace {

using testing::ErrorText;
using testing::Value;

void Put(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

class FileToolsTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = *paths::Resolve(dir_);
    ASSERT_EQ(::mkdir(Path("config").c_str(), 0700), 0);
    Put(Path("config/host-tools.token"), "secret\n");
    auto c = std::make_shared<Command>();
    c->allow_any_dir = true;
    c->default_dir = [this] { return root_; };
    c->protected_dirs = [this] { return std::vector<std::string>{Path("config")}; };
    log_.Attach(*c);
    command_ = c;
    endpoint_ = std::make_unique<testing::Endpoint>(c);
  }
  Value Tool(const std::string& name, Value args) {
    Value r = endpoint_->Tool(name, std::move(args));
    return r.value("isError", false) ? r : r["structuredContent"];
  }
  std::string P(const std::string& name) const { return root_ + "/" + name; }

  std::string root_;
  testing::ApprovalLog log_;
  std::shared_ptr<Command> command_;
  std::unique_ptr<testing::Endpoint> endpoint_;
};

TEST_F(FileToolsTest, ReadLineRangesBudgetAndBinary) {
  std::string ten;
  for (int i = 1; i <= 10; i++) ten += "line" + std::to_string(i) + "\n";
  Put(P("ten.txt"), ten);
  Put(P("crlf.txt"), "a\r\nb\r\nc");
  std::string nul100(200, 'x'), nul9000(9100, 'x');
  nul100[100] = '\0';
  nul9000[9000] = '\0';
  Put(P("nul100"), nul100);
  Put(P("nul9000"), nul9000);
  Value past = Tool("read_local_file", {{"path", "ten.txt"}, {"start_line", 20}});
  EXPECT_EQ(past, (Value{{"path", P("ten.txt")}, {"content", ""}, {"start_line", 10}, {"end_line", 0},
                         {"total_lines", 10}, {"size_bytes", static_cast<int64_t>(ten.size())}}));
  Value range = Tool("read_local_file", {{"path", P("ten.txt")}, {"start_line", 2}, {"end_line", 3}});
  EXPECT_EQ(range["content"], "line2\nline3");
  EXPECT_EQ(range["end_line"], 3);
  ASSERT_EQ(log_.files.size(), 2u);
  EXPECT_EQ(log_.files[1].summary, P("ten.txt") + " (lines 2..3)");
  EXPECT_EQ(log_.files[0].summary, P("ten.txt") + " (lines 20..0)");
  EXPECT_FALSE(log_.files[1].write);

  size_t asked = log_.asked();
  EXPECT_EQ(ErrorText(Tool("read_local_file", {{"path", "ten.txt"}, {"start_line", 5}, {"end_line", 3}})),
            "end_line (3) is before start_line (5)");
  EXPECT_EQ(log_.asked(), asked + 1);

  Value budget = Tool("read_local_file", {{"path", "ten.txt"}, {"max_bytes", 12}});
  EXPECT_EQ(budget["content"], "line1\nline2");
  EXPECT_EQ(budget["end_line"], 2);
  EXPECT_EQ(budget["truncated"], true);
  EXPECT_EQ(Tool("read_local_file", {{"path", "crlf.txt"}})["content"], "a\nb\nc");

  EXPECT_EQ(ErrorText(Tool("read_local_file", {{"path", "nul100"}})),
            "file appears to be binary (200 bytes): " + P("nul100"));
  EXPECT_EQ(Tool("read_local_file", {{"path", "nul9000"}})["total_lines"], 1);
  EXPECT_EQ(ErrorText(Tool("read_local_file", {{"path", " "}})), "path is empty");

  // Lines across the reader's pieces, and a line over 1 MiB.
  std::string wide = std::string(70000, 'a') + "\n" + std::string(70000, 'b') + "\r\n" + std::string(70000, 'c');
  Put(P("wide.txt"), wide);
  Value w = Tool("read_local_file", {{"path", "wide.txt"}, {"max_bytes", 262144}});
  EXPECT_EQ(w["content"], std::string(70000, 'a') + "\n" + std::string(70000, 'b') + "\n" + std::string(70000, 'c'));
  EXPECT_EQ(w["total_lines"], 3);
  Put(P("long.txt"), "short\n" + std::string((size_t{1} << 20) + 1, 'x') + "\n");
  EXPECT_EQ(ErrorText(Tool("read_local_file", {{"path", "long.txt"}})), "reading " + P("long.txt") + ": line too long");
  EXPECT_EQ(ErrorText(Tool("read_local_file", {{"path", root_}})), "path is a directory; use list_local_dir: " + root_);
}

TEST_F(FileToolsTest, WriteAndEdit) {
  Value created = Tool("write_local_file", {{"path", "new/deeper/a.txt"}, {"content", "one two two"}});
  EXPECT_EQ(created, (Value{{"path", P("new/deeper/a.txt")}, {"bytes_written", 11}, {"created", true}}));
  EXPECT_EQ(log_.files.back().summary, "create " + P("new/deeper/a.txt") + " (11 bytes)");
  EXPECT_EQ(log_.files.back().bytes, 11);
  ASSERT_EQ(::chmod(P("new/deeper/a.txt").c_str(), 0600), 0);
  Value again = Tool("write_local_file", {{"path", P("new/deeper/a.txt")}, {"content", "one two two"}});
  EXPECT_EQ(again, (Value{{"path", P("new/deeper/a.txt")}, {"bytes_written", 11}}));
  struct stat st {};
  ASSERT_EQ(::stat(P("new/deeper/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Tool("write_local_file", {{"path", "new/deeper/a.txt"}, {"content", "!"}, {"append", true}});
  EXPECT_EQ(platform::testing::ReadFile(P("new/deeper/a.txt")), "one two two!");

  EXPECT_EQ(ErrorText(Tool("edit_local_file", {{"path", "new/deeper/a.txt"}, {"old_text", "two"}, {"new_text", "2"}})),
            "old_text matched 2 times; provide more surrounding context or set replace_all to true");
  EXPECT_EQ(ErrorText(Tool("edit_local_file", {{"path", "new/deeper/a.txt"}, {"old_text", "nine"}, {"new_text", ""}})),
            "old_text was not found in file");
  EXPECT_EQ(ErrorText(Tool("edit_local_file", {{"path", "new/deeper/a.txt"}, {"old_text", ""}, {"new_text", "x"}})),
            "old_text is empty");
  Value edited = Tool("edit_local_file",
                      {{"path", "new/deeper/a.txt"}, {"old_text", "two"}, {"new_text", "2"}, {"replace_all", true}});
  EXPECT_EQ(edited, (Value{{"path", P("new/deeper/a.txt")}, {"replacements", 2}}));
  EXPECT_EQ(platform::testing::ReadFile(P("new/deeper/a.txt")), "one 2 2!");
  EXPECT_EQ(log_.files.back().summary, "edit " + P("new/deeper/a.txt") + " (2 replacement(s), 3 -> 1 bytes)");
  ASSERT_EQ(::stat(P("new/deeper/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string big(4194305, 'x');
  auto too_big = command_->WriteLocalFile(base::Context::Background(), Value{{"path", "big"}, {"content", big}});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "content exceeds 4194304 byte limit");
}

TEST_F(FileToolsTest, EditRefusesAFileChangedMeanwhile) {
  Put(P("shared.txt"), "alpha beta");
  command_->approve_file = [this](const base::Context&, const FileRequest&) {
    Put(P("shared.txt"), "written by someone else meanwhile");
    return base::Error();
  };
  EXPECT_EQ(ErrorText(Tool("edit_local_file", {{"path", "shared.txt"}, {"old_text", "beta"}, {"new_text", "gamma"}})),
            "file changed while editing; read it again");
  EXPECT_EQ(platform::testing::ReadFile(P("shared.txt")), "written by someone else meanwhile");
}

// Runs fn on a thread in a mount namespace of its own where dir is a
// read-only bind of itself: what fn starts from that thread (the endpoint's
// threads, its client) sees the folder read-only even as root, the rest of
// the process does not, and the mount goes with the thread. Empty when fn
// ran; otherwise why the namespace could not be made (no privilege).
std::string InReadOnlyBind(const std::string& dir, const std::function<void()>& fn) {
  std::string why;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      why = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      why = std::string("mount: ") + std::strerror(errno);
      return;
    }
    fn();
  });
  t.join();
  return why;
}

TEST_F(FileToolsTest, FailedWriteKeepsTheOldFile) {
  ASSERT_EQ(::mkdir(P("ro").c_str(), 0755), 0);
  Put(P("ro/keep.txt"), "original bytes\n");
  // Both tools are refused, and the folder holds the old file alone.
  auto attempt = [this](testing::Endpoint& endpoint) {
    auto tool = [&](const std::string& name, Value args) {
      Value r = endpoint.Tool(name, std::move(args));
      return r.value("isError", false) ? ErrorText(r) : std::string();
    };
    EXPECT_NE(tool("write_local_file", {{"path", "ro/keep.txt"}, {"content", "replacement"}}), "");
    EXPECT_NE(tool("edit_local_file", {{"path", "ro/keep.txt"}, {"old_text", "original"}, {"new_text", "x"}}), "");
    EXPECT_EQ(platform::testing::ReadFile(P("ro/keep.txt")), "original bytes\n");
    EXPECT_EQ(platform::testing::ListDir(P("ro")), std::vector<std::string>{"keep.txt"});
  };
  int ways = 0;
  // A read-only file system refuses root too.
  std::string why = InReadOnlyBind(P("ro"), [&] {
    testing::Endpoint bound(command_);
    attempt(bound);
  });
  if (why.empty()) ways++;
  // Without privilege the folder's own mode refuses the write.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(P("ro").c_str(), 0555), 0);
    attempt(*endpoint_);
    ASSERT_EQ(::chmod(P("ro").c_str(), 0755), 0);
    ways++;
  }
  if (ways == 0) GTEST_SKIP() << "root without a mount namespace of its own (" << why << ")";
  // Outside that namespace the folder was writable all along.
  Value w = Tool("write_local_file", {{"path", "ro/keep.txt"}, {"content", "replacement"}});
  EXPECT_EQ(w["bytes_written"], 11) << w.dump();
  EXPECT_EQ(platform::testing::ReadFile(P("ro/keep.txt")), "replacement");
}

TEST_F(FileToolsTest, ListingWalk) {
  for (const char* d : {"tree", "tree/.git", "tree/src", "tree/src/.git", "tree/src/node_modules", "tree/src/.hidden"})
    ASSERT_EQ(::mkdir(P(d).c_str(), 0755), 0);
  Put(P("tree/.env"), "X=1");
  Put(P("tree/.git/HEAD"), "ref");
  Put(P("tree/.git/.keep"), "");
  Put(P("tree/src/main.go"), "package main");
  Put(P("tree/src/.dot"), "");
  auto names = [](const Value& r) {
    std::vector<std::string> out;
    for (const auto& e : r["entries"]) out.push_back(e["path"]);
    return out;
  };
  std::string t = P("tree");
  Value two = Tool("list_local_dir", {{"path", t}, {"max_depth", 2}});
  EXPECT_EQ(names(two), (std::vector<std::string>{t + "/.env", t + "/.git", t + "/.git/HEAD", t + "/src",
                                                  t + "/src/main.go"}));
  EXPECT_EQ(two["entries"][1]["is_dir"], true);
  EXPECT_EQ(two["entries"][0]["size_bytes"], 3);
  EXPECT_TRUE(two["entries"][0].contains("modified"));
  Value hidden = Tool("list_local_dir", {{"path", t}, {"max_depth", 2}, {"include_hidden", true}});
  EXPECT_EQ(names(hidden), (std::vector<std::string>{t + "/.env", t + "/.git", t + "/.git/.keep", t + "/.git/HEAD",
                                                     t + "/src", t + "/src/.dot", t + "/src/.hidden",
                                                     t + "/src/main.go"}));
  Value go = Tool("list_local_dir", {{"path", t}, {"max_depth", 3}, {"pattern", "*.go"}});
  EXPECT_EQ(names(go), (std::vector<std::string>{t + "/src/main.go"}));
  EXPECT_EQ(log_.files.back().summary, t + " (*.go)");

  ASSERT_EQ(::mkdir(P("two").c_str(), 0755), 0);
  Put(P("two/a"), "");
  Put(P("two/b"), "");
  Value exact = Tool("list_local_dir", {{"path", "two"}, {"limit", 2}});
  EXPECT_EQ(exact["entries"].size(), 2u);
  EXPECT_FALSE(exact.contains("truncated"));
  Put(P("two/c"), "");
  Value over = Tool("list_local_dir", {{"path", "two"}, {"limit", 2}});
  EXPECT_EQ(over["entries"].size(), 2u);
  EXPECT_EQ(over["truncated"], true);

  size_t asked = log_.asked();
  EXPECT_EQ(ErrorText(Tool("list_local_dir", {{"path", "two"}, {"pattern", "[ab"}})),
            "invalid glob pattern \"[ab\": syntax error in pattern");
  EXPECT_EQ(log_.asked(), asked);
  Value root = Tool("list_local_dir", {});
  EXPECT_EQ(root["path"], root_);
  for (const auto& e : root["entries"]) EXPECT_NE(e["name"], "config");
}

TEST_F(FileToolsTest, SearchWalk) {
  ASSERT_EQ(::mkdir(P("docs").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(P("docs/node_modules").c_str(), 0755), 0);
  Put(P("docs/a.md"), "first\nA note here\nNote again\n");
  Put(P("docs/b.txt"), std::string(400, 'q') + " note\n");
  Put(P("docs/node_modules/c.md"), "note");
  Put(P("docs/empty.md"), "");
  ASSERT_EQ(::symlink(P("docs/a.md").c_str(), P("docs/link.md").c_str()), 0);
  std::string d = P("docs");
  Value globbed = Tool("search_local_files", {{"dir", "docs"}, {"glob", "*.md"}});
  EXPECT_EQ(globbed, (Value{{"dir", d}, {"matches", Value::array({Value{{"path", d + "/a.md"}}, Value{{"path", d + "/empty.md"}}})}}));
  Value folded = Tool("search_local_files", {{"dir", "docs"}, {"query", "Note"}});
  ASSERT_EQ(folded["matches"].size(), 3u);
  EXPECT_EQ(folded["matches"][0], (Value{{"path", d + "/a.md"}, {"line", 2}, {"text", "A note here"}}));
  EXPECT_EQ(folded["matches"][2]["text"], std::string(300, 'q') + "...");
  Value exact = Tool("search_local_files", {{"dir", "docs"}, {"query", "Note"}, {"case_sensitive", true}});
  ASSERT_EQ(exact["matches"].size(), 1u);
  EXPECT_EQ(exact["matches"][0]["line"], 3);
  Value re = Tool("search_local_files", {{"dir", "docs"}, {"query", "^a NOTE"}, {"regex", true}, {"limit", 1}});
  EXPECT_EQ(re["matches"].size(), 1u);
  EXPECT_FALSE(re.contains("truncated"));
  Value limited = Tool("search_local_files", {{"dir", "docs"}, {"query", "note"}, {"limit", 1}});
  EXPECT_EQ(limited["truncated"], true);

  size_t asked = log_.asked();
  EXPECT_EQ(ErrorText(Tool("search_local_files", {{"dir", "/no/such/folder"}, {"query", "("}, {"regex", true}})),
            "invalid regex \"(\": missing ): (?i)(");
  EXPECT_EQ(ErrorText(Tool("search_local_files", {{"dir", "docs"}, {"query", " "}})), "specify query or glob");
  EXPECT_EQ(log_.asked(), asked);
  Value everywhere = Tool("search_local_files", {{"query", "secret"}});
  EXPECT_EQ(everywhere["matches"].size(), 0u);
}

TEST_F(FileToolsTest, ConfigurationFolderIsRefusedEverywhere) {
  ASSERT_EQ(::symlink(Path("config").c_str(), P("cfglink").c_str()), 0);
  ASSERT_EQ(::symlink(Path("config/host-tools.token").c_str(), P("tokenlink").c_str()), 0);
  std::string token = *paths::Resolve(Path("config/host-tools.token"));
  std::string cfg = *paths::Resolve(Path("config"));
  struct Case {
    const char* tool;
    Value args;
    std::string resolved;
  } cases[] = {
      {"read_local_file", {{"path", Path("config/host-tools.token")}}, token},
      {"read_local_file", {{"path", "tokenlink"}}, token},
      {"read_local_file", {{"path", "cfglink/../cfglink/host-tools.token"}}, token},
      {"write_local_file", {{"path", "cfglink/control.json"}, {"content", "{}"}}, cfg + "/control.json"},
      {"write_local_file", {{"path", "tokenlink"}, {"content", "x"}}, token},
      {"write_local_file", {{"path", "cfglink/new/dir/f"}, {"content", "x"}}, cfg + "/new/dir/f"},
      {"edit_local_file", {{"path", "tokenlink"}, {"old_text", "secret"}, {"new_text", "x"}}, token},
      {"list_local_dir", {{"path", "cfglink"}}, cfg},
      {"search_local_files", {{"dir", "cfglink"}, {"query", "secret"}}, cfg},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ErrorText(Tool(c.tool, c.args)), kProtectedDirError + c.resolved) << c.tool << " " << c.args;
  }
  EXPECT_EQ(log_.asked(), 0u);
  EXPECT_EQ(platform::testing::ReadFile(Path("config/host-tools.token")), "secret\n");
  EXPECT_EQ(::access(Path("config/new").c_str(), F_OK), -1);
  EXPECT_EQ(::access(Path("config/control.json").c_str(), F_OK), -1);
}

TEST_F(FileToolsTest, HomeAndHelpers) {
  platform::testing::ScopedEnv home("HOME", root_);
  Put(P("notes.txt"), "hi");
  EXPECT_EQ(Tool("read_local_file", {{"path", "~/notes.txt"}})["path"], P("notes.txt"));
  EXPECT_EQ(*command_->ExpandHomePath("~"), root_);
  EXPECT_EQ(*command_->ExpandHomePath("~\\a\\b"), root_ + "/a/b");
  EXPECT_EQ(*command_->ExpandHomePath("~other/x"), "~other/x");
  EXPECT_EQ(command_->ResolveMaybeNewPath(root_ + "/missing/a/../b"), root_ + "/missing/b");
  EXPECT_TRUE(LooksBinary(std::string("a\0b", 3)));
  EXPECT_FALSE(LooksBinary(std::string(8192, 'a') + std::string(1, '\0')));
  EXPECT_FALSE(CheckGlob("[]a]*"));
  EXPECT_FALSE(CheckGlob("a\\[b]"));
  EXPECT_TRUE(CheckGlob("a[!"));
}

}  // namespace
}  // namespace tolv::tools::hosttools
