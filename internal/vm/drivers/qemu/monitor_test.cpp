/*
 * Checks the monitor operations, and the driver's Stop on top of them, against a scripted monitor
 * that runs on its own thread inside the test. A test creates the monitor on qmp.sock, optionally
 * sets replies or a hook, calls the operation and then reads back the commands that were recorded.
 * The tests of Stop add a real idle QEMU process, since Stop also looks at qemu.pid and waits for
 * that process to end. The monitor's table, hook and record are shared between the two threads and
 * guarded by one mutex.
 */
#include "internal/vm/drivers/qemu/monitor.h"

#include "internal/vm/drivers/qemu/driver.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/foundation/base/log.h"
#include "internal/foundation/imaging/imaging.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/vm/drivers/qemu/test_idle_qemu.h"

namespace tolv::vm::drivers::qemu {
namespace {

// A monitor on qmp.sock: greets, answers every command from a table (an
// empty object by default), writes a 4x3 PPM for screendump, and records
// the commands with their arguments. Events are sent between replies.
class FakeMonitor {
 public:
  // Binds and listens before the thread starts, so a client can connect as soon as the constructor
  // returns. A failure is kept for ok(), because a constructor cannot use ASSERT.
  explicit FakeMonitor(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeMonitor() {
    // Set before the shutdown that wakes a blocked accept, so the loop finds the flag when it
    // looks again.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Returns only after Serve has ended, and Serve reads until its client closes. Clients must
    // therefore be gone before the monitor is destroyed.
    thread_.join();
  }
  bool ok() const { return ok_; }
  // Takes the whole reply, with its "return" or "error" member but without an id, which is filled
  // in when it is sent. A second call for the same command replaces the first, and the change
  // holds for commands that arrive later.
  void Answer(const std::string& command, json::Value reply) {
    std::lock_guard lock(mu_);
    replies_[command] = std::move(reply);
  }
  // The hook runs on the monitor's thread, before the reply to that command goes out.
  void OnCommand(std::function<void(const std::string&)> f) {
    std::lock_guard lock(mu_);
    on_command_ = std::move(f);
  }
  // Returns a copy, so a test can walk through it while the monitor goes on recording.
  std::vector<json::Value> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Serves one connection at a time; a second client waits in the backlog until the first has
  // closed.
  void Loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      Serve(c);
      ::close(c);
    }
  }
  // The result is dropped on purpose: if the client has gone, the next read ends Serve.
  void Send(int c, const std::string& s) { (void)!::send(c, s.data(), s.size(), MSG_NOSIGNAL); }
  void Serve(int c) {
    Send(c, R"({"QMP": {"version": {"qemu": {"major": 7}}, "capabilities": []}})" "\n");
    std::string buf;
    char tmp[4096];
    while (true) {
      ssize_t n = ::read(c, tmp, sizeof tmp);
      if (n <= 0) return;
      buf.append(tmp, static_cast<size_t>(n));
      size_t nl;
      // A read may hold several commands or part of one, so complete lines are taken off the front
      // and a remainder waits for more data.
      while ((nl = buf.find('\n')) != std::string::npos) {
        auto msg = json::Value::parse(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        std::string cmd = msg.value("execute", "");
        json::Value reply = json::Value::object();
        {
          std::lock_guard lock(mu_);
          // Recorded before the reply is sent, so a client that has its reply will find the
          // command in Seen().
          seen_.push_back(msg);
          auto it = replies_.find(cmd);
          reply = it != replies_.end() ? it->second : json::Value({{"return", json::Value::object()}});
        }
        // The hook is copied under the lock and called outside it, so that it may itself call
        // Answer or Seen without a deadlock.
        std::function<void(const std::string&)> hook;
        {
          std::lock_guard lock(mu_);
          hook = on_command_;
        }
        if (hook) hook(cmd);
        if (cmd == "screendump") {
          // A header followed by 4 x 3 pixels of 3 bytes each, 36 bytes of the same grey. The file
          // has to be complete before the reply, because the client opens it as soon as the reply
          // arrives.
          std::string ppm = "P6\n4 3\n255\n" + std::string(4 * 3 * 3, '\x7f');
          platform::testing::WriteFile(msg["arguments"]["filename"], ppm, 0600);
        }
        // Puts an event in front of each reply, so a client that takes the next line for its
        // answer fails these tests.
        Send(c, R"({"event": "NIC_RX_FILTER_CHANGED", "data": {}})" "\n");
        // Copies the id of the command, which clients use to match the reply.
        reply["id"] = msg["id"];
        Send(c, reply.dump() + "\n");
      }
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<std::string, json::Value> replies_;
  std::function<void(const std::string&)> on_command_;
  std::vector<json::Value> seen_;
  std::thread thread_;
};

// cfg_ holds a pointer to y_, so a test that changes y_ afterwards changes what the operations
// see.
class MonitorTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    y_.memory = "4GiB";
    y_.video.display = "vnc";
    cfg_ = LaunchConfig{"x", dir_, &y_};
    // Short waits keep the failing cases quick. The number of Enter presses is left at its
    // default, which the test of the presses relies on.
    fast_.socket_wait = std::chrono::milliseconds(300);
    fast_.socket_poll = std::chrono::milliseconds(20);
    fast_.enter_gap = std::chrono::milliseconds(1);
  }
  ZeviZEZI y_;
  LaunchConfig cfg_;
  MonitorOptions fast_;
};

// No monitor exists, so both calls run into their limit. The second shows that SendEnter passes
// the error of the wait on unchanged.
TEST_F(MonitorTest, WaitingForTheSocket) {
  base::Error e = WaitFileExists(dir_ + "/qmp.sock", std::chrono::milliseconds(100), std::chrono::milliseconds(10));
  EXPECT_EQ(e.message(), "timeout waiting for " + dir_ + "/qmp.sock");
  EXPECT_EQ(SendEnter(cfg_, fast_).message(), "timeout waiting for " + dir_ + "/qmp.sock");
}

TEST_F(MonitorTest, EnterPressesAndVNC) {
  FakeMonitor mon(dir_ + "/qmp.sock");
  ASSERT_TRUE(mon.ok());
  ASSERT_FALSE(SendEnter(cfg_, fast_));
  int presses = 0;
  for (const auto& m : mon.Seen()) {
    // The record holds other commands too, such as those sent while connecting, so they are passed
    // over.
    if (m["execute"] != "input-send-event") continue;
    ++presses;
    const auto& ev = m["arguments"]["events"];
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]["data"]["key"]["data"], "ret");
    EXPECT_EQ(ev[0]["data"]["down"], true);
    EXPECT_EQ(ev[1]["data"]["down"], false);
  }
  EXPECT_EQ(presses, 5);

