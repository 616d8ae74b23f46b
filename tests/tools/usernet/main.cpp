// tolv-usernet: the user-mode network of a VM as a program, for the
// network's end-to-end tests and benchmark; installed nowhere.
//
//   tolv-usernet start --endpoint PATH [--qemu-socket PATH] [--subnet CIDR] [--gateway-mac MAC] [--mtu N]
//                      [--lease IP=MAC]... [--capture FILE] [--forward KEY=VALUE]...
//                      [--tap NAME --netns PID [--tap-offload on|off]]
//   tolv-usernet guest --qemu-socket PATH --mac MAC [--mtu N]
//   tolv-usernet client --endpoint PATH --subnet ADDR <op> ...
//
// A failure exits 1 with its text on standard error; log lines go to
// standard error as level=<level> msg="...".
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/log.h"
#include "internal/foundation/json/codec.h"
#include "internal/vm/config/doradize/config.h"
#include "internal/vm/config/doradize/instance.h"
#include "internal/vm/network/client/usernet.h"
#include "internal/vm/network/start.h"
#include "internal/vm/network/switch/switch.h"
#include "internal/foundation/web/fd_conn.h"

namespace {

using namespace tolv;
using namespace std::chrono_literals;

int Fail(const std::string& text) {
  std::cerr << text << "\n";
  return 1;
}

// The flags of a command line: "--name value" pairs, a repeated flag
// collecting every value, and the words that are no flag.
struct Args {
  std::multimap<std::string, std::string> flags;
  std::vector<std::string> words;

  std::optional<std::string> One(const std::string& name) const {
    auto it = flags.find(name);
    if (it == flags.end()) return std::nullopt;
    return it->second;
  }
  std::string Get(const std::string& name, std::string fallback = {}) const { return One(name).value_or(fallback); }
  std::vector<std::string> All(const std::string& name) const {
    std::vector<std::string> out;
    for (auto [a, b] = flags.equal_range(name); a != b; ++a) out.push_back(a->second);
    return out;
  }
};

base::Result<Args> Parse(int argc, char** argv, int from) {
  Args a;
  for (int i = from; i < argc; i++) {
    std::string w = argv[i];
    if (w.starts_with("--")) {
      if (i + 1 >= argc) return base::Fail("flag " + w + " needs a value");
      a.flags.emplace(w.substr(2), argv[++i]);
    } else {
      a.words.push_back(w);
    }
  }
  return a;
}

base::Result<std::pair<std::string, std::string>> KeyValue(const std::string& text) {
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return base::Fail("expected KEY=VALUE, got " + text);
  return std::make_pair(text.substr(0, eq), text.substr(eq + 1));
}

base::Result<int64_t> Number(const std::string& name, const std::string& text) {
  try {
    size_t used = 0;
    int64_t v = std::stoll(text, &used);
    if (used != text.size()) throw std::invalid_argument(text);
    return v;
  } catch (...) {
    return base::Fail("invalid --" + name + ": " + text);
  }
}

// A context that SIGTERM or SIGINT ends. Call before any thread starts.
base::Context SignalContext() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread([set, cancel = cancel] {
    int sig = 0;
    sigwait(&set, &sig);
    cancel();
  }).detach();
  return ctx;
}

struct Tap {
  int fd = -1;
  bool offloads = false;  // opened with IFF_VNET_HDR
};

