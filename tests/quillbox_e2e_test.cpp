// The desktop shell's core as a user meets it: quillbox's start-up, and
// native commands through quillbox-invoke (the real dispatcher and guard,
// with a fake window and a fake xdg-open on PATH).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include "internal/foundation/json/nlohmann.h"
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/proc/proc.h"
#include "tests/fixtures/shell_sandbox.h"
#include "tests/support/paths.h"

namespace {

using Json = nlohmann::ordered_json;

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

RunResult RunProgram(const std::string& program, std::vector<std::string> args,
                     const std::string& input, std::vector<std::string> env) {
  RunResult r;
  tolv::proc::Command cmd;
  cmd.name = program;
  cmd.args = std::move(args);
  cmd.env = std::move(env);
  cmd.in = tolv::proc::Input::Data(input);
  cmd.out = tolv::proc::Sink::To([&r](std::string_view s) { r.out.append(s); });
  cmd.err = tolv::proc::Sink::To([&r](std::string_view s) { r.err.append(s); });
  auto child = tolv::proc::Start(tolv::base::Context::Background(), std::move(cmd));
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message());
  if (!child) return r;
  (void)(*child)->WaitFor(std::chrono::seconds(60));
  EXPECT_TRUE((*child)->exited()) << program << " did not end";
  if (!(*child)->exited()) (void)(*child)->Kill(), (void)(*child)->Wait();
  r.code = (*child)->status().code;
  return r;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class ShellTest : public tolv::testing::ShellSandboxTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ShellSandboxTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(MakeBin());
    ASSERT_NO_FATAL_FAILURE(FakeOpener());
  }

  std::vector<std::string> Env() const {
    std::vector<std::string> env = {"HOME=" + home_, "PATH=" + bin_ + ":/usr/bin:/bin"};
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    return env;
  }

  RunResult Quillbox() { return RunProgram(QUILLBOX_PATH, {}, "", Env()); }

  // Sends the requests (none with an id) and gives one parsed answer each.
  std::vector<Json> Invoke(const std::vector<Json>& requests, std::vector<std::string> args = {}) {
    std::string input;
    for (const Json& r : requests) input += r.dump() + "\n";
    RunResult r = RunProgram(QUILLBOX_INVOKE_PATH, std::move(args), input, Env());
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<Json> answers;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) answers.push_back(Json::parse(line));
    EXPECT_EQ(answers.size(), requests.size()) << r.out;
    answers.resize(requests.size());
    return answers;
  }

  // The opener's recorded lines once `count` have arrived (detached
  // children write in their own time), after a short wait for any more.
  std::multiset<std::string> Opened(size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto lines = [this] {
      std::multiset<std::string> out;
      std::istringstream in(Slurp(dir_ + "/opened"));
      for (std::string line; std::getline(in, line);) out.insert(line);
      return out;
    };
    while (lines().size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return lines();
  }

  // Added to the environment of the programs the test runs.
  std::vector<std::string> extra_env_;
};

// ---- start-up ----------------------------------------------------------------

// Start-up makes the private folders before it opens the window; with no
// display to open it on, the program then stops with the window step's
// failure.
TEST_F(ShellTest, FreshHomeGetsPrivateFoldersBeforeTheWindowStep) {
  RunResult r = Quillbox();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "QuillBox启动失败：无法连接图形显示（DISPLAY=）。\n");
  EXPECT_EQ(Mode(home_ + "/.quillbox"), 0700u);
  EXPECT_EQ(Mode(home_ + "/.quillbox/ssh"), 0700u);
  EXPECT_EQ(Mode(home_ + "/.quillbox/logs"), 0700u);
  EXPECT_FALSE(Exists(home_ + "/.quillbox/secrets.dpapi"));
}