  std::vector<std::string> logged;
  // Debug level lets the most detailed messages reach the sink. Field values are collected along
  // with the texts, since the password could leak through either.
  base::log::SetLevel(base::log::Level::kDebug);
  base::log::SetSink([&](const base::log::Entry& e) {
    logged.push_back(e.message);
    for (const auto& f : e.fields) logged.push_back(f.value);
  });
  base::Error changed = ChangeVNCPassword(cfg_, "s3cret-pw", fast_);
  base::log::SetSink({});
  base::log::SetLevel(base::log::Level::kInfo);
  ASSERT_FALSE(changed) << changed.message();
  EXPECT_EQ(platform::testing::ReadFile(dir_ + "/vncpassword"), "s3cret-pw");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/vncpassword").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& l : logged) EXPECT_EQ(l.find("s3cret-pw"), std::string::npos) << l;
  // The password must reach QEMU even though it may not appear in the log.
  EXPECT_EQ(mon.Seen().back()["arguments"]["password"], "s3cret-pw");

  mon.Answer("query-vnc", json::Value({{"return", {{"enabled", true}, {"service", "5901"}}}}));
  auto port = GetVNCDisplayPort(cfg_, fast_);
  ASSERT_TRUE(port) << port.error().message();
  EXPECT_EQ(*port, "5901");
  // This reply has no "service" member, and its absence is what makes the call fail.
  mon.Answer("query-vnc", json::Value({{"return", {{"enabled", false}}}}));
  EXPECT_FALSE(GetVNCDisplayPort(cfg_, fast_));
}

