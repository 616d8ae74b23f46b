/*
 * Tests the client end of the approval channel in three steps: the checks and texts by themselves,
 * then ServeRemoteApprovalOnce over a socket pair on which the test plays the remote workbench,
 * then the retrying client, once against refusals and once against the real hub and HTTP handler.
 * In the socket tests the served call runs on another thread while the test writes and reads
 * lines, so a lost answer shows as an empty line after 20 s. Those tests end the channel
 * themselves, by closing their sending side or with a bad line, before they take the call's
 * result.
 */
#include "internal/tools/approvals/remote_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/tools/approvals/held_window_testing.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/fd_conn.h"
#include "internal/foundation/web/server.h"

namespace tolv::tools::approvals {
namespace {

using namespace std::chrono_literals;

RemotePrompt CommandPrompt() { return RemotePrompt{.kind = "command", .dir = "/srv/app", .command = "make"}; }

// An empty error means the prompt may be shown. The rows fix the edges: a plugin name of 80 bytes
// passes and 81 fails, a line feed and a tab pass in a command, a carriage return in the directory
// and a zero-width space in the command are refused, and a single space counts as missing.
TEST(RemoteClientChecks, ValidateTable) {
  struct Case {
    RemotePrompt p;
    std::string error;
  } cases[] = {
      {CommandPrompt(), ""},
      {RemotePrompt{.kind = "command", .dir = "/a", .command = "make\n\tall"}, ""},
      {RemotePrompt{.kind = "tool", .plugin = "p", .tool = " "}, "tool approval prompt is incomplete"},
      {RemotePrompt{.kind = "tool", .plugin = std::string(81, 'p'), .tool = "t"}, "approval prompt exceeds length limit"},
      {RemotePrompt{.kind = "tool", .plugin = std::string(80, 'p'), .tool = "t"}, ""},
      {RemotePrompt{.kind = "command", .dir = "/a\r", .command = "ls"},
       "approval prompt contains control or invisible characters"},
      {RemotePrompt{.kind = "command", .dir = "/a", .command = "l\u200Bs"},
       "approval prompt contains control or invisible characters"},
      {RemotePrompt{.kind = "command", .dir = " ", .command = "ls"}, "command approval prompt is incomplete"},
      {RemotePrompt{.kind = "command", .dir = "/a", .shell = std::string(33, 's'), .command = "ls"},
       "approval prompt exceeds length limit"},
      {RemotePrompt{.kind = "other"}, "unknown approval prompt kind"},
      {RemotePrompt{}, "unknown approval prompt kind"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateRemoteApprovalPrompt(c.p).message(), c.error) << c.p.kind << " " << c.p.dir;
  }
}

TEST(RemoteClientChecks, DialogTextsAndWebRequest) {
  // A blank host name gets the same fallback as the empty one passed below, so the text still
  // names a host.
  auto [title, message] = FormatRemoteApprovalDialog(" ", CommandPrompt());
  EXPECT_EQ(title, "允许在远程主机「远程主机」上运行命令？");
  EXPECT_EQ(message,
            "远程主机\u3000远程主机\n目录\u3000/srv/app\n\nmake\n\n命令将以远程主机的系统账户权限在该服务器上运行。"
            "「始终允许」会记住远程主机上的授权，以后运行命令不再询问；可在插件页随时撤销。");
  RemotePrompt full = CommandPrompt();
  full.project = "/srv/demo";
  full.shell = "bash";
  // The project shows as the last part of its path, /srv/demo as demo, and the shell has a line
  // only when it is set.
  EXPECT_TRUE(FormatRemoteApprovalDialog("box", full).second.starts_with(
      "远程主机\u3000box\n项目「demo」\n目录\u3000/srv/app\nShell\u3000bash\n\nmake"));
  RemotePrompt tool{.kind = "tool", .plugin = "p", .tool = "t", .arguments = "{}", .from_view = true};
  auto [ttitle, tmessage] = FormatRemoteApprovalDialog("box", tool);
  EXPECT_EQ(ttitle, "允许远程主机「box」上的插件页面使用工具？");
  EXPECT_EQ(tmessage,
            "远程主机\u3000box\n插件「p」\n工具\u3000t\n来源\u3000插件自己的页面\n\n{}\n\n插件将在远程主机上运行。"
            "「始终允许」会记住远程主机上对该插件的授权，以后不再询问；可在插件页随时撤销。");

  // With project_grant set the web window is given commands only; without it, files as well. A
  // tool prompt carries no permissions.
  full.project_grant = true;
  WebRequest w = RemoteApprovalUIRequest("", full);
  EXPECT_EQ(w.target, "remote");
  EXPECT_EQ(w.host_name, "远程主机");
  EXPECT_EQ(w.project_name, "demo");
  EXPECT_EQ(w.permissions, std::vector<std::string>{"commands"});
  full.project_grant = false;
  EXPECT_EQ(RemoteApprovalUIRequest("", full).permissions, (std::vector<std::string>{"commands", "files"}));
  EXPECT_TRUE(RemoteApprovalUIRequest("", tool).permissions.empty());
}

// A fake remote workbench on one end of a socket pair: the test writes its
// frames and reads the client's.
struct PairRemote {
  int test_fd = -1;
  RemoteChannelSession session;
  std::string buf;

