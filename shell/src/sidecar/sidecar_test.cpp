#include "shell/src/sidecar/sidecar.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/sync.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/test_server.h"
#include "shell/src/sidecar/test_support.h"
#include "shell/src/sidecar/tunnel_files.h"
#include "tests/support/paths.h"

namespace tolv::shell {
namespace {

using testing::ClosedLoopbackPort;
using testing::Eventually;
using testing::FakeClientTest;
using testing::ProcessGone;
using testing::Slurp;
using Ok = std::expected<void, std::string>;

// Breaks a lock the way an abnormal end of its holder does.
void BreakLock(PoisonableMutex& mu) {
  try {
    auto guard = mu.Lock();
    throw std::runtime_error("abnormal end");
  } catch (const std::runtime_error&) {
  }
}

// ---- ready line --------------------------------------------------------------

TEST(ReadyLine, Checks) {
  const std::string k127 = "出于安全限制，本地工作台仅允许绑定 127.0.0.1 回环地址。";
  const std::string kPort = "tolv-client 未返回有效的本地监听端口。";
  const std::string kURL = "tolv-client 未返回本地工作台 URL。";
  const std::string kId = "tolv-client 未返回有效的 connection_id。";
  struct Case {
    std::string line;
    std::optional<ReadyResult> want;  // nullopt: the line is skipped
  };
  auto ok = [](std::string url, std::string id, uint32_t pid, uint16_t port) {
    return std::optional<ReadyResult>(ServeReady{std::move(url), std::move(id), pid, port});
  };
  auto err = [](std::string text) {
    return std::optional<ReadyResult>(std::unexpected(std::move(text)));
  };
  const Case cases[] = {
      // A url without a path gets "/", and its port serves when "port" is missing.
      {R"({"status":"ready","url":"http://127.0.0.1:5000","connection_id":" c1 "})",
       ok("http://127.0.0.1:5000/", "c1", 4242, 5000)},
      {R"({"status":"ready","url":" http://127.0.0.1:5000/?launch=ab#t ","port":6000,"pid":77,"connection_id":"c"})",
       ok("http://127.0.0.1:5000/?launch=ab#t", "c", 77, 6000)},
      // A port out of range falls back to the url's; a pid out of range to the child's.
      {R"({"status":"ready","url":"http://127.0.0.1:5000/","port":70000,"pid":4294967296,"connection_id":"c"})",
       ok("http://127.0.0.1:5000/", "c", 4242, 5000)},
      {R"({"status":"ready","url":"http://127.1:5000/","connection_id":"c"})",
       ok("http://127.0.0.1:5000/", "c", 4242, 5000)},
      {R"({"status":"ready","url":"http://127.0.0.1/","connection_id":"c"})", err(kPort)},
      {R"({"status":"ready","url":"http://127.0.0.1:80/","connection_id":"c"})", err(kPort)},
      {R"({"status":"ready","url":"http://127.0.0.1:5000/","port":0,"connection_id":"c"})",
       err(kPort)},
      {R"({"status":"ready","url":"https://127.0.0.1:5000/","connection_id":"c"})", err(k127)},
      {R"({"status":"ready","url":"http://localhost:5000/","connection_id":"c"})", err(k127)},
      {R"({"status":"ready","url":"http://10.0.0.1:5000/","connection_id":"c"})", err(k127)},
      // The address is checked before the connection id.
      {R"({"status":"ready","url":"http://[::1]:5000/"})", err(k127)},
      {R"({"status":"ready","url":"  ","connection_id":"c"})", err(kURL)},
      {R"({"status":"ready","url":5,"connection_id":"c"})", err(kURL)},
      {R"({"status":"ready","connection_id":"c"})", err(kURL)},
      {R"({"status":"ready","url":"127.0.0.1:5000","connection_id":"c"})",
       err("tolv-client 返回了无效的 URL。")},
      {R"({"status":"ready","url":"http://127.0.0.1:5000/","connection_id":"  "})", err(kId)},
      {R"({"status":"ready","url":"http://127.0.0.1:5000/","connection_id":7})", err(kId)},
      {R"({"status":"error","message":""})", err("")},
      {R"({"status":"error","message":" 端口被占用 "})", err(" 端口被占用 ")},
      {R"({"status":"error","message":3})", err("tolv-client 启动失败。")},
      {R"({"status":"error"})", err("tolv-client 启动失败。")},
      {"", std::nullopt},
      {"starting up", std::nullopt},
      {"[1,2]", std::nullopt},
      {R"({"phase":"connect"})", std::nullopt},
      {R"({"status":"ok"})", std::nullopt},
      {R"({"status":"going"})", std::nullopt},
      {R"({"status":5})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckReadyLine(c.line, 4242), c.want) << c.line;
  }
}

// Writes data into a pipe on a thread and tells whether every byte went in.
struct PipeWriter {
  int fds[2];
  std::atomic<bool> all_written{false};
  std::thread thread;

  explicit PipeWriter(std::string data) {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    thread = std::thread([this, data = std::move(data)] {
      size_t off = 0;
      while (off < data.size()) {
        ssize_t n = ::write(fds[1], data.data() + off, data.size() - off);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
      all_written = true;
      ::close(fds[1]);
    });
  }
  ~PipeWriter() {
    thread.join();
    ::close(fds[0]);
  }
};

TEST(ReadyLine, FirstDecidingLineWinsAndThePipeIsDrainedAfterIt) {
  // Lines before the ready line are skipped; after it the child writes far
  // more than a pipe holds, which must neither block it nor fail.
  std::string data = "log line\n{\"status\":\"wait\"}\r\n";
  data += R"({"status":"ready","url":"http://127.0.0.1:7000","connection_id":"c"})"
          "\n";
  data += R"({"status":"error","message":"later"})"
          "\n";
  data += std::string(4 << 20, 'z');
  PipeWriter w(data);
  std::vector<ReadyResult> got;
  ReadReadyLine(w.fds[0], -1, 9, [&](ReadyResult r) { got.push_back(std::move(r)); });
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].has_value()) << got[0].error();
  EXPECT_EQ(got[0]->url, "http://127.0.0.1:7000/");
  w.thread.join();
  w.thread = std::thread([] {});
  EXPECT_TRUE(w.all_written.load());
}

TEST(ReadyLine, EndOfOutputOrBadBytesEndTheWait) {
  const std::string kExited = "tolv-client 未返回就绪状态即已退出。";
  const std::string ready =
      R"({"status":"ready","url":"http://127.0.0.1:7000","connection_id":"c"})";
  for (const std::string& data :
       {std::string(""), std::string("just text\n"), "bad \xff bytes\n" + ready + "\n"}) {
    PipeWriter w(data);
    std::vector<ReadyResult> got;
    ReadReadyLine(w.fds[0], -1, 9, [&](ReadyResult r) { got.push_back(std::move(r)); });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], ReadyResult(std::unexpected(kExited)));
  }
  // A last line without a line feed still counts.
  PipeWriter w(ready);
  std::vector<ReadyResult> got;
  ReadReadyLine(w.fds[0], -1, 9, [&](ReadyResult r) { got.push_back(std::move(r)); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].has_value());
}

// ---- standard error ----------------------------------------------------------

TEST(Stderr, KeepsTrimmedRecentLinesAndDrainsAfterBadBytes) {
  {
    PipeWriter w("  first  \nsecond\r\n\n");
    StderrBuffer buf;
    CollectStderr(w.fds[0], -1, buf);
    EXPECT_EQ(buf.Text(), "first\nsecond\n");
  }
  {
    // Once more than 2048 bytes are held the buffer starts again.
    std::string data;
    for (int i = 0; i < 30; ++i) data += std::to_string(i) + std::string(98, '.') + "\n";
    PipeWriter w(data);
    StderrBuffer buf;
    CollectStderr(w.fds[0], -1, buf);
    std::string text = buf.Text();
    EXPECT_LE(text.size(), 2048u + 1 + 100);
    EXPECT_EQ(text.substr(0, 2), "21") << text;
    EXPECT_EQ(text.substr(text.size() - 100, 2), "29");
  }
  {
    // A line that is not UTF-8 ends the collection, not the reading.
    PipeWriter w("kept\n\xc3\x28 broken\nafter\n" + std::string(1 << 20, 'q'));
    StderrBuffer buf;
    CollectStderr(w.fds[0], -1, buf);
    EXPECT_EQ(buf.Text(), "kept");
    w.thread.join();
    w.thread = std::thread([] {});
    EXPECT_TRUE(w.all_written.load());
  }
  {
    StderrBuffer buf;
    buf.AddLine("x");
    BreakLock(buf.mutex());
    buf.AddLine("y");
    EXPECT_EQ(buf.Text(), "");
  }
}

// ---- locating the executable -------------------------------------------------

class Locate : public platform::testing::TempDirTest {};

TEST_F(Locate, SearchOrderLinksAndFolders) {
  namespace fs = std::filesystem;
  auto touch = [](const std::string& p) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << "x";
  };
  const std::string r = Path("r"), e = Path("e"), dev = Path("dev");
  ClientSearch s{r, e, dev};
  EXPECT_EQ(LocateTolvClient(s), std::nullopt);

  touch(dev + "/tolv-client");
  EXPECT_EQ(LocateTolvClient(s), dev + "/tolv-client");
  touch(e + "/resources/tolv-client");
  EXPECT_EQ(LocateTolvClient(s), e + "/resources/tolv-client");
  touch(e + "/tolv-client");
  EXPECT_EQ(LocateTolvClient(s), e + "/tolv-client");
  touch(r + "/tolv-client");
  EXPECT_EQ(LocateTolvClient(s), r + "/tolv-client");
  // A folder of that name is no candidate; a link is passed over.
  fs::create_directories(r + "/resources/tolv-client");
  EXPECT_EQ(LocateTolvClient(s), r + "/tolv-client");
  fs::remove(r + "/resources/tolv-client");
  fs::create_symlink(r + "/tolv-client", r + "/resources/tolv-client");
  EXPECT_EQ(LocateTolvClient(s), r + "/tolv-client");
  fs::remove(r + "/resources/tolv-client");
  touch(r + "/resources/tolv-client");
  EXPECT_EQ(LocateTolvClient(s), r + "/resources/tolv-client");
  // Without R the search starts at E.
  EXPECT_EQ(LocateTolvClient(ClientSearch{std::nullopt, e, dev}), e + "/tolv-client");
  // A dangling link everywhere finds nothing.
  EXPECT_EQ(LocateTolvClient(ClientSearch{std::nullopt, std::nullopt, Path("none")}), std::nullopt);
}

// ---- status ------------------------------------------------------------------

class Status : public FakeClientTest {};

TEST_F(Status, BytesOfTheStatesWithoutAChild) {
  SidecarState m(Path("root"));
  const ClientSearch found = SearchIn(bin_);
  const ClientSearch missing = SearchIn(Path("nowhere"));
  const std::string path = Executable();
  EXPECT_EQ(SerializeSidecarStatus(GetSidecarStatus(m, found)).dump(),
            R"({"status":"stopped","binaryFound":true,"binaryPath":")" + path +
                R"(","url":null,"port":null,"pid":null,"connectionId":null,"error":null})");
  EXPECT_EQ(
      SerializeSidecarStatus(GetSidecarStatus(m, missing)).dump(),
      R"({"status":"binary_missing","binaryFound":false,"binaryPath":null,"url":null,"port":null,"pid":null,"connectionId":null,"error":null})");

  (*m.LockState())->last_error = "失败了";
  EXPECT_EQ(SerializeSidecarStatus(GetSidecarStatus(m, found)).dump(),
            R"({"status":"error","binaryFound":true,"binaryPath":")" + path +
                R"(","url":null,"port":null,"pid":null,"connectionId":null,"error":"失败了"})");
  // No executable wins over the error, which is still shown.
  EXPECT_EQ(
      SerializeSidecarStatus(GetSidecarStatus(m, missing)).dump(),
      R"({"status":"binary_missing","binaryFound":false,"binaryPath":null,"url":null,"port":null,"pid":null,"connectionId":null,"error":"失败了"})");
  // A stop keeps the error.
  StopTolvClient(m);
  EXPECT_EQ(GetSidecarStatus(m, found).status, "error");

  BreakLock(m.shared()->mu);
  EXPECT_EQ(
      SerializeSidecarStatus(GetSidecarStatus(m, found)).dump(),
      R"({"status":"error","binaryFound":true,"binaryPath":")" + path +
          R"(","url":null,"port":null,"pid":null,"connectionId":null,"error":"QuillBox进程状态锁异常。"})");
  // A start that cannot be recorded ends its child.
  Script(
      "@serve pidfile " + Path("pid") +
      "\n@serve out {\"status\":\"ready\",\"url\":\"http://127.0.0.1:9/\",\"connection_id\":\"c\"}"
      "\n@serve sleep 30000\n");
  EXPECT_EQ(StartServe(m, path, Path("t.json"), Path("c.json")),
            std::unexpected(std::string(kSidecarLockBrokenText)));
  EXPECT_TRUE(Eventually([&] { return ProcessGone(PidIn(Path("pid"))); }));
}

// ---- start, watch and stop ---------------------------------------------------

class Serve : public FakeClientTest {
 protected:
  void SetUp() override {
    FakeClientTest::SetUp();
    m_ = std::make_unique<SidecarState>(Path("root"));
    m_->SetOnChange([this] { events_++; });
  }
  void TearDown() override {
    m_.reset();
    FakeClientTest::TearDown();
  }
  std::string ReadyLine(int port = 7000) {
    return R"({"status":"ready","url":"http://127.0.0.1:)" + std::to_string(port) +
           R"(/","connection_id":"conn-1"})";
  }
  std::expected<void, std::string> Start(
      std::chrono::milliseconds ready = std::chrono::seconds(25)) {
    return StartServe(*m_, Executable(), Path("managed-tunnel.json"), Path("config.json"),
                      StartServeOptions{ready});
  }
  std::string StatusOf() { return GetSidecarStatus(*m_, SearchIn(bin_)).status; }

  std::unique_ptr<SidecarState> m_;
  std::atomic<int> events_{0};
};

