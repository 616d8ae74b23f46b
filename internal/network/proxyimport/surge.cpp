/*
 * Finds the folders that hold Surge profiles and turns one profile into proxy node data. SurgeData
 * drives the conversion: SurgeRead collects the lines of two sections and follows local includes,
 * SurgeLine splits each line into a name, positional fields and parameters, and SurgeNode maps one
 * proxy line to a node, a reason or a skip. The set of paths already read and the remote counter
 * belong to one SurgeData call and pass by reference through the recursion, so they span the whole
 * profile. SurgeProfileDirectories works apart from this and takes its first entry from the
 * settings file when that names a folder.
 */
#include "internal/network/proxyimport/surge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <pugixml.hpp>

#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/fd.h"

namespace tolv::network::proxyimport {

namespace {

using Params = std::map<std::string, std::string>;

// A missing key and a key with an empty value both give "", so callers treat "sni=" the same as no
// sni.
std::string Param(const Params& p, std::string_view key) {
  auto it = p.find(std::string(key));
  return it == p.end() ? std::string() : it->second;
}

bool ParamTrue(const Params& p, std::string_view key) {
  std::string v = Param(p, key);
  return base::AsciiEqualFold(v, "true") || v == "1";
}

// A whole decimal integer (an optional sign, then digits).
bool ParseInt(std::string_view s, int64_t* out) {
  // from_chars takes a leading minus but no plus, so the plus is removed first.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  // from_chars stops at the first character it can't use, so "12x" is caught by the end check, and
  // a number too large for int64 by the error code.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// A version parameter: 0, missing or not an integer gives the default.
int64_t Version(const Params& p, std::string_view key, int64_t fallback) {
  int64_t v = 0;
  if (!ParseInt(Param(p, key), &v) || v == 0) return fallback;
  return v;
}

// The user and password of an HTTP or SOCKS5 line, from its parameters or
// its fourth and fifth positional fields.
void Credentials(json::Value& node, const SurgeLineParts& line) {
  std::string user = Param(line.params, "username");
  // Positions 0 to 2 hold the type, server and port, which leaves 3 for the user and 4 for the
  // password. A named parameter wins over its position.
  if (user.empty() && line.positional.size() > 3) user = line.positional[3];
  // Without a user, a password that was given is not written either.
  if (user.empty()) return;
  node["username"] = user;
  std::string password = Param(line.params, "password");
  if (password.empty() && line.positional.size() > 4) password = line.positional[4];
  // Once there is a user the password is written even if empty, so the two keys appear together or
  // not at all.
  node["password"] = password;
}

// "h3|h2" gives ["h3","h2"]. Empty pieces are kept and an empty text would give [""], so the
// caller tests for that before calling.
json::Value Alpn(std::string_view text) {
  json::Value list = json::Value::array();
  size_t start = 0;
  while (true) {
    size_t bar = text.find('|', start);
    // For the last piece bar is npos, which makes the length huge; substr cuts it down to the end
    // of the text.
    list.push_back(std::string(text.substr(start, bar - start)));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return list;
}

}  // namespace

std::vector<Location> SurgeProfileDirectories(const std::string& home) {
  std::vector<Location> out;
  SurgeSettings settings = ReadSurgeSettings(home + "/" + std::string(kSurgeSettingsPath));
  // The selected profile belongs to the configured folder, so it is dropped when that folder is
  // empty, and the two fixed locations carry no selection. "Main" becomes "Main.conf".
  if (!settings.folder.empty())
    out.push_back({"Surge", settings.folder, Layout::kSurge,
                   settings.selected.empty() ? "" : settings.selected + ".conf"});
  out.push_back({"Surge", home + "/Library/Application Support/Surge/Profiles", Layout::kSurge, ""});
  out.push_back({"Surge", home + "/Library/Mobile Documents/iCloud~com~nssurge~inc/Documents",
                 Layout::kSurge, ""});
  return out;
}

SurgeSettings ReadSurgeSettings(const std::string& path) {
  SurgeSettings out;
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return out;
  struct stat st;
  // The check is made on the open descriptor, not on the path, so it describes the same file that
  // is read below.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > static_cast<off_t>(kMaxSurgeSettingsBytes))
    return out;
  // One byte more than the limit: if the file grows after fstat, the read can go past the limit
  // and is then refused instead of being parsed cut short.
  std::string bytes(kMaxSurgeSettingsBytes + 1, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    // A read interrupted by a signal is tried again; another error gives up with empty settings,
    // and 0 bytes is the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) return out;
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got > kMaxSurgeSettingsBytes) return out;
  bytes.resize(got);
  pugi::xml_document doc;
  if (!doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_utf8))
    return out;
  pugi::xml_node dict = doc.document_element().child("dict");
  if (!dict) return out;
  // A property list dict stores each key and its value as neighbouring elements, so a value is
  // understood through the element before it. Nodes that are not elements are passed over without
  // touching prev, which keeps a pair together.
  pugi::xml_node prev;
  for (pugi::xml_node child = dict.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    if (prev && std::string_view(prev.name()) == "key" &&
        std::string_view(child.name()) == "string") {
      std::string_view key = base::TrimSpace(prev.child_value());
      std::string value(base::TrimSpace(child.child_value()));
      // A value that fails its test is ignored and leaves an earlier accepted one in place; if a
      // key repeats, its last accepted value wins.
      if (key == "SelectedConfigName" && PlainFileName(value)) out.selected = value;
      if (key == "ConfigDirectoryPath" && value.starts_with('/')) out.folder = value;
    }
    prev = child;
  }
  return out;
}

base::Result<SurgeSections> SurgeRead(const std::string& folder, std::string_view rel, int depth,
                                      std::set<std::string>& read, int& remote) {
  SurgeSections out;
  // Both cases return an empty success, not an error, so a cycle of includes just ends. A file
  // refused for its depth is not marked as read, so a shorter chain can still bring it in.
  if (depth > kMaxSurgeIncludeDepth || read.contains(std::string(rel))) return out;
  // Marked before its lines are scanned; otherwise a file that includes itself would recurse until
  // the depth limit.
  read.insert(std::string(rel));
  auto bytes = ReadWithin(folder, rel);
  // For the profile itself this error reaches the caller of SurgeData; for an included file the
  // including call drops it.
  if (!bytes) return base::Fail(bytes.error());
  std::string_view text = *bytes;
  std::string section;
  bool have_section = false;
  size_t start = 0;
  // The "<=" lets a last line without a newline through. After it start is size + 1, which ends
  // the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::TrimSpace(line);
    // Section names must match exactly, case included. Lines before the first header belong to no
    // section and are dropped.
    bool kept = have_section && (section == "Proxy" || section == "Proxy Group");
    // Must come before the comment test below, which would otherwise discard the directive because
    // it starts with "#".
    if (line.starts_with("#!include")) {
      if (!kept) continue;
      std::string_view refs = line.substr(std::string_view("#!include").size());
      size_t at = 0;
      while (at <= refs.size()) {
        size_t comma = refs.find(',', at);
        if (comma == std::string_view::npos) comma = refs.size();
        std::string_view ref = base::TrimSpace(refs.substr(at, comma - at));
        at = comma + 1;
        if (ref.empty()) continue;
        // Counted per reference, so one directive with two URLs adds two.
        if (ref.find("://") != std::string_view::npos) {
          ++remote;
          continue;
        }
        if (!IsLocalPath(ref)) continue;
        // A reference is resolved from the profile folder at every depth, not from the folder of
        // the file that includes it.
        auto included = SurgeRead(folder, ref, depth + 1, read, remote);
        // An include that can't be read is left out without a warning; the rest of the profile
        // still converts.
        if (!included) continue;
        auto it = included->find(section);
        if (it == included->end()) continue;
        // Included lines go in where the directive stands: with the include first and node A after
        // it, the included nodes come before A.
        auto& lines = out[section];
        lines.insert(lines.end(), it->second.begin(), it->second.end());
      }
      continue;
    }
    if (line.empty() || line.starts_with('#') || line.starts_with(';') || line.starts_with("//"))
      continue;
    if (line.starts_with('[') && line.ends_with(']') && line.size() >= 2) {
      section = std::string(base::TrimSpace(line.substr(1, line.size() - 2)));
      have_section = true;
      continue;
    }
    if (kept) out[section].emplace_back(line);
  }
  return out;
}

// Splits at commas outside double quotes. Quotes only switch the state and are not kept, so d"e"f
// gives def and "b,c" stays one field. An unclosed quote takes in the rest of the text.
std::vector<std::string> SurgeFields(std::string_view text) {
  std::vector<std::string> out;
  std::string field;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      out.emplace_back(base::TrimSpace(field));
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  // The last field has no comma after it, so it is added here, even if empty: "a," gives two
  // fields and an empty text gives one.
  out.emplace_back(base::TrimSpace(field));
  return out;
}

bool SurgeLine(std::string_view line, SurgeLineParts* out) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  // Filled apart from *out, which is assigned only on success, so a rejected line leaves the
  // caller's value as it was.
  SurgeLineParts parts;
  parts.name = std::string(base::TrimSpace(line.substr(0, eq)));
  std::vector<std::string> fields = SurgeFields(line.substr(eq + 1));
  for (size_t i = 0; i < fields.size(); ++i) {
    size_t at = fields[i].find('=');
    // The first field is the type even if it contains "=". Later fields without "=" are positional
    // wherever they stand, so one that follows parameters still takes the next position.
    if (i == 0 || at == std::string::npos) {
      parts.positional.push_back(std::move(fields[i]));
      continue;
    }
    // Keys are lowercased because the lookups use lowercase names. The cut is at the first "=", so
    // "Password = x=y" stores "x=y" under "password"; a repeated key keeps its last value.
    std::string key = base::AsciiLower(base::TrimSpace(std::string_view(fields[i]).substr(0, at)));
    parts.params[key] = std::string(base::TrimSpace(std::string_view(fields[i]).substr(at + 1)));
  }
  if (parts.name.empty() || parts.positional.empty()) return false;
  *out = std::move(parts);
  return true;
}

