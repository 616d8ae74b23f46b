// A proxy-client configuration found on this computer, as discovery
// offers it and the proxy settings list and import it.
#pragma once

#include <cstdint>
#include <string>

#include "internal/foundation/json/codec.h"

namespace tolv::network::proxy {

struct LocalConfig {
  std::string id;         // the entry's signature, 64 lower-case hex, valid for this service run
  std::string source_id;  // "local-" and 24 hex from the file's path: the store source of an import
  std::string client;
  std::string name;
  bool current = false;
  int64_t nodes = 0;
  int64_t skipped = 0;
  std::string warning;
  std::string error;
  bool refreshable = false;
  bool migration_guide = false;
  std::string data;  // the node data an import reads
  std::string url;   // the subscription address when refreshable
};

// The written form: id, client, name, current, nodes, skipped, warning and
// error (left out when empty), refreshable, migration_guide (left out when
// false). The source id, data and URL are never written.
constexpr auto JsonFields(const LocalConfig*) {
  using C = LocalConfig;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("id", &C::id), Field("client", &C::client), Field("name", &C::name),
                      Field("current", &C::current), Field("nodes", &C::nodes),
                      Field("skipped", &C::skipped), Field("warning", &C::warning, OmitEmpty),
                      Field("error", &C::error, OmitEmpty), Field("refreshable", &C::refreshable),
                      Field("migration_guide", &C::migration_guide, OmitEmpty));
}

}  // namespace tolv::network::proxy
