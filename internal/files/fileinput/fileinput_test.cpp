// File input in-process. The guest commands run in a local shell whose PATH
// starts with stand-ins for sudo (it drops its own options and runs the
// rest), systemctl (it prints the state a test file names) and curl (it
// records its arguments and the body it was given, and answers with a
// test file's body and status, or with output of a given size).
#include "internal/files/fileinput/broken_body_test_util.h"
#include "internal/files/fileinput/fileinput.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/imaging/test_util.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/web/http.h"
#include "tests/support/paths.h"

namespace tolv::files::fileinput {
namespace {

using namespace std::chrono_literals;

// A file that can't be opened gives "", the same as an empty one. A check that some text is absent
// therefore also passes when the file was never written, so tests that need the file compare
// against its content.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is destroyed at the end of its statement, so the file is closed before
// chmod and before a shell runs it. Linux refuses to execute a file that is still open for
// writing, and a file without the execute bits would be passed over in PATH.
void WriteScript(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

// ---- Rules -------------------------------------------------------------------------

TEST(FileTargets, TheIdRules) {
  struct Case {
    const char* kind;
    const char* id;
    bool valid;
  };
  // The terminal rows stand on both sides of the two allowed lengths (15, 16, 17 and 32) and show
  // that one upper-case digit is enough to refuse. The UUID rows allow upper case and apply to an
  // unknown kind too. In "0123abcd089ab-..." a digit replaces the first hyphen, so the length is
  // still 36 and only a check of the hyphen positions can refuse it.
  const Case cases[] = {
      {"terminal", "0123456789abcdef", true},
      {"terminal", "0123456789ABCDEF", false},
      {"terminal", "0123456789abcde", false},
      {"terminal", "0123456789abcdef0", false},
      {"terminal", "0123456789abcdef0123456789abcdef", true},
      {"terminal", "0123456789abcdef0123456789ABCDEF", false},
      {"browser", "0123abcd-89ab-cdef-0123-456789ABCDEF", true},
      {"desktop", "0123abcd-89ab-cdef-0123-456789abcdef", true},
      {"other", "0123abcd-89ab-cdef-0123-456789abcdef", true},
      {"desktop", "0123abcd-89ab-cdef-0123-456789abcdeg", false},
      {"desktop", "0123abcd089ab-cdef-0123-456789abcdef", false},
      {"desktop", "0123456789abcdef", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidFileTargetID(c.kind, c.id), c.valid) << c.id;
}

TEST(FileTargets, DesktopSockets) {
  EXPECT_EQ(*DesktopFileSocket(""), "/run/desktop-session/files.sock");
  EXPECT_EQ(*DesktopFileSocket("default"), "/run/desktop-session/files.sock");
  EXPECT_EQ(*DesktopFileSocket("0123456789abcdef01234567"),
            "/run/desktop-0123456789abcdef01234567/files.sock");
  // The id becomes part of a path under /run, so the form is exact: 24 digits in upper case, a
  // path step, and 23 digits are refused with the same text.
  for (const char* bad : {"0123456789ABCDEF01234567", "../x", "0123456789abcdef0123456"}) {
    auto got = DesktopFileSocket(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "桌面实例标识无效");
  }
}

TEST(FileTargets, TheOwnerTableIsEmptiedWholeWhenFull) {
  OwnerTable t;
  // Builds distinct valid UUIDs from a number: 5 gives 00000000-0000-0000-0000-000000000005. The
  // 36 characters and the closing zero fit the 40-byte buffer.
  auto uuid = [](int i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-0000-0000-%012d", i);
    return std::string(buf);
  };
  t.RememberLocked("not-a-uuid", "x");
  EXPECT_EQ(t.SizeLocked(), 0u);
  t.RememberLocked(uuid(0), "default");
  // An unknown id also gives "", so this line alone doesn't show that the entry was stored. The
  // count of 1024 below does: this entry plus the 1023 added by the loop.
  EXPECT_EQ(t.OwnerLocked(uuid(0)), "");
  for (int i = 1; i < 1024; ++i) t.RememberLocked(uuid(i), "0123456789abcdef01234567");
  EXPECT_EQ(t.SizeLocked(), 1024u);
  // A known id does not empty it; a new one does.
  t.RememberLocked(uuid(5), "0123456789abcdef01234567");
  EXPECT_EQ(t.SizeLocked(), 1024u);
  // The table holds 1024 entries and this id is new, so the table is emptied and then takes the
  // id, which leaves one entry. The id of number 7 is forgotten and reads as the default session
  // from here on.
  t.RememberLocked(uuid(5000), "0123456789abcdef01234567");
  EXPECT_EQ(t.SizeLocked(), 1u);
  EXPECT_EQ(t.OwnerLocked(uuid(7)), "");
  EXPECT_EQ(t.OwnerLocked(uuid(5000)), "0123456789abcdef01234567");
}

TEST(FileTargets, TheStatusMarkerAndTheErrorOutputBound) {
  EXPECT_EQ(SplitStatusMarker("{\"a\":1}\nTOLV_FILE_HTTP:200"),
            (std::pair<std::string, int>{"{\"a\":1}", 200}));
  // The last marker is the one that counts, so a marker line inside the body stays in the body.
  // Blanks around the number are ignored, which gives 404 here.
  EXPECT_EQ(SplitStatusMarker("x\nTOLV_FILE_HTTP:1\nTOLV_FILE_HTTP: 404 \n"),
            (std::pair<std::string, int>{"x\nTOLV_FILE_HTTP:1", 404}));
  EXPECT_EQ(SplitStatusMarker("body\nTOLV_FILE_HTTP:abc"), (std::pair<std::string, int>{"body", 0}));
  EXPECT_EQ(SplitStatusMarker("no marker"), (std::pair<std::string, int>{"no marker", 0}));
  StderrTail tail;
  tail.Write(std::string(4000, 'a'));
  tail.Write(std::string(200, 'b'));
  tail.Write("c");
  // 4000 bytes are held after the first write, so the second adds 4096 - 4000 = 96 of its 200 and
  // the third adds nothing.
  EXPECT_EQ(tail.str(), std::string(4000, 'a') + std::string(96, 'b'));
}

TEST(Poll, TheMergeOrdersSourcesDropsRepeatsAndRemembersOwners) {
  const std::string acct = "0123456789abcdef01234567";
  const std::string id = "11111111-2222-3333-4444-555555555555";
  json::Value poll = json::Parse(R"({"available":true,"sources":{
      ")" + acct + R"(":{"available":true,"uploads":[{"id":")" + id + R"("},{"id":""}],"downloads":"x"},
      "default":{"available":false,"uploads":[{"id":")" + id + R"(","title":"d"}],"opens":[{"id":"o1"}]},
      "bogus":{"available":true,"uploads":[{"id":"z"}]}}})")
                         .value();
  OwnerTable owners;
  json::Value got = MergeDesktopFilePoll(poll, owners);
  EXPECT_EQ(got["available"], true);
  // Two uploads are left of the four in the sources. The default session's copy of the shared id
  // comes first and the account desktop's copy is dropped as a repeat, its entry with the empty id
  // is kept, and "bogus" is skipped because it is neither "default" nor an instance id. The
  // default session contributes although its own "available" is false.
  ASSERT_EQ(got["uploads"].size(), 2u);
  EXPECT_EQ(got["uploads"][0]["desktop"], "default");
  EXPECT_EQ(got["uploads"][0]["title"], "d");
  EXPECT_EQ(got["uploads"][1]["id"], "");
  EXPECT_EQ(got["uploads"][1]["desktop"], acct);
  // The account desktop gave a string where a list belongs. It is passed over, and the merged
  // field is still a list.
  EXPECT_EQ(got["downloads"], json::Value::array());
  ASSERT_EQ(got["opens"].size(), 1u);
  EXPECT_EQ(owners.OwnerLocked(id), "");
  // Neither "" nor "o1" is a UUID, so the shared id is the one entry the owner table accepts.
  EXPECT_EQ(owners.SizeLocked(), 1u);
  EXPECT_EQ(MergeDesktopFilePoll(json::Parse(R"({"available":false,"sources":{}})").value(), owners),
            json::Parse(R"({"available":false,"uploads":[],"downloads":[],"opens":[]})").value());
}

TEST(Poll, DefaultFirstThenTheOtherDesktopsInByteOrderAndTheFirstKeepsARequest) {
  // 24 times one hexadecimal letter is a valid instance id, and "aaa..." sorts before "bbb...",
  // the reverse of their order in the poll text below.
  const std::string a(24, 'a'), b(24, 'b');
  const std::string shared = "11111111-2222-3333-4444-555555555555";
  auto request = [](const std::string& id, const std::string& title) {
    return R"({"id":")" + id + R"(","title":")" + title + R"("})";
  };
  // The sources come in the order b, default, a.
  json::Value poll =
      json::Parse(R"({"available":true,"sources":{")" + b + R"(":{"available":true,"uploads":[)" +
                  request(shared, "from b") + "," + request("bbbbbbbb-0000-4000-8000-000000000000", "b") + R"(]},)" +
                  R"("default":{"available":true,"uploads":[)" + request("dddddddd-0000-4000-8000-000000000000", "d") + R"(]},")" +
                  a + R"(":{"available":true,"uploads":[)" + request(shared, "from a") + "," +
                  request("aaaaaaaa-0000-4000-8000-000000000000", "a") + "]}}}")
          .value();
  OwnerTable owners;
  json::Value got = MergeDesktopFilePoll(poll, owners);
  std::vector<std::string> order;
  for (const auto& u : got["uploads"]) order.push_back(u["desktop"].get<std::string>() + ":" + u["title"].get<std::string>());
  // The shared request stands under both a and b. Since a is merged before b, its copy is kept and
  // "from b" is missing, and the owner is a as well, so a later finish goes to the desktop whose
  // entry was shown.
  EXPECT_EQ(order, (std::vector<std::string>{"default:d", a + ":from a", a + ":a", b + ":b"}));
  EXPECT_EQ(owners.OwnerLocked(shared), a);
}

// ---- Guest commands over the stand-ins ---------------------------------------------------

class FileInputTest : public ::testing::Test {
 protected:
  // Writes the programs before the test body runs. They find their files through $FAKE, which
  // ssh_command sets to the test's folder, so a test steers them by writing files there and reads
  // back what they recorded.
  void SetUp() override {
    bin_ = dir_.path() + "/bin";
    std::filesystem::create_directory(bin_);
    // Options are dropped up to `--`, with -u taking its user name along, and then a leading
    // `setpriv --no-new-privs`. So `sudo -n -u tolv -- setpriv --no-new-privs curl x` ends as
    // `curl x`, run as the user of the test.
    WriteScript(bin_ + "/sudo", R"SH(#!/bin/sh
while [ $# -gt 0 ]; do case "$1" in -n|-H) shift ;; -u) shift 2 ;; --) shift; break ;; *) break ;; esac; done
if [ "$1" = setpriv ]; then shift; [ "$1" = --no-new-privs ] && shift; fi
exec "$@"
)SH");
    // The same state is printed whichever unit is asked about, and the exit status is 0 even for
    // an inactive one.
    WriteScript(bin_ + "/systemctl", "#!/bin/sh\ncat \"$FAKE/state\" 2>/dev/null || echo inactive\n");
    // Appends one line per run with the arguments joined by blanks. Standard input is read only
    // when --upload-file is given, so a run without a body leaves the body file of an earlier run
    // in place. With a "bytes" file it prints that many blanks and no status marker. Otherwise the
    // answer is followed by the marker that real curl would print for --write-out.
    WriteScript(bin_ + "/curl", R"SH(#!/bin/sh
printf '%s\n' "$*" >> "$FAKE/curl.log"
for a in "$@"; do [ "$a" = --upload-file ] && cat > "$FAKE/body"; done
if [ -f "$FAKE/bytes" ]; then head -c "$(cat "$FAKE/bytes")" /dev/zero | tr '\0' ' '; exit 0; fi
cat "$FAKE/answer" 2>/dev/null
printf '\nTOLV_FILE_HTTP:%s' "$(cat "$FAKE/status" 2>/dev/null || echo 200)"
)SH");
    // Reads at most 20971521 bytes, one more than 20 MiB, and answers only when the first eight
    // are the PNG signature. A test that gets the prepared answer has therefore also shown that a
    // PNG arrived on standard input.
    WriteScript(bin_ + "/image-input", R"SH(#!/bin/sh
[ "$1" = save ] || exit 2
head -c 20971521 > "$FAKE/image"
[ "$(head -c 8 "$FAKE/image" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || { echo "PNG input invalid" >&2; exit 1; }
cat "$FAKE/image-answer"
)SH");
    // The terminal variant prints its JSON without a status marker, so the status given to Answer
    // has no effect on it.
    WriteScript(bin_ + "/desktop-files", R"SH(#!/bin/sh
cat > "$FAKE/body"
cat "$FAKE/answer"
)SH");
    // The starting state is a running session that accepts what it is sent. Tests change either
    // part before the request it should affect.
    Answer(R"({"ok":true})", 200);
    State("active");
  }

  // The callbacks hold `this` and read the fixture's members when they are called. A test can thus
  // change ready_ or ime_reply_ after the Area was made and the next request sees it.
  Core MakeCore() {
    Core c;
    c.config_dir = dir_.path() + "/cfg";
    std::filesystem::create_directory(c.config_dir);
    c.mu = &mu_;
    c.ready_locked = [this] { return ready_; };
    c.terminal_open_locked = [this](const std::string& id) { return id == terminal_; };
    c.allow_unclean_locked = [this] { return allow_unclean_; };
    c.managed_host = [] { return false; };
    // Sends the two guest programs to the scripts in bin_. Their search may restart at the
    // beginning because the replacement no longer holds the text searched for. The home is
    // replaced by its 10 characters "/home/tolv", which keeps the slash after it, and that search
    // goes on behind the inserted folder, so inserted text isn't rewritten again.
    c.linux_template = [this](const std::string& text) -> base::Result<std::string> {
      std::string out = text;
      for (const char* program : {"desktop-files", "image-input"}) {
        const std::string from = std::string("/usr/local/libexec/") + program;
        for (size_t at; (at = out.find(from)) != std::string::npos;)
          out.replace(at, from.size(), bin_ + "/" + program);
      }
      // The work user's home, when a test gives the guest one of its own.
      if (!guest_home_.empty())
        for (size_t at = 0; (at = out.find("/home/tolv/", at)) != std::string::npos; at += guest_home_.size())
          out.replace(at, 10, guest_home_);
      return out;
    };
    c.ssh_target = [] { return base::Result<std::string>(std::string("guest")); };
    // Runs the last argument, the guest's command line, in a local shell in place of ssh. PATH
    // names bin_ first so that the scripts hide real programs of the same name. The count lets
    // tests state that a request was answered without a guest command.
    c.ssh_command = [this](const std::vector<std::string>& args) -> base::Result<proc::Command> {
      ++ssh_runs_;
      proc::Command cmd;
      cmd.name = "/bin/sh";
      cmd.args = {"-c", args.back()};
      cmd.env = {"PATH=" + bin_ + ":/usr/bin:/bin", "FAKE=" + dir_.path(), "HOME=" + dir_.path() + "/home"};
      return cmd;
    };
    c.guest = [](const base::Context&, const std::string&) -> base::Result<std::string> {
      return std::string();
    };
    c.environment_dir = [this] { return dir_.path() + "/env"; };
    // Both browser callbacks record into one list, this one under "action " and guest_api under
    // its path. Tests can therefore check the kind of call, its order and that none was made.
    c.browser_action = [this](const base::Context&,
                              const std::string& body) -> base::Result<std::string> {
      browser_calls_.push_back("action " + body);
      return ime_reply_;
    };
    c.guest_api = [this](const base::Context&, std::string_view, std::string_view path,
                         const std::string& body) -> base::Result<std::string> {
      browser_calls_.push_back(std::string(path) + " " + body);
      return std::string(R"({"ok":true,"from":"browser"})");
    };
    c.op = &op_;
    // A lock that is already taken gives false at once, so a test can't hang here.
    c.lock_project_operation = [this](const base::Context&) { return op_.try_lock(); };
    c.job_running = [] { return false; };
    c.connect_project = [](const std::string& f) -> base::Result<std::string> { return f; };
    return c;
  }
  // Made at the first use and then kept, so the owner table carries over from one request of a
  // test to the next. The finish that follows a start depends on that.
  Area& area() {
    if (!area_) area_ = std::make_unique<Area>(MakeCore());
    return *area_;
  }
  // Opening the streams cuts off the old content, so the last call holds for later guest commands
  // until it is called again.
  void Answer(const std::string& body, int status) {
    std::ofstream(dir_.path() + "/answer") << body;
    std::ofstream(dir_.path() + "/status") << status;
  }
  void State(const std::string& s) { std::ofstream(dir_.path() + "/state") << s << "\n"; }

  // Calls the handler without a router, so the path value that a route pattern would supply is set
  // by hand. The request points at a body on this stack frame, which is enough because Action has
  // returned before the frame ends.
  web::ResponseRecorder PostAction(const std::string& action, const std::string& body) {
    web::Request r;
    r.method = "POST";
    r.target = r.path = "/api/input/files/" + action;
    r.SetPathValue("action", action);
    web::StringBody b(body);
    r.header.Set("Content-Type", "application/json");
    r.content_length = static_cast<int64_t>(body.size());
    r.body = &b;
    r.ctx = base::Context::Background();
    web::ResponseRecorder w;
    area().Action(w, r);
    return w;
  }
  // The guest's own desktop-files program in place and a guest home of the
  // test's: the folder where terminal attachments land.
  std::string UseGuestDesktopFiles() {
    // SetUp has already put a script under this name, so the copy must be allowed to overwrite it.
    // The mode is then set explicitly, since the program has to be executable whatever mode its
    // source has.
    std::filesystem::copy_file(TOLV_DESKTOP_FILES_PROGRAM, bin_ + "/desktop-files",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(bin_ + "/desktop-files", std::filesystem::perms(0755));
    const std::string home = dir_.path() + "/home";
    std::filesystem::create_directories(home);
    // From here on linux_template rewrites /home/tolv/ to this folder, so it must be set before
    // the request under test. It is the same folder that ssh_command passes as HOME.
    guest_home_ = home;
    return home + "/.local/share/workbench/attachments/files";
  }
  // Every regular file below folder (none when it is not there).
  static std::vector<std::string> FilesBelow(const std::string& folder) {
    // A missing folder counts as empty, because the directory iterator would throw on it. Files of
    // any name are listed, so a partial file left under a temporary name would be found too.
    std::vector<std::string> out;
    if (!std::filesystem::exists(folder)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
      if (e.is_regular_file()) out.push_back(e.path().string());
    return out;
  }

  // The query goes in undecoded, so the caller writes the percent escapes. The length is what the
  // request declares, independent of what body really yields: a test can declare 20000 and send
  // 8000, or pass -1 for a request without a length.
  web::ResponseRecorder PostUpload(const std::string& target, const std::string& id,
                                   const std::string& query, web::Body* body, int64_t length) {
    web::Request r;
    r.method = "POST";
    r.path = "/api/input/files/" + target + "/" + id;
    r.raw_query = query;
    r.target = r.path + "?" + query;
    r.SetPathValue("target", target);
    r.SetPathValue("id", id);
    r.content_length = length;
    r.body = body;
    r.ctx = base::Context::Background();
    web::ResponseRecorder w;
    area().Upload(w, r);
    return w;
  }

  // Declared first and so destroyed last: the folder stays until the members below, area_ among
  // them, are gone.
  platform::testing::TempDir dir_{"fileinput"};
  std::string bin_;
  std::mutex mu_, op_;
  bool ready_ = true, allow_unclean_ = false;
  // The one terminal that terminal_open_locked reports as open. Another id of the right form
  // therefore tests the closed case (409) and not the malformed one (400).
  std::string terminal_ = "0123456789abcdef";
  int ssh_runs_ = 0;
  std::string guest_home_;  // replaces /home/tolv in rewritten texts when set
  std::vector<std::string> browser_calls_;
  std::string ime_reply_ = R"({"available":true,"context":"0123456789abcdef0123456789abcdef"})";
  // Must stay below the members its Core points to. Members are destroyed in reverse order, so the
  // Area goes before the two mutexes and the values its callbacks read.
  std::unique_ptr<Area> area_;

  // Takes the handler as a member pointer, so one helper serves the paste, text and image routes.
  // The path is a placeholder, as no router looks at it.
  web::ResponseRecorder PostJSON(void (Area::*route)(web::ResponseWriter&, web::Request&),
                                 const std::string& body) {
    web::Request r;
    r.method = "POST";
    r.target = r.path = "/api/input/x";
    web::StringBody b(body);
    r.header.Set("Content-Type", "application/json");
    r.content_length = static_cast<int64_t>(body.size());
    r.body = &b;
    r.ctx = base::Context::Background();
    web::ResponseRecorder w;
    (area().*route)(w, r);
    return w;
  }
};

constexpr char kRequest[] = "11111111-2222-3333-4444-555555555555";

TEST_F(FileInputTest, ARequestToADesktopGoesThroughCurlOnItsSocket) {
  Answer(R"({"id":"11111111-2222-3333-4444-555555555555"})", 200);
  base::BytesSource body(R"({"kind":"drop"})");
  auto got = area().GuestFilesForDesktop(base::Context::Background(), "", "desktop", "POST",
                                         "/start", &body, "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["id"], kRequest);
  EXPECT_EQ(ReadText(dir_.path() + "/body"), R"({"kind":"drop"})");
  // The empty desktop selects the default session's socket, and a body adds `--upload-file -`,
  // which makes curl read standard input. No body_size was given, so no Content-Length header
  // appears. The `\n` of --write-out stays two characters here, since curl itself expands it.
  EXPECT_EQ(ReadText(dir_.path() + "/curl.log"),
            "--silent --show-error --max-time 1800 --write-out \\nTOLV_FILE_HTTP:%{http_code} "
            "--unix-socket /run/desktop-session/files.sock -X POST --upload-file - "
            "http://localhost/start\n");
}

TEST_F(FileInputTest, RefusalsOversizedAndInvalidAnswers) {
  Answer("上传窗口已关闭，请重新选择文件", 400);
  auto got = area().GuestFilesForDesktop(base::Context::Background(), "", "desktop", "POST",
                                         "/finish", nullptr, "");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("传递文件失败"), std::string::npos) << got.error().message();

  // Valid JSON of 65,537 bytes is still too much.
  Answer("{\"a\":\"" + std::string(65537 - 8, 'x') + "\"}", 200);
  // `{"a":"` and `"}` take 8 bytes, so the answer is exactly 65,537 bytes, one over 64 KiB. It
  // parses as JSON, so the size has to be what refuses it.
  got = area().GuestFilesForDesktop(base::Context::Background(), "", "desktop", "POST", "/finish",
                                    nullptr, "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "读取文件传递结果失败：服务返回的数据超过 64 KiB。请分批处理文件；持续出现时导出诊断包。");

  Answer("not json", 200);
  got = area().GuestFilesForDesktop(base::Context::Background(), "", "desktop", "POST", "/finish",
                                    nullptr, "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "读取文件传递结果失败：服务没有返回有效的文件记录。请重新打开接收文件的应用；旧环境请先更新环境组件。");

  // Output past the bound is cut off by killing the command.
  std::ofstream(dir_.path() + "/bytes") << 200000;
  // The "bytes" file overrides the answer for the rest of the test, so this case comes last. The
  // command is killed, yet the user is told about the size and not about a failed command.
  got = area().GuestFilesForDesktop(base::Context::Background(), "", "desktop", "POST", "/finish",
                                    nullptr, "");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("64 KiB"), std::string::npos);
}

TEST_F(FileInputTest, ThePollOfNoSessionAFailedOneAndOneThatAnswers) {
  // No running session is a normal state: the poll succeeds with "available" false and three empty
  // lists. A session in the failed state is an error instead.
  State("inactive");
  auto got = area().PollAllDesktopFiles(base::Context::Background());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, json::Parse(R"({"available":false,"uploads":[],"downloads":[],"opens":[]})").value());

  State("failed");
  got = area().PollAllDesktopFiles(base::Context::Background());
  ASSERT_FALSE(got);

  State("active");
  Answer(R"({"available":true,"uploads":[{"id":"11111111-2222-3333-4444-555555555555"}],)"
         R"("downloads":[],"opens":[]})",
         200);
  got = area().PollAllDesktopFiles(base::Context::Background());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["available"], true);
  ASSERT_EQ((*got)["uploads"].size(), 1u);
  EXPECT_EQ((*got)["uploads"][0]["desktop"], "default");
  EXPECT_EQ(area().DesktopFileOwner(kRequest), "");

  // The default session's broker answering an error fails the poll.
  Answer("broken", 500);
  EXPECT_FALSE(area().PollAllDesktopFiles(base::Context::Background()));
}

TEST_F(FileInputTest, ActionsInTheirOrderOfChecks) {
  auto w = PostAction("start", "{");
  EXPECT_EQ(w.status(), 400);
  // The body is valid here, so the 404 comes from the action's name.
  w = PostAction("bogus", R"({"target":"terminal","id":"0123456789abcdef"})");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
  // Both the desktop and the id are invalid. The text is the one for the desktop, so that check
  // comes before the one for the id.
  w = PostAction("finish", R"({"target":"desktop","id":"x","desktop":"Bad"})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "桌面实例标识无效\n");
  w = PostAction("finish", R"({"target":"terminal","id":"0123456789ABCDEF"})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "文件目标无效\n");
  // A browser start names a page and not a transfer, so the id need not be a UUID, but its length
  // is bounded: 257 characters are refused.
  w = PostAction("start", R"({"target":"browser","id":")" + std::string(257, 'p') + R"(","kind":"drop"})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "文件目标无效\n");
  // The id has the right form but names no open terminal, which is a conflict with the present
  // state (409) and not a bad request (400).
  w = PostAction("finish", R"({"target":"terminal","id":"00000000000000aa"})");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "文件目标已关闭或环境尚未就绪\n");
  w = PostAction("start", R"({"target":"terminal","id":"0123456789abcdef","kind":"image"})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "文件传递方式无效\n");
  w = PostAction("directory", R"({"target":"terminal","id":"0123456789abcdef"})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "文件夹目标无效\n");
  // Every terminal action answers at once, with no guest command.
  for (const char* action : {"start", "finish", "cancel"}) {
    w = PostAction(action, R"({"target":"terminal","id":"0123456789abcdef","kind":"paste"})");
    EXPECT_EQ(w.status(), 200) << action;
    EXPECT_EQ(w.body(), "{\"ok\":true,\"id\":\"0123456789abcdef\"}\n") << action;
  }
  EXPECT_EQ(ssh_runs_, 0);
  ready_ = false;
  // An empty id is accepted for a desktop start, so the 409 comes from the environment not being
  // ready.
  w = PostAction("start", R"({"target":"desktop","id":"","kind":"drop"})");
  EXPECT_EQ(w.status(), 409);
}

TEST_F(FileInputTest, ADesktopFinishReachesTheSessionThatAnsweredTheStart) {
  const std::string acct = "0123456789abcdef01234567";
  Answer(R"({"id":"11111111-2222-3333-4444-555555555555"})", 200);
  auto w = PostAction("start", R"({"target":"desktop","id":"","kind":"drop","desktop":")" + acct + "\"}");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(area().DesktopFileOwner(kRequest), acct);
  Answer(R"({"ok":true})", 200);
  // The log is appended to, and the start has already written this socket into it. Without
  // removing it the search below would succeed even if the finish went to another session.
  std::filesystem::remove(dir_.path() + "/curl.log");
  // The request names no desktop. The socket is found through the owner remembered when the start
  // was answered with this id.
  w = PostAction("finish", R"({"target":"desktop","id":")" + std::string(kRequest) + "\"}");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_NE(ReadText(dir_.path() + "/curl.log").find("/run/desktop-" + acct + "/files.sock"),
            std::string::npos);
  // The forwarded body is the request record again.
  EXPECT_EQ(ReadText(dir_.path() + "/body"),
            R"({"target":"desktop","id":")" + std::string(kRequest) +
                R"(","kind":"","x":0,"y":0,"workspace":""})");
  // The browser's actions go to its controller.
  w = PostAction("cancel", R"({"target":"browser","id":")" + std::string(kRequest) + "\"}");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), R"({"ok":true,"from":"browser"})");
  ASSERT_EQ(browser_calls_.size(), 1u);
  EXPECT_TRUE(browser_calls_[0].starts_with("/upload-cancel {"));
}

TEST_F(FileInputTest, UploadsAreCheckedCleanedAndStreamed) {
  const std::string id = kRequest;
  web::StringBody none("");
  // The name is checked after percent decoding: a%2Fb becomes a/b, which holds a path separator.
  // ".." and the empty name are no file names either.
  for (const char* query : {"name=a%2Fb", "name=..", "name="}) {
    auto w = PostUpload("desktop", id, query, &none, 0);
    EXPECT_EQ(w.status(), 400) << query;
    EXPECT_EQ(w.body(), "文件名或上传目标无效\n") << query;
  }
  auto w = PostUpload("desktop", id, "name=" + std::string(256, 'n'), &none, 0);
  EXPECT_EQ(w.status(), 400);
  // The declared length is 2147483649, one byte over 2 GB, while the body is empty. The refusal
  // can only come from the declared length, before anything is read or sent.
  w = PostUpload("desktop", id, "name=big.bin", &none, (int64_t{2} << 30) + 1);
  EXPECT_EQ(w.status(), 413);
  EXPECT_EQ(w.body(), "每个文件不能超过 2 GB\n");
  EXPECT_EQ(ssh_runs_, 0);

  Answer(R"({"ok":true,"name":"notes.txt","size":5})", 200);
  web::StringBody text("hello");
  w = PostUpload("desktop", id, "name=notes.txt", &text, 5);
  ASSERT_EQ(w.status(), 200) << w.body();
  // The answer object, its keys in byte order.
  EXPECT_EQ(w.body(), "{\"name\":\"notes.txt\",\"ok\":true,\"size\":5}\n");
  EXPECT_EQ(ReadText(dir_.path() + "/body"), "hello");
  EXPECT_NE(ReadText(dir_.path() + "/curl.log")
                .find("http://localhost/upload?id=" + id + "&name=notes.txt"),
            std::string::npos);
  // The body's length goes with it, so a body cut short is refused there.
  EXPECT_NE(ReadText(dir_.path() + "/curl.log").find("-H Transfer-Encoding: -H Content-Length: 5 --upload-file -"),
            std::string::npos);

  // A terminal: the saved path must lie under the attachments folder.
  Answer(R"({"ok":true,"path":"/home/tolv/.local/share/workbench/attachments/files/x/notes.txt"})",
         200);
  // A body is used up by one request, so each upload below gets a new one.
  web::StringBody again("hello");
  w = PostUpload("terminal", terminal_, "name=notes.txt", &again, 5);
  ASSERT_EQ(w.status(), 200) << w.body();
  // The path comes from the guest, so a path outside the attachments folder is answered 502, as a
  // bad reply from behind the service and not a fault of the request.
  Answer(R"({"ok":true,"path":"/etc/passwd"})", 200);
  web::StringBody third("hello");
  w = PostUpload("terminal", terminal_, "name=notes.txt", &third, 5);
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(w.body(), "文件保存路径无效\n");
}

// A body of n zero bytes that is never held whole.
class ZeroBody : public web::Body {
 public:
  explicit ZeroBody(int64_t n) : left_(n) {}
  // Hands out what is left, at most n bytes, and 0 once nothing is left, which ends the body. The
  // caller's buffer is all the memory it fills.
  base::Result<size_t> Read(char* buf, size_t n) override {
    const size_t take = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    std::memset(buf, 0, take);
    left_ -= static_cast<int64_t>(take);
    return take;
  }

