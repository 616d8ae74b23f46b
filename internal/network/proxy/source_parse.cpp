/*
 * Turns subscription text into nodes with stable ids, a list of refused entries and the relay
 * groups those nodes chain through. ParseSourceNodes gathers entries from a document or from share
 * links, judges each one, and then rewrites names and dialers to ids. ImportDialerGroups needs the
 * complete set of accepted names, so it runs between judging and rewriting, and the chain check
 * comes last because it follows the rewritten ids. An entry's reason field carries its state
 * throughout: empty means still usable, and once set the entry is reported and not returned.
 */
#include "internal/network/proxy/source_parse.h"

#include <array>

#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/network/proxy/clash_document.h"
#include "internal/network/proxy/local_servers.h"
#include "internal/network/proxy/node_options.h"
#include "internal/network/proxy/share_links.h"

namespace tolv::network::proxy {

namespace {

// The size is written out here while the test uses kMaxSourceBytes; both must change together. The
// 3000 in kEntryCount is tied to kMaxSourceEntries in the same way.
constexpr std::string_view kEmptyOrLarge = "配置为空或超过 8 MiB";
constexpr std::string_view kUnreadable =
    "无法读取订阅内容：需要 Clash/Mihomo YAML、分享链接列表或其 Base64 编码";
constexpr std::string_view kEntryCount =
    "配置需要包含 1–3000 个 proxies 节点；仅含远程 provider 的配置请改为导入节点订阅链接";
constexpr std::string_view kNotice = "订阅信息占位节点";
constexpr std::string_view kBadName = "节点名称为空或过长";
constexpr std::string_view kDuplicateName = "节点名称重复，无法确定代理链引用";
constexpr std::string_view kUnsupportedType = "节点协议暂不支持";
constexpr std::string_view kBadServer = "节点服务器缺失或过长";
constexpr std::string_view kSSHKeyFile =
    "SSH 节点的 private-key 必须直接填写私钥内容，不能引用本机文件";
constexpr std::string_view kUnsafe = "节点不能引用本机文件、网络接口或额外路由";
constexpr std::string_view kBadDialer =
    "代理链必须引用同一来源中成功导入的具体节点，不能引用 DIRECT 或选择分组";
constexpr std::string_view kLoop = "代理链存在循环";
constexpr std::string_view kDependency = "代理链依赖的中转节点不可用或存在循环";
constexpr std::string_view kInlineOverride =
    "inline provider 设置了 override 或过滤规则，暂不支持；请展开为顶层 proxies 后再导入";

// Matched exactly, so "SS" is not supported.
constexpr std::array<std::string_view, 13> kSupportedTypes = {
    "http",     "socks5",    "ss",   "ssr",    "vmess", "vless", "trojan",
    "hysteria", "hysteria2", "tuic", "anytls", "mieru", "ssh"};

struct Notice {
  std::string_view type, reason;
};
constexpr std::array<Notice, 3> kProtocolNotices = {{
    {"ninja",
     "Clash Verge Ninja 专用的 ninja 协议，Tolv 随附的标准 Mihomo "
     "核心无法解析，请向服务商获取同一出口的标准 "
     "Mihomo 节点后重新导入"},
    {"nexo",
     "Clash Neo 专用的 nexo 协议，Tolv 随附的标准 Mihomo "
     "核心无法解析，请向服务商获取同一出口的标准 Mihomo "
     "节点后重新导入"},
    {"masque",
     "MASQUE 节点暂不支持：Tolv 目前不能导入 masque "
     "协议节点，请向服务商获取同一出口的其他协议节点后重新导入"},
}};

bool Supported(std::string_view t) {
  for (std::string_view s : kSupportedTypes)
    if (s == t) return true;
  return false;
}

// The table holds lower-case names, so the caller must lower the type first. The result points
// into the static table and stays valid.
const Notice* ProtocolNotice(std::string_view lower) {
  for (const Notice& n : kProtocolNotices)
    if (n.type == lower) return &n;
  return nullptr;
}

// One candidate node on its way through ParseSourceNodes. preset is a refusal known before the
// options are looked at and outranks key_error, which outranks the checks on the options.
struct Entry {
  json::Value options;
  std::string preset;
  std::string key_error;
  std::string name;
  std::string type;
  std::string reason;
  bool local = false;  // refused because its server is this machine
};

std::string StringValue(const json::Value& m, std::string_view key) {
  return std::string(ConfigString(m, key));
}

// Details at most three issues to keep the message short; the caller states the full count
// separately.
std::string JoinIssues(const std::vector<NodeIssue>& issues) {
  std::string out;
  for (size_t i = 0; i < issues.size() && i < 3; ++i) {
    if (i > 0) out += "；";
    out += "第 " + std::to_string(issues[i].index) + " 个节点 " + base::Quote(issues[i].name) +
           "：" + issues[i].reason;
  }
  return out;
}

std::vector<Entry> InlineProviderEntries(const ClashDocument& doc) {
  std::vector<Entry> out;
  if (!doc.providers_mapping) return out;
  for (const ClashProvider& p : doc.providers) {
    if (!p.readable || !base::AsciiEqualFold(p.type, "inline")) continue;
    std::string preset;
    // A provider that filters or overrides its nodes would yield other nodes than its payload
    // lists, so its entries are all refused through preset instead of being imported unchanged.
    for (const std::string& k : p.keys) {
      std::string c = OptionKey(k);
      if (c == "filter" || c == "override" || c == "exclude-type" || c == "exclude-filter")
        preset = std::string(kInlineOverride);
    }
    // A payload item that is no object becomes an empty one, so it still takes a number and is
    // reported.
    for (const ClashEntry& e : p.payload)
      out.push_back(
          Entry{e.options.is_object() ? e.options : json::Value::object(), preset, e.key_error});
  }
  return out;
}

}  // namespace

// Depends only on source and name, so importing again gives the same id. The zero byte keeps the
// pairs "ab","c" and "a","bc" apart. The first 12 bytes of the hash become 24 hex digits.
std::string NodeID(std::string_view source_id, std::string_view name) {
  std::string msg;
  msg.reserve(source_id.size() + 1 + name.size());
  msg.append(source_id);
  msg.push_back('\0');
  msg.append(name);
  std::array<uint8_t, 32> sum = crypto::Sha256(crypto::AsBytes(msg));
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), 12));
}