TEST_F(ShellTest, AnOpenDataRootIsClosedToOthers) {
  ASSERT_EQ(::mkdir((home_ + "/.quillbox").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((home_ + "/.quillbox").c_str(), 0755), 0);
  EXPECT_EQ(Quillbox().code, 1);
  EXPECT_EQ(Mode(home_ + "/.quillbox"), 0700u);
  EXPECT_EQ(Mode(home_ + "/.quillbox/logs"), 0700u);
}

TEST_F(ShellTest, LinkedDataFoldersAreRefusedAndNothingIsMadeBehindThem) {
  for (const std::string link : {".quillbox", ".quillbox/logs", ".quillbox/ssh"}) {
    SCOPED_TRACE(link);
    std::system(("rm -rf '" + home_ + "/.quillbox' '" + dir_ + "/target'").c_str());
    ASSERT_EQ(::mkdir((dir_ + "/target").c_str(), 0755), 0);
    if (link != ".quillbox") {
      ASSERT_EQ(::mkdir((home_ + "/.quillbox").c_str(), 0700), 0);
    }
    ASSERT_EQ(::symlink((dir_ + "/target").c_str(), (home_ + "/" + link).c_str()), 0);

    const std::string want =
        "无法启动QuillBox：" + home_ + "/" + link + " 是符号链接，为避免误写，已停止操作。\n";
    for (const char* program : {QUILLBOX_PATH, QUILLBOX_INVOKE_PATH}) {
      RunResult r = RunProgram(program, {}, "", Env());
      EXPECT_EQ(r.code, 1) << program;
      EXPECT_EQ(r.err, want) << program;
      EXPECT_EQ(r.out, "") << program;
    }
    EXPECT_EQ(Mode(dir_ + "/target"), 0755u);
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + dir_ + "/target')\"").c_str()), 0)
        << "behind the link";
  }
}

TEST_F(ShellTest, ARelativeHomeIsNoHome) {
  RunResult r = RunProgram(QUILLBOX_PATH, {}, "", {"HOME=relative/home", "PATH=/usr/bin:/bin"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "无法启动QuillBox：无法定位用户主目录。\n");
}

// ---- the guard -------------------------------------------------------------------

TEST_F(ShellTest, OnlyTheShellPageAsTheMainWindowMayCall) {
  const std::string refused = "此页面无权调用QuillBox桌面接口。";
  const std::string unknown = "无法验证请求来源。";
  struct Case {
    Json view;         // null: the runner's default view
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {nullptr, ""},
      {{{"label", "main"}, {"url", "http://quillbox.localhost/index.html"}}, ""},
      {{{"label", "main"}, {"url", "https://quillbox.localhost/"}}, ""},
      {{{"label", "main"}, {"url", "QUILLBOX://LOCALHOST/index.html"}}, ""},
      {{{"label", "captcha-8f2c"}, {"url", "quillbox://localhost/index.html"}}, refused},
      {{{"label", "Main"}, {"url", "quillbox://localhost/index.html"}}, refused},
      {{{"label", "main"}, {"url", "http://127.0.0.1:43125/"}}, refused},
      {{{"label", "main"}, {"url", "https://workbench.lanternmoth.example/"}}, refused},
      {{{"label", "main"}, {"url", "quillbox://other/index.html"}}, refused},
      {{{"label", "main"}, {"url", "http://localhost/index.html"}}, refused},
      {{{"label", "main"}, {"url", "https://quillbox.localhost:443/"}},
       ""},  // the default port is none
      {{{"label", "main"}, {"url", "http://quillbox.localhost:1435/"}}, refused},
      {{{"label", "main"}, {"url", "quillbox://me@localhost/index.html"}}, refused},
      {{{"label", "main"}, {"url", "https://me:pw@quillbox.localhost/"}}, refused},
      // The top-level page is the shell's, but the call comes from a frame.
      {{{"label", "main"},
        {"url", "quillbox://localhost/index.html"},
        {"origin", "http://127.0.0.1:43125"}},
       refused},
      {{{"label", "main"},
        {"url", "http://quillbox.localhost/"},
        {"origin", "https://quillbox.localhost"}},
       refused},
      {{{"label", "main"}, {"url", "quillbox://localhost/index.html"}, {"origin", nullptr}},
       refused},
      {{{"label", "main"}, {"url", "quillbox://localhost/index.html"}, {"origin", "null"}},
       refused},
      {{{"label", "main"}, {"url", nullptr}}, unknown},
      {{{"label", "main"}, {"url", "not an address"}}, unknown},
  };
  std::vector<Json> requests;
  std::multiset<std::string> want_opened;
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string link = "https://www.lanternmoth.example/case-" + std::to_string(i);
    Json req = {{"command", "open_external_url"}, {"args", {{"url", link}}}};
    if (!cases[i].view.is_null()) req["view"] = cases[i].view;
    requests.push_back(req);
    if (cases[i].want.empty()) want_opened.insert("1 " + link);
  }
  std::vector<Json> answers = Invoke(requests);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(requests[i].dump());
    if (cases[i].want.empty()) {
      EXPECT_EQ(answers[i],
                (Json{{"ok", true}, {"result", {{"opened", requests[i]["args"]["url"]}}}}));
    } else {
      EXPECT_EQ(answers[i], (Json{{"ok", false}, {"error", cases[i].want}}));
    }
  }
  // Refused calls started nothing.
  EXPECT_EQ(Opened(want_opened.size()), want_opened);
}

