// tolv-client run as a program: words in, one JSON value (or the help text)
// out, exit codes, and what lands in the event log.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/context.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/version/version.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using Words = std::vector<std::string>;

// The code stays -1 when the child never started, which matches none of the exit codes the tests
// expect.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Builds the whole expected stdout, closing newline included, so a stray extra line fails the
// comparison. The message is pasted in without JSON escaping and must hold no quote or backslash.
// Failure("no selected files") gives {"message":"no selected files","status":"error"}.
std::string Failure(const std::string& message) {
  return "{\"message\":\"" + message + "\",\"status\":\"error\"}\n";
}

// Compared with both stdout and the logged event, so the client has to word the two alike.
const char kRefusal[] = "轻量客户端只负责连接；请在远程工作台管理运行环境";

// Gives each test its own home and configuration path under a fresh temporary directory and runs
// the real client binary there. The configuration directory is only named, not created: tests that
// need it beforehand make it, and HelpText relies on its absence.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before path() is used. A failure here leaves root_ empty, which TearDown takes as
    // nothing to remove.
    ASSERT_TRUE(temp_) << "cannot make a temporary directory";
    root_ = temp_.path();
    home_ = root_ + "/home";
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    config_dir_ = root_ + "/cfg";
    // This is the child's entire environment, not an addition to the caller's, so the locale and
    // home of whoever runs the tests do not reach the client.
    env_ = {"HOME=" + home_, "TOLV_CONFIG=" + config_dir_ + "/config.json", "LANG=C",
            "PATH=/usr/bin:/bin"};
  }
  void TearDown() override {
    if (!root_.empty()) {
      // Remove() yields an error value, so false means the directory went away cleanly.
      EXPECT_FALSE(temp_.Remove()) << root_;
    }
  }

  // Runs the client with the test's environment (and any extra entries).
  Outcome Client(const Words& words, const std::string& input = "",
                 const std::vector<std::string>& extra_env = {}) {
    Outcome o;
    proc::Command cmd;
    cmd.name = TOLV_CLIENT_PATH;
    cmd.args = words;
    // Without Replace, a variable such as XDG_CACHE_HOME from the calling shell could send the
    // client to real user files.
    cmd.env_mode = proc::EnvMode::Replace;
    cmd.env = env_;
    // Extra entries go after env_, so a name can occur twice: LANG=C followed by LANG=ru_RU.UTF-8.
    // InterfaceLanguage depends on the later one taking effect.
    cmd.env.insert(cmd.env.end(), extra_env.begin(), extra_env.end());
    cmd.dir = root_;
    cmd.in = proc::Input::Data(input);
    // The sinks append to the local o by reference, so o has to outlive the child. Waiting before
    // the return ensures that.
    cmd.out = proc::Sink::To([&o](std::string_view d) { o.out.append(d); });
    cmd.err = proc::Sink::To([&o](std::string_view d) { o.err.append(d); });
    // A safety net against a hung child, not a measure of speed.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    auto child = proc::Start(ctx, std::move(cmd));
    EXPECT_TRUE(child) << (child ? "" : child.error().message());
    // Returns with code still -1; the failed expectation above has already recorded the reason.
    if (!child) return o;
    (void)(*child)->Wait();
    // Read only after Wait(), whose own result is dropped because many tests expect a nonzero
    // exit.
    o.code = (*child)->status().code;
    cancel();
    return o;
  }

  // Reads the log from the clock's epoch, so every stored event of the source counts. A read
  // failure is recorded and yields an empty list, which then also fails the caller's size check.
  std::vector<eventlog::Event> Events(const std::string& logs, std::string_view source) {
    auto events =
        eventlog::Store::New(logs).EventsSince(std::chrono::system_clock::time_point{}, source);
    EXPECT_TRUE(events) << events.error().message();
    return events ? *events : std::vector<eventlog::Event>{};
  }

  platform::testing::TempDir temp_{"tolv-e2e"};
  std::string root_, home_, config_dir_;
  std::vector<std::string> env_;
};

