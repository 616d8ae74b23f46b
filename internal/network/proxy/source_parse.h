// Source content: a Clash/Mihomo YAML document, or a share-link list (plain
// or Base64), turned into a source's nodes, the entries skipped with the
// reason the user sees, and the relay groups taken over from the document's
// proxy groups.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/network/proxy/store.h"

namespace tolv::network::proxy {

inline constexpr size_t kMaxSourceBytes = 8 << 20;
inline constexpr size_t kMaxSourceEntries = 3000;

struct ParsedSource {
  std::vector<Node> nodes;
  std::vector<NodeIssue> issues;
  base::Error error;  // set when no node could be imported
};

// Parses one source's content. relays is filled with the relay groups the
// nodes use. On failure there are no nodes; issues are kept when entries
// were read.
ParsedSource ParseSourceNodes(std::string_view content, std::string_view source_id,
                              std::map<std::string, RelayGroup>& relays);

// The id of a node or relay group: SHA-256 over (source id, 0x00, name),
// first 12 bytes as lower-case hex.
std::string NodeID(std::string_view source_id, std::string_view name);

// The label of a subscription's informational pseudo-node ("剩余流量", ...),
// empty for a real node.
std::string SubscriptionNoticeLabel(std::string_view name, const json::Value& entry);

// The map from group name to target (a node id, a relay-group name,
// "REJECT" or empty) of a document's proxy groups.
std::map<std::string, std::string> ImportDialerGroups(
    const std::vector<json::Value>& groups, std::string_view source_id,
    const std::unordered_map<std::string, std::string>& accepted,
    const std::unordered_set<std::string>& plain, std::map<std::string, RelayGroup>& relays);

}  // namespace tolv::network::proxy