  PairRemote() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    test_fd = fds[0];
    int client_fd = fds[1];
    session.open = [client_fd](const base::Context&) -> base::Result<ChannelReply> {
      auto conn = web::NewFdConn(client_fd, client_fd);
      if (!conn) return base::Fail(conn.error());
      return ChannelReply{101, "tolv-approval-v1", std::move(*conn)};
    };
  }
  ~PairRemote() {
    if (test_fd >= 0) ::close(test_fd);
  }
  void Write(const std::string& line) { ASSERT_EQ(::write(test_fd, line.data(), line.size()), static_cast<ssize_t>(line.size())); }
  // The next line; "" when the channel ends or nothing comes for 20 s.
  std::string ReadLine() {
    // Bytes after the first line feed stay in buf, so two answers that arrive in one read come out
    // in two calls.
    while (buf.find('\n') == std::string::npos) {
      pollfd p{test_fd, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) return "";
      char c[4096];
      ssize_t n = ::read(test_fd, c, sizeof c);
      if (n <= 0) return "";
      buf.append(c, static_cast<size_t>(n));
    }
    std::string line = buf.substr(0, buf.find('\n') + 1);
    buf.erase(0, line.size());
    return line;
  }
  // Closes only the sending direction: the client reads the end of the stream while its answers
  // can still be read here.
  void CloseWrite() { ::shutdown(test_fd, SHUT_WR); }
};

TEST(RemoteClient, PingRefusalsAndAnswers) {
  PairRemote remote;
  std::atomic<int> native_calls{0};
  NativePrompt native = [&](const base::Context&, const std::string&, const std::string&) {
    native_calls++;
    return Answer{Scope::Once, true};
  };
  // The future is declared after what the lambda refers to, and its destructor waits for the call,
  // so the thread never outlives them.
  auto served = std::async(std::launch::async, [&] {
    return ServeRemoteApprovalOnce(base::Context::Background(), remote.session, "box", native, nullptr);
  });
  remote.Write("{\"type\":\"ping\"}\n");
  EXPECT_EQ(remote.ReadLine(), "{\"type\":\"pong\"}\n");
  // The raw string keeps the backslash and the r, and JSON decoding makes them a carriage return.
  // The client refuses that itself, answering deny without calling the prompt.
  remote.Write(R"({"type":"ask","id":"q1","prompt":{"kind":"command","dir":"/a\r","command":"ls"},"timeout_sec":30})" "\n");
  EXPECT_EQ(remote.ReadLine(), "{\"type\":\"answer\",\"id\":\"q1\",\"scope\":\"deny\",\"answered\":true}\n");
  EXPECT_EQ(native_calls.load(), 0);
  remote.Write(R"({"type":"ask","id":"q2","prompt":{"kind":"command","dir":"/a","command":"ls"},"timeout_sec":30})" "\n");
  EXPECT_EQ(remote.ReadLine(), "{\"type\":\"answer\",\"id\":\"q2\",\"scope\":\"once\",\"answered\":true}\n");
  EXPECT_EQ(native_calls.load(), 1);
  remote.CloseWrite();
  EXPECT_FALSE(served.get());
}

TEST(RemoteClient, QuestionsOneAfterAnotherAndCancel) {
  PairRemote remote;
  std::promise<void> first_shown;
  std::atomic<bool> shown_once{false};
  WebPrompt web = [&](const base::Context& ctx, const WebRequest& r) {
    // Only the first question blocks here; the second would get Always at once, so a deny for it
    // below shows that the window never saw it.
    if (!shown_once.exchange(true)) {
      EXPECT_EQ(r.target, "remote");
      first_shown.set_value();
      ctx.wait();  // shown until withdrawn
      return Answer{Scope::Deny, true};
    }
    return Answer{Scope::Always, true};
  };
  auto served = std::async(std::launch::async, [&] {
    return ServeRemoteApprovalOnce(base::Context::Background(), remote.session, "box", nullptr, web);
  });
  remote.Write(R"({"type":"ask","id":"a","prompt":{"kind":"tool","plugin":"p","tool":"t"},"timeout_sec":60})" "\n");
  // Sending b only once a is on show makes sure that b is the one to wait.
  first_shown.get_future().wait();
  // The second waits its turn and its 1 s runs out behind the first.
  remote.Write(R"({"type":"ask","id":"b","prompt":{"kind":"tool","plugin":"p","tool":"t"},"timeout_sec":1})" "\n");
  std::this_thread::sleep_for(3s);  // well past the 1 s, however busy the machine
  remote.Write(R"({"type":"cancel","id":"a"})" "\n");
  // The withdrawn question carries the prompt's own result, hence answered; the expired one was
  // never shown, so answered is left out.
  EXPECT_EQ(remote.ReadLine(), "{\"type\":\"answer\",\"id\":\"a\",\"scope\":\"deny\",\"answered\":true}\n");
  EXPECT_EQ(remote.ReadLine(), "{\"type\":\"answer\",\"id\":\"b\",\"scope\":\"deny\"}\n");
  // A line that does not decode ends the channel with an error, unlike the closed stream in the
  // test above.
  remote.Write("not json\n");
  EXPECT_TRUE(served.get());
}

using HeldWindow = testing::HeldWindow;

std::string Ask(const std::string& id) {
  return R"({"type":"ask","id":")" + id + R"(","prompt":{"kind":"tool","plugin":"p","tool":"t"},"timeout_sec":100})" "\n";
}
std::string NotAsked(const std::string& id) { return R"({"type":"answer","id":")" + id + R"(","scope":"deny"})" "\n"; }
std::string Once(const std::string& id) {
  return R"({"type":"answer","id":")" + id + R"(","scope":"once","answered":true})" "\n";
}

// Questions that come faster than the user answers them: only a few wait
// for the dialog, each with a thread of its own; the rest are answered at
// once that nobody could be asked, so that the remote workbench asks
// elsewhere. Answered questions give their place back while the channel
// lives.
TEST(RemoteClient, QuestionsPastTheLimitAreAnsweredAtOnce) {
  constexpr int kWaiting = 16;  // the questions of one channel that may wait
  PairRemote remote;
  HeldWindow window;
  // Done before the first count, so that this thread is part of it and not taken for one of the
  // channel's.
  auto [warm, stop_warm] = base::WithTimeout(base::Context::Background(), 1h);  // the deadline thread runs
  stop_warm();
  const size_t before = platform::testing::ThreadCount();
  auto served = std::async(std::launch::async, [&] {
    return ServeRemoteApprovalOnce(base::Context::Background(), remote.session, "box", nullptr, window.Prompt());
  });
  const size_t idle = before + 1;  // the channel's read loop
  // Whether the process comes down to n threads within 10 s.
  auto threads_at_most = [](size_t n) {
    for (int i = 0; i < 1000; i++) {
      if (platform::testing::ThreadCount() <= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  remote.Write(Ask("warm"));
  ASSERT_EQ(remote.ReadLine(), Once("warm"));
  ASSERT_TRUE(threads_at_most(idle)) << platform::testing::ThreadCount() << " threads, " << idle << " expected";

  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string prefix = "r" + std::to_string(round) + "-";
    // Round 0 sends 48 questions, of which 32 are refused. Round 1 sends 17 and expects just r1-16
    // to be refused: had round 0 kept even one place, r1-15 would be refused too and its line
    // would be read first.
    const int asks = round == 0 ? 3 * kWaiting : kWaiting + 1;
    // The window holds its answers from before the burst, so no place frees up while the questions
    // arrive.
    window.Set(false);
    std::string burst;
    for (int i = 0; i < asks; i++) burst += Ask(prefix + std::to_string(i));
    remote.Write(burst);
    // Past the first kWaiting, each is answered at once, in order.
    bool in_order = true;
    for (int i = kWaiting; i < asks && in_order; i++) {
      const std::string line = remote.ReadLine();
      in_order = line == NotAsked(prefix + std::to_string(i));
      EXPECT_TRUE(in_order) << i << ": " << line;
    }
    EXPECT_LE(platform::testing::ThreadCount(), idle + kWaiting);

    // The user answers the ones that waited.
    window.Set(true);
    // A set, because the waiting questions may be answered in any order.
    std::set<std::string> answered;
    for (int i = 0; i < kWaiting && in_order; i++) answered.insert(remote.ReadLine());
    std::set<std::string> want;
    for (int i = 0; i < kWaiting; i++) want.insert(Once(prefix + std::to_string(i)));
    if (in_order) EXPECT_EQ(answered, want);
    if (!in_order) break;
    // Their threads end while the channel stays open.
    EXPECT_TRUE(threads_at_most(idle)) << platform::testing::ThreadCount() << " threads, " << idle << " expected";
  }
  window.Set(true);
  remote.CloseWrite();
  EXPECT_FALSE(served.get());
}

TEST(RemoteClient, RefusedChannelsAndTheRetrySchedule) {
  RemoteChannelSession session;
  session.open = [](const base::Context&) -> base::Result<ChannelReply> { return ChannelReply{404, "", nullptr}; };
  std::vector<std::chrono::nanoseconds> pauses;
  std::vector<std::string> logs;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  RunRemoteApprovalClientWithUI(
      ctx, session, "box", [](auto&&...) { return Answer{}; }, nullptr,
      [&](const base::Context&, std::chrono::nanoseconds p) {
        // The wait is recorded, not slept, so the test takes no real time.
        pauses.push_back(p);
        // The sixth pause ends the run. Doubling reaches 8 s at the fifth, 0.5 times 2 four times
        // over, and the sixth shows that it stays there instead of going to 16.
        if (pauses.size() == 6) cancel();
        return pauses.size() < 6;
      },
      [&](const std::string& line) { logs.push_back(line); });
  EXPECT_EQ(pauses, (std::vector<std::chrono::nanoseconds>{500ms, 1s, 2s, 4s, 8s, 8s}));
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0], "remote approval channel ended: status 404");

  RemoteChannelSession wrong;
  wrong.open = [](const base::Context&) -> base::Result<ChannelReply> { return ChannelReply{200, "", nullptr}; };
  EXPECT_EQ(ServeRemoteApprovalOnce(base::Context::Background(), wrong, "", nullptr, nullptr).message(),
            "unexpected upgrade response 200");
}

TEST(RemoteClient, AgainstTheRemoteEnd) {
  auto hub = std::make_shared<RemoteApprovalHub>();
  web::ServerOptions o;
  o.handler = RemoteApprovalChannelHandler(hub, [](const web::Request&) { return true; }, base::Context::Background());
  auto server = web::Server::Listen("127.0.0.1:0", std::move(o));
  ASSERT_TRUE(server);
  ASSERT_FALSE((*server)->Start());
  int port = (*server)->port();
  RemoteChannelSession session;
  session.open = [port](const base::Context& ctx) -> base::Result<ChannelReply> {
    web::TCPDialer dialer;
    auto conn = dialer.Dial(ctx, "tcp", "127.0.0.1:" + std::to_string(port));
    if (!conn) return base::Fail(conn.error());
    (void)(*conn)->Write("POST /api/host-tools/approvals/channel HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
                         "Upgrade: tolv-approval-v1\r\nContent-Length: 0\r\n\r\n");
    std::string head;
    char c;
    // Read byte by byte: the hub may send a question right behind the reply, and a larger read
    // would take part of it away from the channel.
    while (!head.ends_with("\r\n\r\n")) {
      auto n = (*conn)->Read(&c, 1);
      if (!n || *n == 0) return base::Fail("no reply");
      head += c;
    }
    // In "HTTP/1.1 101" the first nine characters are the version and a space, so the next three
    // are the status, 101.
    return ChannelReply{std::stoi(head.substr(9, 3)), "tolv-approval-v1", std::move(*conn)};
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread client([&, ctx = ctx] {
    RunRemoteApprovalClientWithUI(ctx, session, "box", nullptr,
                                  [](const base::Context&, const WebRequest&) { return Answer{Scope::Always, true}; });
  });
  Answer a;
  // Until the client has connected, the hub answers at once with answered false, so the question
  // is asked again every 50 ms, for about 5 s of sleep at most.
  for (int i = 0; i < 100 && !a.answered; i++) {
    a = hub->Ask(base::Context::Background(), CommandPrompt());
    if (!a.answered) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(a.answered);
  EXPECT_EQ(a.scope, Scope::Always);
  // Canceled before the hub closes, so that the client takes the lost channel as the end and does
  // not open another.
  cancel();
  hub->Close();
  client.join();
}

}  // namespace
}  // namespace tolv::tools::approvals
