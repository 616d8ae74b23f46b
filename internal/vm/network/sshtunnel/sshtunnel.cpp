#include "internal/vm/network/sshtunnel/sshtunnel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "internal/foundation/base/log.h"
#include "internal/foundation/platform/host.h"
#include "internal/foundation/ssh/known_hosts.h"
#include "internal/vm/network/forwarder/relay.h"
#include "internal/vm/network/forwarder/unix_listen.h"
#include "internal/vm/network/sshtunnel/retry.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/fd_conn.h"

namespace tolv::vm::network::sshtunnel {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kHostKeyAlgorithms = {"ssh-rsa", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                                     "ecdsa-sha2-nistp521", "ssh-ed25519"};

class TCPDialer final : public SSHDialer {
 public:
  base::Result<std::unique_ptr<web::Conn>> DialContextTCP(const base::Context& ctx, std::string_view address) override {
    return dialer_.Dial(ctx, "tcp", address);
  }

 private:
  web::TCPDialer dialer_;
};

std::string JoinHostPort(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

const std::string& Home() {
  static const std::string home = [] {
    std::string h = platform::HomeDir();
    if (h.empty()) base::log::Err("Could not determine user home directory!");
    return h;
  }();
  return home;
}

}  // namespace

std::shared_ptr<SSHDialer> genericTCPDialer() { return std::make_shared<TCPDialer>(); }

std::optional<std::string> HostKey(std::string_view host, const std::string& known_hosts_file) {
  std::string path = known_hosts_file;
  if (path.empty()) path = (Home().empty() ? std::string(".ssh") : Home() + "/.ssh") + "/known_hosts";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    base::log::Err("open " + path + ": no such file or it cannot be read");
    return std::nullopt;
  }
  return ssh::FindKnownHost(in, host, [](std::string_view line) {
    base::log::Err("Failed to parse known_hosts: " + std::string(line));
  });
}

base::Result<std::shared_ptr<ssh::PrivateKey>> PublicKey(const std::string& path, const std::string& passphrase) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::SysErr("open " + path, ENOENT));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string bytes = ss.str();
  auto key = ssh::PrivateKey::Parse(bytes, "");
  if (!key && base::Is(key.error(), ssh::ErrPassphraseRequired())) key = ssh::PrivateKey::Parse(bytes, passphrase);
  std::fill(bytes.begin(), bytes.end(), '\0');
  return key;
}

bool SkipsHostKeyCheck(const url::URL& dest) {
  std::string v = url::QueryValue(dest.raw_query, "secure");
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return true;
  }
  return false;
}

base::Result<int> BridgeToSocket(std::unique_ptr<web::Conn> conn,
                                 const std::function<std::thread(std::function<void()>)>& start) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return base::Fail(base::SysErr("socketpair", errno));
  auto near = web::NewFdConn(fds[0], fds[0]);
  if (!near) {
    ::close(fds[1]);
    return std::unexpected(near.error());
  }
  std::shared_ptr<web::Conn> a(std::move(*near));
  std::shared_ptr<web::Conn> b(std::move(conn));
  std::function<void()> relay = [a, b] { forwarder::Relay(*a, *b); };
  try {
    (start ? start(std::move(relay)) : std::thread(std::move(relay))).detach();
  } catch (const std::exception& e) {
    (void)a->Close();
    (void)b->Close();
    ::close(fds[1]);
    return base::Fail(std::string("cannot start a thread: ") + e.what());
  }
  return fds[1];
}