TEST_F(ShellTest, EveryCommandIsKnownAndGuarded) {
  const std::string later = "此功能未包含在当前版本的QuillBox中。";
  // A control plane that refuses at once: the cloud commands answer fast.
  extra_env_ = {"QUILLBOX_CONTROL_PLANE_URL=http://127.0.0.1:1"};
  // Every command has its handler in this build.
  const std::vector<std::tuple<std::string, Json, bool>> commands = {
      {"cloud_workspace_get_status", {{"refresh", false}, {"autoConnect", true}}, true},
      {"cloud_workspace_captcha_config", Json::object(), true},
      {"cloud_workspace_captcha_start", {{"provider", "turnstile"}}, true},
      {"cloud_workspace_captcha_show",
       {{"id", "x"},
        {"bounds", {{"x", 0}, {"y", 0}, {"width", 300}, {"height", 200}, {"visible", true}}}},
       true},
      {"cloud_workspace_captcha_close", {{"id", "x"}}, true},
      {"cloud_workspace_captcha_browser", {{"id", "x"}}, true},
      {"cloud_workspace_captcha_status", {{"id", "x"}}, true},
      {"cloud_workspace_captcha_cancel", Json::object(), true},
      {"cloud_workspace_lm_login",
       {{"email", "a@b.example"}, {"password", "pw"}, {"totpCode", nullptr}},
       true},
      {"cloud_workspace_lm_logout", Json::object(), true},
      {"cloud_workspace_login_recovery", {{"recoveryKey", "k"}}, true},
      {"cloud_workspace_refresh_and_connect", Json::object(), true},
      {"cloud_workspace_disconnect", Json::object(), true},
      {"cloud_workspace_logout_workspace", Json::object(), true},
      {"cloud_workspace_native_action", {{"action", "ping"}, {"payload", nullptr}}, true},
  };
  std::vector<Json> requests;
  for (const auto& [name, args, built] : commands) {
    requests.push_back({{"command", name}, {"args", args}});
    requests.push_back({{"command", name}, {"args", args}, {"view", {{"label", "captcha-1"}}}});
  }
  std::vector<Json> answers = Invoke(requests);
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].dump());
    if (i % 2 == 1) {
      EXPECT_EQ(answers[i], (Json{{"ok", false}, {"error", "此页面无权调用QuillBox桌面接口。"}}));
    } else if (std::get<2>(commands[i / 2])) {
      EXPECT_NE(answers[i], (Json{{"ok", false}, {"error", later}}));
    } else {
      EXPECT_EQ(answers[i], (Json{{"ok", false}, {"error", later}}));
    }
  }
}

