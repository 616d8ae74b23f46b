/*
 * Runs HostApprovals against fake surfaces and an in-memory grant store, with no real dialog.
 * Surfaces plugs into the three ask callbacks, logs the order in which they are called and returns
 * preset answers; MemoryGrants shows what was stored. The tests then compare the error text, where
 * an empty message stands for approval, with the list of surfaces asked. Two of them depend on
 * real sleeps, so their delays must keep their order.
 */
#include "internal/tools/approvals/decision.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace tolv::tools::approvals {
namespace {

using namespace std::chrono_literals;

// In-memory grants.
class MemoryGrants : public GrantStore {
 public:
  bool Allowed(const std::string& key, const std::vector<std::string>& perms) override {
    // Requests from several threads reach the store at once, so both methods lock.
    std::lock_guard lock(mu);
    auto it = grants.find(key);
    if (it == grants.end()) return false;
    // Every requested permission must be in the stored list. An empty request passes as soon as
    // the key exists, which the plugin tests below rely on.
    for (const auto& p : perms) {
      if (std::find(it->second.begin(), it->second.end(), p) == it->second.end()) return false;
    }
    return true;
  }
  base::Error Grant(const std::string& key, const std::vector<std::string>& perms) override {
    std::lock_guard lock(mu);
    // Replaces the earlier list for the key and does not merge with it.
    grants[key] = perms;
    return {};
  }
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> grants;
};

// Fake surfaces that record who was asked and answer as told.
struct Surfaces {
  std::mutex mu;
  std::vector<std::string> asked;
  // Left at their defaults these count as unanswered, so a test sets just the surfaces that should
  // reply and the question falls through the others.
  Answer remote, web, native;
  std::vector<WebRequest> web_seen;
  std::vector<std::string> messages;
  std::chrono::milliseconds native_delay{0};

