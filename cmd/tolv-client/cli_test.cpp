/*
 * Runs the client's command line inside the test process, through Main, with fake handlers that
 * record their arguments as text. A test gives words to Exec and then compares the exit code, the
 * output and the recorded calls. SetUp points TOLV_CONFIG into a temporary folder, where the event
 * log is read back with Events. Some tests swap in DefaultCommands to exercise the real handlers,
 * and RelayTest calls Relay directly with a shell script as the child. The environment, the
 * default event store and the host language function belong to the whole process, so TearDown has
 * to clear or restore them between tests.
 */
#include "cmd/tolv-client/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/uilocale/uilocale.h"
#include "internal/foundation/version/version.h"

namespace tolv::client {
namespace {

using Words = std::vector<std::string>;

// A command line run against fake handlers that record what they were given.
class CliTest : public ::testing::Test {
 protected:
  // GoogleTest calls TearDown even after a fatal failure here, so TearDown must cope with a
  // fixture that is only partly set up.
  void SetUp() override {
    ASSERT_TRUE(temp_) << "cannot make a temporary directory";
    root_ = temp_.path();
    // Only the name is fixed here; neither the cfg folder nor the file is made by the fixture.
    config_ = root_ + "/cfg/config.json";
    ::setenv("TOLV_CONFIG", config_.c_str(), 1);
    // Tests with relative paths build the absolute path they expect from this folder.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
    // With no host languages the interface language does not depend on the machine that runs the
    // test. The former function is kept for TearDown.
    previous_host_ = uilocale::SetHostLanguages([] { return std::vector<std::string>{}; });

    // Appends, so a result written in several pieces is still compared as a whole.
    io_.out = [this](std::string_view d) -> base::Error {
      out_.append(d);
      return {};
    };
    // Standard input in small pieces; with stdin_open_ its writer keeps it
    // open, so a read past its bytes would wait for ever: here it fails the
    // test instead.
    io_.read = [this](char* buf, size_t n) -> base::Result<size_t> {
      // The failure is recorded and zero is still returned, so a reader that asks for too much
      // sees an end of input and the test finishes.
      if (read_at_ == stdin_.size()) {
        if (stdin_open_) ADD_FAILURE() << "waited on an open input after " << read_at_ << " bytes";
        return size_t{0};
      }
      // The smallest of the buffer, the bytes left and the piece size. With pieces of 5 and a
      // large enough buffer, 12 bytes arrive as 5, 5 and 2, and the next read gives 0.
      const size_t k = std::min({n, stdin_.size() - read_at_, stdin_chunk_});
      stdin_.copy(buf, k, read_at_);
      read_at_ += k;
      return k;
    };

    // The handlers below capture this local by value, so they hold their own copy once SetUp has
    // returned.
    auto record = [this](std::string what) { calls_.push_back(std::move(what)); };
    c_.agent = [this, record](const Words& args, const IO& io) {
      std::string s = "agent";
      for (const auto& a : args) s += " " + a;
      record(s);
      (void)io.out("agent output\n");
      // A code that differs from the 0 and 1 of the other commands, so a test can see that Main
      // returns it unchanged.
      return 3;
    };
    c_.verify_web_assets = [record] {
      record("verify-web-assets");
      return base::Error();
    };
    // Keeps a copy of the Env as well, since HandlersSeeTheConfiguration looks at it after the
    // command has returned.
    c_.serve = [this, record](const Env& env, const ServeOptions& o) {
      env_ = env;
      record("serve ready=" + std::to_string(o.ready) + " managed=" + o.managed_config);
      return base::Error();
    };
    c_.relay = [record](const Env&, const RelayOptions& o) {
      record("relay managed=" + o.managed_config);
      return base::Error();
    };
    // The fakes that give JSON return a fixed text, so a test can check that it is written as it
    // stands, followed by a newline.
    c_.desktop = [record](const Env&, const DesktopOptions& o) -> JSONResult {
      record("desktop existing=" + std::to_string(o.existing) +
             " complete=" + std::to_string(o.complete_update) + " managed=" + o.managed_config);
      return std::string("{\"desktop\":true}");
    };
    c_.prepare_update = [record](const Env&, bool stop) -> JSONResult {
      record("prepare-update stop=" + std::to_string(stop));
      return std::string("{\"prepared\":true}");
    };
    c_.managed_connect = [record](const Env&, const std::string& path) -> JSONResult {
      record("managed-connect " + path);
      return std::string("{}");
    };
    // Returns no value of its own; the status line seen in the tests comes from RunDiagnostics.
    c_.diagnostics = [record](const Env&, const std::string& conn, const std::string& path) {
      record("diagnostics conn=" + conn + " path=" + path);
      return base::Error();
    };
    c_.desktop_file = [record](const Env&, const std::string& conn,
                               const std::string& req) -> JSONResult {
      record("desktop-file " + conn + " " + req);
      return std::string("{}");
    };
    c_.share_project = [record](const Env&, const std::string& conn, const std::string& dir,
                                bool ro) -> JSONResult {
      record("share-project " + conn + " " + dir + " ro=" + std::to_string(ro));
      return std::string("{}");
    };
    // Brackets keep the word boundaries visible: {"/f1", "/f2"} becomes [/f1][/f2], and an empty
    // word would show as [].
    auto join = [](const Words& w) {
      std::string s;
      for (const auto& x : w) s += "[" + x + "]";
      return s;
    };
    c_.upload_files = [record, join](const Env&, const std::string& conn, const std::string& target,
                                     const std::string& id, const Words& files) -> JSONResult {
      record("upload-files conn=" + conn + " " + target + " " + id + " " + join(files));
      return std::string("{}");
    };
    c_.clipboard_files = [record, join](const Env&, const std::string& conn,
                                        const std::string& mode, const Words& args) -> JSONResult {
      record("clipboard-files conn=" + conn + " " + mode + " " + join(args));
      return std::string("{}");
    };
    c_.browser_file = [record](const Env&, const std::string& conn, const std::string& action,
                               const std::string& id, const std::string& path) -> JSONResult {
      record("browser-file conn=" + conn + " " + action + " " + id + " path=" + path);
      return std::string("{}");
    };
  }