// Recognises entries that carry account information in their name instead of a server. Server,
// port and label must all match; otherwise the result is empty and the entry is judged as a normal
// node.
std::string SubscriptionNoticeLabel(std::string_view name, const json::Value& entry) {
  if (ConfigString(entry, "server") != "8.8.8.8") return {};
  const json::Value* port = nullptr;
  int ports = 0;
  // Walks the keys because their case may vary. With both "port" and "Port" present the count is 2
  // and the entry is not taken for a notice.
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    if (base::AsciiEqualFold(it.key(), "port")) {
      ++ports;
      port = &*it;
    }
  }
  if (ports != 1) return {};
  bool eight = (port->is_number_integer() && port->get<int64_t>() == 8) ||
               (port->is_string() && *port == "8");
  if (!eight) return {};
  std::string_view t = base::TrimSpace(name);
  constexpr std::string_view kOfficial = "强烈推荐使用官方客户端";
  if (t.starts_with(kOfficial)) return std::string(kOfficial);
  size_t a = t.find(':');
  size_t b = t.find("：");
  // npos is the largest value, so min picks whichever colon comes first and gives npos only when
  // neither occurs. "剩余流量：10GB" is cut to "剩余流量".
  size_t cut = std::min(a, b);
  if (cut == std::string_view::npos) return {};
  std::string_view label = base::TrimSpace(t.substr(0, cut));
  for (std::string_view l : {"官网", "剩余流量", "套餐到期", "距离下次重置剩余"})
    if (label == l) return std::string(label);
  return {};
}