 private:
  int64_t left_;
};

TEST_F(FileInputTest, ABodyWithoutALengthThatRunsPastTwoGigabytesIsRefusedNotCut) {
  // The usual curl script would write 2 GB to disk, so this one only counts. wc prints its number
  // when its input ends, so a command killed earlier leaves "received" empty, and one that was
  // never run leaves no file; both read as "".
  WriteScript(bin_ + "/curl", R"SH(#!/bin/sh
for a in "$@"; do [ "$a" = --upload-file ] && { wc -c > "$FAKE/received"; }; done
printf '{"ok":true,"name":"zero.bin","size":1}\nTOLV_FILE_HTTP:200'
)SH");
  // One byte over the bound and no declared length, so the excess shows only while reading.
  // 2147483648 received bytes would mean a body cut at the bound and passed off as complete, and
  // 2147483649 would mean that the bound was ignored.
  ZeroBody body((int64_t{2} << 30) + 1);
  auto w = PostUpload("desktop", kRequest, "name=zero.bin", &body, -1);
  EXPECT_EQ(w.status(), 413) << w.body();
  EXPECT_EQ(w.body(), "每个文件不能超过 2 GB\n");
  // The guest command was ended before its input ended: nothing counts as
  // delivered whole.
  const std::string received = ReadText(dir_.path() + "/received");
  EXPECT_NE(received, "2147483648\n");
  EXPECT_NE(received, "2147483649\n");
}

// ---- Paste, text and image -------------------------------------------------------------

std::string PNGOf(uint32_t width, uint32_t height) {
  imaging::testing::PNGSpec spec;
  spec.width = width;
  spec.height = height;
  spec.color_type = PNG_COLOR_TYPE_GRAY;
  spec.bit_depth = 1;
  // One bit per pixel, rounded up to whole bytes: 40 pixels take 5 bytes a row, 8001 take 1001.
  // This keeps a picture of 40 million pixels at about 5 MB before compression.
  spec.rows.assign(height, std::vector<uint8_t>((width + 7) / 8, 0));
  std::vector<uint8_t> bytes = imaging::testing::MakePNG(spec);
  return std::string(bytes.begin(), bytes.end());
}

std::string B64(const std::string& bytes) {
  return json::Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(InputImage, ThePixelBoundTheDamageAndTheBase64Rules) {
  // 8000 x 5000 is exactly 40,000,000 pixels and is still accepted. One more column makes
  // 40,005,000 and is refused.
  const std::string big = PNGOf(8000, 5000);
  auto ok = ValidateInputImage(big);
  ASSERT_TRUE(ok) << ok.error().message();
  // The result is the cleaned picture, which need not equal the input byte for byte, so just the
  // signature is compared.
  EXPECT_EQ(ok->substr(0, 8), big.substr(0, 8));
  auto over = ValidateInputImage(PNGOf(8001, 5000));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "需要有效的 PNG 图片，且不能超过 4000 万像素");
  const std::string small = PNGOf(40, 30);
  // Removes the closing 12-byte IEND chunk and 8 bytes before it. The header with the dimensions
  // is intact, so the picture passes the pixel bound and is refused as damaged, with a text of its
  // own.
  auto cut = ValidateInputImage(small.substr(0, small.size() - 20));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "图片已损坏，请重新复制或选择图片");
  EXPECT_EQ(ValidateInputImage("").error().message(), "图片数据无效");

