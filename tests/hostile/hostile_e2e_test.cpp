// The built `tolv-client serve` against peers that mean harm: malformed and
// oversized framing, stalled and non-reading connections, floods of chunk
// framing, of WebSocket data and of missing-file requests, a process limit
// that makes thread creation fail, and kills during start-up. Each test
// plays the attacker over raw sockets and then checks that the service is
// still there, still answers and kept its memory and its log in bounds.
//
// Every wait has a limit; nothing here measures speed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/context.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/fixtures/wire.h"
#include "tests/support/paths.h"

namespace tolv::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMiB = 1024 * 1024;
// How much a process may grow while it is attacked.
constexpr int64_t kGrowthLimit = 100 * kMiB;

// A field of /proc/<pid>/status in its unit (kB for memory); -1 when absent.
int64_t ProcStatus(int pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}
int64_t RssBytes(int pid) { return ProcStatus(pid, "VmRSS") * 1024; }

// The largest resident size of pid seen while it runs; sampled by a thread.
class RssPeak {
 public:
  explicit RssPeak(int pid) : pid_(pid), peak_(RssBytes(pid)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        int64_t v = RssBytes(pid_);
        int64_t seen = peak_.load();
        while (v > seen && !peak_.compare_exchange_weak(seen, v)) {
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~RssPeak() { Stop(); }
  int64_t Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  int pid_;
  std::atomic<int64_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string ClientPath() { return TOLV_CLIENT_PATH; }

using platform::testing::Exists;
using platform::testing::ListDir;
using platform::testing::ReadFile;

// A started service, or a failed test.
class Service {
 public:
  explicit Service(std::vector<std::pair<std::string, std::string>> env = {}) : h_(ClientPath()) {
    std::string err = h_.Prepare();
    for (const auto& [name, value] : env) h_.SetEnv(name, value);
    if (err.empty()) err = h_.Start();
    error_ = err;
  }
  const std::string& error() const { return error_; }
  ServeHarness& h() { return h_; }
  int port() const { return h_.control().port; }

  // True when the process still runs, control.json is in place and a fresh
  // GET /healthz answers 200 (retried for a few seconds: a service that is
  // refusing work under a limit recovers once the load is gone).
  ::testing::AssertionResult Healthy(std::chrono::seconds within = 10s) {
    const auto deadline = Clock::now() + within;
    std::optional<int> status;
    do {
      if (!h_.Running()) return ::testing::AssertionFailure() << "serve ended:\n" << h_.Output();
      if (!Exists(h_.control_path()))
        return ::testing::AssertionFailure() << "control.json is gone";
      status = Healthz(2s);
      if (status == 200) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(100ms);
    } while (Clock::now() < deadline);
    return ::testing::AssertionFailure()
           << "GET /healthz: " << (status ? std::to_string(*status) : "no reply");
  }

  std::optional<int> Healthz(std::chrono::milliseconds within) {
    Wire w(port());
    if (!w.connected()) return std::nullopt;
    const auto deadline = After(within);
    if (w.Send("GET /healthz HTTP/1.1\r\nHost: " + h_.host() + "\r\nConnection: close\r\n\r\n",
               deadline) != Wire::Sent::kAll)
      return std::nullopt;
    return w.ReadReplyStatus(deadline);
  }

 private:
  ServeHarness h_;
  std::string error_;
};

#define START_SERVICE(svc, ...) \
  Service svc{__VA_ARGS__};     \
  ASSERT_EQ(svc.error(), "");   \
  ASSERT_TRUE(svc.Healthy())

// ---- Trailers -----------------------------------------------------------------

// A chunked request whose trailer holds one huge field, to any route and
// with any Host: the connection may be refused, the process must stay.
TEST(HostileTrailer, HugeTrailerFieldLeavesTheServiceRunning) {
  START_SERVICE(svc);
  struct Case {
    size_t field_bytes;
    bool own_host;
  };
  const Case cases[] = {
      {65'534, true}, {65'534, false}, {65'535, true}, {70'000, false}, {1 << 20, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.field_bytes) + (c.own_host ? " own host" : " foreign host"));
    Wire w(svc.port());
    ASSERT_TRUE(w.connected());
    std::string req = "POST /healthz HTTP/1.1\r\nHost: " +
                      (c.own_host ? svc.h().host() : std::string("evil.example")) +
                      "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Filler: ";
    req.append(c.field_bytes, 'a');
    req += "\r\n\r\n";
    (void)w.Send(req, After(10s));
    (void)w.ReadUntilClosed(After(5s));
    ASSERT_TRUE(svc.Healthy());
  }
}

// ---- Stalled peers ---------------------------------------------------------------

const std::pair<std::string, std::string> kShortStall{"TOLV_HTTP_STALL_TIMEOUT", "2s"};

std::string LaunchHead(ServeHarness& h, size_t content_length) {
  return "POST /api/launch HTTP/1.1\r\nHost: " + h.host() + "\r\nOrigin: " + h.control().origin +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(content_length) +
         "\r\n\r\n";
}

// A body that stops arriving ends its connection once the stall limit has
// passed; a body that keeps arriving slowly does not, however long it takes.
TEST(HostileStall, BodyStallClosesTheConnectionButSlowProgressDoesNot) {
  START_SERVICE(svc, {kShortStall});

  Wire stalled(svc.port());
  ASSERT_TRUE(stalled.connected());
  ASSERT_EQ(stalled.Send(LaunchHead(svc.h(), 1000) + "{\"token\":", After(5s)), Wire::Sent::kAll);
  // Meanwhile other clients are served.
  EXPECT_TRUE(svc.Healthy());
  auto drained = stalled.ReadUntilClosed(After(20s));
  EXPECT_TRUE(drained.closed) << "a body stalled for 20 s still holds its connection";

  // The whole body takes longer than the stall limit, but every piece comes
  // well within it.
  const std::string body = "{\"token\":\"" + svc.h().control().token + "\"}";
  Wire slow(svc.port());
  ASSERT_TRUE(slow.connected());
  ASSERT_EQ(slow.Send(LaunchHead(svc.h(), body.size()), After(5s)), Wire::Sent::kAll);
  const size_t pieces = 8;
  for (size_t i = 0; i < pieces; ++i) {
    std::this_thread::sleep_for(500ms);
    size_t from = body.size() * i / pieces, to = body.size() * (i + 1) / pieces;
    ASSERT_EQ(slow.Send(std::string_view(body).substr(from, to - from), After(5s)),
              Wire::Sent::kAll)
        << "closed after " << from << " of " << body.size() << " body bytes";
  }
  std::string reply;
  EXPECT_EQ(slow.ReadReplyStatus(After(10s), &reply), 200) << reply;
}

// A client that sends requests for a large reply and never reads the
// replies loses its connection once the service's writes stop progressing;
// fresh clients are served meanwhile.
TEST(HostileStall, ReaderThatNeverReadsIsClosed) {
  START_SERVICE(svc, {kShortStall});
  const std::string req =
      "GET /assets/workbench.js HTTP/1.1\r\nHost: " + svc.h().host() + "\r\n\r\n";
  std::string size_probe;
  {
    Wire probe(svc.port());
    ASSERT_TRUE(probe.connected());
    ASSERT_EQ(probe.Send(req, After(5s)), Wire::Sent::kAll);
    ASSERT_EQ(probe.ReadReplyStatus(After(10s), &size_probe), 200);
  }
  // Enough replies to fill every buffer between the service and us (the
  // service's send buffer grows to 4 MiB) several times over.
  const size_t count = (24 * kMiB) / std::max<size_t>(size_probe.size(), 1) + 1;
  std::string pipeline;
  for (size_t i = 0; i < count; ++i) pipeline += req;

  Wire lazy(svc.port(), {.rcvbuf = 4096, .sndbuf = static_cast<int>(pipeline.size()) + 65536});
  ASSERT_TRUE(lazy.connected());
  (void)lazy.Send(pipeline, After(10s));
  // The stall limit is 2 s; give it time, then see whether the service still
  // holds the connection.
  std::this_thread::sleep_for(6s);
  EXPECT_TRUE(svc.Healthy());
  auto drained = lazy.ReadUntilClosed(After(10s), 0);
  EXPECT_TRUE(drained.closed) << "the connection still open after " << drained.bytes << " bytes of "
                              << count << " replies";
  EXPECT_LT(drained.bytes, count * size_probe.size())
      << "every reply was delivered: the service waited for the reader";
}

// ---- Chunk floods ------------------------------------------------------------------

// Chunk framing that never ends: an endless list of chunk extensions, a
// chunk-size line of megabytes and endless trailer fields. The connection
// must be refused or closed, and the process must not grow with the flood.
TEST(HostileChunkFlood, EndlessChunkFramingIsRefusedWithBoundedMemory) {
  START_SERVICE(svc);
  struct Case {
    std::string name;
    std::string start;   // after the request head
    std::string repeat;  // sent again and again
  };
  const Case cases[] = {
      {"chunk extensions", "1", ";name=value"},
      {"chunk-size line of leading zeros", "", "0"},
      {"trailer fields", "1\r\na\r\n0\r\n", "X-Trailer: value\r\n"},
  };
  constexpr int64_t kBudget = 192 * kMiB;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = RssBytes(svc.h().pid());
    RssPeak peak(svc.h().pid());
    Wire w(svc.port());
    ASSERT_TRUE(w.connected());
    std::string block;
    while (block.size() < 64 * 1024) block += c.repeat;
    const auto deadline = After(10s);
    Wire::Sent sent = w.Send("POST /healthz HTTP/1.1\r\nHost: " + svc.h().host() +
                                 "\r\nTransfer-Encoding: chunked\r\n\r\n" + c.start,
                             deadline);
    int64_t total = 0;
    while (sent == Wire::Sent::kAll && total < kBudget) {
      sent = w.Send(block, deadline);
      total += static_cast<int64_t>(block.size());
    }
    auto drained = w.ReadUntilClosed(After(5s));
    const int64_t grew = peak.Stop() - before;
    EXPECT_TRUE(sent == Wire::Sent::kClosed || drained.closed)
        << "still open after " << total << " bytes of framing";
    EXPECT_LT(grew, kGrowthLimit) << "grew by " << grew / kMiB << " MiB after " << total / kMiB
                                  << " MiB of framing";
    w.Close();
    ASSERT_TRUE(svc.Healthy());
  }
}

// ---- Thread creation failing ---------------------------------------------------------

// A pids cgroup of our own holding one process: beneath the process's own
// pids cgroup on a v1 hierarchy, or under the root of a v2 hierarchy with
// the pids controller. Removed again, with the process moved back, when the
// object goes.
class PidsCgroup {
 public:
  // Empty on success, else why no cgroup could be made.
  std::string Create(int pid) {
    std::vector<std::string> parents;
    std::istringstream lines(ReadFile("/proc/" + std::to_string(pid) + "/cgroup"));
    for (std::string line; std::getline(lines, line);) {
      // "4:pids:/some/path" on a v1 hierarchy.
      size_t a = line.find(':'), b = line.find(':', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
      if (controllers.find(",pids,") != std::string::npos) {
        std::string path = line.substr(b + 1);
        parents.push_back("/sys/fs/cgroup/pids" + (path == "/" ? "" : path));
      }
    }
    if (ReadFile("/sys/fs/cgroup/cgroup.controllers").find("pids") != std::string::npos)
      parents.push_back("/sys/fs/cgroup");
    for (const std::string& parent : parents) {
      if (!Exists(parent + "/cgroup.procs")) continue;
      std::string dir = parent + "/tolv-hostile-" + std::to_string(::getpid());
      if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) continue;
      if (!Exists(dir + "/pids.max")) {
        ::rmdir(dir.c_str());
        continue;
      }
      parent_ = parent;
      dir_ = dir;
      pid_ = pid;
      return Write("cgroup.procs", std::to_string(pid)) ? ""
                                                        : "cannot move the service into " + dir;
    }
    return "no writable pids cgroup under /sys/fs/cgroup (needs root and the pids controller)";
  }
  ~PidsCgroup() {
    if (dir_.empty()) return;
    (void)Write("pids.max", "max");
    if (pid_ > 0) {
      std::ofstream(parent_ + "/cgroup.procs") << pid_ << "\n";
    }
    for (int i = 0; i < 50 && ::rmdir(dir_.c_str()) != 0; ++i) std::this_thread::sleep_for(20ms);
  }

