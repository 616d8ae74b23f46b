// Load helper of bench/hostile/run.sh: holds a crowd of misbehaving
// connections open against a local HTTP service and, while they are open,
// times fresh GET /healthz requests (a new connection each) and samples the
// service's threads and resident memory.
//
//   hostile_flood --port P --pid PID --mode idle|slowloris|body --conns N
//                 [--seconds S] [--host H]
//
//   idle       each connection makes one GET /healthz, reads the reply and
//              then stays open, silent (kept-alive idle connections)
//   slowloris  each connection sends a request line and then one more
//              header line every two seconds, never finishing its head
//   body       each connection sends a whole POST head declaring a body of a
//              megabyte, a few bytes of it, and then nothing
//
// Connections the service closes are opened again, so the crowd stays at N.
// The result is one line of key=value figures on standard output.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  int port = 0;
  int pid = 0;
  std::string mode = "idle";
  int conns = 1000;
  int seconds = 10;
  std::string host;
};

enum class State { kConnecting, kAwaitReply, kHolding };

struct Conn {
  int fd = -1;
  State state = State::kConnecting;
  Clock::time_point next_drip{};
};

int64_t ProcStatus(int pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

int Connect(int port, bool nonblocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The crowd: one thread with epoll.
class Crowd {
 public:
  explicit Crowd(const Options& o) : o_(o), conns_(static_cast<size_t>(o.conns)) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  }
  ~Crowd() {
    for (Conn& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
    ::close(ep_);
  }

  // Opens every connection, then keeps the crowd up until stop is set.
  void Run(const std::atomic<bool>& stop, std::atomic<bool>& ready) {
    const auto until_ready = Clock::now() + 60s;
    for (size_t i = 0; i < conns_.size(); ++i) Open(i);
    epoll_event events[256];
    while (!stop.load()) {
      int n = ::epoll_wait(ep_, events, 256, 100);
      for (int k = 0; k < n; ++k) Event(events[k].data.u64, events[k].events);
      const auto now = Clock::now();
      for (size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = conns_[i];
        if (c.fd < 0) {
          Open(i);
        } else if (o_.mode == "slowloris" && c.state == State::kHolding && now >= c.next_drip) {
          c.next_drip = now + 2s;
          if (!Send(c, "X-Slow: 1\r\n")) Reopen(i);
        }
      }
      if (!ready.load() && (Holding() == conns_.size() || Clock::now() > until_ready))
        ready.store(true);
    }
  }

  size_t Holding() const {
    return static_cast<size_t>(std::count_if(conns_.begin(), conns_.end(), [](const Conn& c) {
      return c.fd >= 0 && c.state == State::kHolding;
    }));
  }
  int64_t reopened() const { return reopened_; }

 private:
  std::string Host() const {
    return o_.host.empty() ? "localhost:" + std::to_string(o_.port) : o_.host;
  }

  void Open(size_t i) {
    Conn& c = conns_[i];
    c.fd = Connect(o_.port, true);
    if (c.fd < 0) return;  // tried again on the next round
    c.state = State::kConnecting;
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = i;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
  }

  void Reopen(size_t i) {
    Conn& c = conns_[i];
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    ++reopened_;
  }

  bool Send(Conn& c, std::string_view data) {
    ssize_t n = ::send(c.fd, data.data(), data.size(), MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(data.size());
  }

  void Event(size_t i, uint32_t what) {
    Conn& c = conns_[i];
    if (c.fd < 0) return;
    if (c.state == State::kConnecting && (what & EPOLLOUT)) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return Reopen(i);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = i;
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
      std::string first;
      if (o_.mode == "idle") {
        first = "GET /healthz HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n";
        c.state = State::kAwaitReply;
      } else if (o_.mode == "slowloris") {
        first = "GET /healthz HTTP/1.1\r\nHost: " + Host() + "\r\n";
        c.state = State::kHolding;
        c.next_drip = Clock::now() + 2s;
      } else {
        first = "POST /api/launch HTTP/1.1\r\nHost: " + Host() + "\r\nOrigin: http://" + Host() +
                "\r\nContent-Type: application/json\r\nContent-Length: 1048576\r\n\r\n{\"tok";
        c.state = State::kHolding;
      }
      if (!Send(c, first)) Reopen(i);
      return;
    }
    if (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      char buf[4096];
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        return Reopen(i);
      }
      // The reply to the first request of an idle connection; anything on
      // the others is a refusal, and the server closes them next.
      if (c.state == State::kAwaitReply &&
          std::string_view(buf, static_cast<size_t>(n)).find("\r\n\r\n") != std::string_view::npos)
        c.state = State::kHolding;
    }
  }

  const Options& o_;
  std::vector<Conn> conns_;
  int ep_ = -1;
  int64_t reopened_ = 0;
};

// One GET /healthz on a fresh connection; its time in milliseconds, or a
// negative number when it failed or took more than 5 s.
double Probe(const Options& o) {
  const auto t0 = Clock::now();
  int fd = Connect(o.port, false);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::string host = o.host.empty() ? "localhost:" + std::to_string(o.port) : o.host;
  const std::string req =
      "GET /healthz HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  double ms = -1;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    std::string got;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (got.starts_with("HTTP/1.1 200"))
      ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  ::close(fd);
  return ms;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::ceil(p / 100 * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(i, 1, v.size()) - 1];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--port")
      o.port = std::atoi(v);
    else if (k == "--pid")
      o.pid = std::atoi(v);
    else if (k == "--mode")
      o.mode = v;
    else if (k == "--conns")
      o.conns = std::atoi(v);
    else if (k == "--seconds")
      o.seconds = std::atoi(v);
    else if (k == "--host")
      o.host = v;
    else {
      std::fprintf(stderr, "hostile_flood: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (o.port <= 0 || o.pid <= 0 || o.conns <= 0 ||
      (o.mode != "idle" && o.mode != "slowloris" && o.mode != "body")) {
    std::fprintf(stderr,
                 "usage: hostile_flood --port P --pid PID --mode idle|slowloris|body --conns N "
                 "[--seconds S] [--host H]\n");
    return 2;
  }
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);
  if (nofile.rlim_cur < static_cast<rlim_t>(o.conns) + 64) {
    std::fprintf(stderr, "hostile_flood: the open-file limit %llu is too low for %d connections\n",
                 static_cast<unsigned long long>(nofile.rlim_cur), o.conns);
    return 1;
  }

  Crowd crowd(o);
  std::atomic<bool> stop{false}, ready{false};
  std::thread crowd_thread([&] { crowd.Run(stop, ready); });
  while (!ready.load()) std::this_thread::sleep_for(50ms);
  const size_t held_at_start = crowd.Holding();

  std::vector<double> times;
  int failed = 0;
  int64_t threads = 0, rss_kib = 0;
  const auto end = Clock::now() + std::chrono::seconds(o.seconds);
  auto next_sample = Clock::now();
  while (Clock::now() < end) {
    double ms = Probe(o);
    if (ms < 0)
      ++failed;
    else
      times.push_back(ms);
    if (Clock::now() >= next_sample) {
      threads = std::max(threads, ProcStatus(o.pid, "Threads"));
      rss_kib = std::max(rss_kib, ProcStatus(o.pid, "VmRSS"));
      next_sample = Clock::now() + 250ms;
    }
    std::this_thread::sleep_for(5ms);
  }
  const size_t held_at_end = crowd.Holding();
  stop.store(true);
  crowd_thread.join();

  // Failed probes count as 5 s in the percentiles.
  std::vector<double> all = times;
  all.insert(all.end(), static_cast<size_t>(failed), 5000.0);
  std::printf(
      "mode=%s conns=%d held_start=%zu held_end=%zu reopened=%lld threads=%lld rss_kib=%lld "
      "probes=%zu failed=%d p50_ms=%.3f p99_ms=%.3f max_ms=%.3f\n",
      o.mode.c_str(), o.conns, held_at_start, held_at_end, static_cast<long long>(crowd.reopened()),
      static_cast<long long>(threads), static_cast<long long>(rss_kib), all.size(), failed,
      Percentile(all, 50), Percentile(all, 99), Percentile(all, 100));
  return 0;
}
