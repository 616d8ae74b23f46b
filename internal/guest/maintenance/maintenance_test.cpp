/*
 * Tests the proxy, the generated guest script and the remote command without a guest. ProxyTest
 * puts a real maintenanceProxy behind a local server and gives it a dial function that sends
 * made-up host names to local upstreams, so raw requests travel client, proxy, dial, upstream and
 * back. The ScriptScope tests check the generated text, partly by running it with bash on
 * temporary folders. The remaining tests check the failure messages, the systemd-run command line
 * and the order in which a run checks its proxy and egress before it turns to the guest.
 */
#include "internal/guest/maintenance/maintenance.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/foundation/base/base64.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/socket.h"
#include "internal/foundation/web/test_server.h"

namespace tolv::guest::maintenance {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds the Basic credentials the proxy expects: the fixed user name, a colon and the token, in
// standard Base64. Passing another token gives a header that is well formed but wrong.
std::string Auth(std::string_view token = kToken) {
  return "Basic " + base::Base64Encode("install:" + std::string(token), base::Base64Alphabet::Std);
}

// A local upstream that the fake egress maps the test's host names to.
class ProxyTest : public ::testing::Test {
 protected:
  // Builds the chain from the far end: upstream first, then the proxy with its dial function, then
  // the server that clients connect to. The lambdas hold this, so they use the fixture's members
  // from server threads.
  ProxyTest()
      : upstream_([this](web::ResponseWriter& w, web::Request& r) {
          {
            // The block ends before the reply is written, so a slow client does not keep the mutex
            // from the test thread.
            std::lock_guard lock(mu_);
            seen_.push_back(r.header);
            targets_.push_back(r.target);
          }
          w.header().Set("X-Upstream", "yes");
          w.header().Add("X-Multi", "a");
          w.header().Add("X-Multi", "b");
          // This header belongs to the upstream connection alone. It is set so that a test can see
          // that the proxy does not copy it to the client.
          w.header().Set("Connection", "keep-alive");
          // The proxy has no use for 203 in its own answers, so this status at the client shows
          // that the reply came from the upstream.
          w.WriteHeader(203);
          if (r.method != "HEAD") (void)w.Write("hello from upstream");
        }) {
    maintenanceProxy::Options o;
    o.token = kToken;
    o.install_https_hosts = {"extra.example"};
    o.ctx = base::Context::Background();
    // The first list may be reached plainly on port 80 and as a tunnel on 443, the second as a
    // tunnel only. down.example is allowed on purpose: it passes the rules and fails later, when
    // it is dialled.
    o.tables = {{"allowed.example", "down.example"}, {"mirror.example", "echo.example"}};
    o.dial = [this](const base::Context& ctx, std::string_view,
                    std::string_view address) -> base::Result<std::unique_ptr<web::Conn>> {
      {
        std::lock_guard lock(mu_);
        // Stored before the name is mapped to a local port, so dials_ shows the address the proxy
        // asked for.
        dials_.emplace_back(address);
      }
      if (address.starts_with("down.example")) return base::Fail(std::string("refused"));
      if (address.starts_with("echo.example"))
        return web::DialTCP(ctx, "127.0.0.1:" + std::to_string(echo_port_.load()), 5s);
      // Any other name goes to the plain HTTP upstream whatever its port, so a tunnel to port 443
      // speaks ordinary HTTP here and needs no certificates.
      return web::DialTCP(ctx, "127.0.0.1:" + std::to_string(upstream_.port()), 5s);
    };
    o.on_reject = [this](const std::string& d) {
      std::lock_guard lock(mu_);
      rejected_.push_back(d);
    };
    proxy_ = std::make_shared<maintenanceProxy>(o);
    // The handler holds its own shared pointer, so the proxy lives at least as long as the server
    // that calls it.
    auto p = proxy_;
    server_ = std::make_unique<web::testing::TestServer>(
        [p](web::ResponseWriter& w, web::Request& r) { p->ServeHTTP(w, r); });
  }

