/*
 * Rewrites and checks the options of proxy nodes held as JSON objects, folding older or
 * alternative spellings into one field and rejecting values that cannot work. NormalizeImportKeys
 * is the base step: the WebSocket, Hysteria2, ECH and SSH private key code first settles how a key
 * is spelled and then reads it by exact name. Objects are edited in place, and an error can come
 * back after some fields have been renamed or removed, so a node counts as normalised only when
 * the returned Error is empty. UnsafeField and UnsafeOption call each other to search nested
 * options for keys that touch the host. The one piece of shared state is a constant table of SSH
 * algorithms.
 */
#include "internal/network/proxy/node_options.h"

#include <algorithm>
#include <array>
#include <utility>

#include "internal/foundation/base/base64.h"
#include "internal/foundation/base/text.h"

namespace tolv::network::proxy {

namespace {

// True for a key whose value is null as well. Callers test with it before using m[...], because
// that operator inserts a null for a missing key in a mutable object.
bool Has(const json::Value& m, std::string_view key) { return m.is_object() && m.contains(key); }

bool IsString(const json::Value& m, std::string_view key, std::string_view want) {
  if (!m.is_object()) return false;
  auto it = m.find(key);
  return it != m.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// The characters HTTP allows in a token, which is what a header name is. The unsigned parameter
// matters: std::isalnum is undefined for negative values.
bool TokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Capitalises the first letter and each letter after a hyphen and lowers the rest, so
// "sec-websocket-KEY" becomes "Sec-Websocket-Key" and spellings that differ in case meet in one
// key.
std::string CanonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// A decimal port 1..65535 in plain decimal.
std::optional<std::string> PortNumber(std::string_view t) {
  t = base::TrimSpace(t);
  // Ten digits cannot overflow the 64-bit sum below, yet leave room for leading zeros, which
  // to_string then drops: "00443" becomes "443".
  if (t.empty() || t.size() > 10 || t.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  uint64_t v = 0;
  for (char c : t) v = v * 10 + static_cast<uint64_t>(c - '0');
  if (v < 1 || v > 65535) return std::nullopt;
  return std::to_string(v);
}

// A cursor over ECH bytes; a read past the end leaves it failed.
class ECHReader {
 public:
  explicit ECHReader(std::string_view b) : b_(b) {}
  bool ok() const { return ok_; }
  // Looks at the remaining bytes alone. A failed Take consumes nothing, so a loop on done() must
  // also test ok() or it would not end.
  bool done() const { return b_.empty(); }
  std::string_view Take(size_t n) {
    if (!ok_ || b_.size() < n) {
      ok_ = false;
      return {};
    }
    std::string_view out = b_.substr(0, n);
    b_.remove_prefix(n);
    return out;
  }
  uint32_t U8() {
    std::string_view v = Take(1);
    // Take returns an empty view on failure, so v[0] may be read only when ok_ holds. The cast
    // keeps bytes above 0x7F from being sign-extended.
    return ok_ ? static_cast<uint8_t>(v[0]) : 0;
  }
  uint32_t U16() {
    std::string_view v = Take(2);
    return ok_ ? (static_cast<uint32_t>(static_cast<uint8_t>(v[0])) << 8) |
                     static_cast<uint8_t>(v[1])
               : 0;
  }
  // A failed length read gives 0 and the following Take still fails, so a caller can read several
  // fields and test ok() once at the end. The views point into the input and live no longer than
  // it does.
  std::string_view Prefixed8() { return Take(U8()); }
  std::string_view Prefixed16() { return Take(U16()); }

 private:
  std::string_view b_;
  bool ok_ = true;
};

constexpr std::string_view kECHBase64 =
    "ech-opts.config 不是有效的 Base64 编码，请向服务商获取有效的 ECH 配置，或关闭该节点的 "
    "ech-opts";
constexpr std::string_view kECHMalformed =
    "ech-opts.config 不是有效的 ECHConfigList，请向服务商获取有效的 ECH 配置，或关闭该节点的 "
    "ech-opts";
constexpr std::string_view kECHUnusable =
    "ech-opts.config 中没有可用的 ECH 配置（public_name "
    "为空或不是有效域名，或版本、扩展不受支持），"
    "握手必然失败；请向服务商获取有效的 ECH 配置，或关闭该节点的 ech-opts";

struct HostKeyAlgorithms {
  std::string_view type;
  std::vector<std::string_view> algorithms;
};

// Maps the type word of a host key to the signature algorithms that can prove it. They are the
// same word except for ssh-rsa, where one key also signs with the SHA-2 variants.
const std::vector<HostKeyAlgorithms>& SSHHostKeyAlgorithms() {
  static const std::vector<HostKeyAlgorithms> table = {
      {"ssh-ed25519", {"ssh-ed25519"}},
      {"ecdsa-sha2-nistp256", {"ecdsa-sha2-nistp256"}},
      {"ecdsa-sha2-nistp384", {"ecdsa-sha2-nistp384"}},
      {"ecdsa-sha2-nistp521", {"ecdsa-sha2-nistp521"}},
      {"sk-ssh-ed25519@openssh.com", {"sk-ssh-ed25519@openssh.com"}},
      {"sk-ecdsa-sha2-nistp256@openssh.com", {"sk-ecdsa-sha2-nistp256@openssh.com"}},
      {"ssh-rsa", {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}},
  };
  return table;
}

}  // namespace

// Makes spellings comparable: "WS_Path" gives "ws-path". Word breaks in camel case are not found,
// so "wsPath" gives "wspath" and does not match it.
std::string OptionKey(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c == '_')
      c = '-';
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Renames whichever spelling of each wanted key is present to the wanted one. Two spellings of one
// key are an error even when their values agree, since choosing one would silently drop the other.
base::Error NormalizeImportKeys(json::Value& m, const std::vector<std::string_view>& wanted) {
  if (!m.is_object()) return {};
  for (std::string_view want : wanted) {
    // The wanted name is folded too, because it may hold capitals: "pinSHA256" and "PINSHA256"
    // both compare as "pinsha256".
    std::string canon = OptionKey(want);
    std::vector<std::string> found;
    for (auto it = m.begin(); it != m.end(); ++it)
      if (OptionKey(it.key()) == canon) found.push_back(it.key());
    if (found.size() >= 2)
      return base::Error::New("节点字段 " + std::string(want) + " 存在重复写法，请仅保留一种");
    if (found.size() == 1 && found[0] != want) {
      // The value is moved out before the erase, which destroys the old slot.
      json::Value v = std::move(m[found[0]]);
      m.erase(found[0]);
      m[std::string(want)] = std::move(v);
    }
  }
  return {};
}

base::Result<json::Value> WebSocketHeaders(const json::Value& v) {
  if (!v.is_object()) return base::Fail("WebSocket 请求头必须为字符串映射，未忽略该字段");
  json::Value out = json::Value::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& name = it.key();
    if (!it->is_string() || name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return TokenChar(static_cast<unsigned char>(c));
        }))
      return base::Fail("WebSocket 请求头无效，未忽略该字段");
    const std::string& value = it->get_ref<const std::string&>();
    for (char c : value) {
      auto u = static_cast<unsigned char>(c);
      // Tab is the one control character let through. CR and LF must be refused because they would
      // end the header line; bytes above 0x7F pass.
      if ((u < 0x20 && u != '\t') || u == 0x7F)
        return base::Fail("WebSocket 请求头无效，未忽略该字段");
    }
    std::string canon = CanonicalHeader(name);
    auto have = out.find(canon);
    // {"host":"a","Host":"a"} collapses to one "Host"; with different values there is no way to
    // tell which was meant, so it fails.
    if (have != out.end() && *have != *it)
      return base::Fail("WebSocket 请求头存在大小写不同的冲突写法");
    out[canon] = value;
  }
  return out;
}