TEST_F(ShellTest, BadArgumentsAndUnknownNamesAreRefusedBeforeTheGuard) {
  const std::vector<Json> requests = {
      {{"command", "open_external_url"}, {"args", Json::object()}},
      {{"command", "open_external_url"}, {"args", {{"url", 5}}}},
      {{"command", "cloud_workspace_get_status"},
       {"args", {{"refresh", "yes"}, {"autoConnect", true}}}},
      {{"command", "cloud_workspace_native_action"},
       {"args", {{"action", 5}, {"payload", Json::object()}}}},
      {{"command", "open_external_url"}, {"args", {{"url", 5}}}, {"view", {{"url", nullptr}}}},
      {{"command", "open_external_urls"}, {"args", {{"url", "https://www.lanternmoth.example/"}}}},
  };
  std::vector<Json> answers = Invoke(requests);
  EXPECT_EQ(answers[0]["error"], "命令 open_external_url 的参数 url 缺失或类型不正确。");
  EXPECT_EQ(answers[1]["error"], "命令 open_external_url 的参数 url 缺失或类型不正确。");
  EXPECT_EQ(answers[2]["error"],
            "命令 cloud_workspace_get_status 的参数 refresh 缺失或类型不正确。");
  EXPECT_EQ(answers[3]["error"],
            "命令 cloud_workspace_native_action 的参数 action 缺失或类型不正确。");
  EXPECT_EQ(answers[4]["error"], "命令 open_external_url 的参数 url 缺失或类型不正确。");
  EXPECT_EQ(answers[5]["error"], "未知命令：open_external_urls");
  for (const Json& a : answers) EXPECT_EQ(a["ok"], false);
  EXPECT_TRUE(Opened(0).empty());
}

// ---- the link opener ----------------------------------------------------------

TEST_F(ShellTest, LinkOpenerTable) {
  const std::string site = "https://www.lanternmoth.example/";
  const std::string longest = site + std::string(2048 - site.size(), 'a');
  struct Case {
    std::string link;
    std::string opened;  // the normalised link, or empty
    std::string error;
  };
  const std::vector<Case> cases = {
      {"  https://www.lanternmoth.example  ", "https://www.lanternmoth.example/", ""},
      {"\thttps://workbench.lanternmoth.example/a?b=1#c\n",
       "https://workbench.lanternmoth.example/a?b=1#c", ""},
      {"HTTPS://WWW.LanternMoth.EXAMPLE/Path", "https://www.lanternmoth.example/Path", ""},
      {"https://workbench.lanternmoth.example:8443/x",
       "https://workbench.lanternmoth.example:8443/x", ""},
      {"https://www.lanternmoth.example:443", "https://www.lanternmoth.example/", ""},
      // Hosts compare in their ASCII form: full-width letters map onto the
      // allowed host; a look-alike letter gives another name.
      {"https://ｗｗｗ.lanternmoth.example/x", "https://www.lanternmoth.example/x", ""},
      {"https://www.lanternmöth.example/", "",
       "出于安全限制，仅允许打开 https://workbench.lanternmoth.example。"},
      {longest, longest, ""},
      {longest + "a", "", "外部链接过长，已拒绝打开。"},
      {"", "", "缺少要打开的外部链接。"},
      {" \t ", "", "缺少要打开的外部链接。"},
      {"www.lanternmoth.example", "", "外部链接格式无效。"},
      {"http://www.lanternmoth.example/", "", "出于安全限制，仅支持打开 HTTPS 链接。"},
      // URLs with no host of their own are refused for their scheme too.
      {"file:///etc/passwd", "", "出于安全限制，仅支持打开 HTTPS 链接。"},
      {"javascript:alert(1)", "", "出于安全限制，仅支持打开 HTTPS 链接。"},
      {"https://me@www.lanternmoth.example/", "", "外部链接不能包含用户名或密码。"},
      {"https://me:secret@workbench.lanternmoth.example/", "", "外部链接不能包含用户名或密码。"},
      {"https://docs.www.lanternmoth.example/", "",
       "出于安全限制，仅允许打开 https://workbench.lanternmoth.example。"},
      {"https://lanternmoth.example/", "",
       "出于安全限制，仅允许打开 https://workbench.lanternmoth.example。"},
      {"https://www.lanternmoth.example.evil.example/", "",
       "出于安全限制，仅允许打开 https://workbench.lanternmoth.example。"},
  };
  std::vector<Json> requests;
  std::multiset<std::string> want_opened;
  for (const Case& c : cases) {
    requests.push_back({{"command", "open_external_url"}, {"args", {{"url", c.link}}}});
    if (!c.opened.empty()) want_opened.insert("1 " + c.opened);
  }
  std::vector<Json> answers = Invoke(requests);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].link);
    if (!cases[i].opened.empty()) {
      EXPECT_EQ(answers[i], (Json{{"ok", true}, {"result", {{"opened", cases[i].opened}}}}));
    } else {
      EXPECT_EQ(answers[i], (Json{{"ok", false}, {"error", cases[i].error}}));
    }
  }
  EXPECT_EQ(Opened(want_opened.size()), want_opened);
}