  // Sends raw bytes to the proxy and reads until it closes.
  std::string Raw(const std::string& request) {
    auto conn = web::DialTCP(base::Context::Background(), "127.0.0.1:" + std::to_string(server_->port()), 5s);
    EXPECT_TRUE(conn);
    if (!conn) return {};
    (void)(*conn)->SetReadDeadline(base::Clock::now() + 10s);
    EXPECT_TRUE((*conn)->Write(request));
    std::string out;
    char buf[4096];
    // Ends when the peer closes or the 10 s deadline passes. HTTP/1.1 connections stay open by
    // default, so requests sent through here ask for Connection: close, or have an upstream that
    // ends the tunnel.
    for (;;) {
      auto n = (*conn)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }

  // Sends the target just as given, so a test can use the absolute form that proxies receive or a
  // relative path. An empty auth leaves the header out entirely. Proxy-Connection is always added,
  // to check that it is not passed on.
  std::string Get(const std::string& target, const std::string& auth = Auth(),
                  const std::string& method = "GET") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    if (!auth.empty()) req += "Proxy-Authorization: " + auth + "\r\n";
    return Raw(req + "Proxy-Connection: keep-alive\r\n\r\n");
  }

  // With no line end in the reply, find returns npos and the whole text is returned, so an empty
  // or broken reply still shows up in the failure output.
  static std::string Status(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

  // The port of a raw echo upstream for "echo.example", when a test has one.
  std::atomic<int> echo_port_{0};
  // Guards the four vectors below, which handlers fill on server threads. Members are destroyed in
  // reverse order, so both servers go before the vectors and the mutex that their handlers use.
  std::mutex mu_;
  std::vector<web::Header> seen_;
  std::vector<std::string> targets_, dials_, rejected_;
  web::testing::TestServer upstream_;
  std::shared_ptr<maintenanceProxy> proxy_;
  std::unique_ptr<web::testing::TestServer> server_;
};

TEST_F(ProxyTest, DestinationRules) {
  struct Case {
    const char* dest;
    bool tunnel;
    bool allowed;
  };
  // Host and port must both match. Letter case is ignored, but a trailing dot, a subdomain, a
  // missing port or a port with a leading zero is refused: "0443" does not count as 443. Being
  // listed for one kind of request does not open the other, as the pairs with ports 80 and 443
  // show.
  const Case cases[] = {
      {"allowed.example:80", false, true},    {"allowed.example:443", true, true},
      {"allowed.example:443", false, false},  {"allowed.example:80", true, false},
      {"allowed.example:0443", true, false},  {"allowed.example:080", false, false},
      {"ALLOWED.Example:80", false, true},    {"allowed.example.:80", false, false},
      {"sub.allowed.example:80", false, false}, {"mirror.example:443", true, true},
      {"mirror.example:80", false, false},    {"MIRROR.example:443", true, true},
      {"extra.example:443", true, true},      {"extra.example:80", false, false},
      {"extra.example:443", false, false},    {"other.example:443", true, false},
      {"allowed.example", false, false},      {"", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy_->allowsDestination(c.dest, c.tunnel), c.allowed)
        << c.dest << (c.tunnel ? " tunnel" : " plain");
  }
}

TEST_F(ProxyTest, AuthenticationIsRequired) {
  // The credentials are 8 + 64 = 72 bytes, a multiple of 3, so their Base64 form has no padding
  // and the last character carries data. Changing it gives a token that differs at the very end,
  // which a comparison of a mere prefix would miss.
  std::string last_byte = Auth();
  last_byte.back() = last_byte.back() == 'A' ? 'B' : 'A';
  for (const std::string auth : {std::string(), Auth("wrong"), last_byte, Auth() + "x"}) {
    auto reply = Get("http://allowed.example/file", auth);
    EXPECT_EQ(Status(reply), "HTTP/1.1 407 Proxy Authentication Required") << auth;
    EXPECT_NE(reply.find("Proxy-Authenticate: Basic realm=\"Tolv maintenance\"\r\n"),
              std::string::npos);
    EXPECT_NE(reply.find("Maintenance authentication required"), std::string::npos);
  }
  std::lock_guard lock(mu_);
  // The destination is an allowed one, so the empty list shows that credentials are checked before
  // any connection is made.
  EXPECT_TRUE(dials_.empty());
}

TEST_F(ProxyTest, OnlyReadMethods) {
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    // Token and destination are both good here, so the method alone causes the refusal.
    auto reply = Get("http://allowed.example/file", Auth(), method);
    EXPECT_EQ(Status(reply), "HTTP/1.1 405 Method Not Allowed") << method;
    EXPECT_NE(reply.find("Read-only software source"), std::string::npos);
  }
}

TEST_F(ProxyTest, PlainRequestsAreForwardedWithoutProxyHeaders) {
  auto reply = Get("http://allowed.example/file?x=1");
  EXPECT_EQ(Status(reply), "HTTP/1.1 203 Non-Authoritative Information") << reply;
  EXPECT_TRUE(reply.ends_with("hello from upstream")) << reply;
  EXPECT_NE(reply.find("X-Upstream: yes\r\n"), std::string::npos);
  // A header that occurs twice must arrive as two lines in the same order, neither merged nor cut
  // to one.
  EXPECT_NE(reply.find("X-Multi: a\r\nX-Multi: b\r\n"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("keep-alive"), std::string::npos) << "Connection is not copied";
  {
    // The lock is confined to this block. The HEAD request below runs the upstream handler, which
    // needs the same mutex, and holding it there would stall the reply until the read deadline.
    std::lock_guard lock(mu_);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_FALSE(seen_[0].Has("Proxy-Authorization"));
    EXPECT_FALSE(seen_[0].Has("Proxy-Connection"));
    // The client sent a full URL, and the upstream gets just path and query, the form an origin
    // server expects. The missing port was filled in as 80 for the dial.
    EXPECT_EQ(targets_[0], "/file?x=1");
    EXPECT_EQ(dials_, std::vector<std::string>{"allowed.example:80"});
  }
  auto head = Get("http://allowed.example/file", Auth(), "HEAD");
  EXPECT_EQ(Status(head), "HTTP/1.1 203 Non-Authoritative Information");
  // A reply to HEAD ends after its headers, even though the same GET has a body.
  EXPECT_EQ(head.find("hello"), std::string::npos);
}

TEST_F(ProxyTest, RefusedPlainRequests) {
  for (const char* target :
       {"https://allowed.example/file", "http://user@allowed.example/file",
        "http://mirror.example/file", "http://extra.example/file", "http://allowed.example:443/f",
        "/relative"}) {
    auto reply = Get(target);
    EXPECT_EQ(Status(reply), "HTTP/1.1 403 Forbidden") << target;
    EXPECT_NE(reply.find("Not a Tolv software source"), std::string::npos);
  }
  // This host is allowed, so the answer is 502 for the failed dial, not 403. It must not appear
  // among the refused destinations checked next.
  auto down = Get("http://down.example/file");
  EXPECT_EQ(Status(down), "HTTP/1.1 502 Bad Gateway");
  EXPECT_NE(down.find("Software source proxy unavailable"), std::string::npos);
  std::lock_guard lock(mu_);
  // A URL without a port names port 80, whatever its scheme.
  EXPECT_EQ(rejected_, (std::vector<std::string>{"allowed.example:80", "mirror.example:80",
                                                 "extra.example:80", "allowed.example:443", "x"}));
}

TEST_F(ProxyTest, TunnelWritesTheExactStatusLineAndCopiesBothWays) {
  // Connection: close makes the upstream end its side after the reply. That ends the tunnel, and
  // with it the read loop in Raw.
  const std::string inner = "GET /tunnelled HTTP/1.1\r\nHost: mirror.example\r\nConnection: close\r\n\r\n";
  // The inner request goes out in the same write as CONNECT, so the proxy may already have it in
  // its buffer when the tunnel opens. Those bytes must be forwarded first, or the upstream would
  // wait for a request that was lost.
  auto reply = Raw("CONNECT mirror.example:443 HTTP/1.1\r\nHost: mirror.example:443\r\n"
                   "Proxy-Authorization: " + Auth() + "\r\n\r\n" + inner);
  // Clients wait for the blank line before they use the tunnel. Nothing else may stand between
  // status line and blank line, and what follows belongs to the upstream.
  const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
  ASSERT_TRUE(reply.starts_with(established)) << reply;
  const std::string rest = reply.substr(established.size());
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 203")) << rest;
  EXPECT_TRUE(rest.ends_with("hello from upstream"));
  std::lock_guard lock(mu_);
  EXPECT_EQ(targets_.back(), "/tunnelled") << "bytes sent right behind CONNECT are kept";
}

TEST_F(ProxyTest, RefusedTunnels) {
  for (const char* dest : {"allowed.example:80", "allowed.example:0443", "other.example:443"}) {
    auto reply = Raw(std::string("CONNECT ") + dest + " HTTP/1.1\r\nHost: " + dest +
                     "\r\nConnection: close\r\nProxy-Authorization: " + Auth() + "\r\n\r\n");
    EXPECT_EQ(Status(reply), "HTTP/1.1 403 Forbidden") << dest;
  }
  auto down = Raw("CONNECT down.example:443 HTTP/1.1\r\nHost: down.example:443\r\n"
                  "Connection: close\r\nProxy-Authorization: " + Auth() + "\r\n\r\n");
  // The dial is tried before the 200 is sent, so a failure can still be told to the client as a
  // status.
  EXPECT_EQ(Status(down), "HTTP/1.1 502 Bad Gateway");
}

TEST_F(ProxyTest, ARefusedDestinationIsReportedOnce) {
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Status(Get("http://mirror.example/x")), "HTTP/1.1 403 Forbidden");
  // Trimmed, this equals the destination already recorded, so it adds nothing; the blank one after
  // it is ignored. Both lists therefore hold one entry after ten requests and two direct calls.
  proxy_->recordBlocked("  mirror.example:80\n");
  proxy_->recordBlocked("   ");
  EXPECT_EQ(proxy_->blockedDestinations(), std::vector<std::string>{"mirror.example:80"});
  std::lock_guard lock(mu_);
  EXPECT_EQ(rejected_, std::vector<std::string>{"mirror.example:80"});
}

// A tunnel's bytes, both ways, move between the two sockets in the kernel.
TEST_F(ProxyTest, TunnelSplicesBothWays) {
  auto echo = web::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(echo);
  // Set before the client connects, since the dial function reads it when the CONNECT arrives.
  echo_port_ = (*echo)->port();
  std::thread upstream([&] {
    auto s = (*echo)->Accept();
    if (!s) return;
    char buf[65536];
    // Sends back whatever arrives until the proxy closes its side, then ends its own sending so
    // that the other direction can finish too.
    for (;;) {
      auto n = (*s)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      if (!(*s)->Write(std::string_view(buf, *n))) break;
    }
    (*s)->ShutdownWrite();
  });
  std::string payload(4 << 20, '\0');
  // The first term repeats every 256 bytes, and the second raises it by one for each 4 KiB block.
  // Blocks less than 1 MiB apart thus differ, so a lost, doubled or swapped block shows in the
  // comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + (i >> 12));

  auto conn =
      web::DialTCP(base::Context::Background(), "127.0.0.1:" + std::to_string(server_->port()), 5s);
  ASSERT_TRUE(conn);
  (void)(*conn)->SetReadDeadline(base::Clock::now() + 30s);
  ASSERT_TRUE(
      (*conn)->Write("CONNECT echo.example:443 HTTP/1.1\r\nHost: echo.example:443\r\n"
                     "Proxy-Authorization: " +
                     Auth() + "\r\n\r\n"));
  std::string got;
  char buf[65536];
  const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
  while (got.size() < established.size()) {
    // Asks for no more than the missing part of the status line and blank line, so that no byte of
    // the tunnel itself is taken here.
    auto n = (*conn)->Read(buf, established.size() - got.size());
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  ASSERT_EQ(got, established);
  // The counter keeps running through the process, so the test takes its value now and checks the
  // growth.
  const uint64_t spliced = web::SplicedBytes();
  // The client's end of sending ends the whole tunnel, so it keeps
  // sending until the echo is back.
  std::thread writer([&] { EXPECT_TRUE((*conn)->Write(payload)); });
  got.clear();
  // Reading has to go on while the other thread writes. With 4 MiB in each direction the socket
  // buffers fill up, and a client that wrote everything first would block with the echo waiting
  // behind it.
  while (got.size() < payload.size()) {
    auto n = (*conn)->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  writer.join();
  (void)(*conn)->Close();
  // The echo thread leaves its loop when its connection ends, which follows from the client's
  // close just above. Joining before that close would wait forever.
  upstream.join();
  EXPECT_EQ(got.size(), payload.size());
  // Compared as a plain condition, so a mismatch does not print two strings of 4 MiB each.
  EXPECT_TRUE(got == payload) << "the echo comes back whole and in order";
  // Each payload byte passes the proxy twice, so 4194304 bytes sent must add at least 8388608 to
  // the counter.
  EXPECT_GE(web::SplicedBytes() - spliced, 2 * payload.size()) << "to the upstream and back";
}

TEST_F(ProxyTest, CloseEndsTunnelsAndRefusesNewOnes) {
  auto conn = web::DialTCP(base::Context::Background(), "127.0.0.1:" + std::to_string(server_->port()), 5s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Write("CONNECT mirror.example:443 HTTP/1.1\r\nHost: m\r\nProxy-Authorization: " +
                             Auth() + "\r\n\r\n"));
  char buf[64];
  std::string got;
  (void)(*conn)->SetReadDeadline(base::Clock::now() + 10s);
  // Waits for the whole reply head, so the tunnel is known to be up before the proxy is closed.
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto n = (*conn)->Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  proxy_->close();
  // The tunnel ends: the client reads the end of the stream.
  auto n = (*conn)->Read(buf, sizeof buf);
  // An error and a clean end are both accepted, as a closed tunnel may reach the client either
  // way.
  EXPECT_TRUE(!n || *n == 0);
  auto after = Raw("CONNECT mirror.example:443 HTTP/1.1\r\nHost: m\r\nConnection: close\r\n"
                   "Proxy-Authorization: " + Auth() + "\r\n\r\n");
  // The server in front still accepts connections, so this request does reach the closed proxy. A
  // tunnel opened now would have nobody to close it, which is why none may be established.
  EXPECT_EQ(after.find("200 Connection Established"), std::string::npos);
}

// Runs the scoped script with bash on this machine, with its sources and
// desktop-apps folders pointed into a temporary folder.
std::string RunScoped(const std::string& dir, const std::string& app_id, const std::string& script) {
  // The two folder variables are set ahead of the generated text, which takes its folders from
  // them. That keeps the test away from the APT sources of the machine it runs on.
  std::string text = "tolv_apt_sources_dir='" + dir + "/sources.list.d'\ntolv_desktop_apps_dir='" +
                     dir + "/apps'\n" + maintenanceScriptWithAPTScope(script, kToken, false, app_id);
  proc::Command cmd;
  cmd.name = "/bin/bash";
  cmd.args = {"-s"};
  // The text goes in through standard input, as in a real run, where the remote command starts
  // bash with -s as well.
  cmd.in = proc::Input::Data(text);
  // Proxy settings from before, in both letter cases. The script has to replace or drop them,
  // since a leftover NO_PROXY=* would let tools go around the maintenance proxy.
  cmd.env = {"ALL_PROXY=socks5://x", "NO_PROXY=*", "FTP_PROXY=ftp://x", "http_proxy=http://old"};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto out = proc::Run(ctx, std::move(cmd));
  cancel();
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  return out ? out->out : "";
}

TEST(ScriptScope, HidesOtherDesktopAppsSources) {
  platform::testing::TempDir temp("tolv-maint");
  ASSERT_TRUE(temp);
  const std::string d = temp.path();
  const std::string mine = "0123456789abcdef01234567", other = "89abcdef0123456789abcdef";
  fs::create_directories(d + "/sources.list.d");
  for (const std::string name : std::vector<std::string>{"debian.list", "vendor-other.list", "vendor-mine.list",
                                 "desktop-app-" + mine + ".list", "desktop-app-" + other + ".list"}) {
    std::ofstream(d + "/sources.list.d/" + name) << "deb x y z\n";
  }
  // A link to nothing still has the name of another app's source, so it must be hidden too,
  // although a test for an existing file would skip it.
  fs::create_symlink(d + "/gone", d + "/sources.list.d/desktop-app-deadbeefdeadbeefdeadbeef.list");
  fs::create_directories(d + "/apps/" + other);
  // The record lists one vendor file in the sources folder and one elsewhere. The first is hidden
  // from other apps, although its name says nothing about its owner.
  std::ofstream(d + "/apps/" + other + "/app.json")
      << R"({"vendor_files":[")" << d << R"(/sources.list.d/vendor-other.list","/etc/elsewhere.list"]})";
  fs::create_directories(d + "/apps/" + mine);
  std::ofstream(d + "/apps/" + mine + "/app.json")
      << R"({"vendor_files":[")" << d << R"(/sources.list.d/vendor-mine.list"]})";
  fs::create_directories(d + "/apps/broken");
  // An unfinished record. The script runs with set -e, and the expected output below shows that
  // this file does not stop it.
  std::ofstream(d + "/apps/broken/app.json") << "{";

  // Prints three parts divided by "---": the files in the view, the APT configuration and the
  // proxy variables. The "|| true" covers the case without a view, where ls fails and would
  // otherwise end the script.
  const std::string show =
      "ls \"$tolv_maintenance_dir/sources.list.d\" 2>/dev/null || true; echo ---; cat \"$TOLV_APT_CONFIG\"; echo ---;"
      " env | grep -i '_proxy=' | sort\n";
  const std::string proxy = std::string("http://install:") + kToken + "@127.0.0.1:18961";
  const std::string valid = RunScoped(d, mine, show);
  // Of the six entries three remain: the one tied to no app and the two that belong to this app.
  // The other app's vendor file, its own list and the dangling link are gone.
  EXPECT_TRUE(valid.starts_with("debian.list\ndesktop-app-" + mine + ".list\nvendor-mine.list\n---\n"))
      << valid;
  EXPECT_NE(valid.find("Acquire::http::Proxy \"" + proxy + "\";\nAcquire::https::Proxy \"" + proxy +
                       "\";\nAcquire::Retries \"1\";\nAcquire::http::Timeout \"15\";\n"
                       "Acquire::https::Timeout \"15\";\nDir::Etc::sourceparts \""),
            std::string::npos)
      << valid;
  // Exactly four variables remain, all naming the maintenance proxy, so ALL_PROXY, NO_PROXY and
  // FTP_PROXY were dropped. The order is by byte value: "S" sorts before "_", and "_" before "s".
  EXPECT_TRUE(valid.ends_with("---\nHTTPS_PROXY=" + proxy + "\nHTTP_PROXY=" + proxy +
                              "\nhttp_proxy=" + proxy + "\nhttps_proxy=" + proxy + "\n"))
      << valid;

  // Any other form of app id hides every desktop app's sources.
  for (const std::string bad : std::vector<std::string>{"", "0123456789ABCDEF01234567", mine + "0",
                                "x'; touch /tmp/p; '"}) {
    // vendor-mine.list is gone as well: an id of the wrong form owns nothing, so the records of
    // all apps count as another app's. The cases are an empty id, capitals, 25 digits and text
    // with quotes.
    const std::string out = RunScoped(d, bad, show);
    EXPECT_TRUE(out.starts_with("debian.list\n---\n")) << bad << ": " << out;
  }

  // Nothing to hide: no view and no sourceparts line.
  fs::remove_all(d + "/apps");
  fs::remove_all(d + "/sources.list.d");
  fs::create_directories(d + "/sources.list.d");
  std::ofstream(d + "/sources.list.d/debian.list") << "deb x y z\n";
  const std::string plain = RunScoped(d, mine, show);
  EXPECT_EQ(plain.find("sourceparts"), std::string::npos) << plain;
}

TEST(ScriptScope, ContainerKeepsItsArchivesApart) {
  const std::string with = maintenanceScriptWithAPTScope("echo body\n", kToken, true, "");
  const std::string without = maintenanceScriptWithAPTScope("echo body\n", kToken, false, "");
  const std::string line = "Dir::Cache::archives \"/var/cache/apt/install-archives\";";
  EXPECT_NE(with.find("sudo install -d -m 0755 /var/cache/apt/install-archives\n"), std::string::npos);
  EXPECT_NE(with.find(line), std::string::npos);
  // The cache setting must be in the configuration before the script body runs, or the first
  // package command would still use the usual archive folder.
  EXPECT_LT(with.find(line), with.find("echo body"));
  EXPECT_EQ(without.find(line), std::string::npos);
  // The outer umask of 077 keeps files written by the wrapper, such as the configuration with the
  // token, closed to other users. The body runs in a subshell with 022, so what it installs gets
  // ordinary permissions and the change stays inside.
  EXPECT_TRUE(with.starts_with("set -euo pipefail\numask 077\n"));
  // Takes the tail from "sudo install" on and asks that the subshell's opening stands directly
  // before it. The archive folder is therefore made inside the subshell, after the change of
  // umask.
  EXPECT_TRUE(with.ends_with("(\numask 022\n" + std::string(with.substr(with.find("sudo install"))))) ;
  EXPECT_TRUE(without.ends_with("(\numask 022\necho body\n)\n"));
}

TEST(Failure, RefusalNeedsARefusedDestinationAndA403) {
  const base::Error cause = base::Error::New("exit status 1");
  // Neither sign is enough alone. A 403 without a refused destination came from some other server,
  // and a refusal without a 403 in the output may have had nothing to do with the script's
  // failure.
  EXPECT_FALSE(maintenanceProxyFailure(kOperation, cause, {}, "", "403 Forbidden"));
  EXPECT_FALSE(maintenanceProxyFailure(kOperation, cause, {"a:443"}, "", "connection reset"));
  auto plain = maintenanceProxyFailure(kOperation, cause, {"a.example:443", "b.example:80"}, "",
                                       "curl: (56) CONNECT tunnel failed, response 403");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain.message(),
            "安装或更新环境软件失败：安装代理已拦截未放行的下载源。安装代理已拒绝访问 "
            "a.example:443、b.example:80（这是 Tolv 的安装代理策略限制，而非上游网络故障）。请升级 Tolv "
            "或确认插件的官方下载源是否已变更。");
  // The original error stays reachable behind the new text, so callers that test for it still find
  // it.
  EXPECT_TRUE(base::Is(plain, cause));
  // "FORBIDDEN" in capitals counts like "forbidden". Giving a plugin name changes the text: it
  // then speaks of the plugin's unreviewed version and not of a changed source.
  auto plugin = maintenanceProxyFailure(kOperation, cause, {"a.example:443"}, "codex", "HTTP FORBIDDEN");
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin.message(),
            "安装或更新环境软件失败：该插件版本未经当前版本 Tolv 审核，额外下载源未开放。"
            "安装代理已拒绝未放行的下载源（a.example:443）。插件 codex 的当前版本或文件与本版 Tolv "
            "已审核内容不一致。请在插件市场更新或重新安装该插件，或升级 Tolv 后重试。");
}

TEST(Run, RemoteCommandForOrdinaryAndManagedHosts) {
  RunOptions o;
  // With no profile set, the user and home of the base image apply. The workspace contains a space
  // and is therefore quoted, because the remote shell splits the command; "/w" below needs no
  // quotes.
  EXPECT_EQ(RemoteCommand(o, "/home/tolv/work space"),
            "sudo systemd-run --quiet --pipe --wait --collect --unit=maintenance-operation "
            "--property=User=tolv --property=RuntimeMaxSec=infinity --property=KillMode=control-group "
            "--setenv=HOME=/home/tolv --working-directory='/home/tolv/work space' /bin/bash -se");
  guestprofile::Profile p;
  p.username = "kestrel";
  // Set to a different name to show that the command takes username and not this one.
  p.browser_username = "wren";
  p.work_home = "/home/kestrel";
  o.profile = p;
  EXPECT_EQ(RemoteCommand(o, "/w"),
            "sudo systemd-run --quiet --pipe --wait --collect --unit=maintenance-operation "
            "--property=User=kestrel --property=RuntimeMaxSec=infinity --property=KillMode=control-group "
            "--setenv=HOME=/home/kestrel --working-directory=/w /bin/bash -se");
  // On a managed host the unit runs as tolv-ctl from the root folder. The work user, the work home
  // and the workspace are not lost but handed to the script as environment variables.
  o.config.managed_host = true;
  EXPECT_EQ(RemoteCommand(o, "/w"),
            "sudo systemd-run --quiet --pipe --wait --collect --unit=maintenance-operation "
            "--property=User=tolv-ctl --property=RuntimeMaxSec=infinity --property=KillMode=control-group "
            "--setenv=HOME=/home/tolv-ctl --setenv=TOLV_WORK_USER=kestrel --setenv=TOLV_WORK_HOME=/home/kestrel "
            "--setenv=TOLV_WORKSPACE=/w --working-directory=/ /bin/bash -se");
  // A managed host without a profile still passes a work user, again the one of the base image.
  o.profile.reset();
  EXPECT_NE(RemoteCommand(o, "/w").find("--setenv=TOLV_WORK_USER=tolv --setenv=TOLV_WORK_HOME=/home/tolv "),
            std::string::npos);
}

// Off a managed host a run needs the applied managed proxy, and every run
// an egress dialer made from its configuration; a refusal is returned as
// it is, before anything reaches the guest.
TEST(Run, TheManagedProxyAndTheEgressComeBeforeTheGuest) {
  const base::Error not_yet = base::Error::New("尚未选择代理节点，请在网络与代理中添加来源并选择节点");
  struct Case {
    std::string name;
    bool managed;
    std::string proxy_url;
    network::netconfig::AppliedCheck applied;
    std::string error;  // the run's error; "" for the guest's turn
  } cases[] = {
      {"no applied check", false, "socks5://127.0.0.1:1080", {},
       std::string(network::netconfig::kProxyNotApplied)},
      {"the check refuses", false, "socks5://127.0.0.1:1080",
       [&](const std::string&, const std::string&, const std::string&) { return not_yet; },
       not_yet.message()},
      {"an applied proxy", false, "socks5://127.0.0.1:1080",
       [](const std::string& dir, const std::string& url, const std::string& revision) {
         // The check must be asked about the folder of the configuration file, not the file
         // itself, and about the URL and revision in use. On a mismatch the returned text names
         // what was asked, so the failure output explains itself.
         if (dir != "/srv/config" || url != "socks5://127.0.0.1:1080" || revision != "r7")
           return base::Error::New("asked about " + dir + " " + url + " " + revision);
         return base::Error();
       },
       ""},
      {"a managed host without a check", true, "direct", {}, ""},
      {"a proxy the egress cannot use", false, "ftp://127.0.0.1:21",
       [](const std::string&, const std::string&, const std::string&) { return base::Error(); },
       "proxy must use http, https or socks5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool asked = false;
    GuestAccess guest;
    // Fails on purpose: the run ends at its first step towards the guest, no SSH is needed, and
    // the known text shows that all earlier checks passed.
    guest.ssh_target = [&]() -> base::Result<std::string> {
      asked = true;
      return base::Fail(std::string("the guest's turn"));
    };
    guest.ssh_command = [&](const std::vector<std::string>&) -> base::Result<proc::Command> {
      asked = true;
      return proc::Command{};
    };
    RunOptions o;
    o.config = network::netconfig::DefaultConfig();
    o.config.managed_host = c.managed;
    o.config.proxy_url = c.proxy_url;
    o.config.proxy_revision = "r7";
    o.applied = c.applied;
    base::Error err = runMaintenanceScript(base::Context::Background(), "/srv/config/config.json",
                                           "true", o, guest);
    // There is an error in each case, either from the checks or from ssh_target, so the text and
    // the asked flag tell the two apart.
    ASSERT_TRUE(err);
    if (c.error.empty()) {
      EXPECT_EQ(err.message(), "the guest's turn");
      EXPECT_TRUE(asked);
    } else {
      EXPECT_EQ(err.message(), c.error);
      // A refused run must not have touched the guest at all, not even to ask for its address.
      EXPECT_FALSE(asked);
    }
  }
}

TEST(Tables, BuiltinTablesHaveTheirSizes) {
  // The sizes are fixed numbers, so adding or removing a host in a table means changing them here
  // as well.
  EXPECT_EQ(BuiltinHostTables().allowed.size(), 8u);
  EXPECT_EQ(BuiltinHostTables().tunnel_only.size(), 11u);
  for (const auto& list : {BuiltinHostTables().allowed, BuiltinHostTables().tunnel_only}) {
    // A name that lower-casing leaves as it is has no capitals, which is the form the tables
    // promise.
    for (const auto& h : list) EXPECT_EQ(h, base::AsciiLower(h)) << "lower-case";
  }
}

}  // namespace
}  // namespace tolv::guest::maintenance