  // Undoes the process-wide settings first, then removes the folder.
  void TearDown() override {
    // Later tests expect eventlog::Default() to be null until a command opens the configuration,
    // so a store left over from this test would break them.
    eventlog::ClearDefault();
    uilocale::SetHostLanguages(previous_host_);
    ::unsetenv("TOLV_CONFIG");
    // root_ is still empty when SetUp stopped at its first check, and then there is nothing to
    // remove. Remove gives back an error, so false means success.
    if (!root_.empty()) {
      EXPECT_FALSE(temp_.Remove()) << root_;
    }
  }

  // Clears the output and the calls, so a loop over many cases sees only the current one. It
  // leaves the input position and the logged events alone: events add up over a test, and a test
  // that feeds new input must reset read_at_ itself.
  int Exec(const Words& words) {
    out_.clear();
    calls_.clear();
    return Main(words, c_, io_);
  }

  // Opens its own store on the log folder instead of using the default one, so it also works in
  // RelayTest, where no default store is set by Main. The default time point is the clock's epoch,
  // so no event is left out for its age. A failed read gives an empty list; check the size before
  // indexing.
  std::vector<eventlog::Event> Events(std::string_view source) {
    auto store = eventlog::Store::New(root_ + "/cfg/logs");
    auto events = store.EventsSince(std::chrono::system_clock::time_point{}, source);
    EXPECT_TRUE(events) << events.error().message();
    return events ? *events : std::vector<eventlog::Event>{};
  }

