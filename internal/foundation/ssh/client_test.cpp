// End-to-end tests of the SSH client against a throw-away OpenSSH server.
#include "internal/foundation/ssh/client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "internal/foundation/base/net_error.h"
#include "internal/foundation/ssh/wire.h"
#include "internal/foundation/web/socket.h"
#include "tests/fixtures/sshd_fixture.h"
#include "tests/fixtures/sshd_suite.h"

namespace tolv::ssh {
namespace {

using namespace std::chrono_literals;
using testing::SshdFixture;

// The same seed gives the same bytes, so a mismatch can be reproduced, while different seeds let a
// test notice data that ended up on the wrong channel. Each 32-bit output is cut down to its low
// byte, so NUL and bytes above 127 can turn up as well.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A loopback TCP server that runs `serve` on each connection in its own
// thread.
class TcpServer {
 public:
  // Port 0 lets the kernel pick a free port, which port() reports afterwards. The accept thread
  // starts in the body, not in the initializer list, so mu_, socks_ and threads_, though declared
  // after accept_, are already constructed when the loop touches them.
  explicit TcpServer(std::function<void(web::Socket&)> serve) : serve_(std::move(serve)) {
    auto l = web::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    accept_ = std::thread([this] {
      for (;;) {
        auto s = listener_->Accept();
        // A failed Accept is the loop's only exit; the destructor brings it about by closing the
        // listener.
        if (!s) return;
        // The socket is shared between socks_ and the serving thread, so the destructor can still
        // shut it down while serve_ is using it, and it stays alive after serve_ returns.
        std::shared_ptr<web::Socket> sock(std::move(*s));
        std::lock_guard lock(mu_);
        socks_.push_back(sock);
        threads_.emplace_back([this, sock] { serve_(*sock); });
      }
    });
  }
  // The order matters. Closing the listener ends the accept loop, and joining that thread first
  // means no socket or thread can be added afterwards. Shutting the sockets down then wakes
  // serving threads blocked in Read, which would otherwise keep the joins waiting for the peer.
  // Holding mu_ during the joins cannot deadlock, because the serving threads do not take it.
  ~TcpServer() {
    listener_->Close();
    accept_.join();
    std::lock_guard lock(mu_);
    for (auto& s : socks_) s->Shutdown();
    for (auto& t : threads_) t.join();
  }
  int port() const { return listener_->port(); }

 private:
  std::function<void(web::Socket&)> serve_;
  std::unique_ptr<web::Listener> listener_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::shared_ptr<web::Socket>> socks_;
  std::vector<std::thread> threads_;
};

// Passes the peer's end of input on: once Read gives 0, or either direction fails, the writing
// half is shut, and that is what lets a ReadAll at the other end of the channel return.
void Echo(web::Socket& s) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = s.Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    if (!s.Write(std::string_view(buf.data(), *n))) break;
  }
  s.ShutdownWrite();
}

// Reads the whole connection from c.
// Reads to the end. With a progress limit, each read must bring data (or
// the end) within it: a stalled peer fails, a slow one does not.
base::Result<std::string> ReadAll(web::Conn& c, std::chrono::nanoseconds progress = {}) {
  std::string out;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    // The deadline is renewed before each read, so it bounds the gap between two pieces of data
    // and not the whole transfer. With the default of zero none is set here, and a deadline set
    // earlier on c stays in force.
    if (progress.count() > 0) {
      if (base::Error err = c.SetReadDeadline(base::Clock::now() + progress)) {
        return base::Fail(err);
      }
    }
    auto n = c.Read(buf.data(), buf.size());
    // An error discards what was gathered so far; a caller gets either the complete stream or the
    // error, never a part that looks complete.
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// The server sshd_ belongs to the suite and not to one test: the captureless dial_again lambda
// below can name it only because it is static. Tests therefore share its directory, keys and log,
// and tell their own connections apart by comparing with a state taken earlier.
class SshClientTest : public testing::SshdSuite<> {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests can use sshd_ without
    // checking it for null.
    if (sshd_ == nullptr) GTEST_SKIP() << "no sshd";
  }

  static std::shared_ptr<PrivateKey> LoadKey(const std::string& path,
                                             const std::string& pass = "") {
    // A parse failure is recorded but does not stop the test, since ASSERT macros cannot be used
    // in a function that returns a value; the caller then gets a null key.
    auto k = PrivateKey::Parse(testing::ReadText(path), pass);
    EXPECT_TRUE(k) << k.error().message();
    return k ? *k : nullptr;
  }

  // Logs in with the fixture's user key and accepts any host key, recording
  // it.
  ClientConfig Config() {
    ClientConfig cfg;
    cfg.user = sshd_->user();
    cfg.auth = {AuthMethod::Key(LoadKey(sshd_->user_key()))};
    // The callback holds a pointer to the fixture, so a client configuration must not be used
    // after its test has ended. The key is stored under seen_mu_, the lock Seen() takes to copy it
    // out.
    cfg.host_key_callback = [this](const HostKeyInfo& k) {
      std::lock_guard lock(seen_mu_);
      seen_ = k;
      return base::Error();
    };
    // The 30 seconds run from this call and not from the start of the handshake. Tests that need a
    // shorter limit, or none, overwrite the field before connecting.
    cfg.deadline = base::Clock::now() + 30s;
    // Needed when a test asks for certificate host-key types, which the client reads over a second
    // connection. The context is ignored, so cancelling does not interrupt this dial.
    cfg.dial_again = [](const base::Context&) { return sshd_->Dial(); };
    cfg.address = "127.0.0.1:" + std::to_string(sshd_->port());
    return cfg;
  }

  base::Result<std::unique_ptr<Client>> Connect(ClientConfig cfg) {
    auto fd = sshd_->Dial();
    if (!fd) return base::Fail(fd.error());
    // Handshake owns the descriptor from here on, even when it fails, so closing it here as well
    // would be a double close.
    return Client::Handshake(*fd, std::move(cfg));
  }

  std::unique_ptr<Client> MustConnect(ClientConfig cfg) {
    // On failure this records the error together with the server's log and returns null, so each
    // caller has to assert the pointer before using it.
    auto c = Connect(std::move(cfg));
    EXPECT_TRUE(c) << c.error().message() << "\n" << sshd_->Log();
    return c ? std::move(*c) : nullptr;
  }
  std::unique_ptr<Client> MustConnect() { return MustConnect(Config()); }

  HostKeyInfo Seen() {
    std::lock_guard lock(seen_mu_);
    return seen_;
  }

  std::mutex seen_mu_;
  HostKeyInfo seen_;
};