  EXPECT_TRUE(DecodeInputImage(B64(small)));
  // 20 MiB are 20,971,520 bytes, which Base64 writes as 27,962,028 characters. One character more
  // is reported as too large and not as invalid data.
  EXPECT_EQ(DecodeInputImage(std::string(27962029, 'A')).error().message(), "图片不能超过 20 MB");
  std::string spaced = B64(small);
  spaced.insert(8, " ");
  EXPECT_EQ(DecodeInputImage(spaced).error().message(), "图片数据无效");
  // A one-byte image ends "xx==": a last character with spare bits set.
  EXPECT_EQ(DecodeInputImage("iR==").error().message(), "图片数据无效");
  std::string lines = B64(small);
  // Line breaks within the text are accepted, unlike the blank above.
  lines.insert(4, "\r\n");
  EXPECT_TRUE(DecodeInputImage(lines));
}

TEST(InputImage, InputContexts) {
  EXPECT_TRUE(IsInputContext("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(IsInputContext("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(IsInputContext("0123456789abcdef0123456789abcdef0"));
  EXPECT_FALSE(IsInputContext("0123456789ABCDEF0123456789abcdef"));
}

TEST_F(FileInputTest, PasteStartAnswersATokenForEachTarget) {
  // For a terminal the context is its own id, so neither the guest nor the browser has to be
  // asked.
  auto w = PostJSON(&Area::PasteStart, R"({"png":"","target":"terminal","id":"0123456789abcdef"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(json::Parse(w.body()).value(),
            json::Parse(R"({"available":true,"context":"0123456789abcdef"})").value());
  EXPECT_EQ(ssh_runs_, 0);
  EXPECT_TRUE(browser_calls_.empty());

  w = PostJSON(&Area::PasteStart, R"({"png":"","target":"browser","id":"page-1"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_NE(w.body().find("0123456789abcdef0123456789abcdef"), std::string::npos);
  ASSERT_EQ(browser_calls_.size(), 1u);
  // Written with its keys in byte order.
  EXPECT_EQ(browser_calls_[0], R"(action {"action":"ime","id":"page-1","mode":"status","target":"browser"})");
  // The controller says "available", but the context has upper-case digits and fails
  // IsInputContext. The answer is then the same as for an input that isn't focused.
  ime_reply_ = R"({"available":true,"context":"0123456789ABCDEF0123456789abcdef"})";
  w = PostJSON(&Area::PasteStart, R"({"png":"","target":"browser","id":"page-1"})");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "图片接收位置尚未聚焦，请点击输入框后重试\n");
  w = PostJSON(&Area::PasteStart, R"({"png":"","target":"browser","id":""})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "请选择粘贴的网页\n");

  Answer(R"({"id":"11111111-2222-3333-4444-555555555555"})", 200);
  w = PostJSON(&Area::PasteStart, R"({"png":"","target":"desktop","id":"","window":7})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_NE(w.body().find("\"transfer\":\"11111111-2222-3333-4444-555555555555\""),
            std::string::npos);
  // The paste opens a transfer of kind "image" at the desktop's file service. Fields the request
  // left out are sent as 0 or "", and the id in the reply is returned to the client as "transfer".
  EXPECT_EQ(ReadText(dir_.path() + "/body"), R"({"kind":"image","pid":0,"surface":"","window":7})");
  // An id that is no UUID can't name a transfer, so the start is refused although the service
  // answered 200.
  Answer(R"({"id":"not-a-uuid"})", 200);
  w = PostJSON(&Area::PasteStart, R"({"png":"","target":"desktop","id":""})");
  EXPECT_EQ(w.status(), 409);
  // Cancel answers ok in every case once the body was read.
  for (const char* body : {R"({"png":"","target":"desktop","id":"","transfer":"x"})",
                           R"({"png":"","target":"terminal","id":"0123456789abcdef"})"}) {
    w = PostJSON(&Area::PasteCancel, body);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "{\"ok\":true}\n");
  }
}

TEST_F(FileInputTest, TextGoesToTheFocusedInputOfAPage) {
  const std::string ctx = "0123456789abcdef0123456789abcdef";
  auto text = [&](const std::string& t, const std::string& context) {
    json::Value body = {{"png", ""}, {"target", "browser"}, {"id", "p"}, {"text", t}};
    // An empty context leaves the key out altogether, which is how the cases below send a request
    // without one.
    if (!context.empty()) body["context"] = context;
    return PostJSON(&Area::Text, json::Write(body).value());
  };
  // 2 << 20 is 2,097,152 bytes, exactly 2 MiB and still accepted. The next case is one byte
  // longer.
  auto w = text(std::string(2 << 20, 'x'), ctx);
  EXPECT_EQ(w.status(), 200) << w.body();
  ASSERT_EQ(browser_calls_.size(), 1u);
  EXPECT_TRUE(browser_calls_[0].starts_with("/paste-text {"));
  w = text(std::string((2 << 20) + 1, 'x'), ctx);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "粘贴文字或目标无效，文本最多 2 MiB\n");
  // A missing "text" is a bad request, while an empty one below is answered 200 without a call to
  // the browser, even though it has no context.
  w = PostJSON(&Area::Text, R"({"png":"","target":"browser","id":"p"})");
  EXPECT_EQ(w.status(), 400);
  browser_calls_.clear();
  w = text("", "");
  EXPECT_EQ(w.status(), 200);
  EXPECT_TRUE(browser_calls_.empty());
  // 31 digits, 33 digits and upper case. The text itself is fine, so the 409 comes from the
  // context, and the browser is not called.
  for (const std::string& bad :
       {ctx.substr(1), ctx + "0", std::string("0123456789ABCDEF0123456789abcdef")}) {
    w = text("hello", bad);
    EXPECT_EQ(w.status(), 409) << bad;
    EXPECT_EQ(w.body(), "粘贴目标尚未绑定，请重新点击输入框\n") << bad;
  }
  EXPECT_TRUE(browser_calls_.empty());
}

TEST_F(FileInputTest, ImagesAreCheckedAfterReadinessAndReachEachTargetCleaned) {
  const std::string png = PNGOf(40, 30);
  ready_ = false;
  // The image is invalid too, but readiness is checked first. The same body gives 400 once the
  // environment is ready.
  auto w = PostJSON(&Area::Image, R"({"png":"not base64!","target":"terminal","id":"0123456789abcdef"})");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "环境尚未就绪\n");
  ready_ = true;
  w = PostJSON(&Area::Image, R"({"png":"not base64!","target":"terminal","id":"0123456789abcdef"})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "图片数据无效\n");
  // An empty image is invalid as well, so the 409 shows that the terminal is checked before the
  // image is decoded.
  w = PostJSON(&Area::Image, R"({"png":"","target":"terminal","id":"00000000000000aa"})");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "终端已关闭\n");