  platform::testing::TempDir temp_{"tolv-cli"};
  std::string root_, config_, cwd_;
  std::string out_, stdin_;
  bool stdin_open_ = false;
  size_t stdin_chunk_ = 5;  // bytes per read
  // Both the read position in stdin_ and the number of bytes taken so far, which the
  // diagnostic-event tests compare with their limits.
  size_t read_at_ = 0;
  std::vector<std::string> calls_;
  Commands c_;
  IO io_;
  // Filled only by the serve fake.
  Env env_;
  uilocale::HostLanguagesFunc previous_host_;
};

// An empty command line counts as help, and words after help or --help are ignored, even the name
// of a real command.
TEST_F(CliTest, HelpForNoWordsHelpAndDashHelp) {
  for (const Words& w : {Words{}, Words{"help"}, Words{"help", "serve"}, Words{"--help", "x"}}) {
    EXPECT_EQ(Exec(w), 0);
    EXPECT_EQ(out_, "Tolv remote client " + version::Version() +
                        "\nCommands: desktop --json, serve, prepare-update. Workloads run on the "
                        "selected remote host.\n");
  }
  EXPECT_EQ(eventlog::Default(), nullptr) << "help resolves no configuration";
}

// Commands match exactly: another letter case or a short -h is unknown. An empty first word is
// unknown as well, whereas no words at all mean help.
TEST_F(CliTest, UnknownWordsAreRefusedAndLogged) {
  for (const Words& w :
       {Words{"HELP"}, Words{"setup"}, Words{"vm-start"}, Words{"Serve"}, Words{"-h"}, Words{""}}) {
    EXPECT_EQ(Exec(w), 1) << w[0];
    EXPECT_EQ(out_,
              "{\"message\":\"轻量客户端只负责连接；请在远程工作台管理运行环境\",\"status\":"
              "\"error\"}\n");
    EXPECT_TRUE(calls_.empty());
  }
  auto events = Events("client");
  // One event for each of the six refused command lines, as Exec does not clear the log.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].level, "error");
  EXPECT_EQ(events[0].message, std::string(kRefusal));
}

// Each command line must stop at a check of the words and reach no handler. Note how counts decide
// the message for upload-files: {--json, --connection, c1, browser} makes five words with the
// command, too few for an identity and two arguments, so the identity is reported missing. Adding
// b1 makes six; that check passes, two arguments remain, and the missing files are reported.
TEST_F(CliTest, UsageFailures) {
  struct Case {
    Words words;
    std::string message;
  } cases[] = {
      {{"verify-web-assets", "x"}, "verify-web-assets does not accept arguments"},
      {{"serve", "--managed-config"}, "serve --managed-config PATH"},
      {{"serve", "--json", "--managed-config", ""}, "serve --managed-config PATH"},
      {{"serve", "agent"}, "unsupported serve option"},
      {{"serve", "--json", "--ready"}, "unsupported serve option"},
      {{"log-relay"}, "unsupported client service"},
      {{"log-relay", "controller", "x"}, "unsupported client service"},
      {{"log-relay", "controller", "--managed-config"}, "unsupported client service"},
      {{"log-relay", "controller", "--managed-config", ""}, "unsupported client service"},
      {{"log-relay", "worker"}, "unsupported client service"},
      {{"log-relay", "controller", "--config", "p"}, "unsupported client service"},
      {{"diagnostics"}, "diagnostics --json /absolute/path.zip"},
      {{"diagnostics", "--json"}, "diagnostics --json /absolute/path.zip"},
      {{"diagnostics", "--json", "--connection", "id"}, "diagnostics --json /absolute/path.zip"},
      {{"diagnostics", "--zip", "/a.zip"}, "diagnostics --json /absolute/path.zip"},
      {{"diagnostics", "--json", "/a.zip", "x"}, "diagnostics --json /absolute/path.zip"},
      {{"interface-language"}, "interface-language --json"},
      {{"interface-language", "--json", "x"}, "interface-language --json"},
      {{"interface-language", "json"}, "interface-language --json"},
      {{"desktop", "--managed-config"}, "desktop --managed-config PATH"},
      {{"desktop", "--managed-config", ""}, "desktop --managed-config PATH"},
      {{"desktop", "--new"}, "unsupported desktop option"},
      {{"prepare-update", "--json", "--force"}, "unsupported update option"},
      {{"managed-connect", "--json"}, "managed-connect --json --config PATH"},
      {{"managed-connect", "--json", "--config"}, "managed-connect --json --config PATH"},
      {{"managed-connect", "--managed-config", ""}, "managed-connect --json --config PATH"},
      {{"managed-connect", "--json", "p"}, "unsupported managed-connect option"},
      {{"desktop-file", "--json", "--connection", "id"},
       "desktop-file --json --connection ID REQUEST"},
      {{"desktop-file", "--json", "--connection", "", "req"},
       "desktop-file --json --connection ID REQUEST"},
      {{"desktop-file", "--json", "--conn", "id", "req"},
       "desktop-file --json --connection ID REQUEST"},
      {{"share-project", "--json", "--connection", "id", "rw", "/d"},
       "share-project --json --connection ID read|write DIRECTORY"},
      {{"share-project", "--json", "--connection", "", "read", "/d"},
       "share-project --json --connection ID read|write DIRECTORY"},
      {{"share-project", "--json", "--connection", "id", "read"},
       "share-project --json --connection ID read|write DIRECTORY"},
      {{"upload-files", "--json"}, "invalid file command"},
      {{"upload-files", "--json", "browser"}, "invalid file command"},
      {{"upload-files", "json", "browser", "b1", "/f"}, "invalid file command"},
      {{"upload-files", "--json", "--connection", "c1", "browser"}, "missing connection identity"},
      {{"upload-files", "--json", "--connection", "", "browser", "b1"},
       "missing connection identity"},
      {{"upload-files", "--json", "--connection", "c1", "browser", "b1"}, "no selected files"},
      {{"upload-files", "--json", "browser", "b1"}, "no selected files"},
      {{"clipboard-files", "--json"}, "invalid file command"},
      {{"clipboard-files", "--json", "--connection", "c1", "send"}, "missing connection identity"},
      {{"browser-file", "--json", "save", "d1", "/p", "x"}, "invalid download command"},
      {{"browser-file", "--json", "--connection", "c1", "save", "d1", "/p", "x"},
       "invalid download command"},
      {{"browser-file", "--json", "--connection", "c1", "save"}, "missing connection identity"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& w : c.words) joined += "[" + w + "]";
    EXPECT_EQ(Exec(c.words), 1) << joined;
    // FailureLine wraps the expected message; the full text of such a line is spelt out in
    // UnknownWordsAreRefusedAndLogged.
    EXPECT_EQ(out_, FailureLine(c.message)) << joined;
    EXPECT_TRUE(calls_.empty()) << joined << " reached " << (calls_.empty() ? "" : calls_[0]);
  }
}

// The cases also fix which commands resolve paths. serve, desktop and managed-connect hand on an
// absolute, cleaned path, so /a/../m.json arrives as /m.json, while log-relay, diagnostics and
// share-project hand on what was typed.
TEST_F(CliTest, WellFormedWordsReachTheirHandler) {
  std::string abs_rel = cwd_ + "/rel/m.json";
  // out is the complete output. It is empty where the handler returns only an error and the
  // command adds nothing to it.
  struct Case {
    Words words;
    std::string call;
    std::string out;
  } cases[] = {
      {{"verify-web-assets"}, "verify-web-assets", ""},
      {{"serve"}, "serve ready=0 managed=", ""},
      {{"serve", "--json"}, "serve ready=0 managed=", ""},  // --json alone changes nothing
      {{"serve", "--json", "--managed-config", "/m.json"}, "serve ready=1 managed=/m.json", ""},
      {{"serve", "--managed-config", "/a/../m.json", "--json", "--json"},
       "serve ready=1 managed=/m.json",
       ""},
      {{"serve", "--managed-config", "/x", "--managed-config", "rel/m.json"},
       "serve ready=0 managed=" + abs_rel,
       ""},
      {{"log-relay", "controller"}, "relay managed=", ""},
      {{"log-relay", "controller", "--managed-config", "rel/m.json"},
       "relay managed=rel/m.json",
       ""},
      {{"desktop"}, "desktop existing=0 complete=0 managed=", "{\"desktop\":true}\n"},
      {{"desktop", "--complete-update", "--json", "--existing", "--managed-config", "rel/m.json"},
       "desktop existing=1 complete=1 managed=" + abs_rel,
       "{\"desktop\":true}\n"},
      {{"prepare-update"}, "prepare-update stop=0", "{\"prepared\":true}\n"},
      {{"prepare-update", "--stop", "--json"}, "prepare-update stop=1", "{\"prepared\":true}\n"},
      {{"managed-connect", "--json", "--config", "rel/m.json"},
       "managed-connect " + abs_rel,
       "{}\n"},
      {{"managed-connect", "--managed-config", "/m.json", "--json"},
       "managed-connect /m.json",
       "{}\n"},
      {{"diagnostics", "--json", "/d.zip"},
       "diagnostics conn= path=/d.zip",
       "{\"status\":\"ok\"}\n"},
      {{"diagnostics", "--json", "rel.zip"},
       "diagnostics conn= path=rel.zip",
       "{\"status\":\"ok\"}\n"},
      {{"diagnostics", "--json", "--connection", "c1", "/d.zip"},
       "diagnostics conn=c1 path=/d.zip",
       "{\"status\":\"ok\"}\n"},
      {{"desktop-file", "--json", "--connection", "c1", "{\"a\":1}"},
       "desktop-file c1 {\"a\":1}",
       "{}\n"},
      {{"share-project", "--json", "--connection", "c1", "read", "/d"},
       "share-project c1 /d ro=1",
       "{}\n"},
      {{"share-project", "--json", "--connection", "c1", "write", "rel"},
       "share-project c1 rel ro=0",
       "{}\n"},
      {{"upload-files", "--json", "browser", "b1", "/f1", "/f2"},
       "upload-files conn= browser b1 [/f1][/f2]",
       "{}\n"},
      {{"upload-files", "--json", "--connection", "c1", "desktop", "d1", "/f"},
       "upload-files conn=c1 desktop d1 [/f]",
       "{}\n"},
      {{"clipboard-files", "--json", "send", "/f"}, "clipboard-files conn= send [/f]", "{}\n"},
      {{"clipboard-files", "--json", "--connection", "c1", "receive", "/dir"},
       "clipboard-files conn=c1 receive [/dir]",
       "{}\n"},
      {{"browser-file", "--json", "save", "d1"}, "browser-file conn= save d1 path=", "{}\n"},
      {{"browser-file", "--json", "--connection", "c1", "save", "d1", "/p"},
       "browser-file conn=c1 save d1 path=/p",
       "{}\n"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& w : c.words) joined += "[" + w + "]";
    EXPECT_EQ(Exec(c.words), 0) << joined << " " << out_;
    // Fatal, because the next line indexes the list. It also catches a command line that reaches
    // two handlers.
    ASSERT_EQ(calls_.size(), 1u) << joined;
    EXPECT_EQ(calls_[0], c.call) << joined;
    EXPECT_EQ(out_, c.out) << joined;
  }
}

TEST_F(CliTest, HandlersSeeTheConfiguration) {
  ::setenv("TOLV_CONFIG", "cfg/../cfg/config.json", 1);
  // This configuration path is relative and replaces the one from SetUp, so the paths expected
  // below lie under the working directory, not under root_. The detour through ".." must be gone
  // from them.
  ASSERT_EQ(Exec({"serve"}), 0);
  EXPECT_EQ(env_.config_path, cwd_ + "/cfg/config.json");
  EXPECT_EQ(env_.config_dir, cwd_ + "/cfg");
  auto store = eventlog::Default();
  // Fatal, as the next line dereferences the pointer.
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->dir(), cwd_ + "/cfg/logs");
}

TEST_F(CliTest, ConfigurationFallsBackToTheHomeDirectory) {
  ::unsetenv("TOLV_CONFIG");
  const char* old = std::getenv("HOME");
  // Copied at once, because the setenv below may invalidate the text that getenv points to.
  std::string saved = old ? old : "";
  ::setenv("HOME", root_.c_str(), 1);
  // HOME is put back right after the call and before the checks, since a failed ASSERT leaves the
  // test at that point.
  auto path = ResolveConfigPath();
  ::setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, root_ + "/.tolv/client/config.json");