// The TAP device name inside the network namespace of pid, opened on a
// thread of its own (the namespace change stays on that thread). With
// offloads it carries the virtio-net header when the kernel offers it,
// and opens plain otherwise.
base::Result<Tap> OpenTapIn(const std::string& name, const std::string& pid, bool offloads) {
  std::promise<base::Result<Tap>> done;
  auto result = done.get_future();
  std::thread([&] {
    int ns = ::open(("/proc/" + pid + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return done.set_value(base::Fail(base::SysErr("open netns of " + pid, errno)));
    if (::setns(ns, CLONE_NEWNET) != 0) {
      int code = errno;
      ::close(ns);
      return done.set_value(base::Fail(base::SysErr("setns", code)));
    }
    ::close(ns);
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return done.set_value(base::Fail(base::SysErr("open /dev/net/tun", errno)));
    unsigned int features = 0;
    // The header's fields are little-endian, as the kernel reads them on a
    // little-endian machine without TUNSETVNETLE.
    bool vnet = offloads && std::endian::native == std::endian::little && ::ioctl(fd, TUNGETFEATURES, &features) == 0 &&
                (features & IFF_VNET_HDR);
    ifreq ifr{};
    ifr.ifr_flags = static_cast<short>(IFF_TAP | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0));
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0 && vnet) {
      vnet = false;
      ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
      if (::ioctl(fd, TUNSETIFF, &ifr) == 0) return done.set_value(Tap{fd, false});
    } else {
      if (vnet) {
        int size = static_cast<int>(vm::network::tap::kVnetHeaderSize);
        if (::ioctl(fd, TUNSETVNETHDRSZ, &size) != 0) {
          // A descriptor that keeps another header size cannot be used.
          ::close(fd);
          return done.set_value(base::Fail(base::SysErr("TUNSETVNETHDRSZ " + name, errno)));
        }
      }
      return done.set_value(Tap{fd, vnet});
    }
    int code = errno;
    ::close(fd);
    done.set_value(base::Fail(base::SysErr("TUNSETIFF " + name, code)));
  }).join();
  return result.get();
}

int Start(const Args& a) {
  vm::network::usernet::GVisorNetstackOpts o;
  o.Endpoint = a.Get("endpoint");
  if (o.Endpoint.empty()) return Fail("--endpoint is required");
  o.QemuSocket = a.Get("qemu-socket");
  o.Subnet = a.Get("subnet", "192.168.5.0/24");
  o.GatewayMACAddress = a.Get("gateway-mac");
  auto mtu = Number("mtu", a.Get("mtu", "1500"));
  if (!mtu) return Fail(mtu.error().message());
  o.MTU = *mtu;
  for (const std::string& l : a.All("lease")) {
    auto kv = KeyValue(l);
    if (!kv) return Fail(kv.error().message());
    o.DefaultLeases[kv->first] = kv->second;
  }
  o.CaptureFile = a.Get("capture");
  for (const std::string& f : a.All("forward")) {
    auto kv = KeyValue(f);
    if (!kv) return Fail(kv.error().message());
    o.Forwards[kv->first] = kv->second;
  }
  base::Context ctx = SignalContext();
  if (auto tap = a.One("tap")) {
    auto pid = a.One("netns");
    if (!pid) return Fail("--tap needs --netns");
    std::string offload = a.Get("tap-offload", "on");
    if (offload != "on" && offload != "off") return Fail("invalid --tap-offload: " + offload);
    auto opened = OpenTapIn(*tap, *pid, offload == "on");
    if (!opened) return Fail(opened.error().message());
    auto conn = web::NewFdConn(opened->fd, opened->fd);
    if (!conn) return Fail(conn.error().message());
    o.DgramConn = std::shared_ptr<web::Conn>(std::move(*conn));
    o.DgramOffloads = opened->offloads;
    base::log::Info(std::string("tap ") + *tap + (opened->offloads ? " with" : " without") + " segment offload");
  }
  o.Async = false;
  if (base::Error err = vm::network::usernet::StartGVisorNetstack(ctx, std::move(o))) return Fail(err.message());
  return 0;
}

// ---- guest ------------------------------------------------------------------

base::Error Ioctl(int fd, unsigned long request, ifreq& ifr, const char* what) {
  if (::ioctl(fd, request, &ifr) != 0) return base::SysErr(what, errno);
  return {};
}

