// An SSH client connection on libssh.
//
// A libssh session is not thread-safe, so after the handshake one I/O thread
// per connection owns the session: channel operations from other threads are
// requests queued to it (it wakes on an eventfd in its poll set), and it
// moves the bytes of every channel between libssh and per-channel buffers of
// bounded size. A channel whose reader falls behind stops taking data from
// libssh, so its window closes and the others keep flowing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/sync.h"
#include "internal/foundation/ssh/auth.h"
#include "internal/foundation/ssh/cert.h"
#include "internal/foundation/web/conn.h"

namespace tolv::ssh {

// The host key the server presented during key exchange.
struct HostKeyInfo {
  // Key type name as the protocol names it ("ssh-ed25519"; for a certificate
  // the certificate type, "ssh-ed25519-cert-v01@openssh.com").
  std::string algorithm;
  std::string blob;             // the presented key (or certificate) in wire form
  std::string fingerprint;      // "SHA256:..." of blob
  std::string key_fingerprint;  // "SHA256:..." of the plain key (as ssh-keygen -l prints it)
  std::string authorized_key;   // "<algorithm> <base64 blob>"
  std::optional<Certificate> certificate;  // set when a certificate was presented
};

// Decides on the presented host key: an empty error accepts it; any other
// error ends the handshake and Handshake returns that error unchanged.
using HostKeyCallback = std::function<base::Error(const HostKeyInfo&)>;

// One way to authenticate: a private key (which may carry a user
// certificate) or an SSH agent whose keys are offered in the agent's order.
struct AuthMethod {
  std::shared_ptr<const PrivateKey> key;
  std::shared_ptr<Agent> agent;
  // Password authentication when neither of the above is set.
  std::optional<std::string> password;

  static AuthMethod Key(std::shared_ptr<const PrivateKey> k) { return {std::move(k), nullptr, std::nullopt}; }
  static AuthMethod FromAgent(std::shared_ptr<Agent> a) { return {nullptr, std::move(a), std::nullopt}; }
  static AuthMethod Password(std::string p) { return {nullptr, nullptr, std::move(p)}; }
};

struct ClientConfig {
  std::string user;
  std::vector<AuthMethod> auth;
  // Required: without one every host key is refused.
  HostKeyCallback host_key_callback;
  // Accepted host-key algorithms in order of preference; empty: libssh's.
  // Certificate types ("*-cert-v01@openssh.com") are read over a second
  // connection (see probe.h and dial_again) because libssh cannot negotiate
  // them; when the server has such a certificate for the host key that the
  // session then proves, host_key_callback sees the certificate. When the
  // list names only certificate types and the server has none, the
  // handshake fails with ErrHandshake() as if no algorithm were shared.
  std::vector<std::string> host_key_algorithms;
  // Opens another connection to the same server; needed when
  // host_key_algorithms names certificate types.
  std::function<base::Result<int>(const base::Context&)> dial_again;
  // The handshake (key exchange and authentication) must end by then; zero:
  // no limit beyond the context's.
  base::Clock::time_point deadline{};
  // Cancelling it (or the deadline passing) during the handshake closes the
  // connection and the connections of the agents in auth at once. It does
  // not govern the connection after Handshake returns.
  base::Context context;
  // Keep-alive requests when nothing was received for this long; the
  // connection is dead after this many such intervals without any reply.
  std::chrono::milliseconds keepalive_interval{15000};
  int keepalive_max_missed = 3;
  // The peer's address, for messages only.
  std::string address;
};

// Failure kinds (wrapped with detail; compare with base::Is).
const base::Error& ErrHandshake();         // key exchange failed (no common algorithm, ...)
const base::Error& ErrAuthFailed();        // no authentication method was accepted
const base::Error& ErrConnectionClosed();  // the connection has ended (closed or lost)
const base::Error& ErrKeepaliveTimeout();  // the server stopped answering keep-alives
const base::Error& ErrChannelOpen();       // the server refused to open a channel

// The end of a remote command.
struct ExitStatus {
  std::optional<int> code;  // the exit status, when the server sent one
  std::string signal;       // the signal name without "SIG" ("KILL"), when killed
  bool core_dumped = false;
};

// A remote command: its stdin, stdout and stderr and its exit status.
class Process {
 public:
  virtual ~Process() = default;
  virtual base::Result<size_t> WriteStdin(std::string_view data) = 0;
  // Sends end of input.
  virtual base::Error CloseStdin() = 0;
  // Read up to n bytes; 0 at end of that stream.
  virtual base::Result<size_t> ReadStdout(char* buf, size_t n) = 0;
  virtual base::Result<size_t> ReadStderr(char* buf, size_t n) = 0;
  // Reads stdout and stderr to their ends, keeping at most `limit` bytes of
  // each (the rest is read and dropped; the flags tell), then waits for the
  // exit status. Ends early with the context's error.
  struct Output {
    std::string out;
    std::string err;
    bool out_truncated = false;
    bool err_truncated = false;
    ExitStatus status;
  };
  virtual base::Result<Output> Capture(const base::Context& ctx, size_t limit) = 0;
  // Waits until the channel has closed and gives the exit status.
  virtual base::Result<ExitStatus> Wait(const base::Context& ctx) = 0;
  // Closes the channel (the remote command gets a hang-up); safe from any
  // thread and more than once.
  virtual void Close() = 0;
};

namespace detail {
class Core;
}

class Client {
 public:
  // Runs the SSH handshake over fd (a connected stream socket; the client
  // owns it from now on, also on failure), checks the host key, authenticates
  // and starts the I/O thread.
  static base::Result<std::unique_ptr<Client>> Handshake(int fd, ClientConfig config);

  // Closes the connection and joins the I/O thread.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens a "direct-tcpip" channel to host:port as seen from the server.
  base::Result<std::unique_ptr<web::Conn>> OpenDirectTCPIP(const base::Context& ctx,
                                                           const std::string& host, int port);
  // Opens a "direct-streamlocal@openssh.com" channel to the Unix socket at
  // path on the server. The connection can close its writing half.
  base::Result<std::unique_ptr<web::Conn>> OpenDirectStreamlocal(const base::Context& ctx, const std::string& path);
  // Sends a global keep-alive request that wants a reply and waits for the
  // server to answer it; a refusal counts as an answer. Fails when the
  // connection has ended, the request cannot be sent, or no answer comes
  // before ctx ends.
  base::Error KeepAlive(const base::Context& ctx);
  // Runs a command in a new session channel.
  base::Result<std::unique_ptr<Process>> Exec(const base::Context& ctx, const std::string& command);

  // Ends the connection; every channel ends with it. Safe from any thread.
  void Close();
  // Set once the connection has ended (peer closed, keep-alive failure,
  // Close).
  const base::Signal& done() const;
  // Waits for the end and gives its reason (ErrConnectionClosed() after
  // Close).
  base::Error Wait() const;

  const HostKeyInfo& host_key() const { return host_key_; }

 private:
  explicit Client(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::Core> core_;
  HostKeyInfo host_key_;
};

// Describes a host key given in wire form.
HostKeyInfo DescribeHostKey(std::string_view blob);

}  // namespace tolv::ssh