  ::setenv("TOLV_CONFIG", "", 1);  // empty counts as unset
  ::setenv("HOME", root_.c_str(), 1);
  path = ResolveConfigPath();
  ::setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, root_ + "/.tolv/client/config.json");
}

// Covers both ways an error comes back: desktop's inside a JSONResult that goes through
// WriteValue, and serve's returned directly. The message must come out unchanged in both.
TEST_F(CliTest, HandlerFailuresPassThrough) {
  c_.desktop = [](const Env&, const DesktopOptions&) -> JSONResult {
    return base::Fail("desktop start failed: port busy");
  };
  c_.serve = [](const Env&, const ServeOptions&) { return base::Error::New("listen: in use"); };
  EXPECT_EQ(Exec({"desktop", "--json"}), 1);
  EXPECT_EQ(out_, "{\"message\":\"desktop start failed: port busy\",\"status\":\"error\"}\n");
  EXPECT_EQ(Exec({"serve"}), 1);
  EXPECT_EQ(out_, "{\"message\":\"listen: in use\",\"status\":\"error\"}\n");
  auto events = Events("client");
  // One event from each run, in the order of the runs, so the second one is from serve.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].message, "listen: in use");
}

TEST_F(CliTest, AgentOnlyAsTheFirstWord) {
  // The 3 is the fake's own return value. The recorded call shows that the handler gets the words
  // after "agent" only.
  EXPECT_EQ(Exec({"agent", "status", "--json"}), 3);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0], "agent status --json");
  EXPECT_EQ(out_, "agent output\n");
  // The agent path does not go through Run, so no configuration has been opened and no store set.
  EXPECT_EQ(eventlog::Default(), nullptr);

  // As a second word, "agent" is just an option that serve does not know.
  EXPECT_EQ(Exec({"serve", "agent"}), 1);
  EXPECT_EQ(out_, FailureLine("unsupported serve option"));
}