TEST_F(ClientTest, HelpText) {
  std::string help = "Tolv remote client " + version::Version() +
                     "\nCommands: desktop --json, serve, prepare-update. Workloads run on the "
                     "selected remote host.\n";
  // Words{} is a run with no arguments at all. "help desktop" shows that a topic after help still
  // gives the general text.
  for (const Words& w : {Words{}, Words{"help"}, Words{"help", "desktop"}, Words{"--help"}}) {
    auto o = Client(w);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, help);
  }
  EXPECT_NE(::access(config_dir_.c_str(), F_OK), 0) << "help touches no configuration";
}

TEST_F(ClientTest, UnknownWordsAreRefused) {
  // "HELP" is here to show that command words are case-sensitive.
  for (const Words& w : {Words{"HELP"}, Words{"setup"}, Words{"vm-start", "--json"},
                         Words{"update-tools"}, Words{"bogus"}}) {
    auto o = Client(w);
    EXPECT_EQ(o.code, 1) << w[0];
    EXPECT_EQ(o.out, Failure(kRefusal)) << w[0];
  }
  auto events = Events(config_dir_ + "/logs", "client");
  // One event for each of the five words above; a word added to that list needs this count raised
  // too.
  ASSERT_EQ(events.size(), 5u);
  for (const auto& e : events) {
    EXPECT_EQ(e.level, "error");
    EXPECT_EQ(e.message, kRefusal);
  }
}

TEST_F(ClientTest, ConfigurationDefaultsToTheHomeDirectory) {
  // Drops TOLV_CONFIG so that the client must derive its location from HOME. HOME still points
  // into the temporary directory, which keeps the real home out of the test.
  env_ = {"HOME=" + home_, "LANG=C"};
  auto o = Client({"setup"});
  EXPECT_EQ(o.code, 1);
  auto events = Events(home_ + "/.tolv/client/logs", "client");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, kRefusal);
}