  // A terminal: image-input save, its path checked.
  std::ofstream(dir_.path() + "/image-answer")
      << R"({"path":"/home/tolv/.local/share/workbench/attachments/image-abc.png"})";
  const std::string body =
      R"({"png":")" + B64(png) + R"(","target":"terminal","id":"0123456789abcdef"})";
  w = PostJSON(&Area::Image, body);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), R"({"path":"/home/tolv/.local/share/workbench/attachments/image-abc.png"})"
                      "\n");
  EXPECT_EQ(ReadText(dir_.path() + "/image").substr(0, 8), png.substr(0, 8));
  // The guest did save an image, but its path is outside the attachments folder, so the reply is
  // refused as a bad answer from the guest.
  std::ofstream(dir_.path() + "/image-answer") << R"({"path":"/tmp/image-abc.png"})";
  w = PostJSON(&Area::Image, body);
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(w.body(), "图片保存路径无效\n");

  // A page: a context that moved refuses; the image goes to /paste-image.
  w = PostJSON(&Area::Image, R"({"png":")" + B64(png) +
                                 R"(","target":"browser","id":"p","context":"ffffffffffffffffffffffffffffffff"})");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "图片接收位置已变化，请重新粘贴\n");
  browser_calls_.clear();
  w = PostJSON(&Area::Image, R"({"png":")" + B64(png) + R"(","target":"browser","id":"p"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  // Without a context in the request there is nothing to compare, so the image is sent straight
  // away. The single call shows that the browser wasn't asked for its focus first.
  ASSERT_EQ(browser_calls_.size(), 1u);
  EXPECT_TRUE(browser_calls_[0].starts_with("/paste-image {"));

  // The desktop: /upload of image.png to the transfer, then /finish-image.
  w = PostJSON(&Area::Image, R"({"png":")" + B64(png) + R"(","target":"desktop","id":""})");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "图片目标尚未绑定，请重新点击输入框后粘贴\n");
  // Starts a new log, so both requests found below belong to this image.
  std::filesystem::remove(dir_.path() + "/curl.log");
  Answer(R"({"ok":true})", 200);
  w = PostJSON(&Area::Image, R"({"png":")" + B64(png) +
                                 R"(","target":"desktop","id":"","transfer":"11111111-2222-3333-4444-555555555555"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  const std::string log = ReadText(dir_.path() + "/curl.log");
  EXPECT_NE(log.find("/upload?id=11111111-2222-3333-4444-555555555555&name=image.png"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("http://localhost/finish-image"), std::string::npos) << log;
}

}  // namespace
// A terminal upload with the guest's own desktop-files program: the guest
// is told the body's length, so an upload cut off before its declared length
// leaves no file behind, while a whole one is stored.
TEST_F(FileInputTest, ACutOffTerminalUploadLeavesNoFileInTheGuest) {
  const std::string files = UseGuestDesktopFiles();
  auto stored = [&files] { return FilesBelow(files); };
  struct Case {
    int64_t declared;
    size_t sent;
    bool kept;
  } cases[] = {{20000, 8000, false}, {20000, 0, false}, {20000, 20000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sent) + " of " + std::to_string(c.declared));
    // Clears what an earlier row stored, so the files found belong to this row. A folder that
    // doesn't exist yet is no error.
    std::filesystem::remove_all(files);
    web::StringBody body(std::string(c.sent, 'x'));
    auto w = PostUpload("terminal", terminal_, "name=data.bin", &body, c.declared);
    const std::vector<std::string> left = stored();
    if (c.kept) {
      ASSERT_EQ(w.status(), 200) << w.body();
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(std::filesystem::file_size(left[0]), static_cast<uintmax_t>(c.declared));
      EXPECT_NE(w.body().find(left[0]), std::string::npos) << w.body();
    } else {
      EXPECT_NE(w.status(), 200) << w.body();
      EXPECT_EQ(left, std::vector<std::string>{});
    }
  }
}

