// Share links: the one-line form in which clients and subscriptions hand out
// a single proxy (trojan://, vless://, vmess://, ss://, hysteria2:// or
// hy2://, tuic://, anytls://). A list of them, plain or Base64-encoded, is
// turned into proxy entries in the core's own option format; a link that
// cannot be read gives a stub entry that carries the reason.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::network::proxy {

struct ShareLinkEntry {
  json::Value entry;   // the option map, or the stub {name, type}
  std::string reason;  // empty for a parsed link
};

// The entries of a link list; empty when the content is no link list.
std::vector<ShareLinkEntry> ShareLinkNodes(std::string_view content);
// The list text (CR LF as LF, byte-order mark removed, Base64 decoded when
// needed), or nothing when the content is no link list.
std::optional<std::string> ShareLinkText(std::string_view content);
bool LooksLikeLinks(std::string_view text);
std::string ShareLinkScheme(std::string_view line);
std::string ShareLinkName(std::string_view line);

// One trimmed link as an option map, or the refusal.
base::Result<json::Value> ParseShareLink(std::string_view link);

// Percent-decodes with path rules (kept as is when that fails), then tries
// the four Base64 alphabets; the first valid UTF-8 result wins.
std::optional<std::string> DecodeBase64Text(std::string_view text);
// The query value of key as written in a raw query, decoded.
base::Result<std::string> RawQueryValue(std::string_view raw_query, std::string_view key);

}  // namespace tolv::network::proxy