// Each case stops at a different argument check, and neighbouring cases show the order:
// upload-files with "browser" alone lacks an identity, and adding "b1" moves the failure on to the
// missing files.
TEST_F(ClientTest, UsageFailures) {
  struct Case {
    Words words;
    std::string message;
  } cases[] = {
      {{"verify-web-assets", "--json"}, "verify-web-assets does not accept arguments"},
      {{"serve", "--managed-config"}, "serve --managed-config PATH"},
      {{"serve", "--json", "--managed-config", ""}, "serve --managed-config PATH"},
      {{"serve", "agent"}, "unsupported serve option"},
      {{"log-relay", "controller", "extra"}, "unsupported client service"},
      {{"log-relay", "controller", "--managed-config"}, "unsupported client service"},
      {{"log-relay"}, "unsupported client service"},
      {{"desktop", "--managed-config"}, "desktop --managed-config PATH"},
      {{"desktop", "--fast"}, "unsupported desktop option"},
      {{"prepare-update", "--now"}, "unsupported update option"},
      {{"managed-connect", "--json"}, "managed-connect --json --config PATH"},
      {{"managed-connect", "--json", "--config"}, "managed-connect --json --config PATH"},
      {{"managed-connect", "--json", "x"}, "unsupported managed-connect option"},
      {{"diagnostics", "--json", "--connection", "c1"}, "diagnostics --json /absolute/path.zip"},
      {{"diagnostics", "/d.zip"}, "diagnostics --json /absolute/path.zip"},
      {{"desktop-file", "--json", "--connection", "c1"},
       "desktop-file --json --connection ID REQUEST"},
      {{"share-project", "--json", "--connection", "c1", "append", "/d"},
       "share-project --json --connection ID read|write DIRECTORY"},
      {{"upload-files", "--json"}, "invalid file command"},
      {{"upload-files", "--json", "--connection", "c1", "browser"}, "missing connection identity"},
      {{"upload-files", "--json", "--connection", "c1", "browser", "b1"}, "no selected files"},
      {{"upload-files", "--json", "browser", "b1"}, "no selected files"},
      {{"browser-file", "--json", "save", "d1", "/p", "extra"}, "invalid download command"},
      {{"browser-file", "--json", "save", "d1"}, "下载操作无效"},
      {{"clipboard-files", "--json"}, "invalid file command"},
      {{"interface-language"}, "interface-language --json"},
      {{"interface-language", "--json", "--all"}, "interface-language --json"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // Brackets keep an empty word visible in a failure message: the third case prints as
    // [serve][--json][--managed-config][].
    for (const auto& w : c.words) joined += "[" + w + "]";
    auto o = Client(c.words);
    EXPECT_EQ(o.code, 1) << joined;
    EXPECT_EQ(o.out, Failure(c.message)) << joined;
  }
}

// The clipboard-files command: without a service of this configuration
// there is no session to send or receive through; the cache is this user's
// files and needs none.
TEST_F(ClientTest, ClipboardFilesWithoutAService) {
  struct Case {
    Words words;
    std::string message;
  } cases[] = {
      {{"clipboard-files", "--json", "send", "/f"}, "无法连接剪贴板会话"},
      {{"clipboard-files", "--json", "release", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
       "无法连接剪贴板会话"},
      {{"clipboard-files", "--json", "cache", "[1]"}, "剪贴板缓存请求无效"},
  };
  // The third word labels the failure, so every case needs at least three words.
  for (const auto& c : cases) {
    auto o = Client(c.words);
    EXPECT_EQ(o.code, 1) << c.words[2];
    EXPECT_EQ(o.out, Failure(c.message)) << c.words[2];
  }
  auto listed = Client({"clipboard-files", "--json", "cache", R"({"action":"list"})"});
  EXPECT_EQ(listed.code, 0) << listed.out;
  EXPECT_EQ(listed.out, "{\"selections\":[]}\n");
}

// The agent command line is built: an operation name is no command of its
// own, and the reply line says so with exit status 2.
TEST_F(ClientTest, AgentAnswersWithItsReplyLine) {
  auto o = Client({"agent", "status"});
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.out.find("\"message\":\"Unknown agent command. Run tolv agent capabilities.\""),
            std::string::npos)
      << o.out;
  // rfind with position 0 can match only at the start, which makes it a prefix test. The rest of
  // the line begins with a configuration path that differs on each run.
  EXPECT_EQ(o.out.rfind("{\"protocol\":1,\"version\":\"0.2.5\",\"config_path\":", 0), 0u) << o.out;
}

// The host clipboard cache through `clipboard-files --json cache`: files of
// this user only, shared by every process.
TEST_F(ClientTest, ClipboardCache) {
  const std::string cache = root_ + "/xdg-cache";
  const std::string store = cache + "/tolv/clipboard-ownership";
  const std::vector<std::string> env = {"XDG_CACHE_HOME=" + cache};
  // Passes the request as one argument, with empty stdin. The worker threads below share this
  // lambda: Client() only reads the fixture's members and keeps its Outcome local.
  auto run = [&](const std::string& request) {
    return Client({"clipboard-files", "--json", "cache", request}, "", env);
  };
  // This first list also creates the store directory and its lock file. plant() writes records
  // into that directory and does not create it, so this call has to come first.
  auto o = run(R"({"action":"list"})");
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "{\"selections\":[]}\n");
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((store + "/.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Releasing a well-formed identity that has no record succeeds, so a repeated release is no
  // error; an identity of the wrong form is refused.
  const struct {
    std::string request, out;
    int code;
  } cases[] = {
      {R"({"action":"drop"})", Failure("invalid clipboard cache operation"), 1},
      {"not json", Failure("剪贴板缓存请求无效"), 1},
      {R"({"action":"release","cache_id":"nothex"})", Failure("invalid clipboard cache identity"),
       1},
      {R"({"action":"release","cache_id":"0123456789abcdef0123456789abcdef"})", "{\"ok\":true}\n",
       0},
  };
  for (const auto& c : cases) {
    auto r = run(c.request);
    EXPECT_EQ(r.code, c.code) << c.request;
    EXPECT_EQ(r.out, c.out) << c.request;
  }

  // Selections planted as an ended process would have left them: a folder
  // with its marker, and a record owned by a process that no longer runs.
  pid_t gone = ::fork();
  // _exit skips the destructors and exit handlers inherited from the test process, which could
  // otherwise act on the parent's files or flush its output twice.
  if (gone == 0) ::_exit(0);
  // A failed fork gives -1, which would make the wait below accept any child and would be written
  // into the records as the owner.
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  auto plant = [&](int i) {
    // Room for 32 hex digits and the terminating zero. plant(0) gives 31 zeros and a 1; plant(12)
    // ends in 0d.
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i + 1);
    const std::string dir = root_ + "/tolv-clipboard-" + std::to_string(i);
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // The marker's content must equal the identity in the record, as the release check further
    // down shows. Each temporary stream closes at the end of its statement, so the files are
    // complete before a client runs.
    std::ofstream(dir + "/.tolv-clipboard-owner-x") << id;
    std::ofstream(dir + "/f.txt") << "copied";
    std::ofstream(store + "/" + id + ".json")
        << "{\"cache_id\":\"" << id << "\",\"paths\":[\"" << dir << "/f.txt\"],\"directory\":\""
        << dir << "\",\"marker\":\".tolv-clipboard-owner-x\",\"owner\":" << gone
        << ",\"published\":true}\n";
    return std::make_pair(std::string(id), dir);
  };
  auto [id, dir] = plant(0);
  o = run(R"({"action":"list"})");
  EXPECT_EQ(o.code, 0);
  // The list exposes only the identity and the paths; directory, marker and owner stay inside the
  // record.
  EXPECT_EQ(o.out,
            "{\"selections\":[{\"cache_id\":\"" + id + "\",\"paths\":[\"" + dir + "/f.txt\"]}]}\n");

  // An edited marker: refused, and every file stays.
  std::ofstream(dir + "/.tolv-clipboard-owner-x") << "edited";
  o = run(R"({"action":"release","cache_id":")" + id + "\"}");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, Failure("clipboard cache creation record no longer matches"));
  EXPECT_EQ(::access((dir + "/f.txt").c_str(), F_OK), 0);
  EXPECT_EQ(::access((store + "/" + id + ".json").c_str(), F_OK), 0);
  // Opening the stream truncates the file, so the marker again holds exactly the identity and the
  // same release now goes through.
  std::ofstream(dir + "/.tolv-clipboard-owner-x") << id;
  o = run(R"({"action":"release","cache_id":")" + id + "\"}");
  EXPECT_EQ(o.out, "{\"ok\":true}\n");
  EXPECT_NE(::access(dir.c_str(), F_OK), 0);
  EXPECT_NE(::access((store + "/" + id + ".json").c_str(), F_OK), 0);

  // Many processes publishing, listing and releasing at once: no record is
  // lost or read half-written.
  constexpr int kSelections = 12;
  std::vector<std::pair<std::string, std::string>> planted;
  // Planted on one thread before any worker starts. Counting from 1 avoids the directory and
  // identity used by plant(0).
  for (int i = 1; i <= kSelections; ++i) planted.push_back(plant(i));
  std::vector<std::thread> workers;
  // Sized up front so the vector never reallocates while threads write. Each worker owns three
  // slots: worker 2 writes 6, 7 and 8.
  std::vector<Outcome> outs(kSelections * 3);
  for (int i = 0; i < kSelections; ++i) {
    // i is captured by value because the loop changes it while threads run. The rest is by
    // reference, which holds because all workers are joined before those variables go out of
    // scope.
    workers.emplace_back([&, i] {
      const std::string sid = planted[i].first;
      outs[i * 3] = run(R"({"action":"publish","cache_id":")" + sid + "\"}");
      outs[i * 3 + 1] = run(R"({"action":"list"})");
      outs[i * 3 + 2] = run(R"({"action":"release","cache_id":")" + sid + "\"}");
    });
  }
  for (auto& w : workers) w.join();
  for (int i = 0; i < kSelections; ++i) {
    EXPECT_EQ(outs[i * 3].out, "{\"ok\":true}\n") << i;
    EXPECT_EQ(outs[i * 3 + 1].code, 0) << outs[i * 3 + 1].out;
    // Only the prefix is fixed, since which selections a list sees depends on how far the other
    // workers have got.
    EXPECT_EQ(outs[i * 3 + 1].out.rfind("{\"selections\":[", 0), 0u) << outs[i * 3 + 1].out;
    EXPECT_EQ(outs[i * 3 + 2].out, "{\"ok\":true}\n") << i;
    EXPECT_NE(::access(planted[i].second.c_str(), F_OK), 0);
  }
  o = run(R"({"action":"list"})");
  EXPECT_EQ(o.out, "{\"selections\":[]}\n");
}