// Moves ws-path and ws-headers into ws-opts. A node with neither is returned untouched, so the
// type and network demands apply only to nodes that use the old fields.
base::Error NormalizeWebSocket(json::Value& m) {
  if (!m.is_object()) return {};
  bool any = false;
  for (auto it = m.begin(); it != m.end(); ++it) {
    std::string k = OptionKey(it.key());
    if (k == "ws-path" || k == "ws-headers") any = true;
  }
  if (!any) return {};
  if (base::Error e = NormalizeImportKeys(m, {"ws-path", "ws-headers", "ws-opts", "network"}))
    return e;
  if (!IsString(m, "type", "vmess") && !IsString(m, "type", "vless") &&
      !IsString(m, "type", "trojan"))
    return base::Error::New("旧 WebSocket 字段仅适用于 VMess、VLESS 或 Trojan 节点");
  if (!IsString(m, "network", "ws"))
    return base::Error::New("旧 WebSocket 字段需要显式设置 network: ws，请核对节点传输方式");
  // The merge happens in a copy that replaces ws-opts at the end, after the conflict checks have
  // passed.
  json::Value opts = json::Value::object();
  if (Has(m, "ws-opts")) {
    if (!m["ws-opts"].is_object())
      return base::Error::New("WebSocket 字段 ws-opts 无效，未忽略旧字段");
    opts = m["ws-opts"];
  }
  if (base::Error e = NormalizeImportKeys(opts, {"path", "headers"})) return e;
  if (Has(m, "ws-path")) {
    const json::Value& p = m["ws-path"];
    if (!p.is_string()) return base::Error::New("WebSocket 字段 ws-path 无效，未忽略该字段");
    if (Has(opts, "path") && opts["path"] != p)
      return base::Error::New("WebSocket 字段 ws-path 与 ws-opts.path 冲突");
    opts["path"] = p;
    m.erase("ws-path");
  }
  if (Has(m, "ws-headers")) {
    base::Result<json::Value> headers = WebSocketHeaders(m["ws-headers"]);
    if (!headers) return headers.error();
    if (Has(opts, "headers")) {
      // Existing headers go through the same canonical form, so "host" in one place and "Host" in
      // the other are compared as one header. The result is the union of both sets.
      base::Result<json::Value> existing = WebSocketHeaders(opts["headers"]);
      if (!existing) return existing.error();
      for (auto it = existing->begin(); it != existing->end(); ++it) {
        auto have = headers->find(it.key());
        if (have != headers->end() && *have != *it)
          return base::Error::New("WebSocket 字段 ws-headers 与 ws-opts.headers 冲突");
        (*headers)[it.key()] = *it;
      }
    }
    opts["headers"] = std::move(*headers);
    m.erase("ws-headers");
  }
  m["ws-opts"] = std::move(opts);
  return {};
}