// The caller chooses the key for the server name: vless and vmess nodes use "servername", the
// others "sni". The value "off" in either case writes no key. Setting "tls" is left to the caller.
void SurgeTLS(json::Value& node, const Params& params, std::string_view sni_key) {
  std::string sni = Param(params, "sni");
  if (!sni.empty() && !base::AsciiEqualFold(sni, "off")) node[std::string(sni_key)] = sni;
  if (ParamTrue(params, "skip-cert-verify")) node["skip-cert-verify"] = true;
  if (std::string fp = Param(params, "server-cert-fingerprint-sha256"); !fp.empty())
    node["fingerprint"] = fp;
}

void SurgeWebSocket(json::Value& node, const Params& params) {
  if (!ParamTrue(params, "ws")) return;
  json::Value opts = json::Value::object();
  if (std::string path = Param(params, "ws-path"); !path.empty()) opts["path"] = path;
  json::Value headers = json::Value::object();
  std::string raw = Param(params, "ws-headers");
  std::string_view text = raw;
  size_t start = 0;
  // "Host:a.test|X-A: v|bad" gives two headers, as a piece without a colon is skipped. Each piece
  // is cut at its first colon, so a value such as "a.test:8080" keeps its port.
  while (!text.empty() && start <= text.size()) {
    size_t bar = text.find('|', start);
    if (bar == std::string_view::npos) bar = text.size();
    std::string_view piece = text.substr(start, bar - start);
    start = bar + 1;
    size_t colon = piece.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(base::TrimSpace(piece.substr(0, colon)));
    std::string value(base::Trim(base::TrimSpace(piece.substr(colon + 1)), "\""));
    headers[name] = value;
  }
  if (!headers.empty()) opts["headers"] = std::move(headers);
  // Written even when neither path nor headers were given, so a bare "ws=true" still selects the
  // transport, with empty options.
  node["network"] = "ws";
  node["ws-opts"] = std::move(opts);
}