// Maps group names to what a dialer-proxy naming them should become: a node id, a relay key,
// REJECT, or an empty string for an ambiguous name. A group without an entry cannot be used as a
// dialer. plain holds the ids of accepted nodes that have no dialer themselves.
std::map<std::string, std::string> ImportDialerGroups(
    const std::vector<json::Value>& groups, std::string_view source_id,
    const std::unordered_map<std::string, std::string>& accepted,
    const std::unordered_set<std::string>& plain, std::map<std::string, RelayGroup>& relays) {
  std::map<std::string, std::string> targets;
  std::unordered_map<std::string, std::string> aliases;
  std::unordered_set<std::string> seen;
  for (const json::Value& g : groups) {
    if (!g.is_object()) continue;
    auto nm = g.find("name");
    if (nm == g.end() || !nm->is_string()) continue;
    std::string name = nm->get<std::string>();
    // A repeated name is ambiguous, so whatever the first group set is withdrawn. Later repeats
    // end here too.
    if (!seen.insert(name).second) {
      targets[name] = "";
      aliases.erase(name);
      continue;
    }
    std::vector<std::string> members;
    if (auto p = g.find("proxies"); p != g.end() && p->is_array())
      for (const json::Value& m : *p)
        members.push_back(m.is_string() ? m.get<std::string>() : std::string());
    bool dynamic = false;
    for (auto it = g.begin(); it != g.end(); ++it) {
      std::string c = OptionKey(it.key());
      if (c == "use" || c == "filter" || c == "include-all" || c == "exclude-type" ||
          c == "exclude-filter" || c == "include-all-proxies" || c == "include-all-providers")
        dynamic = true;
    }
    // These options draw in members that the list does not show, so the group cannot be reproduced
    // and its users get REJECT.
    if (dynamic) {
      targets[name] = "REJECT";
      continue;
    }
    // A group of one stands for its member, whatever its type. It is resolved after the loop,
    // since the member may be a group listed further down.
    if (members.size() == 1) {
      aliases[name] = members[0];
      continue;
    }
    if (members.empty()) continue;
    // REJECT holds unless every test below passes and the relay key replaces it.
    targets[name] = "REJECT";
    std::string type = StringValue(g, "type");
    if ((type != "fallback" && type != "url-test") || members.size() > 300) continue;
    std::vector<std::string> ids;
    std::unordered_set<std::string> used;
    bool ok = true;
    for (const std::string& m : members) {
      auto a = accepted.find(m);
      // Members must be accepted, distinct and without a dialer of their own. A relay therefore
      // never leads on to another node, and the chain check need not look inside it.
      if (a == accepted.end() || !plain.contains(a->second) || !used.insert(a->second).second) {
        ok = false;
        break;
      }
      ids.push_back(a->second);
    }
    if (!ok) continue;
    std::string key = "relay-" + NodeID(source_id, name);
    relays[key] = RelayGroup{type, "", ids};
    targets[name] = key;
  }
  for (const auto& [name, member] : aliases) {
    std::string cur = member;
    bool resolved = false;
    // Follows group to group until a node or a non-alias group is found: with A naming B and B
    // naming node n, A gets the id of n. The step limit ends a circle such as A to B to A, which
    // leaves A without a target.
    for (int step = 0; step < 8; ++step) {
      // A node wins over a group of the same name, as it does when dialers are rewritten.
      if (auto a = accepted.find(cur); a != accepted.end()) {
        targets[name] = a->second;
        resolved = true;
        break;
      }
      auto next = aliases.find(cur);
      if (next == aliases.end()) {
        if (auto t = targets.find(cur); t != targets.end()) targets[name] = t->second;
        resolved = true;
        break;
      }
      cur = next->second;
    }
    (void)resolved;
  }
  return targets;
}

