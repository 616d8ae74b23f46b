// Node options: the checks and rewrites a node's proxy entry gets before it
// is accepted. Old WebSocket and Hysteria2 keys move to their current form,
// an enabled ECH configuration must be usable, an SSH key must be inline,
// and options that point at local files, interfaces or routing marks are
// found. Every function works on one option object and answers the user's
// reason as its error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::network::proxy {

// The canonical form of an option key: '_' as '-', lower case.
std::string OptionKey(std::string_view key);
// Brings every wanted key to its given spelling; two spellings of one key
// fail with "节点字段 %s 存在重复写法，请仅保留一种".
base::Error NormalizeImportKeys(json::Value& m, const std::vector<std::string_view>& wanted);

// Moves ws-path and ws-headers into ws-opts.
base::Error NormalizeWebSocket(json::Value& m);
// The header map in canonical header names, or the refusal.
base::Result<json::Value> WebSocketHeaders(const json::Value& v);

// Moves mport to ports and pinSHA256 to fingerprint, normalised.
base::Error NormalizeHysteria2(json::Value& m);
// "443,1000-2000" from an integer or text port list; nothing when invalid.
std::optional<std::string> Hysteria2Ports(const json::Value& v);
// 64 lower-case hex digits from a pin of 32 bytes (colons allowed).
std::optional<std::string> Hysteria2Pin(const json::Value& v);

// Checks an enabled ech-opts.config.
base::Error CheckECHOptions(json::Value& m);
// The number of usable records of an ECHConfigList, or an error when the
// list is malformed.
base::Result<int> UsableECHConfigs(std::string_view list);
struct ECHRecord {
  bool usable = false;
  bool well_formed = false;
};
ECHRecord UsableECHConfig(std::string_view contents);
bool ValidECHPublicName(std::string_view name);

// True when an SSH node's private-key is not inline key text.
bool SSHPrivateKeyPath(json::Value& m);
// For an SSH node with private-key, a copy without it; otherwise the map.
json::Value WithoutSSHPrivateKey(const json::Value& m);
// Narrows host-key-algorithms of an SSH node to its pinned host keys' types.
void PinSSHHostKeyAlgorithms(json::Value& m);

// True when the value refers to a local file, certificate or key file,
// network interface or routing mark, at any depth.
bool UnsafeOption(const json::Value& v);
bool UnsafeField(std::string_view key, const json::Value& v);

}  // namespace tolv::network::proxy