base::Context Bg() { return base::Context::Background(); }

// The open descriptors, each known by its number and the file's device and
// inode, with "number -> target" to show it. Threads of earlier tests may
// still be closing theirs, so a check compares sets: whatever is open now
// and was not before is a leak, and descriptors that went away meanwhile do
// not matter. A file is not known by its path: one this process inherited
// can be renamed or removed meanwhile by whoever made it, and is still the
// same file.
using FdSet = std::map<std::string, std::string>;
// The key joins number and file identity, such as "7 9:501". If 7 is closed and reused for another
// file, the key becomes "7 9:777" and counts as new, which a comparison by number alone would
// miss.
FdSet OpenFds() {
  FdSet out;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    // Reading the directory needs a descriptor that shows up in its own listing. It is left out
    // because it is closed again before the function returns.
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      char target[512];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      // readlink does not end its result with a NUL, so the string is built from the returned
      // length. A target longer than 511 bytes is cut, which affects only the displayed text and
      // not the key.
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      struct stat st {};
      // stat follows the link to the open file itself, so this works even when the file has been
      // removed from its directory. A descriptor that another thread closes between readdir and
      // stat gets "?" instead.
      const std::string file = ::stat(link.c_str(), &st) == 0
                                   ? std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)
                                   : std::string("?");
      out[std::string(e->d_name) + " " + file] =
          std::string(e->d_name) + " -> " +
          (n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?"));
    }
    ::closedir(d);
  }
  return out;
}

// The descriptors open now that were not open at `before`.
FdSet NewFds(const FdSet& before) {
  FdSet added;
  for (const auto& [key, shown] : OpenFds()) {
    if (!before.contains(key)) added.emplace(key, shown);
  }
  return added;
}

std::string Describe(const FdSet& fds) {
  std::string out;
  for (const auto& [key, shown] : fds) out += shown + "\n";
  return out;
}

// ---- Exec ---------------------------------------------------------------------

TEST_F(SshClientTest, ExecOutputsAndExitStatus) {
  auto c = MustConnect();
  ASSERT_TRUE(c);
  struct Case {
    std::string command;
    std::string out;
    std::string err;
    std::optional<int> code;
    std::string signal;
  };
  // A shell that kills itself has no exit code, so that case expects nullopt and the signal name
  // without "SIG". The printf case passes the length 3 explicitly, because a string built from the
  // bare literal would stop at the NUL and hold only "a".
  const std::vector<Case> cases = {
      {"echo hi", "hi\n", "", 0, ""},
      {"exit 3", "", "", 3, ""},
      {"echo out; echo err >&2; exit 1", "out\n", "err\n", 1, ""},
      {"kill -KILL $$", "", "", std::nullopt, "KILL"},
      {"printf 'a\\0b'", std::string("a\0b", 3), "", 0, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.command);
    // The commands run one after another on the same connection, each in its own session channel,
    // so a command ending with an error or a signal must leave the connection usable for the next.
    auto p = c->Exec(Bg(), tc.command);
    ASSERT_TRUE(p) << p.error().message();
    auto out = (*p)->Capture(Bg(), 1 << 20);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->out, tc.out);
    EXPECT_EQ(out->err, tc.err);
    EXPECT_EQ(out->status.code, tc.code);
    EXPECT_EQ(out->status.signal, tc.signal);
  }
}