  bool Write(const std::string& file, const std::string& value) {
    std::ofstream out(dir_ + "/" + file);
    out << value << "\n";
    out.flush();
    return static_cast<bool>(out);
  }
  // How often the limit refused a new task; -1 when the kernel does not say.
  int64_t Refusals() const {
    std::string events = ReadFile(dir_ + "/pids.events");
    size_t at = events.find("max ");
    return at == std::string::npos ? -1 : std::strtoll(events.c_str() + at + 4, nullptr, 10);
  }

 private:
  std::string parent_, dir_;
  int pid_ = 0;
};

// With thread creation failing (a pids limit just above the service's idle
// thread count) the service refuses connections instead of ending, and
// serves again once the load is gone.
TEST(HostileThreads, FailedThreadStartRefusesOnlyThatConnection) {
  START_SERVICE(svc, {kShortStall});
  const int pid = svc.h().pid();
  PidsCgroup cg;
  if (std::string why = cg.Create(pid); !why.empty()) GTEST_SKIP() << why;
  const int64_t threads = ProcStatus(pid, "Threads");
  ASSERT_GT(threads, 0);
  ASSERT_TRUE(cg.Write("pids.max", std::to_string(threads + 2)));

  // Requests whose handlers wait for a body that does not come, each of
  // which needs a thread of its own for as long as it waits: they ask to be
  // told to go on (a body still on its way without that waits on the event
  // loop and takes no thread).
  std::string head = LaunchHead(svc.h(), 100);
  head.insert(head.size() - 2, "Expect: 100-continue\r\n");
  std::vector<std::unique_ptr<Wire>> held;
  for (int i = 0; i < 40; ++i) {
    auto w = std::make_unique<Wire>(svc.port());
    if (!w->connected()) continue;
    (void)w->Send(head, After(2s));
    held.push_back(std::move(w));
  }
  std::this_thread::sleep_for(1s);
  const int64_t refusals = cg.Refusals();
  if (refusals >= 0) {
    EXPECT_GT(refusals, 0) << "the limit never refused a thread";
  }
  ASSERT_TRUE(svc.h().Running()) << svc.h().Output();
  held.clear();
  // The limit stays; the service must manage with what it has.
  EXPECT_TRUE(svc.Healthy(30s));
}

// ---- WebSocket floods ----------------------------------------------------------------

// A helper program started beside the service, its standard output kept;
// killed when the object goes.
class HelperChild {
 public:
  HelperChild() = default;
  HelperChild(const HelperChild&) = delete;
  HelperChild& operator=(const HelperChild&) = delete;
  ~HelperChild() {
    if (child_) {
      (void)child_->Kill();
      (void)child_->Wait();
    }
  }
  // Starts cmd (its output is captured here); empty on success.
  std::string Start(proc::Command cmd) {
    cmd.out = proc::Sink::To([out = out_](std::string_view d) {
      std::lock_guard l(out->mu);
      out->text.append(d);
    });
    cmd.err = proc::Sink::Inherit();
    auto child = proc::Start(base::Context::Background(), std::move(cmd));
    if (!child) return child.error().message();
    child_ = std::move(*child);
    return "";
  }
  std::string Output() const {
    std::lock_guard l(out_->mu);
    return out_->text;
  }
  int pid() const { return child_->pid(); }
  bool running() const { return child_ && !child_->exited(); }