TEST_F(CliTest, TheStubsOfThisBuild) {
  // Replaces all the fakes with the real handlers. The input, the output and the configuration are
  // still those of the fixture, so the commands look for a service in the temporary folder and
  // find none.
  c_ = DefaultCommands();
  struct Case {
    Words words;
    std::string message;
  } cases[] = {
      // A request id of another form is refused before any service is
      // looked for; a valid one reaches the controller client.
      {{"desktop-file", "--json", "--connection", "c", "r"}, "文件打开标识无效"},
      {{"desktop-file", "--json", "--connection", "c", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
       "control service is unavailable"},
      // No service runs for this configuration: the controller client's
      // refusal is passed on unchanged.
      {{"share-project", "--json", "--connection", "c", "read", "/d"},
       "control service is unavailable"},
      // The target is checked before any file, the files before any
      // connection.
      {{"upload-files", "--json", "browser", "b", "/f"}, "文件上传目标无效"},
      {{"upload-files", "--json", "terminal", "0123456789ABCDEF", "/f"}, "文件上传目标无效"},
      {{"upload-files", "--json", "desktop", "0f8fad5b-d9cb-469f-a165-70867728950e", "rel/f"},
       "所选文件路径或名称无效"},
      {{"upload-files", "--json", "desktop", "0f8fad5b-d9cb-469f-a165-70867728950e", "/"},
       "所选文件路径或名称无效"},
      {{"upload-files", "--json", "desktop", "0f8fad5b-d9cb-469f-a165-70867728950e", "/tmp"},
       "请选择本机普通文件；文件夹、链接或已删除的文件无法上传"},
      {{"upload-files", "--json", "desktop", "0f8fad5b-d9cb-469f-a165-70867728950e",
        "/no/such/file"},
       "请选择本机普通文件；文件夹、链接或已删除的文件无法上传"},
      // Without a service of this configuration there is no session.
      {{"clipboard-files", "--json", "send", "/f"}, "无法连接剪贴板会话"},
      {{"clipboard-files", "--json", "receive", "0f8fad5b-d9cb-469f-a165-70867728950"},
       "无法连接剪贴板会话"},
      // The cache needs no service.
      {{"clipboard-files", "--json", "cache", "not json"}, "剪贴板缓存请求无效"},
      // The download command is built: a request of another form is refused
      // before any service is looked for.
      {{"browser-file", "--json", "save", "d"}, "下载操作无效"},
  };
  // The order of the checks shows in the messages: a malformed argument has to be reported even
  // though no service could have answered.
  for (const auto& c : cases) {
    EXPECT_EQ(Exec(c.words), 1) << c.words[0];
    EXPECT_EQ(out_, FailureLine(c.message));
  }
  // The agent command line is built: it writes its own reply line to the
  // process's standard output and picks the exit status by its code.
  EXPECT_EQ(Exec({"agent", "call", "doctor"}), 2);
  EXPECT_EQ(Exec({"agent", "service.start"}), 3);
  // Exec empties out_ before each run, so this speaks for the second agent command.
  EXPECT_EQ(out_, "");
}

TEST_F(CliTest, TheLauncherCommandsOfThisBuild) {
  c_ = DefaultCommands();
  // Nothing ever ran here: prepared at once, and no lock file appears.
  for (const Words& w : {Words{"prepare-update", "--json"}, Words{"prepare-update", "--stop"}}) {
    // With no controller to describe, the answer still has all its fields, holding empty strings
    // and zeros.
    EXPECT_EQ(Exec(w), 0);
    EXPECT_EQ(out_,
              "{\"status\":\"prepared\",\"controller\":{\"version\":\"\",\"build\":\"\","
              "\"protocol\":0,\"pid\":0}}\n");
  }
  struct stat st {};
  // A failing lstat means that there is no such entry, not even a dangling link, which stat would
  // also fail on.
  EXPECT_NE(::lstat((root_ + "/cfg/control.lock").c_str(), &st), 0);

  // A managed file that cannot be read stops both commands before any
  // controller is looked for or started.
  const std::string missing = root_ + "/missing.json";
  for (const Words& w : {Words{"managed-connect", "--json", "--config", missing},
                         Words{"desktop", "--json", "--managed-config", missing}}) {
    EXPECT_EQ(Exec(w), 1) << w[0];
    // rfind from position 0 can match only at the start, so this compares the beginning of the
    // line and leaves the rest of the message open.
    EXPECT_EQ(out_.rfind("{\"message\":\"无法读取托管隧道配置", 0), 0u) << out_;
  }
  // The absent start lock shows that neither command went as far as starting a controller.
  EXPECT_NE(::lstat((root_ + "/cfg/control-start.lock").c_str(), &st), 0);
}

// Needs no handler from the Commands table, and further words are accepted and ignored.
TEST_F(CliTest, AppUpdate) {
  for (const Words& w : {Words{"app-update"}, Words{"app-update", "--json", "x"}}) {
    EXPECT_EQ(Exec(w), 0);
    EXPECT_EQ(out_,
              "{\"currentVersion\":\"" + version::Version() +
                  "\",\"message\":\"轻量客户端使用独立安装包更新；连接配置会保留，云端任务不受"
                  "影响。\",\"phase\":\"manual\"}\n");
  }
}

TEST_F(CliTest, InterfaceLanguage) {
  // Nothing is saved yet and SetUp reports no host languages, so this is the fallback: zh-CN with
  // no messages to replace.
  EXPECT_EQ(Exec({"interface-language", "--json"}), 0);
  EXPECT_EQ(out_, "{\"active\":\"zh-CN\",\"messages\":{}}\n");

  // Save returns an error, so false means success. It writes to the folder of the configuration,
  // where the command then looks.
  ASSERT_FALSE(uilocale::Save(root_ + "/cfg", uilocale::Preference{"fr"}));
  EXPECT_EQ(Exec({"interface-language", "--json"}), 0);
  // Parsed, not compared as text, because only two entries of the answer matter here.
  auto value = json::Parse(out_);
  ASSERT_TRUE(value) << out_;
  EXPECT_EQ((*value)["active"], "fr");
  // The messages are keyed by the Chinese text and hold its translation.
  EXPECT_EQ((*value)["messages"]["保存"], "Enregistrer");
}

TEST_F(CliTest, DiagnosticEventFromTheNativeSide) {
  // The writer keeps its end open after the object: the answer comes from
  // the first value alone.
  const std::string object =
      "  {\"source\":\"native\",\"message\":\"webview \\\"}\\\" crashed\","
      "\"extra\":[1,{\"}\":\"]\"}]}";
  // The object has braces inside strings and nested values, so a reader that merely counted braces
  // would take its end to be in the wrong place.
  stdin_ = object + " trailing text that is never read";
  stdin_open_ = true;
  EXPECT_EQ(Exec({"diagnostic-event", "ignored"}), 0);
  EXPECT_EQ(out_, "");
  // The reader may overshoot the object only by the rest of one piece, at most 4 bytes with pieces
  // of 5. Reading on would also hit the failure in the fake input.
  EXPECT_LT(read_at_, object.size() + stdin_chunk_);
  auto events = Events("native");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "error");
  // The escapes are resolved, and the brace inside the message has survived.
  EXPECT_EQ(events[0].message, "webview \"}\" crashed");
  // The command runs inside this process, so the event bears the test's own pid.
  EXPECT_EQ(events[0].pid, ::getpid());
}