// Needs at least one positional field, which SurgeLine guarantees. The node is built locally and
// handed over at the very end, so each early return leaves out.node null.
SurgeConversion SurgeNode(const SurgeLineParts& line) {
  SurgeConversion out;
  const Params& p = line.params;
  std::string type = base::AsciiLower(line.positional[0]);
  // Built-in policies and WireGuard lines can lack a server and port, so both are handled before
  // the field count; "D = direct" would otherwise be reported as incomplete.
  if (type == "direct" || type == "reject" || type == "reject-drop" || type == "reject-no-drop" ||
      type == "reject-tinygif") {
    out.skip = true;
    return out;
  }
  if (type == "wireguard") {
    out.reason = "WireGuard 暂不支持";
    return out;
  }
  if (line.positional.size() < 3) {
    out.reason = "缺少服务器或端口";
    return out;
  }
  int64_t port = 0;
  // The digit test comes first because ParseInt also accepts a sign, and "+443" would pass it.
  // "0", "65536" and "1x" all end here.
  if (std::string_view digits = line.positional[2];
      digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos ||
      !ParseInt(digits, &port) || port < 1 || port > 65535) {
    out.reason = "端口无效";
    return out;
  }
  std::string shadow_tls = Param(p, "shadow-tls-password");
  if (!shadow_tls.empty() && type != "ss") {
    out.reason = "ShadowTLS 只支持与 Shadowsocks 搭配";
    return out;
  }
  json::Value node = json::Value::object();
  node["name"] = line.name;
  node["server"] = line.positional[1];
  node["port"] = port;

  if (type == "ss") {
    node["type"] = "ss";
    // Required values are copied even when absent, as "", rather than making the line fail here.
    node["cipher"] = Param(p, "encrypt-method");
    node["password"] = Param(p, "password");
    std::string obfs = Param(p, "obfs");
    if (!shadow_tls.empty()) {
      // obfs and ShadowTLS both fill the single "plugin" key, so a node can hold only one of them.
      if (!obfs.empty()) {
        out.reason = "同时使用 obfs 与 ShadowTLS，暂不支持";
        return out;
      }
      int64_t version = Version(p, "shadow-tls-version", 2);
      if (version < 1 || version > 3) {
        out.reason = "ShadowTLS v" + std::to_string(version) + " 暂不支持（支持 v1～v3）";
        return out;
      }
      node["plugin"] = "shadow-tls";
      node["plugin-opts"] = {{"host", Param(p, "shadow-tls-sni")},
                             {"password", shadow_tls},
                             {"version", version}};
    } else if (!obfs.empty()) {
      json::Value opts = json::Value::object();
      opts["mode"] = obfs;
      if (std::string host = Param(p, "obfs-host"); !host.empty()) opts["host"] = host;
      node["plugin"] = "obfs";
      node["plugin-opts"] = std::move(opts);
    }
  } else if (type == "ssh") {
    if (!Param(p, "private-key").empty()) {
      out.reason = "SSH 使用 Surge 钥匙串中的私钥，无法读取；请在 Tolv 中手动添加 SSH 节点";
      return out;
    }
    node["type"] = "ssh";
    node["username"] = Param(p, "username");
    node["password"] = Param(p, "password");
  } else if (type == "http" || type == "https") {
    node["type"] = "http";
    Credentials(node, line);
    if (type == "https") {
      node["tls"] = true;
      SurgeTLS(node, p, "sni");
    }
  } else if (type == "socks5" || type == "socks5-tls") {
    node["type"] = "socks5";
    Credentials(node, line);
    if (type == "socks5-tls") {
      node["tls"] = true;
      SurgeTLS(node, p, "sni");
      // SurgeTLS is called for its certificate settings; the server name it may have added is
      // taken out again, so a socks5 node has no "sni".
      node.erase("sni");
    }
  } else if (type == "vless") {
    std::string encryption = Param(p, "encryption");
    if (!encryption.empty() && !base::AsciiEqualFold(encryption, "none")) {
      out.reason = "VLESS encryption 暂不支持";
      return out;
    }
    std::string uuid = Param(p, "username");
    if (uuid.empty()) {
      out.reason = "VLESS 缺少 username（UUID）";
      return out;
    }
    node["type"] = "vless";
    node["uuid"] = uuid;
    if (std::string flow = Param(p, "flow"); !flow.empty()) node["flow"] = flow;
    // A reality key turns TLS on by itself, without "tls=true" on the line.
    if (std::string key = Param(p, "reality-public-key"); !key.empty()) {
      node["tls"] = true;
      json::Value reality = json::Value::object();
      reality["public-key"] = key;
      if (std::string sid = Param(p, "reality-short-id"); !sid.empty()) reality["short-id"] = sid;
      node["reality-opts"] = std::move(reality);
      SurgeTLS(node, p, "servername");
    } else if (ParamTrue(p, "tls")) {
      node["tls"] = true;
      SurgeTLS(node, p, "servername");
    }
    SurgeWebSocket(node, p);
  } else if (type == "vmess") {
    node["type"] = "vmess";
    node["uuid"] = Param(p, "username");
    node["alterId"] = 0;
    node["cipher"] = "auto";
    if (ParamTrue(p, "tls")) {
      node["tls"] = true;
      SurgeTLS(node, p, "servername");
    }
    SurgeWebSocket(node, p);
  } else if (type == "snell") {
    int64_t version = Version(p, "version", 1);
    // A missing or zero version counts as 1 and passes; 4 is the first one refused.
    if (version > 3) {
      out.reason = "Snell v" + std::to_string(version) + " 暂不支持（支持 v1～v3）";
      return out;
    }
    node["type"] = "snell";
    node["psk"] = Param(p, "psk");
    node["version"] = version;
    if (std::string obfs = Param(p, "obfs"); !obfs.empty()) {
      json::Value opts = json::Value::object();
      opts["mode"] = obfs;
      if (std::string host = Param(p, "obfs-host"); !host.empty()) opts["host"] = host;
      node["obfs-opts"] = std::move(opts);
    }
  } else if (type == "anytls") {
    node["type"] = "anytls";
    node["password"] = Param(p, "password");
    SurgeTLS(node, p, "sni");
  } else if (type == "trojan") {
    node["type"] = "trojan";
    node["password"] = Param(p, "password");
    SurgeTLS(node, p, "sni");
    SurgeWebSocket(node, p);
  } else if (type == "tuic" || type == "tuic-v5") {
    node["type"] = "tuic";
    // The two line types share the node type "tuic" and differ in their login: plain tuic has a
    // token, tuic-v5 a uuid and password.
    if (type == "tuic") {
      node["token"] = Param(p, "token");
    } else {
      node["uuid"] = Param(p, "uuid");
      node["password"] = Param(p, "password");
    }
    if (std::string alpn = Param(p, "alpn"); !alpn.empty()) node["alpn"] = Alpn(alpn);
    SurgeTLS(node, p, "sni");
  } else if (type == "hysteria2") {
    node["type"] = "hysteria2";
    node["password"] = Param(p, "password");
    std::string down = Param(p, "download-bandwidth");
    // Only plain digits are used: "100" becomes "100 Mbps", while "fast" or "1.5" leaves the key
    // out and the node is still taken.
    if (!down.empty() && down.find_first_not_of("0123456789") == std::string::npos)
      node["down"] = down + " Mbps";
    SurgeTLS(node, p, "sni");
  } else {
    // The type was lowercased above, so different spellings of one protocol share a reason and are
    // counted together.
    out.reason = "协议 " + type + " 暂不支持";
    return out;
  }
  // Common to all node types, and reached only by lines that were not refused.
  if (std::string via = Param(p, "underlying-proxy"); !via.empty()) node["dialer-proxy"] = via;
  if (ParamTrue(p, "udp-relay")) node["udp"] = true;
  out.node = std::move(node);
  return out;
}