 private:
  struct Out {
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<Out> out_ = std::make_shared<Out>();
  std::unique_ptr<proc::Child> child_;
};

// The test WebSocket server (the service's own upgrade over internal/foundation/web).
class WsServer {
 public:
  std::string Start() {
    proc::Command cmd;
    cmd.name = TOLV_WS_SERVER_PATH;
    cmd.in = proc::Input::Pipe();
    if (std::string err = child_.Start(std::move(cmd)); !err.empty()) return err;
    const auto deadline = After(30s);
    while (Clock::now() < deadline) {
      const std::string out = child_.Output();
      if (size_t at = out.find("port ");
          at != std::string::npos && out.find('\n', at) != std::string::npos) {
        port_ = std::atoi(out.c_str() + at + 5);
        return "";
      }
      if (!child_.running()) return "ws server exited";
      std::this_thread::sleep_for(10ms);
    }
    return "ws server not ready";
  }
  int port() const { return port_; }
  int pid() const { return child_.pid(); }
  bool running() const { return child_.running(); }

 private:
  HelperChild child_;
  int port_ = 0;
};

// One client frame, masked with a zero key (which leaves the payload as it is).
std::string ClientFrame(int opcode, bool fin, bool rsv1, std::string_view payload) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | (rsv1 ? 0x40 : 0) | opcode);
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i)
      f += static_cast<char>((uint64_t{payload.size()} >> (8 * i)) & 0xff);
  }
  f.append(4, '\0');
  f.append(payload);
  return f;
}