base::Result<std::unique_ptr<Bastion>> CreateBastion(const url::URL& dest, const std::string& passphrase,
                                                     const std::string& identity, std::unique_ptr<web::Conn> conn,
                                                     ConnectCallback connect, const std::string& known_hosts_file) {
  std::unique_ptr<Bastion> b(new Bastion());
  if (!identity.empty()) {
    auto key = PublicKey(identity, passphrase);
    if (!key) return base::Fail(base::Wrap(key.error(), "failed to parse identity " + base::Quote(identity)));
    b->auth_.push_back(ssh::AuthMethod::Key(*key));
  }
  if (!dest.password.empty()) b->auth_.push_back(ssh::AuthMethod::Password(dest.password));
  if (b->auth_.empty()) return base::Fail("no available auth methods");
  b->user_ = dest.user;
  b->host_ = dest.host;
  b->port_ = dest.port.empty() ? "22" : dest.port;
  b->path_ = dest.path;
  std::string host_text = b->port_ == "22" ? b->host_ : "[" + b->host_ + "]:" + b->port_;
  if (SkipsHostKeyCheck(dest)) {
    b->check_ = [](const ssh::HostKeyInfo&) { return base::Error(); };
  } else {
    b->check_ = [host_text, known_hosts_file](const ssh::HostKeyInfo& info) -> base::Error {
      auto known = HostKey(host_text, known_hosts_file);
      if (!known) return base::Error::New("ssh: no known_hosts entry for " + host_text);
      if (*known != info.blob) return base::Error::New("ssh: host key of " + host_text + " does not match known_hosts");
      return {};
    };
  }
  if (connect) {
    b->connect_ = std::move(connect);
  } else {
    b->connect_ = [](const base::Context& ctx, Bastion& self) -> base::Result<std::unique_ptr<web::Conn>> {
      auto [c, cancel] = base::WithTimeout(ctx, self.timeout());
      auto r = web::TCPDialer().Dial(c, "tcp", self.Address());
      cancel();
      return r;
    };
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kBastionTimeout);
  base::Error err = b->reconnect(ctx, std::move(conn));
  cancel();
  if (err) return base::Fail(err);
  return b;
}

Bastion::~Bastion() { Close(); }

std::string Bastion::Address() const { return JoinHostPort(host_, port_); }

std::shared_ptr<ssh::Client> Bastion::Client() const {
  std::lock_guard lock(mu_);
  return client_;
}

void Bastion::Close() {
  std::shared_ptr<ssh::Client> c;
  {
    std::lock_guard lock(mu_);
    c = client_;
  }
  if (c) c->Close();
}

base::Error Bastion::Reconnect(const base::Context& ctx) { return reconnect(ctx, nullptr); }

base::Error Bastion::reconnect(const base::Context& ctx, std::unique_ptr<web::Conn> conn) {
  if (!conn) {
    auto c = connect_(ctx, *this);
    if (!c) return base::Wrap(c.error(), "connection to bastion host (" + host_ + ") failed");
    conn = std::move(*c);
  }
  auto fd = BridgeToSocket(std::move(conn));
  if (!fd) return fd.error();
  ssh::ClientConfig config;
  config.user = user_;
  config.auth = auth_;
  config.host_key_callback = check_;
  config.host_key_algorithms = kHostKeyAlgorithms;
  config.deadline = base::Clock::now() + kBastionTimeout;
  config.context = ctx;
  config.address = Address();
  auto client = ssh::Client::Handshake(*fd, std::move(config));
  if (!client) return client.error();
  std::lock_guard lock(mu_);
  // The old connection is not closed here; it ends on its own.
  client_ = std::shared_ptr<ssh::Client>(std::move(*client));
  return {};
}

