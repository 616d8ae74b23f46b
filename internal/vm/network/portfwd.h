// Port forwards from the host into the VM: each expose listens on a host
// TCP or UDP port, or on a Unix-domain socket, and carries every client
// through the gateway's stack to an address in the VM, or through an SSH
// connection into the VM to a socket file there. Exposes are keyed by
// protocol and host address and are managed over HTTP under
// "/services/forwarder".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/task_group.h"
#include "internal/foundation/netip/netip.h"
#include "internal/foundation/url/url.h"
#include "internal/vm/network/config.h"
#include "internal/foundation/web/conn.h"
#include "internal/foundation/web/http.h"

namespace tolv::vm::network::stack {
class Stack;
}

namespace tolv::vm::network::forwarder {

// Opens a TCP connection through the gateway's stack to "ip:port" in the
// VM.
using GuestTCPDialer =
    std::function<base::Result<std::unique_ptr<web::Conn>>(const base::Context&, std::string_view address)>;

// An SSH connection into the VM that opens streams to socket files there.
class SSHForward {
 public:
  virtual ~SSHForward() = default;
  virtual base::Result<std::unique_ptr<web::Conn>> Tunnel(const base::Context& ctx, const std::string& path) = 0;
  virtual void Close() = 0;
};

// Makes the SSH connection of an "ssh-tunnel" expose: the remote URL, the
// identity file, its passphrase and the dialer into the VM.
using SSHForwardFactory = std::function<base::Result<std::shared_ptr<SSHForward>>(
    const base::Context& ctx, const url::URL& remote, const std::string& key, const std::string& passphrase,
    GuestTCPDialer dial)>;

// "ip:port" with an IPv4 address and a decimal port.
base::Result<std::pair<netip::IPAddr, uint16_t>> tcpipAddress(std::string_view text);

// The remote as lists and logs show it: an "ssh-tunnel" URL with its
// password and passphrase replaced by "***".
std::string RedactedRemote(std::string_view remote);

class PortsForwarder {
 public:
  // Dials into the VM from the gateway's address.
  PortsForwarder(stack::Stack& stack, netip::IPAddr gateway, SSHForwardFactory ssh = {});
  // Closes every expose and the connections they carry.
  ~PortsForwarder();

  base::Error Expose(const TransportProtocol& protocol, const std::string& local, const std::string& remote);
  base::Error Unexpose(const TransportProtocol& protocol, const std::string& local);
  // "/all", "/expose" and "/unexpose".
  web::HandlerFunc Mux();
  // Every expose, sorted by local address and then protocol.
  std::vector<ExposeRequest> List();
  // Closes every expose and the connections they carry.
  void Close();

  GuestTCPDialer Dialer() const;

  // How the exposes' tasks start: the task group's Go unless set (before
  // the first expose). Tests give one that fails; an error, or an
  // exception as std::thread throws (std::system_error), fails the expose
  // or the one client it was for.
  void SetStart(std::function<base::Error(base::TaskGroup&, std::function<void()>)> start);

 private:
  struct Shared;
  struct proxy {
    std::string Local;
    std::string Remote;
    TransportProtocol Protocol;
    std::function<void()> underlying;
  };
  using ProxyKey = std::string;
  static ProxyKey key(const TransportProtocol& protocol, const std::string& local) { return protocol + "/" + local; }

  base::Result<std::function<void()>> ExposeTCP(const std::string& local, const std::string& remote);
  base::Result<std::function<void()>> ExposeUDP(const std::string& local, const std::string& remote);
  base::Result<std::function<void()>> ExposeUnix(const TransportProtocol& protocol, const std::string& local,
                                                 const std::string& remote);
  void ServeHTTP(web::ResponseWriter& w, web::Request& r);

  std::shared_ptr<Shared> shared_;
  std::mutex proxiesLock_;  // a leaf
  std::map<ProxyKey, proxy> proxies_;
};

}  // namespace tolv::vm::network::forwarder