TEST_F(ShellTest, ActionsAndUnknownRequestsAnswerInOrderAndTheRunnerEndsCleanly) {
  std::vector<Json> answers = Invoke({
      {{"action", "openExternalUrl"}, {"payload", {{"url", "https://www.lanternmoth.example/"}}}},
      {{"harness", "no-such-request"}},
  });
  EXPECT_EQ(answers[0],
            (Json{{"ok", true}, {"result", {{"opened", "https://www.lanternmoth.example/"}}}}));
  EXPECT_EQ(answers[1]["ok"], false);
  EXPECT_EQ(Opened(1), std::multiset<std::string>{"1 https://www.lanternmoth.example/"});
}

TEST_F(ShellTest, RequestsWithIdsRunTogetherAndCarryTheirIds) {
  std::string input;
  for (int i = 0; i < 8; ++i) {
    input += Json{{"id", i},
                  {"command", "open_external_url"},
                  {"args", {{"url", "https://www.lanternmoth.example/" + std::to_string(i)}}}}
                 .dump() +
             "\n";
  }
  RunResult r = RunProgram(QUILLBOX_INVOKE_PATH, {"--view-label", "main"}, input, Env());
  ASSERT_EQ(r.code, 0) << r.err;
  std::set<int> ids;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    Json a = Json::parse(line);
    int id = a["id"].get<int>();
    ids.insert(id);
    EXPECT_EQ(a["result"]["opened"], "https://www.lanternmoth.example/" + std::to_string(id));
  }
  EXPECT_EQ(ids, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(Opened(8).size(), 8u);
}

TEST_F(ShellTest, TheDefaultViewComesFromTheCommandLine) {
  auto answers = Invoke(
      {{{"command", "open_external_url"}, {"args", {{"url", "https://www.lanternmoth.example/"}}}}},
      {"--view-url", "http://127.0.0.1:1435/"});
  EXPECT_EQ(answers[0]["error"], "此页面无权调用QuillBox桌面接口。");
  answers = Invoke(
      {{{"command", "open_external_url"}, {"args", {{"url", "https://www.lanternmoth.example/"}}}}},
      {"--view-label", "captcha-2"});
  EXPECT_EQ(answers[0]["error"], "此页面无权调用QuillBox桌面接口。");
  EXPECT_TRUE(Opened(0).empty());
}

// ---- data protection -------------------------------------------------------

// Without a session bus the runner seals with the user's key file; another
// run of the same user opens the blob, and only for the same purpose.
TEST_F(ShellTest, SealedDataOpensInALaterRunForTheSamePurposeOnly) {
  const std::string data = "c2VjcmV0IHNpZ24taW4=";  // "secret sign-in"
  auto sealed = Invoke({{{"harness", "protect"}, {"purpose", "credentials"}, {"data", data}}});
  ASSERT_EQ(sealed[0]["ok"], true) << sealed[0].dump();
  const std::string blob = sealed[0]["result"];
  // "TDP1" then the key source byte 2 (the key file): in Base64 "VERQMQ" and
  // then one of I, J, K or L (the source's low bits with the id's first two).
  ASSERT_GT(blob.size(), 7u);
  EXPECT_EQ(blob.substr(0, 6), "VERQMQ") << blob;
  EXPECT_NE(std::string_view("IJKL").find(blob[6]), std::string_view::npos) << blob;
  const std::string key = home_ + "/.local/share/Tolv/data-protection/user-key.json";
  EXPECT_EQ(Mode(key), 0600u);

  auto opened = Invoke({
      {{"harness", "unprotect"}, {"purpose", "credentials"}, {"blob", blob}},
      {{"harness", "unprotect"}, {"purpose", "other"}, {"blob", blob}},
      {{"harness", "unprotect"}, {"purpose", "credentials"}, {"blob", "not base64!"}},
  });
  EXPECT_EQ(opened[0]["result"], data);
  EXPECT_EQ(opened[1]["ok"], false);
  EXPECT_EQ(opened[2]["ok"], false);
}

}  // namespace