TEST_F(ClientTest, ShareProjectWithoutARunningService) {
  // The controller client's refusal reaches the user unchanged.
  auto o = Client({"share-project", "--json", "--connection", "c1", "read", "/d"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, Failure("control service is unavailable"));
}

TEST_F(ClientTest, AppUpdate) {
  auto o = Client({"app-update", "anything"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "{\"currentVersion\":\"" + version::Version() +
                       "\",\"message\":\"轻量客户端使用独立安装包更新；连接配置会保留，云端任务不受"
                       "影响。\",\"phase\":\"manual\"}\n");
}

// Covers the three sources in turn: the fallback under LANG=C, the locale, and a stored file that
// outranks the locale.
TEST_F(ClientTest, InterfaceLanguage) {
  auto o = Client({"interface-language", "--json"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "{\"active\":\"zh-CN\",\"messages\":{}}\n");

  // The system language comes from the locale environment.
  o = Client({"interface-language", "--json"}, "", {"LANG=ru_RU.UTF-8"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out.rfind("{\"active\":\"ru\",\"messages\":{", 0), 0u) << o.out;
  EXPECT_NE(o.out.find("\"全选\":\"Выделить всё\""), std::string::npos) << o.out;

  // A stored choice wins over the system.
  ASSERT_EQ(::mkdir(config_dir_.c_str(), 0700), 0);
  std::string file = config_dir_ + "/interface-language.json";
  std::ofstream(file) << "{\n  \"language\": \"zh-TW\"\n}\n";
  // The mode a new stream file gets depends on the umask, so it is set explicitly to owner-only.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  o = Client({"interface-language", "--json"}, "", {"LANG=ru_RU.UTF-8"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out.rfind("{\"active\":\"zh-TW\",\"messages\":{", 0), 0u) << o.out;
  EXPECT_NE(o.out.find("\"保存\":\"儲存\""), std::string::npos);
}

TEST_F(ClientTest, DiagnosticEvent) {
  auto o = Client({"diagnostic-event"}, "{\"source\":\"native\",\"message\":\"window lost\"}\n");
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "");
  auto events = Events(config_dir_ + "/logs", "native");
  ASSERT_EQ(events.size(), 1u);
  // The report names no level; the client records it as an error.
  EXPECT_EQ(events[0].level, "error");
  EXPECT_EQ(events[0].message, "window lost");

  o = Client({"diagnostic-event"}, "{\"source\":\"client\",\"message\":\"forged\"}");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, Failure("invalid diagnostic event"));
  o = Client({"diagnostic-event"}, "");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, Failure("invalid diagnostic event"));
  // Still one event: neither refused report added anything under this source.
  EXPECT_EQ(Events(config_dir_ + "/logs", "native").size(), 1u);
}

// The desktop shell writes one report and may keep its end of the pipe open:
// the command answers from the first value without waiting for the end.
TEST_F(ClientTest, DiagnosticEventAnswersWhileThePipeStaysOpen) {
  proc::Command cmd;
  cmd.name = TOLV_CLIENT_PATH;
  cmd.args = {"diagnostic-event"};
  cmd.env_mode = proc::EnvMode::Replace;
  cmd.env = env_;
  cmd.dir = root_;
  // Client() takes its input as a finished string, so this test builds the command itself to keep
  // the writing end open.
  cmd.in = proc::Input::Pipe();
  std::string out;
  cmd.out = proc::Sink::To([&out](std::string_view d) { out.append(d); });
  // A safety net: a command that waited for the end of its input would be
  // ended here and fail the test.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  auto child = proc::Start(ctx, std::move(cmd));
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_FALSE((*child)->in().WriteAll("{\"source\":\"native\",\"message\":\"gpu lost\"}\n"));
  (void)(*child)->Wait();
  // The pipe is closed only after the child has ended. Closing it earlier would supply the end of
  // input and let a command that waits for it pass.
  const int code = (*child)->status().code;
  (void)(*child)->in().Close();
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "");
  auto events = Events(config_dir_ + "/logs", "native");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "gpu lost");
}

