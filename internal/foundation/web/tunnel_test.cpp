// The CONNECT and SOCKS5 clients against a scripted proxy on the other end
// of a socket pair, and the copy that carries a tunnel's bytes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "internal/foundation/web/client.h"
#include "internal/foundation/web/connect_proxy.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/fd_conn.h"
#include "internal/foundation/web/socket.h"
#include "internal/foundation/web/socks5.h"
#include "internal/foundation/web/test_certs.h"
#include "internal/foundation/web/test_tls.h"

namespace tolv::web {
namespace {

using namespace std::chrono_literals;

// The client's Conn and a thread that plays the proxy on the other fd.
struct Pair {
  std::unique_ptr<Conn> client;
  int server = -1;
  std::thread proxy;

  // The script is copied into the thread, but what it captured by reference is not. Test locals
  // that it writes to have to be declared before the Pair, so that ~Pair has joined the thread
  // before they go.
  explicit Pair(std::function<void(int fd)> script) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client = std::move(*NewFdConn(fds[0], fds[0]));
    server = fds[1];
    proxy = std::thread([script, fd = server] { script(fd); });
  }
  ~Pair() {
    // The script has to be over before its descriptor is closed. The joinable check covers a test
    // that joined the thread itself to read what the script recorded.
    if (proxy.joinable()) proxy.join();
    ::close(server);
  }
};

// Asks for no more than is still missing, so bytes after the nth stay in the socket for the next
// call. A failed read or the end of the stream gives a shorter string.
std::string ReadN(int fd, size_t n) {
  std::string out;
  while (out.size() < n) {
    char buf[512];
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, r);
  }
  return out;
}

// Reads one byte at a time so that nothing after the blank line is taken from the socket. The
// blank line is part of the result.
std::string ReadHead(int fd) {
  std::string out;
  char c;
  while (!out.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) out.push_back(c);
  return out;
}

void WriteAll(int fd, std::string_view s) { (void)!::write(fd, s.data(), s.size()); }

