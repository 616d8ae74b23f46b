// The proxy core's classified dial failures as its event lines carry them:
// "tolv-dial-failure=<stage>/<cause>[ hop=<hop>][ server=domain]" in the
// event source "proxy". The egress explanation reads them back to say why
// a connection through the core failed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolv::network::proxy {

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

// The stage and cause of a core log line that reports a failed dial of a
// proxy server; nullopt for any other line.
std::optional<DialFailure> ClassifyDialFailure(std::string_view line);
// The server endpoint of the line's last "<server> connect error:"; empty
// when it has none.
std::string FailedServer(std::string_view line);
// The failed server was given as a host name (not an address).
bool FailedServerIsDomain(std::string_view line);
// "single", "exit" or "relay" when exactly one hop of the running
// configuration at path holds the failed server; empty otherwise.
std::string FailedHop(std::string_view line, const std::string& path);
// The hops of the running configuration at path, first hop first, each the
// endpoints ("host:port", "[v6]:port") of its servers; empty when the file
// cannot be read.
std::vector<std::vector<std::string>> RuntimeRouteHops(const std::string& path);

// Windows refusing a dial from the bound local address, as the egress
// safety matches it against recent "proxy" events.
inline constexpr std::string_view kInterfaceDialRefusedPattern =
    R"((?i)\bconnectex:\s*(?:the requested address is not valid in its context|在其上下文中，该请求的地址无效))";
// Whether a message holds that refusal (the pattern, compiled once).
bool InterfaceDialRefused(std::string_view message);

}  // namespace tolv::network::proxy