// Refused are a source other than "native" in exactly that spelling, a missing source, a message
// that is not a string, and a first value that is not an object. The first value decides: a valid
// object after 12 or after stray words does not help.
TEST_F(CliTest, DiagnosticEventRefusals) {
  struct Case {
    const char* in;
    // Where this is true the refusal must follow from the bytes already given. The cut-off object,
    // the bare null and the empty input are tried with an input that ends.
    bool open;  // the writer keeps the input open after these bytes
  } cases[] = {
      {"{\"source\":\"shell\",\"message\":\"x\"}", true},
      {"{\"source\":\"Native\",\"message\":\"x\"}", true},
      {"{\"message\":\"x\"}", true},
      {"{\"source\":\"native\",\"message\":5}", true},
      {"[{\"source\":\"native\",\"message\":\"x\"}]", true},
      {"\"native\" ", true},
      {"12 {\"source\":\"native\",\"message\":\"x\"}", true},
      {"not json {\"source\":\"native\",\"message\":\"x\"}", true},
      {"{\"source\":\"native\",\"message\":\"x\"", false},
      {"null", false},
      {"", false},
  };
  for (const Case& c : cases) {
    stdin_ = c.in;
    stdin_open_ = c.open;
    // Exec does not rewind the input, so without this the second case would start at the position
    // where the first one stopped.
    read_at_ = 0;
    EXPECT_EQ(Exec({"diagnostic-event"}), 1) << c.in;
    EXPECT_EQ(out_, FailureLine("invalid diagnostic event")) << c.in;
  }
  // No refused input may leave an event under the source it claims.
  EXPECT_TRUE(Events("native").empty());
}