base::Result<std::unique_ptr<web::Conn>> Bastion::connectForward(const base::Context& ctx) {
  base::Error last;
  bool last_attempt = false;
  for (int attempt = 1;; attempt++) {
    std::shared_ptr<ssh::Client> client = Client();
    if (client) {
      auto stream = client->OpenDirectStreamlocal(ctx, path_);
      if (stream) return stream;
      last = stream.error();
    } else {
      last = base::Error::New("ssh: not connected");
    }
    if (attempt >= 3 || last_attempt) {
      return base::Fail(base::Wrap(last, "couldn't reestablish ssh tunnel on path: " + path_));
    }
    // Is the connection alive? A refused keep-alive counts as alive.
    auto [probe, cancel] = base::WithTimeout(ctx, kBastionTimeout);
    base::Error dead = client ? client->KeepAlive(probe) : base::Error::New("ssh: not connected");
    cancel();
    if (dead) {
      base::Error err;
      for (int i = 1; i <= 3; i++) {
        err = Reconnect(ctx);
        if (!err) break;
        if (i == 3 || !Sleep(ctx, 200ms)) {
          return base::Fail(base::Wrap(err, "couldn't reestablish ssh connection: " + host_));
        }
      }
    }
    if (!Sleep(ctx, 200ms)) last_attempt = true;
  }
}

SSHForward::~SSHForward() { Close(); }

void SSHForward::Close() {
  if (listener_) listener_->Close();
  if (bastion_) bastion_->Close();
}

base::Result<std::unique_ptr<web::Listener>> listenUnix(const url::URL& u) {
  std::string path = u.path;
  // A drive path ("/C:/run/x.sock") loses its leading slash.
  if (path.size() >= 3 && path[0] == '/' && path[2] == ':' && std::isalpha(static_cast<unsigned char>(path[1]))) {
    path = path.substr(1);
  }
  auto l = forwarder::ListenPrivateUnix(path);
  if (!l) return base::Fail(base::Wrap(l.error(), "error listening on socket: " + u.path));
  return l;
}

base::Result<std::unique_ptr<web::Listener>> ListenNpipe(const url::URL& u) {
  return base::Fail("error listening on socket: " + u.String() + ": named pipes are not supported on this system");
}

base::Result<std::unique_ptr<SSHForward>> CreateSSHForwardPassphrase(const base::Context& ctx, const url::URL& src,
                                                                     const url::URL& dest, const std::string& identity,
                                                                     const std::string& passphrase,
                                                                     std::shared_ptr<SSHDialer> dialer,
                                                                     const std::string& known_hosts_file) {
  std::unique_ptr<SSHForward> f(new SSHForward());
  f->sock_ = src;
  if (src.scheme == "unix") {
    auto l = listenUnix(src);
    if (!l) return std::unexpected(l.error());
    f->listener_ = std::move(*l);
  } else if (src.scheme == "npipe") {
    auto l = ListenNpipe(src);
    if (!l) return std::unexpected(l.error());
  } else if (!src.scheme.empty()) {
    return base::Fail("URI scheme not supported: " + src.scheme);
  }
  if (!dialer) dialer = genericTCPDialer();
  std::string address = JoinHostPort(dest.host, dest.port.empty() ? "22" : dest.port);
  ConnectCallback connect = [dialer, address](const base::Context& c,
                                              Bastion& b) -> base::Result<std::unique_ptr<web::Conn>> {
    auto [bounded, cancel] = base::WithTimeout(c, b.timeout());
    auto r = dialer->DialContextTCP(bounded, address);
    cancel();
    return r;
  };
  std::function<base::Result<std::unique_ptr<Bastion>>()> attempt =
      [&]() -> base::Result<std::unique_ptr<Bastion>> {
    auto [bounded, cancel] = base::WithTimeout(ctx, kBastionTimeout);
    auto conn = dialer->DialContextTCP(bounded, address);
    cancel();
    if (!conn) return std::unexpected(conn.error());
    return CreateBastion(dest, passphrase, identity, std::move(*conn), connect, known_hosts_file);
  };
  auto bastion = Retry<std::unique_ptr<Bastion>>(ctx, attempt, "Waiting for sshd");
  if (!bastion) {
    if (f->listener_) f->listener_->Close();
    return base::Fail(base::Wrap(bastion.error(), "setupProxy failed"));
  }
  f->bastion_ = std::move(*bastion);
  base::log::Debug("Socket forward established: " + src.path + " -> " + dest.path + "\n");
  return f;
}

}  // namespace tolv::vm::network::sshtunnel