// The result carries the JSON text and a warning, which is empty when nothing was left out for a
// stated reason. A profile that gives no node is a failure, with that warning as its message if
// there is one.
base::Result<NodeDataResult> SurgeData(const std::string& folder, std::string_view rel) {
  std::set<std::string> read;
  int remote = 0;
  auto sections = SurgeRead(folder, rel, 0, read, remote);
  if (!sections) return base::Fail(sections.error());
  json::Value nodes = json::Value::array();
  // Equal reasons are counted together, and the map's byte order fixes their order in the warning.
  std::map<std::string, int> reasons;
  // Indexing adds an empty list for a section the profile doesn't have, so the loop then simply
  // runs zero times.
  for (const std::string& text : (*sections)["Proxy"]) {
    SurgeLineParts line;
    if (!SurgeLine(text, &line)) continue;
    SurgeConversion c = SurgeNode(line);
    if (!c.reason.empty())
      ++reasons[c.reason];
    else if (!c.skip)
      nodes.push_back(std::move(c.node));
  }
  json::Value groups = json::Value::array();
  for (const std::string& text : (*sections)["Proxy Group"]) {
    SurgeLineParts line;
    // The first field is the group's type, so at least two are needed for one member.
    if (!SurgeLine(text, &line) || line.positional.size() < 2) continue;
    json::Value members = json::Value::array();
    // Parameters such as "url=" are no longer among the positional fields, so these are only
    // member names. They are copied without checking that a node of that name was taken.
    for (size_t i = 1; i < line.positional.size(); ++i) members.push_back(line.positional[i]);
    groups.push_back({{"name", line.name}, {"type", "select"}, {"proxies", std::move(members)}});
  }
  std::vector<std::string> warnings;
  if (remote > 0)
    warnings.push_back("有 " + std::to_string(remote) +
                       " 处引用了远程配置，未下载；这些节点不会导入。可在 Surge 中导出完整配置后再导入");
  if (!reasons.empty()) {
    std::vector<std::string> parts;
    for (const auto& [reason, count] : reasons)
      parts.push_back(reason + "（" + std::to_string(count) + " 个）");
    warnings.push_back("以下节点未导入：" + base::JoinStrings(parts, "；"));
  }
  std::string warning = base::JoinStrings(warnings, "。");
  if (nodes.empty())
    return base::Fail(warning.empty() ? std::string("这份 Surge 配置没有可导入的节点") : warning);
  json::Value data = json::Value::object();
  data["proxies"] = std::move(nodes);
  if (!groups.empty()) data["proxy-groups"] = std::move(groups);
  auto text = json::Write(data);
  if (!text) return base::Fail(text.error());
  return NodeDataResult{std::move(*text), std::move(warning)};
}

}  // namespace tolv::network::proxyimport