TEST_F(CliTest, DiagnosticEventReadsAtMostTheLimit) {
  // An object that only ends past the limit is cut and refused; nothing
  // past the limit is read, even from an input that stays open.
  stdin_ = "{\"source\":\"native\",\"message\":\"" + std::string(40000, 'a') + "\"}";
  stdin_open_ = true;
  stdin_chunk_ = 1000;
  EXPECT_EQ(Exec({"diagnostic-event"}), 1);
  EXPECT_EQ(out_, FailureLine("invalid diagnostic event"));
  // Equality means that the last request was cut to what remained of the limit. The fake hands out
  // no more than it is asked for, so a larger request would show here as a higher count.
  EXPECT_EQ(read_at_, kMaxDiagnosticEvent);
}

// ---- The relay ----------------------------------------------------------------

class RelayTest : public CliTest {
 protected:
  // Writes the child program and returns its path. The path is the same each time, so a second
  // call within a test would replace the first script.
  std::string Script(const std::string& body) {
    std::string path = root_ + "/fake-client.sh";
    // The stream is a temporary and closes at the end of this statement. That matters: the system
    // can refuse to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    EXPECT_EQ(::chmod(path.c_str(), 0700), 0);
    return path;
  }
  // Built by hand because these tests call Relay without going through Run, which would otherwise
  // open the Env.
  Env MakeEnv() {
    Env env;
    env.config_path = config_;
    env.config_dir = root_ + "/cfg";
    env.io = io_;
    return env;
  }
};

