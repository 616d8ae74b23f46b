// The fields that the proxy routes read from their JSON bodies, as one
// record: the source, node and route actions each read a subset of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/foundation/json/codec.h"

namespace tolv::network::proxy {

// A relay group of a route hop: nodes chosen by a strategy from one source,
// or exactly the listed nodes.
struct InputRelay {
  std::string strategy;
  std::string source_id;
  std::vector<std::string> node_ids;
};
constexpr auto JsonFields(const InputRelay*) {
  return json::Fields(json::Field("strategy", &InputRelay::strategy),
                      json::Field("source_id", &InputRelay::source_id),
                      json::Field("node_ids", &InputRelay::node_ids));
}

// One hop of a structured route: a node, or a relay group.
struct InputHop {
  std::string node_id;
  InputRelay relay;
};
constexpr auto JsonFields(const InputHop*) {
  return json::Fields(json::Field("node_id", &InputHop::node_id),
                      json::Field("relay", &InputHop::relay));
}

struct Input {
  std::string id;
  std::string name;
  std::string url;
  std::string content;
  std::string node_id;
  std::string server;
  std::string action;
  std::string confirm_refresh;
  int64_t interval_hours = 0;
  int64_t port = 0;
  int64_t server_port = 0;
  bool host_download = false;
  std::vector<std::string> node_ids;
  std::vector<InputHop> hops;
};
constexpr auto JsonFields(const Input*) {
  using I = Input;
  using json::Field;
  return json::Fields(Field("id", &I::id), Field("name", &I::name), Field("url", &I::url),
                      Field("content", &I::content), Field("node_id", &I::node_id),
                      Field("server", &I::server), Field("action", &I::action),
                      Field("confirm_refresh", &I::confirm_refresh),
                      Field("interval_hours", &I::interval_hours), Field("port", &I::port),
                      Field("server_port", &I::server_port),
                      Field("host_download", &I::host_download), Field("node_ids", &I::node_ids),
                      Field("hops", &I::hops));
}

}  // namespace tolv::network::proxy