TEST_F(Serve, FailedStartsGiveTheirTextsAndLeaveNoProcess) {
  const std::string exited = "tolv-client 未返回就绪状态即已退出。";
  struct Case {
    std::string script;
    std::string want;
  };
  const Case cases[] = {
      {"err first problem\nerr   second problem  \nexit 1\n",
       exited + "（first problem\nsecond problem）"},
      {"exit 3\n", exited},
      {"err noise\nout {\"status\":\"error\",\"message\":\"无法连接\"}\nsleep 30000\n",
       "无法连接（noise）"},
      {"out {\"status\":\"ready\",\"url\":\"https://127.0.0.1:7000/\",\"connection_id\":\"c\"}\n"
       "sleep 30000\n",
       "出于安全限制，本地工作台仅允许绑定 127.0.0.1 回环地址。"},
      // The reader's result is final even though the child lives on, with a
      // grandchild holding its pipes.
      {"grandchild " + Path("grandchild") + "\nout {\"status\":\"ready\"}\nsleep 30000\n",
       "tolv-client 未返回本地工作台 URL。"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(Path("grandchild"));
    Script("pidfile " + Path("pid") + "\n" + c.script);
    auto r = Start();
    ASSERT_FALSE(r.has_value()) << c.script;
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(SerializeSidecarStatus(GetSidecarStatus(*m_, SearchIn(bin_)))["error"], c.want);
    EXPECT_EQ(StatusOf(), "error");
    EXPECT_TRUE(Eventually([&] { return ProcessGone(PidIn(Path("pid"))); })) << c.script;
    if (std::filesystem::exists(Path("grandchild"))) {
      EXPECT_TRUE(Eventually([&] { return ProcessGone(PidIn(Path("grandchild"))); }));
    }
  }
  EXPECT_EQ(events_.load(), 0);

  // The command line and environment of the attempt.
  auto log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["args"],
            nlohmann::json({"serve", "--json", "--managed-config", Path("managed-tunnel.json")}));
  EXPECT_EQ(log.back()["tolv_config"], Path("config.json"));

  // No ready line in time.
  Script("pidfile " + Path("pid") + "\nsleep 30000\n");
  EXPECT_EQ(Start(std::chrono::milliseconds(300)),
            std::unexpected(std::string("等待QuillBox本地隧道就绪超时。")));
  EXPECT_TRUE(Eventually([&] { return ProcessGone(PidIn(Path("pid"))); }));

  // No executable; a program that cannot be started.
  EXPECT_EQ(StartServe(*m_, std::nullopt, "", ""),
            std::unexpected(std::string(kClientMissingText)));
  EXPECT_EQ((*m_->LockState())->last_error, std::string(kClientMissingText));
  auto r = StartServe(*m_, Path("no-such-program"), "", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("无法启动 tolv-client 守护进程：")) << r.error();
}