TEST_F(SshClientTest, ExecStdinRoundTripAndBoundedCapture) {
  auto c = MustConnect();
  ASSERT_TRUE(c);
  // 3 MiB through cat: more than one window each way.
  std::string data = RandomBytes(3 << 20, 1);
  auto p = c->Exec(Bg(), "cat; echo done >&2");
  ASSERT_TRUE(p);
  // Writing has to overlap with Capture. cat sends data back while it still reads, so with nobody
  // reading its output the windows would fill and the write would never finish. CloseStdin then
  // ends cat, which lets the echo after it run.
  std::thread writer([&] {
    auto w = (*p)->WriteStdin(data);
    EXPECT_TRUE(w) << w.error().message();
    EXPECT_FALSE((*p)->CloseStdin());
  });
  auto out = (*p)->Capture(Bg(), 8 << 20);
  // The join comes before the assertion, which returns from the test on failure: destroying a
  // thread that is still joinable would terminate the whole process.
  writer.join();
  ASSERT_TRUE(out) << out.error().message();
  // Compared as a bool so that a mismatch prints the size received and not 3 MiB of random bytes.
  EXPECT_TRUE(out->out == data) << out->out.size();
  EXPECT_EQ(out->err, "done\n");
  EXPECT_EQ(out->status.code, 0);

  // Output beyond the limit is read and dropped, and the command still ends.
  auto big = c->Exec(Bg(), "head -c 20000000 /dev/zero; echo tail >&2");
  ASSERT_TRUE(big);
  // The limit applies to each stream separately. Of the 20,000,000 zero bytes on stdout 1,000 are
  // kept and the rest dropped, while the five bytes of "tail" and its newline on stderr fit, so
  // only out_truncated is set.
  auto capped = (*big)->Capture(Bg(), 1000);
  ASSERT_TRUE(capped) << capped.error().message();
  EXPECT_EQ(capped->out, std::string(1000, '\0'));
  EXPECT_TRUE(capped->out_truncated);
  EXPECT_EQ(capped->err, "tail\n");
  EXPECT_FALSE(capped->err_truncated);
  EXPECT_EQ(capped->status.code, 0);
}

TEST_F(SshClientTest, ExecCaptureEndsWithItsContext) {
  auto c = MustConnect();
  ASSERT_TRUE(c);
  auto p = c->Exec(Bg(), "sleep 30");
  ASSERT_TRUE(p);
  auto [ctx, cancel] = base::WithTimeout(Bg(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto out = (*p)->Capture(ctx, 100);
  // cancel is called only after Capture has returned, so the error can come from the timeout
  // alone. The 10-second bound below lies well under the command's 30 seconds, which shows that
  // Capture did not wait for the command to finish.
  cancel();
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), base::ErrDeadlineExceeded())) << out.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  (*p)->Close();
}

// ---- Host keys ------------------------------------------------------------------

TEST_F(SshClientTest, HostKeyCallbackSeesTheServersKey) {
  auto c = MustConnect();
  ASSERT_TRUE(c);
  HostKeyInfo k = Seen();
  auto pub = ParseAuthorizedKey(testing::ReadText(sshd_->host_key() + ".pub"));
  ASSERT_TRUE(pub);
  EXPECT_EQ(k.algorithm, "ssh-ed25519");
  EXPECT_EQ(k.blob, pub->blob);
  EXPECT_FALSE(k.certificate);
  EXPECT_EQ(k.authorized_key, AuthorizedKeyLine(pub->blob));
  auto printed = testing::SshKeygen({"-l", "-E", "sha256", "-f", sshd_->host_key() + ".pub"});
  ASSERT_TRUE(printed);
  // ssh-keygen prints the fingerprint as a field between spaces. Including the spaces in the
  // search keeps a shortened fingerprint from matching as a mere substring.
  EXPECT_NE(printed->find(" " + k.fingerprint + " "), std::string::npos)
      << *printed << " vs " << k.fingerprint;
  // The two are equal only because a plain key was presented. For a certificate, fingerprint
  // covers the whole certificate and key_fingerprint the key inside it.
  EXPECT_EQ(k.key_fingerprint, k.fingerprint);
  EXPECT_EQ(c->host_key().fingerprint, k.fingerprint);
}

TEST_F(SshClientTest, HostKeyCallbackErrorIsReturnedUnchanged) {
  static const base::Error refused = base::Error::New("host key refused by test");
  ClientConfig cfg = Config();
  bool called = false;
  cfg.host_key_callback = [&](const HostKeyInfo&) {
    called = true;
    return refused;
  };
  const FdSet fds = OpenFds();
  auto c = Connect(std::move(cfg));
  ASSERT_FALSE(c);
  EXPECT_TRUE(called);
  // Compared for equality and not with base::Is, since the callback's error has to come back
  // without any detail wrapped around it.
  EXPECT_EQ(c.error(), refused);
  // Nothing of the attempt stays open.
  EXPECT_TRUE(NewFds(fds).empty()) << Describe(NewFds(fds));
}