  void Attach(HostApprovals& a) {
    // The callbacks keep a pointer to this object, so it must stay alive for as long as the
    // HostApprovals may ask.
    a.remote_ask = [this](const base::Context&, const RemotePrompt&) { return Record("remote", remote); };
    a.ui_ask = [this](const base::Context&, const WebRequest& w) {
      std::lock_guard lock(mu);
      web_seen.push_back(w);
      asked.push_back("web");
      return web;
    };
    a.ask = [this](const base::Context&, const std::string&, const std::string& message) {
      // Sleeps before locking and ignores the context, which makes it a dialog that answers late
      // whatever the deadline says.
      if (native_delay.count() > 0) std::this_thread::sleep_for(native_delay);
      std::lock_guard lock(mu);
      messages.push_back(message);
      asked.push_back("native");
      return native;
    };
  }
  Answer Record(const char* who, Answer a) {
    std::lock_guard lock(mu);
    asked.push_back(who);
    return a;
  }
};

const Answer kNone{};
const Answer kOnce{Scope::Once, true};
const Answer kAlways{Scope::Always, true};
const Answer kDeny{Scope::Deny, true};

std::string Message(const base::Error& e) { return e.message(); }

TEST(Decision, AllowedCommandsRunUnaskedButNeverWithNUL) {
  HostApprovals a;
  Surfaces s;
  s.Attach(a);
  auto grants = std::make_shared<MemoryGrants>();
  grants->grants["plugin:commands"] = {"commands", "files"};
  a.grants = grants;
  // Over the size limit and with an escape character, yet it passes: the host-mode grant returns
  // before either check.
  CommandApproval big{.command = std::string(10000, 'x') + "\x1b[0m", .dir = "/w"};
  EXPECT_FALSE(a.Approve(base::Context::Background(), big));
  // The explicit length 3 keeps the bytes after the NUL; built from the bare literal, the string
  // would stop at "a".
  CommandApproval nul{.command = "cat", .dir = "/w", .stdin_text = std::string("a\0b", 3)};
  auto err = a.Approve(base::Context::Background(), nul);
  EXPECT_EQ(Message(err), "the request contains NUL bytes and was not run");
  EXPECT_NE(base::As<UnshowableRequest>(err), nullptr);
  // The carriage return would be refused in a question, but the grant answers before the summary
  // is scanned.
  EXPECT_FALSE(a.ApproveFile(base::Context::Background(), {"read_local_file", "/x", "bad\r\n", false}));
  EXPECT_TRUE(s.asked.empty());
}

TEST(Decision, ShowabilityAndSize) {
  HostApprovals a;
  Surfaces s;
  s.native = kOnce;
  s.Attach(a);
  auto grants = std::make_shared<MemoryGrants>();
  // The grant would let this plugin through unasked, so the two tool cases prove that the scan and
  // the limit come before the grant lookup.
  grants->grants["plugin:tool-x"] = {};
  a.grants = grants;
  struct Case {
    std::function<base::Error()> call;
    std::string error;
  } cases[] = {
      {[&] { return a.Approve(base::Context::Background(), {.command = "ls\r\n", .dir = "/w"}); },
       "the request contains control or invisible characters and was not run"},
      {[&] { return a.ApproveTool(base::Context::Background(), {"tool-x", "t", "{\"a\":\"x\xe2\x80\x8by\"}", false}); },
       "the request contains control or invisible characters and was not run"},
      {[&] { return a.ApproveTool(base::Context::Background(), {"tool-x", "t", std::string(4001, 'a'), false}); },
       "the request is too long to show for approval and was not run; put long content in a file"},
      {[&] { return a.Approve(base::Context::Background(), {.command = "ls\n\tx", .dir = "/w"}); }, ""},
  };
  // A carriage return and the zero-width space U+200B are refused, and 4001 bytes is one over the
  // limit. The last case shows that a newline and a tab are accepted.
  for (auto& c : cases) EXPECT_EQ(Message(c.call()), c.error);
  // Three entries are one question: the remote and web surfaces gave no answer, so it went on to
  // the native one.
  EXPECT_EQ(s.asked.size(), 3u);  // only the last command reached the surfaces
}

// A refusal is an answer too: in the first row the remote "deny" ends the question although both
// other surfaces would say yes. Only an unanswered result moves it on, and when nobody answers the
// request is refused.
TEST(Decision, SurfaceOrderFirstAnswerDecides) {
  struct Case {
    Answer remote, web, native;
    std::vector<std::string> asked;
    std::string error;
  } cases[] = {
      {kDeny, kOnce, kOnce, {"remote"}, "the user did not approve this request, so nothing was run"},
      {kNone, kOnce, kDeny, {"remote", "web"}, ""},
      {kNone, kNone, kOnce, {"remote", "web", "native"}, ""},
      {kNone, kNone, kNone, {"remote", "web", "native"},
       "no approval dialog could be shown on the user's computer, so nothing was run"},
  };
  for (const auto& c : cases) {
    // Fresh objects for each row, so that no remembered answer or logged surface carries over.
    HostApprovals a;
    Surfaces s;
    s.remote = c.remote;
    s.web = c.web;
    s.native = c.native;
    s.Attach(a);
    EXPECT_EQ(Message(a.ApproveFile(base::Context::Background(), {"read_local_file", "/x", "/x", false})), c.error);
    EXPECT_EQ(s.asked, c.asked);
  }
}

TEST(Decision, AlwaysIsRememberedAndStored) {
  HostApprovals a;
  Surfaces s;
  s.native = kAlways;
  s.native_delay = 200ms;
  s.Attach(a);
  auto grants = std::make_shared<MemoryGrants>();
  a.grants = grants;
  std::atomic<int> ok{0};
  std::thread first([&] { ok += a.ApproveTool(base::Context::Background(), {"p", "t", "{}", false}) ? 0 : 1; });
  // The first call is now inside its 200 ms dialog, so the second, started at about 50 ms, waits
  // on dialog_. When it gets the lock it finds the key remembered and passes without a second
  // message.
  std::this_thread::sleep_for(50ms);
  std::thread second([&] { ok += a.ApproveTool(base::Context::Background(), {"p", "t", "{}", false}) ? 0 : 1; });
  first.join();
  second.join();
  EXPECT_EQ(ok.load(), 2);
  EXPECT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(grants->grants.count("plugin:p"), 1u);

  // A project command is asked without its project grant; "always" stores
  // the host-mode grant, and the project grant alone is enough later.
  HostApprovals b;
  Surfaces t;
  t.native = kAlways;
  t.Attach(b);
  auto g2 = std::make_shared<MemoryGrants>();
  b.grants = g2;
  // allow_any_dir is true by default, which is why the answer is filed under host mode although
  // the command names a project.
  EXPECT_FALSE(b.Approve(base::Context::Background(), {.command = "make", .dir = "/work/demo", .project = "/work/demo"}));
  EXPECT_EQ(g2->grants.count("plugin:commands"), 1u);
  EXPECT_EQ(g2->grants.count("project:/work/demo"), 0u);
  HostApprovals c;
  Surfaces u;
  u.Attach(c);
  auto g3 = std::make_shared<MemoryGrants>();
  g3->grants["project:/work/demo"] = {"commands"};
  c.grants = g3;
  EXPECT_FALSE(c.Approve(base::Context::Background(), {.command = "make", .dir = "/work/demo", .project = "/work/demo"}));
  EXPECT_TRUE(u.asked.empty());
}

TEST(Decision, ForceAskAndUnasked) {
  HostApprovals a;
  Surfaces s;
  s.remote = kAlways;
  s.Attach(a);
  auto grants = std::make_shared<MemoryGrants>();
  grants->grants["plugin:use-tolv"] = {};
  a.grants = grants;
  a.never_always = {"use-tolv/workspace_update_preferences"};
  a.unasked = {"guest-thing"};
  // The remote window answers "always" both times, yet the tool is asked twice: the forced
  // question neither uses the stored grant nor leaves one behind.
  for (int i = 0; i < 2; i++)
    EXPECT_FALSE(a.ApproveTool(base::Context::Background(), {"use-tolv", "workspace_update_preferences", "{}", false}));
  EXPECT_EQ(s.asked.size(), 2u);
  // A key in allowed_ would match whatever the permissions, so false proves that the forced
  // "always" was not remembered. The stored grant has an empty list and lacks "x".
  EXPECT_FALSE(a.AlwaysAllowed("plugin:use-tolv", {"x"}));
  // Another tool of the same plugin is not forced, so the stored grant lets it through and the
  // count stays at 2.
  EXPECT_FALSE(a.ApproveTool(base::Context::Background(), {"use-tolv", "other", "{}", false}));
  EXPECT_EQ(s.asked.size(), 2u);
  // The escape character would fail the scan, so passing shows that an unasked plugin returns
  // ahead of it.
  EXPECT_FALSE(a.ApproveTool(base::Context::Background(), {"guest-thing", "t", "\x1b", false}));
  EXPECT_EQ(s.asked.size(), 2u);
}

TEST(Decision, WaitEndsTheQuestion) {
  HostApprovals a;
  Surfaces s;
  s.native = kOnce;
  s.native_delay = 300ms;
  s.Attach(a);
  a.question_wait = 100ms;
  // The dialog says yes after 300 ms, but the wait ended at 100 ms, so the late yes is dropped and
  // the deadline error is returned.
  EXPECT_EQ(Message(a.ApproveFile(base::Context::Background(), {"read_local_file", "/x", "/x", false})),
            "context deadline exceeded");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The parent context was cancelled before the question began, so its reason is reported and not
  // the deadline.
  EXPECT_EQ(Message(a.ApproveFile(ctx, {"read_local_file", "/x", "/x", false})), "context canceled");
}

TEST(Decision, QuestionTexts) {
  HostApprovals a;
  Surfaces s;
  s.native = kOnce;
  s.Attach(a);
  // A missing surface is skipped. The web window records the request without answering, so one
  // call yields both a WebRequest and a native message to compare.
  a.remote_ask = nullptr;
  CommandApproval r{.command = "ls", .shell = "bash", .dir = "/home/me", .stdin_text = "in",
                    .env = {{"A", "1"}}, .timeout_seconds = 5};
  ASSERT_FALSE(a.Approve(base::Context::Background(), r));
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(s.messages[0],
            "目录\u3000/home/me\nShell\u3000bash\n\nls\n\n标准输入\nin\n\n运行选项\n{\n  \"env\": {\n    \"A\": \"1\"\n  },\n"
            "  \"timeout_seconds\": 5\n}\n\n命令以你的用户权限运行，可以访问这台电脑上的任何内容。「始终允许」会记住对主机模式插件"
            "（命令与本地文件）的授权，以后不再询问；可以在插件页随时撤销。");
  ASSERT_EQ(s.web_seen.size(), 1u);
  EXPECT_EQ(s.web_seen[0].command, "ls");
  EXPECT_EQ(s.web_seen[0].kind, "command");
  EXPECT_EQ(s.web_seen[0].permissions, (std::vector<std::string>{"commands", "files"}));
  EXPECT_FALSE(s.web_seen[0].project_grant);

  EXPECT_EQ(HostApprovalMessage("make", false, {.command = "make", .dir = "/w/demo/src", .project = "/w/demo"}),
            "项目「demo」\n目录\u3000/w/demo/src\n\nmake\n\n命令以你的用户权限运行，可以访问这台电脑上的任何内容。"
            "「始终允许」会记住对该项目的授权，以后在这个项目里运行命令不再询问；可以在插件页随时撤销。");
  // The trailing separator is dropped before the last element is taken, and a root falls back to
  // the folder itself.
  EXPECT_EQ(ApprovalProjectName("/w/demo/"), "demo");
  EXPECT_EQ(ApprovalProjectName("/"), "/");
  EXPECT_EQ(CommandOptions({.command = "x"}), "");
}

}  // namespace
}  // namespace tolv::tools::approvals