TEST_F(Serve, RecordedStartThenAnExitByItselfClearsIt) {
  Script("@serve pidfile " + Path("pid") + "\n@serve out " + ReadyLine() +
         "\n@serve sleep 1500\n@serve exit 0\n");
  ASSERT_EQ(Start(), Ok());
  EXPECT_EQ(events_.load(), 1);
  auto status = SerializeSidecarStatus(GetSidecarStatus(*m_, SearchIn(bin_)));
  EXPECT_EQ(status["status"], "ready");
  EXPECT_EQ(status["url"], "http://127.0.0.1:7000/");
  EXPECT_EQ(status["port"], 7000);
  EXPECT_EQ(status["pid"], PidIn(Path("pid")));
  EXPECT_EQ(status["connectionId"], "conn-1");
  EXPECT_EQ(status["error"], nullptr);

  EXPECT_TRUE(Eventually([&] { return StatusOf() == "stopped"; }));
  EXPECT_TRUE(Eventually([&] { return events_.load() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(events_.load(), 2);
}

TEST_F(Serve, WatcherOfAnOlderRecordLeavesTheNewerAlone) {
  // A second start replaces the first record, which ends the first child.
  // Its watcher then sees that exit but must not clear the record of the
  // second child.
  Script("@serve pidfile " + Path("pid1") + "\n@serve out " + ReadyLine(7001) +
         "\n@serve sleep 30000\n");
  ASSERT_TRUE(Start().has_value());
  Script("@serve pidfile " + Path("pid2") + "\n@serve out " + ReadyLine(7002) +
         "\n@serve sleep 30000\n");
  ASSERT_TRUE(Start().has_value());
  EXPECT_TRUE(Eventually([&] { return ProcessGone(PidIn(Path("pid1"))); }));
  // Longer than a watcher takes to notice an exit.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  auto status = GetSidecarStatus(*m_, SearchIn(bin_));
  EXPECT_EQ(status.status, "ready");
  EXPECT_EQ(status.port, 7002);
  EXPECT_EQ(events_.load(), 2);

  // A stop in between keeps a dying child's watcher quiet too.
  const int pid2 = PidIn(Path("pid2"));
  StopTolvClient(*m_);
  EXPECT_EQ(events_.load(), 3);
  EXPECT_TRUE(ProcessGone(pid2));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(events_.load(), 3);
  EXPECT_EQ(StatusOf(), "stopped");
}

TEST_F(Serve, StopEndsAChildThatIgnoresItTogetherWithItsGrandchild) {
  Script("@serve ignore-term\n@serve pidfile " + Path("pid") + "\n@serve grandchild " +
         Path("grandchild") + "\n@serve out " + ReadyLine() + "\n@serve sleep 60000\n");
  ASSERT_TRUE(Start().has_value());
  const int pid = PidIn(Path("pid"));
  const int grandchild = PidIn(Path("grandchild"));
  ASSERT_GT(grandchild, 0);
  StopTolvClient(*m_);
  EXPECT_TRUE(Eventually([&] { return ProcessGone(pid) && ProcessGone(grandchild); },
                         std::chrono::seconds(2)));
  EXPECT_EQ(StatusOf(), "stopped");
  EXPECT_EQ(events_.load(), 2);
  // The stop asked the client first, with the record's configuration.
  auto log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["args"], nlohmann::json({"prepare-update", "--json", "--stop"}));
  EXPECT_EQ(log[1]["tolv_config"], Path("config.json"));
  EXPECT_EQ(log[1]["program"], Executable());

  // Stopping with nothing running raises the generation, starts nothing
  // and tells nobody.
  const uint64_t before = (*m_->LockState())->generation;
  StopTolvClient(*m_);
  EXPECT_EQ((*m_->LockState())->generation, before + 1);
  EXPECT_EQ(Log().size(), 2u);
  EXPECT_EQ(events_.load(), 2);
}

// A child that started a process of its own and then exits leaves that
// process behind in its group. However the record or the attempt ends, the
// group goes with it.
TEST_F(Serve, NoProcessOfTheGroupOutlivesAChildThatExitedFirst) {
  enum class End { ByItself, DuringTheStop, FailedStart };
  struct Case {
    End end;
    std::string script;
  };
  const std::string pid = Path("pid"), left = Path("left");
  const Case cases[] = {
      // The exit watcher clears the record.
      {End::ByItself, "@serve pidfile " + pid + "\n@serve grandchild " + left + "\n@serve out " +
                          ReadyLine() + "\n@serve exit 0\n"},
      // The stop command ends the child while the stop waits for it.
      {End::DuringTheStop, "@serve pidfile " + pid + "\n@serve grandchild " + left +
                               "\n@serve out " + ReadyLine() +
                               "\n@serve sleep 60000\n@prepare-update kill " + pid + "\n"},
      // What the child left says why the start failed, once the child has
      // exited and been reaped.
      {End::FailedStart, "@serve pidfile " + pid + "\n@serve orphan " + left +
                             R"( {"status":"error","message":"后台已退出"})"
                             "\n@serve exit 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.end));
    std::filesystem::remove(pid);
    std::filesystem::remove(left);
    Script(c.script);
    auto started = Start();
    if (c.end == End::FailedStart) {
      EXPECT_EQ(started, std::unexpected(std::string("后台已退出")));
    } else {
      ASSERT_EQ(started, Ok());
      if (c.end == End::DuringTheStop) {
        StopTolvClient(*m_);
      } else {
        EXPECT_TRUE(Eventually([&] { return StatusOf() == "stopped"; }));
      }
    }
    const int leader = PidIn(pid);
    const int grandchild = PidIn(left);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(ProcessGone(leader));
    const bool gone = Eventually([&] { return ProcessGone(grandchild); });
    EXPECT_TRUE(gone);
    if (!gone) ::kill(grandchild, SIGKILL);
    EXPECT_EQ(StatusOf(), c.end == End::FailedStart ? "error" : "stopped");
  }
}

TEST_F(Serve, AChildThatWritesOnAfterItsReadyLineKeepsRunning) {
  // Both pipes keep flowing after the ready line; the fake exits with 141
  // the moment a write fails, and would block for good on a full pipe.
  Script("@serve pidfile " + Path("pid") + "\n@serve out " + ReadyLine() + "\n@serve flood " +
         Path("written") + "\n");
  ASSERT_TRUE(Start().has_value());
  auto written = [&] { return std::stoll("0" + Slurp(Path("written"))); };
  const auto first = written();
  EXPECT_TRUE(Eventually([&] { return written() > first + (4 << 20); })) << written();
  EXPECT_FALSE(ProcessGone(PidIn(Path("pid"))));
  EXPECT_EQ(StatusOf(), "ready");
  EXPECT_EQ(events_.load(), 1);
}

// The real client as the serve child, with files written from the shell's
// own builders and a host that refuses connections (the ready line comes
// while the client still tries to connect).
TEST_F(Serve, RealClientReachesReadyOnTheWrittenTunnelFile) {
  ManagedSession session;
  session.workspace_id = "ws-1";
  session.workspace_slug = "slug";
  session.ssh_host = "127.0.0.1";
  session.ssh_port = ClosedLoopbackPort();
  session.ssh_user = "tolv";
  session.ssh_tolv_port = 2222;
  session.ssh_host_key_fingerprint = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";
  session.ssh_private_key_pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  session.ssh_certificate = "ssh-ed25519-cert-v01@openssh.com AAAA";
  CloudMeta meta{true, "华东", 30, "2027-01-01T00:00:00Z", 1.5, 100};
  auto tunnel =
      BuildManagedTunnelConfig(session, Path("id_ed25519"), Path("id_ed25519-cert.pub"), meta);
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error();
  std::ofstream(Path("managed-tunnel.json")) << *RenderTunnelConfig(*tunnel);
  std::ofstream(Path("config.json")) << *RenderClientConfig(BuildClientConfig(session));

  auto started = StartServe(*m_, std::string(TOLV_CLIENT_PATH), Path("managed-tunnel.json"),
                            Path("config.json"));
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(events_.load(), 1);
  auto status = GetSidecarStatus(*m_, SearchIn(bin_));
  ASSERT_EQ(status.status, "ready");
  EXPECT_TRUE(status.url->starts_with("http://127.0.0.1:" + std::to_string(*status.port) + "/"));
  EXPECT_FALSE(status.connection_id->empty());
  EXPECT_EQ(status.binary_path, TOLV_CLIENT_PATH);
  const int pid = static_cast<int>(*status.pid);

  StopTolvClient(*m_);
  EXPECT_TRUE(Eventually([&] { return ProcessGone(pid); }, std::chrono::seconds(2)));
  EXPECT_EQ(StatusOf(), "stopped");
  EXPECT_EQ(events_.load(), 2);
}

// ---- quota post --------------------------------------------------------------

// A running client as the quota post meets it: a service whose writes need
// its own Origin and its session cookie, which a launch ticket bought with
// the controller token of control.json buys.
class QuotaPost : public platform::testing::TempDirTest {
 protected:
  static constexpr const char* kToken = "controller-token-0123";
  static constexpr const char* kTicket = "ticket-4567";
  static constexpr const char* kSession = "session-89ab";

  void SetUp() override {
    TempDirTest::SetUp();
    server_ = std::make_unique<web::testing::TestServer>(
        [this](web::ResponseWriter& w, web::Request& r) { Serve(w, r); });
    origin_ = "http://127.0.0.1:" + std::to_string(server_->port());
    WriteControl(server_->port(), kToken);
  }
  void TearDown() override {
    release_.notify();
    server_.reset();
    TempDirTest::TearDown();
  }

  // The record as the service writes it: a private file.
  void WriteControl(int port, const std::string& token, const std::string& name = "control.json",
                    size_t padding = 0) {
    std::string text = nlohmann::ordered_json{{"port", port}, {"token", token}, {"pid", 1}}.dump();
    text.append(padding, ' ');
    ASSERT_FALSE(platform::WritePrivateFile(Path(name), text));
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  uint16_t port() const { return static_cast<uint16_t>(server_->port()); }

  void Serve(web::ResponseWriter& w, web::Request& r) {
    const std::string body = *web::ReadAll(r.body);
    std::unique_lock lock(mu_);
    seen_.push_back(r.method + " " + r.target);
    if (silent_) {
      lock.unlock();
      release_.wait_for(std::chrono::seconds(10));
      w.WriteHeader(204);
      return;
    }
    if (r.header.Get("Origin") != origin_) {
      w.WriteHeader(403);
      return;
    }
    auto j = nlohmann::ordered_json::parse(body, nullptr, false);
    if (r.target == "/api/launch") {
      if (!j.is_object() || j.value("token", "") != kToken) {
        w.WriteHeader(401);
        return;
      }
      nlohmann::ordered_json entry{{"url", origin_ + "/?launch=ab12#" + kTicket}, {"pad", ""}};
      std::string text = entry.dump();
      // A reply of exactly launch_size_ bytes, when set.
      if (launch_size_ > text.size()) {
        entry["pad"] = std::string(launch_size_ - text.size(), 'p');
        text = entry.dump();
      }
      (void)w.Write(text);
      return;
    }
    if (r.target == "/api/session") {
      if (!j.is_object() || j.value("token", "") != kTicket) {
        w.WriteHeader(401);
        return;
      }
      w.header().Set("Set-Cookie", "tolv_session_" + std::to_string(server_->port()) + "=" +
                                       kSession + "; Path=/; HttpOnly");
      w.WriteHeader(200);
      return;
    }
    if (r.header.Get("Cookie") !=
        "tolv_session_" + std::to_string(server_->port()) + "=" + kSession) {
      w.WriteHeader(401);
      return;
    }
    meta_body_ = body;
    meta_type_ = r.header.Get("Content-Type");
    w.WriteHeader(reply_);
  }

  std::unique_ptr<web::testing::TestServer> server_;
  std::string origin_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::string meta_body_, meta_type_;
  int reply_ = 204;
  size_t launch_size_ = 0;
  bool silent_ = false;
  base::Signal release_;
  web::Client client_;
};

TEST_F(QuotaPost, OpensTheServicesSessionThenPostsTheBody) {
  CloudMeta meta{true, "华南", 7, "2027-02-03", 0.25, std::numeric_limits<double>::infinity()};
  EXPECT_EQ(PostManagedMeta(client_, meta, port(), dir_), Ok());
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(seen_, (std::vector<std::string>{"POST /api/launch", "POST /api/session",
                                               "POST /api/client/managed-meta"}));
    EXPECT_EQ(meta_type_, "application/json");
    EXPECT_EQ(
        meta_body_,
        R"({"managed_cloud":true,"isp_region":"华南","validity_days":7,"expires_at":"2027-02-03","traffic_used_gib":0.25,"traffic_limit_gib":null})");
    reply_ = 409;
  }
  EXPECT_EQ(PostManagedMeta(client_, meta, port(), dir_),
            std::unexpected(std::string("同步QuillBox配额返回 HTTP 409。")));
}

TEST_F(QuotaPost, RefusalsAndMissingProofSendNoMeta) {
  const std::string failed = "同步QuillBox配额到工作台失败。";
  // A wrong token is the service's refusal; a record of another port or
  // none at all sends nothing.
  WriteControl(server_->port(), "stale-token");
  EXPECT_EQ(PostManagedMeta(client_, CloudMeta{}, port(), dir_),
            std::unexpected(std::string("同步QuillBox配额返回 HTTP 401。")));
  WriteControl(server_->port() + 1, kToken);
  EXPECT_EQ(PostManagedMeta(client_, CloudMeta{}, port(), dir_), std::unexpected(failed));
  EXPECT_EQ(PostManagedMeta(client_, CloudMeta{}, port(), Path("elsewhere")),
            std::unexpected(failed));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(seen_, std::vector<std::string>{"POST /api/launch"});
  }
  const auto closed = static_cast<uint16_t>(ClosedLoopbackPort());
  WriteControl(closed, kToken);
  EXPECT_EQ(PostManagedMeta(client_, CloudMeta{}, closed, dir_), std::unexpected(failed));
}

TEST_F(QuotaPost, ReadsOnlyAPrivateControlRecordAndABoundedLaunchReply) {
  const std::string failed = "同步QuillBox配额到工作台失败。";
  const std::string control = Path("control.json");
  // Records that the service's own launchers refuse: the post sends nothing.
  struct Case {
    std::string what;
    std::function<void()> make;
  };
  const Case refused[] = {
      {"a link to a private record",
       [&] {
         WriteControl(server_->port(), kToken, "elsewhere.json");
         std::filesystem::remove(control);
         std::filesystem::create_symlink(Path("elsewhere.json"), control);
       }},
      {"readable by others",
       [&] {
         WriteControl(server_->port(), kToken);
         ASSERT_EQ(::chmod(control.c_str(), 0644), 0);
       }},
      {"longer than 1 MiB", [&] { WriteControl(server_->port(), kToken, "control.json", 1 << 20); }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    c.make();
    EXPECT_EQ(PostManagedMeta(client_, CloudMeta{}, port(), dir_), std::unexpected(failed));
    EXPECT_TRUE(Seen().empty());
  }

  // A launch reply of 256 KiB is read; one byte more is not, and ends the
  // post before the session is asked for.
  WriteControl(server_->port(), kToken);
  {
    std::lock_guard lock(mu_);
    launch_size_ = 262'144;
  }
  EXPECT_EQ(PostManagedMeta(client_, CloudMeta{}, port(), dir_), Ok());
  {
    std::lock_guard lock(mu_);
    seen_.clear();
    launch_size_ = 262'145;
  }
  EXPECT_EQ(PostManagedMeta(client_, CloudMeta{}, port(), dir_), std::unexpected(failed));
  EXPECT_EQ(Seen(), std::vector<std::string>{"POST /api/launch"});
}

TEST_F(QuotaPost, SilentServerFailsAfterTheTimeOut) {
  {
    std::lock_guard lock(mu_);
    silent_ = true;
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PostManagedMeta(client_, CloudMeta{}, port(), dir_),
            std::unexpected(std::string("同步QuillBox配额到工作台失败。")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  release_.notify();
}

}  // namespace
}  // namespace tolv::shell