TEST_F(SshClientTest, HostCertificateIsPresentedAndChecked) {
  ClientConfig cfg = Config();
  // With nothing but a certificate type in the list there is no plain key to fall back on, so a
  // successful connection already means that a certificate was found.
  cfg.host_key_algorithms = {"ssh-ed25519-cert-v01@openssh.com"};
  auto c = MustConnect(std::move(cfg));
  ASSERT_TRUE(c);
  HostKeyInfo k = Seen();
  EXPECT_EQ(k.algorithm, "ssh-ed25519-cert-v01@openssh.com");
  ASSERT_TRUE(k.certificate);
  auto cert_line = ParseAuthorizedKey(testing::ReadText(sshd_->host_cert()));
  ASSERT_TRUE(cert_line);
  EXPECT_EQ(k.blob, cert_line->blob);
  auto plain = ParseAuthorizedKey(testing::ReadText(sshd_->host_key() + ".pub"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(k.certificate->key, plain->blob);
  EXPECT_EQ(k.key_fingerprint, FingerprintSHA256(plain->blob));

  auto ca = ParseAuthorizedKey(testing::ReadText(sshd_->host_ca() + ".pub"));
  ASSERT_TRUE(ca);
  // An empty error converts to false, so this expects the check to pass. The two checks after it
  // change one input each, first the host name and then the authority, so that each failure has a
  // single cause.
  EXPECT_FALSE(CheckHostCertificate(*k.certificate, ca->blob, "127.0.0.1", base::Clock::now()));
  EXPECT_TRUE(
      base::Is(CheckHostCertificate(*k.certificate, ca->blob, "other.example", base::Clock::now()),
               ErrCertPrincipal()));
  // Another authority's key.
  auto user_ca = ParseAuthorizedKey(testing::ReadText(sshd_->user_ca() + ".pub"));
  ASSERT_TRUE(user_ca);
  EXPECT_TRUE(
      base::Is(CheckHostCertificate(*k.certificate, user_ca->blob, "127.0.0.1", base::Clock::now()),
               ErrCertUnknownAuthority()));
}

TEST_F(SshClientTest, NoCommonHostKeyAlgorithmFailsTheHandshake) {
  ClientConfig cfg = Config();
  cfg.host_key_algorithms = {"ecdsa-sha2-nistp256"};  // the server has only ed25519
  bool called = false;
  cfg.host_key_callback = [&](const HostKeyInfo&) {
    called = true;
    return base::Error();
  };
  auto c = Connect(std::move(cfg));
  ASSERT_FALSE(c);
  // Without a shared algorithm the key exchange ends before a host key is presented, so there is
  // nothing for the callback to judge.
  EXPECT_FALSE(called);
  EXPECT_TRUE(base::Is(c.error(), ErrHandshake())) << c.error().message();
}

// ---- Authentication -----------------------------------------------------------

TEST_F(SshClientTest, Authentication) {
  const std::string dir = sshd_->dir();
  // The user key again, encrypted.
  std::string enc = dir + "/user_enc";
  ASSERT_TRUE(testing::SshKeygen({"-q", "-y", "-f", sshd_->user_key()}));
  {
    std::string text = testing::ReadText(sshd_->user_key());
    // The stream is a temporary and so is flushed and closed at the end of this statement, before
    // ssh-keygen opens the copy. The mode is then narrowed to 0600 because ssh-keygen refuses
    // private keys that others can read.
    std::ofstream(enc) << text;
    ::chmod(enc.c_str(), 0600);
    // Changes the passphrase in place, from none to "pass phrase". It works on the copy so that
    // the fixture's own key, which the other tests load without a passphrase, stays as it is.
    ASSERT_TRUE(testing::SshKeygen({"-q", "-p", "-P", "", "-N", "pass phrase", "-f", enc}));
  }
  // A key the server does not know, and the same key with a user
  // certificate from the trusted authority, from another authority, and for
  // another user.
  std::string stranger = dir + "/stranger";
  ASSERT_FALSE(testing::MakeKey(stranger));
  std::string other_ca = dir + "/other_user_ca";
  ASSERT_FALSE(testing::MakeKey(other_ca));
  auto sign = [&](const std::string& ca, const std::string& principal) {
    auto path = testing::SignKey(ca, stranger + ".pub", false, principal, "-5m:+1h");
    EXPECT_TRUE(path);
    // All calls sign the same public key file, so the certificate's text is read at once; the
    // result then does not depend on where the next call writes its own.
    return path ? testing::ReadText(*path) : std::string();
  };
  std::string good_cert = sign(sshd_->user_ca(), sshd_->user());
  std::string foreign_cert = sign(other_ca, sshd_->user());
  std::string other_user_cert = sign(sshd_->user_ca(), "nobody-" + sshd_->user());

  auto stranger_key = LoadKey(stranger);
  auto with_cert = [&](const std::string& cert) -> std::shared_ptr<const PrivateKey> {
    // Each certificate is attached to the same stranger key, which the server refuses on its own
    // in the "unknown key" case. What differs between the certificate cases is thus only the
    // authority or the principal.
    auto k = stranger_key->WithCertificate(cert);
    EXPECT_TRUE(k) << k.error().message();
    return k ? *k : nullptr;
  };

  struct Case {
    std::string name;
    std::vector<AuthMethod> auth;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"user key", {AuthMethod::Key(LoadKey(sshd_->user_key()))}, true},
      {"encrypted user key", {AuthMethod::Key(LoadKey(enc, "pass phrase"))}, true},
      {"unknown key", {AuthMethod::Key(stranger_key)}, false},
      {"user certificate", {AuthMethod::Key(with_cert(good_cert))}, true},
      {"certificate of another authority", {AuthMethod::Key(with_cert(foreign_cert))}, false},
      {"certificate for another user", {AuthMethod::Key(with_cert(other_user_cert))}, false},
      {"second method succeeds",
       {AuthMethod::Key(stranger_key), AuthMethod::Key(LoadKey(sshd_->user_key()))},
       true},
      {"no method", {}, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClientConfig cfg = Config();
    cfg.auth = tc.auth;
    // Taken after the configuration is built and right before connecting, so whatever is new after
    // a failure comes from the attempt. After a success the connection's descriptors are meant to
    // be open, so they are not compared.
    const FdSet fds = OpenFds();
    auto c = Connect(std::move(cfg));
    if (!c) {
      EXPECT_TRUE(NewFds(fds).empty()) << "a failed attempt left a descriptor open:\n"
                                       << Describe(NewFds(fds));
    }
    if (tc.ok) {
      ASSERT_TRUE(c) << c.error().message() << "\n" << sshd_->Log();
      auto p = (*c)->Exec(Bg(), "echo ok");
      ASSERT_TRUE(p);
      auto out = (*p)->Capture(Bg(), 100);
      ASSERT_TRUE(out);
      EXPECT_EQ(out->out, "ok\n");
    } else {
      ASSERT_FALSE(c);
      EXPECT_TRUE(base::Is(c.error(), ErrAuthFailed())) << c.error().message();
    }
  }
}

TEST_F(SshClientTest, AgentAuthentication) {
  auto agent = Agent::Dial(Bg(), sshd_->agent_socket());
  ASSERT_TRUE(agent) << agent.error().message();
  auto keys = (*agent)->List(base::Clock::now() + 5s);
  ASSERT_TRUE(keys) << keys.error().message();
  auto user_pub = ParseAuthorizedKey(testing::ReadText(sshd_->user_key() + ".pub"));
  ASSERT_TRUE(user_pub);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].blob, user_pub->blob);

  ClientConfig cfg = Config();
  cfg.auth = {AuthMethod::FromAgent(*agent)};
  // The agent's socket is already open here and therefore part of the baseline; only descriptors
  // added by the handshake or the client can count as left over.
  const FdSet fds = OpenFds();
  {
    // The configuration is copied, so both clients use the same Agent object. The second login
    // below shows that closing the first client leaves the agent connection usable.
    auto first = MustConnect(cfg);
    ASSERT_TRUE(first);
  }
  EXPECT_TRUE(NewFds(fds).empty()) << "a closed client left a descriptor of the agent open:\n"
                                   << Describe(NewFds(fds));
  auto c = MustConnect(std::move(cfg));
  ASSERT_TRUE(c);
  auto p = c->Exec(Bg(), "echo via agent");
  ASSERT_TRUE(p);
  auto out = (*p)->Capture(Bg(), 100);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "via agent\n");

  // SSH_AUTH_SOCK is the default socket.
  ::setenv("SSH_AUTH_SOCK", sshd_->agent_socket().c_str(), 1);
  auto by_env = Agent::Dial(Bg(), "");
  ::unsetenv("SSH_AUTH_SOCK");
  // Asserted only after the variable has been removed, so that a failure here cannot leave
  // SSH_AUTH_SOCK set for later tests.
  ASSERT_TRUE(by_env) << by_env.error().message();
  EXPECT_TRUE((*by_env)->List(base::Clock::now() + 5s));
  auto none = Agent::Dial(Bg(), "");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrAgentUnavailable()));
}

