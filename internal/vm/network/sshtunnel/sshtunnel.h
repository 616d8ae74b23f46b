// Streams to a Unix-domain socket on a remote machine (the bastion, here
// the VM) through an SSH connection: the connection is set up with retries
// while the remote SSH server starts, each stream is one stream-local
// channel, and a connection found dead is made again. The host key is
// checked against known_hosts unless the URL's "secure" parameter reads as
// false.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/ssh/auth.h"
#include "internal/foundation/ssh/client.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/conn.h"
#include "internal/foundation/web/socket.h"

namespace tolv::vm::network::sshtunnel {

inline constexpr auto kBastionTimeout = std::chrono::seconds(5);

// Opens byte streams to "host:port".
class SSHDialer {
 public:
  virtual ~SSHDialer() = default;
  virtual base::Result<std::unique_ptr<web::Conn>> DialContextTCP(const base::Context& ctx,
                                                                  std::string_view address) = 0;
};

// The host's own TCP dialer.
std::shared_ptr<SSHDialer> genericTCPDialer();

// The key recorded for host ("name", or "[name]:port" for another port
// than 22) in the known_hosts file, or none. An empty file path means
// ~/.ssh/known_hosts of the user's home, looked up once per process.
std::optional<std::string> HostKey(std::string_view host, const std::string& known_hosts_file = {});

// The private key of a key file, asking for the passphrase only when the
// key is encrypted.
base::Result<std::shared_ptr<ssh::PrivateKey>> PublicKey(const std::string& path, const std::string& passphrase);

class Bastion;
using ConnectCallback =
    std::function<base::Result<std::unique_ptr<web::Conn>>(const base::Context&, Bastion&)>;

class Bastion {
 public:
  ~Bastion();
  // A new SSH connection through connect.
  base::Error Reconnect(const base::Context& ctx);
  void Close();

  // A stream to the remote socket at Path: three attempts, checking the
  // connection with a keep-alive in between and making it again when it
  // is dead.
  base::Result<std::unique_ptr<web::Conn>> connectForward(const base::Context& ctx);

  const std::string& Host() const { return host_; }
  const std::string& Port() const { return port_; }
  const std::string& Path() const { return path_; }
  std::shared_ptr<ssh::Client> Client() const;
  std::chrono::nanoseconds timeout() const { return kBastionTimeout; }

 private:
  friend base::Result<std::unique_ptr<Bastion>> CreateBastion(const url::URL&, const std::string&,
                                                              const std::string&, std::unique_ptr<web::Conn>,
                                                              ConnectCallback, const std::string&);
  Bastion() = default;
  base::Error reconnect(const base::Context& ctx, std::unique_ptr<web::Conn> conn);
  std::string Address() const;

  std::string user_;
  std::vector<ssh::AuthMethod> auth_;
  ssh::HostKeyCallback check_;
  std::string host_, port_, path_;
  ConnectCallback connect_;
  mutable std::mutex mu_;  // a leaf: client_
  std::shared_ptr<ssh::Client> client_;
};

// The bastion of a destination URL ("ssh-tunnel://user[:password]@host[:port]/path?key=...&secure=..."),
// with the first SSH connection over conn, or over connect when conn is
// empty; the first connection's failure is the result.
base::Result<std::unique_ptr<Bastion>> CreateBastion(const url::URL& dest, const std::string& passphrase,
                                                     const std::string& identity, std::unique_ptr<web::Conn> conn,
                                                     ConnectCallback connect, const std::string& known_hosts_file = {});

class SSHForward {
 public:
  ~SSHForward();
  // A stream to the destination's socket.
  base::Result<std::unique_ptr<web::Conn>> Tunnel(const base::Context& ctx) { return bastion_->connectForward(ctx); }
  void Close();
  web::Listener* listener() const { return listener_.get(); }

 private:
  friend base::Result<std::unique_ptr<SSHForward>> CreateSSHForwardPassphrase(
      const base::Context&, const url::URL&, const url::URL&, const std::string&, const std::string&,
      std::shared_ptr<SSHDialer>, const std::string&);
  SSHForward() = default;
  std::unique_ptr<web::Listener> listener_;
  std::unique_ptr<Bastion> bastion_;
  url::URL sock_;
};

// Sets up the forward: the host-side listener of the source URL (none for
// an empty scheme, "unix", or "npipe", which this system refuses), then the
// SSH connection, retried with "Waiting for sshd" while the server is not
// there yet.
base::Result<std::unique_ptr<SSHForward>> CreateSSHForwardPassphrase(const base::Context& ctx, const url::URL& src,
                                                                     const url::URL& dest, const std::string& identity,
                                                                     const std::string& passphrase,
                                                                     std::shared_ptr<SSHDialer> dialer = nullptr,
                                                                     const std::string& known_hosts_file = {});

// The Unix listener of a "unix" source URL; the socket file is private.
base::Result<std::unique_ptr<web::Listener>> listenUnix(const url::URL& u);
// Named pipes do not exist here: always fails.
base::Result<std::unique_ptr<web::Listener>> ListenNpipe(const url::URL& u);

// "secure" as the URL has it: only a value that reads as false turns the
// host key check off.
bool SkipsHostKeyCheck(const url::URL& dest);

// A connected stream socket whose other end carries conn's bytes both ways
// (one copying thread per direction), for code that needs a descriptor.
// start starts the relay's thread (std::thread when empty; tests give one
// that fails as std::thread does): when it fails, conn is closed and the
// error returned.
base::Result<int> BridgeToSocket(std::unique_ptr<web::Conn> conn,
                                 const std::function<std::thread(std::function<void()>)>& start = {});

}  // namespace tolv::vm::network::sshtunnel