base::Error InterfaceUp(int sock, const char* name, std::optional<int> mtu) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (mtu) {
    ifr.ifr_mtu = *mtu;
    if (base::Error err = Ioctl(sock, SIOCSIFMTU, ifr, "SIOCSIFMTU")) return err;
  }
  if (base::Error err = Ioctl(sock, SIOCGIFFLAGS, ifr, "SIOCGIFFLAGS")) return err;
  ifr.ifr_flags |= IFF_UP;
  return Ioctl(sock, SIOCSIFFLAGS, ifr, "SIOCSIFFLAGS");
}

// Reads what fd has now, and waits with poll only when it has nothing, as
// QEMU's main loop does with the TAP and the socket: one wait for a burst.
// A read that blocks in the socket instead would be woken each time the
// far end takes bytes this side wrote (the kernel wakes every sleeper on
// the socket when its send buffer drains), and the far end would pay for
// waking a thread that has nothing to read. read is read(2) or recv(2)
// without waiting.
template <class Read>
ssize_t ReadOrWait(int fd, Read read) {
  for (;;) {
    ssize_t n = read();
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return n;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return -1;
  }
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int Guest(const Args& a) {
  std::string path = a.Get("qemu-socket");
  if (path.empty()) return Fail("--qemu-socket is required");
  auto mac = vm::network::tap::ParseMAC(a.Get("mac"));
  if (!mac || mac->size() != 6) return Fail("invalid --mac");
  std::optional<int> mtu;
  if (auto m = a.One("mtu")) {
    auto v = Number("mtu", *m);
    if (!v) return Fail(v.error().message());
    mtu = static_cast<int>(*v);
  }
  if (::unshare(CLONE_NEWNET) != 0) return Fail(base::SysErr("unshare", errno).message());
  int tap = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tap < 0) return Fail(base::SysErr("open /dev/net/tun", errno).message());
  ifreq ifr{};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, "tap0", IFNAMSIZ - 1);
  if (base::Error err = Ioctl(tap, TUNSETIFF, ifr, "TUNSETIFF")) return Fail(err.message());
  // Reads of the TAP do not wait (see ReadOrWait); its writes never do, as
  // the kernel gives a TAP an unbounded send buffer.
  if (::fcntl(tap, F_SETFL, ::fcntl(tap, F_GETFL) | O_NONBLOCK) != 0) {
    return Fail(base::SysErr("fcntl O_NONBLOCK", errno).message());
  }
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq hw{};
  std::strncpy(hw.ifr_name, "tap0", IFNAMSIZ - 1);
  hw.ifr_hwaddr.sa_family = ARPHRD_ETHER;
  std::memcpy(hw.ifr_hwaddr.sa_data, mac->data(), 6);
  if (base::Error err = Ioctl(sock, SIOCSIFHWADDR, hw, "SIOCSIFHWADDR")) return Fail(err.message());
  if (base::Error err = InterfaceUp(sock, "lo", std::nullopt)) return Fail(err.message());
  if (base::Error err = InterfaceUp(sock, "tap0", mtu)) return Fail(err.message());
  ::close(sock);

  int link = -1;
  auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    link = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) return Fail("--qemu-socket path too long");
    std::memcpy(sa.sun_path, path.data(), path.size());
    if (::connect(link, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
    int code = errno;
    ::close(link);
    if (std::chrono::steady_clock::now() >= until) return Fail(base::SysErr("connect " + path, code).message());
    std::this_thread::sleep_for(100ms);
  }
  std::cout << getpid() << "\n" << std::flush;

  // TAP to the link with the four-byte length, and back.
  std::thread out([tap, link] {
    std::vector<char> buf(70000);
    for (;;) {
      ssize_t n = ReadOrWait(tap, [&] { return ::read(tap, buf.data() + 4, buf.size() - 4); });
      if (n <= 0) break;
      uint32_t len = static_cast<uint32_t>(n);
      buf[0] = static_cast<char>(len >> 24);
      buf[1] = static_cast<char>(len >> 16);
      buf[2] = static_cast<char>(len >> 8);
      buf[3] = static_cast<char>(len);
      if (!WriteAll(link, buf.data(), static_cast<size_t>(n) + 4)) break;
    }
    ::shutdown(link, SHUT_RDWR);
  });
  // The other way, as QEMU reads the stream: as much as is there at a
  // time, then each whole frame to the TAP.
  std::vector<char> buf(4 * 70000);
  size_t start = 0, end = 0;
  for (;;) {
    if (buf.size() - end < 70004) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    ssize_t got = ReadOrWait(link, [&] { return ::recv(link, buf.data() + end, buf.size() - end, MSG_DONTWAIT); });
    if (got <= 0) break;
    end += static_cast<size_t>(got);
    bool bad = false;
    while (end - start >= 4) {
      const char* len = buf.data() + start;
      uint32_t n = (uint32_t(uint8_t(len[0])) << 24) | (uint32_t(uint8_t(len[1])) << 16) |
                   (uint32_t(uint8_t(len[2])) << 8) | uint32_t(uint8_t(len[3]));
      if (n > 70000) {
        bad = true;
        break;
      }
      if (end - start - 4 < n) break;
      (void)!::write(tap, len + 4, n);
      start += 4 + n;
    }
    if (bad) break;
    if (start == end) start = end = 0;
  }
  ::close(tap);
  out.join();
  return 0;
}