// An agent that lists its key but then never answers a signing request:
// authentication ends with the handshake's deadline instead of hanging.
TEST_F(SshClientTest, AgentThatStopsAnsweringTimesOut) {
  auto real = Agent::Dial(Bg(), sshd_->agent_socket());
  ASSERT_TRUE(real);
  auto listing = (*real)->List(base::Clock::now() + 5s);
  ASSERT_TRUE(listing);
  std::string list_reply;  // the real agent's answer, replayed once
  // The reply is the message type, the number of keys as a 32-bit integer, then blob and comment
  // for each key. The length that precedes a message on the wire is not part of it; the server
  // thread adds that when it sends.
  list_reply.push_back(12);
  PutU32(list_reply, static_cast<uint32_t>(listing->size()));
  for (const auto& id : *listing) {
    PutString(list_reply, id.blob);
    PutString(list_reply, id.comment);
  }
  std::string path = sshd_->dir() + "/mute-agent.sock";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path too long for sun_path is cut and still terminated. A socket file left at this path is
  // then removed, because bind fails on a path that exists.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  std::thread server([&] {
    int c = ::accept(lfd, nullptr, nullptr);
    // Answer every key-list request; swallow anything else.
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      // A request starts with a four-byte length, so its type is the fifth byte, buf[4]. Wrapping
      // list_reply with PutString puts the same kind of length in front of the answer.
      if (n >= 5 && buf[4] == 11) {
        std::string msg;
        PutString(msg, list_reply);
        (void)::write(c, msg.data(), msg.size());
      }
    }
    ::close(c);
  });
  auto agent = Agent::Dial(Bg(), path);
  ASSERT_TRUE(agent);
  ClientConfig cfg = Config();
  cfg.auth = {AuthMethod::FromAgent(*agent)};
  cfg.deadline = base::Clock::now() + 1s;
  auto start = std::chrono::steady_clock::now();
  auto c = Connect(std::move(cfg));
  auto took = std::chrono::steady_clock::now() - start;
  (*agent)->Close();
  // The server thread leaves its loop when its read ends, so the agent has to be closed before
  // this join. The elapsed time was taken earlier, so neither step counts towards it.
  server.join();
  ::close(lfd);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrDeadlineExceeded())) << c.error().message();
  EXPECT_LT(took, 15s);
}