// Partial success is normal: with at least one usable node, error stays unset and the refused
// entries are in issues. On that path relays is cut down to the keys that the nodes name, which
// also removes unrelated entries passed in, so give each source its own map.
ParsedSource ParseSourceNodes(std::string_view content, std::string_view source_id,
                              std::map<std::string, RelayGroup>& relays) {
  ParsedSource out;
  if (content.empty() || content.size() > kMaxSourceBytes) {
    out.error = base::Error::New(std::string(kEmptyOrLarge));
    return out;
  }
  std::vector<Entry> entries;
  std::vector<json::Value> groups;
  base::Result<ClashDocument> doc = ReadClashDocument(content);
  if (doc) {
    // The payload list counts only when there are no top-level proxies. Inline provider entries
    // follow in either case, and issue numbers refer to this joined order.
    const std::vector<ClashEntry>& list = !doc->proxies.empty() ? doc->proxies : doc->payload;
    for (const ClashEntry& e : list) entries.push_back(Entry{e.options, "", e.key_error});
    for (Entry& e : InlineProviderEntries(*doc)) entries.push_back(std::move(e));
  }
  bool links = false;
  // Links are tried whenever no entries were found, even if the text was readable as a document.
  // kUnreadable is reported only if both readings fail.
  if (entries.empty()) {
    std::vector<ShareLinkEntry> found = ShareLinkNodes(content);
    if (!found.empty()) {
      links = true;
      for (ShareLinkEntry& l : found)
        entries.push_back(Entry{std::move(l.entry), std::move(l.reason)});
    } else if (!doc) {
      out.error = base::Error::New(std::string(kUnreadable));
      return out;
    }
  }
  if (!links && doc) groups = std::move(doc->groups);
  if (entries.empty() || entries.size() > kMaxSourceEntries) {
    out.error = base::Error::New(std::string(kEntryCount));
    return out;
  }

  // Key spellings, and the tally of names over every entry.
  std::unordered_map<std::string, int> tally;
  // Needs a pass of its own: the judging below must know the full tally to refuse the first of two
  // equal names as well as the second. Entries refused later still count.
  for (Entry& e : entries) {
    if (!e.options.is_object()) e.options = json::Value::object();
    if (base::Error err =
            NormalizeImportKeys(e.options, {"name", "type", "server", "udp", "dialer-proxy"});
        err && e.key_error.empty())
      e.key_error = err.message();
    e.name = StringValue(e.options, "name");
    e.type = StringValue(e.options, "type");
    ++tally[e.name];
  }

  LocalServers local;
  std::unordered_map<std::string, std::string> accepted;  // name -> id
  std::unordered_set<std::string> plain;
  std::vector<size_t> accepted_index;
  const std::string local_reason = ErrLocalProxyNode().message();
  std::vector<std::string> labels(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    json::Value& m = e.options;
    // Returns the first refusal in a fixed order, or an empty string. The notice test comes before
    // the name and type tests so that a placeholder is reported under its label. The Normalize
    // calls change the options in place, so an accepted entry leaves here already normalised.
    auto reason = [&]() -> std::string {
      if (!e.preset.empty()) return e.preset;
      if (!e.key_error.empty()) return e.key_error;
      labels[i] = SubscriptionNoticeLabel(e.name, m);
      if (!labels[i].empty()) return std::string(kNotice);
      if (base::TrimSpace(e.name).empty() || e.name.size() > 240) return std::string(kBadName);
      if (tally[e.name] >= 2) return std::string(kDuplicateName);
      if (!Supported(e.type)) {
        if (const Notice* n = ProtocolNotice(base::AsciiLower(e.type)))
          return std::string(n->reason);
        return std::string(kUnsupportedType);
      }
      auto server = m.find("server");
      if (server == m.end() || !server->is_string() ||
          server->get_ref<const std::string&>().empty() ||
          server->get_ref<const std::string&>().size() > 253)
        return std::string(kBadServer);
      if (local.Contains(server->get_ref<const std::string&>())) {
        e.local = true;
        return local_reason;
      }
      std::string r;
      // Each test runs only if those before it passed. For ssh, private-key is first checked for
      // being a path and then left out of the general test, so that it is judged by its own rule
      // alone.
      if (base::Error err = NormalizeWebSocket(m))
        r = err.message();
      else if (e.type == "ssh" && SSHPrivateKeyPath(m))
        r = std::string(kSSHKeyFile);
      else if (UnsafeOption(e.type == "ssh" ? WithoutSSHPrivateKey(m) : m))
        r = std::string(kUnsafe);
      else if (base::Error err2 = CheckECHOptions(m))
        r = err2.message();
      else if (e.type == "hysteria2") {
        if (base::Error err3 = NormalizeHysteria2(m)) r = err3.message();
      }
      // REALITY needs a browser fingerprint for its TLS handshake, so one is filled in when none
      // is given; a given one stays.
      if (m.contains("reality-opts") && ConfigString(m, "client-fingerprint").empty())
        m["client-fingerprint"] = "chrome";
      return r;
    };
    e.reason = reason();
    if (!e.reason.empty()) continue;
    std::string id = NodeID(source_id, e.name);
    // Cannot overwrite an entry, because names occurring twice were refused above.
    accepted[e.name] = id;
    if (!m.contains("dialer-proxy")) plain.insert(id);
    accepted_index.push_back(i);
  }

  std::map<std::string, std::string> targets;
  if (!groups.empty()) targets = ImportDialerGroups(groups, source_id, accepted, plain, relays);

  // Rewriting: the node id as name, no UDP, dialer-proxy as an id, a group's
  // target or REJECT. A node refused here stays known by its id, so that the
  // chain check refuses every node chained through it.
  std::unordered_map<std::string, size_t> by_id;
  for (size_t i : accepted_index) {
    Entry& e = entries[i];
    json::Value& m = e.options;
    std::string id = accepted[e.name];
    by_id[id] = i;
    m["name"] = id;
    m["udp"] = false;
    if (m.contains("dialer-proxy")) {
      std::string dp = StringValue(m, "dialer-proxy");
      // Nodes are looked up before groups. Names such as DIRECT match neither and are refused, as
      // is an ambiguous group with its empty target. A group mapped to REJECT is accepted, so the
      // node is kept with that dialer.
      if (auto a = accepted.find(dp); a != accepted.end()) {
        m["dialer-proxy"] = a->second;
      } else if (auto t = targets.find(dp); t != targets.end() && !t->second.empty()) {
        m["dialer-proxy"] = t->second;
      } else {
        e.reason = std::string(kBadDialer);
      }
    }
  }

  // The chain check: every node's dialer must itself be usable. A chain is
  // walked forward to its end (a node without dialer, one already judged,
  // one refused, or one met again: a loop), then judged backward, so that a
  // chain of thousands of nodes needs no deep recursion.
  enum State : uint8_t { kUnvisited, kInProgress, kDone };
  std::vector<State> state(entries.size(), kUnvisited);
  auto check = [&](size_t start) -> bool {
    std::vector<size_t> path;
    bool ok = true;
    size_t cur = start;
    for (;;) {
      Entry& e = entries[cur];
      // Tested before the states: a node that failed earlier still has kInProgress, and without
      // this order it would be mistaken for a loop.
      if (!e.reason.empty()) {
        ok = false;
        break;
      }
      if (state[cur] == kDone) break;
      if (state[cur] == kInProgress) {
        // With A dialing B and B dialing A, the walk returns to A, which gets kLoop. The backward
        // pass then gives B kDependency and leaves A's reason as it is.
        e.reason = std::string(kLoop);
        ok = false;
        break;
      }
      state[cur] = kInProgress;
      path.push_back(cur);
      auto d = by_id.find(StringValue(e.options, "dialer-proxy"));
      // A relay key, REJECT or an empty dialer is no node id, so the walk ends here with ok still
      // true.
      if (d == by_id.end()) break;
      cur = d->second;
    }
    // path.back() is the node whose dialer ended the walk (or needs none).
    for (size_t k = path.size(); k-- > 0;) {
      size_t i = path[k];
      Entry& e = entries[i];
      bool last = k + 1 == path.size();
      if (!last || by_id.contains(StringValue(e.options, "dialer-proxy"))) {
        size_t next = last ? by_id[StringValue(e.options, "dialer-proxy")] : path[k + 1];
        if (!ok) {
          if (e.reason.empty()) e.reason = std::string(kDependency);
          continue;
        }
        // Carries REJECT back along the chain: if A dials B, B dials C and C has REJECT, then B
        // and afterwards A get it as well.
        if (StringValue(entries[next].options, "dialer-proxy") == "REJECT")
          e.options["dialer-proxy"] = "REJECT";
      } else if (!e.reason.empty()) {
        ok = false;
        continue;
      }
      state[i] = kDone;
    }
    return ok && entries[start].reason.empty();
  };
  std::vector<size_t> passing;
  // Nodes judged in an earlier walk stop a later one, so the work grows with the number of nodes
  // and not with the length of their chains.
  for (size_t i : accepted_index)
    if (check(i)) passing.push_back(i);
  std::unordered_set<std::string> named;
  for (size_t i : passing) {
    Entry& e = entries[i];
    std::string id = StringValue(e.options, "name");
    std::string dp = StringValue(e.options, "dialer-proxy");
    if (!dp.empty()) named.insert(dp);
    // The options may be moved out only now, after all checks, because a check reads the options
    // of other entries too.
    out.nodes.push_back(Node{id, e.name, e.type, std::move(e.options)});
  }

  int local_count = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.reason.empty()) continue;
    if (e.local) ++local_count;
    NodeIssue is;
    is.index = static_cast<int64_t>(i + 1);
    // Prefers the notice label, and leaves out a name over the 240-byte limit so that it does not
    // fill the report.
    is.name = !labels[i].empty() ? labels[i] : (e.name.size() <= 240 ? e.name : std::string());
    // An unknown type is not passed on; is.type then keeps its default.
    if (Supported(e.type))
      is.type = e.type;
    else if (ProtocolNotice(base::AsciiLower(e.type)))
      is.type = base::AsciiLower(e.type);
    is.reason = e.reason;
    out.issues.push_back(std::move(is));
  }
  if (!out.nodes.empty()) {
    // Drops relays that no kept node dials. named also holds node ids, but these lack the "relay-"
    // prefix and match no key.
    for (auto it = relays.begin(); it != relays.end();) {
      if (named.contains(it->first))
        ++it;
      else
        it = relays.erase(it);
    }
    return out;
  }
  // Only when every entry was refused for pointing at this machine is that the overall error. A
  // single other refusal leads to the summary instead.
  if (local_count == static_cast<int>(entries.size())) {
    out.error = ErrLocalProxyNode();
  } else {
    out.error = base::Error::New("没有可导入的节点，已跳过 " + std::to_string(out.issues.size()) +
                                 " 个；" + JoinIssues(out.issues));
  }
  return out;
}

}  // namespace tolv::network::proxy