// Turns a port, list or range into one comparable text: "0443/5000 - 6000" gives "443,5000-6000".
// Values that are neither integer nor string leave text empty and are refused.
std::optional<std::string> Hysteria2Ports(const json::Value& v) {
  std::string text;
  if (v.is_number_integer()) {
    text = v.is_number_unsigned() ? std::to_string(v.get<uint64_t>())
                                  : std::to_string(v.get<int64_t>());
  } else if (v.is_string()) {
    text = std::string(base::TrimSpace(v.get_ref<const std::string&>()));
  }
  std::replace(text.begin(), text.end(), '/', ',');
  if (text.empty()) return std::nullopt;
  std::vector<std::string_view> items;
  std::string_view rest = text;
  for (;;) {
    size_t comma = rest.find(',');
    items.push_back(rest.substr(0, comma));
    // The part after the last comma is kept even when empty, so "443," yields two items and the
    // empty one is refused below.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (items.size() > 28) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    std::string_view item = base::TrimSpace(items[i]);
    if (item.empty()) return std::nullopt;
    size_t dash = item.find('-');
    // Without a dash, substr(0, npos) is the whole item. A negative number such as -5 splits into
    // "" and "5" and fails on the empty part.
    std::vector<std::string_view> parts{item.substr(0, dash)};
    if (dash != std::string_view::npos) {
      std::string_view second = item.substr(dash + 1);
      if (second.find('-') != std::string_view::npos) return std::nullopt;
      parts.push_back(second);
    }
    if (i > 0) out += ',';
    for (size_t j = 0; j < parts.size(); ++j) {
      std::optional<std::string> p = PortNumber(parts[j]);
      if (!p) return std::nullopt;
      if (j > 0) out += '-';
      out += *p;
    }
  }
  return out;
}

std::optional<std::string> Hysteria2Pin(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  std::string t = v.get<std::string>();
  // Colons go before the length is checked, so a colon-separated SHA-256 of 95 characters shrinks
  // to the required 64 hex digits. Decoding and encoding again gives upper and lower case input
  // the same result.
  t.erase(std::remove(t.begin(), t.end(), ':'), t.end());
  std::string_view hex = base::TrimSpace(t);
  if (hex.size() != 64) return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = base::HexDigitValue(hex[i]), lo = base::HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes += static_cast<char>(hi * 16 + lo);
  }
  return base::HexEncode(bytes);
}