TEST_F(ClientTest, LogRelayRunsServeUntilTerminated) {
  // The relay's serve child runs until the relay passes a termination on.
  Outcome o;
  // Client() blocks until the relay exits, so it runs on its own thread, and o must not be read
  // before the join. Its 60-second limit covers the relay's whole life.
  std::thread relay([&] { o = Client({"log-relay", "controller"}); });
  const std::string control = config_dir_ + "/control.json";
  struct stat st {};
  bool published = false;
  // Polls for up to 3000 × 10 ms, about 30 seconds, which stays within the relay's own limit.
  for (int i = 0; i < 3000 && !published; ++i) {
    published = ::stat(control.c_str(), &st) == 0;
    if (!published) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(published);
  // Serving has begun once the service logs its address; the relay itself
  // handles signals from its start.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The relay is the parent of the process that published the record.
  std::ifstream in(control);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = text.find("\"pid\": ");
  ASSERT_NE(at, std::string::npos) << text;
  // The searched text is 7 characters long, so at + 7 is the first digit; atoi stops at the first
  // character after the number.
  const int serve_pid = std::atoi(text.c_str() + at + 7);
  std::ifstream stat_file("/proc/" + std::to_string(serve_pid) + "/stat");
  std::string stat_line;
  std::getline(stat_file, stat_line);
  // The process name in /proc stat stands in parentheses and may itself contain spaces or a
  // closing one, so parsing starts from the last. In "4321 (name) S 4300 ...", close + 2 lands on
  // S, and the scan gives state S and parent 4300.
  size_t close = stat_line.rfind(')');
  ASSERT_NE(close, std::string::npos);
  int state_ppid = 0;
  char state = 0;
  ASSERT_EQ(std::sscanf(stat_line.c_str() + close + 2, "%c %d", &state, &state_ppid), 2);
  // The signal goes to the parent, not to the serving process, so the checks below pass only if
  // the relay hands the termination on.
  ASSERT_EQ(::kill(state_ppid, SIGTERM), 0);
  relay.join();
  EXPECT_EQ(o.code, 0) << o.out;
  // The control record has to disappear with the service; stat returning -1 shows that it did.
  EXPECT_EQ(::stat(control.c_str(), &st), -1);
  bool stopped = false;
  for (const auto& e : Events(config_dir_ + "/logs", "controller")) {
    if (e.message == "service stopped") stopped = true;
  }
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace tolv