TEST_F(SshClientTest, EmptyAgentHasNoKeys) {
  std::string sock = sshd_->dir() + "/empty-agent.sock";
  auto child = testing::StartAgent(Bg(), sock);
  ASSERT_TRUE(child) << child.error().message();
  auto agent = Agent::Dial(Bg(), sock);
  ASSERT_TRUE(agent) << agent.error().message();
  auto keys = (*agent)->List(base::Clock::now() + 5s);
  // List reports an agent without keys as an error of its own and not as an empty list.
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error(), ErrAgentNoKeys());
}

// ---- Forwarded channels ---------------------------------------------------------

TEST_F(SshClientTest, DirectTcpipManyChannelsAtOnce) {
  TcpServer echo(Echo);
  auto c = MustConnect();
  ASSERT_TRUE(c);
  constexpr int kChannels = 24;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < kChannels; i++) {
    threads.emplace_back([&, i] {
      auto conn = c->OpenDirectTCPIP(Bg(), "127.0.0.1", echo.port());
      ASSERT_TRUE(conn) << conn.error().message();
      // Size and seed both depend on the channel: channel 5 sends 204,805 bytes made from seed 5.
      // Data delivered to the wrong channel therefore fails the comparison.
      std::string data = RandomBytes(200 * 1024 + static_cast<size_t>(i), static_cast<uint32_t>(i));
      std::thread w([&] {
        EXPECT_TRUE((*conn)->Write(data));
        EXPECT_FALSE((*conn)->CloseWrite());
      });
      auto back = ReadAll(**conn);
      w.join();
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_TRUE(*back == data) << "channel " << i << " got " << back->size();
      // An assertion inside a thread's lambda leaves only that lambda. Counting the successes lets
      // the final check notice channels that gave up early.
      if (*back == data) good++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kChannels);
}

TEST_F(SshClientTest, DirectTcpipLargeTransferBothWays) {
  TcpServer echo(Echo);
  auto c = MustConnect();
  ASSERT_TRUE(c);
  auto conn = c->OpenDirectTCPIP(Bg(), "127.0.0.1", echo.port());
  ASSERT_TRUE(conn);
  std::string data = RandomBytes(48 << 20, 7);
  std::thread w([&] {
    // Uneven pieces, to cross buffer edges at odd places.
    size_t off = 0, step = 1;
    while (off < data.size()) {
      size_t n = std::min(data.size() - off, step);
      auto r = (*conn)->Write(std::string_view(data).substr(off, n));
      ASSERT_TRUE(r) << r.error().message();
      off += n;
      // Gives pieces of 1, 4, 13, 40, 121 bytes and so on. The remainder plus one lies between 1
      // and 1,000,003, so a step is never zero and the loop keeps advancing.
      step = step * 3 % 1000003 + 1;
    }
    EXPECT_FALSE((*conn)->CloseWrite());
  });
  auto back = ReadAll(**conn);
  w.join();
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), data.size());
  EXPECT_TRUE(*back == data);
}