base::Error NormalizeHysteria2(json::Value& m) {
  if (base::Error e = NormalizeImportKeys(m, {"mport", "ports", "pinSHA256", "fingerprint"}))
    return e;
  struct Pair {
    std::string_view old_key, new_key;
    std::optional<std::string> (*norm)(const json::Value&);
  };
  for (const Pair& p :
       {Pair{"mport", "ports", Hysteria2Ports}, Pair{"pinSHA256", "fingerprint", Hysteria2Pin}}) {
    if (!Has(m, p.old_key)) continue;
    std::optional<std::string> v = p.norm(m[std::string(p.old_key)]);
    if (!v)
      return base::Error::New("Hysteria2 字段 " + std::string(p.old_key) + " 无效，未忽略该字段");
    if (Has(m, p.new_key)) {
      // Both values are normalised before they are compared, so mport "443/444" agrees with ports
      // "443,444".
      std::optional<std::string> have = p.norm(m[std::string(p.new_key)]);
      if (!have || *have != *v)
        return base::Error::New("Hysteria2 字段 " + std::string(p.old_key) + " 与 " +
                                std::string(p.new_key) + " 冲突");
    }
    // Stores the normalised text even over an equal value in the new field. A node that has only
    // the new field was skipped above and keeps its own text.
    m[std::string(p.new_key)] = *v;
    m.erase(std::string(p.old_key));
  }
  return {};
}

bool ValidECHPublicName(std::string_view name) {
  if (name.size() > 253) return false;
  int labels = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Also refuses an empty name, a leading or trailing dot and doubled dots, since each of them
    // produces an empty label.
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A single label such as "localhost" is not enough.
  return labels >= 2;
}

// Reads one config body in wire order and reports two things: whether it parses, and whether it
// can be used. A config that parses but is unusable must not make the whole list malformed.
ECHRecord UsableECHConfig(std::string_view contents) {
  ECHReader r(contents);
  r.U8();   // config id
  r.U16();  // KEM id
  r.Prefixed16();
  std::string_view suites = r.Prefixed16();
  // A cipher suite is a two-byte KDF id and a two-byte AEAD id, hence the multiple of 4.
  if (r.ok() && suites.size() % 4 != 0) return {};
  r.U8();  // maximum name length
  std::string_view name = r.Prefixed8();
  std::string_view exts = r.Prefixed16();
  if (!r.ok()) return {};
  ECHReader e(exts);
  bool mandatory = false;
  while (e.ok() && !e.done()) {
    uint32_t type = e.U16();
    e.Prefixed16();
    // The high bit of the type marks an extension the client must understand. None is implemented
    // here, so one such extension makes the config unusable, though still well formed.
    if (e.ok() && (type & 0x8000)) mandatory = true;
  }
  if (!e.ok()) return {};
  return {ValidECHPublicName(name) && !mandatory, true};
}

base::Result<int> UsableECHConfigs(std::string_view list) {
  ECHReader r(list);
  uint32_t total = r.U16();
  // The length prefix has to cover the rest exactly. ok() is tested first because size() - 2 would
  // wrap around for input shorter than two bytes.
  if (!r.ok() || total != list.size() - 2) return base::Fail(std::string(kECHMalformed));
  int usable = 0;
  while (!r.done()) {
    uint32_t version = r.U16();
    std::string_view body = r.Prefixed16();
    if (!r.ok()) return base::Fail(std::string(kECHMalformed));
    // Skipped only after its body has been read, which leaves the cursor at the next record. Other
    // versions are legal in a list: one of them followed by a good config gives 1.
    if (version != 0xfe0d) continue;
    ECHRecord rec = UsableECHConfig(body);
    if (!rec.well_formed) return base::Fail(std::string(kECHMalformed));
    if (rec.usable) ++usable;
  }
  return usable;
}

base::Error CheckECHOptions(json::Value& m) {
  if (base::Error e = NormalizeImportKeys(m, {"ech-opts"})) return e;
  if (!Has(m, "ech-opts") || m["ech-opts"].is_null()) return {};
  json::Value& opts = m["ech-opts"];
  if (!opts.is_object()) return base::Error::New("节点字段 ech-opts 必须是映射");
  if (base::Error e = NormalizeImportKeys(opts, {"enable", "config"})) return e;
  auto en = opts.find("enable");
  // Without enable set to boolean true and a non-blank config string there is nothing to check,
  // and the node passes as it is.
  if (en == opts.end() || !en->is_boolean() || !en->get<bool>()) return {};
  auto cfg = opts.find("config");
  if (cfg == opts.end() || !cfg->is_string()) return {};
  const std::string& text = cfg->get_ref<const std::string&>();
  if (base::TrimSpace(text).empty()) return {};
  base::Result<std::string> bytes = base::Base64Decode(text, base::Base64Alphabet::Std);
  if (!bytes) return base::Error::New(kECHBase64);
  base::Result<int> n = UsableECHConfigs(*bytes);
  if (!n) return n.error();
  // A list can be well formed and still yield 0, for instance when it is empty or holds other
  // versions only; this gets its own message.
  if (*n == 0) return base::Error::New(kECHUnusable);
  return {};
}