// An error ends the loop just as the end of the stream does, so a broken connection shows up as
// missing bytes.
std::string ReadAllFrom(Conn& c) {
  std::string out;
  char buf[256];
  for (;;) {
    base::Result<size_t> n = c.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(ConnectTunnel, SendsRequestAndServesBytesBehindTheAnswer) {
  std::string seen;
  Pair p([&](int fd) {
    seen = ReadHead(fd);
    // Head and payload leave in one write, so the client may read past the blank line. Those bytes
    // have to be kept and served by the returned Conn.
    WriteAll(fd, "HTTP/1.1 200 Connection established\r\nVia: x\r\n\r\nearly bytes");
    ::shutdown(fd, SHUT_WR);
  });
  // An empty password still makes credentials: "u:" encodes to dTo=, the value expected below.
  ConnectRequest req{"203.0.113.9:443", true, "u", ""};
  base::Result<std::unique_ptr<Conn>> tunnel =
      ConnectTunnel(base::Context::Background(), std::move(p.client), req);
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  EXPECT_EQ((*tunnel)->Buffered(), 11u);
  EXPECT_EQ(ReadAllFrom(**tunnel), "early bytes");
  // The join orders the script's write to seen before the comparison that follows.
  p.proxy.join();
  EXPECT_EQ(seen,
            "CONNECT 203.0.113.9:443 HTTP/1.1\r\nHost: 203.0.113.9:443\r\n"
            "Proxy-Authorization: Basic dTo=\r\n\r\n");
}

TEST(ConnectTunnel, NoBytesBehindTheAnswerGivesTheConnectionItself) {
  Pair p([](int fd) {
    ReadHead(fd);
    // HTTP/1.0 has to be accepted too, and a 200 without any header is enough.
    WriteAll(fd, "HTTP/1.0 200 OK\r\n\r\n");
    EXPECT_EQ(ReadN(fd, 4), "ping");
    WriteAll(fd, "pong");
  });
  base::Result<std::unique_ptr<Conn>> tunnel =
      ConnectTunnel(base::Context::Background(), std::move(p.client), {"example.test:443"});
  ASSERT_TRUE(tunnel);
  EXPECT_EQ((*tunnel)->Buffered(), 0u);
  ASSERT_TRUE((*tunnel)->Write("ping"));
  char buf[4];
  size_t got = 0;
  while (got < 4) got += *(*tunnel)->Read(buf + got, 4 - got);
  EXPECT_EQ(std::string(buf, 4), "pong");
}

TEST(ConnectTunnel, StatusOtherThan200IsRefused) {
  // 204 and 201 are successes in HTTP, yet they must not open a tunnel either.
  for (int status : {407, 204, 201, 502}) {
    std::string answer =
        "HTTP/1.1 " + std::to_string(status) + " Nope\r\nContent-Length: 0\r\n\r\n";
    Pair p([&](int fd) {
      ReadHead(fd);
      WriteAll(fd, answer);
    });
    base::Result<std::unique_ptr<Conn>> tunnel =
        ConnectTunnel(base::Context::Background(), std::move(p.client), {"a.test:443"});
    ASSERT_FALSE(tunnel);
    const auto* e = base::As<ConnectStatusError>(tunnel.error());
    ASSERT_TRUE(e) << tunnel.error().message();
    EXPECT_EQ(e->status(), status);
    EXPECT_EQ(tunnel.error().message(),
              "proxy CONNECT rejected with HTTP " + std::to_string(status));
  }
}

TEST(ConnectTunnel, BadAnswersAndEndOfStream) {
  // Three ways to be malformed: no HTTP status line, a status that is not a number, and a head
  // that ends before its blank line. The last depends on the shutdown below, since the context has
  // no deadline to end the wait.
  for (std::string answer :
       {std::string("SSH-2.0-x\r\n\r\n"), std::string("HTTP/1.1 2x0 OK\r\n\r\n"),
        std::string("HTTP/1.1 200 OK\r\n")}) {
    Pair p([&](int fd) {
      ReadHead(fd);
      WriteAll(fd, answer);
      ::shutdown(fd, SHUT_WR);
    });
    base::Result<std::unique_ptr<Conn>> tunnel =
        ConnectTunnel(base::Context::Background(), std::move(p.client), {"a.test:443"});
    ASSERT_FALSE(tunnel) << answer;
    EXPECT_TRUE(base::As<ConnectResponseError>(tunnel.error())) << tunnel.error().message();
  }
}

TEST(ConnectTunnel, DeadlineEndsAWaitForTheAnswer) {
  // The proxy takes the request and stays silent. Its second read returns once the client's end is
  // closed, so the join in ~Pair would hang if a failed ConnectTunnel kept the connection open.
  Pair p([](int fd) {
    ReadHead(fd);
    char c;
    (void)!::read(fd, &c, 1);  // until the client closes
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  auto start = std::chrono::steady_clock::now();
  base::Result<std::unique_ptr<Conn>> tunnel =
      ConnectTunnel(ctx, std::move(p.client), {"a.test:443"});
  cancel();
  ASSERT_FALSE(tunnel);
  // The bound is far above the 100 ms deadline, so that a slow machine still passes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(base::As<ConnectResponseError>(tunnel.error()));
  EXPECT_TRUE(base::Is(tunnel.error(), base::ErrDeadlineExceeded())) << tunnel.error().message();
}

TEST(ConnectTunnel, CancelEndsAWaitForTheAnswer) {
  Pair p([](int fd) {
    ReadHead(fd);
    char c;
    (void)!::read(fd, &c, 1);
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The delay gives ConnectTunnel time to reach its wait, so that the cancel meets it there.
  std::thread later([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  base::Result<std::unique_ptr<Conn>> tunnel =
      ConnectTunnel(ctx, std::move(p.client), {"a.test:443"});
  // Joined before the first ASSERT, which returns on failure: destroying a thread that is still
  // joinable would end the process.
  later.join();
  ASSERT_FALSE(tunnel);
  EXPECT_TRUE(base::Is(tunnel.error(), base::ErrCanceled())) << tunnel.error().message();
}

TEST(SOCKS5, CredentialsAndDomainTarget) {
  std::string greeting, auth, request;
  Pair p([&](int fd) {
    // Version, method count and two methods: with credentials the client offers both no
    // authentication (0) and user name with password (2).
    greeting = ReadN(fd, 4);
    WriteAll(fd, std::string("\x05\x02", 2));
    std::string head = ReadN(fd, 2);
    // Length bytes are read as unsigned, since a plain char above 127 could be negative and turn
    // into a huge count.
    auth = head + ReadN(fd, static_cast<unsigned char>(head[1]));
    std::string plen = ReadN(fd, 1);
    auth += plen + ReadN(fd, static_cast<unsigned char>(plen[0]));
    WriteAll(fd, std::string("\x01\x00", 2));
    request = ReadN(fd, 5);
    // The fifth byte is the length of the name, and the two bytes after the name are the port.
    request += ReadN(fd, static_cast<unsigned char>(request[4]) + 2);
    // The bound address comes as a name, so the client has to use its length byte to find the end
    // of the reply: 5 + 4 + 2 = 11 bytes. The tunnel's own data starts right after.
    WriteAll(fd, std::string("\x05\x00\x00\x03\x04host\x01\xbb", 11));
    WriteAll(fd, "hello");
    ::shutdown(fd, SHUT_WR);
  });
  base::Result<std::unique_ptr<Conn>> c =
      SOCKS5DialWithConn(base::Context::Background(), std::move(p.client), "sub.example.test:443",
                         SOCKS5Auth{"u", "p"});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(ReadAllFrom(**c), "hello");
  p.proxy.join();
  EXPECT_EQ(greeting, std::string("\x05\x02\x00\x02", 4));
  EXPECT_EQ(auth, std::string("\x01\x01u\x01p", 5));
  // 0x10 is 16, the length of the name, and 0x01bb is port 443. The name goes to the proxy
  // unresolved.
  EXPECT_EQ(request, std::string("\x05\x01\x00\x03\x10sub.example.test\x01\xbb", 23));
}

TEST(SOCKS5, LiteralsGoAsAddresses) {
  struct Case {
    const char* target;
    std::string want;  // the address part of the request
  } cases[] = {
      {"203.0.113.9:80", std::string("\x01\xcb\x00\x71\x09\x00\x50", 7)},
      {"[2001:db8::1]:443",
       std::string("\x04\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01\x01\xbb", 19)},
  };
  for (const Case& c : cases) {
    std::string greeting, request;
    Pair p([&](int fd) {
      // Without credentials one method is offered, so the greeting has 3 bytes and not 4.
      greeting = ReadN(fd, 3);
      WriteAll(fd, std::string("\x05\x00", 2));
      request = ReadN(fd, 3 + c.want.size());
      WriteAll(fd, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10));
    });
    base::Result<std::unique_ptr<Conn>> conn = SOCKS5DialWithConn(
        base::Context::Background(), std::move(p.client), c.target, std::nullopt);
    ASSERT_TRUE(conn) << c.target << ": " << conn.error().message();
    p.proxy.join();
    EXPECT_EQ(greeting, std::string("\x05\x01\x00", 3));
    EXPECT_EQ(request, std::string("\x05\x01\x00", 3) + c.want) << c.target;
  }
}

TEST(SOCKS5, Refusals) {
  struct Case {
    const char* what;
    // The first two bytes answer the greeting. If there are more, the third is a version byte and
    // the fourth the reply code, 5 in the "refused" case.
    std::string answer;
    const char* text;
  } cases[] = {
      {"no method", std::string("\x05\xff", 2), "socks no acceptable authentication methods"},
      {"bad version", std::string("\x04\x00", 2), "socks unexpected protocol version"},
      {"refused", std::string("\x05\x00\x05\x05\x00\x01", 6),
       "socks connect a.test:443: connection refused"},
      {"unknown code", std::string("\x05\x00\x05\x42\x00\x01", 6),
       "socks connect a.test:443: unknown error 66"},
      {"closed", std::string("\x05", 1), nullptr},
  };
  for (const Case& c : cases) {
    Pair p([&](int fd) {
      ReadN(fd, 3);
      // The answer to the greeting, then (when it accepted) the reply head.
      WriteAll(fd, c.answer.substr(0, 2));
      if (c.answer.size() > 2) {
        // The request for a.test:443 has 5 bytes up to the name's length, 6 for the name and 2 for
        // the port.
        ReadN(fd, 5 + 6 + 2);
        // Four bytes of the reply go out and then the stream ends, so the client has to report the
        // code before it tries to read a bound address. Code 0x42 is shown as 66.
        WriteAll(fd, "\x05" + c.answer.substr(3));
      }
      ::shutdown(fd, SHUT_WR);
    });
    base::Result<std::unique_ptr<Conn>> conn = SOCKS5DialWithConn(
        base::Context::Background(), std::move(p.client), "a.test:443", std::nullopt);
    ASSERT_FALSE(conn) << c.what;
    if (c.text) {
      EXPECT_EQ(conn.error().message(), c.text) << c.what;
    }
  }
}

TEST(SOCKS5, FailedAuthenticationNamesNoCredentials) {
  Pair p([](int fd) {
    ReadN(fd, 4);
    WriteAll(fd, std::string("\x05\x02", 2));
    // Version, length and "alice", length and "secret" make 14 bytes, taken whole before the
    // refusal.
    ReadN(fd, 1 + 1 + 5 + 1 + 6);
    WriteAll(fd, std::string("\x01\x01", 2));
  });
  base::Result<std::unique_ptr<Conn>> conn =
      SOCKS5DialWithConn(base::Context::Background(), std::move(p.client), "a.test:443",
                         SOCKS5Auth{"alice", "secret"});
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message().find("secret"), std::string::npos);
  EXPECT_EQ(conn.error().message().find("alice"), std::string::npos);
}

TEST(ClientTrace, ConnectAndHandshakeStages) {
  auto ca = *testing::MakeCA("trace CA");
  auto cert = *testing::MakeServerCert(ca, "localhost", "IP:127.0.0.1");
  testing::TLSTestServer server({cert.cert_pem, cert.key_pem});
  // Filled by the trace's callbacks, which may run on another thread than the test, hence the
  // lock. The callbacks share ownership, so the list lives as long as they do.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> events;
    void Add(std::string e) {
      std::lock_guard lock(mu);
      events.push_back(std::move(e));
    }
  };
  auto seen = std::make_shared<Seen>();
  auto trace = std::make_shared<ClientTrace>();
  trace->connect_start = [seen](std::string_view a) { seen->Add("connect " + std::string(a)); };
  trace->connect_done = [seen](const base::Error& e) {
    seen->Add(e ? "connect failed" : "connected");
  };
  trace->tls_handshake_start = [seen] { seen->Add("tls"); };
  trace->tls_handshake_done = [seen](const base::Error& e) {
    seen->Add(e ? "tls failed" : "tls done");
  };
  std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  for (bool trusted : {true, false}) {
    {
      std::lock_guard lock(seen->mu);
      seen->events.clear();
    }
    TransportOptions o;
    // Without the CA the server's certificate cannot be verified, so the handshake has to fail
    // after the connection was made.
    if (trusted) o.tls.root_cas_pem = ca.cert_pem;
    // Each round gets its own Transport: a connection kept from the first round would skip the
    // connect and handshake stages.
    Client client({.transport = std::make_shared<Transport>(o)});
    base::Result<ClientRequest> req = NewRequest(base::Context::Background(), "GET", url);
    ASSERT_TRUE(req);
    req->trace = trace;
    base::Result<ClientResponse> r = client.Do(std::move(*req));
    EXPECT_EQ(r.has_value(), trusted);
    std::string addr = "127.0.0.1:" + std::to_string(server.port());
    std::vector<std::string> want = {"connect " + addr, "connected", "tls",
                                     trusted ? "tls done" : "tls failed"};
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->events, want);
  }
}

// CopyConn between two plain sockets: the bytes `from` had buffered first,
// then the rest through the kernel; the same bytes in the same order
// through memory when one end is another kind of connection.
TEST(CopyConn, SplicesBetweenPlainSocketsAfterTheBufferedBytes) {
  // 3 MiB is meant to exceed what the sockets buffer, so the copy takes many rounds and needs the
  // writer and the reader running beside it.
  std::string payload(3 << 20, '\0');
  // i * 131 alone repeats every 256 bytes. The i >> 9 term changes every 512, which helps a lost
  // or swapped block to show.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131) ^ (i >> 9));
  for (bool plain : {true, false}) {
    int a[2], b[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    auto from = std::make_unique<SocketConn>(std::make_shared<Socket>(a[1]), "buffered-");
    std::unique_ptr<Conn> to;
    if (plain) {
      to = std::make_unique<SocketConn>(std::make_shared<Socket>(b[0]), "");
    } else {
      to = std::move(*NewFdConn(b[0], b[0]));
    }
    std::thread writer([&] {
      WriteAll(a[0], payload);
      ::shutdown(a[0], SHUT_WR);
    });
    std::string got;
    std::thread reader([&] {
      char buf[65536];
      for (ssize_t n; (n = ::read(b[1], buf, sizeof buf)) > 0;) got.append(buf, n);
    });
    // The counter is a running total, so the test looks at the difference.
    const uint64_t spliced = SplicedBytes();
    base::Error err = CopyConn(*to, *from);
    EXPECT_FALSE(err) << err.message();
    (void)to->CloseWrite();
    // The reader stops at the end of the stream, which the CloseWrite above gives it; without that
    // its join would not return.
    writer.join();
    reader.join();
    EXPECT_EQ(got.size(), payload.size() + 9) << "plain " << plain;
    // Compared as a bool, so that a failure does not print megabytes.
    EXPECT_TRUE(got == "buffered-" + payload) << "plain " << plain;
    if (plain) {
      EXPECT_EQ(SplicedBytes() - spliced, payload.size()) << "every byte after the buffered ones";
    } else {
      EXPECT_EQ(SplicedBytes(), spliced) << "nothing can be spliced into a descriptor pair";
    }
    (void)to->Close();
    ::close(a[0]);
    ::close(b[1]);
  }
}

// A failing write ends the copy with its error.
TEST(CopyConn, AWriteFailureEndsIt) {
  int a[2], b[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
  SocketConn from(std::make_shared<Socket>(a[1]), "");
  SocketConn to(std::make_shared<Socket>(b[0]), "");
  ::close(b[1]);
  // All of it has to fit in the socket buffer, as nothing takes it out before CopyConn starts.
  WriteAll(a[0], std::string(1 << 16, 'x'));
  base::Error err = CopyConn(to, from);
  EXPECT_TRUE(err) << "the reader is gone";
  // The SIGPIPE of the failed splice was taken back, and the thread's signal
  // mask is as it was.
  sigset_t pending, mask;
  // A SIGPIPE raised while blocked would stay pending and strike as soon as it was unblocked.
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
  EXPECT_FALSE(sigismember(&mask, SIGPIPE));
  ::close(a[0]);
}

// Single bytes that wait for their answer, as in an interactive session:
// each one is passed on at once, however the copy waits between them, and
// the end of the stream ends the copy.
TEST(CopyConn, PassesEachSmallMessageOnAtOnce) {
  int a[2], b[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
  SocketConn from(std::make_shared<Socket>(a[1]), "");
  SocketConn to(std::make_shared<Socket>(b[0]), "");
  base::Error err;
  std::thread copy([&] { err = CopyConn(to, from); });
  // Strict turns: the next byte is written after the last one has arrived, so a copy that waits to
  // gather more would stall at once.
  for (int i = 0; i < 200; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    ASSERT_EQ(::write(a[0], &c, 1), 1);
    pollfd p{b[1], POLLIN, 0};
    // Five seconds turn a byte that is held back into a failed check instead of a hang.
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "byte " << i << " was held back";
    char got = 0;
    ASSERT_EQ(::read(b[1], &got, 1), 1);
    EXPECT_EQ(got, c);
  }
  // A larger piece after the small ones arrives whole.
  std::string big(200 << 10, 'z');
  std::string rest;
  // Started before the large write, since 200 KiB may not fit in the buffers between the two ends.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(b[1], buf, sizeof buf)) > 0;) rest.append(buf, n);
  });
  WriteAll(a[0], big);
  ::shutdown(a[0], SHUT_WR);
  // The shutdown above ends the copy. The join comes before err is read and before the sending
  // side of `to` is shut, so the copy is no longer using either.
  copy.join();
  EXPECT_FALSE(err) << err.message();
  (void)to.CloseWrite();
  reader.join();
  EXPECT_EQ(rest, big);
  ::close(a[0]);
  ::close(b[1]);
}


// What the kernel names as one end of a socket, formatted as the sockets
// of this package give it; "?" when it cannot say.
std::string KernelSocketName(int fd, bool peer) {
  sockaddr_storage ss{};
  // Goes in as the room in ss and comes back as the length of the name, which FormatSockAddr is
  // given as well.
  socklen_t len = sizeof ss;
  const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                     : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return r == 0 ? FormatSockAddr(&ss, len) : "?";
}

// An accepted socket's two addresses and a dialled Unix socket's are
// taken without looking them up; they are what the kernel says, for a
// listener on one address, on every address, and on a Unix socket.
TEST(Listener, AcceptedAndDialledSocketsNameTheirEndsAsTheKernelDoes) {
  struct Case {
    std::string listen, dial_host;
  } cases[] = {{"127.0.0.1:0", "127.0.0.1"}, {"0.0.0.0:0", "127.0.0.1"}, {"[::1]:0", "[::1]"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    auto ln = Listener::Listen(c.listen);
    if (!ln && c.listen == "[::1]:0") continue;  // no IPv6 loopback here
    ASSERT_TRUE(ln) << ln.error().message();
    auto conn = DialTCP(base::Context::Background(),
                        c.dial_host + ":" + std::to_string((*ln)->port()), 5s);
    ASSERT_TRUE(conn) << conn.error().message();
    auto sock = (*ln)->Accept();
    ASSERT_TRUE(sock) << sock.error().message();
    EXPECT_EQ((*sock)->local_addr(), KernelSocketName((*sock)->fd(), false));
    EXPECT_EQ((*sock)->remote_addr(), KernelSocketName((*sock)->fd(), true));
    // The two sides mirror each other: the port the client dialled from is the accepted socket's
    // remote port.
    EXPECT_EQ((*sock)->remote_addr(), (*conn)->LocalAddr());
    EXPECT_EQ((*sock)->local_addr(), (*conn)->RemoteAddr());
    EXPECT_NE((*sock)->local_addr().find(c.dial_host + ":"), std::string::npos);
  }

  // The process id keeps parallel runs apart. A file left at the path would make the bind fail, so
  // it is removed first.
  const std::string path = "/tmp/tolv-names-" + std::to_string(::getpid()) + ".sock";
  ::unlink(path.c_str());
  auto ln = Listener::ListenUnix(path);
  ASSERT_TRUE(ln) << ln.error().message();
  UnixDialer dialer;
  auto conn = dialer.Dial(base::Context::Background(), "unix", path);
  ASSERT_TRUE(conn) << conn.error().message();
  auto sock = (*ln)->Accept();
  ASSERT_TRUE(sock) << sock.error().message();
  EXPECT_EQ((*sock)->local_addr(), KernelSocketName((*sock)->fd(), false));
  EXPECT_EQ((*sock)->remote_addr(), KernelSocketName((*sock)->fd(), true));
  // The dialled side has to give empty names for both ends, not the path.
  EXPECT_EQ((*conn)->LocalAddr(), "");
  EXPECT_EQ((*conn)->RemoteAddr(), "");
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace tolv::web