TEST_F(MonitorTest, Screenshots) {
  // This call and the next are made before a monitor exists, which shows that format and display
  // are checked ahead of the socket.
  EXPECT_EQ(CaptureScreenshot(cfg_, "jpg", fast_).error().message(), "unsupported format \"jpg\": must be png or bmp");
  y_.video.display = "none";
  auto none = CaptureScreenshot(cfg_, "", fast_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoDisplay()));
  EXPECT_EQ(none.error().message(),
            "no display configured (set video.display to \"default\" or a VNC display to enable screenshots)");
  y_.video.display = "vnc";
  FakeMonitor mon(dir_ + "/qmp.sock");
  ASSERT_TRUE(mon.ok());
  auto png = CaptureScreenshot(cfg_, "", fast_);
  ASSERT_TRUE(png) << png.error().message();
  auto hdr = imaging::DecodeHeader(*png);
  ASSERT_TRUE(hdr);
  EXPECT_EQ(hdr->format, imaging::Format::kPNG);
  EXPECT_EQ(hdr->width, 4u);
  EXPECT_EQ(hdr->height, 3u);
  // The name of the dump is random, so it is taken from the recorded command.
  std::string dumped = mon.Seen().back()["arguments"]["filename"];
  struct stat st {};
  EXPECT_NE(::stat(dumped.c_str(), &st), 0) << "the temporary dump is removed";
  auto bmp = CaptureScreenshot(cfg_, "bmp", fast_);
  ASSERT_TRUE(bmp);
  EXPECT_EQ(imaging::DecodeHeader(*bmp)->format, imaging::Format::kBMP);
  // A failed screenshot reports the "desc" text, while the memory target test below expects the
  // "class".
  mon.Answer("screendump", json::Value({{"error", {{"class", "GenericError"}, {"desc", "no console"}}}}));
  EXPECT_EQ(CaptureScreenshot(cfg_, "png", fast_).error().message(), "screendump failed: no console");
}

TEST_F(MonitorTest, MemoryTarget) {
  auto ctx = base::Context::Background();
  // One byte below 512 MiB, one byte above it, and 4 GiB plus 1 MiB. The last is a whole number of
  // MiB, so only the capacity of 4 GiB set in SetUp can refuse it. No monitor is listening yet, so
  // the refusal has to come before the connection.
  for (uint64_t bad : {uint64_t{536870911}, uint64_t{536870913}, (uint64_t{4} << 30) + (1 << 20)}) {
    EXPECT_EQ(SetMemoryTarget(ctx, cfg_, bad).message(), "memory target is outside the VM capacity") << bad;
  }
  FakeMonitor mon(dir_ + "/qmp.sock");
  ASSERT_TRUE(mon.ok());
  ASSERT_FALSE(SetMemoryTarget(ctx, cfg_, 536870912));
  auto seen = mon.Seen();
  // Exactly two commands are expected, in this order, because the capabilities must be accepted
  // before the balloon command.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["execute"], "qmp_capabilities");
  EXPECT_EQ(seen[1]["execute"], "balloon");
  EXPECT_EQ(seen[1]["arguments"]["value"], 536870912u);
  mon.Answer("balloon", json::Value({{"error", {{"class", "GenericError"}, {"desc", "x"}}}}));
  EXPECT_EQ(SetMemoryTarget(ctx, cfg_, 1 << 30).message(), "QMP memory adjustment failed: GenericError");
  // The context is cancelled before the call, so its own error must come back although a monitor
  // is listening.
  auto [done, cancel] = base::WithCancel(ctx);
  cancel();
  EXPECT_TRUE(base::Is(SetMemoryTarget(done, cfg_, 1 << 30), base::ErrCanceled()));
}


// The instance's QEMU, idle and without a monitor of its own (the fake
// monitor answers for it): it writes its pid into qemu.pid and is reaped as
// soon as it ends.
class StandInQemu {
 public:
  // On failure child_ stays null, which ok() reports and the destructor respects, so no thread is
  // left to join.
  StandInQemu(const std::string& dir, const std::string& instance) {
    auto c = testing::StartIdleQEMU(instance, dir + "/qemu.pid");
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return;
    child_ = std::move(*c);
    // An ended child keeps its pid as a zombie until its parent waits for it. This thread waits
    // from the start, so Stop can see the process disappear while the test's own thread is still
    // inside Stop.
    reaper_ = std::thread([this] { (void)child_->Wait(); });
  }
  ~StandInQemu() {
    if (!child_) return;
    (void)child_->Kill();
    // The Kill above lets Wait return; without it the join would last as long as the idle QEMU
    // does. A thread destroyed unjoined would end the whole test program.
    reaper_.join();
  }
  bool ok() const { return child_ != nullptr; }
  // Called from the monitor's thread through the hook, as the answer of a guest that obeys the
  // power button.
  void PowerOff() { (void)child_->Kill(); }
  bool exited() const { return child_->exited(); }

 private:
  std::unique_ptr<proc::Child> child_;
  std::thread reaper_;
};