// The raw deflate stream of n zero bytes, ending in an empty stored block
// whose last four bytes (00 00 ff ff) the message leaves out.
std::string DeflatedZeros(int64_t n) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string in(1 << 20, '\0'), out;
  char buf[1 << 16];
  for (int64_t left = n; left > 0;) {
    const auto take = static_cast<uInt>(std::min<int64_t>(left, static_cast<int64_t>(in.size())));
    left -= take;
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = take;
    const int flush = left > 0 ? Z_NO_FLUSH : Z_SYNC_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  if (out.size() >= 4 && out.ends_with(std::string("\x00\x00\xff\xff", 4)))
    out.resize(out.size() - 4);
  return out;
}

// The message of a permessage-deflate payload.
std::string Inflated(std::string payload) {
  payload.append("\x00\x00\xff\xff", 4);
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(payload.data());
  z.avail_in = static_cast<uInt>(payload.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_SYNC_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK && z.avail_out == 0);
  inflateEnd(&z);
  return out;
}

// The next data message from the server (one frame), inflated when it is
// compressed.
std::optional<std::string> ReadTextMessage(Wire& w, Clock::time_point deadline) {
  auto head = w.ReadExactly(2, deadline);
  if (!head) return std::nullopt;
  const bool compressed = ((*head)[0] & 0x40) != 0;
  const size_t len = static_cast<unsigned char>((*head)[1]) & 0x7f;
  if (len >= 126) return std::nullopt;  // the size replies are short
  auto payload = w.ReadExactly(len, deadline);
  if (!payload) return std::nullopt;
  return compressed ? Inflated(*payload) : *payload;
}

// The close code of the close frame the server sent, if one arrives in time
// (data frames before it are skipped).
std::optional<int> ReadCloseCode(Wire& w, Clock::time_point deadline) {
  for (;;) {
    auto head = w.ReadExactly(2, deadline);
    if (!head) return std::nullopt;
    const int opcode = (*head)[0] & 0x0f;
    uint64_t len = static_cast<unsigned char>((*head)[1]) & 0x7f;
    if (len >= 126) {
      auto ext = w.ReadExactly(len == 126 ? 2 : 8, deadline);
      if (!ext) return std::nullopt;
      len = 0;
      for (char c : *ext) len = (len << 8) | static_cast<unsigned char>(c);
    }
    auto payload = w.ReadExactly(len, deadline);
    if (!payload) return std::nullopt;
    if (opcode == 8) {
      if (payload->size() < 2) return 1005;
      return (static_cast<unsigned char>((*payload)[0]) << 8) |
             static_cast<unsigned char>((*payload)[1]);
    }
  }
}

// An upgraded, compression-enabled connection to the test server.
std::unique_ptr<Wire> WsConnect(int port) {
  auto w = std::make_unique<Wire>(port);
  if (!w->connected()) return nullptr;
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  std::string hs = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover; "
                   "server_no_context_takeover\r\nOrigin: " +
                   origin + "\r\n\r\n";
  if (w->Send(hs, After(5s)) != Wire::Sent::kAll) return nullptr;
  auto head = w->ReadUntil("\r\n\r\n", After(10s));
  if (!head || !head->starts_with("HTTP/1.1 101")) return nullptr;
  return w;
}

