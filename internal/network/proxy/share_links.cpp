#include "internal/network/proxy/share_links.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/foundation/base/base64.h"
#include "internal/foundation/base/text.h"
#include "internal/network/proxy/node_options.h"
#include "internal/foundation/url/url.h"

namespace tolv::network::proxy {

namespace {

constexpr std::string_view kInvalidLink = "分享链接格式无效，缺少服务器、端口或凭据";
constexpr std::string_view kSchemeUnsupported = "分享链接的协议暂不支持；请改用 Clash/Mihomo YAML";
constexpr std::string_view kMasque =
    "MASQUE 分享链接暂不支持：随附 Mihomo 核心的 masque 节点需要 ECDSA "
    "客户端私钥和服务器公钥，这类链接只提供用户认证和 HTTP/3 传输参数，无法转换。Tolv "
    "目前也不能导入 "
    "MASQUE 节点，请向服务商获取其他协议的节点";
constexpr std::string_view kTransport = "分享链接的传输方式暂不支持；请改用 Clash/Mihomo YAML";
constexpr std::string_view kHeaderType = "分享链接的伪装头类型暂不支持；请改用 Clash/Mihomo YAML";
constexpr std::string_view kVLESSEncryption =
    "VLESS 分享链接的 encryption 暂不支持；请改用 Clash/Mihomo YAML";
constexpr std::string_view kVLESSSecurity =
    "VLESS 分享链接的安全层暂不支持；请改用 Clash/Mihomo YAML";
constexpr std::string_view kRealityKey = "VLESS Reality 分享链接缺少公钥";
constexpr std::string_view kNotV2rayN = "VMess 分享链接不是 v2rayN 格式；请改用 Clash/Mihomo YAML";
constexpr std::string_view kVMessSecurity =
    "VMess 分享链接的安全层暂不支持；请改用 Clash/Mihomo YAML";
constexpr std::string_view kTrojanSecurity =
    "Trojan 分享链接的安全层暂不支持；请改用 Clash/Mihomo YAML";
constexpr std::string_view kShadowrocket =
    "Shadowrocket 分享链接含有暂不支持的参数；请改用 Clash/Mihomo YAML";
constexpr std::string_view kSSPluginParam = "Shadowsocks 分享链接的插件参数无效";
constexpr std::string_view kSSPlugin =
    "Shadowsocks 分享链接的插件暂不支持；请改用 Clash/Mihomo YAML";
constexpr std::string_view kSSObfs = "Shadowsocks 分享链接的 obfs 模式无效";
constexpr std::string_view kHy2Obfs = "Hysteria2 分享链接的混淆方式暂不支持";
constexpr std::string_view kTUICAuth =
    "TUIC 分享链接需要 uuid:password；TUIC v4 token 链接暂不支持";

const std::set<std::string_view>& ShadowrocketLinkKeys() {
  static const std::set<std::string_view> keys = {
      "remarks", "obfs", "obfsParam", "path", "tls", "peer", "allowInsecure",
      "alpn",    "fp",   "udp",       "tfo",  "mux", "xtls"};
  return keys;
}

const std::set<std::string_view>& ShadowrocketVMessCiphers() {
  static const std::set<std::string_view> c = {"auto", "none", "zero", "aes-128-gcm",
                                               "chacha20-poly1305"};
  return c;
}

std::string NormalizeLines(std::string_view content) {
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  std::string out;
  out.reserve(content.size());
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    out += content[i];
  }
  return out;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    out.push_back(
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

bool LinkLine(std::string_view line) { return !line.empty() && line.front() != '#'; }

std::vector<std::string> CommaList(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(',', start);
    std::string_view item = base::TrimSpace(
        s.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (!item.empty()) out.emplace_back(item);
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  return out;
}

bool TrueValue(std::string_view v) {
  std::string l = base::AsciiLower(v);
  return l == "1" || l == "true" || l == "yes";
}

std::optional<std::string> PathUnescape(std::string_view s) {
  base::Result<std::string> r = url::Unescape(s, false);
  if (!r) return std::nullopt;
  return *r;
}

// Cuts the text after the first '#' off text and gives it; nothing when
// there is no '#'.
std::optional<std::string_view> CutFragment(std::string_view& text) {
  size_t h = text.find('#');
  if (h == std::string_view::npos) return std::nullopt;
  std::string_view fragment = text.substr(h + 1);
  text = text.substr(0, h);
  return fragment;
}

// Query values as a URL's query reader gives them: the first value of each
// key; pairs that do not decode are dropped.
class Query {
 public:
  explicit Query(std::string_view raw) {
    size_t start = 0;
    while (start <= raw.size()) {
      size_t amp = raw.find('&', start);
      std::string_view pair =
          raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
      start = amp == std::string_view::npos ? raw.size() + 1 : amp + 1;
      if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
      size_t eq = pair.find('=');
      base::Result<std::string> k = url::Unescape(pair.substr(0, eq), true);
      base::Result<std::string> v = url::Unescape(
          eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
      if (!k || !v) continue;
      values_.emplace(*k, *v);  // the first value of a key stays
    }
  }
  std::string Get(std::string_view key) const {
    auto it = values_.find(std::string(key));
    return it == values_.end() ? std::string() : it->second;
  }
  bool Has(std::string_view key) const { return values_.contains(std::string(key)); }

 private:
  std::map<std::string, std::string> values_;
};

std::string HostPortName(std::string_view type, std::string_view host, int64_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return std::string(type) + " " + h + ":" + std::to_string(port);
}

std::optional<int64_t> PortOf(std::string_view p) {
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  int64_t v = std::stoll(std::string(p));
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

struct Base {
  url::URL u;
  json::Value entry;
  Query query{""};
};

base::Result<Base> LinkBase(std::string_view link, std::string_view type) {
  base::Result<url::URL> u = url::Parse(link);
  if (!u) return base::Fail(base::Error::New(kInvalidLink));
  std::optional<int64_t> port = PortOf(u->port);
  if (!u->has_user || u->host.empty() || !port) return base::Fail(base::Error::New(kInvalidLink));
  Base b;
  b.entry = json::Value::object();
  std::string_view frag = base::TrimSpace(u->fragment);
  b.entry["name"] = frag.empty() ? HostPortName(type, u->host, *port) : std::string(frag);
  b.entry["type"] = type;
  b.entry["server"] = u->host;
  b.entry["port"] = *port;
  b.query = Query(u->raw_query);
  b.u = std::move(*u);
  return b;
}

base::Error ApplyTransport(json::Value& e, std::string_view network, std::string_view path,
                           std::string_view host, std::string_view service,
                           std::string_view header) {
  if (!header.empty() && header != "none") return base::Error::New(kHeaderType);
  if (network.empty() || network == "tcp") return {};
  if (network == "ws") {
    json::Value o = json::Value::object();
    if (!path.empty()) o["path"] = path;
    if (!host.empty()) o["headers"] = json::Value{{"Host", std::string(host)}};
    e["network"] = "ws";
    e["ws-opts"] = std::move(o);
    return {};
  }
  if (network == "grpc") {
    json::Value o = json::Value::object();
    if (!service.empty()) o["grpc-service-name"] = service;
    e["network"] = "grpc";
    e["grpc-opts"] = std::move(o);
    return {};
  }
  if (network == "h2" || network == "http") {
    json::Value o = json::Value::object();
    if (!path.empty()) o["path"] = path;
    if (!host.empty()) o["host"] = CommaList(host);
    e["network"] = "h2";
    e["h2-opts"] = std::move(o);
    return {};
  }
  return base::Error::New(kTransport);
}

base::Error QueryTransport(json::Value& e, const Query& q) {
  return ApplyTransport(e, q.Get("type"), q.Get("path"), q.Get("host"), q.Get("serviceName"),
                        q.Get("headerType"));
}

void SetAlpn(json::Value& e, std::string_view v) {
  if (!v.empty()) e["alpn"] = CommaList(v);
}

void SetIf(json::Value& e, std::string_view key, std::string_view v) {
  if (!v.empty()) e[std::string(key)] = v;
}

base::Result<json::Value> ParseTrojan(std::string_view link) {
  base::Result<Base> b = LinkBase(link, "trojan");
  if (!b) return base::Fail(b.error());
  json::Value& e = b->entry;
  const Query& q = b->query;
  if (b->u.user.empty()) return base::Fail(base::Error::New(kInvalidLink));
  e["password"] = b->u.user;
  std::string sni = q.Get("sni");
  if (sni.empty()) sni = q.Get("peer");
  SetIf(e, "sni", sni);
  if (TrueValue(q.Get("allowInsecure")) || TrueValue(q.Get("insecure")))
    e["skip-cert-verify"] = true;
  SetAlpn(e, q.Get("alpn"));
  SetIf(e, "client-fingerprint", q.Get("fp"));
  std::string sec = q.Get("security");
  if (!sec.empty() && sec != "tls") return base::Fail(base::Error::New(kTrojanSecurity));
  if (base::Error err = QueryTransport(e, q)) return base::Fail(err);
  return std::move(e);
}

// ---- The Base64-style form ----------------------------------------------

struct Shadowrocket {
  std::string method, id, host;
  int64_t port = 0;
  std::string name;
  url::Values query;
  std::map<std::string, std::string> values;
  bool Has(std::string_view k) const { return values.contains(std::string(k)); }
  std::string Get(std::string_view k) const {
    auto it = values.find(std::string(k));
    return it == values.end() ? std::string() : it->second;
  }
};

bool HasAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

// nullopt: not of this form. An error: of this form, but refused.
std::optional<base::Result<Shadowrocket>> ParseShadowrocketLink(
    std::string_view link, std::string_view type, const std::set<std::string_view>& extra) {
  std::string_view rest = link.substr(link.find("://") + 3);
  std::optional<std::string_view> fragment = CutFragment(rest);
  bool has_fragment = fragment.has_value();
  std::string_view raw_query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    raw_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::optional<std::string> decoded = DecodeBase64Text(rest);
  if (!decoded) return std::nullopt;
  size_t at = decoded->rfind('@');
  if (at == std::string::npos) return std::nullopt;
  std::string_view creds = std::string_view(*decoded).substr(0, at);
  size_t colon = creds.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  Shadowrocket s;
  s.method = std::string(creds.substr(0, colon));
  s.id = std::string(creds.substr(colon + 1));
  std::string_view address = std::string_view(*decoded).substr(at + 1);
  base::Result<std::pair<std::string, std::string>> hp = url::SplitHostPort(address);
  if (!hp) return base::Result<Shadowrocket>(base::Fail(base::Error::New(kInvalidLink)));
  std::optional<int64_t> port = PortOf(hp->second);
  s.host = hp->first;
  if (!port || s.method.empty() || s.id.empty() || s.host.empty() ||
      HasAny(s.id, std::string_view(":@/?# \t\r\n", 10)) ||
      HasAny(s.host, std::string_view("@/?# \t\r\n", 8)))
    return base::Result<Shadowrocket>(base::Fail(base::Error::New(kInvalidLink)));
  s.port = *port;
  base::Result<url::Values> q = url::ParseQuery(raw_query);
  if (!q) return base::Result<Shadowrocket>(base::Fail(base::Error::New(kInvalidLink)));
  for (const auto& [k, v] : *q) {
    if (s.values.contains(k) || (!ShadowrocketLinkKeys().contains(k) && !extra.contains(k)))
      return base::Result<Shadowrocket>(base::Fail(base::Error::New(kShadowrocket)));
    s.values[k] = v;
  }
  std::optional<std::string> name;
  if (has_fragment) {
    if (std::optional<std::string> f = PathUnescape(*fragment)) {
      std::string_view t = base::TrimSpace(*f);
      if (!t.empty()) name = std::string(t);
    }
  }
  if (!name) {
    std::string remarks = s.Get("remarks");
    std::string_view r = base::TrimSpace(remarks);
    if (!r.empty()) name = std::string(r);
  }
  s.name = name ? *name : HostPortName(type, s.host, s.port);
  return base::Result<Shadowrocket>(std::move(s));
}

json::Value ShadowrocketEntry(const Shadowrocket& s, std::string_view type) {
  json::Value e = json::Value::object();
  e["name"] = s.name;
  e["type"] = type;
  e["server"] = s.host;
  e["port"] = s.port;
  return e;
}

std::optional<bool> Flag(std::string_view v) {
  std::string l = base::AsciiLower(v);
  if (l.empty() || l == "0" || l == "false") return false;
  if (l == "1" || l == "true") return true;
  return std::nullopt;
}

base::Error ApplyShadowrocket(const Shadowrocket& s, json::Value& e, bool vless) {
  bool flags[5];
  const char* names[5] = {"tls", "allowInsecure", "udp", "tfo", "mux"};
  for (int i = 0; i < 5; ++i) {
    std::optional<bool> f = Flag(s.Get(names[i]));
    if (!f) return base::Error::New(kShadowrocket);
    flags[i] = *f;
  }
  bool tls = flags[0], insecure = flags[1], tfo = flags[3], mux = flags[4];
  if (mux) return base::Error::New(kShadowrocket);
  std::string xtls = s.Get("xtls");
  if (xtls == "2") {
    if (!vless || !tls) return base::Error::New(kShadowrocket);
    e["flow"] = "xtls-rprx-vision";
  } else if (!xtls.empty() && xtls != "0" && xtls != "false") {
    return base::Error::New(kShadowrocket);
  }
  bool reality = s.Has("pbk") || s.Has("sid");
  if (reality && !tls) return base::Error::New(kShadowrocket);
  if (tls) {
    e["tls"] = true;
    SetIf(e, "servername", s.Get("peer"));
    SetIf(e, "client-fingerprint", s.Get("fp"));
    SetAlpn(e, s.Get("alpn"));
    if (insecure) e["skip-cert-verify"] = true;
    if (reality) {
      if (s.Get("pbk").empty()) return base::Error::New(kRealityKey);
      json::Value r = json::Value::object();
      r["public-key"] = s.Get("pbk");
      SetIf(r, "short-id", s.Get("sid"));
      e["reality-opts"] = std::move(r);
    }
  }
  if (tfo) e["tfo"] = true;
  std::string param = s.Get("obfsParam");
  if (HasAny(param, "{}\"' \t")) return base::Error::New(kShadowrocket);
  std::string obfs = s.Get("obfs");
  std::string path = s.Get("path");
  if (obfs.empty() || obfs == "tcp" || obfs == "none") return {};
  if (obfs == "ws" || obfs == "websocket") return ApplyTransport(e, "ws", path, param, "", "");
  if (obfs == "h2") return ApplyTransport(e, "h2", path, param, "", "");
  if (obfs == "grpc") return ApplyTransport(e, "grpc", "", "", path, "");
  if (obfs == "http" && !vless) {
    json::Value o = json::Value::object();
    o["path"] = json::Value::array({path.empty() ? std::string("/") : path});
    std::vector<std::string> hosts = CommaList(param);
    if (!hosts.empty()) o["headers"] = json::Value{{"Host", hosts}};
    e["network"] = "http";
    e["http-opts"] = std::move(o);
    return {};
  }
  return base::Error::New(kTransport);
}

base::Result<json::Value> ParseShadowrocketVLESS(std::string_view link) {
  auto s = ParseShadowrocketLink(link, "vless", {"pbk", "sid"});
  if (!s) return base::Fail(base::Error::New(kInvalidLink));
  if (!*s) return base::Fail(s->error());
  const Shadowrocket& sr = **s;
  if (sr.method != "auto" && sr.method != "none")
    return base::Fail(base::Error::New(kVLESSEncryption));
  json::Value e = ShadowrocketEntry(sr, "vless");
  e["uuid"] = sr.id;
  if (base::Error err = ApplyShadowrocket(sr, e, true)) return base::Fail(err);
  return e;
}

base::Result<json::Value> ParseShadowrocketVMess(std::string_view link) {
  auto s = ParseShadowrocketLink(link, "vmess", {"alterId"});
  if (!s) return base::Fail(base::Error::New(kNotV2rayN));
  if (!*s) return base::Fail(s->error());
  const Shadowrocket& sr = **s;
  if (!ShadowrocketVMessCiphers().contains(sr.method))
    return base::Fail(base::Error::New(kShadowrocket));
  int64_t alter = 0;
  if (sr.Has("alterId")) {
    std::string a = sr.Get("alterId");
    if (a.empty() || a.size() > 5 || a.find_first_not_of("0123456789") != std::string::npos)
      return base::Fail(base::Error::New(kInvalidLink));
    alter = std::stoll(a);
    if (alter > 65535) return base::Fail(base::Error::New(kInvalidLink));
  }
  json::Value e = ShadowrocketEntry(sr, "vmess");
  e["uuid"] = sr.id;
  e["alterId"] = alter;
  e["cipher"] = sr.method;
  if (base::Error err = ApplyShadowrocket(sr, e, false)) return base::Fail(err);
  return e;
}

// ---- VLESS, VMess, Shadowsocks, Hysteria2, TUIC, AnyTLS ------------------

base::Result<json::Value> ParseVLESS(std::string_view link) {
  std::string_view after = link.substr(link.find("://") + 3);
  std::string_view head = after.substr(0, after.find_first_of("?#"));
  size_t at = head.find('@');
  size_t slash = head.find('/');
  if (at == std::string_view::npos || (slash != std::string_view::npos && slash < at))
    return ParseShadowrocketVLESS(link);
  base::Result<Base> b = LinkBase(link, "vless");
  if (!b) return base::Fail(b.error());
  json::Value& e = b->entry;
  const Query& q = b->query;
  if (b->u.user.empty()) return base::Fail(base::Error::New(kInvalidLink));
  e["uuid"] = b->u.user;
  std::string enc = q.Get("encryption");
  if (!enc.empty() && enc != "none") return base::Fail(base::Error::New(kVLESSEncryption));
  SetIf(e, "flow", q.Get("flow"));
  std::string sec = q.Get("security");
  if (sec == "tls") {
    e["tls"] = true;
  } else if (sec == "reality") {
    e["tls"] = true;
    std::string pbk = q.Get("pbk");
    if (pbk.empty()) return base::Fail(base::Error::New(kRealityKey));
    json::Value r = json::Value::object();
    r["public-key"] = pbk;
    SetIf(r, "short-id", q.Get("sid"));
    e["reality-opts"] = std::move(r);
  } else if (!sec.empty() && sec != "none") {
    return base::Fail(base::Error::New(kVLESSSecurity));
  }
  SetIf(e, "servername", q.Get("sni"));
  SetIf(e, "client-fingerprint", q.Get("fp"));
  SetAlpn(e, q.Get("alpn"));
  if (TrueValue(q.Get("allowInsecure")) || TrueValue(q.Get("insecure")))
    e["skip-cert-verify"] = true;
  if (base::Error err = QueryTransport(e, q)) return base::Fail(err);
  return std::move(e);
}

// jsonInt: empty is 0, an integer its value, a string of digits its value.
std::optional<int64_t> JsonInt(const json::Value* v) {
  if (!v || v->is_null()) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    if (s.empty()) return 0;
    std::string_view t = s;
    bool neg = t.starts_with('-');
    if (neg || t.starts_with('+')) t.remove_prefix(1);
    if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    int64_t n = std::stoll(std::string(t));
    return neg ? -n : n;
  }
  return std::nullopt;
}

base::Result<json::Value> ParseVMess(std::string_view link) {
  std::string_view body = base::TrimSpace(link.substr(link.find("://") + 3));
  std::optional<json::Value> obj;
  for (auto a : {base::Base64Alphabet::Std, base::Base64Alphabet::RawStd, base::Base64Alphabet::URL,
                 base::Base64Alphabet::RawURL}) {
    base::Result<std::string> d = base::Base64Decode(body, a);
    if (!d) continue;
    base::Result<json::Value> v = json::Parse(*d);
    if (v && v->is_object()) obj = std::move(*v);
    break;
  }
  // Members matched without regard to case; the others must be texts.
  std::map<std::string, const json::Value*> m;
  bool readable = obj.has_value();
  if (readable) {
    static const std::set<std::string> kKnown = {"v",    "ps",  "add", "port", "id",
                                                 "aid",  "scy", "net", "type", "host",
                                                 "path", "tls", "sni", "alpn", "fp"};
    for (auto it = obj->begin(); it != obj->end(); ++it) {
      std::string k = base::AsciiLower(it.key());
      if (!kKnown.contains(k)) continue;
      if (k != "port" && k != "aid" && k != "v" && !it->is_string() && !it->is_null()) {
        readable = false;
        break;
      }
      if (it.key() == k || !m.contains(k)) m[k] = &*it;
    }
  }
  if (!readable) return ParseShadowrocketVMess(link);
  auto str = [&](const char* k) -> std::string {
    auto it = m.find(k);
    return it == m.end() || !it->second->is_string() ? std::string()
                                                     : it->second->get<std::string>();
  };
  std::optional<int64_t> port = JsonInt(m.contains("port") ? m["port"] : nullptr);
  std::optional<int64_t> aid = JsonInt(m.contains("aid") ? m["aid"] : nullptr);
  std::string add = str("add"), id = str("id");
  if (add.empty() || id.empty() || !port || *port < 1 || *port > 65535 || !aid)
    return base::Fail(base::Error::New(kInvalidLink));
  json::Value e = json::Value::object();
  std::string ps_text = str("ps");
  std::string_view ps = base::TrimSpace(ps_text);
  e["name"] = ps.empty() ? HostPortName("vmess", add, *port) : std::string(ps);
  e["type"] = "vmess";
  e["server"] = add;
  e["port"] = *port;
  e["uuid"] = id;
  e["alterId"] = *aid;
  std::string scy = str("scy");
  e["cipher"] = scy.empty() ? std::string("auto") : scy;
  std::string tls = str("tls");
  if (tls == "tls") {
    e["tls"] = true;
    SetIf(e, "servername", str("sni"));
    SetIf(e, "client-fingerprint", str("fp"));
    SetAlpn(e, str("alpn"));
  } else if (!tls.empty() && tls != "none") {
    return base::Fail(base::Error::New(kVMessSecurity));
  }
  std::string net = str("net"), type = str("type");
  base::Error err;
  if (net == "grpc") {
    if (type == "gun" || type == "multi") type.clear();
    err = ApplyTransport(e, net, "", "", str("path"), type);
  } else {
    err = ApplyTransport(e, net, str("path"), str("host"), "", type);
  }
  if (err) return base::Fail(err);
  return e;
}

base::Result<json::Value> ParseShadowsocks(std::string_view link) {
  std::string_view text = link.substr(link.find("://") + 3);
  std::optional<std::string_view> fragment = CutFragment(text);
  bool has_fragment = fragment.has_value();
  std::string rebuilt;
  if (text.find('@') != std::string_view::npos) {
    rebuilt = std::string(link);
  } else {
    size_t end = text.find_first_of("/?");
    std::optional<std::string> d = DecodeBase64Text(text.substr(0, end));
    if (!d) return base::Fail(base::Error::New(kInvalidLink));
    size_t at = d->rfind('@');
    if (at == std::string::npos) return base::Fail(base::Error::New(kInvalidLink));
    // '@' is escaped as well, so that the user information ends at the
    // address's '@' whichever one the URL reader splits at.
    std::string creds = url::PathSegmentEscape(d->substr(0, at));
    for (size_t p = creds.find('@'); p != std::string::npos; p = creds.find('@', p))
      creds.replace(p, 1, "%40");
    rebuilt = "ss://" + creds + "@" + d->substr(at + 1) +
              std::string(end == std::string_view::npos ? std::string_view() : text.substr(end));
    if (has_fragment) rebuilt += "#" + std::string(*fragment);
  }
  base::Result<Base> b = LinkBase(rebuilt, "ss");
  if (!b) return base::Fail(b.error());
  json::Value& e = b->entry;
  std::string cipher, password;
  if (b->u.has_password) {
    cipher = b->u.user;
    password = b->u.password;
  } else {
    std::optional<std::string> d = DecodeBase64Text(b->u.user);
    std::string creds = d ? *d : b->u.user;
    size_t c = creds.find(':');
    if (c != std::string::npos) {
      cipher = creds.substr(0, c);
      password = creds.substr(c + 1);
    }
  }
  if (cipher.empty() || password.empty()) return base::Fail(base::Error::New(kInvalidLink));
  e["cipher"] = cipher;
  e["password"] = password;
  base::Result<std::string> plugin = RawQueryValue(b->u.raw_query, "plugin");
  if (!plugin) return base::Fail(base::Error::New(kSSPluginParam));
  if (plugin->empty()) return std::move(e);
  std::vector<std::string_view> items;
  std::string_view rest = *plugin;
  for (;;) {
    size_t semi = rest.find(';');
    items.push_back(rest.substr(0, semi));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  std::map<std::string, std::string> opts;
  for (size_t i = 1; i < items.size(); ++i) {
    size_t eq = items[i].find('=');
    opts[std::string(items[i].substr(0, eq))] =
        eq == std::string_view::npos ? std::string() : std::string(items[i].substr(eq + 1));
  }
  if (items[0] != "obfs-local" && items[0] != "simple-obfs")
    return base::Fail(base::Error::New(kSSPlugin));
  std::string mode = opts["obfs"];
  if (mode != "http" && mode != "tls") return base::Fail(base::Error::New(kSSObfs));
  e["plugin"] = "obfs";
  json::Value po = json::Value::object();
  po["mode"] = mode;
  SetIf(po, "host", opts["obfs-host"]);
  e["plugin-opts"] = std::move(po);
  return std::move(e);
}

base::Result<json::Value> ParseHysteria2(std::string_view original) {
  std::string link(original);
  if (base::AsciiLower(link.substr(0, 6)) == "hy2://") link = "hysteria2://" + link.substr(6);
  size_t auth_start = link.find("://") + 3;
  size_t auth_end = link.find_first_of("/?#", auth_start);
  if (auth_end == std::string::npos) auth_end = link.size();
  std::string_view authority = std::string_view(link).substr(auth_start, auth_end - auth_start);
  size_t at = authority.rfind('@');
  size_t host_start = at == std::string_view::npos ? 0 : at + 1;
  std::string_view hostpart = authority.substr(host_start);
  size_t port_pos = std::string_view::npos;  // offset of the port text within hostpart
  if (hostpart.starts_with('[')) {
    size_t close = hostpart.find(']');
    if (close == std::string_view::npos) return base::Fail(base::Error::New(kInvalidLink));
    std::string_view after = hostpart.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::Fail(base::Error::New(kInvalidLink));
      port_pos = close + 2;
    }
  } else if (size_t c = hostpart.find(':'); c != std::string_view::npos) {
    port_pos = c + 1;
  }
  std::string_view port_text =
      port_pos == std::string_view::npos ? std::string_view() : hostpart.substr(port_pos);
  std::optional<std::string> ports;
  std::string new_hostpart(hostpart);
  if (port_text.find_first_of(",-") != std::string_view::npos) {
    ports = Hysteria2Ports(json::Value(std::string(port_text)));
    if (!ports) return base::Fail(base::Error::New(kInvalidLink));
    std::string first = ports->substr(0, ports->find_first_of(",-"));
    new_hostpart = std::string(hostpart.substr(0, port_pos)) + first;
  } else if (port_text.empty()) {
    new_hostpart = std::string(hostpart.substr(
                       0, port_pos == std::string_view::npos ? hostpart.size() : port_pos - 1)) +
                   ":443";
  }
  link = link.substr(0, auth_start + host_start) + new_hostpart + link.substr(auth_end);
  base::Result<Base> b = LinkBase(link, "hysteria2");
  if (!b) return base::Fail(b.error());
  json::Value& e = b->entry;
  const Query& q = b->query;
  std::string password = b->u.user;
  if (b->u.has_password) password += ":" + b->u.password;
  if (password.empty()) return base::Fail(base::Error::New(kInvalidLink));
  e["password"] = password;
  if (ports) e["ports"] = *ports;
  SetIf(e, "sni", q.Get("sni"));
  if (TrueValue(q.Get("insecure"))) e["skip-cert-verify"] = true;
  std::string obfs = q.Get("obfs");
  if (obfs == "salamander") {
    e["obfs"] = "salamander";
    SetIf(e, "obfs-password", q.Get("obfs-password"));
  } else if (!obfs.empty()) {
    return base::Fail(base::Error::New(kHy2Obfs));
  }
  SetIf(e, "mport", q.Get("mport"));
  SetIf(e, "pinSHA256", q.Get("pinSHA256"));
  return std::move(e);
}

base::Result<json::Value> ParseTUIC(std::string_view link) {
  base::Result<Base> b = LinkBase(link, "tuic");
  if (!b) return base::Fail(b.error());
  json::Value& e = b->entry;
  const Query& q = b->query;
  if (b->u.user.empty() || !b->u.has_password || b->u.password.empty())
    return base::Fail(base::Error::New(kTUICAuth));
  e["uuid"] = b->u.user;
  e["password"] = b->u.password;
  SetIf(e, "congestion-controller", q.Get("congestion_control"));
  SetIf(e, "udp-relay-mode", q.Get("udp_relay_mode"));
  SetIf(e, "sni", q.Get("sni"));
  SetAlpn(e, q.Get("alpn"));
  if (TrueValue(q.Get("allow_insecure")) || TrueValue(q.Get("insecure")))
    e["skip-cert-verify"] = true;
  return std::move(e);
}

base::Result<json::Value> ParseAnyTLS(std::string_view link) {
  base::Result<Base> b = LinkBase(link, "anytls");
  if (!b) return base::Fail(b.error());
  json::Value& e = b->entry;
  const Query& q = b->query;
  if (b->u.user.empty()) return base::Fail(base::Error::New(kInvalidLink));
  e["password"] = b->u.user;
  SetIf(e, "sni", q.Get("sni"));
  SetIf(e, "client-fingerprint", q.Get("fp"));
  SetAlpn(e, q.Get("alpn"));
  if (TrueValue(q.Get("insecure")) || TrueValue(q.Get("allowInsecure")))
    e["skip-cert-verify"] = true;
  return std::move(e);
}

}  // namespace

std::optional<std::string> DecodeBase64Text(std::string_view text) {
  std::string t = PathUnescape(text).value_or(std::string(text));
  for (auto a : {base::Base64Alphabet::Std, base::Base64Alphabet::RawStd, base::Base64Alphabet::URL,
                 base::Base64Alphabet::RawURL}) {
    base::Result<std::string> d = base::Base64Decode(t, a);
    if (d && base::ValidUTF8(*d)) return *d;
  }
  return std::nullopt;
}

base::Result<std::string> RawQueryValue(std::string_view raw, std::string_view key) {
  size_t start = 0;
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    std::string_view pair =
        raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? raw.size() + 1 : amp + 1;
    size_t eq = pair.find('=');
    base::Result<std::string> k = url::Unescape(pair.substr(0, eq), true);
    if (!k || *k != key) continue;
    return url::Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                         true);
  }
  return std::string();
}

bool LooksLikeLinks(std::string_view text) {
  bool any = false;
  for (std::string_view raw : Lines(text)) {
    std::string_view line = base::TrimSpace(raw);
    if (!LinkLine(line)) continue;
    size_t sep = line.find("://");
    if (sep == std::string_view::npos || sep == 0 || sep + 3 >= line.size()) return false;
    if (HasAny(line.substr(0, sep), " \t:/")) return false;
    any = true;
  }
  return any;
}

std::optional<std::string> ShareLinkText(std::string_view content) {
  std::string text = NormalizeLines(content);
  if (LooksLikeLinks(text)) return text;
  std::string compact;
  compact.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    int32_t r = base::DecodeRune(text, i, &len);
    if (r < 0 || !base::IsSpaceRune(r)) compact.append(text, i, len);
    i += len;
  }
  if (compact.empty()) return std::nullopt;
  for (auto a : {base::Base64Alphabet::Std, base::Base64Alphabet::RawStd, base::Base64Alphabet::URL,
                 base::Base64Alphabet::RawURL}) {
    base::Result<std::string> d = base::Base64Decode(compact, a);
    if (!d || !base::ValidUTF8(*d)) continue;
    std::string list = NormalizeLines(*d);
    if (LooksLikeLinks(list)) return list;
  }
  return std::nullopt;
}

std::string ShareLinkScheme(std::string_view line) {
  size_t sep = line.find("://");
  std::string s = base::AsciiLower(line.substr(0, sep));
  if (s.size() > 16) return {};
  return s;
}

std::string ShareLinkName(std::string_view line) {
  if (size_t h = line.find('#'); h != std::string_view::npos) {
    std::string_view frag = line.substr(h + 1);
    std::string d = PathUnescape(frag).value_or(std::string(frag));
    return std::string(base::TrimSpace(d));
  }
  size_t q = line.find('?');
  if (q == std::string_view::npos) return {};
  base::Result<std::string> r = RawQueryValue(line.substr(q + 1), "remarks");
  return r ? std::string(base::TrimSpace(*r)) : std::string();
}

base::Result<json::Value> ParseShareLink(std::string_view link) {
  size_t sep = link.find("://");
  std::string scheme =
      sep == std::string_view::npos ? std::string() : base::AsciiLower(link.substr(0, sep));
  if (scheme == "ss") return ParseShadowsocks(link);
  if (scheme == "vmess") return ParseVMess(link);
  if (scheme == "vless") return ParseVLESS(link);
  if (scheme == "trojan") return ParseTrojan(link);
  if (scheme == "hysteria2" || scheme == "hy2") return ParseHysteria2(link);
  if (scheme == "tuic") return ParseTUIC(link);
  if (scheme == "anytls") return ParseAnyTLS(link);
  if (scheme == "masque") return base::Fail(base::Error::New(kMasque));
  return base::Fail(base::Error::New(kSchemeUnsupported));
}

std::vector<ShareLinkEntry> ShareLinkNodes(std::string_view content) {
  std::vector<ShareLinkEntry> out;
  std::optional<std::string> text = ShareLinkText(content);
  if (!text) return out;
  for (std::string_view raw : Lines(*text)) {
    std::string_view line = base::TrimSpace(raw);
    if (!LinkLine(line)) continue;
    base::Result<json::Value> e = ParseShareLink(line);
    if (e) {
      out.push_back({std::move(*e), {}});
    } else {
      json::Value stub = json::Value::object();
      stub["name"] = ShareLinkName(line);
      stub["type"] = ShareLinkScheme(line);
      out.push_back({std::move(stub), e.error().message()});
    }
  }
  return out;
}

}  // namespace tolv::network::proxy