std::shared_ptr<driver::Instance> BootedInstance(const std::string& dir, ZeviZEZI& y) {
  auto inst = std::make_shared<driver::Instance>();
  inst->name = "x";
  inst->dir = dir;
  inst->config = std::make_shared<ZeviZEZI>(y);
  inst->config->vm_type = "qemu";
  return inst;
}

TEST_F(MonitorTest, AGuestThatHandlesTheFirstPressIsNotPressedAgain) {
  FakeMonitor mon(dir_ + "/qmp.sock");
  ASSERT_TRUE(mon.ok());
  if (!testing::HaveQEMU()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
  StandInQemu q(dir_, "x");
  ASSERT_TRUE(q.ok());
  // The process is killed inside the hook, before the reply to system_powerdown is sent, as if the
  // guest had shut down at once.
  mon.OnCommand([&](const std::string& cmd) {
    if (cmd == "system_powerdown") q.PowerOff();
  });
  // Planted so that the check at the end can show that Stop removes it.
  platform::testing::WriteFile(dir_ + "/vncpassword", "pw", 0600);
  std::vector<std::string> logged;
  std::mutex mu;
  base::log::SetSink([&](const base::log::Entry& e) {
    std::lock_guard lock(mu);
    logged.push_back(e.message);
  });
  DriverOptions o;
  // Leaves 5 seconds for the process to disappear before a second press would be due.
  o.press_interval = std::chrono::seconds(5);
  VuvuQemuDriver d(o);
  d.Bind(BootedInstance(dir_, y_));
  base::Error e = d.Stop(base::Context::Background());
  // The sink refers to locals of this test, so it is taken away before they are read without the
  // lock and before they go out of scope.
  base::log::SetSink({});
  EXPECT_FALSE(e) << e.message();
  int presses = 0;
  // Each comparison adds 0 or 1, so the sum is the number of times the button was pressed.
  for (const auto& m : mon.Seen()) presses += m["execute"] == "system_powerdown";
  EXPECT_EQ(presses, 1);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "QEMU has exited"), logged.end());
  EXPECT_EQ(std::find(logged.begin(), logged.end(),
                      "QEMU has not exited yet; pressing the power button again until the guest handles it"),
            logged.end());
  struct stat st {};
  EXPECT_NE(::stat((dir_ + "/vncpassword").c_str(), &st), 0) << "the VNC files go with the VM";
}

// No hook is set, so the monitor acknowledges each press while the process keeps running, and Stop
// has to fall back on the kill.
TEST_F(MonitorTest, AGuestThatIgnoresTheButtonIsPressedUntilTheLimitAndKilled) {
  FakeMonitor mon(dir_ + "/qmp.sock");
  ASSERT_TRUE(mon.ok());
  if (!testing::HaveQEMU()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
  StandInQemu q(dir_, "x");
  ASSERT_TRUE(q.ok());
  std::vector<std::string> logged;
  std::mutex mu;
  base::log::SetSink([&](const base::log::Entry& e) {
    std::lock_guard lock(mu);
    logged.push_back(e.message);
  });
  DriverOptions o;
  // A press each 100 ms within 700 ms leaves room for about seven. The test asks for at least
  // three, so a slow machine can still pass.
  o.press_interval = std::chrono::milliseconds(100);
  o.stop_limit = std::chrono::milliseconds(700);
  VuvuQemuDriver d(o);
  d.Bind(BootedInstance(dir_, y_));
  base::Error e = d.Stop(base::Context::Background());
  base::log::SetSink({});
  EXPECT_FALSE(e) << e.message();
  int presses = 0;
  for (const auto& m : mon.Seen()) presses += m["execute"] == "system_powerdown";
  EXPECT_GE(presses, 3);
  // The notice must be logged once, however many presses follow.
  EXPECT_EQ(std::count(logged.begin(), logged.end(),
                       "QEMU has not exited yet; pressing the power button again until the guest handles it"),
            1);
  // The text repeats stop_limit from above as "700ms", so the two have to change together.
  EXPECT_NE(std::find(logged.begin(), logged.end(), "QEMU did not exit in 700ms, forcibly killing QEMU"),
            logged.end());
  struct stat st {};
  // Both files must go after a forced kill too. The socket file was created by the fake monitor,
  // which does not unlink it, so its absence is the work of Stop.
  EXPECT_NE(::stat((dir_ + "/qemu.pid").c_str(), &st), 0);
  EXPECT_NE(::stat((dir_ + "/qmp.sock").c_str(), &st), 0);
}

}  // namespace
}  // namespace tolv::vm::drivers::qemu