// A small compressed message passes and is counted whole; a deflate bomb
// and a fragmented flood end with 1009 without the server growing with them.
TEST(HostileWebSocket, OversizedMessagesCloseWith1009AndMemoryStaysBounded) {
  WsServer srv;
  ASSERT_EQ(srv.Start(), "");
  {
    auto w = WsConnect(srv.port());
    ASSERT_TRUE(w);
    std::string small = DeflatedZeros(1000);
    ASSERT_EQ(w->Send(ClientFrame(2, true, true, small), After(5s)), Wire::Sent::kAll);
    EXPECT_EQ(ReadTextMessage(*w, After(10s)), "1000")
        << "the server did not read the compressed message whole";
  }

  struct Case {
    std::string name;
    std::function<Wire::Sent(Wire&, Clock::time_point)> send;
  };
  const std::string bomb = ClientFrame(2, true, true, DeflatedZeros(256 * kMiB));
  const std::string fragment(kMiB, 'x');
  const Case cases[] = {
      {"deflate bomb", [&](Wire& w, Clock::time_point deadline) { return w.Send(bomb, deadline); }},
      {"fragmented flood",
       [&](Wire& w, Clock::time_point deadline) {
         Wire::Sent s = w.Send(ClientFrame(2, false, false, fragment), deadline);
         for (int i = 1; i < 160 && s == Wire::Sent::kAll; ++i)
           s = w.Send(ClientFrame(0, false, false, fragment), deadline);
         if (s == Wire::Sent::kAll) s = w.Send(ClientFrame(0, true, false, ""), deadline);
         return s;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = RssBytes(srv.pid());
    RssPeak peak(srv.pid());
    auto w = WsConnect(srv.port());
    ASSERT_TRUE(w);
    (void)c.send(*w, After(20s));
    auto code = ReadCloseCode(*w, After(20s));
    const int64_t grew = peak.Stop() - before;
    EXPECT_EQ(code, 1009);
    EXPECT_LT(grew, kGrowthLimit) << "grew by " << grew / kMiB << " MiB";
    ASSERT_TRUE(srv.running());
  }
}

// ---- The event log under a request flood ----------------------------------------

// 20,000 requests for missing web files, with no session, over keep-alive
// connections: every one is answered 404, and the event log keeps its
// start-up records and stays small.
TEST(HostileLogFlood, MissingFileFloodDoesNotFloodTheLog) {
  START_SERVICE(svc);
  constexpr int kConnections = 8, kPerConnection = 2500, kBatch = 50;
  std::atomic<int> not_found{0}, other{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&, c] {
      Wire w(svc.port());
      if (!w.connected()) return;
      for (int done = 0; done < kPerConnection; done += kBatch) {
        std::string batch;
        for (int i = 0; i < kBatch; ++i)
          batch += "GET /assets/missing-" + std::to_string(c) + "-" + std::to_string(done + i) +
                   ".js HTTP/1.1\r\nHost: " + svc.h().host() + "\r\n\r\n";
        if (w.Send(batch, After(30s)) != Wire::Sent::kAll) return;
        for (int i = 0; i < kBatch; ++i) {
          auto status = w.ReadReplyStatus(After(30s));
          if (!status) return;
          (*status == 404 ? not_found : other)++;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(not_found.load(), kConnections * kPerConnection);
  EXPECT_EQ(other.load(), 0);
  ASSERT_TRUE(svc.Healthy());

  int64_t bytes = 0;
  bool starting = false;
  for (const std::string& name : ListDir(svc.h().log_dir())) {
    const std::string text = ReadFile(svc.h().log_dir() + "/" + name);
    bytes += static_cast<int64_t>(text.size());
    if (text.find("service starting") != std::string::npos) starting = true;
  }
  EXPECT_TRUE(starting) << "the start-up records were evicted";
  EXPECT_LT(bytes, kMiB) << "the log grew to " << bytes << " bytes";
}

// ---- Connection crowds -------------------------------------------------------------------

// A crowd of connections held by the crowd helper (see crowd.cpp).
class Crowd {
 public:
  std::string Start(int port, const std::string& host, const std::string& mode, int conns,
                    int life_ms = 2000) {
    proc::Command cmd;
    cmd.name = TOLV_CROWD_PATH;
    cmd.args = {"--port", std::to_string(port), "--host", host, "--mode", mode,
                "--conns", std::to_string(conns), "--life-ms", std::to_string(life_ms)};
    return child_.Start(std::move(cmd));
  }
  // Waits until the crowd is connected in full; false when it is not in time.
  bool WaitOpen(std::chrono::seconds within) {
    const auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
      if (Output().find("open ") != std::string::npos) return true;
      if (!child_.running()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The figure `key` of the last stats line; -1 before there is one.
  long Stat(const std::string& key) const {
    const std::string text = Output();
    size_t at = text.rfind(key + "=");
    if (at == std::string::npos) return -1;
    return std::atol(text.c_str() + at + key.size() + 1);
  }
  std::string Output() const { return child_.Output(); }
  bool running() const { return child_.running(); }

 private:
  HelperChild child_;
};

// How long a fresh GET /healthz (a new connection, the connect included)
// takes to be answered 200; nullopt when it is not answered within `limit`.
// `asked`, when given, receives the part from the connection's
// establishment to the reply: the time of the request itself, without the
// kernel's retransmissions of a connection attempt that found the listen
// queue full.
std::optional<std::chrono::microseconds> TimedHealthz(int port, const std::string& host,
                                                      std::chrono::milliseconds limit,
                                                      std::chrono::microseconds* asked = nullptr) {
  const auto t0 = Clock::now();
  const auto deadline = t0 + limit;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  platform::UniqueFd guard(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto wait = [&](short events) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS || !wait(POLLOUT)) return std::nullopt;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return std::nullopt;
  }
  const auto t1 = Clock::now();
  const std::string req = "GET /healthz HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
    return std::nullopt;
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) {
    if (!wait(POLLIN)) return std::nullopt;
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    got.append(buf, static_cast<size_t>(n));
  }
  if (!got.starts_with("HTTP/1.1 200")) return std::nullopt;
  const auto t2 = Clock::now();
  if (asked) *asked = std::chrono::duration_cast<std::chrono::microseconds>(t2 - t1);
  return std::chrono::duration_cast<std::chrono::microseconds>(t2 - t0);
}

// The 99th percentile (nearest rank) of the samples.
std::chrono::microseconds P99(std::vector<std::chrono::microseconds> v) {
  if (v.empty()) return std::chrono::microseconds(0);
  std::sort(v.begin(), v.end());
  size_t i = (v.size() * 99 + 99) / 100;
  return v[std::min(v.size(), std::max<size_t>(i, 1)) - 1];
}

// `n` fresh probes one after another; an unanswered one counts as `limit`,
// and in `unanswered` when given.
std::vector<std::chrono::microseconds> Probe(Service& svc, int n,
                                             std::chrono::milliseconds limit = 5000ms,
                                             long* unanswered = nullptr) {
  std::vector<std::chrono::microseconds> out;
  for (int i = 0; i < n; ++i) {
    auto t = TimedHealthz(svc.port(), svc.h().host(), limit);
    if (!t && unanswered) ++*unanswered;
    out.push_back(t ? *t : std::chrono::duration_cast<std::chrono::microseconds>(limit));
  }
  return out;
}

// 5,000 connections whose request bodies stall, arriving and departing all
// the time: they wait on the service's event loop and take no thread, and
// every fresh request is answered meanwhile. How fast, against the service
// without the crowd, is measured by bench/hostile; here the rounds' p99
// figures and their ratio (interleaved rounds, probes alone then with a
// fresh crowd; a p99 alone under 1 ms counts as 1 ms) are only recorded: a
// shared machine's load decides them as much as the service does.
TEST(HostileCrowd, ArrivingAndDepartingBodyStallsDoNotSlowFreshRequests) {
  START_SERVICE(svc);
  (void)Probe(svc, 50);  // warm-up
  std::vector<double> ratios;
  int64_t max_threads = 0;
  long arrived = 0;
  long unanswered = 0;
  for (int round = 0; round < 3; ++round) {
    const auto alone = P99(Probe(svc, 200));
    Crowd crowd;
    // Each connection lives about 2 s: some 2,500 arrive and as many
    // depart every second.
    ASSERT_EQ(crowd.Start(svc.port(), svc.h().host(), "body", 5000, 2000), "");
    ASSERT_TRUE(crowd.WaitOpen(60s)) << crowd.Output();
    std::atomic<bool> stop{false};
    std::atomic<int64_t> threads{0};
    std::thread sampler([&] {
      while (!stop.load()) {
        int64_t t = ProcStatus(svc.h().pid(), "Threads");
        if (t > threads.load()) threads.store(t);
        std::this_thread::sleep_for(50ms);
      }
    });
    const long opened_before = crowd.Stat("opened");
    // Probes for a few of the crowd's lifetimes, so that thousands of its
    // connections arrive and depart meanwhile.
    std::vector<std::chrono::microseconds> with_crowd;
    const auto probe_until = Clock::now() + 4s;
    while (Clock::now() < probe_until || with_crowd.size() < 200) {
      auto more = Probe(svc, 20, 5000ms, &unanswered);
      with_crowd.insert(with_crowd.end(), more.begin(), more.end());
      std::this_thread::sleep_for(5ms);
    }
    const auto crowded = P99(with_crowd);
    stop.store(true);
    sampler.join();
    ASSERT_TRUE(crowd.running()) << crowd.Output();
    arrived += crowd.Stat("opened") - opened_before;
    max_threads = std::max(max_threads, threads.load());
    const auto floor = std::max(alone, std::chrono::microseconds(1000));
    ratios.push_back(static_cast<double>(crowded.count()) / static_cast<double>(floor.count()));
    RecordProperty("round" + std::to_string(round) + "_p99_us_alone",
                   static_cast<int>(alone.count()));
    RecordProperty("round" + std::to_string(round) + "_p99_us_crowd",
                   static_cast<int>(crowded.count()));
  }
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios[ratios.size() / 2];
  RecordProperty("median_ratio_x100", static_cast<int>(median * 100));
  RecordProperty("service_threads_max", static_cast<int>(max_threads));
  RecordProperty("crowd_arrivals_during_probes", static_cast<int>(arrived));
  EXPECT_GT(arrived, 3000) << "the crowd did not keep arriving";
  // Body-stalled connections hold no thread.
  EXPECT_LT(max_threads, 200) << "the service ran " << max_threads << " threads";
  EXPECT_EQ(unanswered, 0) << "fresh requests left unanswered for 5 s; median of the rounds' p99 "
                              "ratios: "
                           << median << " (" << ratios.front() << " to " << ratios.back() << ")";
  EXPECT_TRUE(svc.Healthy());
}

// The bound on a fresh request during the burst. Under the address
// sanitizer every allocation of the service costs page faults and
// cross-core flushes that a crowd of 20,000 connections multiplies many
// times over, so there the bound is the one on being answered at all; the
// service's real bound is checked in optimized builds (and measured by
// bench/hostile).
// A probe not answered within kBurstProbeLimit counts as unanswered: the
// fault this guards against left fresh requests unanswered for some 17 s.
#if defined(__SANITIZE_ADDRESS__) || defined(TOLV_SANITIZED_PROGRAMS)
constexpr std::chrono::microseconds kBurstAnswerBound = std::chrono::seconds(15);
constexpr std::chrono::milliseconds kBurstProbeLimit = std::chrono::seconds(15);
#else
constexpr std::chrono::microseconds kBurstAnswerBound = std::chrono::seconds(1);
constexpr std::chrono::milliseconds kBurstProbeLimit = std::chrono::seconds(3);
#endif

TEST(HostileCrowd, BurstOfConnectionsLeavesFreshRequestsAnswered) {
  START_SERVICE(svc);
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::chrono::microseconds> totals, asked;
  int unanswered = 0;
  std::thread prober([&] {
    while (!stop.load()) {
      std::chrono::microseconds request(0);
      auto t = TimedHealthz(svc.port(), svc.h().host(), kBurstProbeLimit, &request);
      {
        std::lock_guard l(mu);
        if (t) {
          totals.push_back(*t);
          asked.push_back(request);
        } else {
          ++unanswered;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  std::this_thread::sleep_for(300ms);
  int64_t max_fds = 0;
  {
    Crowd a, b;
    ASSERT_EQ(a.Start(svc.port(), svc.h().host(), "idle", 10000), "");
    ASSERT_EQ(b.Start(svc.port(), svc.h().host(), "idle", 10000), "");
    // The burst and the time the service takes to work through it.
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
      const int64_t fds = static_cast<int64_t>(
          ListDir("/proc/" + std::to_string(svc.h().pid()) + "/fd").size());
      max_fds = std::max(max_fds, fds);
      std::this_thread::sleep_for(100ms);
    }
    RecordProperty("crowd_held", static_cast<int>(a.Stat("held") + b.Stat("held")));
  }
  stop.store(true);
  prober.join();
  std::chrono::microseconds worst_total(0), worst_asked(0);
  for (auto t : totals) worst_total = std::max(worst_total, t);
  for (auto t : asked) worst_asked = std::max(worst_asked, t);
  RecordProperty("probes", static_cast<int>(totals.size()));
  RecordProperty("probe_worst_us", static_cast<int>(worst_total.count()));
  RecordProperty("probe_worst_request_us", static_cast<int>(worst_asked.count()));
  RecordProperty("service_fds_max", static_cast<int>(max_fds));
  EXPECT_GT(totals.size(), 20u);
  EXPECT_EQ(unanswered, 0) << unanswered << " fresh requests were not answered within "
                           << kBurstProbeLimit.count() << " ms";
  EXPECT_LT(worst_asked, kBurstAnswerBound)
      << "a fresh request took " << worst_asked.count() << " us once connected";
  // The descriptors the service keeps for itself stayed free.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur <= 20000) {
    EXPECT_LT(max_fds, static_cast<int64_t>(files.rlim_cur) - 64)
        << "the service held " << max_fds << " descriptors";
  }
  EXPECT_TRUE(svc.Healthy());
}

// ---- Kills during start-up ------------------------------------------------------------

// Starts killed with SIGKILL leave no temporary record behind once a start
// has completed. Each start is killed at a random moment of its start-up, or
// earlier, the moment a temporary record shows up in the folder, so that
// kills land inside the short time a record is being written.
TEST(HostileKill, KilledStartsLeaveNoTemporaryRecords) {
  ServeHarness h(ClientPath());
  ASSERT_EQ(h.Prepare(), "");
  const auto t0 = Clock::now();
  ASSERT_EQ(h.Start(), "");
  const auto ready =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
  h.Kill();

  auto temporaries = [&] {
    int n = 0;
    for (const std::string& name : ListDir(h.config_dir()))
      if (name.starts_with(".tolv-write-")) ++n;
    return n;
  };
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<int64_t> delay(0, ready * 3 / 2);
  int watched_kills = 0;
  for (int i = 0; i < 30; ++i) {
    const int before = temporaries();
    ASSERT_EQ(h.Launch(), "");
    const auto until = Clock::now() + std::chrono::microseconds(delay(rng));
    while (Clock::now() < until) {
      if (temporaries() > before) {
        ++watched_kills;
        break;
      }
      std::this_thread::sleep_for(100us);
    }
    h.Kill();
  }
  RecordProperty("kills_while_writing", watched_kills);
  RecordProperty("temporaries_after_kills", temporaries());

  // A complete start, then a clean stop so that nothing of this run is
  // still being written when the folder is looked at.
  ASSERT_EQ(h.Start(), "");
  ASSERT_EQ(::kill(h.pid(), SIGTERM), 0);
  ASSERT_TRUE(h.WaitExit());
  EXPECT_EQ(temporaries(), 0) << "temporary records left in " << h.config_dir();
}

// A termination signal at any moment of start-up ends the service by its
// own clean-up, never by the signal's default action, and leaves no control
// record (and so no controller token) behind. Half the signals land the
// moment control.json appears, the others at a random moment of start-up.
TEST(HostileKill, TerminationDuringStartUpLeavesNoControlRecord) {
  ServeHarness h(ClientPath());
  ASSERT_EQ(h.Prepare(), "");
  ASSERT_FALSE(h.config_dir().empty());
  const auto t0 = Clock::now();
  ASSERT_EQ(h.Start(), "");
  const auto ready =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
  ASSERT_TRUE(h.Terminate());

  std::mt19937 rng(20261219);
  std::uniform_int_distribution<int64_t> delay(0, ready * 3 / 2);
  int at_record = 0;
  for (int i = 0; i < 40; ++i) {
    bool seen = false;
    ASSERT_FALSE(Exists(h.control_path())) << "try " << i << ": left by the try before";
    ASSERT_EQ(h.Launch(), "");
    const bool watch_record = i % 2 == 0;
    const auto until = Clock::now() + (watch_record ? std::chrono::microseconds(ready * 4)
                                                    : std::chrono::microseconds(delay(rng)));
    while (Clock::now() < until) {
      if (watch_record && Exists(h.control_path())) {
        ++at_record;
        seen = true;
        break;
      }
      std::this_thread::sleep_for(watch_record ? 20us : 100us);
    }
    ASSERT_TRUE(h.Terminate()) << "try " << i << ": no exit after SIGTERM";
    // A signal before the service took the signals ends the process by
    // its default action, which is sound: there is no record yet. Once the
    // record exists the service must end by itself.
    const proc::ExitStatus st = h.status();
    if (seen) {
      EXPECT_EQ(st.signal, 0) << "try " << i << ": ended by " << st.String();
    }
    EXPECT_FALSE(Exists(h.control_path()))
        << "try " << i << (watch_record ? " (at the record)" : " (random moment)")
        << ": control.json left behind";
  }
  RecordProperty("terms_at_record", at_record);
  EXPECT_GT(at_record, 0) << "no signal landed when the record appeared";
}

// ---- Framing and header ambiguity ------------------------------------------------------

// Transfer codings other than a lone "chunked" answer 501 and close: the
// body is never read as a further request.
TEST(HostileFraming, UnsupportedTransferCodingIsRefusedWithoutSmuggling) {
  START_SERVICE(svc);
  const std::string smuggled = "GET /healthz HTTP/1.1\r\nHost: " + svc.h().host() + "\r\n\r\n";
  struct Case {
    std::vector<std::string> lines;  // the Transfer-Encoding field lines
    bool parser_may_refuse;          // the HTTP parser itself may answer 400
  };
  const Case cases[] = {
      {{"chunked, identity"}, false}, {{"identity"}, false},         {{"x-unknown"}, false},
      {{"gzip, chunked"}, false},     {{"chunked, chunked"}, false}, {{"chunked", "chunked"}, true},
  };
  for (const Case& c : cases) {
    std::string te;
    for (const auto& v : c.lines) te += "Transfer-Encoding: " + v + "\r\n";
    SCOPED_TRACE(te);
    Wire w(svc.port());
    ASSERT_TRUE(w.connected());
    ASSERT_EQ(w.Send("POST /healthz HTTP/1.1\r\nHost: " + svc.h().host() + "\r\n" + te + "\r\n" +
                         smuggled,
                     After(5s)),
              Wire::Sent::kAll);
    std::string body;
    auto status = w.ReadReplyStatus(After(10s), &body);
    // A parser refusal comes before any body is read, which is as safe.
    // The refusal's body runs to the end of the connection.
    auto rest = w.ReadUntilClosed(After(10s));
    EXPECT_TRUE(rest.closed);
    if (!(c.parser_may_refuse && status == 400)) {
      EXPECT_EQ(status, 501) << body;
      EXPECT_NE((body + rest.data).find("Unsupported transfer encoding"), std::string::npos)
          << body + rest.data;
    }
    EXPECT_EQ(rest.data.find("HTTP/1.1"), std::string::npos)
        << "the body was answered as a request: " << rest.data;
  }
}

// A request with two Origin or two Host fields is refused whatever their
// order, even when one of them is right.
TEST(HostileFraming, DuplicateOriginOrHostIsRefused) {
  START_SERVICE(svc);
  const std::string own_host = svc.h().host(), own_origin = svc.h().control().origin;
  const std::string body = "{\"token\":\"" + svc.h().control().token + "\"}";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const Case cases[] = {
      {"origin, own first",
       {{"Host", own_host}, {"Origin", own_origin}, {"Origin", "http://evil.example"}}},
      {"origin, foreign first",
       {{"Host", own_host}, {"Origin", "http://evil.example"}, {"Origin", own_origin}}},
      {"origin, same twice", {{"Host", own_host}, {"Origin", own_origin}, {"Origin", own_origin}}},
      {"host, own first", {{"Host", own_host}, {"Host", "evil.example"}, {"Origin", own_origin}}},
      {"host, foreign first",
       {{"Host", "evil.example"}, {"Host", own_host}, {"Origin", own_origin}}},
      {"host, same twice", {{"Host", own_host}, {"Host", own_host}, {"Origin", own_origin}}},
  };
  // The same request with single fields succeeds, so a refusal below is
  // about the duplicate alone.
  {
    Wire w(svc.port());
    ASSERT_TRUE(w.connected());
    ASSERT_EQ(w.Send(LaunchHead(svc.h(), body.size()) + body, After(5s)), Wire::Sent::kAll);
    ASSERT_EQ(w.ReadReplyStatus(After(10s)), 200);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string req = "POST /api/launch HTTP/1.1\r\n";
    for (const auto& [name, value] : c.fields) req += name + ": " + value + "\r\n";
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
    Wire w(svc.port());
    ASSERT_TRUE(w.connected());
    ASSERT_EQ(w.Send(req, After(5s)), Wire::Sent::kAll);
    std::string reply;
    auto status = w.ReadReplyStatus(After(10s), &reply);
    ASSERT_TRUE(status);
    EXPECT_GE(*status, 400) << reply;
    EXPECT_LT(*status, 500) << reply;
  }
}

}  // namespace
}  // namespace tolv::e2e

#undef START_SERVICE  // this file's own