// True unless private-key is absent or holds the key itself, recognised by the "PRIVATE KEY" of a
// PEM header. Duplicate spellings and non-string values also answer true, so doubtful input is
// treated like a path.
bool SSHPrivateKeyPath(json::Value& m) {
  if (NormalizeImportKeys(m, {"private-key"})) return true;
  if (!Has(m, "private-key")) return false;
  const json::Value& k = m["private-key"];
  if (!k.is_string()) return true;
  return k.get_ref<const std::string&>().find("PRIVATE KEY") == std::string::npos;
}

// Works on a copy and leaves m whole. It matches the exact spelling "private-key", the one
// SSHPrivateKeyPath renames to.
json::Value WithoutSSHPrivateKey(const json::Value& m) {
  if (!IsString(m, "type", "ssh") || !Has(m, "private-key")) return m;
  json::Value c = m;
  c.erase("private-key");
  return c;
}

// Derives host-key-algorithms from the pinned keys, so the server is asked for a key type that can
// match. Keys of type ssh-rsa and ssh-ed25519, in that order, give rsa-sha2-512, rsa-sha2-256,
// ssh-rsa, ssh-ed25519. A list that is already present is left alone.
void PinSSHHostKeyAlgorithms(json::Value& m) {
  if (!IsString(m, "type", "ssh") || Has(m, "host-key-algorithms")) return;
  if (!Has(m, "host-key")) return;
  const json::Value& hk = m["host-key"];
  std::vector<std::string> keys;
  if (hk.is_string()) {
    keys.push_back(hk.get<std::string>());
  } else if (hk.is_array()) {
    for (const json::Value& k : hk) {
      if (!k.is_string()) return;
      keys.push_back(k.get<std::string>());
    }
  } else {
    return;
  }
  std::vector<std::string> algs;
  for (const std::string& key : keys) {
    std::string_view t = base::TrimSpace(key);
    if (t.empty()) continue;
    size_t end = 0;
    while (end < t.size() && !base::IsSpaceRune(static_cast<unsigned char>(t[end]))) ++end;
    std::string_view type = t.substr(0, end);
    const auto& table = SSHHostKeyAlgorithms();
    auto it = std::find_if(table.begin(), table.end(),
                           [&](const HostKeyAlgorithms& h) { return h.type == type; });
    // One unknown type abandons the whole derivation: a list without its algorithms would keep the
    // server from offering that pinned key.
    if (it == table.end()) return;
    for (std::string_view a : it->algorithms)
      if (std::find(algs.begin(), algs.end(), a) == algs.end()) algs.emplace_back(a);
  }
  // Blank keys are skipped above, so the list can end up empty; then the field is left out instead
  // of being written empty.
  if (algs.empty()) return;
  m["host-key-algorithms"] = algs;
}

bool UnsafeField(std::string_view key, const json::Value& v) {
  std::string k = OptionKey(key);
  // A plain "path" is exempt because it is also the request path of ws-opts; longer names such as
  // "cert-path" are not.
  if (k.find("path") != std::string::npos && k != "path") return true;
  if (k == "ca" || k == "certificate" || k == "private-key" || k == "routing-mark" ||
      k == "interface-name")
    return true;
  return UnsafeOption(v);
}

// Scalars are not judged by their value, only by the key that holds them. So
// {"ws-opts":{"path":"/a"}} gives false, while {"x":[{"CA":"b"}]} gives true through the array and
// the folded key "ca".
bool UnsafeOption(const json::Value& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (UnsafeField(it.key(), *it)) return true;
    return false;
  }
  if (v.is_array()) {
    for (const json::Value& e : v)
      if (UnsafeOption(e)) return true;
  }
  return false;
}

}  // namespace tolv::network::proxy