// A channel whose reader stalls must not hold up the others.
TEST_F(SshClientTest, StalledChannelDoesNotBlockOthers) {
  // Offers 256 MiB, far more than the reader takes at first. Once the buffers along the way are
  // full, Write blocks here until the test reads again or the socket is shut down.
  TcpServer source([](web::Socket& s) {
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 256; i++) {
      if (!s.Write(chunk)) return;
    }
    s.ShutdownWrite();
  });
  TcpServer echo(Echo);
  auto c = MustConnect();
  ASSERT_TRUE(c);
  auto stalled = c->OpenDirectTCPIP(Bg(), "127.0.0.1", source.port());
  ASSERT_TRUE(stalled);
  char first;
  ASSERT_TRUE((*stalled)->Read(&first, 1));  // the flood has started; never read again
  for (int i = 0; i < 20; i++) {
    auto conn = c->OpenDirectTCPIP(Bg(), "127.0.0.1", echo.port());
    ASSERT_TRUE(conn) << conn.error().message();
    // If the stalled channel did hold up the others, this deadline would turn the hang into a
    // failed read.
    ASSERT_FALSE((*conn)->SetReadDeadline(base::Clock::now() + 10s));
    std::string msg = "ping " + std::to_string(i);
    ASSERT_TRUE((*conn)->Write(msg));
    std::string got(msg.size(), '\0');
    size_t have = 0;
    while (have < msg.size()) {
      auto n = (*conn)->Read(got.data() + have, msg.size() - have);
      ASSERT_TRUE(n) << n.error().message();
      // Read may return only part of the message, hence the loop; a count of 0 means the stream
      // has ended and would otherwise keep it spinning.
      ASSERT_GT(*n, 0u);
      have += *n;
    }
    EXPECT_EQ(got, msg);
  }
  // The stalled channel still delivers everything once read.
  auto rest = ReadAll(**stalled, 60s);
  ASSERT_TRUE(rest) << rest.error().message();
  // The byte read at the start is added back: 268,435,455 + 1 = 268,435,456, which is 256 MiB.
  EXPECT_EQ(rest->size() + 1, size_t{256} << 20);
}

TEST_F(SshClientTest, DirectTcpipRefusedAndDeadlines) {
  auto c = MustConnect();
  ASSERT_TRUE(c);
  // A port nobody listens on: the server refuses the channel.
  auto probe = web::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(probe);
  int dead_port = (*probe)->port();
  // Closing the listener frees the port, whose number is known to have been valid a moment ago, so
  // a connection to it should be refused.
  probe->reset();
  auto refused = c->OpenDirectTCPIP(Bg(), "127.0.0.1", dead_port);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrChannelOpen())) << refused.error().message();

  // A read deadline on a silent channel; Close from another thread ends a
  // blocked read.
  TcpServer silent([](web::Socket& s) {
    char b;
    (void)s.Read(&b, 1);
  });
  auto conn = c->OpenDirectTCPIP(Bg(), "127.0.0.1", silent.port());
  ASSERT_TRUE(conn);
  ASSERT_FALSE((*conn)->SetReadDeadline(base::Clock::now() + 100ms));
  char b;
  auto r = (*conn)->Read(&b, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::IsNetTimeout(r.error())) << r.error().message();
  // A zero time clears the deadline. Left in place, the expired one would fail the next read at
  // once, and the test would not show that Close wakes a blocked reader.
  ASSERT_FALSE((*conn)->SetReadDeadline({}));
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    (*conn)->Close();
  });
  r = (*conn)->Read(&b, 1);
  closer.join();
  ASSERT_FALSE(r);
  // Closing one channel locally gives ErrClosed, whereas a channel that ends with its whole
  // connection reports ErrConnectionClosed, as CloseEndsChannelsAndWait expects.
  EXPECT_EQ(r.error(), base::ErrClosed());
  // The connection itself is fine.
  auto again = c->OpenDirectTCPIP(Bg(), "127.0.0.1", silent.port());
  EXPECT_TRUE(again) << again.error().message();
}

// ---- Handshake cancellation --------------------------------------------------------

TEST_F(SshClientTest, HandshakeWithSilentPeerEndsByContextOrDeadline) {
  TcpServer mute([](web::Socket& s) {
    char b;
    (void)s.Read(&b, 1);  // holds the connection without a word
  });
  auto dial = [&] {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(mute.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return s;
  };

  {  // cancelled from another thread
    auto [ctx, cancel] = base::WithCancel(Bg());
    ClientConfig cfg = Config();
    cfg.context = ctx;
    // Removes the 30-second limit set by Config(), so cancelling the context is the only thing
    // that can end this handshake.
    cfg.deadline = {};
    std::thread t([cancel = cancel] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto c = Client::Handshake(dial(), std::move(cfg));
    t.join();
    ASSERT_FALSE(c);
    EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled())) << c.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  {  // deadline
    ClientConfig cfg = Config();
    cfg.deadline = base::Clock::now() + 300ms;
    auto c = Client::Handshake(dial(), std::move(cfg));
    ASSERT_FALSE(c);
    EXPECT_TRUE(base::Is(c.error(), base::ErrDeadlineExceeded())) << c.error().message();
  }
  {  // already cancelled
    auto [ctx, cancel] = base::WithCancel(Bg());
    cancel();
    ClientConfig cfg = Config();
    cfg.context = ctx;
    auto c = Client::Handshake(dial(), std::move(cfg));
    ASSERT_FALSE(c);
    EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled())) << c.error().message();
  }
}