// ---- client -----------------------------------------------------------------

int ClientOp(const Args& a) {
  std::string endpoint = a.Get("endpoint");
  auto subnet = netip::ParseIP(a.Get("subnet"));
  if (endpoint.empty() || !subnet) return Fail("--endpoint and --subnet are required");
  if (a.words.empty()) return Fail("no client operation");
  auto client = vm::network::usernet::Client::Create(endpoint, *subnet);
  if (!client) return Fail(client.error().message());
  const std::string& op = a.words[0];
  base::Context ctx = base::Context::Background();
  auto instance = [&] {
    vm::config::doradize::Instance i;
    i.hostname = a.Get("hostname");
    i.config = std::make_shared<vm::config::doradize::ZeviZEZI>();
    vm::config::guestidentity::Identity id;
    id.mac_address = a.Get("mac");
    i.config->guest_identity = id;
    return i;
  };
  if (op == "configure-driver") {
    auto port = Number("ssh-port", a.Get("ssh-port", "0"));
    if (!port) return Fail(port.error().message());
    vm::config::doradize::Instance i = instance();
    for (const std::string& h : a.All("host")) {
      auto kv = KeyValue(h);
      if (!kv) return Fail(kv.error().message());
      i.config->host_resolver.hosts[kv->first] = kv->second;
    }
    if (base::Error err = (*client)->ConfigureDriver(ctx, i, static_cast<int>(*port))) return Fail(err.message());
    return 0;
  }
  if (op == "resolve") {
    auto ip = (*client)->ResolveIPAddress(ctx, a.Get("mac"));
    if (!ip) return Fail(ip.error().message());
    std::cout << *ip << "\n";
    return 0;
  }
  if (op == "unexpose-ssh") {
    auto port = Number("port", a.Get("port"));
    if (!port) return Fail(port.error().message());
    if (base::Error err = (*client)->UnExposeSSH(static_cast<int>(*port))) return Fail(err.message());
    return 0;
  }
  if (op == "leases") {
    auto leases = (*client)->Leases(ctx);
    if (!leases) return Fail(leases.error().message());
    json::Value v = json::Value::object();
    for (const auto& [ip, mac] : *leases) v[ip] = mac;
    std::cout << json::Write(v).value_or("{}") << "\n";
    return 0;
  }
  if (op == "wait-ssh") {
    if (base::Error err = (*client)->WaitOpeningSSHPort(ctx, instance())) return Fail(err.message());
    return 0;
  }
  return Fail("unknown client operation " + op);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail("usage: tolv-usernet start|guest|client ...");
  std::string command = argv[1];
  auto args = Parse(argc, argv, 2);
  if (!args) return Fail(args.error().message());
  if (command == "start") return Start(*args);
  if (command == "guest") return Guest(*args);
  if (command == "client") return ClientOp(*args);
  return Fail("unknown command " + command);
}
