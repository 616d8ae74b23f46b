// The JSON records of the network's control API, shared by its handlers and
// its client. Their members carry the field names as keys.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/json/codec.h"

namespace tolv::vm::network {

struct RecordJSON {
  std::string Name;
  std::string IP;
  std::string Regexp;
};
constexpr auto JsonFields(const RecordJSON*) {
  return json::Fields(json::Field("Name", &RecordJSON::Name), json::Field("IP", &RecordJSON::IP),
                      json::Field("Regexp", &RecordJSON::Regexp, json::OmitEmpty));
}

struct ZoneJSON {
  std::string Name;
  // Null when the zone has no records.
  std::optional<std::vector<RecordJSON>> Records;
  std::string DefaultIP;
};
constexpr auto JsonFields(const ZoneJSON*) {
  return json::Fields(json::Field("Name", &ZoneJSON::Name), json::Field("Records", &ZoneJSON::Records),
                      json::Field("DefaultIP", &ZoneJSON::DefaultIP));
}

// "tcp", "udp", "unix" or "npipe".
using TransportProtocol = std::string;

struct ExposeRequest {
  std::string local;
  std::string remote;
  TransportProtocol protocol;
};
constexpr auto JsonFields(const ExposeRequest*) {
  return json::Fields(json::Field("local", &ExposeRequest::local), json::Field("remote", &ExposeRequest::remote),
                      json::Field("protocol", &ExposeRequest::protocol));
}

struct UnexposeRequest {
  std::string local;
  TransportProtocol protocol;
};
constexpr auto JsonFields(const UnexposeRequest*) {
  return json::Fields(json::Field("local", &UnexposeRequest::local),
                      json::Field("protocol", &UnexposeRequest::protocol));
}

}  // namespace tolv::vm::network
