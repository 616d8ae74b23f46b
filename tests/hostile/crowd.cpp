// A crowd of connections to a local HTTP service, held until the helper is
// killed: the hostile tests start one or more of these beside the service
// and probe it meanwhile.
//
//   hostile_crowd --port P --host H --mode idle|body --conns N [--life-ms L]
//
//   idle  N connections opened at once, each sending one GET /healthz and
//         then staying open and silent; the service may close them (they
//         are not opened again)
//   body  N connections, each sending a POST head that declares a body of a
//         megabyte and a few bytes of it, then nothing; each is closed by
//         the helper after about L ms (between L/2 and 3L/2) and a new one
//         opened, so that the crowd keeps arriving and departing; ones the
//         service closes are opened again too
//
// It prints "open <n>" once n connections are connected for the first time,
// then "stats opened=<a> closed=<b> held=<c>" once a second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <unordered_map>

namespace {

using Clock = std::chrono::steady_clock;

struct Conn {
  uint64_t gen = 0;
  bool connected = false;
  Clock::time_point close_at{};
};

struct Crowd {
  int port = 0;
  std::string host;
  bool body = false;
  int want = 0;
  int life_ms = 2000;
  int ep = -1;
  std::unordered_map<int, Conn> conns;
  struct Aged {
    Clock::time_point at;
    int fd;
    uint64_t gen;
  };
  std::deque<Aged> by_age;  // body mode: the order of closing
  uint64_t next_gen = 0;
  std::mt19937 rng{20261219};
  long opened = 0;
  long closed = 0;
  int connected = 0;

  std::string Payload() const {
    if (body) {
      return "POST /api/launch HTTP/1.1\r\nHost: " + host +
             "\r\nContent-Type: application/json\r\nContent-Length: 1048576\r\n\r\n{\"tok";
    }
    return "GET /healthz HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  }

  bool Open() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
      ::close(fd);
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    Conn c;
    c.gen = ++next_gen;
    if (body) {
      std::uniform_int_distribution<int> life(life_ms / 2, life_ms * 3 / 2);
      c.close_at = Clock::now() + std::chrono::milliseconds(life(rng));
      by_age.push_back(Aged{c.close_at, fd, c.gen});
    }
    conns.emplace(fd, c);
    ++opened;
    return true;
  }

  void Close(int fd) {
    auto it = conns.find(fd);
    if (it == conns.end()) return;
    if (it->second.connected) --connected;
    conns.erase(it);
    ::close(fd);
    ++closed;
  }

  void OnEvent(int fd, uint32_t events) {
    auto it = conns.find(fd);
    if (it == conns.end()) return;
    Conn& c = it->second;
    if (!c.connected && (events & EPOLLOUT)) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        Close(fd);
        return;
      }
      c.connected = true;
      ++connected;
      const std::string p = Payload();
      (void)::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.fd = fd;
      ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0 && errno == EINTR) continue;
        Close(fd);
        return;
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Crowd crowd;
  std::string mode = "idle";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") crowd.port = std::atoi(v.c_str());
    else if (k == "--host") crowd.host = v;
    else if (k == "--mode") mode = v;
    else if (k == "--conns") crowd.want = std::atoi(v.c_str());
    else if (k == "--life-ms") crowd.life_ms = std::atoi(v.c_str());
  }
  crowd.body = mode == "body";
  if (crowd.port <= 0 || crowd.want <= 0 || crowd.host.empty() || crowd.life_ms < 2) {
    std::fprintf(stderr, "usage: hostile_crowd --port P --host H --mode idle|body --conns N\n");
    return 2;
  }
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  crowd.ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (crowd.ep < 0) return 1;

  // The first wave goes out at once.
  for (int i = 0; i < crowd.want; ++i) {
    if (!crowd.Open()) break;
  }
  bool announced = false;
  auto next_stats = Clock::now() + std::chrono::seconds(1);
  epoll_event events[512];
  for (;;) {
    int n = ::epoll_wait(crowd.ep, events, 512, 10);
    for (int i = 0; i < n; ++i) crowd.OnEvent(events[i].data.fd, events[i].events);
    const auto now = Clock::now();
    if (!announced && crowd.connected >= crowd.want) {
      announced = true;
      std::printf("open %d\n", crowd.connected);
      std::fflush(stdout);
    }
    if (crowd.body) {
      // Lives end in the order they began (each within its spread, so
      // the order is close enough); an entry whose descriptor was closed
      // and reused since is stale.
      while (!crowd.by_age.empty() && crowd.by_age.front().at <= now) {
        const Crowd::Aged a = crowd.by_age.front();
        crowd.by_age.pop_front();
        auto it = crowd.conns.find(a.fd);
        if (it != crowd.conns.end() && it->second.gen == a.gen) crowd.Close(a.fd);
      }
      while (static_cast<int>(crowd.conns.size()) < crowd.want && crowd.Open()) {
      }
    }
    if (now >= next_stats) {
      next_stats = now + std::chrono::seconds(1);
      std::printf("stats opened=%ld closed=%ld held=%d\n", crowd.opened, crowd.closed,
                  crowd.connected);
      std::fflush(stdout);
    }
  }
}
