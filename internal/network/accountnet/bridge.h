// The loopback bridge of one account link: the relay in the account's guest
// namespace reaches it through the link's SSH reverse forward and sends one
// HTTP/1.1 request head per connection (CONNECT for TCP, POST /dns for DNS)
// with "Proxy-Authorization: Bearer <token>". The bridge checks and removes
// that header, dials the gate's node socket for the account's node, forwards
// the rest of the head and then relays both ways. A missing or wrong token
// gets 403, an unreachable node socket 502; a head that is too long, too slow
// or broken is dropped without an answer.
//
// The token is a fresh 64-hex secret per bridge. It is compared in constant
// time and never logged or put on a command line: it reaches the relay only
// on the SSH process's standard input.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "internal/foundation/base/error.h"

namespace tolv::network::accountnet {

inline constexpr size_t kMaxHeadBytes = 4096;
inline constexpr size_t kHeadReadBuffer = 8192;
inline constexpr std::chrono::seconds kHeadTimeout{5};
inline constexpr std::chrono::seconds kNodeDialTimeout{5};

inline constexpr std::string_view kForbiddenAnswer =
    "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kBadGatewayAnswer =
    "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n";

class AccountNetworkBridge {
 public:
  // Listens on 127.0.0.1 (a port the system chooses) and serves connections
  // towards the Unix socket at node_socket.
  static base::Result<std::unique_ptr<AccountNetworkBridge>> Start(std::string node_socket);
  // Closes the bridge.
  ~AccountNetworkBridge();
  AccountNetworkBridge(const AccountNetworkBridge&) = delete;
  AccountNetworkBridge& operator=(const AccountNetworkBridge&) = delete;

  // "127.0.0.1:<port>".
  const std::string& addr() const;
  // The bearer token; for the relay's standard input only.
  const std::string& token() const;

  // Stops accepting and closes every open connection through the bridge,
  // accepted and dialled. Idempotent.
  void Close();

  struct State;

 private:
  explicit AccountNetworkBridge(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace tolv::network::accountnet