using testing::BrokenBody;

// An upload without a declared length (a chunked request): the guest gets
// the body only whole and with its length, so one that breaks off leaves no
// file there, for a terminal (the guest's own desktop-files program) as for
// a desktop.
TEST_F(FileInputTest, AnUploadWithoutALengthThatBreaksOffLeavesNoFileInTheGuest) {
  const std::string files = UseGuestDesktopFiles();
  auto stored = [&files] { return FilesBelow(files); };

  // Broken off after 8000 bytes: no guest command runs at all.
  for (const std::string& target : std::vector<std::string>{"terminal", "desktop"}) {
    SCOPED_TRACE(target);
    const std::string id = target == "terminal" ? terminal_ : "0b7a1d2c-3e4f-4a5b-8c6d-7e8f9a0b1c2d";
    // Taken before the upload so that an equal count afterwards means no guest command was
    // started. The body is gathered on the host first and breaks off there.
    const int runs = ssh_runs_;
    BrokenBody body(std::string(8000, 'x'));
    auto w = PostUpload(target, id, "name=data.bin", &body, -1);
    EXPECT_NE(w.status(), 200) << w.body();
    EXPECT_EQ(ssh_runs_, runs) << w.status() << " " << w.body();
    EXPECT_EQ(stored(), std::vector<std::string>{});
  }

  // Whole: the terminal's guest program is told the length and keeps the
  // file; the desktop's request carries it as its Content-Length.
  web::StringBody whole(std::string(20000, 'x'));
  auto w = PostUpload("terminal", terminal_, "name=data.bin", &whole, -1);
  ASSERT_EQ(w.status(), 200) << w.body();
  const std::vector<std::string> left = stored();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(left[0]), 20000u);

  // Needed for the desktop part alone: its request still goes to the curl script, while the
  // terminal upload above was answered by the guest's own program.
  Answer(R"({"ok":true,"name":"data.bin","size":20000})", 200);
  web::StringBody again(std::string(20000, 'y'));
  w = PostUpload("desktop", "0b7a1d2c-3e4f-4a5b-8c6d-7e8f9a0b1c2d", "name=data.bin", &again, -1);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(ReadText(dir_.path() + "/body"), std::string(20000, 'y'));
  EXPECT_NE(ReadText(dir_.path() + "/curl.log").find("-H Content-Length: 20000 --upload-file -"),
            std::string::npos)
      << ReadText(dir_.path() + "/curl.log");
}

}  // namespace tolv::files::fileinput