// ---- End of the connection -----------------------------------------------------

TEST_F(SshClientTest, CloseEndsChannelsAndWait) {
  TcpServer echo(Echo);
  // Taken while echo is already listening, so its descriptors belong to the baseline. echo2 lives
  // inside the block and is declared first, so it is destroyed last, after the channel and the
  // client.
  const FdSet fds = OpenFds();
  {
    TcpServer echo2(Echo);
    auto idle = MustConnect();
    ASSERT_TRUE(idle);
    auto conn = idle->OpenDirectTCPIP(Bg(), "127.0.0.1", echo2.port());
    ASSERT_TRUE(conn);
    // Destroying the client and then its channel releases every descriptor.
  }
  EXPECT_TRUE(NewFds(fds).empty()) << Describe(NewFds(fds));

  auto c = MustConnect();
  ASSERT_TRUE(c);
  auto conn = c->OpenDirectTCPIP(Bg(), "127.0.0.1", echo.port());
  ASSERT_TRUE(conn);
  auto p = c->Exec(Bg(), "sleep 30");
  ASSERT_TRUE(p);
  // The delay gives the main thread time to block in Read, so that Close has to wake a waiting
  // reader and not merely fail a later call.
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    c->Close();
  });
  char b;
  auto r = (*conn)->Read(&b, 1);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrConnectionClosed())) << r.error().message();
  EXPECT_EQ(c->Wait(), ErrConnectionClosed());
  EXPECT_TRUE(c->done().notified());
  auto status = (*p)->Wait(Bg());
  ASSERT_FALSE(status);
  EXPECT_TRUE(base::Is(status.error(), ErrConnectionClosed()));
  auto late = c->OpenDirectTCPIP(Bg(), "127.0.0.1", echo.port());
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), ErrConnectionClosed()));
  EXPECT_FALSE((*conn)->Write("x"));
}

TEST_F(SshClientTest, ServerSideEndIsNoticed) {
  ClientConfig cfg = Config();
  auto before = sshd_->ConnectionPids();
  auto c = MustConnect(std::move(cfg));
  ASSERT_TRUE(c);
  std::vector<int> mine;
  for (int pid : sshd_->ConnectionPids()) {
    // The fixture lists the processes of all its connections. Those that were absent before
    // connecting serve this one, so signalling them leaves other tests' connections alone.
    if (std::find(before.begin(), before.end(), pid) == before.end()) mine.push_back(pid);
  }
  ASSERT_FALSE(mine.empty());
  // A killed process cannot send an SSH disconnect message; the client has to notice the end from
  // the socket that the kernel closes.
  for (int pid : mine) ::kill(pid, SIGKILL);
  ASSERT_TRUE(c->done().wait_for(10s));
  base::Error err = c->Wait();
  EXPECT_TRUE(base::Is(err, ErrConnectionClosed())) << err.message();
}

TEST_F(SshClientTest, UnansweredKeepalivesEndTheConnection) {
  ClientConfig cfg = Config();
  cfg.keepalive_interval = 200ms;
  // Three intervals of 200 ms make 600 ms of silence the limit. The 1,500 ms wait below spans more
  // than seven intervals, so a client that did not count the server's replies would be gone by
  // then.
  cfg.keepalive_max_missed = 3;
  auto before = sshd_->ConnectionPids();
  auto c = MustConnect(std::move(cfg));
  ASSERT_TRUE(c);
  // An idle but healthy connection lives on past several intervals.
  EXPECT_FALSE(c->done().wait_for(1500ms));
  std::vector<int> mine;
  for (int pid : sshd_->ConnectionPids()) {
    if (std::find(before.begin(), before.end(), pid) == before.end()) mine.push_back(pid);
  }
  ASSERT_FALSE(mine.empty());
  // A frozen server: the socket stays open, nothing answers.
  for (int pid : mine) ::kill(pid, SIGSTOP);
  auto start = std::chrono::steady_clock::now();
  bool ended = c->done().wait_for(10s);
  auto took = std::chrono::steady_clock::now() - start;
  // The processes are killed before the assertions, so a failing test does not leave them frozen.
  for (int pid : mine) {
    ::kill(pid, SIGKILL);
    ::kill(pid, SIGCONT);
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(c->Wait(), ErrKeepaliveTimeout());
  // The last data may have arrived up to one interval before the freeze, so up to 200 ms of the
  // 600 can already have passed when the measurement starts, leaving 400.
  EXPECT_GE(took, 400ms);  // at least two silent intervals
}

}  // namespace
}  // namespace tolv::ssh
