// The proxy core's classified dial failures as its event lines carry them:
// "tolv-dial-failure=<stage>/<cause>[ hop=<hop>][ server=domain]" in the
// event source "proxy". The egress explanation reads them back to say why
// a connection through the core failed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolv::proxy {

// The prefix of a dial-failure event message.
inline constexpr std::string_view kDialFailurePrefix = "tolv-dial-failure=";

// One failed dial of a node, classified by stage and cause.
struct DialFailure {
  std::string stage;           // "resolve", "bind", "connect" or "handshake"
  std::string cause;           // "timeout", "refused", "reality", ...
  std::string hop;             // "single", "exit", "relay" or empty
  bool domain_server = false;  // the node's server was given by domain name

  friend bool operator==(const DialFailure&, const DialFailure&) = default;
};

// The failure of one event message; nullopt for any other message, and for
// a first field without "/".
std::optional<DialFailure> ParseDialFailure(std::string_view message);

// The event message of a failure (what ParseDialFailure reads back).
std::string FormatDialFailure(const DialFailure& failure);

}  // namespace tolv::proxy