TEST_F(RelayTest, ChildOutputBecomesEvents) {
  // Event messages are redacted (paths among them), so the child checks its
  // own command line and environment.
  RelayOptions opts;
  // The option below is given as a relative path, yet the child compares its argument with this
  // absolute one, so Relay has to resolve it first.
  std::string managed = cwd_ + "/rel/managed.json";
  // The script prints args-ok only if it got exactly three arguments, and config-ok only if
  // TOLV_CONFIG is the path from the Env. A mismatch shows up as a missing event.
  opts.exe = Script(
      "[ \"$#\" = 3 ] && [ \"$1\" = serve ] && [ \"$2\" = --managed-config ] && [ \"$3\" = '" +
      managed + "' ] && echo args-ok\n" + "[ \"$TOLV_CONFIG\" = '" + config_ +
      "' ] && echo config-ok\n"
      "echo 'something failed' >&2\n"
      "exit 0\n");
  opts.managed_config = "rel/managed.json";
  base::Error err = Relay(MakeEnv(), opts);
  EXPECT_FALSE(err) << err.message();
  // Keyed by message, because standard output and standard error are separate streams and their
  // lines may be logged in either order.
  std::map<std::string, std::string> by_message;
  for (const auto& e : Events("client")) by_message[e.message] = e.level;
  EXPECT_EQ(by_message["args-ok"], "info");
  EXPECT_EQ(by_message["config-ok"], "info");
  EXPECT_EQ(by_message["something failed"], "error");
  // Looking up an absent message adds it with an empty level, which the checks above would report.
  // The size of 3 then proves that nothing else was logged.
  EXPECT_EQ(by_message.size(), 3u);
}

// The child's exit code becomes the error text, and what it printed before failing is logged all
// the same. The event also shows that without a managed configuration the child gets the single
// argument serve.
TEST_F(RelayTest, ExitFailureIsTheResult) {
  RelayOptions opts;
  opts.exe = Script("echo \"args: $*\"\nexit 3\n");
  base::Error err = Relay(MakeEnv(), opts);
  EXPECT_EQ(err.message(), "exit status 3");
  auto events = Events("client");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "args: serve");
}

TEST_F(RelayTest, MissingProgramFailsToStart) {
  RelayOptions opts;
  opts.exe = root_ + "/no-such-program";
  // Only the presence of an error is checked, as its wording is not fixed here.
  EXPECT_TRUE(Relay(MakeEnv(), opts));
}

TEST_F(RelayTest, FirstSignalIsPassedToTheChild) {
  RelayOptions opts;
  // The child marks when its trap is in place; the signal comes after that.
  const std::string ready = root_ + "/trap-ready";
  // The short sleeps matter: a shell runs a trap only after its foreground command has ended, so
  // one long sleep would delay the answer to the signal.
  opts.exe = Script(
      "trap 'echo got TERM; exit 7' TERM\n"
      "echo started\n"
      ": > '" +
      ready +
      "'\n"
      "while :; do sleep 0.05; done\n");
  // Polls for the marker up to 2000 times at 10 ms, about 20 seconds, and then sends the signal in
  // any case. The signal goes to the test process itself, so Relay must have its handler in place
  // before it calls on_started; otherwise the default action would end the whole run.
  opts.on_started = [ready] {
    for (int i = 0; i < 2000 && ::access(ready.c_str(), F_OK) != 0; ++i) ::usleep(10000);
    ::raise(SIGTERM);
  };
  base::Error err = Relay(MakeEnv(), opts);
  // The 7 comes from the trap, so the child handled the signal and chose its own exit code.
  EXPECT_EQ(err.message(), "exit status 7");
  bool got = false;
  // Searched for among the events, since the child also logs "started".
  for (const auto& e : Events("client")) got = got || e.message == "got TERM";
  EXPECT_TRUE(got);
  // The relay gave back the default action on its way out.
  struct sigaction sa {};
  // With a null new action, sigaction only reads the current one.
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace tolv::client
