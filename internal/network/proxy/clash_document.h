// The parts of a Clash/Mihomo YAML document that the import reads, in the
// value form the rest of the package works on (JSON values), and the YAML
// writer of the core configuration. The only place of the package that
// speaks YAML.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::network::proxy {

// One entry of a proxy list: its options, or the reason they cannot be kept
// (a value with no JSON form, such as NaN); name and type are then kept
// where they were texts.
struct ClashEntry {
  json::Value options = json::Value::object();
  std::string key_error;
};

struct ClashProvider {
  bool readable = false;  // a mapping whose payload is a list of mappings
  std::string type;
  std::vector<ClashEntry> payload;
  std::vector<std::string> keys;  // every key of the provider but type and payload
};

struct ClashDocument {
  std::vector<ClashEntry> proxies;
  std::vector<ClashEntry> payload;
  std::vector<json::Value> groups;  // proxy-groups, each a mapping
  bool providers_mapping = false;
  std::vector<ClashProvider> providers;  // in document order
};

// Reads a YAML document of the Clash family; fails when it is no such
// document (not YAML, not a mapping, keys of the wrong shape, too deep or
// too many nodes).
base::Result<ClashDocument> ReadClashDocument(std::string_view content);
// dns.proxy-server-nameserver of a YAML document: nothing when the document
// cannot be read, dns is no mapping or the key is no list of texts.
std::optional<std::vector<std::string>> ReadDocumentNodeDNS(std::string_view content);
// The core configuration as YAML: mapping keys sorted, every text
// double-quoted, integers and floats in their own form.
base::Result<std::string> EmitYAML(const json::Value& v);

}  // namespace tolv::network::proxy
